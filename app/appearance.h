// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QColor>
#include <QCursor>
#include <QPoint>
#include <QString>
#include <optional>

class QWidget;

// The window, frames and option buttons start white, as designed.
void ApplyDesignerColours(QWidget& window);

// Turns the window to the system's button-face colour and applies the skin
// (a Qt style sheet) when the skin file exists. Throws UnexpectedFailure when
// the skin cannot be read; the colours stay changed then.
void ApplySkin(QWidget& window, const QString& skinFile);

QColor ButtonFaceColour();

// The hot spot of the first image of a Windows cursor file (.cur), or nothing
// when the bytes are not one.
std::optional<QPoint> CursorHotSpot(const QByteArray& cursorFile);

// A pointer from a Windows cursor file with its hot spot; nothing when the
// file is missing or unreadable.
std::optional<QCursor> LoadCursorFile(const QString& path);

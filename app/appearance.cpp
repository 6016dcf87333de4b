// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/appearance.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QRadioButton>
#include <QWidget>
#include <QtEndian>

#include "base/guardedroutine.h"

namespace {

void SetBackground(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, colour);
    widget.setPalette(palette);
    // Buttons fill with their button colour by default; an option button's
    // background is the window colour here, as on the frame it stands on.
    widget.setBackgroundRole(QPalette::Window);
    widget.setAutoFillBackground(true);
}

template <typename Visit>
void ForEachColouredControl(QWidget& window, Visit visit) {
    for (QWidget* child : window.findChildren<QWidget*>()) {
        if (qobject_cast<QRadioButton*>(child) || qobject_cast<QCheckBox*>(child) ||
            qobject_cast<QGroupBox*>(child) || qobject_cast<QLabel*>(child))
            visit(*child);
    }
}

quint16 ReadWord(const QByteArray& bytes, int offset) {
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

}  // namespace

QColor ButtonFaceColour() { return QApplication::palette().color(QPalette::Button); }

void ApplyDesignerColours(QWidget& window) {
    SetBackground(window, Qt::white);
    ForEachColouredControl(window, [](QWidget& control) { SetBackground(control, Qt::white); });
}

void ApplySkin(QWidget& window, const QString& skinFile) {
    if (!QFileInfo(skinFile).isFile()) return;
    const QColor face = ButtonFaceColour();
    SetBackground(window, face);
    ForEachColouredControl(window, [&](QWidget& control) { SetBackground(control, face); });

    QFile skin(skinFile);
    if (!skin.open(QIODevice::ReadOnly | QIODevice::Text))
        throw UnexpectedFailure("Cannot load skin file: " + skin.errorString().toStdString());
    window.setStyleSheet(QString::fromUtf8(skin.readAll()));
}

std::optional<QPoint> CursorHotSpot(const QByteArray& cursorFile) {
    // Header: reserved 0, type 2 (cursor), image count; then 16-byte entries
    // whose bytes 4..7 hold the hot spot's x and y.
    if (cursorFile.size() < 6 + 16) return std::nullopt;
    if (ReadWord(cursorFile, 0) != 0 || ReadWord(cursorFile, 2) != 2 || ReadWord(cursorFile, 4) < 1)
        return std::nullopt;
    return QPoint(ReadWord(cursorFile, 6 + 4), ReadWord(cursorFile, 6 + 6));
}

std::optional<QCursor> LoadCursorFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    const auto hotSpot = CursorHotSpot(bytes);
    if (!hotSpot) return std::nullopt;
    // Qt's icon reader takes a cursor file once it looks like an icon: type 1,
    // and planes and bit count where the cursor keeps its hot spot.
    QByteArray asIcon = bytes;
    asIcon[2] = 1;
    const quint32 imageOffset = qFromLittleEndian<quint32>(bytes.constData() + 6 + 12);
    quint16 bitCount = 32;
    if (imageOffset + 16 <= static_cast<quint32>(bytes.size()))
        bitCount = ReadWord(bytes, static_cast<int>(imageOffset) + 14);
    qToLittleEndian<quint16>(1, asIcon.data() + 6 + 4);
    qToLittleEndian<quint16>(bitCount, asIcon.data() + 6 + 6);
    QImage image;
    if (!image.loadFromData(asIcon, "ICO")) return std::nullopt;
    return QCursor(QPixmap::fromImage(image), hotSpot->x(), hotSpot->y());
}

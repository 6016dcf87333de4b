// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>
#include <optional>

#include "base/userdialogs.h"

// What only the window asks or does outside itself: the choosers, the text
// prompt, opening an address and asking for attention.
class WindowDialogs : public UserDialogs {
  public:
    // A modal text prompt; nothing on Cancel.
    virtual std::optional<QString> AskText(const QString& prompt, const QString& title,
                                           const QString& defaultAnswer) = 0;
    // The multi-selection open dialog; the chosen full paths, none on Cancel.
    virtual QStringList ChooseFiles(const QString& title, const QString& filter) = 0;
    // The folder dialog; empty on Cancel.
    virtual QString ChooseFolder(const QString& prompt, const QString& startFolder) = 0;
    // Opens an address or a folder with the system's handler, without waiting.
    virtual void OpenExternally(const QString& target) = 0;
    // Asks the desktop to draw the user's attention to the program, as a long
    // run ends while another window is in front. Nothing where there is none.
    virtual void AskForAttention() {}
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// What the program's core tells or asks the user: messages, the error report
// and yes/no questions. The window passes its message boxes, the command line
// its console, and tests a scripted implementation.
class UserDialogs {
  public:
    virtual ~UserDialogs() = default;

    // A plain message box with an OK button; `details`, when given, can be
    // unfolded and copied whole.
    virtual void ShowMessage(const QString& text, const QString& title,
                             const QString& details = {}) = 0;
    // A message box with Yes and No and no icon; true for Yes.
    virtual bool AskYesNo(const QString& text, const QString& title) = 0;
    // "Application Error" with the exclamation icon and OK.
    virtual void ShowErrorReport(const QString& text) = 0;
};

// The program's texts break lines with carriage returns, as the platform it
// was designed for did; labels and terminals break them on line feeds.
QString WithLineFeeds(QString text);

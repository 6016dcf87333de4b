// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/folderpicker.h"

#include <QDir>

#include "app/windowdialogs.h"
#include "base/guardedroutine.h"
#include "base/pathhelpers.h"

// A start folder that does not exist is passed on as empty. A cancelled dialog gives an empty
// result, and cleanPath drops any trailing separator from a chosen one.
QString BrowseForFolder(WindowDialogs& dialogs, const QString& prompt, const QString& start) {
    const QString startFolder = FolderExists(start) ? start : QString();
    QString chosen = dialogs.ChooseFolder(prompt, startFolder);
    if (chosen.isEmpty()) return {};
    chosen = QDir::cleanPath(chosen);
    return chosen;
}

// The text ends with exactly one separator, so "/music" is set as "/music/", and each branch runs
// under its own step of the routine.
void PutOutputFolder(GuardedRoutine& routine, const QString& chosen,
                     const std::function<void(const QString&)>& setText) {
    if (!chosen.endsWith(kNativeSeparator))
        routine.Step(106, [&] { setText(chosen + kNativeSeparator); });
    else
        routine.Step(108, [&] { setText(chosen); });
}

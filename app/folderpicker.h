// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <functional>

class GuardedRoutine;
class WindowDialogs;

inline constexpr char kChooseFolderPrompt[] = "Please select folder:";

// Shows the folder dialog with `prompt`, preselecting `start` when it
// exists. The chosen folder without a trailing separator ("/" for the root),
// or empty text on Cancel.
QString BrowseForFolder(WindowDialogs& dialogs, const QString& prompt, const QString& start);

// Puts a chosen folder into the output-folder box through `setText` with
// exactly one separator at its end: appended (step 106), or the folder as it
// is when it ends with one already, as the root does (step 108).
void PutOutputFolder(GuardedRoutine& routine, const QString& chosen,
                     const std::function<void(const QString&)>& setText);

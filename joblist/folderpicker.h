#pragma once

#include <QString>

class UserDialogs;

inline constexpr char kChooseFolderPrompt[] = "Please select folder:";

// Shows the folder dialog with `prompt`, preselecting `start` when it
// exists. The chosen folder without a trailing separator ("/" for the root),
// or empty text on Cancel.
QString BrowseForFolder(UserDialogs& dialogs, const QString& prompt, const QString& start);

// The output-folder box's text for a chosen folder: exactly one separator at
// its end.
QString OutputFolderText(const QString& chosen);

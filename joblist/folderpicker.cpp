/*
 * Turns a folder picked in the dialog into a tidy path, then into output-folder text ending with a
 * separator.
 */
#include "joblist/folderpicker.h"

#include <QDir>

#include "base/pathhelpers.h"
#include "base/userdialogs.h"

QString BrowseForFolder(UserDialogs& dialogs, const QString& prompt, const QString& start) {
    const QString startFolder = FolderExists(start) ? start : QString();
    QString chosen = dialogs.ChooseFolder(prompt, startFolder);
    if (chosen.isEmpty()) return {};
    // Cleaning drops a trailing separator and doubled ones, so "/a//b/" becomes "/a/b" while the
    // root stays "/".
    chosen = QDir::cleanPath(chosen);
    return chosen;
}

QString OutputFolderText(const QString& chosen) {
    // The root "/" already ends with the separator and is kept as it is.
    return chosen.endsWith(kNativeSeparator) ? chosen : chosen + kNativeSeparator;
}

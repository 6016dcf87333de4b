// SPDX-License-Identifier: GPL-3.0-or-later
#include "samples/samplefiles.h"

#include "base/pathhelpers.h"
#include "base/settingsstore.h"
#include "base/userdialogs.h"
#include "joblist/folderscan.h"
#include "samples/scrambling.h"

// Joins the folder, the native separator and "Samples" without checking that the result exists.
QString SamplesFolder(const QString& programFolder) {
    return programFolder + kNativeSeparator + QStringLiteral("Samples");
}

// Lists only what GetFilesInFolder returns for "*.*". An empty folder gives an empty string, which
// AddSampleFiles then skips.
QString SampleListText(const QString& programFolder) {
    const QString folder = SamplesFolder(programFolder);
    QStringList paths;
    for (const QString& name : GetFilesInFolder(folder, QStringLiteral("*.*")))
        paths << folder + kNativeSeparator + name;
    return paths.join(u'|');
}

void RememberSampleFiles(SettingsStore& settings, const QString& programFolder,
                         const std::function<void()>& yield) {
    // The stored text is scrambled with kSampleListKey; AddSampleFiles must unscramble it with
    // that same key.
    const QString scrambled =
        ScrambleText(SampleListText(programFolder), QLatin1String(kSampleListKey), yield);
    settings.Write(QStringLiteral("Snapshot"), scrambled);
}

void AddSampleFiles(const SampleTarget& list, UserDialogs& dialogs, const SettingsStore& settings,
                    const QString& programFolder, const QString& title,
                    const std::function<void()>& yield) {
    const QString stored = settings.Read(QStringLiteral("Snapshot"), QString());
    // A missing setting reads as an empty string, unscrambles to empty, and adds nothing.
    const QString sampleList = UnscrambleText(stored, QLatin1String(kSampleListKey), yield);
    if (!sampleList.isEmpty()) {
        for (const QString& item : sampleList.split(u'|')) {
            // Paths that no longer exist, or are already listed, are skipped, so running this
            // twice adds nothing new.
            if (PathExists(item) && !list.isListed(item)) list.append(item);
        }
    }
    if (dialogs.AskYesNo(QLatin1String(kSamplesQuestion), title))
        list.openFolder(SamplesFolder(programFolder) + kNativeSeparator);
}

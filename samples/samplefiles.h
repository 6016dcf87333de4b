// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class SettingsStore;
class UserDialogs;

inline constexpr char kSamplesQuestion[] =
    "Would you like this software to open the folder where these sample files are stored (so that "
    "you can view them before working with them)?";

QString SamplesFolder(const QString& programFolder);

// The files directly in the Samples folder as full paths joined by "|".
QString SampleListText(const QString& programFolder);

// Records the Samples folder's files, scrambled, under "Snapshot" in `settings`.
void RememberSampleFiles(SettingsStore& settings, const QString& programFolder,
                         const std::function<void()>& yield = {});

// The job list as the sample loader sees it, and how a folder is shown to
// the user.
struct SampleTarget {
    std::function<bool(const QString&)> isListed;
    std::function<void(const QString&)> append;
    std::function<void(const QString&)> openFolder;
};

// Adds the recorded sample files that exist and are not listed yet, then
// offers to open their folder.
void AddSampleFiles(const SampleTarget& list, UserDialogs& dialogs, const SettingsStore& settings,
                    const QString& programFolder, const QString& title,
                    const std::function<void()>& yield = {});

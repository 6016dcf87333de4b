// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of one settings write, which runs on every keystroke in the output-folder
// box, against the time between two keystrokes of a fast typist (50 ms).
// Run: build/bench/bench_settings
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "base/settingsstore.h"

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QTemporaryDir config;
    SettingsStore settings(config.filePath(QStringLiteral("Quillmark.conf")));
    // A store as full as it gets: every key written once.
    for (const char* key :
         {"Option1", "Option2", "kbps", "Extension", "LastFolder", "LastFolderDot"})
        settings.Write(QLatin1String(key), QStringLiteral("/home/someone/Music/Recordings/"));
    QString snapshot;
    for (int i = 0; i < 2000; ++i) snapshot += QChar(1 + i % 255);
    settings.Write(QStringLiteral("Snapshot"), snapshot);

    constexpr int kWrites = 1000;
    const QString folder = QStringLiteral("/home/someone/Music/Converted MP3 files/2026/");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kWrites; ++i)
        settings.Write(QStringLiteral("Text1"), folder.left(1 + i % folder.size()));
    const double perWriteMs = timer.nsecsElapsed() / 1e6 / kWrites;
    const double keystrokeMs = 50.0;
    std::printf(
        "SettingsStore::Write: %.3f ms per write (%d writes); keystroke interval %.0f ms; ratio "
        "%.4f\n",
        perWriteMs, kWrites, keystrokeMs, perWriteMs / keystrokeMs);
    return 0;
}

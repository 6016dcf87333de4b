// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "convert/sox.h"
#include "convert/toolcommand.h"
#include "support/audiofixtures.h"

// What the benchmarks share: the generated sources and the baseline they are
// measured against, the SoX commands started directly one after another.

inline double Seconds(const QElapsedTimer& timer) { return timer.nsecsElapsed() / 1e9; }

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `count` CD-format WAV files of `seconds` each in `folder`; ends the
// benchmark when SoX cannot make them.
inline QStringList MakeWavSources(const QString& folder, int count, double seconds) {
    QStringList sources;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/src%1.wav").arg(i);
        if (!MakeTone(path, {"-r", "44100", "-c", "2", "-b", "16"}, seconds)) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(path));
            std::exit(1);
        }
        sources << path;
    }
    return sources;
}

// The result of `source` in `out`, as the baseline names it.
inline QString BaselineOutput(const QString& source, const QString& out) {
    return out + u'/' + QFileInfo(source).completeBaseName() + QStringLiteral(".mp3");
}

// The converter's command at 128 kb/s, run by the system's SoX.
inline Command BaselineCommand(const QString& source, const QString& out) {
    return Command{QStringLiteral("sox"),
                   SoxArguments(source, ConverterTarget{}, BaselineOutput(source, out))};
}

// The baseline: each SoX command started directly, one after another.
inline double TimeSoxOneAfterAnother(const QStringList& sources, const QString& out) {
    QElapsedTimer timer;
    timer.start();
    for (const QString& source : sources) {
        const Command command = BaselineCommand(source, out);
        if (RunTool(command.program, command.arguments) != 0) {
            std::fprintf(stderr, "sox failed on %s\n", qPrintable(source));
            std::exit(1);
        }
    }
    return Seconds(timer);
}

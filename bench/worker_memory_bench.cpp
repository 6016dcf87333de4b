// SPDX-License-Identifier: GPL-3.0-or-later
// The peak memory of sonvale-cli's worker converting one long recording
// (8 hours of 8 kHz mono by default; give the hours as the first argument),
// against the sox program converting the same file. Target: under 40 MB.
// Run: build/bench/bench_worker_memory [hours]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "benchhelpers.h"

namespace {

// VmHWM, the most memory a process has held, in MB; 0 once it is gone.
double PeakMb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
    return 0;
}

QList<qint64> ChildrenOf(qint64 parent) {
    QList<qint64> children;
    QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(parent));
    if (list.open(QIODevice::ReadOnly))
        for (const QByteArray& pid : list.readAll().split(' '))
            if (!pid.trimmed().isEmpty()) children << pid.trimmed().toLongLong();
    return children;
}

struct Peak {
    double mb = 0;
    double seconds = 0;
};

// Runs `program` to its end; the highest peak among it (or, with
// `children`, its children) seen every 100 ms.
Peak Watch(const QString& program, const QStringList& arguments, bool children) {
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    process.waitForStarted();
    Peak peak;
    while (!process.waitForFinished(100)) {
        const QList<qint64> watched =
            children ? ChildrenOf(process.processId()) : QList<qint64>{process.processId()};
        for (qint64 pid : watched) peak.mb = std::max(peak.mb, PeakMb(pid));
    }
    peak.seconds = Seconds(timer);
    if (process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    return peak;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    const double hours = argc > 1 ? std::atof(argv[1]) : 8;
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("long.wav"));
    if (!MakeSilence(source, {"-r", "8000", "-c", "1", "-b", "8"}, hours * 3600)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(source));
        return 1;
    }
    const Peak worker =
        Watch(QCoreApplication::applicationDirPath() + QStringLiteral("/../sonvale-cli"),
              {"-q", "--engine", "pool", "-o", work.path(), source}, true);
    const Peak program =
        Watch(QStringLiteral("sox"),
              SoxArguments(source, ConverterTarget{}, work.filePath(QStringLiteral("program.mp3"))),
              false);
    std::printf(
        "%.1f hours of audio: worker peak %.1f MB in %.0f s  the sox program %.1f MB in "
        "%.0f s  ratio %.2f  (target: worker < 40 MB)\n",
        hours, worker.mb, worker.seconds, program.mb, program.seconds, worker.mb / program.mb);
    return 0;
}

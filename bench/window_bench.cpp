// SPDX-License-Identifier: GPL-3.0-or-later
// The window's start-up, from the program's start to its window shown in a
// real X server, and its memory once idle, against the least a Qt Widgets
// program takes for the same (one empty window). Targets: under 100 ms and
// under 40 MB. Needs Xvfb and xev.
// Run: build/bench/bench_window
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "benchhelpers.h"

namespace {

constexpr int kRounds = 5;
constexpr int kIdleMs = 2000;

// An X server of our own for the length of the benchmark.
class Display {
  public:
    Display() {
        for (int n = 90; n <= 120 && !m_server; ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) continue;
            auto server = std::make_unique<QProcess>();
            server->start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), "-screen", "0",
                                                   "1024x768x24", "-nolisten", "tcp"});
            m_name = QStringLiteral(":%1").arg(n);
            for (int i = 0; i < 50 && !Answers(); ++i) QThread::msleep(100);
            if (Answers()) m_server = std::move(server);
        }
    }
    ~Display() {
        if (m_server) m_server->kill(), m_server->waitForFinished();
    }
    bool Ready() const { return m_server != nullptr; }
    const QString& Name() const { return m_name; }

  private:
    bool Answers() const {
        QProcess info;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_name);
        info.setProcessEnvironment(environment);
        info.start(QStringLiteral("xdpyinfo"), {});
        return info.waitForFinished() && info.exitCode() == 0;
    }
    std::unique_ptr<QProcess> m_server;
    QString m_name;
};

// The resident memory of a process in MB.
double ResidentMb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
    return -1;
}

struct Start {
    double seconds;
    double idleMb;
};

// Starts `program` and waits for the X server to map its window, as xev
// watching the root window reports it.
Start TimeStart(const QString& program, const Display& display, const QString& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.Name());
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.start(QStringLiteral("xev"), {"-root", "-event", "substructure"});
    watcher.waitForStarted();
    QThread::msleep(300);  // watching before the program starts
    watcher.readAllStandardOutput();
    QProcess app;
    app.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    app.start(program, {});
    double seconds = -1;
    QByteArray seen;
    while (timer.elapsed() < 20000) {
        watcher.waitForReadyRead(5);
        seen += watcher.readAllStandardOutput();
        if (seen.contains("MapNotify")) {
            seconds = Seconds(timer);
            break;
        }
    }
    watcher.kill();
    watcher.waitForFinished();
    QThread::msleep(kIdleMs);
    const double memory = ResidentMb(app.processId());
    app.kill();
    app.waitForFinished();
    return {seconds, memory};
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    Display display;
    if (!display.Ready()) {
        std::printf("no X server could be started (Xvfb); nothing measured\n");
        return 0;
    }
    QTemporaryDir home;
    const QString folder = QCoreApplication::applicationDirPath();
    std::vector<double> window, empty, windowMb, emptyMb;
    for (int round = 0; round < kRounds; ++round) {
        const Start sonvale =
            TimeStart(folder + QStringLiteral("/../sonvale"), display, home.path());
        const Start bare =
            TimeStart(folder + QStringLiteral("/bench_empty_window"), display, home.path());
        window.push_back(sonvale.seconds);
        windowMb.push_back(sonvale.idleMb);
        empty.push_back(bare.seconds);
        emptyMb.push_back(bare.idleMb);
    }
    // From the program's start (loading it and its libraries included) to
    // its window mapped.
    std::printf(
        "start-up to a shown window: %.0f ms  an empty Qt window: %.0f ms  ratio %.2f  "
        "(target < 100 ms)\n",
        Median(window) * 1000, Median(empty) * 1000, Median(window) / Median(empty));
    std::printf(
        "memory once idle: %.1f MB  an empty Qt window: %.1f MB  ratio %.2f  "
        "(target < 40 MB)\n",
        Median(windowMb), Median(emptyMb), Median(windowMb) / Median(emptyMb));
    return 0;
}

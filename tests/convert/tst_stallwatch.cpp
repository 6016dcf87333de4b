// SPDX-License-Identifier: GPL-3.0-or-later
// A tool is given up when its result stops growing, when its converter
// spins without writing, or when a probe does not answer in time; held time
// never counts.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <chrono>

#include "convert/stallwatch.h"

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kLimit = 400ms;
// Time for a watch that should stay quiet to show it does not.
constexpr int kQuietMilliseconds = 1600;
// How late a stall may come on a busy machine.
constexpr int kLateMilliseconds = 3000;

// What a conversion's result does, polled: grows at every look, stays as
// it first was, holds nothing, or cannot be told.
StallWatch::SizeSource Output(const QString& kind) {
    if (kind == QLatin1String("grows"))
        return [size = qint64(0)]() mutable { return std::optional<qint64>(size += 4096); };
    if (kind == QLatin1String("stays")) return [] { return std::optional<qint64>(4096); };
    if (kind == QLatin1String("empty")) return [] { return std::optional<qint64>(0); };
    return [] { return std::optional<qint64>(); };
}

// What its converter's processor time does, polled.
StallWatch::ProcessorSource Processor(const QString& kind) {
    if (kind == QLatin1String("climbs"))
        return [seconds = 0.0]() mutable { return std::optional<double>(seconds += 0.1); };
    if (kind == QLatin1String("idle")) return [] { return std::optional<double>(1.0); };
    return [] { return std::optional<double>(); };
}

}  // namespace

class TestStallWatch : public QObject {
    Q_OBJECT
  private slots:
    void toolIsGivenUpOnlyWhenStalled_data();
    void toolIsGivenUpOnlyWhenStalled();
};

void TestStallWatch::toolIsGivenUpOnlyWhenStalled_data() {
    QTest::addColumn<bool>("probe");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("processor");
    QTest::addColumn<int>("busyMilliseconds");
    // Held from before the watch begins, or from its start, this long.
    QTest::addColumn<QString>("heldFrom");
    QTest::addColumn<int>("heldMilliseconds");
    // Stopped this long after its start; -1: never.
    QTest::addColumn<int>("stoppedAfter");
    QTest::addColumn<QString>("reason");  // empty: never given up
    QTest::addColumn<int>("earliest");

    const QString noProgress = QStringLiteral("the converter made no progress for 0.4 s");
    const QString noRate = QStringLiteral("its bit rate could not be read within 0.4 s");
    const QString spins =
        QStringLiteral("the converter kept a processor busy for 0.25 s without writing anything");
    // clang-format off
    QTest::newRow("probe that does not answer")
        << true << "" << "" << 250 << "" << 0 << -1 << noRate << 400;
    QTest::newRow("result that keeps growing")
        << false << "grows" << "climbs" << 250 << "" << 0 << -1 << "" << 0;
    QTest::newRow("result that stops growing")
        << false << "stays" << "idle" << 250 << "" << 0 << -1 << noProgress << 400;
    QTest::newRow("result that stops growing, processor time unknown")
        << false << "stays" << "unknown" << 250 << "" << 0 << -1 << noProgress << 400;
    QTest::newRow("result not there to look at")
        << false << "unknown" << "climbs" << 250 << "" << 0 << -1 << noProgress << 400;
    // Two and a half lookings' worth of processor time, long before the limit.
    QTest::newRow("converter that spins after writing")
        << false << "stays" << "climbs" << 250 << "" << 0 << -1 << spins << 0;
    QTest::newRow("converter that spins without writing")
        << false << "empty" << "climbs" << 250 << "" << 0 << -1 << spins << 0;
    QTest::newRow("converter that spins within its allowance")
        << false << "stays" << "climbs" << 60000 << "" << 0 << -1 << noProgress << 400;
    QTest::newRow("conversion held through the limit")
        << false << "stays" << "idle" << 250 << "start" << 1000 << -1 << noProgress << 1400;
    QTest::newRow("spinning conversion held")
        << false << "empty" << "climbs" << 250 << "start" << 1000 << -1 << spins << 1000;
    QTest::newRow("probe held before it began")
        << true << "" << "" << 250 << "before" << 1000 << -1 << noRate << 1400;
    QTest::newRow("probe stopped before the limit")
        << true << "" << "" << 250 << "" << 0 << 100 << "" << 0;
    QTest::newRow("held conversion stopped")
        << false << "stays" << "idle" << 250 << "start" << 200 << 100 << "" << 0;
    // clang-format on
}

void TestStallWatch::toolIsGivenUpOnlyWhenStalled() {
    QFETCH(bool, probe);
    QFETCH(QString, output);
    QFETCH(QString, processor);
    QFETCH(int, busyMilliseconds);
    QFETCH(QString, heldFrom);
    QFETCH(int, heldMilliseconds);
    QFETCH(int, stoppedAfter);
    QFETCH(QString, reason);
    QFETCH(int, earliest);

    StallWatch watch;
    QSignalSpy stalled(&watch, &StallWatch::Stalled);
    if (heldFrom == QLatin1String("before")) watch.Pause();
    QElapsedTimer clock;
    clock.start();
    if (probe)
        watch.WatchProbe(kLimit);
    else
        watch.WatchConversion(kLimit, std::chrono::milliseconds(busyMilliseconds), Output(output),
                              Processor(processor));
    if (heldFrom == QLatin1String("start")) watch.Pause();
    if (!heldFrom.isEmpty()) QTimer::singleShot(heldMilliseconds, &watch, &StallWatch::Resume);
    if (stoppedAfter >= 0) QTimer::singleShot(stoppedAfter, &watch, &StallWatch::Stop);

    if (reason.isEmpty()) {
        QTest::qWait(kQuietMilliseconds);
        QCOMPARE(stalled.count(), 0);
        return;
    }
    QVERIFY(stalled.wait(earliest + kLateMilliseconds));
    const qint64 after = clock.elapsed();
    QCOMPARE(stalled.first().first().toString(), reason);
    QVERIFY2(after >= earliest, qPrintable(QStringLiteral("after %1 ms").arg(after)));
    // It has stopped: the tool is given up once.
    QTest::qWait(2 * kLimit.count());
    QCOMPARE(stalled.count(), 1);
}

QTEST_GUILESS_MAIN(TestStallWatch)
#include "tst_stallwatch.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
// A result's loudness measured on a thread of its own: the values come
// through the event loop as they are measured on the spot, and letting go
// of a measurement ends its thread at once. MP3s are made by SoX.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "convert/trackmeasurement.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// Far more than the few milliseconds a chunk of audio takes, even on a busy machine.
constexpr qint64 kPromptMilliseconds = 1000;

}  // namespace

class TestTrackMeasurement : public QObject {
    Q_OBJECT
  private slots:
    void valuesComeThroughTheEventLoop();
    void aFileWithoutMp3AudioFailsByName();
    void lettingGoEndsItsThread();

  private:
    QTemporaryDir m_dir;
};

void TestTrackMeasurement::valuesComeThroughTheEventLoop() {
    const QString mp3 = m_dir.filePath(QStringLiteral("tone.mp3"));
    QVERIFY(MakeTone(mp3, {"-r", "48000", "-c", "2", "-C", "192"}, 3));
    const Expected<MeasuredTrack> onTheSpot = MeasureTrack(mp3, 3);
    QVERIFY2(onTheSpot, qPrintable(onTheSpot.Reason()));
    TrackMeasurement measurement(mp3, 3);
    QSignalSpy ended(&measurement, &TrackMeasurement::Ended);
    measurement.Start();
    QCOMPARE(ended.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 30000);
    Expected<MeasuredTrack> measured = measurement.Take();
    QVERIFY2(measured, qPrintable(measured.Reason()));
    QCOMPARE(measured->loudness.lufs, onTheSpot->loudness.lufs);
    QCOMPARE(measured->loudness.truePeak, onTheSpot->loudness.truePeak);
    QVERIFY(measured->albumPart);
    QCOMPARE(measured->albumPart->Measured().lufs, onTheSpot->loudness.lufs);
    // What it measured goes to one taker.
    QVERIFY(!measurement.Take());
    QTRY_COMPARE(ThreadsNamed(0, kThreadName), 0);
}

void TestTrackMeasurement::aFileWithoutMp3AudioFailsByName() {
    const QString text = m_dir.filePath(QStringLiteral("text.mp3"));
    WriteFile(text, QByteArray(64 * 1024, 'x'));
    TrackMeasurement measurement(text, 1);
    QSignalSpy ended(&measurement, &TrackMeasurement::Ended);
    measurement.Start();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 30000);
    const Expected<MeasuredTrack> measured = measurement.Take();
    QVERIFY(!measured);
    QVERIFY2(measured.Reason().startsWith(QStringLiteral("cannot measure the loudness of ") + text),
             qPrintable(measured.Reason()));
}

// Ten minutes of audio take seconds to measure; let go of, the measurement
// ends within a chunk, its thread is gone, and nothing more comes of it.
void TestTrackMeasurement::lettingGoEndsItsThread() {
    const QString mp3 = m_dir.filePath(QStringLiteral("long.mp3"));
    QVERIFY(MakeTone(mp3, {"-r", "48000", "-c", "2", "-C", "128"}, 600));
    auto measurement = std::make_unique<TrackMeasurement>(mp3, 600);
    QSignalSpy ended(measurement.get(), &TrackMeasurement::Ended);
    measurement->Start();
    QTRY_COMPARE_WITH_TIMEOUT(ThreadsNamed(0, kThreadName), 1, 10000);
    QCOMPARE(ended.count(), 0);
    QElapsedTimer clock;
    clock.start();
    measurement.reset();
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited < kPromptMilliseconds, qPrintable(QString::number(waited)));
    QCOMPARE(ThreadsNamed(0, kThreadName), 0);
    QTest::qWait(100);
    QCOMPARE(ended.count(), 0);
}

QTEST_GUILESS_MAIN(TestTrackMeasurement)
#include "tst_trackmeasurement.moc"

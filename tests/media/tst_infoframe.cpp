// SPDX-License-Identifier: GPL-3.0-or-later
// The Info frame a fixed-rate SoX MP3 is given, against the one the lame
// program writes for the same samples at the same rate: every field but the
// audio's own CRC (SoX feeds LAME floats, lame integers, so the audio bytes
// differ) and the tag's CRC over it. And what takes no Info frame is left as
// it is.
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "media/infoframe.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

constexpr double kSeconds = 0.7;

// Where the Xing part starts in a frame with this header.
int XingOffset(const QByteArray& mp3) {
    const bool mpeg1 = ((quint8(mp3[1]) >> 3) & 3) == 3;
    const bool mono = (quint8(mp3[3]) >> 6) == 3;
    return 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
}

quint32 BigEndian(const QByteArray& bytes, int at, int size) {
    quint32 value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | quint8(bytes[at + i]);
    return value;
}

Expected<bool> AddInfoFrameTo(const QString& path, quint64 frames) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(QStringLiteral("cannot open %1").arg(path));
    const Expected<bool> added = AddInfoFrame(fd, frames);
    ::close(fd);
    return added;
}

}  // namespace

class TestInfoFrame : public QObject {
    Q_OBJECT

  private slots:
    void matchesLameOwn_data();
    void matchesLameOwn();
    void crcIsLames();
    void leavesWhatTakesNone();

  private:
    QTemporaryDir m_dir;
};

void TestInfoFrame::matchesLameOwn_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("kbps");
    QTest::newRow("48 kHz stereo 128") << 48000 << 2 << 128;
    QTest::newRow("48 kHz stereo 320") << 48000 << 2 << 320;
    QTest::newRow("44.1 kHz mono 64") << 44100 << 1 << 64;
    QTest::newRow("44.1 kHz stereo 160") << 44100 << 2 << 160;
    QTest::newRow("32 kHz stereo 192") << 32000 << 2 << 192;
    QTest::newRow("24 kHz stereo 64") << 24000 << 2 << 64;
    QTest::newRow("22.05 kHz mono 160") << 22050 << 1 << 160;
    QTest::newRow("16 kHz stereo 144") << 16000 << 2 << 144;
    QTest::newRow("11.025 kHz stereo 40") << 11025 << 2 << 40;
    QTest::newRow("8 kHz mono 32") << 8000 << 1 << 32;
}

void TestInfoFrame::matchesLameOwn() {
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(int, kbps);
    const QString tag = QStringLiteral("%1-%2-%3").arg(rate).arg(channels).arg(kbps);
    const QString source = m_dir.filePath(tag + QStringLiteral(".wav"));
    // An odd length, so that the padding is no round number.
    QVERIFY(RunSucceeds("sox", {"-r", QString::number(rate), "-c", QString::number(channels), "-n",
                                "-b", "16", source, "synth", QString::number(kSeconds), "sine",
                                "300-3000", "trim", "0", "4567s"}));
    const quint64 frames = 4567;
    const QString ours = m_dir.filePath(tag + QStringLiteral(".mp3"));
    QVERIFY(RunSucceeds("sox", {source, "-C", QString::number(kbps), "--comment", "", ours}));
    const QByteArray bare = FileBytes(ours);
    const Expected<bool> added = AddInfoFrameTo(ours, frames);
    QVERIFY2(added, qPrintable(added ? QString() : added.Reason()));
    QVERIFY(*added);

    const QString raw = m_dir.filePath(tag + QStringLiteral(".raw"));
    QVERIFY(RunSucceeds("sox", {source, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw}));
    const QString lames = m_dir.filePath(tag + QStringLiteral("-lame.mp3"));
    const QString khz = QString::number(rate / 1000.0);
    QVERIFY(RunSucceeds("lame", {"--quiet", "-r", "-s", khz, "--resample", khz, "--bitwidth", "16",
                                 "--signed", "--little-endian", "-m", channels == 1 ? "m" : "j",
                                 "-b", QString::number(kbps), "--noreplaygain", raw, lames}));

    const QByteArray mine = FileBytes(ours);
    const QByteArray theirs = FileBytes(lames);
    const int infoSize = Mp3FrameSize(theirs);
    QCOMPARE(Mp3FrameSize(mine), infoSize);
    // The audio frames are SoX's, byte for byte, after the Info frame.
    QCOMPARE(mine.size(), bare.size() + infoSize);
    QVERIFY(mine.sliced(infoSize) == bare);
    // The header, all but the mode extension, which follows the audio.
    QCOMPARE(mine.first(3), theirs.first(3));
    QCOMPARE(quint8(mine[3]) & 0xCF, quint8(theirs[3]) & 0xCF);
    const int xing = XingOffset(theirs);
    const int lameTag = xing + 120;
    const int musicCrc = lameTag + 32;
    // "Info", flags, frames, bytes, seek table, quality; then the LAME tag's
    // version, method, lowpass, gains, flags, bit rate, delay and padding,
    // misc, preset and music length.
    QCOMPARE(mine.sliced(4, musicCrc - 4).toHex(' '), theirs.sliced(4, musicCrc - 4).toHex(' '));
    const quint32 delayAndPadding = BigEndian(mine, lameTag + 21, 3);
    QCOMPARE(delayAndPadding >> 12, quint32(kLameEncoderDelay));
    const quint32 frameCount = BigEndian(mine, xing + 8, 4);
    const quint32 frameSamples = rate >= 32000 ? 1152 : 576;
    QCOMPARE(quint64(frameCount) * frameSamples - kLameEncoderDelay - (delayAndPadding & 0xFFF),
             frames);
    // The CRCs: of the audio after the frame, and of the tag before its own.
    QCOMPARE(BigEndian(mine, musicCrc, 2), quint32(LameCrc16(QByteArrayView(bare))));
    QCOMPARE(BigEndian(mine, musicCrc + 2, 2),
             quint32(LameCrc16(QByteArrayView(mine).first(musicCrc + 2))));
}

void TestInfoFrame::crcIsLames() {
    // LAME's own values on LAME's own file.
    const QString source = m_dir.filePath(QStringLiteral("crc.wav"));
    QVERIFY(RunSucceeds("sox", {"-r", "44100", "-c", "2", "-n", "-b", "16", "-t", "raw", "-e",
                                "signed", "-L", source, "synth", "1.1", "pinknoise"}));
    const QString lames = m_dir.filePath(QStringLiteral("crc.mp3"));
    QVERIFY(RunSucceeds("lame", {"--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "--signed",
                                 "--little-endian", "-b", "192", source, lames}));
    const QByteArray theirs = FileBytes(lames);
    const int infoSize = Mp3FrameSize(theirs);
    const int musicCrc = XingOffset(theirs) + 120 + 32;
    QCOMPARE(quint32(LameCrc16(QByteArrayView(theirs).sliced(infoSize))),
             BigEndian(theirs, musicCrc, 2));
    QCOMPARE(quint32(LameCrc16(QByteArrayView(theirs).first(musicCrc + 2))),
             BigEndian(theirs, musicCrc + 2, 2));
}

void TestInfoFrame::leavesWhatTakesNone() {
    const QString source = m_dir.filePath(QStringLiteral("none.wav"));
    QVERIFY(RunSucceeds("sox", {"-r", "48000", "-c", "2", "-n", "-b", "16", source, "synth", "0.5",
                                "sine", "440"}));
    const quint64 frames = 24000;
    const auto made = [&](const QString& name, const QStringList& soxOutput) {
        const QString path = m_dir.filePath(name);
        QStringList arguments{source};
        arguments << soxOutput << "--comment"
                  << "" << path;
        return RunSucceeds("sox", arguments) ? path : QString();
    };
    struct Case {
        const char* name;
        QString path;
        quint64 frames;
    };
    const QString fixed = made("fixed.mp3", {"-C", "128"});
    const QString cut = m_dir.filePath(QStringLiteral("cut.mp3"));
    QVERIFY(WriteBytes(cut, FileBytes(fixed).chopped(100)));
    const QString wave = m_dir.filePath(QStringLiteral("copy.wav"));
    QVERIFY(WriteBytes(wave, FileBytes(source)));
    const QString empty = m_dir.filePath(QStringLiteral("empty.mp3"));
    QVERIFY(WriteBytes(empty, {}));
    const Case cases[] = {
        // A variable rate has its Xing frame from SoX already.
        {"variable rate", made("vbr.mp3", {"-C", "-2"}), frames},
        // Counts LAME cannot have padded to these frames.
        {"count too high", made("high.mp3", {"-C", "128"}), frames + 2000},
        {"count too low", made("low.mp3", {"-C", "128"}), frames - 1200},
        {"last frame cut", cut, frames},
        {"not MP3", wave, frames},
        {"empty", empty, 0},
    };
    for (const Case& one : cases) {
        QVERIFY2(!one.path.isEmpty(), one.name);
        const QByteArray before = FileBytes(one.path);
        const Expected<bool> added = AddInfoFrameTo(one.path, one.frames);
        QVERIFY2(added && !*added, one.name);
        QVERIFY2(FileBytes(one.path) == before, one.name);
    }
    // Given once, a second asks for none.
    const Expected<bool> first = AddInfoFrameTo(fixed, frames);
    QVERIFY(first && *first);
    const QByteArray once = FileBytes(fixed);
    const Expected<bool> again = AddInfoFrameTo(fixed, frames);
    QVERIFY(again && !*again);
    QCOMPARE(FileBytes(fixed), once);
}

QTEST_GUILESS_MAIN(TestInfoFrame)
#include "tst_infoframe.moc"

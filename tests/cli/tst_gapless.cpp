// SPDX-License-Identifier: GPL-3.0-or-later
// Fixed-rate results play at their source's exact length: FFmpeg, which
// honours the Info frame, decodes each to the source's samples at the
// result's rate, with both engines, resampled or not, 8 to 320 kbit/s. And
// two halves of one recording, converted apart, play back as the whole.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// What FFmpeg decodes the MP3 at `path` to, as one channel of floats (two
// are mixed into one, each at -3 dB).
std::vector<float> Decoded(const QString& path) {
    QByteArray pcm;
    if (!RunSucceeds("ffmpeg", {"-v", "error", "-i", path, "-ac", "1", "-f", "f32le", "-"}, &pcm))
        return {};
    std::vector<float> samples(size_t(pcm.size()) / sizeof(float));
    std::memcpy(samples.data(), pcm.constData(), samples.size() * sizeof(float));
    return samples;
}

bool Convert(const QString& engine, const QStringList& options, const QString& output,
             const QString& source, QByteArray* report = nullptr) {
    QStringList arguments{"-q", "--engine", engine, "-o", output};
    arguments << options << source;
    return RunSucceeds(SONVALE_CLI, arguments, report);
}

QString ResultIn(const QString& folder, const QString& source) {
    const QString name = source.mid(source.lastIndexOf(u'/') + 1);
    return folder + u'/' + name.chopped(4) + QStringLiteral(".mp3");
}

}  // namespace

class TestGapless : public QObject {
    Q_OBJECT

  private slots:
    void decodesToTheSourceLength_data();
    void decodesToTheSourceLength();
    void halvesPlayAsTheWhole_data();
    void halvesPlayAsTheWhole();

  private:
    QTemporaryDir m_dir;
};

void TestGapless::decodesToTheSourceLength_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("sourceRate");
    QTest::addColumn<int>("sourceChannels");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("resultRate");
    QTest::addColumn<QStringList>("sound");
    struct Case {
        const char* name;
        int rate;
        int channels;
        int frames;
        int resultRate;
        QStringList options;
        QStringList sound = {"sine", "100-4000", "gain", "-3"};
    };
    const QStringList keep{"--sample-rate", "keep", "--channels", "keep"};
    const QStringList to44{"--sample-rate", "44100"};
    const QStringList to11{"--sample-rate", "11025"};
    const Case cases[] = {
        {"44.1 kHz to the default 48 kHz 128", 44100, 2, 57331, 48000, {}},
        {"48 kHz as it is, 320", 48000, 2, 48001, 48000, {"-b", "320"}},
        {"44.1 kHz mono kept, 64", 44100, 1, 30000, 44100, QStringList{"-b", "64"} + keep},
        {"96 kHz to 44.1 kHz, 192", 96000, 2, 100003, 44100, QStringList{"-b", "192"} + to44},
        {"32 kHz kept, 48", 32000, 2, 25000, 32000, QStringList{"-b", "48"} + keep},
        {"22.05 kHz mono kept, 32", 22050, 1, 11111, 22050, QStringList{"-b", "32"} + keep},
        {"16 kHz to 11.025 kHz, 24", 16000, 2, 20000, 11025, QStringList{"-b", "24"} + to11},
        {"8 kHz mono kept, 8", 8000, 1, 7777, 8000, QStringList{"-b", "8"} + keep},
        // Written at 32 kbit/s, in frames too small for the tag.
        {"48 kHz at 8, the lowest", 48000, 2, 9999, 48000, {"-b", "8"}},
        // Clipped when resampled, so converted again with the guard.
        {"a loud master converted quieter",
         44100,
         2,
         44101,
         48000,
         {},
         {"square", "1000", "gain", "-n", "-0.1"}},
    };
    for (const char* engine : {"pool", "process"})
        for (const Case& one : cases)
            QTest::addRow("%s, %s", engine, one.name)
                << QString::fromLatin1(engine) << one.rate << one.channels << one.frames
                << one.options << one.resultRate << one.sound;
}

void TestGapless::decodesToTheSourceLength() {
    QFETCH(QString, engine);
    QFETCH(int, sourceRate);
    QFETCH(int, sourceChannels);
    QFETCH(int, frames);
    QFETCH(QStringList, options);
    QFETCH(int, resultRate);
    QFETCH(QStringList, sound);
    const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    const QString source = folder + QStringLiteral("/source.wav");
    const QStringList making{"-r",    QString::number(sourceRate),
                             "-c",    QString::number(sourceChannels),
                             "-n",    "-b",
                             "16",    source,
                             "synth", QStringLiteral("%1s").arg(frames)};
    QVERIFY(RunSucceeds("sox", making + sound));
    QByteArray report;
    QVERIFY(Convert(engine, options + QStringList{"--json"}, folder, source, &report));
    // The loud one's first conversion clipped; it is the second that is checked.
    QCOMPARE(report.contains("quieter"), sound.contains("square"));
    const std::vector<float> decoded = Decoded(ResultIn(folder, source));
    // The source's samples at the result's rate, rounded to the nearest.
    const qint64 expected = qRound64(double(frames) * resultRate / sourceRate);
    QCOMPARE(qint64(decoded.size()), expected);
}

void TestGapless::halvesPlayAsTheWhole_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("pool") << QStringLiteral("pool");
    QTest::newRow("process") << QStringLiteral("process");
}

void TestGapless::halvesPlayAsTheWhole() {
    QFETCH(QString, engine);
    const QString folder = m_dir.filePath(QStringLiteral("halves-") + engine);
    QVERIFY(QDir().mkpath(folder));
    const QString whole = folder + QStringLiteral("/whole.wav");
    constexpr int kFrames = 88200;
    // An odd place, inside an MP3 frame.
    constexpr int kJoin = 41357;
    QVERIFY(RunSucceeds("sox", {"-r", "44100", "-c", "1", "-n", "-b", "16", whole, "synth",
                                QStringLiteral("%1s").arg(kFrames), "sine", "1000", "vol", "0.5"}));
    const QString first = folder + QStringLiteral("/first.wav");
    const QString second = folder + QStringLiteral("/second.wav");
    QVERIFY(RunSucceeds("sox", {whole, first, "trim", "0", QStringLiteral("%1s").arg(kJoin)}));
    QVERIFY(RunSucceeds("sox", {whole, second, "trim", QStringLiteral("%1s").arg(kJoin)}));
    const QStringList asRecorded{"-b", "256", "--sample-rate", "keep", "--channels", "keep"};
    QVERIFY(Convert(engine, asRecorded, folder, first));
    QVERIFY(Convert(engine, asRecorded, folder, second));

    std::vector<float> played = Decoded(ResultIn(folder, first));
    QCOMPARE(qint64(played.size()), qint64(kJoin));
    const std::vector<float> rest = Decoded(ResultIn(folder, second));
    played.insert(played.end(), rest.begin(), rest.end());
    QCOMPARE(qint64(played.size()), qint64(kFrames));

    QByteArray pcm;
    QVERIFY(RunSucceeds("sox", {whole, "-t", "f32", "-"}, &pcm));
    std::vector<float> original(size_t(pcm.size()) / sizeof(float));
    std::memcpy(original.data(), pcm.constData(), original.size() * sizeof(float));
    QCOMPARE(original.size(), played.size());
    // Around the join the halves follow the recording sample for sample. A
    // gap or an overlap of even one sample in a 1 kHz tone at 0.5 leaves an
    // error of 0.05 RMS, a dropout one of 0.35; the codec's own stays under
    // 0.002, a little more in the few samples where each half starts or ends.
    double squares = 0;
    constexpr int kAround = 2048;
    for (int i = kJoin - kAround; i < kJoin + kAround; ++i)
        squares += std::pow(double(played[size_t(i)]) - original[size_t(i)], 2);
    const double rms = std::sqrt(squares / (2 * kAround));
    QVERIFY2(rms < 0.01, qPrintable(QStringLiteral("%1 RMS off at the join").arg(rms)));
}

QTEST_GUILESS_MAIN(TestGapless)
#include "tst_gapless.moc"

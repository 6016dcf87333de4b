// SPDX-License-Identifier: GPL-3.0-or-later
// A result's loudness as libebur128 measures it from the decoded MP3, and
// the ReplayGain values written from it as loudgain writes them. Sines of
// known loudness are made with SoX; tags are read back with TagLib.
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "media/audiolength.h"
#include "media/loudness.h"
#include "media/replaygaintags.h"
#include "support/audiofixtures.h"
#include "support/tagvalues.h"

namespace {

// How far a meter may read off, a tenth of an LU, as an MP3 at 320 kbit/s
// keeps a sine's loudness and peak.
constexpr double kLoudnessTolerance = 0.1;
constexpr double kPeakTolerance = 0.02;

// A 1 kHz sine at `levelDb` below full scale, as an MP3 or a WAV.
bool MakeSine(const QString& path, int channels, double levelDb, double seconds) {
    QStringList arguments{"-n", "-r", "48000", "-c", QString::number(channels)};
    if (path.endsWith(QStringLiteral(".mp3")))
        arguments << "-C"
                  << "320";
    else
        arguments << "-b"
                  << "16";
    arguments << "--no-glob" << path << "synth" << QString::number(seconds) << "sine"
              << "1000"
              << "gain" << QString::number(levelDb);
    return RunTool(QStringLiteral("sox"), arguments) == 0;
}

}  // namespace

class TestLoudness : public QObject {
    Q_OBJECT
  private slots:
    void measuresKnownLoudness_data();
    void measuresKnownLoudness();
    void valuesAreFormattedAsLoudgainWritesThem_data();
    void valuesAreFormattedAsLoudgainWritesThem();
    void albumIsItsFilesTakenTogether();
    void keptTrackMetersCombineAsFullOnes();
    void decodingStopsAtTheCheckedLength();
    void lowRatesAreMeasuredToTheEnd_data();
    void lowRatesAreMeasuredToTheEnd();
    void aStopEndsTheMeasurement();
    void replayGainFramesReplaceOnlyTheirOwn();

  private:
    QTemporaryDir m_dir;
};

void TestLoudness::measuresKnownLoudness_data() {
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("levelDb");
    QTest::addColumn<double>("lufs");
    QTest::addColumn<double>("gain");
    QTest::addColumn<double>("peak");
    // A 1 kHz sine at -23 dBFS in both channels reads -23.0
    // LUFS; one channel at full scale reads -3.01 LUFS.
    QTest::newRow("stereo at -23 dBFS") << 2 << -23.0 << -23.0 << 5.0 << 0.0708;
    QTest::newRow("mono at full scale") << 1 << 0.0 << -3.01 << -14.99 << 1.0;
    QTest::newRow("stereo at -10 dBFS") << 2 << -10.0 << -10.0 << -8.0 << 0.3162;
}

void TestLoudness::measuresKnownLoudness() {
    QFETCH(int, channels);
    QFETCH(double, levelDb);
    QFETCH(double, lufs);
    QFETCH(double, gain);
    QFETCH(double, peak);
    const QString mp3 = m_dir.filePath(QStringLiteral("sine%1%2.mp3").arg(channels).arg(levelDb));
    QVERIFY(MakeSine(mp3, channels, levelDb, 10));
    const std::optional<Mp3Audio> audio = ReadMp3Audio(mp3);
    QVERIFY(audio);
    const Expected<Loudness> measured = MeasureMp3(mp3, audio->seconds);
    QVERIFY2(measured, qPrintable(measured ? QString() : measured.Reason()));
    QVERIFY2(qAbs(measured->lufs - lufs) < kLoudnessTolerance,
             qPrintable(QString::number(measured->lufs)));
    QVERIFY2(qAbs(measured->truePeak - peak) < kPeakTolerance,
             qPrintable(QString::number(measured->truePeak)));
    const QString gainText = GainText(*measured);
    QVERIFY2(gainText.endsWith(QStringLiteral(" dB")), qPrintable(gainText));
    QVERIFY2(qAbs(gainText.chopped(3).toDouble() - gain) < kLoudnessTolerance,
             qPrintable(gainText));
}

void TestLoudness::valuesAreFormattedAsLoudgainWritesThem_data() {
    QTest::addColumn<double>("lufs");
    QTest::addColumn<double>("peak");
    QTest::addColumn<QString>("gain");
    QTest::addColumn<QString>("peakText");
    QTest::newRow("louder than the reference") << -10.51 << 1.0 << "-7.49 dB"
                                               << "1.000000";
    QTest::newRow("at the reference") << -18.0 << 0.5 << "0.00 dB"
                                      << "0.500000";
    QTest::newRow("quieter, peak over full scale") << -30.004 << 1.0891234 << "12.00 dB"
                                                   << "1.089123";
    QTest::newRow("silence") << kQuietestLufs << 0.0 << "52.00 dB"
                             << "0.000000";
}

void TestLoudness::valuesAreFormattedAsLoudgainWritesThem() {
    QFETCH(double, lufs);
    QFETCH(double, peak);
    QFETCH(QString, gain);
    QFETCH(QString, peakText);
    const Loudness loudness{lufs, peak};
    QCOMPARE(GainText(loudness), gain);
    QCOMPARE(PeakText(loudness), peakText);
    const ReplayGainValues track = TrackValues(loudness);
    QCOMPARE(track, (ReplayGainValues{{"REPLAYGAIN_TRACK_GAIN", gain},
                                      {"REPLAYGAIN_TRACK_PEAK", peakText}}));
    const ReplayGainValues album = AlbumValues(loudness);
    QCOMPARE(album, (ReplayGainValues{{"REPLAYGAIN_ALBUM_GAIN", gain},
                                      {"REPLAYGAIN_ALBUM_PEAK", peakText}}));
}

// Two sines of the same length at -10 and -16 dBFS: together their mean
// power is the mean of their powers, the quieter above the relative gate.
void TestLoudness::albumIsItsFilesTakenTogether() {
    const QString loud = m_dir.filePath(QStringLiteral("album-loud.mp3"));
    const QString quiet = m_dir.filePath(QStringLiteral("album-quiet.mp3"));
    QVERIFY(MakeSine(loud, 2, -10, 10));
    QVERIFY(MakeSine(quiet, 2, -16, 10));
    std::unique_ptr<LoudnessMeter> album;
    const AlsoMeasuredBy albumMeter = [&album](const AudioSignal& signal) {
        if (!album) album = LoudnessMeter::Make(signal, PeakMeasured::No);
        return album.get();
    };
    const Expected<Loudness> first = MeasureMp3(loud, 10.1, albumMeter);
    const Expected<Loudness> second = MeasureMp3(quiet, 10.1, albumMeter);
    QVERIFY(first && second);
    QVERIFY(qAbs(first->lufs - -10.0) < kLoudnessTolerance);
    QVERIFY(qAbs(second->lufs - -16.0) < kLoudnessTolerance);
    const double together = 10 * std::log10((std::pow(10, -1.0) + std::pow(10, -1.6)) / 2);
    QVERIFY2(qAbs(album->Measured().lufs - together) < kLoudnessTolerance,
             qPrintable(QString::number(album->Measured().lufs)));
    // A meter asked for no peak measures none.
    QCOMPARE(album->Measured().truePeak, 0.0);
    QVERIFY(first->truePeak > second->truePeak && second->truePeak > 0);
    // Meters of different signals combine as the same audio in one meter.
    std::unique_ptr<LoudnessMeter> loudOnly, quietOnly;
    QVERIFY(MeasureMp3(loud, 10.1, [&](const AudioSignal& s) {
        loudOnly = LoudnessMeter::Make(s);
        return loudOnly.get();
    }));
    QVERIFY(MeasureMp3(quiet, 10.1, [&](const AudioSignal& s) {
        quietOnly = LoudnessMeter::Make(s);
        return quietOnly.get();
    }));
    const std::optional<double> combined = CombinedLufs({loudOnly.get(), quietOnly.get()});
    QVERIFY(combined);
    QVERIFY2(qAbs(*combined - together) < kLoudnessTolerance,
             qPrintable(QString::number(*combined)));
    QVERIFY(!CombinedLufs({}));
}

// An album keeps of each track's meter only its finished blocks: mono and
// stereo tracks read, alone and together, as their full meters read.
void TestLoudness::keptTrackMetersCombineAsFullOnes() {
    const QString mono = m_dir.filePath(QStringLiteral("kept-mono.mp3"));
    const QString stereo = m_dir.filePath(QStringLiteral("kept-stereo.mp3"));
    QVERIFY(MakeSine(mono, 1, -12, 7));
    QVERIFY(MakeSine(stereo, 2, -19, 4));
    std::unique_ptr<LoudnessMeter> fullMono, fullStereo;
    QVERIFY(MeasureMp3(mono, 7.1, [&](const AudioSignal& s) {
        fullMono = LoudnessMeter::Make(s, PeakMeasured::No);
        return fullMono.get();
    }));
    QVERIFY(MeasureMp3(stereo, 4.1, [&](const AudioSignal& s) {
        fullStereo = LoudnessMeter::Make(s, PeakMeasured::No);
        return fullStereo.get();
    }));
    Expected<MeasuredTrack> keptMono = MeasureTrack(mono, 7.1);
    Expected<MeasuredTrack> keptStereo = MeasureTrack(stereo, 4.1);
    QVERIFY2(keptMono && keptStereo, qPrintable(keptMono.Reason() + keptStereo.Reason()));
    QCOMPARE(keptMono->loudness.lufs, fullMono->Measured().lufs);
    QCOMPARE(keptMono->albumPart->Measured().lufs, fullMono->Measured().lufs);
    QCOMPARE(keptStereo->albumPart->Measured().lufs, fullStereo->Measured().lufs);
    // The track's own meter found the peak; the album's part leaves it out.
    QVERIFY(qAbs(keptMono->loudness.truePeak - std::pow(10, -12 / 20.0)) < kPeakTolerance);
    QCOMPARE(keptMono->albumPart->Measured().truePeak, 0.0);
    const std::optional<double> kept =
        CombinedLufs({keptMono->albumPart.get(), keptStereo->albumPart.get()});
    const std::optional<double> full = CombinedLufs({fullMono.get(), fullStereo.get()});
    QVERIFY(kept && full);
    QCOMPARE(*kept, *full);
    QVERIFY2(*kept < -12 && *kept > -19, qPrintable(QString::number(*kept)));
}

void TestLoudness::decodingStopsAtTheCheckedLength() {
    const QString mp3 = m_dir.filePath(QStringLiteral("longer.mp3"));
    QVERIFY(MakeSine(mp3, 2, -20, 20));
    const Expected<Loudness> bounded = MeasureMp3(mp3, 5);
    QVERIFY(!bounded);
    QVERIFY2(bounded.Reason().contains(QStringLiteral("more audio than was checked")),
             qPrintable(bounded.Reason()));
    const QString wav = m_dir.filePath(QStringLiteral("not-mp3.wav"));
    QVERIFY(MakeSine(wav, 2, -20, 1));
    QVERIFY(!MeasureMp3(wav, 1));
    QVERIFY(!MeasureMp3(m_dir.filePath(QStringLiteral("missing.mp3")), 1));
}

void TestLoudness::lowRatesAreMeasuredToTheEnd_data() {
    QTest::addColumn<int>("rate");
    // MPEG-2.5 and MPEG-2 frames hold fewer samples than a tenth of a second
    // does at 48 kHz.
    for (int rate : {8000, 11025, 12000, 16000}) QTest::addRow("%d Hz", rate) << rate;
}

void TestLoudness::lowRatesAreMeasuredToTheEnd() {
    QFETCH(int, rate);
    const QString mp3 = m_dir.filePath(QStringLiteral("low%1.mp3").arg(rate));
    QVERIFY(RunTool(QStringLiteral("sox"), {"-r", QString::number(rate), "-c", "1", "-n", "-C",
                                            "32", mp3, "synth", "90", "sine", "1000", "gain",
                                            "-20"}) == 0);
    const std::optional<Mp3Audio> audio = ReadMp3Audio(mp3);
    QVERIFY(audio);
    const Expected<Loudness> measured = MeasureMp3(mp3, audio->seconds);
    QVERIFY2(measured, qPrintable(measured ? QString() : measured.Reason()));
    // One channel at -20 dBFS.
    QVERIFY2(qAbs(measured->lufs - -23.01) < 0.5, qPrintable(QString::number(measured->lufs)));
}

// A measurement asked to stop fails as stopped, whatever it had read.
void TestLoudness::aStopEndsTheMeasurement() {
    const QString mp3 = m_dir.filePath(QStringLiteral("stopped.mp3"));
    QVERIFY(MakeSine(mp3, 2, -20, 3));
    StopFlag stop{false};
    QVERIFY(MeasureTrack(mp3, 3, &stop));
    stop = true;
    const Expected<MeasuredTrack> stopped = MeasureTrack(mp3, 3, &stop);
    QVERIFY(!stopped);
    QVERIFY2(stopped.Reason().contains(QStringLiteral("stopped")), qPrintable(stopped.Reason()));
}

// A source's own ReplayGain values, in any case, give way to the result's;
// every other frame and the ID3v1 tag stay, and the audio reads as before.
void TestLoudness::replayGainFramesReplaceOnlyTheirOwn() {
    const QString mp3 = m_dir.filePath(QStringLiteral("tagged.mp3"));
    QVERIFY(MakeSine(mp3, 2, -20, 3));
    const std::optional<Mp3Audio> before = ReadMp3Audio(mp3);
    QVERIFY(before);
    {
        TagLib::MPEG::File file(QFile::encodeName(mp3).constData());
        TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
        tag->setTitle("Kept");
        for (const char* key : {"replaygain_track_gain", "REPLAYGAIN_ALBUM_GAIN", "MOOD"}) {
            auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
            frame->setDescription(key);
            frame->setText("old");
            tag->addFrame(frame);
        }
        file.ID3v1Tag(true)->setTitle("Kept too");
        QVERIFY(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4,
                          TagLib::File::DoNotDuplicate));
    }
    const Loudness loudness{-20.0, 0.1};
    QVERIFY(WriteReplayGain(mp3, TrackValues(loudness), ReplacedGain::All));
    QMap<QString, QString> texts = UserTexts(mp3);
    QCOMPARE(texts, (QMap<QString, QString>{{"MOOD", "old"},
                                            {"REPLAYGAIN_TRACK_GAIN", "2.00 dB"},
                                            {"REPLAYGAIN_TRACK_PEAK", "0.100000"}}));
    // The album's values later leave the track's as they are.
    QVERIFY(WriteReplayGain(mp3, AlbumValues({-22.5, 0.2}), ReplacedGain::Written));
    texts = UserTexts(mp3);
    QCOMPARE(texts.value("REPLAYGAIN_TRACK_GAIN"), QStringLiteral("2.00 dB"));
    QCOMPARE(texts.value("REPLAYGAIN_ALBUM_GAIN"), QStringLiteral("4.50 dB"));
    QCOMPARE(texts.value("REPLAYGAIN_ALBUM_PEAK"), QStringLiteral("0.200000"));
    QCOMPARE(texts.size(), 5);
    TagLib::MPEG::File file(QFile::encodeName(mp3).constData());
    QCOMPARE(QString::fromStdString(file.ID3v2Tag()->title().to8Bit(true)), QStringLiteral("Kept"));
    QVERIFY(file.hasID3v1Tag());
    QCOMPARE(QString::fromStdString(file.ID3v1Tag()->title().to8Bit(true)),
             QStringLiteral("Kept too"));
    const std::optional<Mp3Audio> after = ReadMp3Audio(mp3);
    QVERIFY(after);
    QCOMPARE(after->seconds, before->seconds);
    QVERIFY(!WriteReplayGain(m_dir.filePath(QStringLiteral("missing.mp3")), TrackValues(loudness),
                             ReplacedGain::All));
}

QTEST_GUILESS_MAIN(TestLoudness)
#include "tst_loudness.moc"

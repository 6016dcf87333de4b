// SPDX-License-Identifier: GPL-3.0-or-later
#include <QSet>
#include <QTest>

#include "convert/mp3target.h"

// Each `_data` slot fills a table whose rows QTest hands, one at a time, to the slot of the same
// name without the suffix. everyTargetRecordsDifferently has no table and runs once.
class TestMp3Target : public QObject {
    Q_OBJECT
  private slots:
    void resolvesTheSourcesOwnSignal_data();
    void resolvesTheSourcesOwnSignal();
    void nearestSampleRate_data();
    void nearestSampleRate();
    void parsesWhatTheCommandLineGives_data();
    void parsesWhatTheCommandLineGives();
    void compressionAsSoxTakesIt_data();
    void compressionAsSoxTakesIt();
    void everyTargetRecordsDifferently();
};

// Each row gives a target, the source's signal (empty when it is unknown), the ConverterTarget
// that ResolveForSource must return, and how many notes it must attach. Only the number of notes
// is checked, not their wording.
void TestMp3Target::resolvesTheSourcesOwnSignal_data() {
    QTest::addColumn<Mp3Target>("target");
    QTest::addColumn<std::optional<AudioSignal>>("signal");
    QTest::addColumn<ConverterTarget>("expected");
    QTest::addColumn<int>("notes");
    // keep fixes neither rate nor channels, so the source's own values are kept wherever MP3
    // allows them. keptAsIs is the same three fields as a ConverterTarget; it is the answer
    // whenever nothing has to change.
    const Mp3Target keep{ConstantBitRate{128}, std::nullopt, std::nullopt};
    const ConverterTarget keptAsIs{ConstantBitRate{128}, std::nullopt, std::nullopt};
    // The default target stays as it is, with no notes, even for a 96 kHz six-channel source that
    // keep would have changed twice.
    QTest::newRow("the window's target ignores the source")
        << Mp3Target{} << std::optional(AudioSignal{96000, 6}) << ConverterTarget{} << 0;
    QTest::newRow("44.1 kHz mono kept as it is")
        << keep << std::optional(AudioSignal{44100, 1}) << keptAsIs << 0;
    QTest::newRow("8 kHz is an MP3 rate")
        << keep << std::optional(AudioSignal{8000, 2}) << keptAsIs << 0;
    QTest::newRow("96 kHz goes to 48 kHz")
        << keep << std::optional(AudioSignal{96000, 2})
        << ConverterTarget{ConstantBitRate{128}, 48000, std::nullopt} << 1;
    // 37800 is 5800 from 32000 and 6300 from 44100, so the nearer 32000 is chosen and noted once.
    QTest::newRow("37.8 kHz goes to the nearest, 32 kHz")
        << keep << std::optional(AudioSignal{37800, 2})
        << ConverterTarget{ConstantBitRate{128}, 32000, std::nullopt} << 1;
    // 48000 is already an MP3 rate, so only the channels are set, and the rate field stays
    // std::nullopt.
    QTest::newRow("6 channels go to 2")
        << keep << std::optional(AudioSignal{48000, 6})
        << ConverterTarget{ConstantBitRate{128}, std::nullopt, 2} << 1;
    QTest::newRow("both noted") << keep << std::optional(AudioSignal{192000, 8})
                                << ConverterTarget{ConstantBitRate{128}, 48000, 2} << 2;
    // With no signal there is nothing to compare, so the target passes through unchanged and no
    // note is made.
    QTest::newRow("unknown signal is left to the converter")
        << keep << std::optional<AudioSignal>() << keptAsIs << 0;
    // A rate named in the target wins over the source's 96 kHz without a note. The mono source
    // needs no channel change, so channels stay std::nullopt.
    QTest::newRow("a fixed rate with own channels")
        << Mp3Target{ConstantBitRate{128}, 22050, std::nullopt}
        << std::optional(AudioSignal{96000, 1})
        << ConverterTarget{ConstantBitRate{128}, 22050, std::nullopt} << 0;
}

void TestMp3Target::resolvesTheSourcesOwnSignal() {
    QFETCH(Mp3Target, target);
    QFETCH(std::optional<AudioSignal>, signal);
    QFETCH(ConverterTarget, expected);
    QFETCH(int, notes);
    // The whole resolved target is compared through operator==, which is why QVERIFY is used and
    // not QCOMPARE.
    const ResolvedTarget resolved = ResolveForSource(target, ConstantBitRate{128}, signal);
    QVERIFY(resolved.target == expected);
    QCOMPARE(resolved.notes.size(), notes);
}

// Rates are clamped into MP3's range, 8000 to 48000, and otherwise moved to the nearest allowed
// rate; 44100 is allowed and comes back unchanged.
void TestMp3Target::nearestSampleRate_data() {
    QTest::addColumn<int>("hz");
    QTest::addColumn<int>("expected");
    QTest::newRow("kept") << 44100 << 44100;
    QTest::newRow("below the lowest") << 4000 << 8000;
    QTest::newRow("above the highest") << 192000 << 48000;
    QTest::newRow("88.2 kHz") << 88200 << 48000;
    // 23000 is 950 from 22050 and 1000 from 24000, so 22050 is the nearer rate.
    QTest::newRow("between MPEG-2 rates") << 23000 << 22050;
}

void TestMp3Target::nearestSampleRate() {
    QFETCH(int, hz);
    QFETCH(int, expected);
    QCOMPARE(NearestMp3SampleRate(hz), expected);
}

// The rows show that case is folded ("SAME" gives "same", "v9" gives "V9"), that only offered
// bitrates are taken (192 is offered, 100 is not), and that VBR qualities end at V9, so V10 is
// refused.
void TestMp3Target::parsesWhatTheCommandLineGives_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");  // EncodingName of the result; empty: refused
    QTest::newRow("offered rate") << "192"
                                  << "192";
    QTest::newRow("same") << "SAME"
                          << "same";
    QTest::newRow("V0") << "V0"
                        << "V0";
    QTest::newRow("v9") << "v9"
                        << "V9";
    QTest::newRow("not offered") << "100"
                                 << "";
    QTest::newRow("V10") << "V10"
                         << "";
    QTest::newRow("negative") << "-2"
                              << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestMp3Target::parsesWhatTheCommandLineGives() {
    QFETCH(QString, text);
    QFETCH(QString, name);
    const Expected<Mp3Encoding> encoding = ParseEncoding(text);
    // A failed Expected tests false, so every refused row is compared with an empty QString.
    QCOMPARE(encoding ? EncodingName(*encoding) : QString(), name);
}

// A constant bitrate is passed as its kbps number, and a VBR quality as that number negated, both
// as text and as a double.
void TestMp3Target::compressionAsSoxTakesIt_data() {
    QTest::addColumn<ConverterEncoding>("encoding");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<double>("compression");
    // SoX reads a compression under 0.5 as VBR, its magnitude the quality.
    QTest::newRow("128 kbps") << ConverterEncoding{ConstantBitRate{128}} << "128" << 128.0;
    QTest::newRow("8 kbps") << ConverterEncoding{ConstantBitRate{8}} << "8" << 8.0;
    // Zero has no sign to carry, so V0 is written as "0". That is still under 0.5, so it stays a
    // quality and is not read as a bitrate.
    QTest::newRow("V0") << ConverterEncoding{VbrQuality{0}} << "0" << 0.0;
    QTest::newRow("V2") << ConverterEncoding{VbrQuality{2}} << "-2" << -2.0;
    QTest::newRow("V9") << ConverterEncoding{VbrQuality{9}} << "-9" << -9.0;
}

void TestMp3Target::compressionAsSoxTakesIt() {
    QFETCH(ConverterEncoding, encoding);
    QFETCH(QString, argument);
    QFETCH(double, compression);
    QCOMPARE(SoxCompressionArgument(encoding), argument);
    QCOMPARE(SoxCompression(encoding), compression);
    // The text and the number must agree, so the argument string has to parse back to exactly the
    // compression value.
    QCOMPARE(argument.toDouble(), compression);
}

// Each of the nine targets must give its own TargetRecord, so a record alone tells which target a
// result was made for.
void TestMp3Target::everyTargetRecordsDifferently() {
    const QList<Mp3Target> targets{
        Mp3Target{},
        Mp3Target{ConstantBitRate{320}},
        Mp3Target{VbrQuality{2}},
        Mp3Target{VbrQuality{0}},
        Mp3Target{SourceBitRate{}},
        Mp3Target{ConstantBitRate{128}, std::nullopt},
        Mp3Target{ConstantBitRate{128}, 44100},
        Mp3Target{ConstantBitRate{128}, kStandardSampleRate, std::nullopt},
        Mp3Target{ConstantBitRate{128}, kStandardSampleRate, 1},
    };
    QSet<QByteArray> records;
    // A QSet drops duplicates, so its size matches the list's only if no two of the nine records
    // collide.
    for (const Mp3Target& target : targets) records.insert(TargetRecord(target));
    QCOMPARE(records.size(), targets.size());
    // Building a target with only ConstantBitRate{128} must record the same bytes as the default
    // target.
    QCOMPARE(TargetRecord(Mp3Target{}), TargetRecord(Mp3Target{ConstantBitRate{128}}));
}

QTEST_GUILESS_MAIN(TestMp3Target)
#include "tst_mp3target.moc"

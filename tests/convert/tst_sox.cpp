// SPDX-License-Identifier: GPL-3.0-or-later
#include <QTemporaryDir>
#include <QTest>
#include <random>

#include "base/sourcefile.h"
#include "convert/sox.h"
#include "convert/toolcommand.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// What SoX wrote, recorded from Debian's build started from a work folder
// with a blank in its name, one file per case.
QByteArray Recorded(const QString& name) {
    // Reads one recorded SoX error stream from the data folder under the source folder named by
    // SONVALE_SOURCE_DIR. recordedReports refuses an empty result, so a wrong folder or a misnamed
    // file shows up as a failed row that names the file, not as a silent mismatch of reasons.
    return FileBytes(qEnvironmentVariable("SONVALE_SOURCE_DIR") +
                     QStringLiteral("/tests/convert/data/sox/") + name);
}

}  // namespace

// Each slot with a matching _data slot is run once per row that the _data slot adds. The slots
// without one are single cases that make files in their own temporary folder or run sox.
class TestSox : public QObject {
    Q_OBJECT
  private slots:
    void arguments_data();
    void arguments();
    void recordedReports_data();
    void recordedReports();
    void clippingIsCountedFromSoxsWarnings_data();
    void clippingIsCountedFromSoxsWarnings();
    void guardCutIsReadFromTheGainsReport_data();
    void guardCutIsReadFromTheGainsReport();
    void explainsLinesByTheirWholeShape_data();
    void explainsLinesByTheirWholeShape();
    void emptyFilesAreRefusedBeforeReading();
    void endings_data();
    void endings();
    void playlistsAreRefused_data();
    void playlistsAreRefused();
    void namesTheConverterReadsAsLocalFiles_data();
    void namesTheConverterReadsAsLocalFiles();
    void linksKeepASimpleExtension_data();
    void linksKeepASimpleExtension();
    void resampledFramesAreSoxOwn();
};

// Every expected list has the same shape: "--no-glob" before each file name, then channels, rate,
// compression and an empty comment. Options that only a guarded run needs go first.
void TestSox::arguments_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<ConverterTarget>("target");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("expected");
    // A partial output lives in the output's folder as a hidden name. The guarded row expects that
    // folder, "/o", as SoX's scratch folder.
    const QString partial = QStringLiteral("/o/.a b.sonvale-partial-x.mp3");
    // A default ConverterTarget yields two channels at 48000 Hz and a compression of 128, so the
    // default is 128 kbps constant bit rate.
    QTest::newRow("window's 128 kbps")
        << QStringLiteral("/m/a b.wav") << ConverterTarget{} << partial
        << QStringList{"--no-glob", "/m/a b.wav", "-c",        "2", "-r",        "48000",
                       "-C",        "128",        "--comment", "",  "--no-glob", partial};
    // Relative names cannot pose as options or special names.
    QTest::newRow("names that look special")
        << QStringLiteral("-n") << ConverterTarget{ConstantBitRate{8}} << QStringLiteral("|x.mp3")
        << QStringList{"--no-glob", "./-n", "-c",        "2", "-r",        "48000",
                       "-C",        "8",    "--comment", "",  "--no-glob", "./|x.mp3"};
    // SoX takes a negative compression as a VBR quality, and 0 as V0.
    QTest::newRow("V2") << QStringLiteral("/m/a.wav") << ConverterTarget{VbrQuality{2}} << partial
                        << QStringList{"--no-glob", "/m/a.wav", "-c",        "2",
                                       "-r",        "48000",    "-C",        "-2",
                                       "--comment", "",         "--no-glob", partial};
    // VBR quality q is passed as the compression -q, so 2 becomes "-2" and 9 becomes "-9". Quality
    // 0 has no negative form, so it is written as "0", the same text that compression 0 would
    // give.
    QTest::newRow("V0") << QStringLiteral("/m/a.wav") << ConverterTarget{VbrQuality{0}} << partial
                        << QStringList{"--no-glob", "/m/a.wav", "-c",        "2",
                                       "-r",        "48000",    "-C",        "0",
                                       "--comment", "",         "--no-glob", partial};
    // The source's own rate and channels are left to the converter.
    QTest::newRow("own rate and channels")
        << QStringLiteral("/m/a.wav")
        << ConverterTarget{ConstantBitRate{192}, std::nullopt, std::nullopt} << partial
        << QStringList{"--no-glob", "/m/a.wav", "-C", "192", "--comment", "", "--no-glob", partial};
    // The target's second and third values are the rate and then the channels. In the argument
    // list, "-c" still comes before "-r", so {VbrQuality{9}, 22050, 1} becomes "-c 1 -r 22050 -C
    // -9".
    QTest::newRow("mono at 22.05 kHz")
        << QStringLiteral("/m/a.wav") << ConverterTarget{VbrQuality{9}, 22050, 1} << partial
        << QStringList{"--no-glob", "/m/a.wav", "-c",        "1", "-r",        "22050",
                       "-C",        "-9",       "--comment", "",  "--no-glob", partial};
    // Only a file that clipped is converted again so; the guard's scratch
    // file is made beside the output.
    ConverterTarget guarded;
    // Only this flag differs from the default target, so the expected list is the default list
    // with "-G", "-V3" and "--temp /o" in front of the input.
    guarded.guardedAgainstClipping = true;
    // "--temp" takes the folder part of the partial output: "/o/.a b.sonvale-partial-x.mp3" gives
    // "/o".
    QTest::newRow("guarded against clipping")
        << QStringLiteral("/m/a.wav") << guarded << partial
        << QStringList{"-G",        "-V3", "--temp",    "/o",    "--no-glob", "/m/a.wav",
                       "-c",        "2",   "-r",        "48000", "-C",        "128",
                       "--comment", "",    "--no-glob", partial};
}

// The whole list is compared, so the order and the number of the arguments matter, not just
// whether they are present.
void TestSox::arguments() {
    QFETCH(QString, source);
    QFETCH(ConverterTarget, target);
    QFETCH(QString, output);
    QFETCH(QStringList, expected);
    QCOMPARE(SoxArguments(source, target, output), expected);
}

// The clipped count is the sum of the numbers in WARN lines that report rate, dither or output
// clipping. Input clipping, INFO lines and other warnings add nothing.
void TestSox::clippingIsCountedFromSoxsWarnings_data() {
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<quint64>("clipped");
    // Recorded from Debian's sox 14.4.2, converting loud sources.
    QTest::newRow("rate") << QByteArray(
                                 "sox WARN rate: rate clipped 286804 samples; decrease "
                                 "volume?\n")
                          << quint64(286804);
    // A line still counts when the program is named by a full path, so matching does not depend on
    // the line starting with "sox".
    QTest::newRow("program named by its path")
        << QByteArray("/run/sonvale/sox WARN rate: rate clipped 2 samples; decrease volume?\n")
        << quint64(2);
    // Both warnings are added together: 32801 + 57361 = 90162.
    QTest::newRow("rate and dither add up")
        << QByteArray(
               "sox WARN rate: rate clipped 32801 samples; decrease volume?\n"
               "sox WARN dither: dither clipped 57361 samples; decrease volume?\n")
        << quint64(90162);
    // The quoted output name may contain a blank; only the count before "samples" is taken.
    QTest::newRow("output file")
        << QByteArray("sox WARN sox: `/o/a b.mp3' output clipped 12 samples; decrease volume?\n")
        << quint64(12);
    // No gain in the chain avoids what was clipped as it was read.
    QTest::newRow("input left out")
        << QByteArray("sox WARN sox: `/m/float.wav' input clipped 40 samples\n") << quint64(0);
    // This INFO line's file name contains the exact words of a warning, yet it adds nothing.
    // Matching therefore depends on the WARN level and the whole shape of the line, not on a
    // phrase anywhere in it.
    QTest::newRow("a name that says clipped is no warning")
        << QByteArray("sox INFO formats: `/m/rate clipped 5 samples' detected\n") << quint64(0);
    QTest::newRow("other warnings")
        << QByteArray("sox WARN wav: Premature EOF on .wav input file\n") << quint64(0);
    // Empty error output counts as zero clipped samples.
    QTest::newRow("nothing said") << QByteArray() << quint64(0);
}

// quint64 is used because the counts are summed over a whole file and can be large.
void TestSox::clippingIsCountedFromSoxsWarnings() {
    QFETCH(QByteArray, errorOutput);
    QFETCH(quint64, clipped);
    QCOMPARE(SoxClippedSamples(errorOutput), clipped);
}

// The cut is the decibel figure from SoX's INFO line "gain: <x>dB not reclaimed". With no such
// line the cut is 0.0, which means all of the headroom was reclaimed.
void TestSox::guardCutIsReadFromTheGainsReport_data() {
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<double>("cut");
    QTest::newRow("a square wave resampled")
        << QByteArray(
               "sox INFO sox: effects chain: gain         48000Hz  2 channels\n"
               "sox INFO gain: 0.956dB not reclaimed\n")
        << 0.956;
    QTest::newRow("barely") << QByteArray("sox INFO gain: 0.0398dB not reclaimed\n") << 0.0398;
    // The figure may be in exponent form, so it is read as a general number and not as a fixed
    // decimal.
    QTest::newRow("in exponent form")
        << QByteArray("sox INFO gain: 1e-05dB not reclaimed\n") << 1e-05;
    // All of the headroom was given back.
    QTest::newRow("nothing left out")
        << QByteArray("sox INFO sox: effects chain: output       48000Hz  2 channels\n") << 0.0;
    // The same words at WARN level do not count as the gain's report and give 0.0.
    QTest::newRow("said as a warning is not the gain's report")
        << QByteArray("sox WARN gain: 3dB not reclaimed\n") << 0.0;
}

void TestSox::guardCutIsReadFromTheGainsReport() {
    QFETCH(QByteArray, errorOutput);
    QFETCH(double, cut);
    QCOMPARE(SoxGuardCut(errorOutput), cut);
}

// An empty reason means the run is judged a success. An empty toolMessage means that either there
// is nothing to keep or the reason already is SoX's own line.
void TestSox::recordedReports_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    // SoX's own line is kept beside a reason that puts it in other words.
    QTest::addColumn<QString>("toolMessage");
    QTest::newRow("text as WAV")
        << "unreadable-input.txt" << 2 << "not a WAV file (no RIFF header)"
        << "sox FAIL formats: can't open input file `text.wav': WAVE: RIFF header not found";
    // An empty WAV gives the same SoX line, and so the same reason, as a text file with a .wav
    // name.
    QTest::newRow("empty WAV reads as one without a header")
        << "empty-wav.txt" << 2 << "not a WAV file (no RIFF header)"
        << "sox FAIL formats: can't open input file `empty.wav': WAVE: RIFF header not found";
    QTest::newRow("no handler for the extension")
        << "no-handler-m4a.txt" << 2 << "SoX cannot read .m4a files"
        << "sox FAIL formats: no handler for file extension `m4a'";
    QTest::newRow("no extension, no known content")
        << "unknown-type.txt" << 2 << "not audio SoX can recognise"
        << "sox FAIL formats: can't determine type of file `noext'";
    QTest::newRow("RIFF without WAVE")
        << "riff-without-wave.txt" << 2 << "not a WAV file (no WAVE header)"
        << "sox FAIL formats: can't open input file `r1.wav': WAVE header not found";
    QTest::newRow("WAV without a format chunk")
        << "wav-without-fmt.txt" << 2 << "a damaged WAV file (no format chunk)"
        << "sox FAIL formats: can't open input file `nofmt.wav': WAVE chunk fmt not found";
    QTest::newRow("WAV format chunk cut short")
        << "wav-short-fmt.txt" << 2 << "a damaged WAV file (its format chunk is cut short)"
        << "sox FAIL formats: can't open input file `shortfmt.wav': WAVE file fmt chunk is too "
           "short";
    QTest::newRow("WAV without data")
        << "wav-without-data.txt" << 2 << "a damaged WAV file (no audio data)"
        << "sox FAIL formats: can't open input file `nodata.wav': Could not find data chunk.";
    QTest::newRow("WAV header cut short")
        << "truncated-header.txt" << 2 << "the WAV header is cut short or damaged"
        << "sox FAIL formats: can't open input file `trunchead.wav': WAVE file is in unsupported "
           "Microsoft Official Unknown format.";
    QTest::newRow("unknown WAV encoding")
        << "unknown-wav-encoding.txt" << 2 << "a WAV encoding SoX cannot read (format 0x45)"
        << "sox FAIL formats: can't open input file `g726.wav': Unknown WAV file encoding (type "
           "45)";
    QTest::newRow("extensible WAV holding MP3")
        << "extensible-mp3-subformat.txt" << 2 << "a WAV file holding MP3, which SoX cannot read"
        << "sox FAIL formats: can't open input file `extodd.wav': WAV file encoding `MP3' is not "
           "supported";
    QTest::newRow("garbage AIFF")
        << "garbage-aiff.txt" << 2 << "not an AIFF file (no FORM header)"
        << "sox FAIL formats: can't open input file `g.aiff': AIFF header does not begin with "
           "magic word `FORM'";
    QTest::newRow("garbage FLAC")
        << "garbage-flac.txt" << 2 << "not a FLAC file SoX can read"
        << "sox FAIL formats: can't open input file `g.flac': FLAC ERROR whilst decoding metadata";
    QTest::newRow("garbage Ogg")
        << "garbage-ogg.txt" << 2 << "not an Ogg Vorbis file"
        << "sox FAIL formats: can't open input file `x.ogg': Input not an Ogg Vorbis audio stream";
    // "Invalid argument" is read as the MP3 reader's failure only because the quoted name ends in
    // .mp3. See the explainsLinesByTheirWholeShape rows that test this.
    QTest::newRow("junk MP3")
        << "junk-mp3.txt" << 2 << "not an MP3 file SoX can read"
        << "sox FAIL formats: can't open input file `j.mp3': Invalid argument";
    // Here the FAIL line follows an earlier warning and ends right after the colon. The reason
    // comes from the FAIL line, not from the first line of the stream.
    QTest::newRow("garbage MP3 after a warning")
        << "garbage-mp3.txt" << 2 << "not an MP3 file SoX can read"
        << "sox FAIL formats: can't open input file `noise.mp3':";
    QTest::newRow("missing input") << "missing-input.txt" << 2 << "not found"
                                   << "sox FAIL formats: can't open input file "
                                      "`/tmp/exp/missing.wav': No such file or directory";
    QTest::newRow("input not readable")
        << "input-permission-denied.txt" << 2 << "no permission to read it"
        << "sox FAIL formats: can't open input file `/tmp/h1s/noperm.wav': Permission denied";
    // Output failures are told apart from input ones by "output file" in the line, so the reason
    // names the output folder.
    QTest::newRow("output folder missing")
        << "output-folder-missing.txt" << 2 << "the output folder is gone"
        << "sox FAIL formats: can't open output file `/nonexistent/dir/o.mp3': No such file or "
           "directory";
    QTest::newRow("output folder not writable")
        << "output-permission-denied.txt" << 2 << "no permission to write in the output folder"
        << "sox FAIL formats: can't open output file `/tmp/h1s/ro/o.mp3': Permission denied";
    // SoX exits with 0 here, yet the FAIL line still makes the run a failure. The verdict must
    // read the stream even when the exit code is clean.
    QTest::newRow("MP3 writer on a full disk, exit 0")
        << "disk-full.txt" << 0 << "the result could not be written (is the disk full?)"
        << "sox FAIL sox: `full.mp3' File write failed: Unknown error -1";
    QTest::newRow("WAV writer on a full disk, exit 0")
        << "disk-full-wav.txt" << 0 << "the disk is full"
        << "sox FAIL sox: `/tmp/h1s/full/o.wav' error writing output file: No space left on "
           "device";
    // Lines not known are their own reason: nothing SoX said is lost.
    QTest::newRow("unknown line stays SoX's")
        << "bad-rate.txt" << 1 << "sox FAIL sox: Compression value `abc' is not a number"
        << "";
    // These streams hold only warnings and exit 0, so there is no reason and no tool message.
    QTest::newRow("clipping is only a warning") << "clipping-warning.txt" << 0 << ""
                                                << "";
    QTest::newRow("short input is only a warning") << "premature-eof.txt" << 0 << ""
                                                   << "";
}

// JudgeSox returns both the outcome and the kept SoX line. A successful outcome is compared as an
// empty reason, which matches the rows where the reason is "".
void TestSox::recordedReports() {
    QFETCH(QString, file);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    QFETCH(QString, toolMessage);
    const QByteArray output = Recorded(file);
    QVERIFY2(!output.isEmpty(), qPrintable(file));
    const SoxVerdict verdict = JudgeSox({ToolOutcome::Ending::Exited, exitCode, output});
    QCOMPARE(verdict.outcome ? QString() : verdict.outcome.Reason(), reason);
    QCOMPARE(verdict.toolMessage, toolMessage);
    // The short form says the same.
    const Outcome outcome = SoxOutcome({ToolOutcome::Ending::Exited, exitCode, output});
    QCOMPARE(outcome ? QString() : outcome.Reason(), reason);
}

// Where the expected reason equals the line, the line's shape is not a known one and SoX's own
// words stand.
void TestSox::explainsLinesByTheirWholeShape_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reason");
    QTest::newRow("extension named as it is")
        << "sox FAIL formats: no handler for file extension `OPUS'"
        << "SoX cannot read .OPUS files";
    // The quoted name itself contains "': ", so the known tail must be matched against the end of
    // the line, not split at the first quote and colon.
    QTest::newRow("file name with a quote and a colon")
        << "sox FAIL formats: can't open input file `a': b.wav': WAVE: RIFF header not found"
        << "not a WAV file (no RIFF header)";
    // A missing MP3 handler is worded for both directions, since the same plugin also writes the
    // MP3 result.
    QTest::newRow("no MP3 plugin: the result cannot be written either")
        << "sox FAIL formats: no handler for file extension `mp3'"
        << "SoX cannot read or write MP3 files (libsox-fmt-mp3 is missing)";
    // The .MP3 ending is matched in any case.
    QTest::newRow("upper-case MP3 ending")
        << "sox FAIL formats: can't open input file `A.MP3': Invalid argument"
        << "not an MP3 file SoX can read";
    QTest::newRow("MP3 reader's reason on another file stays SoX's")
        << "sox FAIL formats: can't open input file `a.wav': Invalid argument"
        << "sox FAIL formats: can't open input file `a.wav': Invalid argument";
    // A known message with extra words after it no longer matches, which shows that the tail must
    // end the line.
    QTest::newRow("known tail followed by more stays SoX's")
        << "sox FAIL formats: can't open input file `a.wav': WAVE: RIFF header not found, and more"
        << "sox FAIL formats: can't open input file `a.wav': WAVE: RIFF header not found, and more";
    // An unlisted write error keeps SoX's own cause after a fixed lead-in.
    QTest::newRow("other write error named")
        << "sox FAIL sox: `o.mp3' error writing output file: Input/output error"
        << "the result could not be written: Input/output error";
    QTest::newRow("no FAIL line") << "something else"
                                  << "something else";
}

// toolMessage is empty exactly when the reason is the line itself, and otherwise it holds the line
// unchanged.
void TestSox::explainsLinesByTheirWholeShape() {
    QFETCH(QString, line);
    QFETCH(QString, reason);
    const SoxFailure failure = ExplainSoxFailure(line);
    QCOMPARE(failure.reason, reason);
    // The line is kept exactly when the reason is not the line.
    QCOMPARE(failure.toolMessage, reason == line ? QString() : line);
}

// These checks run on the opened file before SoX reads anything. An empty file and a playlist are
// refused, while a one-byte file passes because its content is not checked here.
void TestSox::emptyFilesAreRefusedBeforeReading() {
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.wav"));
    const QString one = dir.filePath(QStringLiteral("one.wav"));
    const QString list = dir.filePath(QStringLiteral("l.m3u"));
    WriteFile(empty, QByteArray());
    WriteFile(one, QByteArray("x"));
    WriteFile(list, QByteArray("/tmp/a.wav\n"));
    // When the file cannot be opened, the Open failure's reason is turned into a failed Outcome,
    // so every path yields an Outcome to compare.
    auto refusal = [](const QString& path) {
        const Expected<SourceFile> opened = SourceFile::Open(path);
        return opened ? RefuseBeforeReading(*opened) : Outcome(Fail(opened.Reason()));
    };
    const Outcome refused = refusal(empty);
    QVERIFY(!refused);
    QCOMPARE(refused.Reason(), QStringLiteral("the file is empty"));
    QVERIFY(refusal(one));
    const Outcome playlist = refusal(list);
    QVERIFY(!playlist);
    QCOMPARE(playlist.Reason(), QStringLiteral("a playlist, not audio"));
}

// The reason depends on how the converter ended. A crash or a failed start ignores the exit code,
// and the reason quotes the exit code only for a non-zero exit.
void TestSox::endings_data() {
    QTest::addColumn<int>("ending");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    using E = ToolOutcome::Ending;
    QTest::newRow("clean") << int(E::Exited) << 0 << "";
    QTest::newRow("exit code only") << int(E::Exited) << 1 << "the converter ended with code 1";
    QTest::newRow("crashed") << int(E::Crashed) << 0 << "the converter stopped unexpectedly";
    QTest::newRow("not started") << int(E::NotStarted) << 0 << "the converter could not be started";
}

void TestSox::endings() {
    QFETCH(int, ending);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    // The output stream is empty, so only the ending and the exit code can decide the reason.
    const Outcome outcome = SoxOutcome({ToolOutcome::Ending(ending), exitCode, {}});
    QCOMPARE(outcome ? QString() : outcome.Reason(), reason);
}

// Refusal goes by the extension after the last dot of the final name: m3u, m3u8 or pls, in any
// case, and nothing longer or shorter.
void TestSox::playlistsAreRefused_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("refused");
    QTest::newRow("m3u") << "/m/list.m3u" << true;
    QTest::newRow("m3u8") << "/m/list.m3u8" << true;
    QTest::newRow("pls, upper case") << "/m/LIST.PLS" << true;
    QTest::newRow("mixed case") << "/m/a.M3u" << true;
    QTest::newRow("wav") << "/m/a.wav" << false;
    // This name ends in .wav, so it is not refused as a playlist. SoxReadsAsLocalFile rejects it
    // anyway because of the question mark.
    QTest::newRow("playlist ending inside the name") << "/m/x.m3u?.wav" << false;
    // Only the file name is checked, so a playlist-like folder name does not count.
    QTest::newRow("playlist-like folder") << "/m/a.pls/b.wav" << false;
    QTest::newRow("ending without a dot") << "/m/m3u" << false;
    QTest::newRow("longer extension") << "/m/a.m3ux" << false;
}

void TestSox::playlistsAreRefused() {
    QFETCH(QString, source);
    QFETCH(bool, refused);
    const Outcome outcome = RefusePlaylist(source);
    QCOMPARE(!outcome, refused);
    // The reason is compared only for refused rows, since a successful Outcome is not expected to
    // carry one.
    if (refused) QCOMPARE(outcome.Reason(), QStringLiteral("a playlist, not audio"));
}

// A name counts as a local file for SoX only when it is absolute, holds no question mark and is
// not a playlist. Every relative form is rejected, even "./".
void TestSox::namesTheConverterReadsAsLocalFiles_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("local");
    QTest::newRow("plain link") << "/tmp/sonvale-run-x/in-1.wav" << true;
    QTest::newRow("blank and quote") << "/tmp/a b's/in-2" << true;
    QTest::newRow("relative") << "in-1.wav" << false;
    QTest::newRow("dot relative") << "./in-1.wav" << false;
    QTest::newRow("option") << "-n" << false;
    // A lone "-" names standard input, so it is rejected like the option "-n".
    QTest::newRow("standard input") << "-" << false;
    QTest::newRow("pipe") << "|touch x" << false;
    QTest::newRow("url") << "http://x/a.wav" << false;
    // A URL scheme is recognised in any case and even without "//".
    QTest::newRow("ftp in any case") << "FTP:a.wav" << false;
    QTest::newRow("effect name") << "rate" << false;
    QTest::newRow("playlist") << "/tmp/a.m3u" << false;
    QTest::newRow("playlist before a question mark") << "/tmp/x.m3u?.wav" << false;
    QTest::newRow("playlist folder before a question mark") << "/t/x.PLS?/in-1.wav" << false;
    // Any question mark rejects the name, whether or not a playlist ending comes before it.
    QTest::newRow("any question mark") << "/tmp/a?b/in-1.wav" << false;
}

void TestSox::namesTheConverterReadsAsLocalFiles() {
    QFETCH(QString, path);
    QFETCH(bool, local);
    QCOMPARE(SoxReadsAsLocalFile(path), local);
}

// An extension is kept only when it is 1 to 8 ASCII letters or digits, in its original case.
// Anything else leaves the link without one.
void TestSox::linksKeepASimpleExtension_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("link");
    QTest::newRow("wav") << "/m/a b.wav"
                         << "wav"
                         << "/r/in-3.wav";
    QTest::newRow("upper case kept") << "/m/A.FLAC"
                                     << "FLAC"
                                     << "/r/in-3.FLAC";
    QTest::newRow("digits") << "/m/a.mp3"
                            << "mp3"
                            << "/r/in-3.mp3";
    // Eight characters is the longest extension kept; the next row, with nine, gets none.
    QTest::newRow("eight letters") << "/m/a.abcdefgh"
                                   << "abcdefgh"
                                   << "/r/in-3.abcdefgh";
    QTest::newRow("nine letters") << "/m/a.abcdefghi"
                                  << ""
                                  << "/r/in-3";
    QTest::newRow("none") << "/m/noext"
                          << ""
                          << "/r/in-3";
    // Only the final name is searched for a dot, so a dot in a folder name gives no extension.
    QTest::newRow("dot in the folder only") << "/m.d/noext"
                                            << ""
                                            << "/r/in-3";
    QTest::newRow("empty extension") << "/m/a."
                                     << ""
                                     << "/r/in-3";
    QTest::newRow("question mark") << "/m/x.m3u?"
                                   << ""
                                   << "/r/in-3";
    QTest::newRow("blank") << "/m/a.w v"
                           << ""
                           << "/r/in-3";
    QTest::newRow("not ascii") << QString::fromUtf8("/m/a.w\u00e4v") << ""
                               << "/r/in-3";
    QTest::newRow("pipe") << "/m/a.|sh"
                          << ""
                          << "/r/in-3";
    // The text after the last dot counts even when the name starts with that dot, so ".wav" yields
    // "wav".
    QTest::newRow("hidden file") << "/m/.wav"
                                 << "wav"
                                 << "/r/in-3.wav";
}

// SoxLinkPaths(folder, index, source) gives "in-<index>" plus any kept extension, and always
// "out-<index>.mp3". Both must pass the local-file check, so a link never carries a name that SoX
// would read in another way.
void TestSox::linksKeepASimpleExtension() {
    QFETCH(QString, source);
    QFETCH(QString, extension);
    QFETCH(QString, link);
    QCOMPARE(LinkExtension(source), extension);
    const SoxLinks links = SoxLinkPaths(QStringLiteral("/r"), 3, source);
    QCOMPARE(links.source, link);
    QCOMPARE(links.output, QStringLiteral("/r/out-3.mp3"));
    QVERIFY(SoxReadsAsLocalFile(links.source));
    QVERIFY(SoxReadsAsLocalFile(links.output));
}

void TestSox::resampledFramesAreSoxOwn() {
    // Every rate a source may have, common and odd, into every MP3 rate, at
    // lengths from one frame up, drawn from a fixed seed.
    constexpr int kSourceRates[] = {1000,  7350,  8000,  11025, 16000,  22050,  32000, 37800,
                                    44100, 48000, 88200, 96000, 176400, 192000, 384000};
    // An unset variable reads as 0, so the default seed is the constant alone. The failure message
    // prints the seed, and a failing run is repeated by setting the variable to the printed seed
    // minus the constant.
    const quint32 seed = qEnvironmentVariableIntValue("SONVALE_RATES_SEED") + 20261214;
    // A fixed seed makes the draws, and so the cases, repeat exactly from run to run.
    std::mt19937 draw(seed);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.wav"));
    // The first three rounds use 1, 2 and 3 frames. Later rounds draw a length from 1 to 300000
    // frames.
    for (int round = 0; round < 40; ++round) {
        const int from = kSourceRates[draw() % std::size(kSourceRates)];
        const int to = kMp3SampleRates[draw() % kMp3SampleRates.size()];
        const quint64 frames = round < 3 ? quint64(round + 1) : 1 + draw() % 300000;
        const QString what = QStringLiteral("seed %1: %2 frames at %3 Hz to %4 Hz")
                                 .arg(seed)
                                 .arg(frames)
                                 .arg(from)
                                 .arg(to);
        // In SoX a length given as a number followed by "s" is a count of samples. This makes
        // exactly `frames` mono 16-bit frames of noise at the source rate.
        QVERIFY2(
            RunSucceeds("sox", {"-r", QString::number(from), "-c", "1", "-n", "-b", "16", source,
                                "synth", QStringLiteral("%1s").arg(frames), "whitenoise"}),
            qPrintable(what));
        QByteArray samples;
        // The source is resampled to raw signed 16-bit audio on standard output, which is captured
        // in `samples`.
        QVERIFY2(
            RunSucceeds("sox", {source, "-r", QString::number(to), "-t", "s16", "-"}, &samples),
            qPrintable(what));
        // Mono 16-bit means two bytes per frame, so 48000 bytes are 24000 frames. The prediction
        // must match SoX's count exactly for every drawn rate pair and length.
        QVERIFY2(SoxResampledFrames(frames, from, to) == quint64(samples.size() / 2),
                 qPrintable(what + QStringLiteral(": SoX made %1").arg(samples.size() / 2)));
    }
}

QTEST_GUILESS_MAIN(TestSox)
#include "tst_sox.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "cli/batchplan.h"
#include "cli/clioptions.h"
#include "cli/jsonreport.h"
#include "cli/namepattern.h"
#include "cli/progressreport.h"

// Each private slot with a _data twin runs once per row that the twin adds through QTest::newRow,
// and QFETCH in the slot reads that row's columns by name; the other slots check their cases
// inline.
class TestCliParts : public QObject {
    Q_OBJECT
  private slots:
    void parseOptions_data();
    void parseOptions();
    void clippingChoice_data();
    void clippingChoice();
    void replayGainOnlyWhenAsked_data();
    void replayGainOnlyWhenAsked();
    void jobsAtOnceAreCapped_data();
    void jobsAtOnceAreCapped();
    void wantedOutput_data();
    void wantedOutput();
    void longOptionPrefixes_data();
    void longOptionPrefixes();
    void statusLineFitsTheTerminal();
    void progressTextFromAudioDone_data();
    void progressTextFromAudioDone();
    void batchMeasuredByAudio_data();
    void batchMeasuredByAudio();
    void finishedAndSummaryLines();
    void namesShownAsAShellReadsThem_data();
    void namesShownAsAShellReadsThem();
    void listsFromAnySystem_data();
    void listsFromAnySystem();
    void namesFromTags_data();
    void namesFromTags();
};

// The target column holds the three fields TargetRecord writes (bitrate, sample rate, channels),
// so one string checks all three parsed values at once.
void TestCliParts::parseOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("target");  // as a result records it
    QTest::addColumn<int>("jobs");
    QTest::addColumn<QStringList>("extensions");
    QTest::addColumn<bool>("quiet");
    // Jobs default to 6 here only because 6 is the second argument ParseCliArguments receives in
    // the test below, not a value fixed by the parser itself.
    QTest::newRow("defaults") << QStringList{"a.wav"} << "128 48000 2" << 6 << QStringList{"wav"}
                              << false;
    QTest::newRow("short options") << QStringList{"-b", "320", "-j", "2", "-q", "a.wav"}
                                   << "320 48000 2" << 2 << QStringList{"wav"} << true;
    QTest::newRow("joined values")
        << QStringList{"-j4", "-b8", "a.wav"} << "8 48000 2" << 4 << QStringList{"wav"} << false;
    // Extensions lose a leading dot but keep their case, so ".MP3" is expected back as "MP3".
    QTest::newRow("long options") << QStringList{"--bitrate=same", "--jobs=1", "--extension=.MP3",
                                                 "d"}
                                  << "same 48000 2" << 1 << QStringList{"MP3"} << false;
    QTest::newRow("same in capitals")
        << QStringList{"-b", "SAME", "d"} << "same 48000 2" << 6 << QStringList{"wav"} << false;
    QTest::newRow("every file") << QStringList{"-e", "*", "d"} << "128 48000 2" << 6
                                << QStringList{"*"} << false;
    // Commas split values and repeated -e options add to the list, while "Wav" adds nothing
    // because "wav" is already there, so duplicates are dropped without regard to case and the
    // first spelling is kept.
    QTest::newRow("several, by comma and repeated")
        << QStringList{"-e", ".wav,FLAC", "--extension", "ogg", "-e", "Wav", "d"} << "128 48000 2"
        << 6 << QStringList{"wav", "FLAC", "ogg"} << false;
    // "v2" is recorded as "V2", and "keep" for rate or channels becomes "own" in the record;
    // "KEEP" in capitals is accepted for channels too.
    QTest::newRow("VBR, own rate and channels")
        << QStringList{"-b", "v2", "--sample-rate", "keep", "--channels=KEEP", "d"} << "V2 own own"
        << 6 << QStringList{"wav"} << false;
    // "--chan" is a cut-short long option, expanded to the channel option before parsing.
    QTest::newRow("mono at 22.05 kHz") << QStringList{"--sample-rate=22050", "--chan", "1", "d"}
                                       << "128 22050 1" << 6 << QStringList{"wav"} << false;
}

void TestCliParts::parseOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, target);
    QFETCH(int, jobs);
    QFETCH(QStringList, extensions);
    QFETCH(bool, quiet);
    const CliRequest request = ParseCliArguments(arguments, 6);
    // The ternary calls Error() only when the request failed, so the failure text is built just
    // for the message QVERIFY2 prints.
    QVERIFY2(request, qPrintable(request ? QString() : request.Error().message));
    // The parsed request holds a variant, and these rows all expect its CliOptions alternative; a
    // null pointer means some other alternative came back.
    const auto* options = std::get_if<CliOptions>(&*request);
    QVERIFY(options);
    QCOMPARE(QString::fromUtf8(TargetRecord(options->target)), target);
    QCOMPARE(options->jobs, jobs);
    QCOMPARE(options->extensions, extensions);
    QCOMPARE(options->quiet, quiet);
    // Every row puts exactly one path last, so the parsed path list must equal that one argument.
    QCOMPARE(options->paths, QStringList{arguments.last()});
}

void TestCliParts::clippingChoice_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("chosen");  // "reduce", "keep", or the usage error
    QTest::newRow("reduced by default") << QStringList{"a.wav"} << "reduce";
    QTest::newRow("kept") << QStringList{"--clipping", "keep", "a.wav"} << "keep";
    QTest::newRow("reduced when asked") << QStringList{"--clipping=reduce", "a.wav"} << "reduce";
    QTest::newRow("option cut short") << QStringList{"--clip", "keep", "a.wav"} << "keep";
    // Choices are matched with case, so "Keep" is a usage error, and the expected column then
    // holds the whole error message instead of a choice.
    QTest::newRow("no such choice") << QStringList{"--clipping", "Keep", "a.wav"}
                                    << "Bad clipping \"Keep\": give reduce or keep.";
}

void TestCliParts::clippingChoice() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, chosen);
    const CliRequest request = ParseCliArguments(arguments, 6);
    // A failed parse is a pass when its message equals the row's expected text; the remaining
    // checks need parsed options, so the test returns here.
    if (!request) {
        QCOMPARE(request.Error().message, chosen);
        return;
    }
    const auto* options = std::get_if<CliOptions>(&*request);
    QVERIFY(options);
    // Anything other than ClippingPolicy::Keep is shown as "reduce", which is what each row
    // without an error expects.
    QCOMPARE(options->clipping == ClippingPolicy::Keep ? QStringLiteral("keep")
                                                       : QStringLiteral("reduce"),
             chosen);
    // Which is no part of the record a result keeps.
    QCOMPARE(QString::fromUtf8(TargetRecord(options->target)), QStringLiteral("128 48000 2"));
}

void TestCliParts::replayGainOnlyWhenAsked_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("replayGain");
    QTest::newRow("not asked") << QStringList{"a.wav"} << false;
    QTest::newRow("asked") << QStringList{"--replaygain", "a.wav"} << true;
    // A unique prefix such as "--replay" turns the option on just as the full name does.
    QTest::newRow("by a prefix") << QStringList{"--replay", "a.wav"} << true;
}

// Without the option, --json's document stays as it was.
void TestCliParts::replayGainOnlyWhenAsked() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, replayGain);
    const CliRequest request = ParseCliArguments(arguments, 6);
    QVERIFY2(request, qPrintable(request ? QString() : request.Error().message));
    const auto* options = std::get_if<CliOptions>(&*request);
    QVERIFY(options);
    QCOMPARE(options->replayGain, replayGain);
    // JsonReport receives the parsed options, a count of 1 and an empty list of results; only the
    // "options" object of the document is checked here.
    const QJsonObject json = QJsonDocument::fromJson(JsonReport(*options, 1, {})).object();
    const QJsonObject given = json[QStringLiteral("options")].toObject();
    // The "replayGain" key must be absent when the option was not given, not present with false.
    QCOMPARE(given.contains(QStringLiteral("replayGain")), replayGain);
    if (replayGain) QCOMPARE(given[QStringLiteral("replayGain")], QJsonValue(true));
}

void TestCliParts::jobsAtOnceAreCapped_data() {
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("processors");
    QTest::addColumn<int>("jobs");
    QTest::addColumn<QString>("note");
    // The expected jobs equal the smallest of the asked count, the file count and 4 per processor,
    // and never fall below 1.
    QTest::newRow("as asked") << 3 << 10 << 2 << 3 << "";
    // With 8 asked but 3 files, 3 jobs run and no note is given, because the file count rather
    // than the processor cap lowered the number.
    QTest::newRow("no more than files") << 8 << 3 << 8 << 3 << "";
    QTest::newRow("huge, few files") << 100000 << 5 << 2 << 5 << "";
    QTest::newRow("huge, many files")
        << 100000 << 500 << 2 << 8 << "-j 100000: at most 8 at once (4 per processor)";
    // With 2 processors the cap is 2 × 4 = 8, so 9 asked over 9 files gives 8, and the note names
    // the asked count and the cap.
    QTest::newRow("just over") << 9 << 9 << 2 << 8 << "-j 9: at most 8 at once (4 per processor)";
    QTest::newRow("exactly the cap") << 8 << 9 << 2 << 8 << "";
    // A processor count of 0 is taken as one processor, giving a cap of 1 × 4 = 4.
    QTest::newRow("processors unknown")
        << 50 << 50 << 0 << 4 << "-j 50: at most 4 at once (4 per processor)";
    // The largest int asked on 64 processors gives 64 × 4 = 256 with no overflow from the asked
    // value.
    QTest::newRow("largest int") << 2147483647 << 100000 << 64 << 256
                                 << "-j 2147483647: at most 256 at once (4 per processor)";
    // With no files, 1 job is still returned.
    QTest::newRow("no files") << 4 << 0 << 2 << 1 << "";
}

void TestCliParts::jobsAtOnceAreCapped() {
    QFETCH(int, asked);
    QFETCH(int, files);
    QFETCH(int, processors);
    QFETCH(int, jobs);
    QFETCH(QString, note);
    const JobsAtOnce limit = LimitJobs(asked, files, processors);
    QCOMPARE(limit.jobs, jobs);
    QCOMPARE(limit.note, note);
    // Pins the per-processor factor that every expected cap in the rows above was worked out from.
    QCOMPARE(kJobsPerProcessor, 4);
}

void TestCliParts::wantedOutput_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("keepTree");
    QTest::addColumn<QString>("wanted");
    // With no output folder the result goes beside the source, and only the last suffix is
    // replaced, so "x.b.wav" becomes "x.b.mp3".
    QTest::newRow("beside") << "/in/a/x.wav"
                            << "/in"
                            << "" << false << "/in/a/x.mp3";
    QTest::newRow("into folder") << "/in/a/x.b.wav"
                                 << "/in"
                                 << "/out" << false << "/out/x.b.mp3";
    // With keepTree the part of the source below the root (here "a/b") is rebuilt under the output
    // folder, and a trailing slash on either folder is tolerated.
    QTest::newRow("keep tree") << "/in/a/b/x.wav"
                               << "/in"
                               << "/out/" << true << "/out/a/b/x.mp3";
    QTest::newRow("keep tree, top") << "/in/x.wav"
                                    << "/in/"
                                    << "/out" << true << "/out/x.mp3";
    // An empty root, as for a file named directly, leaves no subfolders to keep, so only the file
    // name goes into the output folder.
    QTest::newRow("keep tree, file named") << "/in/a/x.wav"
                                           << ""
                                           << "/out" << true << "/out/x.mp3";
    // A relative root and source still give the relative part "a" under the output folder.
    QTest::newRow("relative root") << "in/a/x.wav"
                                   << "in"
                                   << "/out" << true << "/out/a/x.mp3";
}

void TestCliParts::wantedOutput() {
    QFETCH(QString, source);
    QFETCH(QString, root);
    QFETCH(QString, output);
    QFETCH(bool, keepTree);
    QFETCH(QString, wanted);
    CliOptions options;
    // An empty output column leaves outputFolder at its default instead of setting it to an empty
    // string.
    if (!output.isEmpty()) options.outputFolder = output;
    options.keepTree = keepTree;
    QCOMPARE(WantedOutputFor(source, root, options), wanted);
}

void TestCliParts::longOptionPrefixes_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expanded");  // joined by "|", or the error
    // Option values such as "o" are never expanded, and a prefix written with "=value" keeps its
    // value after expansion.
    QTest::newRow("whole names stay")
        << QStringList{"--output", "o", "--out=x"} << "--output|o|--output=x";
    QTest::newRow("a name that is another's prefix")
        << QStringList{"--verbose", "--version"} << "--verbose|--version";
    // Short options, a lone "-" and "--" are passed through unchanged.
    QTest::newRow("short options and paths stay")
        << QStringList{"-o", "x", "-", "--"} << "-o|x|-|--";
    // Arguments after "--" are never expanded, even when they look like option prefixes.
    QTest::newRow("nothing after --") << QStringList{"--", "--out"} << "--|--out";
    // A name that matches no known option is returned as it stands, for the parser to reject
    // later.
    QTest::newRow("unknown left for the parser") << QStringList{"--fast"} << "--fast";
    // A prefix matching more than one known name is an error that lists every candidate.
    QTest::newRow("ambiguous") << QStringList{"--ver"}
                               << "option '--ver' is ambiguous; possibilities: '--verbose' "
                                  "'--version'";
}

void TestCliParts::longOptionPrefixes() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expanded);
    const auto result = ExpandLongOptionPrefixes(arguments, {"output", "verbose", "version"});
    // On success the expanded arguments are joined with "|" so that one string can be compared
    // with either outcome.
    QCOMPARE(result ? result->join(u'|') : result.Error().message, expanded);
}

void TestCliParts::statusLineFitsTheTerminal() {
    // 30 of 120 seconds is 25%; 65 s elapsed at that rate leaves 65 × 90 / 30 = 195 s, shown as
    // 03:15; the files in hand are shown by base name, separated by commas.
    QCOMPARE(StatusLine(3, 12, {30, 120}, {"/m/a.wav", "/m/b c.wav"}, 65000, 80),
             QStringLiteral("3/12 25%  01:05 elapsed, about 03:15 left  a.wav, b c.wav"));
    // An empty batch shows 100% and no estimate of time left.
    QCOMPARE(StatusLine(0, 0, {0, 0}, {}, 0, 80), QStringLiteral("0/0 100%  00:00 elapsed"));
    // A 100-character name cannot fit in 40 columns, so the line is cut to exactly the width and
    // ends in "...".
    const QString cut =
        StatusLine(3, 12, {3, 12}, {QStringLiteral("/m/") + QString(100, u'x')}, 0, 40);
    QCOMPARE(cut.size(), 40);
    QVERIFY(cut.startsWith(QStringLiteral("3/12 25%  00:00 elapsed  xxx")));
    QVERIFY(cut.endsWith(QStringLiteral("...")));
}

void TestCliParts::progressTextFromAudioDone_data() {
    QTest::addColumn<double>("done");
    QTest::addColumn<double>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("text");
    // Percentages are rounded down, so 600 of 3600 seconds is 16% and not 17%.
    QTest::newRow("nothing done yet") << 0.0 << 3600.0 << qint64(43000) << "0%  00:43 elapsed";
    // At 1999 ms elapsed no estimate of time left is shown, even though some audio is done.
    QTest::newRow("too soon to tell") << 600.0 << 3600.0 << qint64(1999) << "16%  00:01 elapsed";
    // Time left is elapsed × (total − done) / done: 30 s × 3000 / 600 = 150 s, shown as 02:30.
    QTest::newRow("a sixth of an hour's file")
        << 600.0 << 3600.0 << qint64(30000) << "16%  00:30 elapsed, about 02:30 left";
    // 192 × 59 / 41 gives about 276.3 s, shown as 04:37, so the time left is rounded up to whole
    // seconds.
    QTest::newRow("41 percent") << 41.0 << 100.0 << qint64(192000)
                                << "41%  03:12 elapsed, about 04:37 left";
    // 99.999 of 100 stays at 99%, and the tiny time left still rounds up to 00:01.
    QTest::newRow("almost done is not done")
        << 99.999 << 100.0 << qint64(10000) << "99%  00:10 elapsed, about 00:01 left";
    QTest::newRow("all done") << 100.0 << 100.0 << qint64(10000) << "100%  00:10 elapsed";
    // 60 × 990 / 10 = 5940 s, over an hour, so hours are added: 1:39:00.
    QTest::newRow("over an hour left")
        << 10.0 << 1000.0 << qint64(60000) << "1%  01:00 elapsed, about 1:39:00 left";
    // A total of zero reports 100% with no estimate.
    QTest::newRow("nothing to do") << 0.0 << 0.0 << qint64(5000) << "100%  00:05 elapsed";
}

void TestCliParts::progressTextFromAudioDone() {
    QFETCH(double, done);
    QFETCH(double, total);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, text);
    QCOMPARE(ProgressText({done, total}, elapsedMs), text);
}

void TestCliParts::batchMeasuredByAudio_data() {
    // Listed lengths; negative: not known.
    using Lengths = QList<double>;
    // A negative listed length stands for a length that is not known; the test turns it into
    // std::nullopt below.
    constexpr double kUnknown = -1;
    QTest::addColumn<Lengths>("listed");
    QTest::addColumn<QList<int>>("ended");
    // In hand: place, seconds done (negative: cannot tell).
    QTest::addColumn<QList<int>>("inHandPlaces");
    QTest::addColumn<QList<double>>("inHandDone");
    QTest::addColumn<double>("done");
    QTest::addColumn<double>("total");
    QTest::newRow("one long file half way") << Lengths{3600.0} << QList<int>{} << QList<int>{0}
                                            << QList<double>{1800} << 1800.0 << 3600.0;
    QTest::newRow("short files count for little")
        << Lengths{10.0, 10.0, 980.0} << QList<int>{0, 1} << QList<int>{2} << QList<double>{0}
        << 20.0 << 1000.0;
    // The unknown length counts as the average of the known ones: (100 + 300) / 2 = 200, so the
    // total is 600; done is the ended file's 100 plus 50 in hand.
    QTest::newRow("an unknown length counts as the average")
        << Lengths{100.0, kUnknown, 300.0} << QList<int>{0} << QList<int>{1} << QList<double>{50}
        << 150.0 << 600.0;
    // An in-hand file with no seconds reported adds nothing, so done is only the ended file's 100.
    QTest::newRow("a converter that cannot tell adds nothing")
        << Lengths{100.0, 100.0} << QList<int>{0} << QList<int>{1} << QList<double>{-1} << 100.0
        << 200.0;
    // 130 seconds read of a 100-second file count as 100.
    QTest::newRow("read past a length is held to it")
        << Lengths{100.0, 100.0} << QList<int>{} << QList<int>{0} << QList<double>{130} << 100.0
        << 200.0;
    // With no length known each file counts as 1: two ended of four gives 2 of 4, and the 5
    // seconds reported for the file in hand add nothing.
    QTest::newRow("no length known: files")
        << Lengths{kUnknown, kUnknown, kUnknown, kUnknown} << QList<int>{0, 2} << QList<int>{1}
        << QList<double>{5} << 2.0 << 4.0;
}

void TestCliParts::batchMeasuredByAudio() {
    QFETCH(QList<double>, listed);
    QList<std::optional<double>> lengths;
    for (double seconds : listed)
        lengths << (seconds >= 0 ? std::optional<double>(seconds) : std::nullopt);
    QFETCH(QList<int>, ended);
    QFETCH(QList<int>, inHandPlaces);
    QFETCH(QList<double>, inHandDone);
    QFETCH(double, done);
    QFETCH(double, total);
    QMap<int, FileResult> results;
    // Only the places of ended files matter to the measure, so default FileResult values are
    // inserted.
    for (int place : ended) results.insert(place, FileResult{});
    QMap<int, FileProgress> inHand;
    for (qsizetype i = 0; i < inHandPlaces.size(); ++i) {
        const int place = inHandPlaces[i];
        // QList::value gives a default (empty) optional for a place past the end, and the reported
        // seconds are set only when the row gives a non-negative value.
        FileProgress progress{std::nullopt, lengths.value(place)};
        if (inHandDone[i] >= 0) progress.secondsDone = inHandDone[i];
        inHand.insert(place, progress);
    }
    const BatchAmount amount = MeasureBatch(lengths, results, inHand);
    QCOMPARE(amount.done, done);
    QCOMPARE(amount.total, total);
}

void TestCliParts::finishedAndSummaryLines() {
    const FileResult converted{"/in/a.wav", "/out/a.mp3", FileStatus::Converted};
    const FileResult failed{"/in/b.wav", {}, FileStatus::Failed, QStringLiteral("not found")};
    const FileResult renamed{"/x/a.wav", "/out/a (2).mp3", FileStatus::Renamed};
    QCOMPARE(FinishedLine(converted, 1, 2), QStringLiteral("[1/2] /in/a.wav -> /out/a.mp3"));
    QCOMPARE(FinishedLine(failed, 2, 2), QStringLiteral("[2/2] failed: /in/b.wav (not found)"));
    // Renamed results also count as converted, so two converted and one renamed give "3
    // converted"; the failed and renamed lines follow the counts.
    QCOMPARE(SummaryText({converted, failed, converted, renamed}),
             QStringLiteral("3 converted, 1 failed, 1 renamed\nfailed: /in/b.wav (not found)\n"
                            "renamed: /x/a.wav -> /out/a (2).mp3 (the name was taken)\n"));
    // With no failed result the failures text is empty.
    QCOMPARE(FailuresText({converted, renamed}), QString());
    const FileResult twice{"/in/a.wav", {}, FileStatus::Skipped, QStringLiteral("listed twice")};
    const FileResult later{"/in/c.wav", {}, FileStatus::NotStarted};
    // Skipped, stopped and not-started counts are shown only when they are not zero, while
    // converted, failed and renamed are always shown.
    QCOMPARE(SummaryText({converted, twice, later, later}),
             QStringLiteral("1 converted, 0 failed, 0 renamed, 1 skipped, 2 not started\n"
                            "skipped: /in/a.wav (listed twice)\n"));
    // Told once: a progress line for each file already named it.
    QCOMPARE(SummaryText({converted, twice}, true),
             QStringLiteral("1 converted, 0 failed, 0 renamed, 1 skipped\n"));
    // A copy of the converted result with one note, to check how notes are listed in the summary.
    FileResult noted = converted;
    noted.notes << QStringLiteral("the picture (20.0 MB) was left out");
    QCOMPARE(SummaryText({noted}),
             QStringLiteral("1 converted, 0 failed, 0 renamed\n"
                            "note: /in/a.wav: the picture (20.0 MB) was left out\n"));
    // A note that many files share is told once, with how many.
    FileResult other = noted;
    other.source = QStringLiteral("/in/z.wav");
    other.notes << QStringLiteral("an MP3 cannot hold 96000 Hz");
    // Each of the three results has the picture note, since other is copied from noted, so it is
    // told once as "3 files"; the note only other has keeps its path.
    QCOMPARE(SummaryText({noted, other, noted}),
             QStringLiteral("3 converted, 0 failed, 0 renamed\n"
                            "note: 3 files: the picture (20.0 MB) was left out\n"
                            "note: /in/z.wav: an MP3 cannot hold 96000 Hz\n"));
    // Stopped files are neither failed nor converted.
    const FileResult stopped{"/in/s.wav", {}, FileStatus::Stopped, QStringLiteral("stopped")};
    QCOMPARE(SummaryText({converted, failed, stopped, later}),
             QStringLiteral("1 converted, 1 failed, 0 renamed, 1 stopped, 1 not started\n"
                            "failed: /in/b.wav (not found)\nstopped: /in/s.wav\n"));
    // A stopped file is not a failure, so it adds nothing to the failures text.
    QCOMPARE(FailuresText({stopped}), QString());
    // --json tells them apart too.
    const QJsonObject json =
        QJsonDocument::fromJson(JsonReport(CliOptions{}, 1, {failed, stopped, stopped})).object();
    // File entries keep the order of the given results, so index 1 is the first stopped one.
    QCOMPARE(json[QStringLiteral("files")].toArray().at(1).toObject()[QStringLiteral("status")],
             QJsonValue(QStringLiteral("stopped")));
    QCOMPARE(json[QStringLiteral("totals")].toObject()[QStringLiteral("stopped")], QJsonValue(2));
    QCOMPARE(json[QStringLiteral("totals")].toObject()[QStringLiteral("failed")], QJsonValue(1));
    // Converted and renamed both count as "to convert" in a dry run, so the total is 2.
    QCOMPARE(DryRunTotals({converted, failed, renamed, twice}),
             QStringLiteral("2 to convert, 1 would fail, 1 would be skipped\n"));
}

void TestCliParts::namesShownAsAShellReadsThem_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    // Names with only printable characters, quotes and non-ASCII letters included, are shown
    // unchanged.
    QTest::newRow("plain") << "/in/Café 'live'.wav"
                           << "/in/Café 'live'.wav";
    // Once a name holds a control character it is split into single-quoted runs, and each control
    // is written as a $'...' escape between them.
    QTest::newRow("carriage return") << "/in/a\r.wav"
                                     << "'/in/a'$'\\r''.wav'";
    QTest::newRow("escape sequence") << "/in/\033[2Jx.wav"
                                     << "'/in/'$'\\033''[2Jx.wav'";
    // A control at either end gives no empty quoted run beside it.
    QTest::newRow("control first and last") << "\tx\n"
                                            << "$'\\t''x'$'\\n'";
    // A single quote inside a quoted run is written as '\'' (close, escaped quote, reopen).
    QTest::newRow("quote beside a control") << "it's\b.wav"
                                            << "'it'\\''s'$'\\b''.wav'";
    // Delete has no letter escape, so it is written in octal as \177.
    QTest::newRow("delete") << "a\x7f"
                            << "'a'$'\\177'";
    // U+0085 is shown as the octal of its two UTF-8 bytes, C2 85.
    QTest::newRow("C1 control") << QStringLiteral("a\u0085") << "'a'$'\\302\\205'";
}

void TestCliParts::namesShownAsAShellReadsThem() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(PrintableName(name), shown);
}

void TestCliParts::listsFromAnySystem_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("nullSeparated");
    QTest::addColumn<QStringList>("paths");
    QTest::newRow("LF") << QByteArray("/a.wav\n/b c.wav\n") << false
                        << QStringList{"/a.wav", "/b c.wav"};
    // Both LF and CR LF end lines, and a last line with no line end is still read.
    QTest::newRow("CR LF, last line unended") << QByteArray("/a.wav\r\n/b.wav\r\n/c.wav") << false
                                              << QStringList{"/a.wav", "/b.wav", "/c.wav"};
    // Only one CR before the LF is removed, so a second one stays in the name.
    QTest::newRow("one CR taken, not two")
        << QByteArray("/a.wav\r\r\n") << false << QStringList{"/a.wav\r"};
    // Lines starting with "#" and blank lines are skipped, but a "#" after spaces is part of a
    // name.
    QTest::newRow("comments and empty lines")
        << QByteArray("# recordings\n\n/a.wav\r\n\r\n  # not a comment\n#/b.wav\n") << false
        << QStringList{"/a.wav", "  # not a comment"};
    // The explicit length of 16 keeps the embedded NUL bytes, which the constructor would
    // otherwise stop at; in this mode "#" and CR are kept and empty entries are dropped.
    QTest::newRow("NUL-separated: every entry is a name")
        << QByteArray("#a.wav\0/b.wav\r\0\0", 16) << true << QStringList{"#a.wav", "/b.wav\r"};
}

void TestCliParts::listsFromAnySystem() {
    QFETCH(QByteArray, list);
    QFETCH(bool, nullSeparated);
    QFETCH(QStringList, paths);
    // The list is written to a real file in a temporary folder, which is removed when the test
    // ends, because ReadFileList takes a file name.
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("list"));
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Checks that the whole list was written before it is read back.
    QCOMPARE(file.write(list), list.size());
    file.close();
    const Expected<QList<GivenPath>> read = ReadFileList(name, nullSeparated);
    QVERIFY(read);
    QStringList got;
    for (const GivenPath& path : *read) got << path.path;
    QCOMPARE(got, paths);
}

void TestCliParts::namesFromTags_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("tags");  // KEY=value
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("fat");
    QTest::addColumn<QString>("name");  // "!" and the reason: refused

    const QStringList album{
        "ALBUMARTIST=The Band", "ARTIST=Ann",      "ALBUM=First", "TRACKNUMBER=3/12",
        "TITLE=Opening",        "DATE=2024-05-17", "GENRE=Jazz"};
    // "{track:02}" pads to two digits, and a "3/12" track number yields only the 3.
    const QString albums = QStringLiteral("{albumartist}/{album}/{track:02} {title}");
    QTest::newRow("album") << albums << album << "" << false << "The Band/First/03 Opening";
    QTest::newRow("missing title: the stem")
        << albums << QStringList{"ALBUMARTIST=X", "ALBUM=Y"} << "" << false << "X/Y/take 1";
    // Missing album artist and album become "Unknown Artist" and "Unknown Album".
    QTest::newRow("missing folders: as players say")
        << albums << QStringList{"TITLE=T", "TRACKNUMBER=1"} << "" << false
        << "Unknown Artist/Unknown Album/01 T";
    QTest::newRow("fallback field")
        << "{albumartist|artist}/{title}" << QStringList{"ARTIST=Ann", "TITLE=T"} << "" << false
        << "Ann/T";
    // After "|" a name that is not a field is used as literal text when the fields before it are
    // empty.
    QTest::newRow("fallback text")
        << "{genre|Misc}/{stem}" << QStringList{} << "" << false << "Misc/take 1";
    QTest::newRow("podcast by date")
        << "{album}/{date} {title}" << album << "" << false << "First/2024-05-17 Opening";
    // {year} takes the year from DATE, and the disc number, like the track number, uses the part
    // before "/".
    QTest::newRow("year and disc")
        << "{year}/{disc:1}-{track:03}" << album + QStringList{"DISCNUMBER=2/2"} << "" << false
        << "2024/2-003";
    QTest::newRow("kept folder") << "{folder}/{stem}" << QStringList{} << "day1/a" << false
                                 << "day1/a/take 1";
    // An empty folder drops its path component instead of leaving a leading slash.
    QTest::newRow("top of the tree")
        << "{folder}/{stem}" << QStringList{} << "" << false << "take 1";
    // A slash or a control character inside a tag value becomes "_", so a tag cannot add a folder.
    QTest::newRow("slash and control character in a tag")
        << "{artist}/{title}" << QStringList{"ARTIST=AC/DC", "TITLE=a\rb"} << "" << false
        << "AC_DC/a_b";
    // With fat set, "?", ":" and "*" become "_", and trailing dots and spaces are removed.
    QTest::newRow("FAT's refused characters")
        << "{artist}/{title}" << QStringList{"ARTIST=What?", "TITLE=a:b*c. "} << "" << true
        << "What_/a_b_c";
    QTest::newRow("the same on another file system")
        << "{artist}/{title}" << QStringList{"ARTIST=What?", "TITLE=a:b"} << "" << false
        << "What?/a:b";
    // A tag of ".." is refused with a reason, not replaced.
    QTest::newRow("a tag that climbs")
        << "{album}/{title}" << QStringList{"ALBUM=..", "TITLE=t"} << "" << false
        << "!its name from --name would leave the output folder";
    // 300 two-byte "é" characters are cut to 122, which is 244 bytes in UTF-8, so the limit is
    // counted in bytes, not characters.
    QTest::newRow("a long title cut to a name's bytes")
        << "{title}" << QStringList{"TITLE=" + QString(300, QChar(0x00E9))} << "" << false
        << QString(122, QChar(0x00E9));
}

void TestCliParts::namesFromTags() {
    QFETCH(QString, format);
    QFETCH(QStringList, tags);
    QFETCH(QString, folder);
    QFETCH(bool, fat);
    QFETCH(QString, name);
    const Expected<NamePattern> pattern = NamePattern::Parse(format);
    QVERIFY2(pattern, qPrintable(pattern.Reason()));
    AudioTags audio;
    // Each tag is split at its first "=", so a value may itself contain "="; repeated keys append
    // further values.
    for (const QString& tag : tags)
        audio.properties[tag.section(u'=', 0, 0)] << tag.section(u'=', 1);
    const Expected<QString> named = pattern->NameFor(audio, QStringLiteral("take 1"), folder, fat);
    // A leading "!" in the expected column marks a refusal, and the rest of it is the expected
    // reason.
    if (name.startsWith(u'!')) {
        QVERIFY(!named);
        QCOMPARE(named.Reason(), name.mid(1));
    } else {
        QVERIFY2(named, qPrintable(named.Reason()));
        QCOMPARE(*named, name);
    }
    // Formats that cannot name anything are refused before a file is read.
    for (const char* bad :
         {"/{title}", "{title", "{nosuch}", "{album}//{title}", "../{title}", "{track:x}"})
        QVERIFY2(!NamePattern::Parse(QLatin1String(bad)), bad);
}

// Runs the tests under a QCoreApplication-based main, with no GUI needed; the .moc include is
// there because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestCliParts)
#include "tst_cliparts.moc"

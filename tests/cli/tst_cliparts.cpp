// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "cli/batchplan.h"
#include "cli/clioptions.h"
#include "cli/progressreport.h"

class TestCliParts : public QObject {
    Q_OBJECT
  private slots:
    void parseOptions_data();
    void parseOptions();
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
};

void TestCliParts::parseOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("target");  // as a result records it
    QTest::addColumn<int>("jobs");
    QTest::addColumn<QStringList>("extensions");
    QTest::addColumn<bool>("quiet");
    QTest::newRow("defaults") << QStringList{"a.wav"} << "128 48000 2" << 6 << QStringList{"wav"}
                              << false;
    QTest::newRow("short options") << QStringList{"-b", "320", "-j", "2", "-q", "a.wav"}
                                   << "320 48000 2" << 2 << QStringList{"wav"} << true;
    QTest::newRow("joined values")
        << QStringList{"-j4", "-b8", "a.wav"} << "8 48000 2" << 4 << QStringList{"wav"} << false;
    QTest::newRow("long options") << QStringList{"--bitrate=same", "--jobs=1", "--extension=.MP3",
                                                 "d"}
                                  << "same 48000 2" << 1 << QStringList{"MP3"} << false;
    QTest::newRow("same in capitals")
        << QStringList{"-b", "SAME", "d"} << "same 48000 2" << 6 << QStringList{"wav"} << false;
    QTest::newRow("every file") << QStringList{"-e", "*", "d"} << "128 48000 2" << 6
                                << QStringList{"*"} << false;
    QTest::newRow("several, by comma and repeated")
        << QStringList{"-e", ".wav,FLAC", "--extension", "ogg", "-e", "Wav", "d"} << "128 48000 2"
        << 6 << QStringList{"wav", "FLAC", "ogg"} << false;
    QTest::newRow("VBR, own rate and channels")
        << QStringList{"-b", "v2", "--sample-rate", "keep", "--channels=KEEP", "d"} << "V2 own own"
        << 6 << QStringList{"wav"} << false;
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
    QVERIFY2(request, qPrintable(request ? QString() : request.Error().message));
    const auto* options = std::get_if<CliOptions>(&*request);
    QVERIFY(options);
    QCOMPARE(QString::fromUtf8(TargetRecord(options->target)), target);
    QCOMPARE(options->jobs, jobs);
    QCOMPARE(options->extensions, extensions);
    QCOMPARE(options->quiet, quiet);
    QCOMPARE(options->paths, QStringList{arguments.last()});
}

void TestCliParts::jobsAtOnceAreCapped_data() {
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("processors");
    QTest::addColumn<int>("jobs");
    QTest::addColumn<QString>("note");
    QTest::newRow("as asked") << 3 << 10 << 2 << 3 << "";
    QTest::newRow("no more than files") << 8 << 3 << 8 << 3 << "";
    QTest::newRow("huge, few files") << 100000 << 5 << 2 << 5 << "";
    QTest::newRow("huge, many files")
        << 100000 << 500 << 2 << 8 << "-j 100000: at most 8 at once (4 per processor)";
    QTest::newRow("just over") << 9 << 9 << 2 << 8 << "-j 9: at most 8 at once (4 per processor)";
    QTest::newRow("exactly the cap") << 8 << 9 << 2 << 8 << "";
    QTest::newRow("processors unknown")
        << 50 << 50 << 0 << 4 << "-j 50: at most 4 at once (4 per processor)";
    QTest::newRow("largest int") << 2147483647 << 100000 << 64 << 256
                                 << "-j 2147483647: at most 256 at once (4 per processor)";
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
    QCOMPARE(kJobsPerProcessor, 4);
}

void TestCliParts::wantedOutput_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("keepTree");
    QTest::addColumn<QString>("wanted");
    QTest::newRow("beside") << "/in/a/x.wav"
                            << "/in"
                            << "" << false << "/in/a/x.mp3";
    QTest::newRow("into folder") << "/in/a/x.b.wav"
                                 << "/in"
                                 << "/out" << false << "/out/x.b.mp3";
    QTest::newRow("keep tree") << "/in/a/b/x.wav"
                               << "/in"
                               << "/out/" << true << "/out/a/b/x.mp3";
    QTest::newRow("keep tree, top") << "/in/x.wav"
                                    << "/in/"
                                    << "/out" << true << "/out/x.mp3";
    QTest::newRow("keep tree, file named") << "/in/a/x.wav"
                                           << ""
                                           << "/out" << true << "/out/x.mp3";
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
    if (!output.isEmpty()) options.outputFolder = output;
    options.keepTree = keepTree;
    QCOMPARE(WantedOutputFor(source, root, options), wanted);
}

void TestCliParts::longOptionPrefixes_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expanded");  // joined by "|", or the error
    QTest::newRow("whole names stay")
        << QStringList{"--output", "o", "--out=x"} << "--output|o|--output=x";
    QTest::newRow("a name that is another's prefix")
        << QStringList{"--verbose", "--version"} << "--verbose|--version";
    QTest::newRow("short options and paths stay")
        << QStringList{"-o", "x", "-", "--"} << "-o|x|-|--";
    QTest::newRow("nothing after --") << QStringList{"--", "--out"} << "--|--out";
    QTest::newRow("unknown left for the parser") << QStringList{"--fast"} << "--fast";
    QTest::newRow("ambiguous") << QStringList{"--ver"}
                               << "option '--ver' is ambiguous; possibilities: '--verbose' "
                                  "'--version'";
}

void TestCliParts::longOptionPrefixes() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expanded);
    const auto result = ExpandLongOptionPrefixes(arguments, {"output", "verbose", "version"});
    QCOMPARE(result ? result->join(u'|') : result.Error().message, expanded);
}

void TestCliParts::statusLineFitsTheTerminal() {
    QCOMPARE(StatusLine(3, 12, {30, 120}, {"/m/a.wav", "/m/b c.wav"}, 65000, 80),
             QStringLiteral("3/12 25%  01:05 elapsed, about 03:15 left  a.wav, b c.wav"));
    QCOMPARE(StatusLine(0, 0, {0, 0}, {}, 0, 80), QStringLiteral("0/0 100%  00:00 elapsed"));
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
    QTest::newRow("nothing done yet") << 0.0 << 3600.0 << qint64(43000) << "0%  00:43 elapsed";
    QTest::newRow("too soon to tell") << 600.0 << 3600.0 << qint64(1999) << "16%  00:01 elapsed";
    QTest::newRow("a sixth of an hour's file")
        << 600.0 << 3600.0 << qint64(30000) << "16%  00:30 elapsed, about 02:30 left";
    QTest::newRow("41 percent") << 41.0 << 100.0 << qint64(192000)
                                << "41%  03:12 elapsed, about 04:37 left";
    QTest::newRow("almost done is not done")
        << 99.999 << 100.0 << qint64(10000) << "99%  00:10 elapsed, about 00:01 left";
    QTest::newRow("all done") << 100.0 << 100.0 << qint64(10000) << "100%  00:10 elapsed";
    QTest::newRow("over an hour left")
        << 10.0 << 1000.0 << qint64(60000) << "1%  01:00 elapsed, about 1:39:00 left";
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
    QTest::newRow("an unknown length counts as the average")
        << Lengths{100.0, kUnknown, 300.0} << QList<int>{0} << QList<int>{1} << QList<double>{50}
        << 150.0 << 600.0;
    QTest::newRow("a converter that cannot tell adds nothing")
        << Lengths{100.0, 100.0} << QList<int>{0} << QList<int>{1} << QList<double>{-1} << 100.0
        << 200.0;
    QTest::newRow("read past a length is held to it")
        << Lengths{100.0, 100.0} << QList<int>{} << QList<int>{0} << QList<double>{130} << 100.0
        << 200.0;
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
    for (int place : ended) results.insert(place, FileResult{});
    QMap<int, FileProgress> inHand;
    for (qsizetype i = 0; i < inHandPlaces.size(); ++i) {
        const int place = inHandPlaces[i];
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
    QCOMPARE(SummaryText({converted, failed, converted, renamed}),
             QStringLiteral("3 converted, 1 failed, 1 renamed\nfailed: /in/b.wav (not found)\n"
                            "renamed: /x/a.wav -> /out/a (2).mp3 (the name was taken)\n"));
    QCOMPARE(FailuresText({converted, renamed}), QString());
    const FileResult twice{"/in/a.wav", {}, FileStatus::Skipped, QStringLiteral("listed twice")};
    const FileResult later{"/in/c.wav", {}, FileStatus::NotStarted};
    QCOMPARE(SummaryText({converted, twice, later, later}),
             QStringLiteral("1 converted, 0 failed, 0 renamed, 1 skipped, 2 not started\n"
                            "skipped: /in/a.wav (listed twice)\n"));
    FileResult noted = converted;
    noted.notes << QStringLiteral("the picture (20.0 MB) was left out");
    QCOMPARE(SummaryText({noted}),
             QStringLiteral("1 converted, 0 failed, 0 renamed\n"
                            "note: /in/a.wav: the picture (20.0 MB) was left out\n"));
}

QTEST_GUILESS_MAIN(TestCliParts)
#include "tst_cliparts.moc"

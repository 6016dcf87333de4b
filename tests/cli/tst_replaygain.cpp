// SPDX-License-Identifier: GPL-3.0-or-later
// --replaygain: each result gets its ReplayGain 2.0 values as loudgain
// writes them, its folder's as its album's, once the folder is done. Sources
// are sines of known levels made with SoX; the values are read back with
// TagLib and checked against FFmpeg's own EBU R128 meter.
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "base/pathhelpers.h"
#include "convert/trackmeasurement.h"
#include "support/audiofixtures.h"
#include "support/tagvalues.h"
#include "support/testhelpers.h"

namespace {

// FFmpeg's meter and ours decode and round differently; its summary has one decimal.
constexpr double kAgreement = 0.15;
// Half an hour of audio, converted to 48 kHz stereo, takes several seconds to measure.
constexpr double kLongSeconds = 1800;
// How soon the program must be gone after Ctrl-C, whatever it was measuring.
constexpr qint64 kPromptExitMilliseconds = 2000;
const QString kTrackGain = QStringLiteral("REPLAYGAIN_TRACK_GAIN");
const QString kTrackPeak = QStringLiteral("REPLAYGAIN_TRACK_PEAK");
const QString kAlbumGain = QStringLiteral("REPLAYGAIN_ALBUM_GAIN");
const QString kAlbumPeak = QStringLiteral("REPLAYGAIN_ALBUM_PEAK");

struct Finished {
    int status = -1;
    QString errors;
};

// A 1 kHz stereo sine at `levelDb` below full scale.
QString SineIn(const QString& folder, const QString& name, double levelDb, double seconds) {
    const QString path = folder + u'/' + name;
    QDir().mkpath(folder);
    // At the results' rate: nothing but the encoder between the sine and the MP3.
    QStringList arguments{"-n", "-r", "48000", "-c", "2", "-b", "16", "--no-glob", path};
    arguments << "synth" << QString::number(seconds) << "sine"
              << "1000";
    arguments << "gain" << QString::number(levelDb);
    if (RunTool(QStringLiteral("sox"), arguments) != 0)
        qWarning("cannot make %s", qPrintable(path));
    return path;
}

// The integrated loudness of `files` played one after another, by FFmpeg.
std::optional<double> FfmpegLoudness(const QStringList& files) {
    QStringList arguments{"-nostdin", "-nostats", "-hide_banner"};
    QString inputs;
    for (qsizetype i = 0; i < files.size(); ++i) {
        arguments << "-i" << files[i];
        inputs += QStringLiteral("[%1:a]").arg(i);
    }
    arguments << "-filter_complex"
              << inputs + QStringLiteral("concat=n=%1:v=0:a=1,ebur128").arg(files.size()) << "-f"
              << "null"
              << "-";
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) return std::nullopt;
    const QString said = QString::fromUtf8(ffmpeg.readAllStandardError());
    // The summary comes last.
    static const QRegularExpression integrated(QStringLiteral("I:\\s+(-?[0-9.]+) LUFS"));
    QRegularExpressionMatchIterator matches = integrated.globalMatch(said);
    std::optional<double> last;
    while (matches.hasNext()) last = matches.next().captured(1).toDouble();
    return last;
}

double GainOf(const QString& text) { return text.chopped(3).toDouble(); }

void CheckFormat(const QMap<QString, QString>& texts, const QStringList& keys) {
    static const QRegularExpression gain(QStringLiteral("^-?[0-9]+\\.[0-9]{2} dB$"));
    static const QRegularExpression peak(QStringLiteral("^[0-9]+\\.[0-9]{6}$"));
    for (const QString& key : keys) {
        QVERIFY2(texts.contains(key), qPrintable(key));
        QVERIFY2((key.endsWith(u"GAIN") ? gain : peak).match(texts[key]).hasMatch(),
                 qPrintable(key + u' ' + texts[key]));
    }
}

// A folder stopped after its first result: that result alone, with its
// track's values and no album's.
void CheckStoppedFolder(const QString& folder, const QString& saved) {
    const QMap<QString, QString> texts = UserTexts(saved);
    CheckFormat(texts, {kTrackGain, kTrackPeak});
    QVERIFY2(!texts.contains(kAlbumGain) && !texts.contains(kAlbumPeak),
             qPrintable(QStringList(texts.keys()).join(u',')));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{FileNameOf(saved)});
}

// The bytes after the ID3v2 tag: the audio as the converter wrote it.
QByteArray AudioBytes(const QString& path) {
    const QByteArray bytes = FileBytes(path);
    if (!bytes.startsWith("ID3") || bytes.size() < 10) return bytes;
    qint64 size = 0;
    for (int i = 6; i < 10; ++i) size = size << 7 | (bytes[i] & 0x7f);
    return bytes.mid(10 + size);
}

}  // namespace

class TestReplayGain : public QObject {
    Q_OBJECT
  private slots:
    void tracksAndAlbumsAsLoudgainWritesThem_data();
    void tracksAndAlbumsAsLoudgainWritesThem();
    void withoutTheOptionOnlyTheTagsDiffer();
    void stoppedRunWritesNoAlbumValues();
    void ctrlCStopsAMeasurementAtOnce();
    void resultsAreMeasuredSideBySide();
    void resultsSkippedAsDoneJoinTheirAlbum();
    void aFailedFileIsLeftOutOfItsAlbum();

  private:
    QProcessEnvironment Environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TEMP"), m_temp.path());
        return environment;
    }
    Finished RunCli(const QStringList& arguments) {
        QProcess cli;
        cli.setProcessEnvironment(Environment());
        cli.start(QStringLiteral(SONVALE_CLI), arguments);
        if (!cli.waitForFinished(180000)) return {};
        return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
                QString::fromLocal8Bit(cli.readAllStandardError())};
    }

    QTemporaryDir m_temp;
};

// Three tracks of one folder at different levels and lengths, one of
// another folder: each track's gain brings it to -18 LUFS, the album's
// brings the folder's results played in a row there, and its peak is the
// loudest track's.
void TestReplayGain::tracksAndAlbumsAsLoudgainWritesThem_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("SoX's library") << "pool";
    QTest::newRow("the sox program") << "process";
}

void TestReplayGain::tracksAndAlbumsAsLoudgainWritesThem() {
    QFETCH(QString, engine);
    QTemporaryDir in, out;
    SineIn(in.filePath("A"), "a.wav", -10, 6);
    SineIn(in.filePath("A"), "b.wav", -16, 4);
    SineIn(in.filePath("A"), "c.wav", -23, 8);
    SineIn(in.filePath("B"), "d.wav", -20, 5);
    const Finished run = RunCli({"--replaygain", "--engine", engine, "-b", "320", "-j", "2", "-o",
                                 out.path(), "--keep-tree", in.path()});
    QVERIFY2(run.status == 0, qPrintable(run.errors));
    const QStringList album{out.filePath("A/a.mp3"), out.filePath("A/b.mp3"),
                            out.filePath("A/c.mp3")};
    QString loudestPeak;
    for (const QString& result : album) {
        const QMap<QString, QString> texts = UserTexts(result);
        CheckFormat(texts, {kTrackGain, kTrackPeak, kAlbumGain, kAlbumPeak});
        const std::optional<double> loudness = FfmpegLoudness({result});
        QVERIFY(loudness);
        QVERIFY2(qAbs(GainOf(texts[kTrackGain]) - (-18 - *loudness)) < kAgreement,
                 qPrintable(result + u' ' + texts[kTrackGain]));
        loudestPeak = std::max(loudestPeak, texts[kTrackPeak]);
    }
    // A sine at -23 dBFS in both channels reads -23 LUFS.
    const QString quietGain = UserTexts(album[2])[kTrackGain];
    QVERIFY2(qAbs(GainOf(quietGain) - 5.0) < kAgreement, qPrintable(quietGain));
    const std::optional<double> together = FfmpegLoudness(album);
    QVERIFY(together);
    const QMap<QString, QString> first = UserTexts(album[0]);
    QVERIFY2(qAbs(GainOf(first[kAlbumGain]) - (-18 - *together)) < kAgreement,
             qPrintable(first[kAlbumGain]));
    QCOMPARE(first[kAlbumPeak], loudestPeak);
    for (const QString& result : album) {
        QCOMPARE(UserTexts(result)[kAlbumGain], first[kAlbumGain]);
        QCOMPARE(UserTexts(result)[kAlbumPeak], first[kAlbumPeak]);
    }
    // An album of one is its track.
    const QMap<QString, QString> single = UserTexts(out.filePath("B/d.mp3"));
    QCOMPARE(single[kAlbumGain], single[kTrackGain]);
    QCOMPARE(single[kAlbumPeak], single[kTrackPeak]);
    QCOMPARE(PartialOutputs(out.filePath("A")), QStringList());
    QCOMPARE(QDir(out.filePath("A")).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
}

void TestReplayGain::withoutTheOptionOnlyTheTagsDiffer() {
    QTemporaryDir in, plain, measured;
    const QString source = SineIn(in.path(), "tone.wav", -12, 3);
    QVERIFY(RunCli({"-o", plain.path(), source}).status == 0);
    QVERIFY(RunCli({"--replaygain", "-o", measured.path(), source}).status == 0);
    const QString withoutIt = plain.filePath("tone.mp3");
    const QString withIt = measured.filePath("tone.mp3");
    QVERIFY(UserTexts(withoutIt).isEmpty());
    QCOMPARE(UserTexts(withIt).keys(),
             (QStringList{kAlbumGain, kAlbumPeak, kTrackGain, kTrackPeak}));
    const QByteArray audio = AudioBytes(withoutIt);
    QVERIFY(audio.size() > 10000);
    QCOMPARE(AudioBytes(withIt), audio);
}

// Ctrl-C with one file of a folder saved and two in hand: the saved one
// keeps its track's values and gets no album's, and nothing is left behind.
void TestReplayGain::stoppedRunWritesNoAlbumValues() {
    QTemporaryDir in, out;
    const QString done = SineIn(in.path(), "a-short.wav", -14, 1);
    QStringList arguments{"--replaygain", "-j", "2", "-o", out.path(), done};
    for (int i = 0; i < 2; ++i) {
        const QString path = in.filePath(QStringLiteral("long%1.wav").arg(i));
        QVERIFY(MakeSilence(path, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
        arguments << path;
    }
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    cli.start(QStringLiteral(SONVALE_CLI), arguments);
    QVERIFY(cli.waitForStarted());
    const QString saved = out.filePath("a-short.mp3");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(saved), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(PartialOutputs(out.path()).size(), 2, 30000);
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 130);
    CheckStoppedFolder(out.path(), saved);
}

// Ctrl-C while a long result is measured: the program is gone at once, its
// workers with it, the result unsaved, and its folder gets no album values.
void TestReplayGain::ctrlCStopsAMeasurementAtOnce() {
    QTemporaryDir in, out;
    const QString done = SineIn(in.path(), "a-short.wav", -14, 1);
    const QString longer = in.filePath(QStringLiteral("long.wav"));
    QVERIFY(MakeSilence(longer, {"-r", "8000", "-c", "1", "-b", "8"}, kLongSeconds));
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    cli.start(QStringLiteral(SONVALE_CLI),
              {"--replaygain", "-j", "2", "-o", out.path(), done, longer});
    QVERIFY(cli.waitForStarted());
    const qint64 program = cli.processId();
    const QString saved = out.filePath("a-short.mp3");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(saved), 60000);
    // The short file's measurement ends as it is saved; the next is the long one's.
    QTRY_COMPARE_WITH_TIMEOUT(ThreadsNamed(program, kThreadName), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(ThreadsNamed(program, kThreadName), 1, 120000);
    const QList<int> workers = ChildProcessesOf(program);
    QVERIFY(!workers.isEmpty());
    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(program), SIGINT);
    QVERIFY(cli.waitForFinished(30000));
    const qint64 took = clock.elapsed();
    QVERIFY2(took < kPromptExitMilliseconds, qPrintable(QString::number(took)));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 130);
    const QString errors = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("stopped")), qPrintable(errors));
    for (const int worker : workers) QTRY_VERIFY(!IsRunningProcess(worker));
    CheckStoppedFolder(out.path(), saved);
}

// With -j 2, two long results are measured at the same time, each on its
// own thread, and their values are those of one measured alone.
namespace {

// Runs the program to its end, counting the most threads it measured with at once.
int MostMeasuredAtOnce(QProcess& cli, const QProcessEnvironment& environment,
                       const QStringList& arguments) {
    cli.setProcessEnvironment(environment);
    cli.start(QStringLiteral(SONVALE_CLI), arguments);
    if (!cli.waitForStarted()) return -1;
    int most = 0;
    while (cli.state() != QProcess::NotRunning) {
        most = std::max(most, ThreadsNamed(cli.processId(), kThreadName));
        cli.waitForFinished(20);
    }
    return most;
}

}  // namespace

// With -j 2, two long results are measured at the same time, each on its
// own thread, and their values are those of one measured alone; so are two
// results skipped as done before.
void TestReplayGain::resultsAreMeasuredSideBySide() {
    QTemporaryDir in, out, alone;
    QStringList sources;
    for (const QString& name : {QStringLiteral("x.wav"), QStringLiteral("y.wav")})
        sources << SineIn(in.path(), name, -21, kLongSeconds / 2);
    const QStringList arguments =
        QStringList{"--replaygain", "-j", "2", "-o", out.path()} + sources;
    QProcess cli;
    QCOMPARE(MostMeasuredAtOnce(cli, Environment(), arguments), 2);
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QVERIFY2(cli.exitCode() == 0, qPrintable(QString::fromLocal8Bit(cli.readAllStandardError())));
    // Dithered apart by SoX, the two sources differ in their last bits only.
    const QMap<QString, QString> first = UserTexts(out.filePath("x.mp3"));
    const QMap<QString, QString> second = UserTexts(out.filePath("y.mp3"));
    CheckFormat(first, {kTrackGain, kTrackPeak, kAlbumGain, kAlbumPeak});
    QCOMPARE(second[kAlbumGain], first[kAlbumGain]);
    QCOMPARE(first[kAlbumPeak], std::max(first[kTrackPeak], second[kTrackPeak]));
    QVERIFY(RunCli({"--replaygain", "-o", alone.path(), sources[0]}).status == 0);
    const QMap<QString, QString> measuredAlone = UserTexts(alone.filePath("x.mp3"));
    QCOMPARE(measuredAlone[kTrackGain], first[kTrackGain]);
    QCOMPARE(measuredAlone[kTrackPeak], first[kTrackPeak]);
    QProcess again;
    QCOMPARE(MostMeasuredAtOnce(again, Environment(), QStringList{"--skip-existing"} + arguments),
             2);
    const QString said = QString::fromLocal8Bit(again.readAllStandardError());
    QVERIFY2(again.exitCode() == 0 && said.contains(QStringLiteral("2 skipped")), qPrintable(said));
    QCOMPARE(UserTexts(out.filePath("x.mp3")), first);
    QCOMPARE(UserTexts(out.filePath("y.mp3")), second);
}

// A run resumed with --skip-existing measures the results done before and
// gives them their values; they keep their permissions, and a file of the
// user's beside them is left as it was.
void TestReplayGain::resultsSkippedAsDoneJoinTheirAlbum() {
    QTemporaryDir in, out;
    const QString loud = SineIn(in.path(), "x.wav", -9, 3);
    const QString quiet = SineIn(in.path(), "y.wav", -15, 3);
    QVERIFY(::chmod(QFile::encodeName(loud).constData(), 0640) == 0);
    QVERIFY(RunCli({"-o", out.path(), loud, quiet}).status == 0);
    const QString own = out.filePath("notes.txt");
    WriteFile(own, "the user's own");
    const QByteArray audio = AudioBytes(out.filePath("x.mp3"));
    const Finished again =
        RunCli({"--replaygain", "--skip-existing", "-o", out.path(), loud, quiet});
    QVERIFY2(again.status == 0, qPrintable(again.errors));
    QVERIFY2(again.errors.contains(QStringLiteral("2 skipped")), qPrintable(again.errors));
    const QStringList results{out.filePath("x.mp3"), out.filePath("y.mp3")};
    const std::optional<double> together = FfmpegLoudness(results);
    QVERIFY(together);
    for (const QString& result : results) {
        const QMap<QString, QString> texts = UserTexts(result);
        CheckFormat(texts, {kTrackGain, kTrackPeak, kAlbumGain, kAlbumPeak});
        QVERIFY2(qAbs(GainOf(texts[kAlbumGain]) - (-18 - *together)) < kAgreement,
                 qPrintable(texts[kAlbumGain]));
        QVERIFY2(qAbs(GainOf(texts[kTrackGain]) - (-18 - *FfmpegLoudness({result}))) < kAgreement,
                 qPrintable(texts[kTrackGain]));
    }
    QCOMPARE(AudioBytes(results[0]), audio);
    struct stat info {};
    QVERIFY(::stat(QFile::encodeName(results[0]).constData(), &info) == 0);
    QCOMPARE(info.st_mode & 0777, 0640u);
    QCOMPARE(FileBytes(own), QByteArray("the user's own"));
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{"notes.txt", "x.mp3", "y.mp3"}));
    // Their origin stays on them: a third run still takes them as done.
    const Finished third = RunCli({"--skip-existing", "-o", out.path(), loud, quiet});
    QVERIFY2(third.errors.contains(QStringLiteral("2 skipped")), qPrintable(third.errors));
}

// A file of the folder that cannot be converted ends the run with 1, and
// the album is what the folder's results hold.
void TestReplayGain::aFailedFileIsLeftOutOfItsAlbum() {
    QTemporaryDir in, out;
    const QString good = SineIn(in.path(), "good.wav", -12, 2);
    const QString bad = in.filePath("bad.wav");
    WriteFile(bad, "not audio at all");
    const Finished run = RunCli({"--replaygain", "-o", out.path(), bad, good});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.errors.contains(QStringLiteral("1 converted, 1 failed")), qPrintable(run.errors));
    const QMap<QString, QString> texts = UserTexts(out.filePath("good.mp3"));
    CheckFormat(texts, {kTrackGain, kTrackPeak, kAlbumGain, kAlbumPeak});
    QCOMPARE(texts[kAlbumGain], texts[kTrackGain]);
    QCOMPARE(texts[kAlbumPeak], texts[kTrackPeak]);
}

QTEST_GUILESS_MAIN(TestReplayGain)
#include "tst_replaygain.moc"

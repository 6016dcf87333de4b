// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's own engine: SoX's library and FFmpeg's in worker
// processes, held to the programs' results.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>
#include <limits>

#include "base/sourcefile.h"
#include "convert/ffmpegprobe.h"
#include "convert/filepipeline.h"
#include "convert/sox.h"
#include "convert/toolcommand.h"
#include "engines/pool/avprobe.h"
#include "engines/pool/poolengine.h"
#include "engines/pool/workerpool.h"
#include "media/audiofacts.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// The outcome of one CLI run; a status of -1 means the run did not finish in time or did not exit
// normally.
struct Run {
    int status = -1;
    QString errors;
    QByteArray output = {};
};

// With a non-empty prefix, its first element is the program started and the rest of the prefix
// plus the CLI go before the arguments; for example, {"env","-i"} starts env with -i, SONVALE_CLI
// and the arguments. The prefix is taken by value because takeFirst changes it.
Run RunCli(const QStringList& arguments, const QString& program = QStringLiteral(SONVALE_CLI),
           QStringList prefix = {}) {
    QProcess cli;
    cli.start(prefix.isEmpty() ? program : prefix.takeFirst(),
              prefix.isEmpty() ? arguments : prefix + QStringList{program} + arguments);
    // After 180 seconds without finishing, a default Run comes back: status -1 and nothing
    // captured.
    if (!cli.waitForFinished(180000)) return {};
    // The exit code is used only for a normal exit; a crash reads as -1.
    return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
            QString::fromLocal8Bit(cli.readAllStandardError()), cli.readAllStandardOutput()};
}

// An MP3 without its tags and its Info frame: what the converter wrote,
// before the source's tags were put around it and the frame that makes it
// gapless before it.
QByteArray AudioFrames(QByteArray mp3) {
    // An ID3v2 header is 10 bytes, and bytes 6 to 9 hold the tag size seven bits at a time; bytes
    // 00 00 02 01 give 2*128+1 = 257, so 267 bytes come off the front.
    if (mp3.startsWith("ID3") && mp3.size() > 10) {
        const qsizetype size =
            (mp3[6] & 0x7f) << 21 | (mp3[7] & 0x7f) << 14 | (mp3[8] & 0x7f) << 7 | (mp3[9] & 0x7f);
        mp3.remove(0, 10 + size);
    }
    // An ID3v1 tag is the last 128 bytes and starts with "TAG".
    if (mp3.size() >= 128 && mp3.mid(mp3.size() - 128, 3) == "TAG") mp3.chop(128);
    return WithoutInfoFrame(mp3);
}

// The worker among `program`'s children that has `file` open.
int WorkerWith(int program, const QString& file) {
    // Scans every numeric entry under /proc, one process at a time.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // The command name in /proc/<pid>/stat is enclosed in parentheses and may hold spaces, so
        // fields are counted from after the last ')': field 0 is the state and field 1 the parent
        // pid.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toInt() != program) continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
        // Each entry under /proc/<pid>/fd is a link to what that descriptor has open; a child
        // whose link points at the file is returned.
        for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System))
            if (QFileInfo(fds + u'/' + fd).symLinkTarget() == file) return pid;
    }
    // 0 when no child has the file open yet; callers poll until they get a positive pid.
    return 0;
}

// The order as the engine gives it, with the source's descriptor; a name
// where nothing is reads as an empty file.
WorkOrder ProbeOf(const QString& source) {
    WorkOrder order{WorkOrder::Kind::Probe, QFile::encodeName(source)};
    // A missing source opens /dev/null instead, so the worker reads an empty file.
    const QByteArray opened = QFile::exists(source) ? QFile::encodeName(source) : "/dev/null";
    const int fd = ::open(opened.constData(), O_RDONLY | O_CLOEXEC);
    // The order keeps what DuplicateDescriptor returns, and the descriptor opened here is closed
    // straight after.
    order.sourceFile = DuplicateDescriptor(fd);
    ::close(fd);
    return order;
}

// The socket's bytes written out by hand: big-endian numbers, fields with
// their length in front, flags before what may be left out.
QByteArray Number(quint32 number) {
    // Four bytes, most significant first: 128 becomes 00 00 00 80.
    QByteArray bytes(4, '\0');
    qToBigEndian(number, bytes.data());
    return bytes;
}
QByteArray WideNumber(quint64 number) {
    // The high word comes first, then the low word: 1 << 30 becomes 00 00 00 00 40 00 00 00.
    return Number(quint32(number >> 32)) + Number(quint32(number));
}
// Field puts a field's length in front of it, so "in.wav" becomes 00 00 00 06 followed by its six
// bytes; Framed does the same for a whole message.
QByteArray Field(const QByteArray& field) { return Number(quint32(field.size())) + field; }
QByteArray Framed(const QByteArray& payload) { return Number(quint32(payload.size())) + payload; }

// Flag bytes: 0 for a part left out, 1 for a part that follows.
const QByteArray kAbsent(1, '\0');
const QByteArray kPresent(1, '\1');

// An order to convert in.wav to out.mp3 at 128 kbit/s, 48 kHz, two channels;
// the parts after the paths as given.
QByteArray OrderBytes(const QByteArray& kind, const QByteArray& target, const QByteArray& budget) {
    // Layout: a length frame around the kind byte, the source and output fields, the target bytes
    // and the budget bytes.
    return Framed(kind + Field("in.wav") + Field("out.mp3") + target + budget);
}
// Sixteen bytes: the encoding letter at 0, the bit rate at 1 to 4, a flag at 5, the rate at 6 to
// 9, a flag at 10, the channels at 11 to 14 and the guard byte at 15. The rows below cut it at
// these offsets.
const QByteArray kTarget =
    "B" + Number(128) + kPresent + Number(48000) + kPresent + Number(2) + "U";
// The budget is present and is 1 GiB, 1073741824 bytes, as a 64-bit number.
const QByteArray kBudget = kPresent + WideNumber(1 << 30);

// A conversion's report, with what it read as given.
QByteArray ReportBytes(const QByteArray& kbps, const QByteArray& messages, const QByteArray& read) {
    // Status 0 comes first, then the given parts, then a 64-bit count of clipped samples set to
    // zero.
    return Framed(Number(0) + kbps + messages + read + WideNumber(0));
}
// Samples read, channels, rate, and the frames given the encoder.
const QByteArray kRead = kPresent + WideNumber(88200) + Number(2) +
                         WideNumber(std::bit_cast<quint64>(44100.0)) + WideNumber(44100);

// What taking a message off a buffer gave.
template <typename Message>
QString Taking(const Expected<std::optional<Message>>& taken) {
    // Sorts the three outcomes: a failure, a whole message, or a buffer that does not hold enough
    // yet.
    if (!taken) return QStringLiteral("a failure");
    return taken->has_value() ? QStringLiteral("a message") : QStringLiteral("nothing yet");
}

// The length of the first part of a message that is taken for more than
// nothing yet; nothing when every part is.
template <typename Message>
std::optional<qsizetype> PartTakenForMore(const QByteArray& bytes,
                                          Expected<std::optional<Message>> (*take)(QByteArray&)) {
    // Tries every prefix from empty up to one byte short of the whole; a 30-byte message is tried
    // at lengths 0 through 29. Each try uses a fresh copy, because take may consume from its
    // buffer.
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        QByteArray part = bytes.left(cut);
        if (Taking(take(part)) != QStringLiteral("nothing yet")) return cut;
    }
    return std::nullopt;
}

// Loud sources: a square wave's overshoot and a high tone's peaks between
// samples clip when resampled from 44.1 to 48 kHz; a quiet tone does not.
const QStringList kLoudSquare{"-r", "44100", "-c", "2", "-b", "16"};
// Each synth list is the effect name followed by its settings; MakeSynth puts the length in after
// the first word.
const QStringList kSquareSynth{"synth", "square", "1000", "gain", "-n", "-0.1"};
const QStringList kHighToneSynth{"synth", "sine", "11000", "gain", "-n", "-0.1"};
const QStringList kQuietSynth{"synth", "sine", "440", "gain", "-n", "-6"};

// A source made by SoX's synth, `seconds` long.
bool MakeSynth(const QString& path, const QStringList& format, const QStringList& synth,
               double seconds) {
    QStringList effects = synth;
    // The length goes straight after "synth", for example {"synth", "1.5", "square", "1000", ...}.
    effects.insert(1, QString::number(seconds));
    // "-n" gives SoX no input file, so the synth effect alone makes the audio.
    return RunTool(QStringLiteral("sox"),
                   QStringList{"-n"} + format + QStringList{path} + effects) == 0;
}

// What the sox program wrote and said, converting `source` as `target` says.
struct ProgramRun {
    // Left empty when the program exits with anything other than 0.
    QByteArray bytes;
    // What the sox program said, which SoxClippedSamples and SoxGuardCut later read.
    QByteArray said;
};
ProgramRun RunSoxProgram(const QString& source, const ConverterTarget& target,
                         const QString& output) {
    ProgramRun run;
    if (RunTool(QStringLiteral("sox"), SoxArguments(source, target, output), &run.said) == 0)
        run.bytes = FileBytes(output);
    return run;
}

}  // namespace

class TestPool : public QObject {
    Q_OBJECT
  private slots:
    void byteForByteTheSoxProgramsResult_data();
    void byteForByteTheSoxProgramsResult();
    void clippingIsCountedAndGuardedAsByTheProgram_data();
    void clippingIsCountedAndGuardedAsByTheProgram();
    void clippedFilesAreConvertedAgainQuieter_data();
    void clippedFilesAreConvertedAgainQuieter();
    void probeAgreesWithTheFfmpegProgram_data();
    void probeAgreesWithTheFfmpegProgram();
    void fileTheLibraryCannotOpenFailsAsWithTheProgram();
    void probeWithoutRateSaysWhyInFfmpegsWords_data();
    void probeWithoutRateSaysWhyInFfmpegsWords();
    void workerKilledMidFileFailsOnlyItsFile();
    void workersDieWithTheProgram();
    void workerLostWhileIdleCostsNoOrder();
    void noWorkerToBeHadFailsWhatWaits();
    void missingMp3PluginFallsBackToTheProgram();
    void manyShortFilesKeepTheirNamesAndLengths();
    void probeLibraryFollowsNoPlaylist_data();
    void probeLibraryFollowsNoPlaylist();
    void reportsCrossTheSocketWhole_data();
    void reportsCrossTheSocketWhole();
    void ordersCrossTheSocketWhole_data();
    void ordersCrossTheSocketWhole();
    void longMessagesKeepTheirLastLines();
    void unreadableMessagesFailAtOnce_data();
    void unreadableMessagesFailAtOnce();
    void secondsReadAreCountedNotTakenFromTheHeader_data();
    void secondsReadAreCountedNotTakenFromTheHeader();

  private:
    QTemporaryDir m_dir;
};

void TestPool::byteForByteTheSoxProgramsResult_data() {
    // A trailing "mp3" or "flac" is not an option: the test takes it off and uses it as the
    // source's extension.
    QTest::addColumn<QStringList>("kind");  // SoX's output options, "mp3" or "flac" last
    QTest::addColumn<QStringList>("cliOptions");
    // What the sox program is given between the source and the output.
    QTest::addColumn<QStringList>("soxOptions");
    struct Kind {
        const char* name;
        QStringList options;
        // What keeping its own rate and channels asks of SoX: an MP3 holds
        // at most 48 kHz and two channels.
        QStringList keeping = {};
    };
    const QList<Kind> kinds{
        {"44.1 kHz 16-bit stereo", {"-r", "44100", "-c", "2", "-b", "16"}},
        {"48 kHz 16-bit stereo", {"-r", "48000", "-c", "2", "-b", "16"}},
        {"96 kHz 24-bit stereo", {"-r", "96000", "-c", "2", "-b", "24"}, {"-r", "48000"}},
        {"8 kHz 8-bit mono", {"-r", "8000", "-c", "1", "-b", "8"}},
        {"6 channels", {"-r", "48000", "-c", "6", "-b", "16"}, {"-c", "2"}},
        {"float", {"-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32"}},
        {"mp3", {"-r", "44100", "-c", "2", "mp3"}},
        {"flac", {"-r", "44100", "-c", "2", "flac"}},
    };
    // The default target: two channels at 48 kHz, matching the window row in
    // ordersCrossTheSocketWhole_data.
    const QStringList window{"-c", "2", "-r", "48000"};
    for (const Kind& kind : kinds) {
        // Each source kind is tried at four constant rates, each given to SoX as the same number
        // after -C.
        for (const char* rate : {"32", "128", "144", "320"})
            QTest::addRow("%s, %s", kind.name, rate)
                << kind.options << QStringList{"-b", rate} << window + QStringList{"-C", rate};
        // The CLI's V2 is paired with SoX's -C -2; a negative compression value asks SoX for that
        // VBR quality.
        QTest::addRow("%s, V2", kind.name)
            << kind.options << QStringList{"-b", "V2"} << window + QStringList{"-C", "-2"};
        // With rate and channels kept, SoX gets only the kind's own adjustments: none for most
        // kinds, -r 48000 for the 96 kHz source and -c 2 for six channels.
        QTest::addRow("%s, V4, own rate and channels", kind.name)
            << kind.options
            << QStringList{"-b", "V4", "--sample-rate", "keep", "--channels", "keep"}
            << kind.keeping + QStringList{"-C", "-4"};
    }
    QTest::newRow("44.1 kHz, V0") << kinds[0].options << QStringList{"-b", "V0"}
                                  << window + QStringList{"-C", "0"};
    QTest::newRow("flac, V9") << kinds[7].options << QStringList{"-b", "V9"}
                              << window + QStringList{"-C", "-9"};
    // An explicit rate and channel count go to SoX in place of the window.
    QTest::newRow("44.1 kHz, mono at 22.05 kHz, 64")
        << kinds[0].options << QStringList{"-b", "64", "--sample-rate", "22050", "--channels", "1"}
        << QStringList{"-c", "1", "-r", "22050", "-C", "64"};
}

void TestPool::byteForByteTheSoxProgramsResult() {
    QFETCH(QStringList, kind);
    QFETCH(QStringList, cliOptions);
    QFETCH(QStringList, soxOptions);
    QTemporaryDir work;
    QString extension = QStringLiteral("wav");
    // Only the extension is taken off; MakeTone then sees SoX options alone.
    if (kind.last() == QStringLiteral("mp3") || kind.last() == QStringLiteral("flac"))
        extension = kind.takeLast();
    const QString source = work.filePath(QStringLiteral("source.") + extension);
    QVERIFY(MakeTone(source, kind, 1.3));
    const QString byProgram = work.filePath(QStringLiteral("program.mp3"));
    // The reference result. --no-glob makes SoX take each path literally, and an empty --comment
    // keeps SoX from adding a comment of its own.
    QCOMPARE(
        RunTool(QStringLiteral("sox"), QStringList{"--no-glob", source} + soxOptions +
                                           QStringList{"--comment", "", "--no-glob", byProgram}),
        0);
    QByteArrayList results;
    // results[0] comes from the pool engine and results[1] from the process engine; both are
    // compared with the program below.
    for (const char* engine : {"pool", "process"}) {
        const QString out = work.filePath(QLatin1String(engine));
        QVERIFY(QDir().mkpath(out));
        const Run run =
            RunCli(QStringList{"--engine", engine, "-q", "-o", out, source} + cliOptions);
        QCOMPARE(run.status, 0);
        // The output is named after the source, with .mp3 in place of its extension.
        results << FileBytes(out + QStringLiteral("/source.mp3"));
    }
    const QByteArray program = FileBytes(byProgram);
    QVERIFY(!program.isEmpty());
    // The same converted bytes as the program's; with the source's tags
    // (SoX's own FLAC writer leaves one) and the Info frame around them, the
    // same file as the engine that runs the program.
    QVERIFY(AudioFrames(results[0]) == program);
    QVERIFY(AudioFrames(results[1]) == program);
    // Only the workers count what SoX decodes of an MP3 source, which the
    // program's result needs for its Info frame.
    if (extension != QStringLiteral("mp3")) QVERIFY(results[0] == results[1]);
}

void TestPool::clippingIsCountedAndGuardedAsByTheProgram_data() {
    QTest::addColumn<QStringList>("format");
    QTest::addColumn<QStringList>("synth");
    QTest::addColumn<bool>("clips");
    QTest::newRow("square wave") << kLoudSquare << kSquareSynth << true;
    QTest::newRow("11 kHz tone, mono")
        << QStringList{"-r", "44100", "-c", "1", "-b", "16"} << kHighToneSynth << true;
    QTest::newRow("quiet tone") << kLoudSquare << kQuietSynth << false;
}

void TestPool::clippingIsCountedAndGuardedAsByTheProgram() {
    QFETCH(QStringList, format);
    QFETCH(QStringList, synth);
    QFETCH(bool, clips);
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("source.wav"));
    QVERIFY(MakeSynth(source, format, synth, 1.0));
    ConverterTarget guarded;
    guarded.guardedAgainstClipping = true;
    // Each source is converted twice: once with the default target and once guarded against
    // clipping.
    for (const ConverterTarget& target : {ConverterTarget{}, guarded}) {
        const ProgramRun program =
            RunSoxProgram(source, target, work.filePath(QStringLiteral("program.mp3")));
        QVERIFY(!program.bytes.isEmpty());
        const QString byLibrary = work.filePath(QStringLiteral("library.mp3"));
        const SoxLibraryRun library =
            ConvertWithSoxLibrary(QFile::encodeName(source).constData(),
                                  QFile::encodeName(byLibrary).constData(), target);
        QCOMPARE(library.status, 0);
        // The library's counters tell what the program's warnings do, and the
        // guard makes the same bytes in both.
        QCOMPARE(quint64(library.clippedSamples), SoxClippedSamples(program.said));
        QVERIFY(FileBytes(byLibrary) == program.bytes);
        if (!target.guardedAgainstClipping) {
            QCOMPARE(library.clippedSamples > 0, clips);
            continue;
        }
        // Guarded, nothing clips, and the gain left out is the same.
        QCOMPARE(library.clippedSamples, uint64_t(0));
        // SoxGuardCut reads the gain reduction from messages; the library and the program must
        // report the same reduction.
        const double cut = SoxGuardCut(QByteArray::fromStdString(library.messages));
        QCOMPARE(cut, SoxGuardCut(program.said));
        QCOMPARE(cut > 0, clips);
    }
}

void TestPool::clippedFilesAreConvertedAgainQuieter_data() {
    QTest::addColumn<QStringList>("synth");
    QTest::addColumn<QString>("clipping");  // --clipping, or empty for the default
    QTest::newRow("reduced by default") << kSquareSynth << QString();
    QTest::newRow("kept") << kSquareSynth << QStringLiteral("keep");
    QTest::newRow("quiet, reduced") << kQuietSynth << QStringLiteral("reduce");
}

void TestPool::clippedFilesAreConvertedAgainQuieter() {
    QFETCH(QStringList, synth);
    QFETCH(QString, clipping);
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("loud.wav"));
    QVERIFY(MakeSynth(source, kLoudSquare, synth, 1.5));
    const ProgramRun plain =
        RunSoxProgram(source, ConverterTarget{}, work.filePath(QStringLiteral("plain.mp3")));
    ConverterTarget guarded;
    guarded.guardedAgainstClipping = true;
    const ProgramRun quieter =
        RunSoxProgram(source, guarded, work.filePath(QStringLiteral("guarded.mp3")));
    const quint64 clipped = SoxClippedSamples(plain.said);
    // Any value but "keep", including the empty default and "reduce", converts a clipping file
    // again more quietly.
    const bool reduced = clipped > 0 && clipping != QStringLiteral("keep");
    QStringList expectedNotes;
    // The quiet row never clips, so it expects no notes at all.
    if (clipped > 0 && reduced)
        expectedNotes << QuieterNote(clipped, SoxGuardCut(quieter.said), 0);
    else if (clipped > 0)
        expectedNotes << ClippingNote(clipped);
    // Guards the fixtures themselves: the square wave clips and the quiet tone does not.
    QCOMPARE(clipped > 0, synth == kSquareSynth);
    QByteArrayList results;
    for (const char* engine : {"pool", "process"}) {
        const QString out = work.filePath(QLatin1String(engine));
        QVERIFY(QDir().mkpath(out));
        QStringList arguments{"--engine", engine, "--json", "-q", "-o", out, source};
        if (!clipping.isEmpty()) arguments << QStringLiteral("--clipping") << clipping;
        const Run run = RunCli(arguments);
        QCOMPARE(run.status, 0);
        const QJsonObject file =
            QJsonDocument::fromJson(run.output)[QStringLiteral("files")][0].toObject();
        QCOMPARE(file[QStringLiteral("status")].toString(), QStringLiteral("converted"));
        QStringList notes;
        for (const QJsonValue& note : file[QStringLiteral("notes")].toArray())
            notes << note.toString();
        QCOMPARE(notes, expectedNotes);
        // Nothing but the result is left in the folder.
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{QStringLiteral("loud.mp3")});
        results << FileBytes(out + QStringLiteral("/loud.mp3"));
    }
    QVERIFY(results[0] == results[1]);
    // Without tags and Info frame, the engines' result is the guarded program's bytes when reduced
    // and the plain ones otherwise.
    QVERIFY(AudioFrames(results[0]) == (reduced ? quieter.bytes : plain.bytes));
    if (reduced) {
        QVERIFY(expectedNotes[0].startsWith(QStringLiteral("converted ")));
        QVERIFY(!expectedNotes[0].startsWith(QStringLiteral("converted 0.0 dB")));
        QVERIFY(expectedNotes[0].endsWith(QStringLiteral("the conversion clipped %1 samples")
                                              .arg(QLocale(QLocale::English).toString(clipped))));
    }
}

void TestPool::probeAgreesWithTheFfmpegProgram_data() {
    QTest::addColumn<QStringList>("making");  // FFmpeg's output options, or "empty", "tag"
    QTest::addColumn<QString>("name");
    QTest::newRow("CBR MP3") << QStringList{"-c:a", "libmp3lame", "-b:a", "128k"} << "a.mp3";
    QTest::newRow("VBR MP3") << QStringList{"-c:a", "libmp3lame", "-q:a", "2"} << "a.mp3";
    QTest::newRow("16-bit WAV") << QStringList{"-c:a", "pcm_s16le"} << "a.wav";
    QTest::newRow("24-bit WAV") << QStringList{"-c:a", "pcm_s24le"} << "a.wav";
    QTest::newRow("FLAC") << QStringList{} << "a.flac";
    QTest::newRow("Ogg Vorbis") << QStringList{"-c:a", "libvorbis"} << "a.ogg";
    // Tags that read as FFmpeg's lines choose neither figure.
    QTest::newRow("Ogg FLAC, tags like FFmpeg's lines")
        << QStringList{"-c:a",      "flac",
                       "-metadata", "title=Live take, Audio: vorbis, 44100 Hz, stereo, 8 kb/s",
                       "-metadata", "Duration: 00:00:01.00, start: 0.000000, bitrate=8 kb/s"}
        << "a.ogg";
    QTest::newRow("tag only") << QStringList{"tag"} << "a.mp3";
    QTest::newRow("empty") << QStringList{"empty"} << "a.mp3";
    QTest::newRow("not audio") << QStringList{"text"} << "a.wav";
}

void TestPool::probeAgreesWithTheFfmpegProgram() {
    QFETCH(QStringList, making);
    QFETCH(QString, name);
    QTemporaryDir work;
    const QString source = work.filePath(name);
    // Three special rows write files by hand; every other row has FFmpeg render a two-second
    // stereo 440 Hz sine with the row's output options.
    if (making == QStringList{"empty"})
        WriteFile(source, {});
    else if (making == QStringList{"text"})
        WriteFile(source, "not audio");
    else if (making == QStringList{"tag"})
        WriteFile(source, QByteArray("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) +
                              QByteArray("TIT2\x00\x00\x00\x00\x00\x00", 10));
    else
        QCOMPARE(RunTool(QStringLiteral("ffmpeg"),
                         QStringList{"-v", "error", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=2", "-ac", "2"} +
                             making + QStringList{source}),
                 0);
    QByteArray description;
    // ffmpeg given only an input prints its description of the file; its exit status is not
    // checked, since only the text matters.
    RunTool(QStringLiteral("ffmpeg"), {"-i", source}, &description);
    const QString byProgram = ParseProbeOutput(description);
    const Expected<int, NoBitRate> kbps =
        ProbeBitrateWithLibrary(QFile::encodeName(source).constData());
    // The library's rate must equal the figure ParseProbeOutput took from the program's text, and
    // both must be empty when there is none.
    QCOMPARE(kbps ? QString::number(*kbps) : QString(), byProgram);
    if (!kbps) QVERIFY(!kbps.Reason().isEmpty());
    if (kbps) QVERIFY(*kbps > 0);
}

void TestPool::fileTheLibraryCannotOpenFailsAsWithTheProgram() {
    QTemporaryDir work;
    const QString text = work.filePath(QStringLiteral("notes.wav"));
    WriteFile(text, "not audio");
    QStringList reasons;
    for (const char* engine : {"pool", "process"}) {
        const QString out = work.filePath(QLatin1String(engine));
        QVERIFY(QDir().mkpath(out));
        const Run run = RunCli({"--engine", engine, "-o", out, text});
        QCOMPARE(run.status, 1);
        // Takes the text after the first "failed: " up to the end of its line, the file's path and
        // reason.
        reasons << run.errors.section(QStringLiteral("failed: "), 1, 1).section(u'\n', 0, 0);
        // A failed conversion leaves no output, not even a hidden one.
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
    QCOMPARE(reasons[0], QStringLiteral("%1 (not a WAV file (no RIFF header))").arg(text));
    QCOMPARE(reasons[1], reasons[0]);
}

void TestPool::probeWithoutRateSaysWhyInFfmpegsWords_data() {
    QTest::addColumn<QByteArray>("content");
    // An empty file is turned away before a worker reads it.
    QTest::addColumn<bool>("refusedUnread");
    QTest::newRow("text") << QByteArray("not audio") << false;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("tag only") << QByteArray("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) +
                                     QByteArray("TIT2\x00\x00\x00\x00\x00\x00", 10)
                              << false;
}

// The worker's reason for finding no rate reaches the file's failure.
void TestPool::probeWithoutRateSaysWhyInFfmpegsWords() {
    QFETCH(QByteArray, content);
    QFETCH(bool, refusedUnread);
    const QString source = m_dir.filePath(QStringLiteral("no-rate.mp3"));
    WriteFile(source, content);
    // Read as the worker reads it: through the descriptor.
    const Expected<SourceFile> opened = SourceFile::Open(source);
    QVERIFY(opened);
    const Expected<int, NoBitRate> here =
        ProbeBitrateWithLibrary(QFile::encodeName(opened->ReadPath()).constData());
    QVERIFY(!here);
    QVERIFY(!here.Reason().isEmpty());
    const Outcome loaded = LoadWorkerLibraries();
    QVERIFY2(loaded, qPrintable(loaded.Reason()));
    // An engine with a single worker.
    PoolEngine engine(1);
    std::unique_ptr<ProbeTask> probe = engine.Probe(*opened);
    std::optional<Expected<int>> ended;
    connect(probe.get(), &ProbeTask::Ended, this, [&](const Expected<int>& rate) { ended = rate; });
    probe->Start();
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 20000);
    QVERIFY(!ended->HasValue());
    // The empty file fails with its own reason; the others carry the library's reason together
    // with the path.
    QCOMPARE(ended->Reason(),
             refusedUnread
                 ? QStringLiteral("the file is empty")
                 : QStringLiteral("FFmpeg found no bit rate in %1: %2").arg(source, here.Reason()));
}

void TestPool::workerKilledMidFileFailsOnlyItsFile() {
    QTemporaryDir work;
    const QString wav = work.filePath(QStringLiteral("long.wav"));
    // 1800 seconds of 8 kHz mono 8-bit audio, about 14.4 MB, keeps one worker busy long enough to
    // be found and killed.
    QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    // Two workers, so the four short files carry on in the other worker.
    QStringList arguments{"-j", "2", "-o", work.filePath(QStringLiteral("out")), wav};
    for (int i = 0; i < 4; ++i) {
        arguments << work.filePath(QStringLiteral("short%1.wav").arg(i));
        QVERIFY(MakeTone(arguments.last(), {"-r", "8000"}, 0.5));
    }
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("out"))));
    QProcess cli;
    cli.start(QStringLiteral(SONVALE_CLI), arguments);
    QVERIFY(cli.waitForStarted());
    int worker = 0;
    // Polls until a child of the CLI has the long WAV open; that child is the worker to kill.
    QTRY_VERIFY_WITH_TIMEOUT((worker = WorkerWith(int(cli.processId()), wav)) > 0, 20000);
    ::kill(worker, SIGKILL);
    QVERIFY(cli.waitForFinished(60000));
    const QString errors = QString::fromLocal8Bit(cli.readAllStandardError());
    QCOMPARE(cli.exitCode(), 1);
    QVERIFY2(errors.contains(QStringLiteral("failed: %1 (the converter stopped unexpectedly "
                                            "(signal 9))")
                                 .arg(wav)),
             qPrintable(errors));
    // The four short files still convert; only the long one fails.
    QVERIFY2(errors.contains(QStringLiteral("4 converted, 1 failed")), qPrintable(errors));
    // The killed conversion leaves no partial output.
    QCOMPARE(PartialOutputs(work.filePath(QStringLiteral("out"))), QStringList());
}

void TestPool::workersDieWithTheProgram() {
    QTemporaryDir work;
    const QString wav = work.filePath(QStringLiteral("long.wav"));
    QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    QProcess cli;
    cli.start(QStringLiteral(SONVALE_CLI), {"-o", work.path(), wav});
    QVERIFY(cli.waitForStarted());
    int worker = 0;
    QTRY_VERIFY_WITH_TIMEOUT((worker = WorkerWith(int(cli.processId()), wav)) > 0, 20000);
    // QProcess::kill sends SIGKILL, so the CLI cannot tell its workers to stop; they must end on
    // their own.
    cli.kill();
    QVERIFY(cli.waitForFinished(20000));
    // The worker must be gone within five seconds after the program is.
    QTRY_VERIFY_WITH_TIMEOUT(!IsRunningProcess(worker), 5000);
}

void TestPool::workerLostWhileIdleCostsNoOrder() {
    WorkerPool pool(1);
    std::optional<Expected<WorkReport>> first;
    // The missing file is sent as /dev/null, so the probe succeeds without a rate.
    pool.Submit(ProbeOf(m_dir.filePath(QStringLiteral("none.wav"))), {},
                [&](const Expected<WorkReport>& report) { first = report; });
    QTRY_VERIFY_WITH_TIMEOUT(first.has_value(), 20000);
    QVERIFY(first->HasValue());
    // Exactly one worker was started, and it is the one killed next.
    const QList<int> workers = ChildProcesses();
    QCOMPARE(workers.size(), 1);
    // Killed from outside, and gone, before the pool has heard of it: the
    // next order is written to a socket nobody reads.
    ::kill(workers[0], SIGKILL);
    // Sleeps in place for up to five seconds without running the event loop.
    for (int waited = 0; IsRunningProcess(workers[0]) && waited < 5000; waited += 10)
        QThread::msleep(10);  // no events: the pool must not see the socket close
    QVERIFY(!IsRunningProcess(workers[0]));
    std::optional<Expected<WorkReport>> second;
    pool.Submit(ProbeOf(m_dir.filePath(QStringLiteral("none.wav"))), {},
                [&](const Expected<WorkReport>& report) { second = report; });
    QTRY_VERIFY_WITH_TIMEOUT(second.has_value(), 20000);
    QVERIFY2(second->HasValue(), qPrintable(second->HasValue() ? QString() : second->Reason()));
    // The second order still gets a report, with no rate since the file is empty, so the dead
    // worker cost it nothing.
    QVERIFY(!second->operator*().kbps.has_value());
}

void TestPool::noWorkerToBeHadFailsWhatWaits() {
    WorkerPool pool(2);
    QStringList reasons;
    bool started = false;
    {
        // Not one descriptor left for a worker's socket.
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // dup returns the lowest free descriptor. Setting the soft limit to that number leaves no
        // descriptor free: if 0 through 9 are open, dup gives 10, and a limit of 10 allows only 0
        // through 9.
        const int lowestFree = ::dup(0);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // Three orders for a pool of two, so at least one must wait for a worker.
        for (int i = 0; i < 3; ++i)
            pool.Submit(
                ProbeOf(m_dir.filePath(QStringLiteral("none.wav"))), [&] { started = true; },
                [&](const Expected<WorkReport>& report) {
                    reasons << (report ? QStringLiteral("a report") : report.Reason());
                });
        // The limit is restored before control returns to the event loop.
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    QVERIFY(reasons.isEmpty());  // reports come from the event loop
    QTRY_COMPARE_WITH_TIMEOUT(reasons.size(), 3, 5000);
    // The start callback never ran, since no worker began any order.
    QVERIFY(!started);
    // Each order fails with the reason it could not get a worker.
    for (const QString& reason : reasons)
        QVERIFY2(reason.startsWith(QStringLiteral("cannot start a worker: ")), qPrintable(reason));
}

void TestPool::missingMp3PluginFallsBackToTheProgram() {
    // SoX's format plugins, hidden in a mount namespace of the test's own.
    const QString plugins = QStringLiteral("/usr/lib/x86_64-linux-gnu/sox");
    QTemporaryDir empty;
    QTemporaryDir work;
    // A trial run checks that unshare and a bind mount work here; if not, the test is skipped.
    if (!QFileInfo(plugins).isDir() ||
        QProcess::execute(QStringLiteral("unshare"),
                          {"-m", "sh", "-c",
                           QStringLiteral("mount --bind '%1' '%2'").arg(empty.path(), plugins)}) !=
            0)
        QSKIP("the plugin folder cannot be hidden here (unshare, mount)");
    const QString wav = work.filePath(QStringLiteral("a.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000"}, 0.5));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // TEMP points at work, so the tool folder resolves inside it, and the final listing can check
    // that nothing is left there.
    environment.insert(QStringLiteral("TEMP"), work.path());
    QProcess cli;
    cli.setProcessEnvironment(environment);
    // In its own mount namespace, sh binds the empty folder over the plugins and then execs the
    // CLI with work as output and a.wav as source; $0 to $3 are the four arguments after the
    // script.
    cli.start(QStringLiteral("unshare"),
              {"-m", "sh", "-c",
               QStringLiteral("mount --bind \"$0\" \"$1\" && exec \"$2\" -o \"$3\" \"$3/a.wav\""),
               empty.path(), plugins, QStringLiteral(SONVALE_CLI), work.path()});
    QVERIFY(cli.waitForFinished(60000));
    const QString errors = QString::fromLocal8Bit(cli.readAllStandardError());
    // Said once; the program then meets the same missing plugin, and says so.
    QCOMPARE(errors.count(QStringLiteral("SoX's library has no MP3 writer (libsox-fmt-mp3); "
                                         "converting with the sox program instead")),
             1);
    QVERIFY2(errors.contains(QStringLiteral("(SoX cannot read or write MP3 files (libsox-fmt-mp3 "
                                            "is missing))")),
             qPrintable(errors));
    QCOMPARE(cli.exitCode(), 1);
    // Only the source is left: no output, no tool folder and no run folder.
    QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"a.wav"});
}

void TestPool::manyShortFilesKeepTheirNamesAndLengths() {
    QTemporaryDir work;
    const QString in = work.filePath(QStringLiteral("in"));
    const QString out = work.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    QList<std::pair<QString, double>> files;
    // 200 files spread over five subfolders by i % 5, lasting 0.1 to 0.7 s by i % 7, at 8 kHz for
    // odd i and 22.05 kHz for even i. For example, i = 12 gives "2/take 12.wav", 0.6 s long, at
    // 22.05 kHz.
    for (int i = 0; i < 200; ++i) {
        const double seconds = 0.1 + (i % 7) / 10.0;
        const QString name = QStringLiteral("%1/take %2.wav").arg(i % 5).arg(i);
        ToneIn(in, name, seconds, {"-r", i % 2 ? "8000" : "22050", "-c", "1"});
        files.append({name, seconds});
    }
    // More workers than processors: each waits its turn, and nothing breaks.
    const Run run = RunCli({"-q", "-j", "16", "-o", out, "--keep-tree", in});
    QCOMPARE(run.status, 0);
    for (const auto& [name, seconds] : files) {
        const QString result =
            out + u'/' + QString(name).replace(QStringLiteral(".wav"), QStringLiteral(".mp3"));
        const std::optional<double> length = SecondsOf(result);
        // Each result must last within 0.08 s of its source.
        QVERIFY2(length && qAbs(*length - seconds) < 0.08, qPrintable(result));
    }
    QCOMPARE(PartialOutputs(out), QStringList());
}

void TestPool::probeLibraryFollowsNoPlaylist_data() {
    QTest::addColumn<QByteArray>("target");
    // "FIFO" and "FILE" are placeholders, replaced below with the real paths made in work.
    QTest::newRow("a FIFO that no one writes") << QByteArray("FIFO");
    QTest::newRow("a closed local port") << QByteArray("http://127.0.0.1:9/a.ts");
    QTest::newRow("real audio beside it") << QByteArray("FILE");
}

void TestPool::probeLibraryFollowsNoPlaylist() {
    QFETCH(QByteArray, target);
    QTemporaryDir work;
    const QString fifo = work.filePath(QStringLiteral("never-written.ts"));
    // Opening a FIFO for reading blocks until someone writes, so following this entry would hang.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString beside = work.filePath(QStringLiteral("beside.wav"));
    QVERIFY(MakeTone(beside, {"-r", "8000", "-c", "1", "-b", "16"}, 0.5));
    if (target == "FIFO") target = QFile::encodeName(fifo);
    if (target == "FILE") target = QFile::encodeName(beside);
    const QString source = work.filePath(QStringLiteral("playlist-inside.wav"));
    // A playlist written into a .wav. Its one entry names the FIFO, a port with nothing listening,
    // or a real audio file, and the probe must open none of them.
    WriteFile(source,
              "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + target + "\n#EXT-X-ENDLIST\n");
    // In a worker, which the pool ends should the library wait for ever.
    WorkerPool pool(1);
    std::optional<Expected<WorkReport>> report;
    pool.Submit(ProbeOf(source), {}, [&](const Expected<WorkReport>& done) { report = done; });
    QTRY_VERIFY_WITH_TIMEOUT(report.has_value(), 20000);
    // The probe finishes with a report that has no rate and does have messages, in every row, the
    // real-audio row included.
    QVERIFY(report->HasValue());
    QVERIFY(!(*report)->kbps.has_value());
    QVERIFY(!(*report)->messages.isEmpty());
}

void TestPool::reportsCrossTheSocketWhole_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<std::optional<int>>("kbps");
    QTest::addColumn<QByteArray>("messages");
    QTest::addColumn<std::optional<SamplesRead>>("read");
    QTest::addColumn<quint64>("clipped");
    QTest::newRow("probe") << 0 << std::optional<int>(128) << QByteArray()
                           << std::optional<SamplesRead>() << quint64(0);
    QTest::newRow("probe without a rate")
        << 0 << std::optional<int>() << QByteArray("no audio stream")
        << std::optional<SamplesRead>() << quint64(0);
    QTest::newRow("conversion") << 0 << std::optional<int>()
                                << QByteArray("sox WARN wav: premature EOF\n")
                                << std::optional<SamplesRead>(SamplesRead{88200, 2, 44100.0, 48000})
                                << quint64(0);
    QTest::newRow("source never opened")
        << 2 << std::optional<int>() << QByteArray("sox FAIL formats: can't open input file")
        << std::optional<SamplesRead>() << quint64(0);
    // 25769803781 samples and 8589934592 frames, both too large for 32 bits.
    QTest::newRow("more samples than 32 bits hold")
        << 2 << std::optional<int>() << QByteArray("x")
        << std::optional<SamplesRead>(
               SamplesRead{quint64(3) << 33 | 5, 6, 192000.0, quint64(1) << 33})
        << quint64(0);
    // Only the read part's first three values are given; a rate with a fraction checks that the
    // double crosses bit for bit.
    QTest::newRow("fractional rate")
        << 0 << std::optional<int>() << QByteArray()
        << std::optional<SamplesRead>(SamplesRead{7, 1, 11025.5}) << quint64(0);
    QTest::newRow("conversion that clipped")
        << 0 << std::optional<int>()
        << QByteArray("sox WARN rate: rate clipped 286804 samples; decrease volume?\n")
        << std::optional<SamplesRead>(SamplesRead{88200, 2, 44100.0}) << quint64(286804);
    QTest::newRow("nothing read of an opened source")
        << 0 << std::optional<int>() << QByteArray()
        << std::optional<SamplesRead>(SamplesRead{0, 1, 8000.0}) << quint64(0);
}

void TestPool::reportsCrossTheSocketWhole() {
    QFETCH(int, status);
    QFETCH(std::optional<int>, kbps);
    QFETCH(QByteArray, messages);
    QFETCH(std::optional<SamplesRead>, read);
    QFETCH(quint64, clipped);
    const WorkReport sent{status, kbps, messages, read, clipped};
    const QByteArray bytes = EncodeReport(sent);
    // Each part alone is not yet a report; the whole is, and nothing stays.
    QCOMPARE(PartTakenForMore(bytes, &TakeReport), std::optional<qsizetype>());
    // Two reports back to back: TakeReport must take exactly one and leave the other's bytes in
    // the buffer.
    QByteArray whole = bytes + bytes;
    const Expected<std::optional<WorkReport>> taken = TakeReport(whole);
    QVERIFY(taken);
    QCOMPARE(*taken, std::optional<WorkReport>(sent));
    QCOMPARE(whole, bytes);
}

void TestPool::ordersCrossTheSocketWhole_data() {
    QTest::addColumn<char>("kind");
    QTest::addColumn<ConverterTarget>("target");
    QTest::addColumn<std::optional<qint64>>("memoryBudget");
    const auto order = [](const char* name, WorkOrder::Kind kind, ConverterTarget target,
                          std::optional<qint64> budget) {
        QTest::newRow(name) << char(kind) << target << budget;
    };
    // Budgets of 1 << 30, of qint64(5) << 33 = 42949672960 (beyond 32 bits), of none and of 0
    // check that no bound and a bound of zero stay distinct.
    order("the window's MP3s", WorkOrder::Kind::Convert, ConverterTarget{}, 1 << 30);
    order("V0, own rate and channels", WorkOrder::Kind::Convert,
          {VbrQuality{kBestVbrQuality}, std::nullopt, std::nullopt}, 1 << 30);
    order("V9, 8 kHz mono", WorkOrder::Kind::Convert, {VbrQuality{kSmallestVbrQuality}, 8000, 1},
          1 << 30);
    order("320 kbit/s, own rate", WorkOrder::Kind::Convert, {ConstantBitRate{320}, std::nullopt, 2},
          qint64(5) << 33);
    order("no bound of its own", WorkOrder::Kind::Convert, ConverterTarget{}, std::nullopt);
    order("guarded against clipping", WorkOrder::Kind::Convert,
          {ConstantBitRate{128}, 48000, 2, true}, 1 << 30);
    order("a bound of nothing", WorkOrder::Kind::Convert, ConverterTarget{}, 0);
    order("probe", WorkOrder::Kind::Probe, ConverterTarget{}, 1 << 30);
}

void TestPool::ordersCrossTheSocketWhole() {
    QFETCH(char, kind);
    QFETCH(ConverterTarget, target);
    QFETCH(std::optional<qint64>, memoryBudget);
    WorkOrder sent;
    sent.kind = WorkOrder::Kind(kind);
    // Names are bytes, whatever they hold.
    sent.source = QByteArray("/m\xfcsic/a\nb.wav");
    sent.output = QByteArray("./.out \x01.mp3");
    sent.target = target;
    sent.memoryBudget = memoryBudget;
    const QByteArray bytes = EncodeOrder(sent);
    QCOMPARE(PartTakenForMore(bytes, &TakeOrder), std::optional<qsizetype>());
    QByteArray whole = bytes + bytes;
    const Expected<std::optional<WorkOrder>> taken = TakeOrder(whole);
    QVERIFY(taken && taken->has_value());
    const WorkOrder& received = **taken;
    QCOMPARE(char(received.kind), kind);
    QCOMPARE(received.source, sent.source);
    QCOMPARE(received.output, sent.output);
    QCOMPARE(received.target, target);
    QCOMPARE(received.memoryBudget, memoryBudget);
    // The second copy is still in the buffer, whole.
    QCOMPARE(whole, bytes);
}

void TestPool::longMessagesKeepTheirLastLines() {
    // A source that makes the library warn without end: what crosses is
    // bounded, and the failure at the end is still there to be read.
    const QByteArray last = "sox FAIL formats: can't write output file: No space left on device\n";
    WorkReport sent;
    sent.status = 2;
    // 100000 copies of a 28-byte warning make 2.8 MB, followed by the failure line.
    sent.messages = QByteArray("sox WARN wav: premature EOF\n").repeated(100000) + last;
    QByteArray bytes = EncodeReport(sent);
    QVERIFY(bytes.size() < sent.messages.size());
    const Expected<std::optional<WorkReport>> taken = TakeReport(bytes);
    QVERIFY(taken && taken->has_value());
    // Truncated to exactly kErrorOutputLimit bytes, keeping the end, so the final failure line
    // survives.
    QCOMPARE((*taken)->messages.size(), kErrorOutputLimit);
    QVERIFY((*taken)->messages.endsWith(last));
    QCOMPARE((*taken)->status, 2);
}

void TestPool::unreadableMessagesFailAtOnce_data() {
    QTest::addColumn<bool>("order");  // an order, or else a report
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    // The rows below differ from these in one part only.
    QTest::newRow("order as written") << true << OrderBytes("C", kTarget, kBudget) << true;
    QTest::newRow("report as written")
        << false << ReportBytes(kAbsent, Field("sox WARN"), kRead) << true;

    QTest::newRow("order of no kind") << true << OrderBytes("X", kTarget, kBudget) << false;
    QTest::newRow("encoding of no kind")
        << true << OrderBytes("C", "Q" + kTarget.mid(1), kBudget) << false;
    QTest::newRow("VBR quality past V9")
        << true << OrderBytes("C", "V" + Number(10) + kTarget.mid(5), kBudget) << false;
    QTest::newRow("bit rate of nothing")
        << true << OrderBytes("C", "B" + Number(0) + kTarget.mid(5), kBudget) << false;
    QTest::newRow("sample rate of nothing")
        << true
        << OrderBytes("C", kTarget.left(5) + kPresent + Number(0) + kTarget.mid(10), kBudget)
        << false;
    QTest::newRow("channels past what an int holds")
        << true << OrderBytes("C", kTarget.left(10) + kPresent + Number(0x80000000u), kBudget)
        << false;
    QTest::newRow("flag neither there nor not")
        << true << OrderBytes("C", kTarget.left(5) + QByteArray(1, 2) + kTarget.mid(6), kBudget)
        << false;
    QTest::newRow("guard neither on nor off")
        << true << OrderBytes("C", kTarget.chopped(1) + "X", kBudget) << false;
    QTest::newRow("memory bound past what a size holds")
        << true << OrderBytes("C", kTarget, kPresent + WideNumber(quint64(1) << 63)) << false;
    QTest::newRow("order cut short inside its frame")
        << true << OrderBytes("C", kTarget, kBudget.left(5)) << false;
    QTest::newRow("order with bytes left over")
        << true << OrderBytes("C", kTarget, kBudget + "x") << false;
    QTest::newRow("path longer than its message")
        << true << Framed("C" + Number(1000) + "in.wav") << false;
    // Refused from its length alone, before the rest could ever come.
    QTest::newRow("order longer than any") << true << Number(0xffffffffu) << false;

    QTest::newRow("bit rate past what an int holds")
        << false << ReportBytes(kPresent + Number(0x80000000u), Field(""), kAbsent) << false;
    QTest::newRow("read neither there nor not")
        << false << ReportBytes(kAbsent, Field(""), QByteArray(1, 7) + kRead.mid(1)) << false;
    QTest::newRow("messages longer than their report")
        << false << ReportBytes(kAbsent, Number(100) + "sox", kAbsent) << false;
    QTest::newRow("report cut short inside its frame")
        << false << ReportBytes(kAbsent, Field(""), kRead.chopped(1)) << false;
    QTest::newRow("report with bytes left over")
        << false << ReportBytes(kAbsent, Field(""), kRead + "x") << false;
    QTest::newRow("report without its clipped samples")
        << false << Framed(Number(0) + kAbsent + Field("") + kRead) << false;
    // A length of 1 << 30 alone is too long for any report.
    QTest::newRow("report longer than any") << false << Number(1u << 30) << false;
}

void TestPool::unreadableMessagesFailAtOnce() {
    QFETCH(bool, order);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    QByteArray buffer = bytes;
    // A fresh copy of the bytes, since taking may consume part of the buffer.
    const QString taken = order ? Taking(TakeOrder(buffer)) : Taking(TakeReport(buffer));
    // Either a whole message or a failure: never waiting for more.
    QCOMPARE(taken, readable ? QStringLiteral("a message") : QStringLiteral("a failure"));
    // A whole message must be consumed completely, leaving the buffer empty.
    if (readable) QVERIFY(buffer.isEmpty());
}

void TestPool::secondsReadAreCountedNotTakenFromTheHeader_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("soxOptions");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("secondsRead");
    QTest::newRow("CD WAV") << "cd.wav" << QStringList{"-r", "44100", "-c", "2", "-b", "16"} << 1.3
                            << 1.3;
    QTest::newRow("8 kHz mono WAV")
        << "phone.wav" << QStringList{"-r", "8000", "-c", "1"} << 0.5 << 0.5;
    // Written to a pipe, the header states no length: only the count knows.
    QTest::newRow("AU of unknown length")
        << "unknown.au" << QStringList{"-r", "22050", "-c", "1", "-b", "16"} << 0.8 << 0.8;
    // The header promises two seconds; half of them are there.
    QTest::newRow("WAV cut short")
        << "cut.wav" << QStringList{"-r", "8000", "-c", "2", "-b", "16"} << 2.0 << 1.0;
}

void TestPool::secondsReadAreCountedNotTakenFromTheHeader() {
    QFETCH(QString, name);
    QFETCH(QStringList, soxOptions);
    QFETCH(double, seconds);
    QFETCH(double, secondsRead);
    const Outcome loaded = LoadWorkerLibraries();
    QVERIFY2(loaded, qPrintable(loaded.Reason()));
    QTemporaryDir work;
    const QString source = work.filePath(name);
    // The AU row is written through a pipe; the others come from MakeTone.
    if (name.endsWith(QStringLiteral(".au"))) {
        // Through a pipe, which SoX cannot seek back into.
        QCOMPARE(RunTool(QStringLiteral("/bin/sh"),
                         {"-c",
                          QStringLiteral("sox -n %1 -t au - synth %2 sine 440 | cat > \"$0\"")
                              .arg(soxOptions.join(u' '))
                              .arg(seconds),
                          source}),
                 0);
        // In an AU header, the data-size field at offset 8 set to all ones marks an unknown
        // length.
        QCOMPARE(FileBytes(source).mid(8, 4), QByteArray("\xff\xff\xff\xff"));
    } else {
        QVERIFY(MakeTone(source, soxOptions, seconds));
    }
    // Cuts the end off the file so that only secondsRead of audio remain while the header still
    // states the full length.
    if (secondsRead < seconds) {
        QFile file(source);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The only such row is 8 kHz, two channels, 16-bit: (2.0 - 1.0) * 8000 * 2 * 2 = 32000
        // bytes come off the end.
        QVERIFY(file.resize(file.size() - qint64((seconds - secondsRead) * 8000 * 2 * 2)));
    }
    PoolEngine engine(1);
    const Expected<SourceFile> opened = SourceFile::Open(source);
    QVERIFY(opened);
    std::unique_ptr<ConvertTask> task =
        engine.Convert(*opened, ConverterTarget{}, work.filePath(QStringLiteral("out.mp3")));
    // Nothing has been counted before the task starts.
    QCOMPARE(task->SecondsRead(), std::optional<double>());
    std::optional<Outcome> ended;
    connect(task.get(), &ConvertTask::Ended, this,
            [&](const Outcome& outcome) { ended = outcome; });
    task->Start();
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 30000);
    QVERIFY2(ended->HasValue(), qPrintable(ended->Reason()));
    QVERIFY(task->SecondsRead().has_value());
    // The seconds read must be the count of what was read, matching the row's figure to within
    // 1e-9 s.
    QVERIFY2(qAbs(*task->SecondsRead() - secondsRead) < 1e-9,
             qPrintable(QString::number(*task->SecondsRead(), 'f', 9)));
}

QTEST_GUILESS_MAIN(TestPool)
#include "tst_pool.moc"

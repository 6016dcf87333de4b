// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line program where its folders are shared: on a FAT stick
// mounted with FUSE, which keeps no permissions and counts names in any case
// as one.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "convert/audiolength.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

constexpr double kShortSeconds = 1.0;
// The second of two sources, told apart from the first by its length.
constexpr double kOtherShortSeconds = 1.6;
// How far a result's length may stray from its source's.
constexpr double kLengthTolerance = 0.08;
constexpr int kRunLimitMs = 180000;
constexpr qint64 kStickBytes = 64 << 20;
// A user's usual umask: the results' own permissions must not rely on a
// stricter one.
constexpr mode_t kUsualUmask = 022;
constexpr mode_t kPrivateFileMode = 0600;

struct RunOutcome {
    int status = -1;
    QString output;  // standard error, then standard output
};

std::optional<struct stat> StatOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

bool SetMode(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Why `result` is not an MP3 as long as `source`; empty when it is.
QString ResultProblem(const QString& result, const QString& source) {
    if (!StatOf(result)) return result + QStringLiteral(" was not written");
    const QString codec = DescribeAudio(result).codec;
    if (codec != QStringLiteral("mp3"))
        return QStringLiteral("%1 holds %2, not MP3").arg(result, codec);
    const std::optional<double> length = AudioSeconds(result);
    const std::optional<double> sourceLength = AudioSeconds(source);
    if (!length || !sourceLength || qAbs(*length - *sourceLength) >= kLengthTolerance)
        return QStringLiteral("%1 is %2 s, its source %3 s")
            .arg(result)
            .arg(length.value_or(-1))
            .arg(sourceLength.value_or(-1));
    return {};
}

// A FAT file system in an image, mounted with fusefat and unmounted however
// the test ends.
class FatStick {
  public:
    ~FatStick() {
        if (!m_mounted) return;
        // A tool that has just ended may hold it for a moment.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (RunTool(QStringLiteral("fusermount"), {"-u", Path()}) == 0) return;
            QTest::qWait(250);
        }
        RunTool(QStringLiteral("fusermount"), {"-u", "-z", Path()});
    }

    // Empty when mounted; otherwise why not.
    QString Mount() {
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
            return QStringLiteral("no /dev/fuse: a FAT stick cannot be mounted with FUSE here");
        for (const char* tool : {"fusefat", "mkfs.vfat", "fusermount"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty() &&
                QStandardPaths::findExecutable(QLatin1String(tool), {"/usr/sbin", "/sbin"})
                    .isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        if (!m_dir.isValid()) return QStringLiteral("no temporary folder for the image");
        const QString image = m_dir.filePath(QStringLiteral("stick.img"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(kStickBytes))
            return QStringLiteral("cannot make the image %1").arg(image);
        file.close();
        QByteArray errors;
        if (RunTool(QStringLiteral("mkfs.vfat"), {image}, &errors) != 0)
            return QStringLiteral("mkfs.vfat failed: ") + QString::fromLocal8Bit(errors);
        QDir().mkpath(Path());
        if (RunTool(QStringLiteral("fusefat"), {"-o", "rw+", image, Path()}, &errors) != 0)
            return QStringLiteral("fusefat cannot mount the image: ") +
                   QString::fromLocal8Bit(errors);
        // It ends well without mounting when it cannot open /dev/fuse.
        const std::optional<struct stat> mountpoint = StatOf(Path());
        const std::optional<struct stat> above = StatOf(m_dir.path());
        if (!mountpoint || !above || mountpoint->st_dev == above->st_dev)
            return QStringLiteral(
                       "fusefat ended, but nothing is mounted on %1 (can this user "
                       "open /dev/fuse?)")
                .arg(Path());
        m_mounted = true;
        return {};
    }

    QString Path() const { return m_dir.filePath(QStringLiteral("stick")); }

  private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

enum class FatCase { PrivateSource, CaseTwins, TwinOnStick };

}  // namespace

Q_DECLARE_METATYPE(FatCase)

class TestSharedFiles : public QObject {
    Q_OBJECT
  private slots:
    void fatStick_data();
    void fatStick();

  private:
    void StartRun(QProcess& cli, const QStringList& arguments, const QString& workingFolder);
    RunOutcome Finish(QProcess& cli);
    RunOutcome Run(const QStringList& arguments, const QString& workingFolder = {});

    void PrivateSourceOntoStick(const QString& stick);
    void CaseTwinsOntoStick(const QString& stick);
    void TwinBesideSourceOnStick(const QString& stick);

    QTemporaryDir m_temp;
    QTemporaryDir m_config;
    QString m_engine;
};

void TestSharedFiles::StartRun(QProcess& cli, const QStringList& arguments,
                               const QString& workingFolder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TEMP"), m_temp.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
    cli.setProcessEnvironment(environment);
    cli.setChildProcessModifier([] { ::umask(kUsualUmask); });
    if (!workingFolder.isEmpty()) cli.setWorkingDirectory(workingFolder);
    cli.start(QStringLiteral(SONVALE_CLI), QStringList{"--engine", m_engine} + arguments);
}

RunOutcome TestSharedFiles::Finish(QProcess& cli) {
    if (!cli.waitForFinished(kRunLimitMs)) {
        cli.kill();
        cli.waitForFinished();
        return {-1, QStringLiteral("the run hung\n") + cli.readAllStandardError()};
    }
    return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
            QString::fromLocal8Bit(cli.readAllStandardError() + cli.readAllStandardOutput())};
}

RunOutcome TestSharedFiles::Run(const QStringList& arguments, const QString& workingFolder) {
    QProcess cli;
    StartRun(cli, arguments, workingFolder);
    return Finish(cli);
}

void TestSharedFiles::fatStick_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<FatCase>("situation");
    for (const char* engine : {"pool", "process"}) {
        QTest::addRow("%s: a private source onto the stick", engine)
            << QString::fromLatin1(engine) << FatCase::PrivateSource;
        QTest::addRow("%s: names differing in case", engine)
            << QString::fromLatin1(engine) << FatCase::CaseTwins;
        QTest::addRow("%s: a source beside a file of its result's name", engine)
            << QString::fromLatin1(engine) << FatCase::TwinOnStick;
    }
}

void TestSharedFiles::fatStick() {
    QFETCH(QString, engine);
    QFETCH(FatCase, situation);
    m_engine = engine;
    FatStick stick;
    if (const QString why = stick.Mount(); !why.isEmpty()) QSKIP(qPrintable(why));
    switch (situation) {
        case FatCase::PrivateSource:
            PrivateSourceOntoStick(stick.Path());
            break;
        case FatCase::CaseTwins:
            CaseTwinsOntoStick(stick.Path());
            break;
        case FatCase::TwinOnStick:
            TwinBesideSourceOnStick(stick.Path());
            break;
    }
    if (QTest::currentTestFailed()) return;
    QCOMPARE(PartialOutputs(stick.Path()), QStringList());
}

void TestSharedFiles::PrivateSourceOntoStick(const QString& stick) {
    // FAT keeps no permissions: the source's privacy cannot follow it there.
    QTemporaryDir sources;
    const QString source = ToneIn(sources.path(), QStringLiteral("private.wav"), kShortSeconds);
    QVERIFY(SetMode(source, kPrivateFileMode));
    const RunOutcome run = Run({"-o", stick, "--", source});
    QVERIFY2(run.status == 0, qPrintable(run.output));
    const QString problem = ResultProblem(stick + QStringLiteral("/private.mp3"), source);
    QVERIFY2(problem.isEmpty(), qPrintable(problem + u'\n' + run.output));
}

void TestSharedFiles::CaseTwinsOntoStick(const QString& stick) {
    QTemporaryDir sources;
    const QStringList given{
        ToneIn(sources.filePath(QStringLiteral("a")), QStringLiteral("Take.wav"), kShortSeconds),
        ToneIn(sources.filePath(QStringLiteral("b")), QStringLiteral("take.wav"),
               kOtherShortSeconds)};
    const RunOutcome run = Run(QStringList{"-o", stick, "--"} + given);
    QVERIFY2(run.status == 0, qPrintable(run.output));
    const QStringList made = QDir(stick).entryList({QStringLiteral("*.mp3")}, QDir::Files);
    QSet<QString> folded;
    for (const QString& name : made) folded.insert(name.toLower());
    QVERIFY2(folded == (QSet<QString>{QStringLiteral("take.mp3"), QStringLiteral("take (2).mp3")}),
             qPrintable(made.join(QStringLiteral(", ")) + u'\n' + run.output));
    // One result of each source: their lengths tell them apart.
    QStringList unmatched = made;
    for (const QString& source : given) {
        const auto own = std::find_if(unmatched.begin(), unmatched.end(), [&](const QString& n) {
            return ResultProblem(stick + u'/' + n, source).isEmpty();
        });
        QVERIFY2(own != unmatched.end(),
                 qPrintable(QStringLiteral("no result as long as ") + source + u'\n' + run.output));
        unmatched.erase(own);
    }
}

void TestSharedFiles::TwinBesideSourceOnStick(const QString& stick) {
    const QString source = ToneIn(stick, QStringLiteral("song.wav"), kShortSeconds);
    const QString twin = stick + QStringLiteral("/song.mp3");
    const QByteArray note("the words of the song, not its sound\n");
    WriteFile(twin, note);
    const RunOutcome run = Run({"--", "song.wav"}, stick);
    QVERIFY2(run.status == 0, qPrintable(run.output));
    QVERIFY2(FileBytes(twin) == note,
             qPrintable(QStringLiteral("song.mp3 changed\n") + run.output));
    const QString problem = ResultProblem(stick + QStringLiteral("/song (2).mp3"), source);
    QVERIFY2(problem.isEmpty(), qPrintable(problem + u'\n' + run.output));
}

QTEST_GUILESS_MAIN(TestSharedFiles)
#include "tst_sharedfiles.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line program where its folders are shared: on a FAT stick
// mounted with FUSE, which keeps no permissions and counts names in any case
// as one, and beside another local user, who must neither read a result
// while it is written nor pass a file of theirs off as one of ours.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <optional>

#include "media/audiolength.h"
#include "convert/resultorigin.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// A source this short converts quickly, and its length of 1.0 s also tells it apart from
// kOtherShortSeconds in CaseTwinsOntoStick.
constexpr double kShortSeconds = 1.0;
// The second of two sources, told apart from the first by its length.
constexpr double kOtherShortSeconds = 1.6;
// Long enough that its result is being written for a while, even here.
constexpr double kLongSeconds = 60;
// How far a result's length may stray from its source's.
constexpr double kLengthTolerance = 0.08;
// How long Finish waits for a run before it kills the run and reports it hung: 180000 ms, three
// minutes.
constexpr int kRunLimitMs = 180000;
// How long a run may take to start writing its result.
constexpr int kStartLimitMs = 30000;
// 64 << 20 is 67,108,864 bytes, the size the empty image file is grown to before mkfs.vfat formats
// it.
constexpr qint64 kStickBytes = 64 << 20;
// The name of the second local user. secondUser adds this user with useradd when it is missing,
// and cleanupTestCase deletes it only if this test added it.
constexpr char kOtherUser[] = "sonvale-other";
// A user's usual umask: the results' own permissions must not rely on a
// stricter one.
constexpr mode_t kUsualUmask = 022;
// The group and other permission bits: a mode ANDed with this is zero only when neither the group
// nor anyone else may read, write or run the file.
constexpr mode_t kGroupAndOthers = 077;
// Read, write and search for everyone, plus the sticky bit, so both users may create files in a
// shared folder but neither may remove or rename the other's.
constexpr mode_t kSharedFolderMode = 01777;
// Read and write for the owner alone: the mode given to the private sources.
constexpr mode_t kPrivateFileMode = 0600;
// Lets the other user reach the shared folders inside.
constexpr mode_t kReachableMode = 0755;

// What Finish reports of a run: its exit code, or -1 when it crashed or hung, and all it printed.
struct RunOutcome {
    int status = -1;
    QString output;  // standard error, then standard output
};

// Keeps the permission and special bits and writes them as four octal digits, so a file mode of
// 0100644 shows as "0644".
QString Octal(mode_t mode) { return QString::number(mode & 07777, 8).rightJustified(4, u'0'); }

// Uses lstat, so a symbolic link is described itself and is not followed. It gives nullopt when
// the path cannot be examined, which callers take to mean the file is absent.
std::optional<struct stat> StatOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

bool SetMode(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Reads the attribute of the path itself, not of a link's target, into a 4096-byte buffer. A
// failed read, a missing attribute and a value too large for the buffer all give an empty array,
// so an empty result cannot be told apart from a missing attribute.
QByteArray AttributeOf(const QString& path, const char* name) {
    QByteArray value(4096, Qt::Uninitialized);
    const ssize_t size =
        ::lgetxattr(QFile::encodeName(path).constData(), name, value.data(), value.size());
    return size < 0 ? QByteArray() : value.left(size);
}

// White noise: slower for the encoder than a tone, and unlike any result.
bool MakeNoise(const QString& path, double seconds, const QStringList& options) {
    // With -n sox reads no input. The options set the output's rate, channels and sample size, and
    // --no-glob keeps the path from being expanded. Success means RunTool returned 0.
    return RunTool(QStringLiteral("sox"),
                   QStringList{"-n"} + options +
                       QStringList{"--no-glob", path, "synth", QString::number(seconds),
                                   "whitenoise"}) == 0;
}

// Why `result` is not an MP3 as long as `source`; empty when it is.
QString ResultProblem(const QString& result, const QString& source) {
    // A missing result is reported before its codec is asked for.
    if (!StatOf(result)) return result + QStringLiteral(" was not written");
    const QString codec = DescribeAudio(result).codec;
    if (codec != QStringLiteral("mp3"))
        return QStringLiteral("%1 holds %2, not MP3").arg(result, codec);
    const std::optional<double> length = SecondsOf(result);
    const std::optional<double> sourceLength = SecondsOf(source);
    // If either length is unknown, the check fails too. For example, a 1.05 s result of a 1.0 s
    // source passes, since 0.05 is under 0.08, but 1.6 s against 1.0 s fails. An unknown length is
    // printed as -1.
    if (!length || !sourceLength || qAbs(*length - *sourceLength) >= kLengthTolerance)
        return QStringLiteral("%1 is %2 s, its source %3 s")
            .arg(result)
            .arg(length.value_or(-1))
            .arg(sourceLength.value_or(-1));
    return {};
}

// The process and all below it, as far as they can be found.
QList<pid_t> ProcessTree(pid_t root) {
    // A breadth-first walk. The list grows while it is read, so each newly found pid is later
    // searched for children of its own, and contains keeps any pid from being added twice. Each
    // thread has its own children file under /proc, so every task is read. A process that has
    // already ended has no folder and is passed over.
    QList<pid_t> tree{root};
    for (qsizetype i = 0; i < tree.size(); ++i) {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(tree[i]);
        for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks + u'/' + task + QStringLiteral("/children"));
            if (!children.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& pid : children.readAll().split(' '))
                if (pid.toInt() > 0 && !tree.contains(pid.toInt())) tree << pid.toInt();
        }
    }
    return tree;
}

// Holds a run still, its workers and tools too, so that what it is writing
// stays where it is; lets it go on when it ends.
class HeldRun {
  public:
    // Only the pids that SIGSTOP actually reached are kept in m_held, so the destructor continues
    // exactly the processes this object stopped and no others.
    explicit HeldRun(pid_t root) {
        // Again, for children started while the first were being stopped.
        for (int pass = 0; pass < 3; ++pass)
            for (const pid_t pid : ProcessTree(root))
                if (!m_held.contains(pid) && ::kill(pid, SIGSTOP) == 0) m_held << pid;
    }
    // Sends SIGCONT to every process it stopped, so leaving the scope in which it was made,
    // however that happens, lets the run go on.
    ~HeldRun() {
        for (const pid_t pid : m_held) ::kill(pid, SIGCONT);
    }
    // Copying is forbidden, so the held processes are continued once, by a single owner.
    HeldRun(const HeldRun&) = delete;
    HeldRun& operator=(const HeldRun&) = delete;

  private:
    QList<pid_t> m_held;
};

// A FAT file system in an image, mounted with fusefat and unmounted however
// the test ends.
class FatStick {
  public:
    // There is nothing to undo unless Mount saw the file system mounted. A plain unmount is tried
    // up to 20 times, 250 ms apart, about five seconds in all; after that -z detaches the mount
    // lazily. m_dir is destroyed only after this body runs, so the image and the mount point are
    // deleted after the unmount has been tried.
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
        // Every reason to skip is checked before anything is made, so a missing /dev/fuse or tool
        // ends the row as skipped, not failed.
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
            return QStringLiteral("no /dev/fuse: a FAT stick cannot be mounted with FUSE here");
        // Tools such as mkfs.vfat may sit in sbin folders outside an ordinary user's PATH, so
        // those folders are searched as well.
        for (const char* tool : {"fusefat", "mkfs.vfat", "fusermount"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty() &&
                QStandardPaths::findExecutable(QLatin1String(tool), {"/usr/sbin", "/sbin"})
                    .isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        if (!m_dir.isValid()) return QStringLiteral("no temporary folder for the image");
        const QString image = m_dir.filePath(QStringLiteral("stick.img"));
        QFile file(image);
        // resize grows the new, empty file to kStickBytes, the size that mkfs.vfat then formats.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(kStickBytes))
            return QStringLiteral("cannot make the image %1").arg(image);
        file.close();
        QByteArray errors;
        if (RunTool(QStringLiteral("mkfs.vfat"), {image}, &errors) != 0)
            return QStringLiteral("mkfs.vfat failed: ") + QString::fromLocal8Bit(errors);
        // The mount point must exist before fusefat can mount anything on it.
        QDir().mkpath(Path());
        if (RunTool(QStringLiteral("fusefat"), {"-o", "rw+", image, Path()}, &errors) != 0)
            return QStringLiteral("fusefat cannot mount the image: ") +
                   QString::fromLocal8Bit(errors);
        // It ends well without mounting when it cannot open /dev/fuse.
        const std::optional<struct stat> mountpoint = StatOf(Path());
        const std::optional<struct stat> above = StatOf(m_dir.path());
        // A mount gives the mount point a different device number from its parent folder. The same
        // st_dev on both means nothing was mounted there.
        if (!mountpoint || !above || mountpoint->st_dev == above->st_dev)
            return QStringLiteral(
                       "fusefat ended, but nothing is mounted on %1 (can this user "
                       "open /dev/fuse?)")
                .arg(Path());
        // Only from this point does the destructor try to unmount.
        m_mounted = true;
        return {};
    }

    // The mount point: a folder named stick beside the image, inside the temporary folder.
    QString Path() const { return m_dir.filePath(QStringLiteral("stick")); }

  private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

// The ids of kOtherUser as the password database gives them. AsUser switches to these ids.
struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Gives nullopt when no such user exists yet.
std::optional<OtherUser> FindOtherUser() {
    const passwd* entry = ::getpwnam(kOtherUser);
    if (!entry) return std::nullopt;
    return OtherUser{entry->pw_uid, entry->pw_gid};
}

// Runs `act` in a child process that has become `user`; true when it
// returns true. The child of a process with threads must not allocate, so
// `act` makes system calls only.
template <typename Act>
bool AsUser(const OtherUser& user, Act act) {
    // In the child, the supplementary groups are dropped first, then the gid is set, then the uid.
    // Once setuid has given up root, setgroups and setgid would no longer be allowed. _exit skips
    // atexit handlers and static destructors, which must not run in the copy, and the child's exit
    // code carries the answer.
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const bool became =
            ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
        ::_exit(became && act() ? 0 : 1);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure counts as the act having
    // failed. Only a normal exit with status 0 means true, so a child killed by a signal gives
    // false.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether `path` can be read by the other user: "cat" run as that user,
// its failure message kept in `reason`.
bool OtherUserReads(const QString& path, QString* reason) {
    // runuser starts cat as kOtherUser. Its output is thrown away, because only whether it
    // succeeds matters. The reason kept is cat's trimmed standard error, which
    // PartialHiddenFromOtherUser searches for "Permission denied".
    QProcess cat;
    cat.setStandardOutputFile(QProcess::nullDevice());
    cat.start(QStringLiteral("runuser"), {"-u", kOtherUser, "--", "cat", path});
    cat.waitForFinished(kStartLimitMs);
    *reason = QString::fromLocal8Bit(cat.readAllStandardError()).trimmed();
    return cat.exitStatus() == QProcess::NormalExit && cat.exitCode() == 0;
}

// The situations that fatStick and secondUser choose from; each situation is run once per engine.
enum class FatCase { PrivateSource, CaseTwins, TwinOnStick };
enum class SharedCase { PartialResult, ForgedRecordSkipping, ForgedRecordReplacing };

}  // namespace

// Lets the two enums serve as columns of QTest data tables.
Q_DECLARE_METATYPE(FatCase)
Q_DECLARE_METATYPE(SharedCase)

class TestSharedFiles : public QObject {
    Q_OBJECT
  private slots:
    void cleanupTestCase();
    void fatStick_data();
    void fatStick();
    void secondUser_data();
    void secondUser();

  private:
    // StartRun and Finish are kept apart so that a caller can act on a run while it is going; Run
    // simply does both.
    void StartRun(QProcess& cli, const QStringList& arguments, const QString& workingFolder);
    RunOutcome Finish(QProcess& cli);
    RunOutcome Run(const QStringList& arguments, const QString& workingFolder = {});

    void PrivateSourceOntoStick(const QString& stick);
    void CaseTwinsOntoStick(const QString& stick);
    void TwinBesideSourceOnStick(const QString& stick);
    void PartialHiddenFromOtherUser();
    void ForgedRecordKept(const OtherUser& other, bool skipExisting);

    // Each run gets m_temp as TEMP and m_config as XDG_CONFIG_HOME, so anything a run looks up
    // through those variables lands in folders of this test. Both folders last for the whole test
    // case.
    QTemporaryDir m_temp;
    QTemporaryDir m_config;
    // The engine chosen by the current row, passed to the program as --engine.
    QString m_engine;
    // True only when secondUser itself added kOtherUser, so a user that existed before the test is
    // never deleted.
    bool m_createdUser = false;
};

// Runs once, after every row, so a user added for the first secondUser row also serves the later
// rows.
void TestSharedFiles::cleanupTestCase() {
    if (m_createdUser) RunTool(QStringLiteral("userdel"), {kOtherUser});
}

void TestSharedFiles::StartRun(QProcess& cli, const QStringList& arguments,
                               const QString& workingFolder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TEMP"), m_temp.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
    cli.setProcessEnvironment(environment);
    // The modifier runs in the child after fork and before exec, so only the program gets umask
    // 022; the test process keeps its own umask.
    cli.setChildProcessModifier([] { ::umask(kUsualUmask); });
    if (!workingFolder.isEmpty()) cli.setWorkingDirectory(workingFolder);
    // SONVALE_CLI names the program to run. --engine always comes before the row's own arguments.
    cli.start(QStringLiteral(SONVALE_CLI), QStringList{"--engine", m_engine} + arguments);
}

RunOutcome TestSharedFiles::Finish(QProcess& cli) {
    // A run that outlasts kRunLimitMs is killed and reported with status -1, together with what it
    // had written to standard error.
    if (!cli.waitForFinished(kRunLimitMs)) {
        cli.kill();
        cli.waitForFinished();
        return {-1, QStringLiteral("the run hung\n") + cli.readAllStandardError()};
    }
    // A crash also gives -1, so a status of 0 means a normal exit with code 0.
    return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
            QString::fromLocal8Bit(cli.readAllStandardError() + cli.readAllStandardOutput())};
}

RunOutcome TestSharedFiles::Run(const QStringList& arguments, const QString& workingFolder) {
    QProcess cli;
    StartRun(cli, arguments, workingFolder);
    return Finish(cli);
}

// Each of the three situations is run with both engines, six rows in all.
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

// A fresh stick is mounted for each row and unmounted when stick leaves scope, even when a check
// returns early.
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
    // The stick is checked for leftover partial files only when the situation's own checks passed.
    if (QTest::currentTestFailed()) return;
    QCOMPARE(PartialOutputs(stick.Path()), QStringList());
}

// The run must succeed even though the 0600 mode a result might carry cannot be kept on FAT, and
// its result must be an MP3 as long as the source.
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

// Two sources in separate folders whose names differ only in case. FAT treats Take.mp3 and
// take.mp3 as one name, so one of the two results must take a numbered name.
void TestSharedFiles::CaseTwinsOntoStick(const QString& stick) {
    QTemporaryDir sources;
    const QStringList given{
        ToneIn(sources.filePath(QStringLiteral("a")), QStringLiteral("Take.wav"), kShortSeconds),
        ToneIn(sources.filePath(QStringLiteral("b")), QStringLiteral("take.wav"),
               kOtherShortSeconds)};
    const RunOutcome run = Run(QStringList{"-o", stick, "--"} + given);
    QVERIFY2(run.status == 0, qPrintable(run.output));
    // Names are compared lower-cased because the case FAT shows for each result is not checked.
    // For example, Take.mp3 and take (2).mp3 fold to exactly the expected pair.
    const QStringList made = QDir(stick).entryList({QStringLiteral("*.mp3")}, QDir::Files);
    QSet<QString> folded;
    for (const QString& name : made) folded.insert(name.toLower());
    QVERIFY2(folded == (QSet<QString>{QStringLiteral("take.mp3"), QStringLiteral("take (2).mp3")}),
             qPrintable(made.join(QStringLiteral(", ")) + u'\n' + run.output));
    // One result of each source: their lengths tell them apart.
    QStringList unmatched = made;
    // Each source claims the first unmatched result of its own length and removes it from the
    // list, so no result can be claimed by both sources. Lengths of 1.0 s and 1.6 s differ by far
    // more than kLengthTolerance.
    for (const QString& source : given) {
        const auto own = std::find_if(unmatched.begin(), unmatched.end(), [&](const QString& n) {
            return ResultProblem(stick + u'/' + n, source).isEmpty();
        });
        QVERIFY2(own != unmatched.end(),
                 qPrintable(QStringLiteral("no result as long as ") + source + u'\n' + run.output));
        unmatched.erase(own);
    }
}

// The source and a text file already named song.mp3 sit on the stick. The run starts inside the
// stick with a relative path and no -o, so the text file must stay byte for byte the same and the
// result must appear as song (2).mp3.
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

void TestSharedFiles::secondUser_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<SharedCase>("situation");
    for (const char* engine : {"pool", "process"}) {
        QTest::addRow("%s: the partial result in a shared folder", engine)
            << QString::fromLatin1(engine) << SharedCase::PartialResult;
        QTest::addRow("%s: a forged record, --skip-existing", engine)
            << QString::fromLatin1(engine) << SharedCase::ForgedRecordSkipping;
        QTest::addRow("%s: a forged record, converting again", engine)
            << QString::fromLatin1(engine) << SharedCase::ForgedRecordReplacing;
    }
}

// The row is skipped unless the test runs as root, which useradd, the uid switch in AsUser and
// runuser all need.
void TestSharedFiles::secondUser() {
    QFETCH(QString, engine);
    QFETCH(SharedCase, situation);
    m_engine = engine;
    if (::geteuid() != 0) QSKIP("acting as a second local user needs root");
    if (!FindOtherUser()) {
        QByteArray errors;
        if (RunTool(QStringLiteral("useradd"),
                    {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kOtherUser},
                    &errors) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot add the user %1: %2")
                                 .arg(QLatin1String(kOtherUser), QString::fromLocal8Bit(errors))));
        m_createdUser = true;
    }
    // The user is looked up again, since it may have just been added.
    const std::optional<OtherUser> other = FindOtherUser();
    QVERIFY(other);
    switch (situation) {
        case SharedCase::PartialResult:
            PartialHiddenFromOtherUser();
            break;
        case SharedCase::ForgedRecordSkipping:
            ForgedRecordKept(*other, true);
            break;
        case SharedCase::ForgedRecordReplacing:
            ForgedRecordKept(*other, false);
            break;
    }
}

// A minute of stereo noise in a 0700 folder is converted into a sticky, world-writable folder. The
// test waits for the first partial file, freezes the whole run, and then has the other user try to
// read that file.
void TestSharedFiles::PartialHiddenFromOtherUser() {
    QTemporaryDir root;
    // 0755 on the temporary root lets kOtherUser pass through it to the shared folder; otherwise
    // only its owner could enter it.
    QVERIFY(SetMode(root.path(), kReachableMode));
    const QString privateFolder = root.filePath(QStringLiteral("private"));
    const QString shared = root.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(privateFolder) && QDir().mkpath(shared));
    QVERIFY(SetMode(privateFolder, 0700) && SetMode(shared, kSharedFolderMode));
    const QString source = privateFolder + QStringLiteral("/long.wav");
    // At 48000 Hz, two channels and 16 bits, 60 s is 48000 × 2 × 2 × 60 = 11,520,000 bytes of
    // samples, enough for the encoder to take a while.
    QVERIFY(MakeNoise(source, kLongSeconds, {"-r", "48000", "-c", "2", "-b", "16"}));
    QVERIFY(SetMode(source, kPrivateFileMode));

    QProcess cli;
    StartRun(cli, {"-o", shared, "--", source}, {});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    // The partial result as first seen: its name and its mode then.
    QString partial;
    mode_t firstMode = 0;
    const QDeadlineTimer deadline(kStartLimitMs);
    // Polls about once a millisecond through waitForFinished(1), which also ends the loop if the
    // run finishes, for at most kStartLimitMs. A listed name that lstat can no longer find was
    // renamed or removed in between and is passed over.
    while (partial.isEmpty() && !deadline.hasExpired() && !cli.waitForFinished(1)) {
        for (const QString& name : PartialOutputs(shared)) {
            if (const std::optional<struct stat> info = StatOf(shared + u'/' + name)) {
                partial = shared + u'/' + name;
                firstMode = info->st_mode;
                break;
            }
        }
    }
    bool stillThere = false;
    bool read = false;
    QString reason;
    if (!partial.isEmpty()) {
        // While held is in scope, the run cannot finish, rename or remove the partial file. A read
        // that fails with Permission denied therefore reflects the file's mode, and not a race.
        // The file is looked for both before and after the read.
        const HeldRun held(static_cast<pid_t>(cli.processId()));
        stillThere = StatOf(partial).has_value();
        read = OtherUserReads(partial, &reason);
        stillThere = stillThere && StatOf(partial).has_value();
    }
    // Finish is called only after held has let the run go on; otherwise it would wait out
    // kRunLimitMs.
    const RunOutcome run = Finish(cli);
    QVERIFY2(!partial.isEmpty(),
             qPrintable(QStringLiteral("no partial result was seen in the output folder\n") +
                        run.output));
    // Both ways in which it may show, told together.
    QStringList exposed;
    // firstMode is the mode at first sight. Any group or other bit there, such as 0644 under umask
    // 022, means the file was readable for a moment, even if its mode was narrowed later.
    if ((firstMode & kGroupAndOthers) != 0)
        exposed << QStringLiteral("the partial result of a %1 source was first seen with mode %2")
                       .arg(Octal(kPrivateFileMode), Octal(firstMode));
    if (!stillThere)
        exposed << partial + QStringLiteral(" went while the run was held");
    else if (read)
        exposed << QStringLiteral("%1 read %2 while it was written")
                       .arg(QLatin1String(kOtherUser), partial);
    else if (!reason.contains(QStringLiteral("Permission denied")))
        exposed << QStringLiteral("%1 could not read %2, but not for want of permission: %3")
                       .arg(QLatin1String(kOtherUser), partial, reason);
    QVERIFY2(exposed.isEmpty(), qPrintable(exposed.join(QStringLiteral("; "))));
    QVERIFY2(run.status == 0, qPrintable(run.output));
    const QString result = shared + QStringLiteral("/long.mp3");
    const QString problem = ResultProblem(result, source);
    QVERIFY2(problem.isEmpty(), qPrintable(problem + u'\n' + run.output));
    // The finished result must carry no group or other bits either, even though it sits in a
    // folder anyone can enter.
    QCOMPARE(Octal(StatOf(result)->st_mode & kGroupAndOthers), Octal(0));
}

// kOtherUser plants a file named song.mp3 in the shared folder, carrying the same origin and
// target attributes that a real result of our source carries. With or without --skip-existing, the
// run must neither count it as already converted nor overwrite it, and must write its own song
// (2).mp3.
void TestSharedFiles::ForgedRecordKept(const OtherUser& other, bool skipExisting) {
    QTemporaryDir root;
    QVERIFY(SetMode(root.path(), kReachableMode));
    const QString source =
        ToneIn(root.filePath(QStringLiteral("ours")), QStringLiteral("song.wav"), kShortSeconds);
    // The canonical path of the source is what a real result records as its origin, as the
    // comparison below confirms.
    const QByteArray sourcePath = QFile::encodeName(QFileInfo(source).canonicalFilePath());
    QVERIFY(!sourcePath.isEmpty());

    // What a real result of this run records, learnt from one.
    const QString reference = root.filePath(QStringLiteral("reference"));
    QVERIFY(QDir().mkpath(reference));
    // A first run into a folder only this user can reach yields a genuine result, whose target
    // attribute is then copied onto the planted file.
    const RunOutcome first = Run({"-o", reference, "--", source});
    QVERIFY2(first.status == 0, qPrintable(first.output));
    const QString made = reference + QStringLiteral("/song.mp3");
    const QByteArray target = AttributeOf(made, kTargetAttribute);
    QVERIFY2(!target.isEmpty(), qPrintable(made + QStringLiteral(" records no target")));
    // Otherwise the forgery below would not pass for a result of this source.
    QCOMPARE(AttributeOf(made, kOriginAttribute), sourcePath);

    const QString shared = root.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(SetMode(shared, kSharedFolderMode));
    // Writing a throwaway user.probe attribute shows whether this file system takes user
    // attributes at all. Without them the planted file's record cannot be made, so the row is
    // skipped.
    const QByteArray probe = QFile::encodeName(shared + QStringLiteral("/probe"));
    Touch(QFile::decodeName(probe));
    if (::setxattr(probe.constData(), "user.probe", "1", 1, 0) != 0)
        QSKIP(qPrintable(QStringLiteral("this file system keeps no user attributes: ") +
                         qt_error_string(errno)));
    QVERIFY(QFile::remove(QFile::decodeName(probe)));

    // The other user's own file at the result's name, passed off as one of
    // ours: a source of the same length, made after it, for the same target.
    const QString noise = root.filePath(QStringLiteral("noise.mp3"));
    // The noise lasts kShortSeconds, the same as the source, so a length check alone could not
    // tell it apart.
    QVERIFY(MakeNoise(noise, kShortSeconds, {"-r", "48000", "-c", "2"}));
    const QByteArray planted = FileBytes(noise);
    QVERIFY(!planted.isEmpty());
    const QString forged = shared + QStringLiteral("/song.mp3");
    const QByteArray forgedPath = QFile::encodeName(forged);
    // The file is made in the child as the other user. O_EXCL fails if the name is already taken,
    // and fsetxattr writes both attributes through the open descriptor. Only system calls on data
    // prepared beforehand run in the child.
    QVERIFY(AsUser(other, [&] {
        const int fd =
            ::open(forgedPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok =
            ::write(fd, planted.constData(), planted.size()) == planted.size() &&
            ::fsetxattr(fd, kOriginAttribute, sourcePath.constData(), sourcePath.size(), 0) == 0 &&
            ::fsetxattr(fd, kTargetAttribute, target.constData(), target.size(), 0) == 0;
        return ::close(fd) == 0 && ok;
    }));
    // These checks confirm that the planted file is owned by the other user and records our target
    // before the run faces it.
    QCOMPARE(StatOf(forged)->st_uid, other.uid);
    QCOMPARE(AttributeOf(forged, kTargetAttribute), target);

    QStringList arguments{"-o", shared, "--", source};
    if (skipExisting) arguments.prepend(QStringLiteral("--skip-existing"));
    const RunOutcome run = Run(arguments);
    QVERIFY2(run.status == 0, qPrintable(run.output));
    QVERIFY2(FileBytes(forged) == planted,
             qPrintable(QStringLiteral("the other user's song.mp3 was replaced\n") + run.output));
    QCOMPARE(StatOf(forged)->st_uid, other.uid);
    // The words "already converted" must not appear anywhere in what the run printed.
    QVERIFY2(!run.output.contains(QStringLiteral("already converted")), qPrintable(run.output));
    const QString ours = shared + QStringLiteral("/song (2).mp3");
    const QString problem = ResultProblem(ours, source);
    QVERIFY2(problem.isEmpty(), qPrintable(problem + u'\n' + run.output));
    // The new result must belong to the user running the test, not to kOtherUser.
    QCOMPARE(StatOf(ours)->st_uid, ::geteuid());
}

// Runs the tests with a core application object and no GUI.
QTEST_GUILESS_MAIN(TestSharedFiles)
#include "tst_sharedfiles.moc"

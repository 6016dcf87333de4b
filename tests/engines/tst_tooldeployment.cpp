// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "base/guardedroutine.h"
#include "engines/programs/tooldeployment.h"
#include "support/testhelpers.h"

namespace {

// Reads a tool's bytes from the Qt resource tree under :/tools/; a resource that cannot be opened
// yields an empty array.
QByteArray ResourceBytes(const char* tool) {
    QFile resource(QStringLiteral(":/tools/") + QLatin1String(tool));
    return resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
}

// Uses lstat so a link reports its own inode, not its target's; on failure the zeroed struct gives
// 0. Comparing inodes tells whether a file was rewritten or left in place.
ino_t Inode(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_ino;
}

}  // namespace

class TestToolDeployment : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void embeddedToolsAreTheRealTools();
    void toolFolderFromTemp();
    void toolFolderOwnedByUserAlone();
    void takenWorkFolderPassedOver_data();
    void takenWorkFolderPassedOver();
    void deployWritesExecutableTools();
    void staleDifferentToolReplaced();
    void identicalOwnToolReused();
    void linkAtToolNameReplacedNotFollowed();
    void unwritableFolderFailsLoudly();
    void removeDeletesTools();
    void runFoldersArePrivateUniqueAndRemoved();
    void noexecWorkFolderGivesWayToARunnablePlace();
    void staleRunFoldersSweptLiveOnesKept();

  private:
    // Shared by every test in the class; init points TMPDIR at it, so it is the base of the
    // default tool folder.
    QTemporaryDir m_dir;
};

// Runs before each test. Clearing TEMP leaves TMPDIR to decide the tool folder, and removing any
// tool an earlier test deployed gives each test an empty start.
void TestToolDeployment::init() {
    qunsetenv("TEMP");
    qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
    for (const char* tool : kToolTable) QFile::remove(ToolPath(m_dir.path(), tool));
}

// Both embedded resources must begin with the ELF header bytes, so they are real executables. The
// table order, sox at 0 and ffmpeg at 1, is what later tests rely on when they index kToolTable.
void TestToolDeployment::embeddedToolsAreTheRealTools() {
    QCOMPARE(ResourceBytes(kToolTable[0]).left(4), QByteArray("\x7f"
                                                              "ELF"));
    QCOMPARE(ResourceBytes(kToolTable[1]).left(4), QByteArray("\x7f"
                                                              "ELF"));
    QCOMPARE(QLatin1String(kToolTable[0]), QLatin1String("sox"));
    QCOMPARE(QLatin1String(kToolTable[1]), QLatin1String("ffmpeg"));
}

void TestToolDeployment::toolFolderFromTemp() {
    QTemporaryDir temp;
    qputenv("TEMP", QFile::encodeName(temp.path()));
    // A TEMP that names an existing folder is used as it stands.
    QCOMPARE(ResolveToolFolder().ValueOr(QString()), temp.path());
    // TEMP naming no folder is passed over.
    qputenv("TEMP", QFile::encodeName(temp.filePath(QStringLiteral("missing"))));
    // The fallback is a per-user folder under TMPDIR, named with the caller's uid.
    QCOMPARE(ResolveToolFolder().ValueOr(QString()),
             m_dir.path() + QStringLiteral("/sonvale-") + QString::number(::getuid()));
}

// The fallback must be a real directory and not a link (hence lstat). It must have mode 0700
// exactly and belong to the caller. A repeat call must return the same path, not a fresh one.
void TestToolDeployment::toolFolderOwnedByUserAlone() {
    const Expected<QString> result = ResolveToolFolder();
    QVERIFY(result);
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(*result).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_mode & 0777, 0700u);
    QCOMPARE(info.st_uid, ::getuid());
    // A second call finds the same folder.
    QCOMPARE(*ResolveToolFolder(), *result);
}

// In three rows something other than our own private folder holds its name; it must be passed
// over, and the reason text names it. In the fourth row our own folder is open to others; it is
// reused, and its mode is narrowed to 0700.
void TestToolDeployment::takenWorkFolderPassedOver_data() {
    QTest::addColumn<QString>("taken");  // what stands at the private work folder's name
    QTest::addColumn<bool>("usable");    // whether it is ours to use after all
    QTest::addColumn<QString>("reason");
    QTest::newRow("another user's folder") << "foreign" << false << "belongs to another user";
    QTest::newRow("a link to a folder") << "link" << false << "is not a folder";
    QTest::newRow("a file") << "file" << false << "is not a folder";
    QTest::newRow("our folder, open to others") << "open" << true << "";
}

void TestToolDeployment::takenWorkFolderPassedOver() {
    QFETCH(QString, taken);
    QFETCH(bool, usable);
    QFETCH(QString, reason);
    const QString own = m_dir.path() + QStringLiteral("/sonvale-") + QString::number(::getuid());
    QDir(own).removeRecursively();
    QFile::remove(own);
    QTemporaryDir elsewhere;
    WriteFile(elsewhere.filePath(QStringLiteral("theirs")), "someone's");
    if (taken == QStringLiteral("foreign")) {
        // Only root can chown to another uid, so this row is skipped otherwise.
        if (::getuid() != 0) QSKIP("only root can give a folder to another user");
        QVERIFY(QDir().mkdir(own));
        QCOMPARE(::chown(QFile::encodeName(own).constData(), 65534, 65534), 0);
    } else if (taken == QStringLiteral("link")) {
        QVERIFY(QFile::link(elsewhere.path(), own));
    } else if (taken == QStringLiteral("file")) {
        WriteFile(own, "a squatter");
    } else {
        QVERIFY(QDir().mkdir(own));
        QVERIFY(::chmod(QFile::encodeName(own).constData(), 0777) == 0);
    }
    // A fresh HOME and XDG_RUNTIME_DIR make the runtime folder, then HOME/.cache/sonvale, the next
    // candidates, so the real ones are never touched.
    QTemporaryDir home;
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    const QString cache = home.filePath(QStringLiteral(".cache/sonvale"));
    QVERIFY(QDir().mkdir(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // The guard restores HOME and clears the taken name even when a check returns early.
    const auto restore = qScopeGuard([&] {
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("HOME", oldHome);
        QDir(own).removeRecursively();
        QFile::remove(own);
    });

    // The window and the process engine still get a run folder with tools.
    QCOMPARE(ResolveToolFolder().ValueOr(QString()), usable ? own : runtime);
    {
        // RunFolderWithTools makes a run folder inside whichever folder was resolved and deploys
        // every tool there.
        Expected<std::unique_ptr<RunFolder>> made = RunFolderWithTools();
        QVERIFY2(made, made ? "" : qPrintable(made.Reason()));
        QCOMPARE(QFileInfo((*made)->Path()).path(), usable ? own : runtime);
        for (const char* tool : kToolTable)
            QCOMPARE(FileBytes(ToolPath((*made)->Path(), tool)), ResourceBytes(tool));
    }
    if (usable) {
        // The reused folder was left open to all; resolving it has narrowed it back to 0700.
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(own).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
        return;
    }
    // Without a runtime folder, one of ours in the cache.
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(ResolveToolFolder().ValueOr(QString()), cache);
    // With nowhere else to go, the reason names the taken folder.
    const Expected<QString> nowhere = ResolveToolFolder([](const QString&) { return true; });
    QVERIFY(!nowhere);
    QVERIFY2(nowhere.Reason().contains(own + u' ' + reason), qPrintable(nowhere.Reason()));
    QVERIFY2(nowhere.Reason().endsWith(QStringLiteral("; set TEMP to another folder")),
             qPrintable(nowhere.Reason()));
    // What stood at the name is left as it was.
    if (taken == QStringLiteral("link")) QCOMPARE(QFileInfo(own).symLinkTarget(), elsewhere.path());
    if (taken == QStringLiteral("file")) QCOMPARE(FileBytes(own), QByteArray("a squatter"));
    if (taken == QStringLiteral("foreign")) QCOMPARE(QFileInfo(own).ownerId(), 65534u);
    // The link's target folder holds only its own file, so no run folder or tool was written
    // through the link.
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("theirs")});
}

void TestToolDeployment::deployWritesExecutableTools() {
    for (const char* tool : kToolTable) {
        // Each tool is written to its ToolPath with the embedded bytes and the owner's execute
        // bit.
        DeployTool(tool, m_dir.path());
        const QString path = ToolPath(m_dir.path(), tool);
        QCOMPARE(FileBytes(path), ResourceBytes(tool));
        QVERIFY(QFileInfo(path).permissions() & QFile::ExeOwner);
    }
}

void TestToolDeployment::staleDifferentToolReplaced() {
    const QString path = ToolPath(m_dir.path(), "sox");
    // A different file at the tool's name, even an executable one, is overwritten with the
    // embedded bytes.
    WriteFile(path, "#!/bin/sh\ntouch pwned\n");
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    DeployTool(kToolTable[0], m_dir.path());
    QCOMPARE(FileBytes(path), ResourceBytes(kToolTable[0]));
}

void TestToolDeployment::identicalOwnToolReused() {
    const QString path = ToolPath(m_dir.path(), "sox");
    DeployTool(kToolTable[0], m_dir.path());
    const ino_t first = Inode(path);
    DeployTool(kToolTable[0], m_dir.path());
    // The same inode after a second deploy shows that an identical, executable tool is kept rather
    // than rewritten.
    QCOMPARE(Inode(path), first);
    // The same bytes without the execute bit are not a usable tool.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    DeployTool(kToolTable[0], m_dir.path());
    // Deploying again puts the execute bit back.
    QVERIFY(QFileInfo(path).permissions() & QFile::ExeOwner);
}

void TestToolDeployment::linkAtToolNameReplacedNotFollowed() {
    const QString victim = m_dir.filePath(QStringLiteral("victim"));
    WriteFile(victim, "keep me");
    const QString path = ToolPath(m_dir.path(), "ffmpeg");
    // The tool name is a link to another file. DeployTool must put a regular file at the name and
    // leave the link's target unchanged.
    QVERIFY(QFile::link(victim, path));
    DeployTool(kToolTable[1], m_dir.path());
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(FileBytes(path), ResourceBytes(kToolTable[1]));
    QCOMPARE(FileBytes(victim), QByteArray("keep me"));
}

void TestToolDeployment::unwritableFolderFailsLoudly() {
    const QString missing = m_dir.filePath(QStringLiteral("no/such/folder"));
    // DeployTool reports failure by throwing UnexpectedFailure rather than returning it; here the
    // target folder does not exist.
    QVERIFY_THROWS_EXCEPTION(UnexpectedFailure, DeployTool(kToolTable[0], missing));
}

void TestToolDeployment::removeDeletesTools() {
    int yields = 0;
    for (const char* tool : kToolTable) DeployTool(tool, m_dir.path());
    // RemoveTool calls its callback as it works; the two removals give two calls in total, which
    // the count checks.
    for (const char* tool : kToolTable) RemoveTool(tool, m_dir.path(), [&] { ++yields; });
    for (const char* tool : kToolTable) QVERIFY(!QFileInfo::exists(ToolPath(m_dir.path(), tool)));
    QCOMPARE(yields, 2);
}

void TestToolDeployment::runFoldersArePrivateUniqueAndRemoved() {
    // Each Create makes a distinct 0700 directory directly under the given folder.
    Expected<std::unique_ptr<RunFolder>> firstMade = RunFolder::Create(m_dir.path());
    Expected<std::unique_ptr<RunFolder>> secondMade = RunFolder::Create(m_dir.path());
    QVERIFY(firstMade && secondMade);
    std::unique_ptr<RunFolder> first = std::move(*firstMade);
    std::unique_ptr<RunFolder> second = std::move(*secondMade);
    QVERIFY(first && second);
    QVERIFY(first->Path() != second->Path());
    QCOMPARE(QFileInfo(first->Path()).path(), m_dir.path());
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(first->Path()).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_mode & 0777, 0700u);
    for (const char* tool : kToolTable) DeployTool(tool, first->Path());
    WriteFile(first->Path() + QStringLiteral("/out.txt"), "probe output");
    const QString firstPath = first->Path();
    // Destroying a RunFolder removes its directory along with everything in it: the deployed tools
    // and out.txt. Another RunFolder is left alone.
    first.reset();
    QVERIFY(!QFileInfo::exists(firstPath));
    QVERIFY(QFileInfo(second->Path()).isDir());

    // Unlike DeployTool, Create returns its failure inside Expected with a reason, rather than
    // throwing.
    const auto missing = RunFolder::Create(m_dir.filePath(QStringLiteral("missing")));
    QVERIFY(!missing);
    QVERIFY2(missing.Reason().startsWith(QStringLiteral("Cannot create a work folder in ")),
             qPrintable(missing.Reason()));
}

// Candidates are tried in order: TEMP, then the runtime folder, then the cache folder. The noexec
// check is injected as a list that grows one folder per step. When all of them fail, the reason
// names the TEMP folder.
void TestToolDeployment::noexecWorkFolderGivesWayToARunnablePlace() {
    QTemporaryDir home;
    const QString temp = home.filePath(QStringLiteral("-temp"));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    const QString cache = home.filePath(QStringLiteral(".cache/sonvale"));
    QVERIFY(QDir().mkpath(temp));
    QVERIFY(QDir().mkdir(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString oldHome = qEnvironmentVariable("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // A TEMP that begins with "-", relative to the current folder.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(home.path());
    // A relative TEMP beginning with "-" must still resolve to the absolute folder under the
    // current folder, as the next comparison expects.
    qputenv("TEMP", "-temp");
    QStringList noexec;
    auto mountedNoexec = [&noexec](const QString& folder) { return noexec.contains(folder); };

    QCOMPARE(ResolveToolFolder(mountedNoexec).ValueOr(QString()), temp);
    noexec << temp;
    QCOMPARE(ResolveToolFolder(mountedNoexec).ValueOr(QString()), runtime);
    noexec << runtime;
    QCOMPARE(ResolveToolFolder(mountedNoexec).ValueOr(QString()), cache);
    struct stat info {};
    // The cache folder is created when it is chosen, with mode 0700.
    QCOMPARE(::lstat(QFile::encodeName(cache).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0700u);
    noexec << cache;
    const Expected<QString> nowhere = ResolveToolFolder(mountedNoexec);
    QVERIFY(!nowhere);
    QCOMPARE(nowhere.Reason(), QStringLiteral("tools cannot be run from %1 (mounted noexec); set "
                                              "TEMP to another folder")
                                   .arg(temp));
    QDir::setCurrent(previous);
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("HOME", QFile::encodeName(oldHome));
}

// Create sweeps the work folder before making its own run folder. A folder is removed only if its
// name has the run-folder form and it holds a lock file that nobody holds. It must also be older
// than the wait below.
void TestToolDeployment::staleRunFoldersSweptLiveOnesKept() {
    QTemporaryDir work;
    Expected<std::unique_ptr<RunFolder>> live = RunFolder::Create(work.path());
    QVERIFY(live);
    const QString livePath = (*live)->Path();
    // A folder a killed run left: its lock file, held by nobody.
    const QString stale = work.filePath(QStringLiteral("sonvale-run-Kil1ed"));
    WriteFile(stale + QStringLiteral("/lock"), {});
    WriteFile(stale + QStringLiteral("/sox"), "a tool");
    // Folders that are no run's: without a lock file, or with another name.
    const QString lockless = work.filePath(QStringLiteral("sonvale-run-000000"));
    WriteFile(lockless + QStringLiteral("/sox"), "someone's");
    // Here there is a lock file but the name has a different shape, so the folder is kept.
    const QString other = work.filePath(QStringLiteral("sonvale-run-x"));
    WriteFile(other + QStringLiteral("/lock"), {});
    // Old enough that no live run can be about to lock it.
    QTest::qWait(2100);
    Expected<std::unique_ptr<RunFolder>> next = RunFolder::Create(work.path());
    QVERIFY(next);
    QVERIFY(!QFileInfo::exists(stale));
    // The live folder, whose lock is held, the two folders that are no run's, and the new run
    // folder all survive the sweep.
    for (const QString& kept : {livePath, lockless, other, (*next)->Path()})
        QVERIFY2(QFileInfo(kept).isDir(), qPrintable(kept));
}

QTEST_GUILESS_MAIN(TestToolDeployment)
#include "tst_tooldeployment.moc"

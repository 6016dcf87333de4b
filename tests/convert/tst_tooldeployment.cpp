/*
 * Checks how the embedded tool programs are written out to a per-user folder and to per-run
 * folders. QTest calls init before every test function. init points TMPDIR at the object's
 * temporary directory, clears TEMP and deletes any tools already written there, so
 * ResolveToolFolder and DeployTool start from a known, empty folder. The tests compare what
 * DeployTool writes with the resource that each kToolTable entry names. They use lstat to check
 * modes, owners and inodes, plant links at the folder name and at a tool name, and check that a
 * RunFolder removes itself and what it holds when it is destroyed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "base/guardedroutine.h"
#include "convert/tooldeployment.h"
#include "support/testhelpers.h"

namespace {

// Reads the whole resource that the entry names; if the resource cannot be opened, the result is
// an empty array.
QByteArray ResourceBytes(const ToolFile& tool) {
    QFile resource(QLatin1String(tool.resource));
    return resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
}

// Uses lstat, so a link at the path gives the inode of the link itself, not of its target; if the
// call fails, the zeroed struct makes the result 0.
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
    void toolFolderOfAnotherUserRefused();
    void deployWritesExecutableTools();
    void staleDifferentToolReplaced();
    void identicalOwnToolReused();
    void linkAtToolNameReplacedNotFollowed();
    void unwritableFolderFailsLoudly();
    void removeDeletesTools();
    void runFoldersArePrivateUniqueAndRemoved();

  private:
    // One temporary directory for the whole object: it serves as TMPDIR and as the folder that
    // tools are deployed into by most slots, and it is removed when the object is destroyed.
    QTemporaryDir m_dir;
};

void TestToolDeployment::init() {
    // With TEMP gone, ResolveToolFolder falls back to TMPDIR, as toolFolderFromTemp's second half
    // shows.
    qunsetenv("TEMP");
    qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
    // Tools left by the previous slot are deleted so that every slot starts without deployed
    // files.
    for (const ToolFile& tool : kToolTable) QFile::remove(ToolPath(m_dir.path(), tool.fileName));
}

void TestToolDeployment::embeddedToolsAreTheRealTools() {
    // The first four bytes must be the ELF magic number, so each resource is an executable
    // program.
    QCOMPARE(ResourceBytes(kToolTable[0]).left(4), QByteArray("\x7f"
                                                              "ELF"));
    QCOMPARE(ResourceBytes(kToolTable[1]).left(4), QByteArray("\x7f"
                                                              "ELF"));
    // The other slots rely on this order: entry 0 is sox and entry 1 is ffmpeg.
    QCOMPARE(QLatin1String(kToolTable[0].fileName), QLatin1String("sox"));
    QCOMPARE(QLatin1String(kToolTable[1].fileName), QLatin1String("ffmpeg"));
}

void TestToolDeployment::toolFolderFromTemp() {
    QTemporaryDir temp;
    qputenv("TEMP", QFile::encodeName(temp.path()));
    QCOMPARE(ResolveToolFolder().folder.value_or(QString()), temp.path());
    // TEMP naming no folder is passed over.
    qputenv("TEMP", QFile::encodeName(temp.filePath(QStringLiteral("missing"))));
    // The fallback is TMPDIR plus "/sonvale-" plus the uid; with uid 1000 this is
    // <m_dir>/sonvale-1000.
    QCOMPARE(ResolveToolFolder().folder.value_or(QString()),
             m_dir.path() + QStringLiteral("/sonvale-") + QString::number(::getuid()));
}

void TestToolDeployment::toolFolderOwnedByUserAlone() {
    const ToolFolderResult result = ResolveToolFolder();
    QVERIFY(result.folder);
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(*result.folder).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    // Only the permission bits are compared; 0700 lets the owner alone read, write and enter the
    // folder.
    QCOMPARE(info.st_mode & 0777, 0700u);
    QCOMPARE(info.st_uid, ::getuid());
    // A second call finds the same folder.
    QCOMPARE(ResolveToolFolder().folder, result.folder);
}

void TestToolDeployment::toolFolderOfAnotherUserRefused() {
    const QString own = m_dir.path() + QStringLiteral("/sonvale-") + QString::number(::getuid());
    // Cleared first, so the planted folder or link is the only entry at that name.
    QDir(own).removeRecursively();
    // Only root can hand a folder to another uid; without root, a link to "/" is planted instead.
    if (::getuid() == 0) {
        QVERIFY(QDir().mkdir(own));
        QCOMPARE(::chown(QFile::encodeName(own).constData(), 65534, 65534), 0);
    } else {
        // Without root, a link planted at the name stands for someone else's folder.
        QVERIFY(QFile::link(QDir::rootPath(), own));
    }
    const ToolFolderResult result = ResolveToolFolder();
    QVERIFY(!result.folder);
    QVERIFY(!result.error.isEmpty());
    // Both calls are made so that whichever of the folder or the link was planted is gone before
    // the next slot.
    QDir(own).removeRecursively();
    QFile::remove(own);
}

void TestToolDeployment::deployWritesExecutableTools() {
    for (const ToolFile& tool : kToolTable) {
        DeployTool(tool, m_dir.path());
        const QString path = ToolPath(m_dir.path(), tool.fileName);
        QCOMPARE(FileBytes(path), ResourceBytes(tool));
        QVERIFY(QFileInfo(path).permissions() & QFile::ExeOwner);
    }
}

void TestToolDeployment::staleDifferentToolReplaced() {
    const QString path = ToolPath(m_dir.path(), "sox");
    WriteFile(path, "#!/bin/sh\ntouch pwned\n");
    // Permissions are owner read, write and execute, so only the content differs from a deployed
    // tool.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    DeployTool(kToolTable[0], m_dir.path());
    QCOMPARE(FileBytes(path), ResourceBytes(kToolTable[0]));
}

void TestToolDeployment::identicalOwnToolReused() {
    const QString path = ToolPath(m_dir.path(), "sox");
    DeployTool(kToolTable[0], m_dir.path());
    const ino_t first = Inode(path);
    DeployTool(kToolTable[0], m_dir.path());
    // An unchanged inode shows that the matching file was kept and not swapped for a new one.
    QCOMPARE(Inode(path), first);
    // The same bytes without the execute bit are not a usable tool.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    // Deploying again has to restore the execute bit on the existing file.
    DeployTool(kToolTable[0], m_dir.path());
    QVERIFY(QFileInfo(path).permissions() & QFile::ExeOwner);
}

void TestToolDeployment::linkAtToolNameReplacedNotFollowed() {
    const QString victim = m_dir.filePath(QStringLiteral("victim"));
    WriteFile(victim, "keep me");
    const QString path = ToolPath(m_dir.path(), "ffmpeg");
    // A symbolic link named after ffmpeg points at a file that must survive the deploy.
    QVERIFY(QFile::link(victim, path));
    DeployTool(kToolTable[1], m_dir.path());
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(FileBytes(path), ResourceBytes(kToolTable[1]));
    // The victim keeps its bytes, so DeployTool did not write through the link.
    QCOMPARE(FileBytes(victim), QByteArray("keep me"));
}

void TestToolDeployment::unwritableFolderFailsLoudly() {
    const QString missing = m_dir.filePath(QStringLiteral("no/such/folder"));
    // The parent folders do not exist; DeployTool reports this by throwing UnexpectedFailure, not
    // by returning quietly.
    QVERIFY_THROWS_EXCEPTION(UnexpectedFailure, DeployTool(kToolTable[0], missing));
}

void TestToolDeployment::removeDeletesTools() {
    int yields = 0;
    for (const ToolFile& tool : kToolTable) DeployTool(tool, m_dir.path());
    for (const ToolFile& tool : kToolTable) RemoveTool(tool, m_dir.path(), [&] { ++yields; });
    for (const ToolFile& tool : kToolTable)
        QVERIFY(!QFileInfo::exists(ToolPath(m_dir.path(), tool.fileName)));
    // The yield callback must run twice in all across the removals.
    QCOMPARE(yields, 2);
}

void TestToolDeployment::runFoldersArePrivateUniqueAndRemoved() {
    QString error;
    auto first = RunFolder::Create(m_dir.path(), &error);
    auto second = RunFolder::Create(m_dir.path(), &error);
    QVERIFY(first && second);
    // Two folders created in the same parent must get different names.
    QVERIFY(first->Path() != second->Path());
    QCOMPARE(QFileInfo(first->Path()).path(), m_dir.path());
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(first->Path()).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_mode & 0777, 0700u);
    for (const ToolFile& tool : kToolTable) DeployTool(tool, first->Path());
    WriteFile(first->Path() + QStringLiteral("/out.txt"), "probe output");
    const QString firstPath = first->Path();
    // Destroying the RunFolder must remove its folder along with the deployed tools and the extra
    // file inside it, while the second folder stays.
    first.reset();
    QVERIFY(!QFileInfo::exists(firstPath));
    QVERIFY(QFileInfo(second->Path()).isDir());

    // A parent that does not exist makes Create return nothing and fill in the error text.
    QVERIFY(!RunFolder::Create(m_dir.filePath(QStringLiteral("missing")), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot create a work folder in ")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestToolDeployment)
#include "tst_tooldeployment.moc"

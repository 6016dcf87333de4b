// SPDX-License-Identifier: GPL-3.0-or-later
// A source is opened once and read through that opening: what stands at its
// name afterwards is never read, and what is not a regular file is never
// waited on.
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "base/sourcefile.h"
#include "support/testhelpers.h"

// Tests SourceFile::Open, whose Expected result holds either the opened source or a reason text,
// and what an opened source offers. It offers a path to read through (ReadPath, or InheritedPath
// built on Descriptor), a Stamp of size, times and id for telling changes, and the permissions a
// result file should get. Each slot builds its case in a temporary folder with fifos, symbolic
// links, renamed folders or access lists, then queries the one opening. Open has to come first;
// every other call goes through the source it returns.
class TestSourceFile : public QObject {
    Q_OBJECT
  private slots:
    void opensOnlyRegularFiles_data();
    void opensOnlyRegularFiles();
    void readsWhatWasOpenedWhateverIsAtTheName();
    void stampTellsAChangeToTheOpenedFile();
    void resultPermissions_data();
    void resultPermissions();
};

// An empty reason means the open succeeds. A link is followed to a file, but a link to a fifo is
// still refused, and a missing path and an empty path both give "not found".
void TestSourceFile::opensOnlyRegularFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a file") << "file"
                            << "";
    QTest::newRow("a link to a file the user named") << "link"
                                                     << "";
    QTest::newRow("a pipe no one writes") << "fifo"
                                          << "not a regular file";
    QTest::newRow("a link to a pipe") << "link to fifo"
                                      << "not a regular file";
    QTest::newRow("a folder") << "folder"
                              << "not a regular file";
    QTest::newRow("a device") << "device"
                              << "not a regular file";
    QTest::newRow("nothing") << "missing"
                             << "not found";
    QTest::newRow("no name") << "empty"
                             << "not found";
}

void TestSourceFile::opensOnlyRegularFiles() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.wav"));
    WriteFile(file, "RIFF");
    const QString fifo = dir.filePath(QStringLiteral("pipe.wav"));
    // The fifo is made in every row, so each row's folder holds the same entries.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QString path;
    if (kind == "file") path = file;
    if (kind == "fifo") path = fifo;
    if (kind == "folder") path = dir.path();
    // A character device, which reads without end.
    if (kind == "device") path = QStringLiteral("/dev/zero");
    if (kind == "missing") path = dir.filePath(QStringLiteral("gone.wav"));
    if (kind.startsWith("link")) {
        path = dir.filePath(QStringLiteral("link.wav"));
        // QFile::link makes a symbolic link at path that points to the file or the fifo.
        QVERIFY(QFile::link(kind == "link" ? file : fifo, path));
    }
    QElapsedTimer clock;
    clock.start();
    const Expected<SourceFile> opened = SourceFile::Open(path);
    // A pipe no one writes would hold a blocking open for ever.
    QVERIFY(clock.elapsed() < 2000);
    // A success is compared as an empty reason, so both outcomes fit one column.
    QCOMPARE(opened ? QString() : opened.Reason(), reason);
    // For a link, Name is the link's own path as given, not its target.
    if (opened) QCOMPARE(opened->Name(), path);
}

void TestSourceFile::readsWhatWasOpenedWhateverIsAtTheName() {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("take.wav"));
    WriteFile(name, "the checked file");
    const Expected<SourceFile> opened = SourceFile::Open(name);
    QVERIFY(opened);
    // Swapped for a pipe, then for another file: the opening still reads the
    // first, through both of its names.
    QVERIFY(QFile::rename(name, dir.filePath(QStringLiteral("moved.wav"))));
    // A fifo at the old name would block anything that reopened the name, since nothing writes to
    // it.
    QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    QCOMPARE(FileBytes(opened->ReadPath()), QByteArray("the checked file"));
    QVERIFY(QFile::remove(name));
    WriteFile(name, "someone else's file");
    QCOMPARE(FileBytes(opened->ReadPath()), QByteArray("the checked file"));
    // InheritedPath is "/dev/fd/" plus the descriptor, a name a child process can open when it
    // inherits that descriptor.
    QCOMPARE(opened->InheritedPath(), QStringLiteral("/dev/fd/%1").arg(opened->Descriptor()));
    QCOMPARE(FileBytes(opened->InheritedPath()), QByteArray("the checked file"));
}

void TestSourceFile::stampTellsAChangeToTheOpenedFile() {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("album"));
    QVERIFY(QDir().mkpath(folder));
    const QString name = folder + QStringLiteral("/take.wav");
    WriteFile(name, "12345678");
    const Expected<SourceFile> opened = SourceFile::Open(name);
    QVERIFY(opened);
    const Expected<SourceStamp> before = opened->Stamp();
    QVERIFY(before);
    // "12345678" is eight bytes.
    QCOMPARE(before->size, 8);
    // Another file at the name, its folder swapped, is no change to the one
    // opened (a file renamed itself has its change time moved).
    QVERIFY(QFile::rename(folder, dir.filePath(QStringLiteral("moved"))));
    QVERIFY(QDir().mkpath(folder));
    WriteFile(name, "1234");
    const Expected<SourceStamp> swapped = opened->Stamp();
    // The stamp still describes the file that was opened, not the four-byte file now at its name.
    QVERIFY(swapped && swapped->SameContentAs(*before));
    // Written to, it is.
    QFile moved(dir.filePath(QStringLiteral("moved/take.wav")));
    QVERIFY(moved.open(QIODevice::Append));
    // One appended byte makes the size 9 and moves the times, so the contents differ.
    moved.write("9");
    moved.close();
    const Expected<SourceStamp> written = opened->Stamp();
    QVERIFY(written && !written->SameContentAs(*before));
    QCOMPARE(written->size, 9);
    // And two files of the same size and times are still two files.
    SourceStamp other = *before;
    // Only id is changed, so SameContentAs compares identity as well as size and times.
    other.id.second += 1;
    QVERIFY(!other.SameContentAs(*before));
}

// Without an access list, the result is the mode with the execute bits dropped: 0755 gives 0644.
void TestSourceFile::resultPermissions_data() {
    QTest::addColumn<int>("mode");
    // Empty: no access list beyond the mode.
    QTest::addColumn<QString>("acl");
    QTest::addColumn<int>("result");
    QTest::newRow("private") << 0600 << "" << 0600;
    QTest::newRow("readable by all") << 0644 << "" << 0644;
    QTest::newRow("never executable") << 0755 << "" << 0644;
    QTest::newRow("read-only") << 0400 << "" << 0400;
    // A named user's entry does not widen the result. The owning group's own entry, "---", decides
    // the group bits, not the mask that the mode's group bits show.
    QTest::newRow("one other user may read: the group may not")
        << 0600 << "u::rw-,u:nobody:r--,g::---,m::r--,o::---" << 0600;
    QTest::newRow("the group's own entry within the mask")
        << 0640 << "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---" << 0640;
    // The group's rw- is capped by the mask r-- to r--, and o::r-- adds read for others, which
    // gives 0644 whatever the mode column says.
    QTest::newRow("a mask narrower than the group's entry")
        << 0640 << "u::rw-,g::rw-,g:nogroup:r--,m::r--,o::r--" << 0644;
}

void TestSourceFile::resultPermissions() {
    QFETCH(int, mode);
    QFETCH(QString, acl);
    QFETCH(int, result);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("take.wav"));
    WriteFile(name, "RIFF");
    QCOMPARE(::chmod(QFile::encodeName(name).constData(), mode_t(mode)), 0);
    if (!acl.isEmpty()) {
        // The list text is plain ASCII, so toLatin1 carries it unchanged.
        acl_t list = acl_from_text(acl.toLatin1().constData());
        QVERIFY(list);
        const int set = acl_set_file(QFile::encodeName(name).constData(), ACL_TYPE_ACCESS, list);
        acl_free(list);
        // Skips the row only after acl_free, so the list is freed either way.
        if (set != 0) QSKIP("this file system keeps no access lists");
    }
    const Expected<SourceFile> opened = SourceFile::Open(name);
    QVERIFY(opened);
    QCOMPARE(int(opened->ResultPermissions()), result);
}

QTEST_GUILESS_MAIN(TestSourceFile)
#include "tst_sourcefile.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "base/pathhelpers.h"
#include "support/testhelpers.h"

// Tests path helpers that split a path into file name and folder, strip the last extension,
// collapse doubled separators, check existence, force-delete a file and find the user's home. The
// string helpers take the separator as an argument, so the same functions run on backslash paths
// (drives, shares) and slash paths. Each _data slot fills columns that its paired slot reads with
// QFETCH, once per row. The home test changes HOME in this process and puts it back before
// comparing.
class TestPathHelpers : public QObject {
    Q_OBJECT
  private slots:
    void fileNameAndFolder_data();
    void fileNameAndFolder();
    void stripExtension_data();
    void stripExtension();
    void tidyBackslashes_data();
    void tidyBackslashes();
    void existenceTests();
    void deleteFileForcedRemovesReadOnlyFileAndYields();
    void homeWithoutHomeVariable_data();
    void homeWithoutHomeVariable();
};

// Each row pairs a path with the separator it is split at. The folder keeps its trailing
// separator, so folder plus name rebuilds the path: "C:\music\" plus "song.wav".
void TestPathHelpers::fileNameAndFolder_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::newRow("drive path") << "C:\\music\\song.wav" << QChar(u'\\') << "song.wav"
                                << "C:\\music\\";
    QTest::newRow("share") << "\\\\srv\\share\\a.wav" << QChar(u'\\') << "a.wav"
                           << "\\\\srv\\share\\";
    // Without a separator the whole text is the name and the folder is empty. A path that ends in
    // its separator is all folder, with an empty name.
    QTest::newRow("no separator") << "song.wav" << QChar(u'\\') << "song.wav"
                                  << "";
    QTest::newRow("empty") << "" << QChar(u'\\') << ""
                           << "";
    QTest::newRow("trailing separator") << "C:\\out\\" << QChar(u'\\') << ""
                                        << "C:\\out\\";
    QTest::newRow("posix") << "/home/me/song.wav" << QChar(u'/') << "song.wav"
                           << "/home/me/";
    QTest::newRow("posix root file") << "/a.wav" << QChar(u'/') << "a.wav"
                                     << "/";
    // With "/" as the separator a backslash is an ordinary character, so "a\b.wav" stays one name.
    QTest::newRow("backslash is a name character on posix")
        << "/m/a\\b.wav" << QChar(u'/') << "a\\b.wav"
        << "/m/";
}

void TestPathHelpers::fileNameAndFolder() {
    QFETCH(QString, path);
    QFETCH(QChar, separator);
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QCOMPARE(FileNameOf(path, separator), name);
    QCOMPARE(FolderOf(path, separator), folder);
}

// Only what follows the last dot of the last component is dropped. A dot in a folder name is kept,
// and a name that begins with its only dot, such as ".wav", is left whole.
void TestPathHelpers::stripExtension_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("stripped");
    QTest::newRow("plain") << "C:\\music\\song.wav" << QChar(u'\\') << "C:\\music\\song";
    QTest::newRow("only last extension") << "C:\\a\\b.c.wav" << QChar(u'\\') << "C:\\a\\b.c";
    QTest::newRow("dot in folder only")
        << "C:\\my.dir\\track" << QChar(u'\\') << "C:\\my.dir\\track";
    QTest::newRow("leading dot of text") << ".wav" << QChar(u'\\') << ".wav";
    QTest::newRow("no separator") << "song.wav" << QChar(u'\\') << "song";
    QTest::newRow("empty") << "" << QChar(u'\\') << "";
    QTest::newRow("posix") << "/a/b.c.wav" << QChar(u'/') << "/a/b.c";
    QTest::newRow("posix dot in folder") << "/my.dir/track" << QChar(u'/') << "/my.dir/track";
    // The last component here is "a.b\c", because the backslash separates nothing; its last dot
    // cuts it to "a".
    QTest::newRow("posix backslash is no separator") << "/x/a.b\\c" << QChar(u'/') << "/x/a";
}

void TestPathHelpers::stripExtension() {
    QFETCH(QString, path);
    QFETCH(QChar, separator);
    QFETCH(QString, stripped);
    QCOMPARE(StripExtension(path, separator), stripped);
}

// Away from the start, each pair of separators becomes one, so three become two and four also
// become two. At the start, a backslash run becomes exactly two, as a share needs, while a slash
// run becomes one.
void TestPathHelpers::tidyBackslashes_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("tidied");
    const QChar bs(u'\\');
    QTest::newRow("pair") << "C:\\out\\\\song.mp3" << bs << "C:\\out\\song.mp3";
    QTest::newRow("three become two") << "C:\\a\\\\\\b" << bs << "C:\\a\\\\b";
    QTest::newRow("four become two") << "C:\\a\\\\\\\\b" << bs << "C:\\a\\\\b";
    QTest::newRow("share keeps two") << "\\\\srv\\share\\\\a.mp3" << bs << "\\\\srv\\share\\a.mp3";
    QTest::newRow("leading run of three") << "\\\\\\srv\\a" << bs << "\\\\srv\\a";
    // Even a single leading backslash is widened to the two of a share.
    QTest::newRow("one leading") << "\\a\\\\b" << bs << "\\\\a\\b";
    QTest::newRow("drive root selection") << "D:\\\\x.wav" << bs << "D:\\x.wav";
    QTest::newRow("empty") << "" << bs << "";
    const QChar sl(u'/');
    QTest::newRow("posix pair") << "/home/out//song.mp3" << sl << "/home/out/song.mp3";
    QTest::newRow("posix three become two") << "/a///b" << sl << "/a//b";
    QTest::newRow("posix root keeps one") << "//x.wav" << sl << "/x.wav";
    QTest::newRow("posix root run") << "///x.wav" << sl << "/x.wav";
    QTest::newRow("posix relative") << "a//b" << sl << "a/b";
}

void TestPathHelpers::tidyBackslashes() {
    QFETCH(QString, path);
    QFETCH(QChar, separator);
    QFETCH(QString, tidied);
    QCOMPARE(TidyBackslashes(path, separator), tidied);
}

// A folder passes FolderExists with or without a trailing slash. A file does not pass, and an
// empty path passes neither check.
void TestPathHelpers::existenceTests() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.wav"));
    Touch(file);
    QVERIFY(PathExists(file));
    QVERIFY(PathExists(dir.path()));
    QVERIFY(!PathExists(dir.filePath(QStringLiteral("missing"))));
    QVERIFY(!PathExists(QString()));
    QVERIFY(FolderExists(dir.path()));
    QVERIFY(FolderExists(dir.path() + u'/'));
    QVERIFY(!FolderExists(file));
    QVERIFY(!FolderExists(QString()));
    QVERIFY(!FolderExists(dir.filePath(QStringLiteral("missing"))));
}

void TestPathHelpers::deleteFileForcedRemovesReadOnlyFileAndYields() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("ro.bin"));
    WriteFile(file, "x");
    // Only the owner's read bit is left, so the deletion has to get past a read-only file.
    QFile::setPermissions(file, QFile::ReadOwner);
    int yields = 0;
    // The callback counts yields, and one file is expected to yield once. The second call, without
    // a callback, shows that the argument can be left out.
    DeleteFileForced(file, [&] { ++yields; });
    QVERIFY(!QFile::exists(file));
    QCOMPARE(yields, 1);
    // A missing file is no failure.
    DeleteFileForced(file);
    QVERIFY(!QFile::exists(file));
}

void TestPathHelpers::homeWithoutHomeVariable_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");  // "PASSWD": the password database's home
    // A HOME that is unset, empty or relative is not used; the password database's home for the
    // current user is expected instead.
    QTest::newRow("unset") << false << QByteArray() << "PASSWD";
    QTest::newRow("empty") << true << QByteArray() << "PASSWD";
    QTest::newRow("relative") << true << QByteArray("somewhere") << "PASSWD";
    // An absolute HOME is taken with its trailing slash dropped.
    QTest::newRow("given") << true << QByteArray("/srv/people/me/") << "/srv/people/me";
}

void TestPathHelpers::homeWithoutHomeVariable() {
    QFETCH(bool, set);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);
    const struct passwd* entry = ::getpwuid(::getuid());
    QVERIFY(entry && entry->pw_dir);
    if (expected == QStringLiteral("PASSWD")) expected = QFile::decodeName(entry->pw_dir);
    // The database home may be "/" only when running as root, so a wrong result of "/" cannot
    // match the fallback by chance.
    QVERIFY(expected != QStringLiteral("/") || ::getuid() == 0);
    const QByteArray old = qgetenv("HOME");
    if (set)
        qputenv("HOME", home);
    else
        qunsetenv("HOME");
    const QString found = UserHomeFolder();
    // HOME is restored before QCOMPARE, which returns from the slot on a mismatch and would
    // otherwise leave it changed for later rows.
    qputenv("HOME", old);
    QCOMPARE(found, expected);
}

QTEST_GUILESS_MAIN(TestPathHelpers)
#include "tst_pathhelpers.moc"

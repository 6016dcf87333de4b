// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <cstring>

#include "app/folderpicker.h"
#include "app/joblistview.h"
#include "base/guardedroutine.h"
#include "base/settingsstore.h"
#include "joblist/folderscan.h"
#include "support/formfixture.h"
#include "support/testhelpers.h"

namespace {

// Strips a leading `base + '/'` and leaves other paths whole. With base "/t", "/t/sub/a.wav"
// becomes "sub/a.wav", while "/tx/a.wav" stays as it is.
QStringList Relative(const QStringList& paths, const QString& base) {
    QStringList result;
    for (const QString& path : paths)
        result << (path.startsWith(base + u'/') ? path.mid(base.size() + 1) : path);
    return result;
}

}  // namespace

// Each case gets a freshly opened FormFixture and a fresh temporary tree from init, both dropped
// in cleanup. Cases either drive the form's buttons with queued dialog answers or call
// AddFolderTreeFiles directly with an injected ScanContext.
class TestFolderScan : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void attributesDerived();
    void platformErrorsReadAsScanFailures_data();
    void platformErrorsReadAsScanFailures();
    void wildcards_data();
    void wildcards();
    void extensionStarAndCapitals();
    void breadthFirstOrder();
    void sameFolderTwiceListsTwice();
    void cancelAtEachPrompt();
    void tildeNamesSkipped();
    void hiddenFileValues();
    void folderValue22NotScannedUnlessChosen();
    void foldersOfEveryScriptScanned();
    void unreadableNamesLeftOutAndNamed();
    void unreadableSubfolderDroppedWithItsFiles();
    void pipesAndSocketsAreNoFiles();
    void linkLoopsListEachFolderOnce();
    void dialogOneAndManyFiles();
    void tooManyFilesRefused();
    void dropFoldersAndFiles();
    void outputFolderBrowse();
    void outputFolderStepLabels_data();
    void outputFolderStepLabels();
    void unreadableAttributesReportedAtTheirSteps();
    void listingFailureKeepsSubfoldersSeenBefore_data();
    void listingFailureKeepsSubfoldersSeenBefore();

  private:
    QString Root() const { return m_tree->path(); }
    // Queues an extension answer and a folder answer, then clicks the scan button. The fixture's
    // dialogs hand out queued answers in order, so both answers must be queued before the click.
    void ScanWithButton(const QString& extension, const QString& folder) {
        m_fixture->dialogs.textAnswers << extension;
        m_fixture->dialogs.folderAnswers << folder;
        m_fixture->Find<QPushButton>("PushButton3")->click();
    }
    // Reads the list view's texts relative to the temporary tree, so expectations can name files
    // like "sub/c.wav".
    QStringList Listed() { return Relative(Texts(m_fixture->form->ListView1()), Root()); }

    std::unique_ptr<FormFixture> m_fixture;
    std::unique_ptr<QTemporaryDir> m_tree;
};

void TestFolderScan::init() {
    m_fixture = std::make_unique<FormFixture>();
    m_fixture->Open();
    m_tree = std::make_unique<QTemporaryDir>();
}

void TestFolderScan::cleanup() {
    m_fixture.reset();
    m_tree.reset();
}

// The values are those of the attribute reader for a read-only file, a dot file, a dot folder, a
// link to a folder, a FIFO and a plain folder. value_or(-1) turns a missing value into a visible
// mismatch.
void TestFolderScan::attributesDerived() {
    Touch(Root() + QStringLiteral("/plain.wav"));
    Touch(Root() + QStringLiteral("/.hidden.wav"));
    QDir().mkpath(Root() + QStringLiteral("/.hiddendir"));
    QFile::setPermissions(Root() + QStringLiteral("/plain.wav"), QFile::ReadOwner);
    QVERIFY(
        QFile::link(Root() + QStringLiteral("/.hiddendir"), Root() + QStringLiteral("/dirlink")));
    QVERIFY(::mkfifo(QFile::encodeName(Root() + QStringLiteral("/pipe")).constData(), 0600) == 0);
    QCOMPARE(ReadAttributes(Root() + QStringLiteral("/plain.wav")).value_or(-1), 33);
    QCOMPARE(ReadAttributes(Root() + QStringLiteral("/.hidden.wav")).value_or(-1), 34);
    QCOMPARE(ReadAttributes(Root() + QStringLiteral("/.hiddendir")).value_or(-1), 18);
    QCOMPARE(ReadAttributes(Root() + QStringLiteral("/dirlink")).value_or(-1), 1040);
    QCOMPARE(ReadAttributes(Root() + QStringLiteral("/pipe")).value_or(-1), 4);
    QCOMPARE(ReadAttributes(Root()).value_or(-1), 16);
    // A missing path gives no value at all, not a number.
    QVERIFY(!ReadAttributes(Root() + QStringLiteral("/missing")));
}

void TestFolderScan::wildcards_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("matches");
    // "*.*" also matches a name with no dot. Matching ignores case on both sides, '?' stands for
    // one character, and regex characters such as '+' and '[' match only themselves.
    QTest::newRow("star dot star, no dot") << "README"
                                           << "*.*" << true;
    QTest::newRow("star dot star") << "a.b.c"
                                   << "*.*" << true;
    QTest::newRow("capitals") << "SONG.WAV"
                              << "*.wav" << true;
    QTest::newRow("pattern in capitals") << "song.wav"
                                         << "*.WAV" << true;
    QTest::newRow("other extension") << "song.wave"
                                     << "*.wav" << false;
    QTest::newRow("question mark") << "a1.txt"
                                   << "a?.txt" << true;
    QTest::newRow("regex characters are literal") << "a+b.wav"
                                                  << "a+b.*" << true;
    QTest::newRow("brackets literal") << "a[1].wav"
                                      << "*[1].wav" << true;
}

void TestFolderScan::wildcards() {
    QFETCH(QString, name);
    QFETCH(QString, pattern);
    QFETCH(bool, matches);
    QCOMPARE(MatchesWildcard(name, pattern), matches);
}

void TestFolderScan::extensionStarAndCapitals() {
    for (const char* name : {"a.wav", "B.WAV", "notes.txt", "README", "sub/c.Wav"})
        Touch(Root() + u'/' + QLatin1String(name));
    // "*" lists every file, including files in subfolders and names without an extension.
    ScanWithButton(QStringLiteral("*"), Root());
    QCOMPARE(Listed(), (QStringList{"a.wav", "B.WAV", "notes.txt", "README", "sub/c.Wav"}));
    // The list is cleared so the second scan's result is compared on its own.
    m_fixture->form->ListView1().ClearAll();
    // "WAV" matches .wav, .WAV and .Wav alike.
    ScanWithButton(QStringLiteral("WAV"), Root());
    QCOMPARE(Listed(), (QStringList{"a.wav", "B.WAV", "sub/c.Wav"}));
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Extension"), QString()),
             QStringLiteral("WAV"));
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("LastFolder"), QString()), Root());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QVERIFY(m_fixture->dialogs.OfKind(QStringLiteral("error")).isEmpty());
    const auto prompts = m_fixture->dialogs.OfKind(QStringLiteral("text"));
    // The text after '|' follows the last extension given: "wav" while none was saved, then "*"
    // after the first scan answered "*".
    QCOMPARE(prompts[0].text,
             QStringLiteral("Enter file extension to load:\r\r(* for all files, txt for all txt "
                            "files, doc for all doc files, etc.)|wav"));
    QCOMPARE(prompts[0].title, QStringLiteral("Sonvale"));
    QVERIFY(prompts[1].text.endsWith(QStringLiteral("|*")));
}

void TestFolderScan::breadthFirstOrder() {
    for (const char* name :
         {"a.wav", "sub1/b.wav", "sub1/deep/d.wav", "sub2/c.wav", "sub2/deep/deeper/e.wav"})
        Touch(Root() + u'/' + QLatin1String(name));
    ScanWithButton(QStringLiteral("wav"), Root());
    // Breadth-first: every file of one level comes before any file of the next, so sub2/c.wav
    // comes before sub1/deep/d.wav.
    QCOMPARE(Listed(), (QStringList{"a.wav", "sub1/b.wav", "sub2/c.wav", "sub1/deep/d.wav",
                                    "sub2/deep/deeper/e.wav"}));
}

void TestFolderScan::sameFolderTwiceListsTwice() {
    Touch(Root() + QStringLiteral("/a.wav"));
    ScanWithButton(QStringLiteral("wav"), Root());
    ScanWithButton(QStringLiteral("wav"), Root());
    // No duplicates are removed; the second scan adds the file again.
    QCOMPARE(Listed(), (QStringList{"a.wav", "a.wav"}));
    // The folder dialog first starts with no folder, then at the folder saved by the first scan.
    QCOMPARE(m_fixture->dialogs.folderStarts, (QStringList{QString(), Root()}));
}

void TestFolderScan::cancelAtEachPrompt() {
    Touch(Root() + QStringLiteral("/a.wav"));
    m_fixture->settings.Write(QStringLiteral("LastFolder"), QStringLiteral("/kept"));
    // nullopt stands for Cancel and an empty string for an empty answer; neither may save an
    // extension or open the folder dialog.
    m_fixture->dialogs.textAnswers << std::nullopt << QString() << QStringLiteral("mp3");
    auto* button = m_fixture->Find<QPushButton>("PushButton3");
    button->click();  // Cancel
    button->click();  // empty answer
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Extension"), QStringLiteral("none")),
             QStringLiteral("none"));
    QVERIFY(m_fixture->dialogs.OfKind(QStringLiteral("folder")).isEmpty());
    // No folder answer is queued, so the folder dialog is cancelled. The extension is already
    // saved by then, but LastFolder keeps its earlier value.
    button->click();  // an extension, then Cancel at the folder dialog
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Extension"), QString()),
             QStringLiteral("mp3"));
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("LastFolder"), QString()),
             QStringLiteral("/kept"));
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QCOMPARE(m_fixture->form->ListView1().Count(), 0);
}

void TestFolderScan::tildeNamesSkipped() {
    for (const char* name : {"~temp.wav", "a~b.wav", "song.wav"})
        Touch(Root() + u'/' + QLatin1String(name));
    ScanWithButton(QStringLiteral("wav"), Root());
    // Only names that begin with '~' are skipped; a '~' inside a name does not count.
    QCOMPARE(Listed(), (QStringList{"a~b.wav", "song.wav"}));
}

void TestFolderScan::hiddenFileValues() {
    for (const char* name :
         {"v34.wav", "v2.wav", "v38.wav", "v32.wav", ".real.wav", ".readonly.wav"})
        Touch(Root() + u'/' + QLatin1String(name));
    QFile::setPermissions(Root() + QStringLiteral("/.readonly.wav"), QFile::ReadOwner);
    // Values Linux never produces are given by the attribute reader.
    ScanContext context;
    context.dialogs = &m_fixture->dialogs;
    // The number after 'v' becomes the attribute value, so v34.wav reads as 34. Values Linux
    // cannot produce can be tested this way; every other name reads its real attributes.
    context.attributes = [](const QString& path) -> std::optional<int> {
        const QString name = QFileInfo(path).fileName();
        if (name.startsWith(u'v')) return name.mid(1, name.indexOf(u'.') - 1).toInt();
        return ReadAttributes(path);
    };
    QStringList added;
    AddFolderTreeFiles(
        Root(), QStringLiteral("*.wav"), [&](const QString& p) { added << p; }, context);
    // Of the six files, v34.wav and .real.wav are left out.
    QCOMPARE(Relative(added, Root()),
             (QStringList{".readonly.wav", "v2.wav", "v32.wav", "v38.wav"}));
}

void TestFolderScan::folderValue22NotScannedUnlessChosen() {
    for (const char* name :
         {"top.wav", "sys/in.wav", "sys/below/deep.wav", "hid/h.wav", "lnk/l.wav"})
        Touch(Root() + u'/' + QLatin1String(name));
    bool chosenIsSystem = false;
    ScanContext context;
    context.dialogs = &m_fixture->dialogs;
    context.attributes = [&](const QString& path) -> std::optional<int> {
        // Trailing '/' characters are stripped, so a folder asked about with or without one gets
        // the same value.
        QString p = path;
        while (p.endsWith(u'/')) p.chop(1);
        if (p == Root()) return chosenIsSystem ? 22 : 16;
        // The subfolder answers are fixed: "sys" at 22, "hid" at 18, "lnk" at 1046; the chosen
        // folder answers 16 until chosenIsSystem is set.
        if (p.endsWith(QStringLiteral("/sys"))) return 22;
        if (p.endsWith(QStringLiteral("/hid"))) return 18;
        if (p.endsWith(QStringLiteral("/lnk"))) return 1046;
        return ReadAttributes(path);
    };
    QStringList added;
    auto append = [&](const QString& p) { added << p; };
    AddFolderTreeFiles(Root(), QStringLiteral("*.*"), append, context);
    // "sys" and "lnk" are skipped with everything below them, while "hid" is scanned.
    QCOMPARE(Relative(added, Root()), (QStringList{"top.wav", "hid/h.wav"}));
    // The chosen folder's own files are listed even at 22; nothing below it is.
    added.clear();
    chosenIsSystem = true;
    AddFolderTreeFiles(Root(), QStringLiteral("*.*"), append, context);
    QCOMPARE(Relative(added, Root()), (QStringList{"top.wav"}));
    // Skipping these folders shows no dialog.
    QVERIFY(m_fixture->dialogs.shown.isEmpty());
}

void TestFolderScan::foldersOfEveryScriptScanned() {
    // Names are UTF-8 here: every script, "?" and control characters can be
    // spelt and scanned, and the path limit is the system's.
    QString deep = QStringLiteral("deep");
    while (deep.size() < 300) deep += QStringLiteral("/") + QString(60, u'd');
    const QStringList names{
        QStringLiteral("ok/a.wav"),
        QStringLiteral("ctl\x01/b.wav"),
        QStringLiteral("c1") + QChar(0x85) + QStringLiteral("/c.wav"),
        QStringLiteral("録音/d.wav"),
        QStringLiteral("録音/sub/e.wav"),
        QStringLiteral("Müsik/f.wav"),
        QStringLiteral("Запись/g.wav"),
        QStringLiteral("why?/h.wav"),
        QStringLiteral("\U0001F3B5 emoji/i.wav"),
        deep + QStringLiteral("/j.wav"),
    };
    for (const QString& name : names) Touch(Root() + u'/' + name);
    ScanWithButton(QStringLiteral("wav"), Root());
    QStringList expected = names;
    // Both lists are sorted, because this case checks which files are found, not their order
    // across folders.
    std::sort(expected.begin(), expected.end());
    QStringList listed = Listed();
    std::sort(listed.begin(), listed.end());
    QCOMPARE(listed, expected);
    // No message about unreadable names may appear for any of these.
    QVERIFY(m_fixture->dialogs.OfKind(QStringLiteral("message")).isEmpty());
}

void TestFolderScan::unreadableNamesLeftOutAndNamed() {
    // Names that are not UTF-8 cannot be spelt back to the file system.
    const QByteArray root = QFile::encodeName(Root());
    const QByteArray badFolder = root + "/caf\xe9";
    const QByteArray badFile = root +
                               "/ok/b\xe4"
                               "d.wav";
    // A link to a folder, which the listing does not say is one.
    const QByteArray badLink = root + "/l\xefnk";
    Touch(Root() + QStringLiteral("/ok/good.wav"));
    QCOMPARE(::mkdir(badFolder.constData(), 0755), 0);
    QCOMPARE(::symlink("ok", badLink.constData()), 0);
    // Raw POSIX calls are used because the byte names cannot round-trip through a QString.
    for (const QByteArray& path : {badFolder + "/x.wav", badFile}) {
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    ScanWithButton(QStringLiteral("wav"), Root());
    // The ok folder is still scanned through its real name, so good.wav is listed once.
    QCOMPARE(Listed(), QStringList{QStringLiteral("ok/good.wav")});
    const auto messages = m_fixture->dialogs.OfKind(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].text.startsWith(QStringLiteral(
                 "3 name(s) could not be read and were not added, as they are not valid UTF-8:")),
             qPrintable(messages[0].text));
    // The details hold one decoded name per line; they are sorted here because their order is not
    // under test.
    QStringList named = messages[0].details.split(u'\n');
    named.sort();
    QCOMPARE(named, (QStringList{QFile::decodeName(badFolder), QFile::decodeName(badLink),
                                 QFile::decodeName(badFile)}));
    // Qt cannot spell these names either, so they go as they came.
    for (const QByteArray& path : {badFolder + "/x.wav", badFile, badLink})
        ::unlink(path.constData());
    ::rmdir(badFolder.constData());
}

void TestFolderScan::unreadableSubfolderDroppedWithItsFiles() {
    // Root reads every folder, so this case runs itself again under another user and group id. It
    // uses a world-writable temporary folder as TMPDIR and HOME, and passes only if the child
    // exits with 0 and reports PASS for this same case.
    if (::getuid() == 0) {
        // Root reads every folder; run this case again as an ordinary user.
        QTemporaryDir shared(QStringLiteral("/tmp/sonvale-scan-XXXXXX"));
        ::chmod(QFile::encodeName(shared.path()).constData(), 0777);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), shared.path());
        env.insert(QStringLiteral("HOME"), shared.path());
        child.setProcessEnvironment(env);
        child.start(QStringLiteral("setpriv"), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                QCoreApplication::applicationFilePath(),
                                                "unreadableSubfolderDroppedWithItsFiles"});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(child.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestFolderScan::unreadableSubfolderDroppedWithItsFiles"),
                 output.constData());
        return;
    }
    for (const char* name : {"a.wav", "locked/b.wav", "locked/inner/c.wav", "open/d.wav"})
        Touch(Root() + u'/' + QLatin1String(name));
    // Write-only permission leaves "locked" unreadable to an ordinary user, so it is dropped
    // together with locked/inner, and no error is shown.
    QFile::setPermissions(Root() + QStringLiteral("/locked"), QFile::WriteOwner);
    ScanWithButton(QStringLiteral("wav"), Root());
    // Permissions are restored before the comparisons, so the temporary tree can still be removed
    // if one fails.
    QFile::setPermissions(Root() + QStringLiteral("/locked"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(Listed(), (QStringList{"a.wav", "open/d.wav"}));
    QVERIFY(m_fixture->dialogs.OfKind(QStringLiteral("error")).isEmpty());
}

void TestFolderScan::pipesAndSocketsAreNoFiles() {
    Touch(Root() + QStringLiteral("/real.wav"));
    const QString pipe = Root() + QStringLiteral("/pipe.wav");
    QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    QVERIFY(
        QFile::link(Root() + QStringLiteral("/real.wav"), Root() + QStringLiteral("/link.wav")));
    QVERIFY(QFile::link(Root() + QStringLiteral("/gone.wav"),
                        Root() + QStringLiteral("/dangling.wav")));
    // Only a regular file, or a link to one, counts: the FIFO, a folder and a device do not.
    QVERIFY(!IsExistingFile(pipe));
    QVERIFY(!IsExistingFile(Root()));
    QVERIFY(!IsExistingFile(QStringLiteral("/dev/null")));
    QVERIFY(IsExistingFile(Root() + QStringLiteral("/real.wav")));
    QElapsedTimer timer;
    timer.start();
    ScanWithButton(QStringLiteral("*"), Root());
    // The 5 s bound fails the test if the scan waits on the FIFO.
    QVERIFY(timer.elapsed() < 5000);
    // The FIFO and the dangling link are left out, while a link to a real file is listed.
    QCOMPARE(Listed(), (QStringList{"link.wav", "real.wav"}));
}

void TestFolderScan::linkLoopsListEachFolderOnce() {
    Touch(Root() + QStringLiteral("/top.wav"));
    Touch(Root() + QStringLiteral("/music/m.wav"));
    // "music/back" loops back to the root, and two aliases point at "music". The scan must still
    // end, listing top.wav and m.wav once each, through whichever path reached it first.
    QVERIFY(QFile::link(Root(), Root() + QStringLiteral("/music/back")));
    QVERIFY(QFile::link(Root() + QStringLiteral("/music"), Root() + QStringLiteral("/alias1")));
    QVERIFY(QFile::link(Root() + QStringLiteral("/music"), Root() + QStringLiteral("/alias2")));
    ScanWithButton(QStringLiteral("wav"), Root());
    const QStringList listed = Listed();
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.first(), QStringLiteral("top.wav"));
    QVERIFY(listed.last().endsWith(QStringLiteral("/m.wav")));
}

void TestFolderScan::dialogOneAndManyFiles() {
    auto* button = m_fixture->Find<QPushButton>("PushButton1");
    m_fixture->dialogs.fileAnswers << QStringList{"/m/one.wav"}
                                   << QStringList{"/Music/a.wav", "/Music/b.wav", "/Music/c.wav"}
                                   << QStringList{"/x.wav", "/y.wav"} << QStringList{"/m/one.wav"}
                                   << QStringList{"/typed/missing.wav"} << QStringList{};
    // One click per queued answer. The repeated file is added again, a path to a missing file is
    // added without a check, and the empty answer, a cancel, adds nothing.
    for (int i = 0; i < 6; ++i) button->click();
    QCOMPARE(Texts(m_fixture->form->ListView1()),
             (QStringList{"/m/one.wav", "/Music/a.wav", "/Music/b.wav", "/Music/c.wav", "/x.wav",
                          "/y.wav", "/m/one.wav", "/typed/missing.wav"}));
    const auto asked = m_fixture->dialogs.OfKind(QStringLiteral("files"));
    QCOMPARE(asked[0].title,
             QStringLiteral("Add File(s) - Hold Ctrl or Shift to select multiple files"));
    QCOMPARE(asked[0].text, QStringLiteral("Wav Files (*.wav)"));
}

void TestFolderScan::tooManyFilesRefused() {
    QStringList many;
    // 1500 long paths are refused as a whole, with one message and nothing added.
    for (int i = 0; i < 1500; ++i)
        many << QStringLiteral("/music/recording-number-%1.wav").arg(i, 5, 10, QChar(u'0'));
    m_fixture->dialogs.fileAnswers << many;
    m_fixture->Find<QPushButton>("PushButton1")->click();
    QCOMPARE(m_fixture->form->ListView1().Count(), 0);
    const auto messages = m_fixture->dialogs.OfKind(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].text,
             QStringLiteral("You've selected too many files to add.\r\rPlease try "
                            "adding via the \"Add All\" button."));
}

void TestFolderScan::dropFoldersAndFiles() {
    for (const char* name : {"one/song.wav", "one/~temp.wav", "one/notes.txt", "one/sub/x.bin",
                             "two/t.wav", "loose.txt"})
        Touch(Root() + u'/' + QLatin1String(name));
    // A dropped folder is scanned with no extension filter but still skips '~' names. A trailing
    // '/' is accepted, and dropped paths to files are added as given, even one that does not
    // exist.
    m_fixture->form->ListView1_OLEDragDrop(
        {Root() + QStringLiteral("/one"), Root() + QStringLiteral("/two/"),
         Root() + QStringLiteral("/loose.txt"), Root() + QStringLiteral("/not-there.wav")});
    QCOMPARE(Listed(), (QStringList{"one/notes.txt", "one/song.wav", "one/sub/x.bin", "two/t.wav",
                                    "loose.txt", "not-there.wav"}));
}

void TestFolderScan::outputFolderBrowse() {
    auto* button = m_fixture->Find<QPushButton>("PushButton4");
    auto* text = m_fixture->Find<QLineEdit>("Text1");
    const QString before = text->text();
    // No folder answer is queued, so this click cancels: the text stays, and nothing is saved.
    button->click();  // Cancel
    QCOMPARE(text->text(), before);
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("LastFolderDot"), QStringLiteral("none")),
             QStringLiteral("none"));
    m_fixture->dialogs.folderAnswers << Root() << QStringLiteral("/");
    button->click();
    // A chosen folder gets a trailing separator in the box and in Text1, while LastFolderDot keeps
    // it without one.
    QCOMPARE(text->text(), Root() + u'/');
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Text1"), QString()), Root() + u'/');
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("LastFolderDot"), QString()), Root());
    button->click();
    QCOMPARE(text->text(), QStringLiteral("/"));
    // The dialog starts empty twice, since the cancel saved nothing, then at the folder saved by
    // the second click.
    QCOMPARE(m_fixture->dialogs.folderStarts, (QStringList{QString(), QString(), Root()}));
    QCOMPARE(m_fixture->dialogs.OfKind(QStringLiteral("folder")).first().text,
             QStringLiteral("Please select folder:"));
    // The scan's memory is its own.
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("LastFolder"), QStringLiteral("none")),
             QStringLiteral("none"));
}

void TestFolderScan::outputFolderStepLabels_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("label");
    // A folder gets a '/' added, while the root "/" stays as it is; each branch has its own step
    // label.
    QTest::newRow("a folder gets its separator") << "/home/sam/mp3"
                                                 << "/home/sam/mp3/" << 106;
    QTest::newRow("the root keeps its own") << "/"
                                            << "/" << 108;
}

void TestFolderScan::outputFolderStepLabels() {
    QFETCH(QString, chosen);
    QFETCH(QString, text);
    QFETCH(int, label);
    GuardedRoutine routine(m_fixture->dialogs, QStringLiteral("Form1"),
                           QStringLiteral("PushButton4_Click"));
    QString shown;
    // The routine wraps the step, so an exception thrown by the setter is caught and shown as one
    // error report naming the routine and that branch's label.
    PutOutputFolder(routine, chosen, [&](const QString& t) { shown = t; });
    QCOMPARE(shown, text);
    QVERIFY(m_fixture->dialogs.shown.isEmpty());
    // A failure there is reported at the step's own label.
    PutOutputFolder(routine, chosen,
                    [](const QString&) { throw UnexpectedFailure("Out of memory"); });
    const auto reports = m_fixture->dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0].text.startsWith(
                 QStringLiteral(
                     "Out of memory\r\nin Sonvale2021/08/31.Form1.PushButton4_Click at line %1\r\r")
                     .arg(label)),
             qPrintable(reports[0].text));
}

void TestFolderScan::unreadableAttributesReportedAtTheirSteps() {
    for (const char* name : {"top.wav", "gone/g.wav", "gone/below/b.wav", "fine/f.wav"})
        Touch(Root() + u'/' + QLatin1String(name));
    ScanContext context;
    context.dialogs = &m_fixture->dialogs;
    context.attributes = [&](const QString& path) -> std::optional<int> {
        // Every path containing "/gone" has no readable attributes, including gone/below, so b.wav
        // is never reached.
        if (path.contains(QStringLiteral("/gone"))) return std::nullopt;
        return ReadAttributes(path);
    };
    QStringList added;
    AddFolderTreeFiles(
        Root(), QStringLiteral("*.wav"), [&](const QString& p) { added << p; }, context);
    // Read as a folder of its level (112): not descended into. Read again
    // before it is handed back (158): reported, and the step it guards runs,
    // so the folder's own files are still listed.
    const auto reports = m_fixture->dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 2);
    const QString routine =
        QStringLiteral("in TorvaneTitle2021/08/31.AddFolder.GetSubDirectories2016 ");
    QVERIFY2(reports[0].text.contains(routine + QStringLiteral("at line 112\r\r")),
             qPrintable(reports[0].text));
    QVERIFY2(reports[1].text.contains(routine + QStringLiteral("at line 158\r\r")),
             qPrintable(reports[1].text));
    // top.wav and fine/f.wav come first, then gone/g.wav, even though "gone" sorts before "fine".
    QCOMPARE(Relative(added, Root()), (QStringList{"top.wav", "fine/f.wav", "gone/g.wav"}));
}

void TestFolderScan::listingFailureKeepsSubfoldersSeenBefore_data() {
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("listed");
    // An input/output error halfway: the folder and what was seen stay.
    QTest::newRow("other failure") << int(EIO) << QStringList{"top.wav", "a/a.wav", "b/b.wav"};
    // Permission denied: the folder goes; what was seen before stays too.
    QTest::newRow("permission denied") << int(EACCES) << QStringList{"a/a.wav", "b/b.wav"};
}

void TestFolderScan::listingFailureKeepsSubfoldersSeenBefore() {
    QFETCH(int, error);
    QFETCH(QStringList, listed);
    for (const char* name : {"top.wav", "a/a.wav", "b/b.wav", "c/c.wav"})
        Touch(Root() + u'/' + QLatin1String(name));
    ScanContext context;
    context.dialogs = &m_fixture->dialogs;
    // Only the chosen folder's listing is replaced; every other folder gets a default listing with
    // no subfolders and no error.
    context.listSubfolders = [&](const QString& folder) -> SubfolderListing {
        // The chosen folder's listing breaks after two of its three folders.
        if (QDir::cleanPath(folder) == Root()) return {{"b", "a"}, ScanErrorFrom(error)};
        return {};
    };
    QStringList added;
    AddFolderTreeFiles(
        Root(), QStringLiteral("*.wav"), [&](const QString& p) { added << p; }, context);
    // With EIO the chosen folder keeps its own top.wav. With EACCES its own files go, but "a" and
    // "b" are still scanned; "c" is never seen in either case.
    QCOMPARE(Relative(added, Root()), listed);
    QVERIFY(m_fixture->dialogs.shown.isEmpty());
}

void TestFolderScan::platformErrorsReadAsScanFailures_data() {
    QTest::addColumn<int>("platformError");
    QTest::addColumn<int>("kind");  // ScanFailure
    QTest::addColumn<QString>("reason");
    // Permission and not-found errors get fixed words; EIO and ELOOP keep the text strerror gives
    // on this system.
    const int denied = int(ScanFailure::PermissionDenied);
    const int notFound = int(ScanFailure::PathNotFound);
    QTest::newRow("EACCES") << int(EACCES) << denied << "Permission denied";
    QTest::newRow("EPERM") << int(EPERM) << denied << "Permission denied";
    QTest::newRow("ENOENT") << int(ENOENT) << notFound << "Path not found";
    QTest::newRow("ENOTDIR") << int(ENOTDIR) << notFound << "Path not found";
    QTest::newRow("EIO") << int(EIO) << int(ScanFailure::Other)
                         << QString::fromLocal8Bit(std::strerror(EIO));
    QTest::newRow("ELOOP") << int(ELOOP) << int(ScanFailure::Other)
                           << QString::fromLocal8Bit(std::strerror(ELOOP));
}

// Only the kinds the scan treats differently are told apart; any other
// failure keeps the platform's words.
void TestFolderScan::platformErrorsReadAsScanFailures() {
    QFETCH(int, platformError);
    QFETCH(int, kind);
    QFETCH(QString, reason);
    const ScanError error = ScanErrorFrom(platformError);
    QCOMPARE(int(error.kind), kind);
    QCOMPARE(error.reason, reason);
}

// QTEST_MAIN makes a full QApplication, which the fixture's form widgets need.
QTEST_MAIN(TestFolderScan)
#include "tst_folderscan.moc"

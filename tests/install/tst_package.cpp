// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "base/settingsstore.h"
#include "samples/scrambling.h"

namespace {

// Runs a program, in a given working folder when one is named, for up to 3 minutes. It gives
// stdout on exit code 0; otherwise it logs stderr and returns the literal "FAILED", which callers
// compare against.
QByteArray Run(const QString& program, const QStringList& arguments, const QString& folder = {}) {
    QProcess process;
    if (!folder.isEmpty()) process.setWorkingDirectory(folder);
    process.start(program, arguments);
    process.waitForFinished(180000);
    const QByteArray output = process.readAllStandardOutput();
    if (process.exitCode() != 0)
        qWarning() << program << arguments << process.readAllStandardError();
    return process.exitCode() == 0 ? output : QByteArray("FAILED");
}

}  // namespace

// Builds the Debian package once in initTestCase; every other case reads that package or the tree
// unpacked from it.
class TestPackage : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void dependsOnTheRuntimePackages();
    void holdsEveryFile();
    void commandLineProgramRunsFromThePackage();
    void lintianFindsNothing();
    void desktopFilesValidate();
    void onlyTheCommandLineLinksTheConverterLibraries();
    void programFindsItsFolderThroughLinks_data();
    void programFindsItsFolderThroughLinks();

  private:
    // Path of the single built .deb; set only by initTestCase.
    QString m_deb;
    // Holds both the "deb" output folder and the unpacked "tree", and is removed together with the
    // test object.
    QTemporaryDir m_root;
};

void TestPackage::initTestCase() {
    // The build folder comes from a compile-time macro; cpack must run there to find the build's
    // packaging setup.
    const QString build = QStringLiteral(SONVALE_BUILD_DIR);
    QVERIFY(Run(QStringLiteral("cpack"), {"-G", "DEB", "-B", m_root.filePath("deb")}, build) !=
            "FAILED");
    const QStringList debs =
        QDir(m_root.filePath("deb")).entryList({QStringLiteral("sonvale_*.deb")});
    // Exactly one sonvale_*.deb must come out; a second one would make the later choice of package
    // ambiguous.
    QCOMPARE(debs.size(), 1);
    m_deb = m_root.filePath(QStringLiteral("deb/") + debs.first());
    // `dpkg-deb -x` unpacks the files without installing them, so the later cases check the
    // package's own contents under "tree".
    QVERIFY(Run(QStringLiteral("dpkg-deb"), {"-x", m_deb, m_root.filePath("tree")}) != "FAILED");
}

void TestPackage::dependsOnTheRuntimePackages() {
    const QString depends =
        QString::fromUtf8(Run(QStringLiteral("dpkg-deb"), {"-f", m_deb, "Depends"}));
    // Substring checks let versions, soname suffixes and alternatives vary; for example,
    // "libavformat" matches any libavformat package name.
    for (const char* package : {"libqt6widgets6", "libqt6gui6", "libqt6core6", "sox",
                                "libsox-fmt-mp3", "ffmpeg", "libavformat", "libavcodec"})
        QVERIFY2(depends.contains(QLatin1String(package)), package);
}

void TestPackage::holdsEveryFile() {
    const QString tree = m_root.filePath("tree");
    // Each listed file must exist and be non-empty; QFileInfo gives size 0 for a missing file, so
    // absence fails the same check, named by the file.
    for (const char* file :
         {"usr/bin/sonvale", "usr/lib/sonvale/sonvale", "usr/share/man/man1/sonvale.1.gz",
          "usr/share/metainfo/com.example.sonvale.metainfo.xml", "usr/share/doc/sonvale/copyright",
          "usr/share/doc/sonvale/changelog.gz", "usr/lib/sonvale/HAND-M.CUR",
          "usr/lib/sonvale/drag.ico", "usr/lib/sonvale/x/o.cjs",
          "usr/share/applications/sonvale.desktop",
          "usr/share/icons/hicolor/256x256/apps/sonvale.png",
          "usr/share/icons/hicolor/64x64/apps/sonvale.png", "usr/bin/sonvale-cli",
          "usr/share/man/man1/sonvale-cli.1.gz"})
        QVERIFY2(QFileInfo(tree + u'/' + QLatin1String(file)).size() > 0, file);
    const QStringList samples = QDir(tree + QStringLiteral("/usr/lib/sonvale/Samples"))
                                    .entryList({QStringLiteral("*.wav")}, QDir::Files);
    // Exactly three .wav samples must be shipped beside the program.
    QCOMPARE(samples.size(), 3);
    QVERIFY(QFileInfo(tree + QStringLiteral("/usr/bin/sonvale")).isExecutable());
    QFile desktop(tree + QStringLiteral("/usr/share/applications/sonvale.desktop"));
    QVERIFY(desktop.open(QIODevice::ReadOnly));
    const QByteArray entry = desktop.readAll();
    // The newline is part of the match, so a line such as "Exec=sonvale %F" would not pass.
    QVERIFY(entry.contains("Exec=sonvale\n"));
    QVERIFY(entry.contains("Icon=sonvale\n"));
}

void TestPackage::commandLineProgramRunsFromThePackage() {
    const QString tree = m_root.filePath("tree");
    // Runs the command-line program straight from the unpacked tree, so it must start without
    // being installed; its version line must begin with its own name.
    const QByteArray version = Run(tree + QStringLiteral("/usr/bin/sonvale-cli"), {"--version"});
    QVERIFY2(version.startsWith("sonvale-cli "), version.constData());
    const QByteArray page =
        Run(QStringLiteral("gzip"),
            {"-dc", tree + QStringLiteral("/usr/share/man/man1/sonvale-cli.1.gz")});
    QVERIFY(page.contains("\n.TH SONVALE-CLI 1"));
}

void TestPackage::onlyTheCommandLineLinksTheConverterLibraries() {
    // `readelf -d` lists the dynamic section, whose NEEDED entries name the libraries a program
    // links directly.
    auto needed = [](const QString& program) {
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), program});
        readelf.waitForFinished();
        return readelf.readAllStandardOutput();
    };
    const QString build = QStringLiteral(SONVALE_BUILD_DIR);
    // Both programs are read from the build folder, not from the package.
    const QByteArray window = needed(build + QStringLiteral("/sonvale"));
    const QByteArray cli = needed(build + QStringLiteral("/sonvale-cli"));
    QVERIFY(window.contains("libQt6Widgets"));
    for (const char* library : {"libsox", "libavformat", "libavcodec"})
        QVERIFY2(!window.contains(library), library);
    QVERIFY(cli.contains("libsox"));
    // FFmpeg's are opened by name when a batch first reads bit rates: every
    // start would otherwise load them and the hundred libraries they need.
    // (The window's program holds the ffmpeg program it deploys, which names
    // them too.)
    QFile cliFile(build + QStringLiteral("/sonvale-cli"));
    QVERIFY(cliFile.open(QIODevice::ReadOnly));
    const QByteArray cliProgram = cliFile.readAll();
    for (const char* library : {"libavformat", "libavcodec"}) {
        QVERIFY2(!cli.contains(library), library);
        // The FFmpeg libraries must not be NEEDED, yet their "name.so." strings must appear in the
        // program's bytes, which is where they are named for loading at run time.
        QVERIFY2(cliProgram.contains(QByteArray(library) + ".so."), library);
    }
}

void TestPackage::lintianFindsNothing() {
    QProcess lintian;
    // Output from both streams is gathered, and any line left after the filter fails the test,
    // with all the findings shown in the message.
    lintian.start(QStringLiteral("lintian"), {"--tag-display-limit", "0", m_deb});
    QVERIFY2(lintian.waitForFinished(180000), "lintian did not finish");
    QStringList findings;
    for (const QString& line :
         QString::fromUtf8(lintian.readAllStandardOutput() + lintian.readAllStandardError())
             .split(u'\n', Qt::SkipEmptyParts)) {
        // Said to root, about lintian itself, not about the package.
        if (!line.contains(QStringLiteral("running with root privileges"))) findings << line;
    }
    QVERIFY2(findings.isEmpty(), qPrintable(findings.join(u'\n')));
    // A clean output alone is not enough: lintian must also exit with 0.
    QCOMPARE(lintian.exitCode(), 0);
}

void TestPackage::desktopFilesValidate() {
    const QString tree = m_root.filePath("tree");
    // Run returns "FAILED" on a non-zero exit, so the validator's exit code alone decides this
    // check.
    QVERIFY(Run(QStringLiteral("desktop-file-validate"),
                {tree + QStringLiteral("/usr/share/applications/sonvale.desktop")}) != "FAILED");
    const QByteArray appstream =
        Run(QStringLiteral("appstreamcli"),
            {"validate", "--no-net", "--pedantic",
             tree + QStringLiteral("/usr/share/metainfo/com.example.sonvale.metainfo.xml")});
    QVERIFY2(appstream != "FAILED", appstream.constData());
    QVERIFY(appstream.contains("Validation was successful"));
}

void TestPackage::programFindsItsFolderThroughLinks_data() {
    // Covers both the launcher in usr/bin and the program in usr/lib/sonvale, each reached through
    // a link.
    QTest::addColumn<QString>("target");
    QTest::newRow("launcher") << "usr/bin/sonvale";
    QTest::newRow("program") << "usr/lib/sonvale/sonvale";
}

void TestPackage::programFindsItsFolderThroughLinks() {
    QFETCH(QString, target);
    const QString tree = m_root.filePath("tree");
    QTemporaryDir elsewhere;
    const QString link = elsewhere.filePath(QStringLiteral("linked-sonvale"));
    // The link lives in an unrelated temporary folder, so the program can find Samples only by
    // resolving the link to its real location.
    QVERIFY(QFile::link(tree + u'/' + target, link));

    // A first start records the Samples folder that sits beside the program.
    QTemporaryDir home;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window program start with no display. HOME and
    // XDG_CONFIG_HOME point at an empty folder, so the settings file is new and lands in that
    // folder.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    program.setProcessEnvironment(env);
    // Started from the link's own folder, so the working folder gives no hint of where the program
    // lives.
    program.setWorkingDirectory(elsewhere.path());
    program.start(link, {});
    QVERIFY(program.waitForStarted());
    const QString settings = home.filePath(QStringLiteral("Quillmark.conf"));
    // Polls for up to 20 s until the settings file exists and holds the Snapshot key; the program
    // is killed after that, since only its first start is under test.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo(settings).size() > 0 &&
            QSettings(settings, QSettings::IniFormat).contains(QStringLiteral("Sonvale/Snapshot")),
        20000);
    program.kill();
    program.waitForFinished();
    const QString snapshot = QSettings(settings, QSettings::IniFormat)
                                 .value(QStringLiteral("Sonvale/Snapshot"))
                                 .toString();
    // The stored value is unscrambled with kSampleListKey and split on '|'; it must name three
    // paths.
    const QStringList paths = UnscrambleText(snapshot, QLatin1String(kSampleListKey)).split(u'|');
    QCOMPARE(paths.size(), 3);
    // canonicalFilePath resolves any links in the tree's path, so each recorded path must start
    // with the Samples folder's real location.
    const QString samples =
        QFileInfo(tree + QStringLiteral("/usr/lib/sonvale/Samples")).canonicalFilePath();
    for (const QString& path : paths) {
        QVERIFY2(path.startsWith(samples + u'/'), qPrintable(path));
        QVERIFY(QFileInfo::exists(path));
    }
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"

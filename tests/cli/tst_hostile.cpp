// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the command-line program over a tree of awkward names and files
// made from a fixed seed, and checks what no run may break: every source
// ends with a complete result or a named failure, no file that was there
// before changes unless it is this program's earlier result of the same
// source, nothing is written outside the output and source folders, nothing
// is left behind, and the exit status tells the truth. A failure prints the
// seed; SONVALE_HOSTILE_SEED=n replays another tree.
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "media/audiofacts.h"
#include "support/hostiletree.h"
#include "support/testhelpers.h"

namespace {

struct RunOutcome {
    int status = -1;
    QString errors;
};

}  // namespace

class TestHostile : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void everyRunKeepsItsPromises_data();
    void everyRunKeepsItsPromises();

  private:
    RunOutcome Run(const QStringList& arguments, const QString& workingFolder);
    // Checks one run against the snapshot taken before it. `sources` are the
    // files it was to convert, `outputs` where results may appear.
    void CheckRun(const Snapshot& before, const RunOutcome& run, const QStringList& sources,
                  const QList<QByteArray>& unreadable, const QStringList& resultFolders,
                  bool onlyReplacements = false);

    quint32 m_seed = kDefaultHostileSeed;
    QString m_engine;
    std::unique_ptr<HostileTree> m_tree;
    QTemporaryDir m_temp;
};

void TestHostile::init() {
    m_seed = HostileSeed();
    qInfo("seed %u", m_seed);
    m_tree = std::make_unique<HostileTree>(m_seed);
}

RunOutcome TestHostile::Run(const QStringList& arguments, const QString& workingFolder) {
    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TEMP"), m_temp.path());
    cli.setProcessEnvironment(environment);
    cli.setWorkingDirectory(workingFolder);
    cli.start(QStringLiteral(SONVALE_CLI), QStringList{"--engine", m_engine} + arguments);
    if (!cli.waitForFinished(300000)) return {};
    return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
            QString::fromLocal8Bit(cli.readAllStandardError())};
}

void TestHostile::CheckRun(const Snapshot& before, const RunOutcome& run,
                           const QStringList& sources, const QList<QByteArray>& unreadable,
                           const QStringList& resultFolders, bool onlyReplacements) {
    const QByteArray seed = QByteArray::number(m_seed);
    const auto failed = [&](const QString& source) {
        return run.errors.contains(QStringLiteral("failed: ") + source + " (");
    };
    const auto named = [&](const QString& source) {
        return failed(source) || run.errors.contains(QStringLiteral("skipped: ") + source + " (");
    };
    CheckFilesKept(m_seed, m_tree->Root(), before, sources, resultFolders, onlyReplacements, named,
                   run.errors);
    if (QTest::currentTestFailed()) return;
    const bool anyFailed =
        std::any_of(sources.begin(), sources.end(), failed) || !unreadable.isEmpty();
    for (const QByteArray& name : unreadable)
        QVERIFY2(run.errors.contains(QFile::decodeName(name) +
                                     QStringLiteral(" (name is not valid UTF-8)")),
                 (seed + ": not named " + name).constData());
    QCOMPARE(run.status, anyFailed ? 1 : 0);
    QCOMPARE(QDir(m_temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(ProcessesMentioning(m_tree->Path(QString())), QList<int>());
}

void TestHostile::everyRunKeepsItsPromises_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("SoX's library in workers") << QStringLiteral("pool");
    QTest::newRow("the sox program") << QStringLiteral("process");
}

void TestHostile::everyRunKeepsItsPromises() {
    QFETCH(QString, engine);
    m_engine = engine;
    HostileTree& tree = *m_tree;
    const QStringList folderNames = HostileFolderNames();
    const QStringList stems = HostileStems();
    const QStringList sources = MakeHostileSources(tree);
    QVERIFY(!sources.isEmpty());
    // One name that is not UTF-8.
    const QByteArray unreadable =
        QFile::encodeName(tree.Path(QStringLiteral("in"))) + "/bad\xff.wav";
    QVERIFY(QFile::copy(sources.first(), tree.Path(QStringLiteral("in/copy.tmp"))));
    QCOMPARE(::rename(QFile::encodeName(tree.Path(QStringLiteral("in/copy.tmp"))).constData(),
                      unreadable.constData()),
             0);

    // The output folder before the run: the user's own files at results'
    // names, another source's result, and an earlier result of a source.
    const QString out = tree.Path(QStringLiteral("out"));
    PlaceOthersFilesIn(out);
    WriteFile(tree.Path(QStringLiteral("bystander/keep.txt")), "not touched");

    // Run 1: folders and files into one folder, one file given twice.
    QStringList arguments{"-j", QString::number(tree.Between(1, 4)), "-o", out};
    if (tree.Chance(0.5)) arguments << QStringLiteral("--keep-tree");
    arguments << tree.Path(QStringLiteral("in")) << sources.first();
    Snapshot before = TakeSnapshot(tree.Root());
    RunOutcome run = Run(arguments, tree.Path(QStringLiteral("bystander")));
    QStringList folders{out};
    if (arguments.contains(QStringLiteral("--keep-tree"))) {
        for (const QString& source : sources)
            folders << out + u'/' +
                           QDir(tree.Path(QStringLiteral("in")))
                               .relativeFilePath(QFileInfo(source).path());
        folders.replaceInStrings(QStringLiteral("/."), QString());
    }
    CheckRun(before, run, sources, {unreadable}, folders);
    if (QTest::currentTestFailed()) return;

    // Run 2, the same again: each result replaces its own earlier one, and
    // no second result appears.
    before = TakeSnapshot(tree.Root());
    run = Run(arguments, tree.Path(QStringLiteral("bystander")));
    CheckRun(before, run, sources, {unreadable}, folders, true);
    if (QTest::currentTestFailed()) return;

    // Run 3: bare names from the current folder, results beside them.
    const QString here = QFileInfo(tree.Pick(sources.mid(0, sources.size() - 2))).path();
    QStringList bare{QStringLiteral("--")};
    for (const QString& name :
         QDir(here).entryList({QStringLiteral("*.wav"), QStringLiteral("*.WAV")}, QDir::Files))
        bare << name;
    before = TakeSnapshot(tree.Root());
    run = Run(bare, here);
    QStringList bareSources;
    for (const QString& name : bare.mid(1)) bareSources << here + u'/' + name;
    // Their output lines name them as given.
    run.errors.replace(QRegularExpression(QStringLiteral("(failed|skipped): (?!/)")),
                       QStringLiteral("\\1: ") + here + u'/');
    CheckRun(before, run, bareSources, {}, {here});
    if (QTest::currentTestFailed()) return;

    // Runs 4 and 5 at once into one folder, their names clashing.
    const QString shared = tree.Path(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(shared));
    QStringList first;
    QStringList second;
    for (int i = 0; i < 4; ++i) {
        for (QStringList* list : {&first, &second}) {
            const QString path = tree.Path(QStringLiteral("race/%1/%2/%3.wav")
                                               .arg(list == &first ? 1 : 2)
                                               .arg(i)
                                               .arg(tree.Pick(stems)));
            QVERIFY(tree.MakeAudio(path));
            *list << path;
        }
    }
    before = TakeSnapshot(tree.Root());
    QProcess other;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TEMP"), m_temp.path());
    other.setProcessEnvironment(environment);
    other.start(QStringLiteral(SONVALE_CLI),
                QStringList{"--engine", m_engine, "-j", "2", "-o", shared} + second);
    run = Run(QStringList{"-j", "2", "-o", shared} + first, tree.Path(QStringLiteral("bystander")));
    QVERIFY(other.waitForFinished(300000));
    run.errors += QString::fromLocal8Bit(other.readAllStandardError());
    run.status = std::max(run.status, other.exitCode());
    CheckRun(before, run, first + second, {}, {shared});
    QCOMPARE(FileBytes(tree.Path(QStringLiteral("bystander/keep.txt"))), QByteArray("not touched"));
    ::unlink(unreadable.constData());
}

QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the command-line program over a tree of awkward names and files
// made from a fixed seed, and checks what no run may break: every source
// ends with a complete result or a named failure, no file that was there
// before changes unless it is this program's earlier result of the same
// source, nothing is written outside the output and source folders, nothing
// is left behind, and the exit status tells the truth. A failure prints the
// seed; SONVALE_HOSTILE_SEED=n replays another tree.
#include <sys/xattr.h>

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <random>

#include "convert/audiofacts.h"
#include "convert/resultorigin.h"
#include "support/audiofixtures.h"
#include "support/filesnapshot.h"
#include "support/testhelpers.h"

namespace {

constexpr quint32 kDefaultSeed = 20261213;
// How far a result's length may stray from its source's.
constexpr double kLengthTolerance = 0.08;

// A tree of sources, pre-existing files and runs, made from one seed.
class HostileTree {
  public:
    explicit HostileTree(quint32 seed) : m_random(seed) {}

    QByteArray Root() const { return QFile::encodeName(m_dir.path()); }
    QString Path(const QString& relative) const { return m_dir.filePath(relative); }

    template <typename T>
    const T& Pick(const QList<T>& from) {
        return from[std::uniform_int_distribution<qsizetype>(0, from.size() - 1)(m_random)];
    }
    int Between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(m_random);
    }
    bool Chance(double p) { return std::bernoulli_distribution(p)(m_random); }

    // An audio file of a random kind and length; false when SoX fails.
    bool MakeAudio(const QString& path) {
        static const QList<QStringList> kinds{{"-r", "44100", "-c", "2", "-b", "16"},
                                              {"-r", "8000", "-c", "1", "-b", "8"},
                                              {"-r", "48000", "-c", "2", "-b", "24"},
                                              {"-r", "22050", "-c", "1", "-b", "16"}};
        QDir().mkpath(QFileInfo(path).path());
        return MakeTone(path, Pick(kinds), Between(2, 8) / 10.0);
    }

  private:
    QTemporaryDir m_dir;
    std::mt19937 m_random;
};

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

    quint32 m_seed = kDefaultSeed;
    QString m_engine;
    std::unique_ptr<HostileTree> m_tree;
    QTemporaryDir m_temp;
};

void TestHostile::init() {
    bool given = false;
    const quint32 seed = qEnvironmentVariableIntValue("SONVALE_HOSTILE_SEED", &given);
    if (given) m_seed = seed;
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
    const Snapshot after = TakeSnapshot(m_tree->Root());
    QSet<QByteArray> origins;
    for (const QString& source : sources) origins.insert(OriginOf(source));

    // Files that were there: unchanged, or this program's earlier result
    // of a source of this run, made again.
    for (auto it = before.begin(); it != before.end(); ++it) {
        const QByteArray& path = it.key();
        QVERIFY2(after.contains(path), (seed + ": removed " + path).constData());
        if (after[path] == it.value()) continue;
        QVERIFY2(!it.value().origin.isEmpty() && origins.contains(it.value().origin) &&
                     after[path].origin == it.value().origin,
                 (seed + ": changed " + path).constData());
    }
    // New files: results only, in the folders results may go to, each
    // recording a source of this run; nothing hidden, nothing half-done.
    for (auto it = after.begin(); it != after.end(); ++it) {
        const QByteArray& path = it.key();
        if (before.contains(path) && before[path] == it.value()) continue;
        const QString name = QFile::decodeName(path);
        QVERIFY2(!onlyReplacements || before.contains(path),
                 (seed + ": a second result " + path).constData());
        QVERIFY2(!QFileInfo(name).fileName().startsWith(u'.'),
                 (seed + ": left " + path).constData());
        QVERIFY2(name.endsWith(QStringLiteral(".mp3")), (seed + ": wrote " + path).constData());
        QVERIFY2(resultFolders.contains(QFileInfo(name).path()),
                 (seed + ": outside its folders " + path).constData());
        QVERIFY2(origins.contains(it.value().origin),
                 (seed + ": of no source " + path).constData());
    }
    // The results in the folders of this run, one for each source at most
    // (a result made again may have the very bytes it had).
    QMap<QByteArray, QByteArray> resultOf;  // origin -> result
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!origins.contains(it.value().origin) ||
            !resultFolders.contains(QFileInfo(QFile::decodeName(it.key())).path()))
            continue;
        QVERIFY2(!resultOf.contains(it.value().origin),
                 (seed + ": two results of " + it.value().origin).constData());
        resultOf.insert(it.value().origin, it.key());
    }
    // Every source: a result as long as itself, or a failure by name.
    bool anyFailed = false;
    for (const QString& source : sources) {
        const QByteArray origin = OriginOf(source);
        const bool named = run.errors.contains(QStringLiteral("failed: ") + source + " (") ||
                           run.errors.contains(QStringLiteral("skipped: ") + source + " (");
        anyFailed |= run.errors.contains(QStringLiteral("failed: ") + source + " (");
        if (!resultOf.contains(origin)) {
            QVERIFY2(named, qPrintable(QStringLiteral("%1: neither result nor reason for %2\n%3")
                                           .arg(m_seed)
                                           .arg(source, run.errors)));
            continue;
        }
        const std::optional<double> length = AudioSeconds(QFile::decodeName(resultOf[origin]));
        const std::optional<double> sourceLength = AudioSeconds(source);
        QVERIFY2(length && sourceLength && qAbs(*length - *sourceLength) < kLengthTolerance,
                 qPrintable(QStringLiteral("%1: %2 is %3 s, its source %4 s")
                                .arg(m_seed)
                                .arg(QFile::decodeName(resultOf[origin]))
                                .arg(length.value_or(-1))
                                .arg(sourceLength.value_or(-1))));
    }
    for (const QByteArray& name : unreadable) {
        QVERIFY2(run.errors.contains(QFile::decodeName(name) +
                                     QStringLiteral(" (name is not valid UTF-8)")),
                 (seed + ": not named " + name).constData());
        anyFailed = true;
    }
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
    const QStringList folderNames{
        QStringLiteral("Запись"), QStringLiteral("録音"),       QStringLiteral("🎵 mix"),
        QStringLiteral("why?"),   QStringLiteral("Straße"),     QStringLiteral("a  b"),
        QStringLiteral("-dash"),  QStringLiteral("$(touch x)"), QStringLiteral("Album"),
        QStringLiteral("album"),  QStringLiteral("it's"),       QStringLiteral("tab\there")};
    const QStringList stems{QStringLiteral("Song"),           QStringLiteral("song"),
                            QStringLiteral("SONG"),           QStringLiteral("01"),
                            QStringLiteral("Тест"),           QStringLiteral("東京の夜"),
                            QStringLiteral("what? now"),      QStringLiteral("-n"),
                            QStringLiteral("a.b.c"),          QStringLiteral("x;`y`"),
                            QStringLiteral("Björk \"live\""), QStringLiteral("take"),
                            QStringLiteral("take1"),          QStringLiteral("take[1]"),
                            QStringLiteral("{take,01}"),      QStringLiteral("*")};

    // The sources: awkward folders, names that clash, a deep path, one
    // recording whose header claims more than it holds, one that is no audio.
    QStringList sources;
    const int count = tree.Between(10, 14);
    for (int i = 0; i < count; ++i) {
        QString folder = QStringLiteral("in/") + tree.Pick(folderNames);
        if (tree.Chance(0.3)) folder += u'/' + tree.Pick(folderNames);
        const QString path =
            tree.Path(folder + u'/' + tree.Pick(stems) +
                      (tree.Chance(0.2) ? QStringLiteral(".WAV") : QStringLiteral(".wav")));
        if (QFileInfo::exists(path)) continue;
        QVERIFY(tree.MakeAudio(path));
        sources << path;
    }
    QString deep = QStringLiteral("in/deep");
    while (deep.size() < 300) deep += u'/' + QString(50, QChar(0x00E9));
    sources << tree.Path(deep + QStringLiteral("/deep.wav"));
    QVERIFY(tree.MakeAudio(sources.last()));
    const QString cut = tree.Path(QStringLiteral("in/cut/recorder.wav"));
    QVERIFY(QDir().mkpath(QFileInfo(cut).path()));
    QVERIFY(MakeTone(cut, {"-r", "16000", "-c", "1", "-b", "16"}, 2));
    QVERIFY(QFile::resize(cut, 44 + 16000 * 2 * tree.Between(3, 15) / 10));
    sources << cut;
    const QString noise =
        tree.Path(QStringLiteral("in/") + tree.Pick(folderNames) + QStringLiteral("/noise.wav"));
    WriteFile(noise, "this is not audio");
    sources << noise;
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
    QVERIFY(QDir().mkpath(out));
    for (const QString& stem :
         {QStringLiteral("song"), QStringLiteral("Take"), QStringLiteral("01")})
        WriteFile(out + u'/' + stem + QStringLiteral(".mp3"), "the user's own " + stem.toUtf8());
    {
        const QString others = out + QStringLiteral("/SONG.mp3");
        if (!QFileInfo::exists(others)) {
            WriteFile(others, "another source's result");
            QVERIFY(::lsetxattr(QFile::encodeName(others).constData(), kOriginAttribute,
                                "/elsewhere/SONG.wav", 19, 0) == 0);
        }
    }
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

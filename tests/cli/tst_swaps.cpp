// SPDX-License-Identifier: GPL-3.0-or-later
// Swaps a source's name for something else while the command-line program
// works on it: a pipe no one writes, a link, a longer or a shorter file, put
// there by renaming the file or its folder away, at the first to fourth
// close of the source (watched with inotify), with both engines. Whatever the moment, the run
// converts the file that was checked or fails it with a reason, ends on its own, answers a signal
// within 2 s, leaves nothing behind and touches neither file. The moments and the files come from a
// seed, which a failure prints; SONVALE_SWAP_SEED=n replays another.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <csignal>
#include <random>

#include "media/audiolength.h"
#include "support/audiofixtures.h"
#include "support/swapatclose.h"
#include "support/testhelpers.h"

namespace {

constexpr quint32 kDefaultSeed = 20261229;
// A run over one short file that takes longer than this hangs.
constexpr int kRunLimitMs = 30000;
// How soon a run must end once a signal is sent.
constexpr int kAnswerMs = 2000;
constexpr int kExitAfterSigterm = 128 + SIGTERM;
// How far a result's length may stray from its source's.
constexpr double kLengthTolerance = 0.08;

quint32 Seed() {
    bool given = false;
    const quint32 seed = qEnvironmentVariableIntValue("SONVALE_SWAP_SEED", &given);
    return given ? seed : kDefaultSeed;
}

enum class Swap { Fifo, Link, Longer, Shorter };

QString SwapName(Swap swap) {
    switch (swap) {
        case Swap::Fifo:
            return QStringLiteral("a pipe");
        case Swap::Link:
            return QStringLiteral("a link");
        case Swap::Longer:
            return QStringLiteral("a longer file");
        case Swap::Shorter:
            return QStringLiteral("a shorter file");
    }
    return {};
}

}  // namespace

class TestSwaps : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void swapBetweenChecks_data();
    void swapBetweenChecks();

  private:
    QTemporaryDir m_fixtures;
    QString m_longer;
    QString m_shorter;
    QByteArray m_longerBytes;
    QByteArray m_shorterBytes;
};

void TestSwaps::initTestCase() {
    m_longer = m_fixtures.filePath(QStringLiteral("longer.wav"));
    m_shorter = m_fixtures.filePath(QStringLiteral("shorter.wav"));
    QVERIFY(MakeTone(m_longer, {"-r", "22050", "-c", "2", "-b", "16"}, 2.0));
    QVERIFY(MakeTone(m_shorter, {"-r", "8000", "-c", "1", "-b", "16"}, 0.1));
    m_longerBytes = FileBytes(m_longer);
    m_shorterBytes = FileBytes(m_shorter);
}

void TestSwaps::swapBetweenChecks_data() {
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("closes");
    QTest::addColumn<int>("swap");
    QTest::addColumn<bool>("folderMoved");
    QTest::addColumn<bool>("signal");
    QTest::addColumn<int>("signalAfterMs");
    QTest::addColumn<QStringList>("format");
    QTest::addColumn<double>("seconds");
    const quint32 seed = Seed();
    std::mt19937 random(seed);
    const QList<QStringList> formats{{"-r", "44100", "-c", "2", "-b", "16"},
                                     {"-r", "48000", "-c", "1", "-b", "24"},
                                     {"-r", "16000", "-c", "2", "-b", "16"}};
    for (const QString& engine : {QStringLiteral("pool"), QStringLiteral("process")}) {
        for (int closes = 1; closes <= 4; ++closes) {
            for (Swap swap : {Swap::Fifo, Swap::Link, Swap::Longer, Swap::Shorter}) {
                for (const bool folderMoved : {false, true}) {
                    const bool signal = std::bernoulli_distribution(0.3)(random);
                    const int after = std::uniform_int_distribution<int>(0, 300)(random);
                    const QStringList format =
                        formats[std::uniform_int_distribution<int>(0, formats.size() - 1)(random)];
                    const double seconds = std::uniform_int_distribution<int>(4, 9)(random) / 10.0;
                    QTest::addRow("%s, close %d, %s, %s moved%s", qPrintable(engine), closes,
                                  qPrintable(SwapName(swap)), folderMoved ? "folder" : "file",
                                  signal ? ", SIGTERM" : "")
                        << seed << engine << closes << int(swap) << folderMoved << signal << after
                        << format << seconds;
                }
            }
        }
    }
}

void TestSwaps::swapBetweenChecks() {
    QFETCH(quint32, seed);
    QFETCH(QString, engine);
    QFETCH(int, closes);
    QFETCH(int, swap);
    QFETCH(bool, folderMoved);
    QFETCH(bool, signal);
    QFETCH(int, signalAfterMs);
    QFETCH(QStringList, format);
    QFETCH(double, seconds);
    const QString where = QStringLiteral("seed %1: ").arg(seed);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString temp = dir.filePath(QStringLiteral("temp"));
    for (const QString& folder : {in, out, temp}) QVERIFY(QDir().mkpath(folder));
    const QString source = in + QStringLiteral("/take.wav");
    // Where the checked file is once its name holds something else: renamed
    // itself (which moves its change time), or with its folder.
    const QString moved = folderMoved ? dir.filePath(QStringLiteral("moved/take.wav"))
                                      : in + QStringLiteral("/moved.wav");
    QVERIFY(MakeTone(source, format, seconds));
    const QByteArray checked = FileBytes(source);
    const std::optional<double> checkedSeconds = SecondsOf(source);
    QVERIFY(checkedSeconds);
    const QString fifo = dir.filePath(QStringLiteral("never-written"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    // Whether the swap went as meant, once made.
    std::atomic<bool> placed = false;
    SwapAtClose swapper(source, closes, [&] {
        const bool away =
            folderMoved
                ? ::rename(QFile::encodeName(in).constData(),
                           QFile::encodeName(dir.filePath(QStringLiteral("moved"))).constData()) ==
                          0 &&
                      ::mkdir(QFile::encodeName(in).constData(), 0700) == 0
                : ::rename(QFile::encodeName(source).constData(),
                           QFile::encodeName(moved).constData()) == 0;
        const QByteArray name = QFile::encodeName(source);
        int made = -1;
        switch (Swap(swap)) {
            case Swap::Fifo:
                made = ::mkfifo(name.constData(), 0600);
                break;
            case Swap::Link:
                made = ::symlink(QFile::encodeName(fifo).constData(), name.constData());
                break;
            case Swap::Longer:
                made = ::link(QFile::encodeName(m_longer).constData(), name.constData());
                break;
            case Swap::Shorter:
                made = ::link(QFile::encodeName(m_shorter).constData(), name.constData());
                break;
        }
        placed = away && made == 0;
    });

    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TEMP"), temp);
    environment.insert(QStringLiteral("TMPDIR"), temp);
    cli.setProcessEnvironment(environment);
    cli.start(QStringLiteral(SONVALE_CLI), {"--engine", engine, "-j", "1", "-o", out, source});
    QVERIFY(cli.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    bool signalled = false;
    while (cli.state() != QProcess::NotRunning && clock.elapsed() < kRunLimitMs) {
        cli.waitForFinished(10);
        if (signal && !signalled && swapper.Swapped()) {
            QTest::qWait(signalAfterMs);
            if (cli.state() == QProcess::NotRunning) break;
            ::kill(pid_t(cli.processId()), SIGTERM);
            signalled = true;
            QVERIFY2(cli.waitForFinished(kAnswerMs),
                     qPrintable(where + QStringLiteral("SIGTERM went unanswered")));
        }
    }
    QVERIFY2(cli.state() == QProcess::NotRunning,
             qPrintable(where + QStringLiteral("the run did not end on its own")));
    const QString report = QString::fromUtf8(cli.readAllStandardError());
    const QString context = where + report;
    QVERIFY2(!swapper.Swapped() || placed, qPrintable(where + QStringLiteral("the swap failed")));
    qInfo("%s", qPrintable(where +
                           (swapper.Swapped() ? QStringLiteral("swapped; ")
                                              : QStringLiteral("never swapped; ")) +
                           report.trimmed().split(u'\n').last()));

    // Nothing left: no tool running, no partial result, no work folder.
    QTRY_VERIFY_WITH_TIMEOUT(ProcessesMentioning(dir.path()).isEmpty(), 5000);
    QVERIFY2(PartialOutputs(out).isEmpty(), qPrintable(context));
    QVERIFY2(
        QDir(temp).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        qPrintable(context + QDir(temp)
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                                 .join(u',')));
    // The checked file is untouched, wherever it is now, and so is the
    // file put in its place.
    QCOMPARE(FileBytes(swapper.Swapped() ? moved : source), checked);
    QCOMPARE(FileBytes(m_longer), m_longerBytes);
    QCOMPARE(FileBytes(m_shorter), m_shorterBytes);

    const QString result = out + QStringLiteral("/take.mp3");
    const QStringList written = QDir(out).entryList(QDir::Files | QDir::Hidden);
    // A signal that comes as the program ends, its work done and its
    // handlers gone, ends it as the signal does.
    const bool stopped = signalled && (cli.exitStatus() == QProcess::CrashExit
                                           ? cli.exitCode() == SIGTERM
                                           : cli.exitCode() == kExitAfterSigterm);
    if (!stopped) QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    if (stopped) {
        // Stopped: a result is whole or not there.
        QVERIFY2(written.isEmpty() || written == QStringList{QStringLiteral("take.mp3")},
                 qPrintable(context + written.join(u',')));
    } else if (cli.exitCode() == 0) {
        // Converted: the file that was checked, never what stood there later.
        QVERIFY2(report.contains(QStringLiteral("1 converted")), qPrintable(context));
        QCOMPARE(written, QStringList{QStringLiteral("take.mp3")});
        const std::optional<double> length = SecondsOf(result);
        QVERIFY2(length && qAbs(*length - *checkedSeconds) < kLengthTolerance,
                 qPrintable(context + QStringLiteral(" result %1 s, checked source %2 s")
                                          .arg(length.value_or(-1))
                                          .arg(*checkedSeconds)));
    } else {
        // Failed, with a reason, and said so.
        QCOMPARE(cli.exitCode(), 1);
        QVERIFY2(report.contains(QStringLiteral("failed: %1 (").arg(source)), qPrintable(context));
        QVERIFY2(written.isEmpty(), qPrintable(context + written.join(u',')));
    }
}

QTEST_GUILESS_MAIN(TestSwaps)
#include "tst_swaps.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
// A reader run apart: its answer arrives whole; running out of memory or
// time, crashing, or answering too much ends in a named outcome, quickly,
// with nothing left running; and it holds only the descriptors it was
// given.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "media/boundedchild.h"

using namespace std::chrono_literals;

namespace {

using End = ChildOutcome::End;
constexpr qint64 kMiB = 1 << 20;
const ChildLimits kLimits{64 * kMiB, 2000ms, 4 * kMiB};

// The process reading the other end of `pipe` is told this one's number.
void TellPid(int pipeEnd) {
    const pid_t pid = ::getpid();
    [[maybe_unused]] const ssize_t wrote = ::write(pipeEnd, &pid, sizeof pid);
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

Q_DECLARE_METATYPE(End)

class TestBoundedChild : public QObject {
    Q_OBJECT
  private slots:
    void outcomes_data();
    void outcomes();
    void keepsOnlyTheGivenDescriptors();
    void readerAnswersAgainAndAgain();
    void readerInheritedByAForkIsNotShared();
};

void TestBoundedChild::outcomes_data() {
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<End>("end");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("answers") << 0 << End::Answered << QByteArray("tags\0whole", 10);
    QTest::newRow("answers nothing") << 1 << End::Answered << QByteArray();
    QTest::newRow("takes more memory than it may") << 2 << End::OutOfMemory << QByteArray();
    QTest::newRow("takes longer than it may") << 3 << End::OutOfTime << QByteArray();
    QTest::newRow("crashes") << 4 << End::Failed << QByteArray();
    QTest::newRow("answers more than it may") << 5 << End::Failed << QByteArray();
    QTest::newRow("ignores the stop signal and loops") << 6 << End::OutOfTime << QByteArray();
}

void TestBoundedChild::outcomes() {
    QFETCH(int, behaviour);
    QFETCH(End, end);
    QFETCH(QByteArray, answer);

    int pidPipe[2];
    QCOMPARE(::pipe2(pidPipe, O_CLOEXEC), 0);
    const int tellTo = pidPipe[1];
    const auto work = [behaviour, tellTo]() -> std::string {
        TellPid(tellTo);
        switch (behaviour) {
            case 0:
                return std::string("tags\0whole", 10);
            case 2: {
                std::vector<std::vector<char>> held;
                for (;;) held.emplace_back(16 * kMiB, 'x');
            }
            case 3:
                std::this_thread::sleep_for(60s);
                return "late";
            case 4:
                ::abort();
            case 5:
                return std::string(8 * kMiB, 'x');
            case 6:
                ::signal(SIGTERM, SIG_IGN);
                for (volatile bool spin = true; spin;) {
                }
                return {};
            default:
                return {};
        }
    };
    QElapsedTimer clock;
    clock.start();
    const ChildOutcome outcome = RunInBoundedChild(work, kLimits, {tellTo});
    const qint64 took = clock.elapsed();
    ::close(pidPipe[1]);
    pid_t childPid = 0;
    QCOMPARE(::read(pidPipe[0], &childPid, sizeof childPid), qint64(sizeof childPid));
    ::close(pidPipe[0]);

    QCOMPARE(outcome.end, end);
    QCOMPARE(outcome.answer, answer);
    // Stopped at its time, not at the end of what it would do.
    QVERIFY2(took < kLimits.time.count() + 3000, qPrintable(QString::number(took) + " ms"));
    // Waited for and gone: not even a zombie.
    QCOMPARE(::kill(childPid, 0), -1);
    QCOMPARE(errno, ESRCH);
}

void TestBoundedChild::keepsOnlyTheGivenDescriptors() {
    const int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(given >= 0 && other >= 0);
    const ChildOutcome outcome = RunInBoundedChild(
        [given, other] {
            return std::string(IsOpen(given) ? "given open" : "given closed") +
                   (IsOpen(other) ? ", other open" : ", other closed");
        },
        kLimits, {given});
    ::close(given);
    ::close(other);
    QCOMPARE(outcome.end, End::Answered);
    QCOMPARE(outcome.answer, QByteArray("given open, other closed"));
}

// What a reader is asked in these tests: the first byte says what to do.
std::string Serve(int fd, const std::string& request) {
    switch (request.empty() ? 'p' : request[0]) {
        case 'm': {
            std::vector<std::vector<char>> held;
            for (;;) held.emplace_back(16 * kMiB, 'x');
        }
        case 's':
            std::this_thread::sleep_for(60s);
            return "late";
        case 'd': {
            // The descriptor it was handed is the file it was given.
            char first = 0;
            return ::pread(fd, &first, 1, 0) == 1 ? std::string(1, first) : std::string();
        }
        default:
            return std::to_string(::getpid());
    }
}

void TestBoundedChild::readerAnswersAgainAndAgain() {
    BoundedReader reader(Serve, kLimits);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int file = ::open(QFile::encodeName(QCoreApplication::applicationFilePath()), O_RDONLY);
    QVERIFY(null >= 0 && file >= 0);
    const ChildOutcome first = reader.Ask(null, "p");
    QCOMPARE(first.end, End::Answered);
    // The same process answers the next request.
    QCOMPARE(reader.Ask(null, "p").answer, first.answer);
    QCOMPARE(reader.Ask(file, "d").answer, QByteArray("\x7f"));  // an ELF file's first byte

    // Out of memory, then out of time: each ends that reader, and the next
    // request has a new one.
    QCOMPARE(reader.Ask(null, "m").end, End::OutOfMemory);
    const ChildOutcome second = reader.Ask(null, "p");
    QCOMPARE(second.end, End::Answered);
    QVERIFY(second.answer != first.answer);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(reader.Ask(null, "s").end, End::OutOfTime);
    QVERIFY(clock.elapsed() < kLimits.time.count() + 3000);
    const pid_t killed = second.answer.toInt();
    QCOMPARE(::kill(killed, 0), -1);
    const ChildOutcome third = reader.Ask(null, "p");
    QCOMPARE(third.end, End::Answered);

    // One killed from outside between requests is started again.
    ::kill(third.answer.toInt(), SIGKILL);
    // Reaped only when it is next asked: until then it stays a zombie.
    QTest::qWait(100);
    const ChildOutcome fourth = reader.Ask(null, "p");
    QCOMPARE(fourth.end, End::Answered);
    QVERIFY(fourth.answer != third.answer);

    reader.Stop();
    QCOMPARE(::kill(fourth.answer.toInt(), 0), -1);
    ::close(null);
    ::close(file);
}

// A process forked from the program (a test's child) has a reader of its
// own: it neither asks nor ends the program's.
void TestBoundedChild::readerInheritedByAForkIsNotShared() {
    BoundedReader reader(Serve, kLimits);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const QByteArray parentReader = reader.Ask(null, "p").answer;
    int channel[2];
    QCOMPARE(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const QByteArray own = reader.Ask(null, "p").answer;
        reader.Stop();
        const char verdict = !own.isEmpty() && own != parentReader ? 'y' : 'n';
        ::_exit(::write(channel[1], &verdict, 1) == 1 ? 0 : 1);
    }
    ::close(channel[1]);
    char verdict = 0;
    QCOMPARE(::read(channel[0], &verdict, 1), ssize_t(1));
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    QCOMPARE(verdict, 'y');
    // The program's reader lives on, and answers.
    QCOMPARE(reader.Ask(null, "p").answer, parentReader);
    ::close(null);
}

QTEST_GUILESS_MAIN(TestBoundedChild)
#include "tst_boundedchild.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
// A reader run apart: its answer arrives whole; running out of memory or
// time, crashing, or answering too much ends in a named outcome, quickly,
// with nothing left running; and it holds only the descriptors it was
// given.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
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

QTEST_GUILESS_MAIN(TestBoundedChild)
#include "tst_boundedchild.moc"

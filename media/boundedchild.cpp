// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/boundedchild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

namespace {

// How the child ends when it could not answer.
constexpr int kExitOutOfMemory = 3;
constexpr int kExitFailed = 4;

// A descriptor closed when it goes out of scope.
class OwnedDescriptor {
  public:
    explicit OwnedDescriptor(int fd) : m_fd(fd) {}
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }

  private:
    int m_fd = -1;
};

// The child, which is killed and waited for unless it was waited for:
// nothing is left running, and no zombie.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        Wait();
    }
    void Kill() const { ::kill(m_pid, SIGKILL); }
    int Wait() {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return status;
    }

  private:
    pid_t m_pid = -1;
};

// The address space this process holds, from /proc/self/statm; read with
// plain system calls, as the rest of the child's set-up.
long long AddressSpaceBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return -1;
    long long pages = 0;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + (text[i] - '0');
    return pages * ::sysconf(_SC_PAGESIZE);
}

// Closes every descriptor but those in `kept` (sorted).
void CloseAllBut(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned int from = 0;
    for (const int fd : kept) {
        if (fd < 0) continue;
        if (unsigned(fd) > from) ::close_range(from, unsigned(fd) - 1, 0);
        from = unsigned(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += size_t(wrote);
    }
    return true;
}

[[noreturn]] void BecomeBoundedChild(const std::function<std::string()>& work,
                                     const ChildLimits& limits, int answerTo,
                                     std::initializer_list<int> keep, pid_t parent) {
    // It dies with the program, even one killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExitFailed);
    // The program's own handlers would keep it from ending on a stop; a
    // signal the program was started to ignore stays ignored.
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
        struct sigaction action {};
        if (::sigaction(signalNumber, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
            ::signal(signalNumber, SIG_DFL);
    }
    // A crash ends it there and then: the program's own crash handling
    // (a test's stack dump) is not for it.
    for (const int signalNumber : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::signal(signalNumber, SIG_DFL);
    // The libraries' complaints about a hostile file are not the user's.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int standard : {0, 1, 2}) ::dup2(null, standard);
    std::vector<int> kept(keep);
    kept.insert(kept.end(), {0, 1, 2, answerTo});
    // Nothing of the program's stays open in it: not its partial results'
    // locks, nor the ends of the pipes its tools write to.
    CloseAllBut(kept);
    const long long held = AddressSpaceBytes();
    if (held < 0) ::_exit(kExitFailed);
    const rlimit memory{rlim_t(held + limits.memoryBytes), rlim_t(held + limits.memoryBytes)};
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0)
        ::_exit(kExitFailed);
    try {
        const std::string answer = work();
        ::_exit(WriteAll(answerTo, answer) ? 0 : kExitFailed);
    } catch (const std::bad_alloc&) {
        ::_exit(kExitOutOfMemory);
    } catch (...) {
        ::_exit(kExitFailed);
    }
}

// Reads the child's answer until it closes its end, the time is up, or the
// answer is longer than it may be; false unless it closed its end in time.
bool ReadAnswer(int fd, const ChildLimits& limits, QByteArray& answer, bool& outOfTime) {
    constexpr qsizetype kBlock = 1 << 16;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qint64 left = limits.time.count() - clock.elapsed();
        if (left <= 0) {
            outOfTime = true;
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::min<qint64>(left, 1000)));
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        const qsizetype had = answer.size();
        answer.resize(had + kBlock);
        const ssize_t got = ::read(fd, answer.data() + had, kBlock);
        answer.resize(had + std::max<ssize_t>(got, 0));
        if (got == 0) return true;
        if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
        if (answer.size() > limits.answerBytes) return false;
    }
}

}  // namespace

ChildOutcome RunInBoundedChild(const std::function<std::string()>& work, const ChildLimits& limits,
                               std::initializer_list<int> keep) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    // Nothing buffered may be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) BecomeBoundedChild(work, limits, ends[1], keep, parent);
    ::close(ends[1]);
    const OwnedDescriptor reading(ends[0]);
    if (pid < 0) return {};
    ChildProcess child(pid);
    ChildOutcome outcome;
    bool outOfTime = false;
    const bool closed = ReadAnswer(reading.Get(), limits, outcome.answer, outOfTime);
    if (!closed) child.Kill();
    const int status = child.Wait();
    if (outOfTime) {
        outcome.end = ChildOutcome::End::OutOfTime;
    } else if (closed && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.end = ChildOutcome::End::Answered;
        return outcome;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitOutOfMemory) {
        outcome.end = ChildOutcome::End::OutOfMemory;
    }
    outcome.answer.clear();
    return outcome;
}

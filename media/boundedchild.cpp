// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/boundedchild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "base/descriptorpassing.h"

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
    return ::WriteAll(fd, bytes.data(), bytes.size());
}

// Makes this freshly forked process a reader under `limits`: false when it
// could not be set up.
bool SetUpBoundedChild(const ChildLimits& limits, std::initializer_list<int> keep, int answerTo,
                       pid_t parent) {
    // It dies with the program, even one killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return false;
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
    if (held < 0) return false;
    const rlimit memory{rlim_t(held + limits.memoryBytes), rlim_t(held + limits.memoryBytes)};
    const rlimit noCore{0, 0};
    return ::setrlimit(RLIMIT_AS, &memory) == 0 && ::setrlimit(RLIMIT_CORE, &noCore) == 0;
}

[[noreturn]] void BecomeBoundedChild(const std::function<std::string()>& work,
                                     const ChildLimits& limits, int answerTo,
                                     std::initializer_list<int> keep, pid_t parent) {
    if (!SetUpBoundedChild(limits, keep, answerTo, parent)) ::_exit(kExitFailed);
    try {
        const std::string answer = work();
        ::_exit(WriteAll(answerTo, answer) ? 0 : kExitFailed);
    } catch (const std::bad_alloc&) {
        ::_exit(kExitOutOfMemory);
    } catch (...) {
        ::_exit(kExitFailed);
    }
}

enum class Readiness { Readable, OutOfTime, Broken };

// Waits until `fd` can be read, or `deadline` ms from `clock`'s start.
Readiness AwaitReadable(int fd, const QElapsedTimer& clock, qint64 deadline) {
    for (;;) {
        const qint64 left = deadline - clock.elapsed();
        if (left <= 0) return Readiness::OutOfTime;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::min<qint64>(left, 1000)));
        if (polled > 0) return Readiness::Readable;
        if (polled < 0 && errno != EINTR) return Readiness::Broken;
    }
}

// Reads the child's answer until it closes its end, the time is up, or the
// answer is longer than it may be; false unless it closed its end in time.
bool ReadAnswer(int fd, const ChildLimits& limits, QByteArray& answer, bool& outOfTime) {
    constexpr qsizetype kBlock = 1 << 16;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const Readiness readiness = AwaitReadable(fd, clock, limits.time.count());
        outOfTime = readiness == Readiness::OutOfTime;
        if (readiness != Readiness::Readable) return false;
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

// --- The reader asked again and again ---------------------------------------

namespace {

// A request: its length, then its bytes, with the descriptor attached. An
// answer: how it ended, its length, then its bytes.
enum class ReaderEnd : char { Answered = 0, OutOfMemory = 1, Failed = 2 };
constexpr size_t kMostRequestBytes = 4096;

bool SendRequest(int socket, int fd, const std::string& request) {
    const quint64 size = request.size();
    std::string message(reinterpret_cast<const char*>(&size), sizeof size);
    message += request;
    return SendWithDescriptor(socket, message.data(), message.size(), fd);
}

// Reads exactly `size` bytes, whatever the pieces they come in; false at the
// end.
bool ReadAll(int socket, char* into, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(socket, into + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

// In the reader: the next request and its one descriptor; false at the end.
bool ReceiveRequest(int socket, int& fd, std::string& request) {
    quint64 size = 0;
    auto* sizeBytes = reinterpret_cast<char*>(&size);
    std::deque<int> descriptors;
    const ssize_t got = ReceiveWithDescriptors(socket, sizeBytes, sizeof size, descriptors);
    const bool whole = got > 0 && ReadAll(socket, sizeBytes + got, sizeof size - size_t(got)) &&
                       descriptors.size() == 1 && size <= kMostRequestBytes;
    if (!whole) {
        for (const int extra : descriptors) ::close(extra);
        return false;
    }
    fd = descriptors.front();
    request.resize(size);
    return ReadAll(socket, request.data(), size);
}

bool SendAnswer(int socket, ReaderEnd end, const std::string& answer) {
    const quint64 size = answer.size();
    std::string head(1, char(end));
    head.append(reinterpret_cast<const char*>(&size), sizeof size);
    return WriteAll(socket, head) && WriteAll(socket, answer);
}

[[noreturn]] void ServeRequests(const BoundedReader::Serve& serve, const ChildLimits& limits,
                                int socket, pid_t parent) {
    if (!SetUpBoundedChild(limits, {}, socket, parent)) ::_exit(kExitFailed);
    int fd = -1;
    std::string request;
    while (ReceiveRequest(socket, fd, request)) {
        ReaderEnd end = ReaderEnd::Answered;
        std::string answer;
        try {
            answer = serve(fd, request);
        } catch (const std::bad_alloc&) {
            end = ReaderEnd::OutOfMemory;
        } catch (...) {
            end = ReaderEnd::Failed;
        }
        ::close(fd);
        // What an exception left half-built is not trusted with the next.
        if (!SendAnswer(socket, end, answer) || end != ReaderEnd::Answered) ::_exit(kExitFailed);
    }
    ::_exit(0);
}

// Reads exactly `size` bytes before `deadline` (from `clock`'s start).
bool ReadExactly(int fd, char* into, size_t size, const QElapsedTimer& clock, qint64 deadline,
                 bool& outOfTime) {
    size_t done = 0;
    while (done < size) {
        const Readiness readiness = AwaitReadable(fd, clock, deadline);
        outOfTime = readiness == Readiness::OutOfTime;
        if (readiness != Readiness::Readable) return false;
        const ssize_t got = ::read(fd, into + done, size - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

}  // namespace

BoundedReader::BoundedReader(Serve serve, const ChildLimits& limits)
    : m_serve(std::move(serve)), m_limits(limits) {}

BoundedReader::~BoundedReader() { Stop(); }

void BoundedReader::Stop() {
    if (m_owner != ::getpid()) {
        // Inherited through a fork: the reader and its socket are the
        // other process's to end.
        if (m_socket >= 0 && m_owner > 0) ::close(m_socket);
        m_socket = -1;
        m_pid = -1;
        m_owner = -1;
        return;
    }
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
    if (m_pid > 0) {
        // Its socket closed, it ends by itself; a reader still busy is killed.
        ChildProcess child{pid_t(m_pid)};
    }
    m_pid = -1;
}

bool BoundedReader::Start() {
    if (m_owner != ::getpid()) Stop();
    if (m_pid > 0) return true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) ServeRequests(m_serve, m_limits, ends[1], parent);
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return false;
    }
    m_owner = parent;
    m_pid = pid;
    m_socket = ends[0];
    return true;
}

ChildOutcome BoundedReader::Ask(int fd, const std::string& request) {
    if (!Start()) return {};
    ChildOutcome outcome;
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = m_limits.time.count();
    bool outOfTime = false;
    char end = 0;
    quint64 size = 0;
    // A reader that ended since it was last asked (killed from outside) is
    // started again, once.
    bool sent = SendRequest(m_socket, fd, request);
    if (!sent) {
        Stop();
        sent = Start() && SendRequest(m_socket, fd, request);
    }
    bool whole = sent && ReadExactly(m_socket, &end, 1, clock, deadline, outOfTime) &&
                 ReadExactly(m_socket, reinterpret_cast<char*>(&size), sizeof size, clock, deadline,
                             outOfTime) &&
                 size <= quint64(m_limits.answerBytes);
    if (whole) {
        outcome.answer.resize(qsizetype(size));
        whole = ReadExactly(m_socket, outcome.answer.data(), size, clock, deadline, outOfTime);
    }
    if (whole && ReaderEnd(end) == ReaderEnd::Answered) {
        outcome.end = ChildOutcome::End::Answered;
        return outcome;
    }
    outcome.answer.clear();
    if (outOfTime)
        outcome.end = ChildOutcome::End::OutOfTime;
    else if (whole && ReaderEnd(end) == ReaderEnd::OutOfMemory)
        outcome.end = ChildOutcome::End::OutOfMemory;
    // Whatever it was doing, it is not asked again.
    Stop();
    return outcome;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/pool/workerpool.h"

#include <QFile>
#include <QSocketNotifier>
#include <QtEndian>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "base/descriptorpassing.h"
#include "convert/sox.h"
#include "convert/toolcommand.h"
#include "engines/pool/avprobe.h"
#include "engines/pool/soxlibrary.h"

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// The worker's end of its socket, once it has put everything else away.
constexpr int kWorkerSocket = 3;
// What of its freed memory a worker keeps for its next order, and the
// smallest block it maps on its own (given back as soon as it is freed).
constexpr int kKeptFreeMemory = 64 << 20;
constexpr int kOwnMappingFrom = 32 << 20;
// The status SoX's library exits with when memory runs out.
constexpr int kSoxOutOfMemoryStatus = 2;
// The sox program's status for a file it could not open.
constexpr int kNoSourceStatus = 2;
// What a worker exits with when an order cannot be read: nothing after it
// can be either.
constexpr int kUnreadableOrderStatus = 1;
constexpr qsizetype kLengthBytes = 4;
// No message is longer: an order holds two paths, a report the converter's
// lines, which are cut to what is kept of a program's error stream.
constexpr quint32 kMostMessageBytes = 256 * 1024;
// Why an order failed whose worker answered with something that is no report.
constexpr char kUnreadableReport[] = "the converter's answer could not be read";
constexpr char kUnreadableOrder[] = "the order could not be read";
// How a target's encoding is told on the socket.
constexpr char kConstantBitRateTag = 'B';
constexpr char kVbrQualityTag = 'V';
constexpr char kGuardedTag = 'G';
constexpr char kUnguardedTag = 'U';

void PutNumber(QByteArray& into, quint32 number) {
    char bytes[kLengthBytes];
    qToBigEndian(number, bytes);
    into.append(bytes, kLengthBytes);
}

quint32 NumberAt(const QByteArray& from, qsizetype at) {
    return qFromBigEndian<quint32>(from.constData() + at);
}

constexpr int kHalfBits = 32;

void PutWideNumber(QByteArray& into, quint64 number) {
    PutNumber(into, quint32(number >> kHalfBits));
    PutNumber(into, quint32(number));
}

void PutField(QByteArray& into, const QByteArray& field) {
    PutNumber(into, quint32(field.size()));
    into += field;
}

// A value that may be left out: a flag, then the value when it is there.
template <typename Value, typename Put>
void PutMaybe(QByteArray& into, const std::optional<Value>& value, Put put) {
    into.append(char(value.has_value()));
    if (value) put(into, *value);
}

void PutTarget(QByteArray& into, const ConverterTarget& target) {
    if (const auto* constant = std::get_if<ConstantBitRate>(&target.encoding)) {
        into.append(kConstantBitRateTag);
        PutNumber(into, quint32(constant->kbps));
    } else {
        into.append(kVbrQualityTag);
        PutNumber(into, quint32(std::get<VbrQuality>(target.encoding).quality));
    }
    const auto putCount = [](QByteArray& to, int count) { PutNumber(to, quint32(count)); };
    PutMaybe(into, target.sampleRate, putCount);
    PutMaybe(into, target.channels, putCount);
    into.append(target.guardedAgainstClipping ? kGuardedTag : kUnguardedTag);
}

// Reads fields off a whole message, in order. A read past its end, or a
// value no message holds, spoils the message; what such reads give is
// never used.
class Fields {
  public:
    explicit Fields(QByteArray payload) : m_payload(std::move(payload)) {}
    quint32 Number() {
        if (!Takes(kLengthBytes)) return 0;
        const quint32 number = NumberAt(m_payload, m_at);
        m_at += kLengthBytes;
        return number;
    }
    QByteArray Field() {
        const quint32 size = Number();
        if (!Takes(size)) return {};
        const QByteArray field = m_payload.mid(m_at, size);
        m_at += size;
        return field;
    }
    quint64 WideNumber() {
        const quint64 high = Number();
        return high << kHalfBits | Number();
    }
    char Byte() {
        if (!Takes(1)) return 0;
        return m_payload[m_at++];
    }
    // A number from `lowest` to `highest`.
    int NumberWithin(int lowest, int highest) {
        const qint64 number = Number();
        if (number < lowest || number > highest) m_spoilt = true;
        return int(number);
    }
    // Whether a value that may be left out follows.
    bool Present() {
        const char flag = Byte();
        if (flag != 0 && flag != 1) m_spoilt = true;
        return flag == 1;
    }
    // Whether every read found what it asked for, and nothing is left over.
    bool Whole() const { return !m_spoilt && m_at == m_payload.size(); }
    void Spoil() { m_spoilt = true; }

  private:
    bool Takes(qint64 bytes) {
        if (m_spoilt || m_at + bytes > m_payload.size()) m_spoilt = true;
        return !m_spoilt;
    }

    QByteArray m_payload;
    qsizetype m_at = 0;
    bool m_spoilt = false;
};

// A rate, a channel count or a bit rate.
constexpr int kMostCount = std::numeric_limits<int>::max();

std::optional<int> ReadMaybeCount(Fields& fields) {
    if (!fields.Present()) return std::nullopt;
    return fields.NumberWithin(1, kMostCount);
}

ConverterTarget ReadTarget(Fields& fields) {
    ConverterTarget target;
    const char tag = fields.Byte();
    if (tag == kConstantBitRateTag)
        target.encoding = ConstantBitRate{fields.NumberWithin(1, kMostCount)};
    else if (tag == kVbrQualityTag)
        target.encoding = VbrQuality{fields.NumberWithin(kBestVbrQuality, kSmallestVbrQuality)};
    else
        fields.Spoil();
    target.sampleRate = ReadMaybeCount(fields);
    target.channels = ReadMaybeCount(fields);
    const char guard = fields.Byte();
    if (guard != kGuardedTag && guard != kUnguardedTag) fields.Spoil();
    target.guardedAgainstClipping = guard == kGuardedTag;
    return target;
}

QByteArray Framed(const QByteArray& payload) {
    QByteArray frame;
    PutNumber(frame, quint32(payload.size()));
    return frame + payload;
}

// One whole message off the front of `buffer`, read by `read`: nothing while
// it is not all there, or a failure for `unreadable` reasons.
template <typename Message>
Expected<std::optional<Message>> TakeMessage(QByteArray& buffer, Message (*read)(Fields&),
                                             const char* unreadable) {
    if (buffer.size() < kLengthBytes) return std::nullopt;
    const quint32 size = NumberAt(buffer, 0);
    if (size > kMostMessageBytes) return Fail(QLatin1String(unreadable));
    if (buffer.size() < kLengthBytes + qsizetype(size)) return std::nullopt;
    Fields fields(buffer.mid(kLengthBytes, size));
    buffer.remove(0, kLengthBytes + size);
    Message message = read(fields);
    if (!fields.Whole()) return Fail(QLatin1String(unreadable));
    return message;
}

WorkOrder ReadOrder(Fields& fields) {
    WorkOrder order;
    const char kind = fields.Byte();
    if (kind != char(WorkOrder::Kind::Convert) && kind != char(WorkOrder::Kind::Probe))
        fields.Spoil();
    order.kind = WorkOrder::Kind(kind);
    order.source = fields.Field();
    order.output = fields.Field();
    order.target = ReadTarget(fields);
    if (fields.Present()) {
        const quint64 budget = fields.WideNumber();
        if (budget > quint64(std::numeric_limits<qint64>::max())) fields.Spoil();
        order.memoryBudget = qint64(budget);
    }
    return order;
}

WorkReport ReadReport(Fields& fields) {
    WorkReport report;
    report.status = int(fields.Number());
    if (fields.Present()) report.kbps = fields.NumberWithin(0, kMostCount);
    report.messages = fields.Field();
    if (fields.Present()) {
        SamplesRead read;
        read.samples = fields.WideNumber();
        read.channels = fields.Number();
        read.rate = std::bit_cast<double>(fields.WideNumber());
        read.framesWritten = fields.WideNumber();
        report.read = read;
    }
    report.clippedSamples = fields.WideNumber();
    return report;
}

#ifdef Q_OS_LINUX
// A socket whose other end has gone says so instead of raising SIGPIPE,
// which is the program's signal to end: a worker lost costs only its order.
bool WriteAll(int fd, const QByteArray& bytes) {
    return ::WriteAll(fd, bytes.constData(), size_t(bytes.size()));
}

bool SendWithDescriptor(int socket, const QByteArray& bytes, int fd) {
    return ::SendWithDescriptor(socket, bytes.constData(), size_t(bytes.size()), fd);
}

// What the worker may take for one order, and no more; its own limit comes
// back afterwards.
class AddressSpaceScope {
  public:
    explicit AddressSpaceScope(std::optional<qint64> budget) {
        m_saved = ::getrlimit(RLIMIT_AS, &m_limit) == 0;
        if (const std::optional<qint64> inUse = AddressSpaceInUse(); inUse && budget)
            LimitAddressSpace(*inUse + *budget);
    }
    ~AddressSpaceScope() {
        if (m_saved) ::setrlimit(RLIMIT_AS, &m_limit);
    }
    AddressSpaceScope(const AddressSpaceScope&) = delete;
    AddressSpaceScope& operator=(const AddressSpaceScope&) = delete;

  private:
    rlimit m_limit{};
    bool m_saved = false;
};

// The libraries name the file by the path they opened; the user knows its name.
std::string InRealName(std::string text, const std::string& opened, const std::string& name) {
    for (size_t at = text.find(opened); at != std::string::npos;
         at = text.find(opened, at + name.size()))
        text.replace(at, opened.size(), name);
    return text;
}

WorkReport Do(const WorkOrder& order, int sourceFile) {
    WorkReport report;
    std::string said;
    // Read through the descriptor the program checked, never by the name.
    const std::string opened = "/proc/self/fd/" + std::to_string(sourceFile);
    AddressSpaceScope memory(order.memoryBudget);
    if (order.kind == WorkOrder::Kind::Probe) {
        const Expected<int, NoBitRate> kbps = ProbeBitrateWithLibrary(opened.c_str());
        if (kbps)
            report.kbps = *kbps;
        else
            said = kbps.Reason().toStdString();
    } else {
        const std::string extension = LinkExtension(QFile::decodeName(order.source)).toStdString();
        const SoxLibraryRun run = ConvertWithSoxLibrary(opened.c_str(), order.output.constData(),
                                                        order.target, extension.c_str());
        said = run.messages;
        report.status = run.status;
        report.read = run.read;
        report.clippedSamples = run.clippedSamples;
    }
    report.messages =
        QByteArray::fromStdString(InRealName(said, opened, order.source.toStdString()));
    return report;
}

// What a worker answers when the source came without its descriptor.
WorkReport NoSourceReport() {
    WorkReport report;
    report.status = kNoSourceStatus;
    report.messages = QByteArrayLiteral("the source was not handed to the converter");
    return report;
}

// A worker's life: one order after another until the program lets go.
[[noreturn]] void RunWorker() {
    QByteArray received;
    std::deque<int> descriptors;
    char chunk[4096];
    for (;;) {
        for (;;) {
            const Expected<std::optional<WorkOrder>> order = TakeOrder(received);
            // The program loses this worker, and fails the order with it.
            if (!order) ::_exit(kUnreadableOrderStatus);
            if (!*order) break;
            WorkReport report = NoSourceReport();
            if (!descriptors.empty()) {
                const int sourceFile = descriptors.front();
                descriptors.pop_front();
                report = Do(**order, sourceFile);
                ::close(sourceFile);
            }
            if (!WriteAll(kWorkerSocket, EncodeReport(report))) ::_exit(0);
        }
        const ssize_t got = ReceiveWithDescriptors(kWorkerSocket, chunk, sizeof chunk, descriptors);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ::_exit(0);
        received.append(chunk, got);
    }
}

// Sets a newly forked worker apart from the program, then runs it.
[[noreturn]] void BecomeWorker(pid_t parent, int socket, std::atomic<double>* secondsRead) {
    SetChildApart(parent);
    // The program's handlers are not for it; what the program was started
    // to ignore (nohup's SIGHUP), it ignores too.
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP}) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            ::signal(signalNumber, SIG_DFL);
    }
    // It reads and writes nothing but its socket; what the libraries say
    // comes back in the reports.
    const int null = ::open("/dev/null", O_RDWR);
    for (int standard : {0, 1, 2}) ::dup2(null, standard);
    ::dup2(socket, kWorkerSocket);
    // Nothing of the program's stays open in it: not its partial results'
    // locks, nor the other workers' sockets.
    ::close_range(kWorkerSocket + 1, ~0U, 0);
    // Each order sets up and frees the same buffers (the chain's, LAME's):
    // memory handed back to the system at the end of one would be faulted in
    // again by the next: some 170 page faults an order, up to a fifth of the
    // processor time of a one-second file. It is kept instead, and reused.
    ::mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    ReportSecondsReadTo(secondsRead);
    RunWorker();
}
#endif

// How far a worker's conversion has read its source, in memory it shares
// with the program: the program looks at it as often as it likes, and the
// order and report messages stay as they are.
class SharedSeconds {
  public:
    // Shared memory holds no lock: only a lock-free number may live in it.
    static_assert(std::atomic<double>::is_always_lock_free);
    SharedSeconds() {
#ifdef Q_OS_LINUX
        void* memory = ::mmap(nullptr, sizeof(std::atomic<double>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) m_slot = new (memory) std::atomic<double>(0);
#endif
    }
    ~SharedSeconds() {
#ifdef Q_OS_LINUX
        if (m_slot) ::munmap(m_slot, sizeof(std::atomic<double>));
#endif
    }
    SharedSeconds(const SharedSeconds&) = delete;
    SharedSeconds& operator=(const SharedSeconds&) = delete;
    // Nothing when the memory could not be had: the worker then tells nothing.
    std::atomic<double>* Slot() const { return m_slot; }

  private:
    std::atomic<double>* m_slot = nullptr;
};

}  // namespace

SharedDescriptor DuplicateDescriptor(int fd) {
#ifdef Q_OS_LINUX
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return {};
    return SharedDescriptor(new int(copy), [](const int* held) {
        ::close(*held);
        delete held;
    });
#else
    Q_UNUSED(fd);
    return {};
#endif
}

QByteArray EncodeOrder(const WorkOrder& order) {
    QByteArray payload(1, char(order.kind));
    PutField(payload, order.source);
    PutField(payload, order.output);
    PutTarget(payload, order.target);
    PutMaybe(payload, order.memoryBudget, [](QByteArray& into, qint64 budget) {
        PutWideNumber(into, quint64(std::max<qint64>(0, budget)));
    });
    return Framed(payload);
}

QByteArray EncodeReport(const WorkReport& report) {
    QByteArray payload;
    PutNumber(payload, quint32(report.status));
    PutMaybe(payload, report.kbps,
             [](QByteArray& into, int kbps) { PutNumber(into, quint32(kbps)); });
    // The last lines, as a program's error stream is kept.
    QByteArray messages;
    AppendCapped(messages, report.messages);
    PutField(payload, messages);
    PutMaybe(payload, report.read, [](QByteArray& into, const SamplesRead& read) {
        PutWideNumber(into, read.samples);
        PutNumber(into, read.channels);
        PutWideNumber(into, std::bit_cast<quint64>(read.rate));
        PutWideNumber(into, read.framesWritten);
    });
    PutWideNumber(payload, report.clippedSamples);
    return Framed(payload);
}

Expected<std::optional<WorkOrder>> TakeOrder(QByteArray& buffer) {
    return TakeMessage(buffer, &ReadOrder, kUnreadableOrder);
}

Expected<std::optional<WorkReport>> TakeReport(QByteArray& buffer) {
    return TakeMessage(buffer, &ReadReport, kUnreadableReport);
}

struct WorkerPool::Worker {
    pid_t pid = -1;
    int socket = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray received;
    std::optional<Ticket> order;
    // It has answered an order before.
    bool served = false;
    // Gone only after the worker itself, below.
    std::unique_ptr<SharedSeconds> secondsRead;

    ~Worker() {
        // Lost or let go inside its own notifier's signal, perhaps.
        if (notifier) {
            notifier->setEnabled(false);
            notifier.release()->deleteLater();
        }
#ifdef Q_OS_LINUX
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (socket >= 0) ::close(socket);
#endif
    }
};

WorkerPool::WorkerPool(int size, QObject* parent) : QObject(parent), m_size(std::max(1, size)) {}

WorkerPool::~WorkerPool() = default;

WorkerPool::Ticket WorkerPool::Submit(WorkOrder order, Started started, Done done) {
    const Ticket ticket = ++m_next;
    m_orders.insert(ticket, Order{std::move(order), std::move(started), std::move(done)});
    m_waiting.append(ticket);
    Dispatch();
    return ticket;
}

WorkerPool::Worker* WorkerPool::WorkerOn(Ticket ticket) const {
    for (const auto& worker : m_workers)
        if (worker->order == ticket) return worker.get();
    return nullptr;
}

void WorkerPool::Cancel(Ticket ticket) {
    m_waiting.removeOne(ticket);
    m_orders.remove(ticket);
    if (Worker* worker = WorkerOn(ticket)) {
        // A conversion cannot be called off halfway: its worker goes, and
        // another takes its place when there is work.
        std::erase_if(m_workers, [worker](const auto& w) { return w.get() == worker; });
    }
}

std::optional<double> WorkerPool::ProcessorSeconds(Ticket ticket) const {
    const Worker* worker = WorkerOn(ticket);
    return worker ? ProcessorSecondsOf(worker->pid) : std::nullopt;
}

std::optional<double> WorkerPool::SecondsRead(Ticket ticket) const {
    const Worker* worker = WorkerOn(ticket);
    if (!worker || !worker->secondsRead->Slot()) return std::nullopt;
    return worker->secondsRead->Slot()->load(std::memory_order_relaxed);
}

void WorkerPool::Pause(Ticket ticket) {
#ifdef Q_OS_LINUX
    if (Worker* worker = WorkerOn(ticket)) HoldProcessGroup(worker->pid, true);
#endif
}

void WorkerPool::Resume(Ticket ticket) {
#ifdef Q_OS_LINUX
    if (Worker* worker = WorkerOn(ticket)) HoldProcessGroup(worker->pid, false);
#endif
}

Expected<std::variant<WorkerPool::Worker*, WorkerPool::AllBusy>> WorkerPool::IdleWorker() {
    for (const auto& worker : m_workers)
        if (!worker->order) return worker.get();
    if (int(m_workers.size()) >= m_size) return AllBusy{};
#ifdef Q_OS_LINUX
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Fail(QStringLiteral("cannot start a worker: ") + qt_error_string(errno));
    // Nothing buffered may be written twice, once by each process.
    std::fflush(nullptr);
    auto secondsRead = std::make_unique<SharedSeconds>();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) BecomeWorker(parent, ends[1], secondsRead->Slot());
    const int forkError = errno;
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return Fail(QStringLiteral("cannot start a worker: ") + qt_error_string(forkError));
    }
    auto worker = std::make_unique<Worker>();
    worker->pid = pid;
    worker->socket = ends[0];
    worker->secondsRead = std::move(secondsRead);
    worker->notifier = std::make_unique<QSocketNotifier>(ends[0], QSocketNotifier::Read);
    Worker* made = worker.get();
    connect(made->notifier.get(), &QSocketNotifier::activated, this,
            [this, made] { Received(*made); });
    m_workers.push_back(std::move(worker));
    return made;
#else
    return Fail(QStringLiteral("cannot start a worker on this system"));
#endif
}

void WorkerPool::Dispatch() {
    while (!m_waiting.isEmpty()) {
        const Expected<std::variant<Worker*, AllBusy>> idle = IdleWorker();
        if (!idle && m_workers.empty()) {
            // No worker will ever come to take what waits.
            for (const Ticket ticket : std::exchange(m_waiting, {}))
                FailLater(ticket, idle.Reason());
            return;
        }
        if (!idle || std::holds_alternative<AllBusy>(*idle)) return;
        Worker* worker = std::get<Worker*>(*idle);
        const Ticket ticket = m_waiting.takeFirst();
        const Order& order = m_orders[ticket];
        if (!order.order.sourceFile) {
            // No copy of its descriptor could be made (too many open files):
            // nothing for a worker to read.
            FailLater(ticket, QStringLiteral("the source could not be handed to the converter"));
            continue;
        }
        worker->order = ticket;
        // What the last order read is no measure of this one.
        if (std::atomic<double>* slot = worker->secondsRead->Slot()) slot->store(0);
#ifdef Q_OS_LINUX
        const bool sent =
            SendWithDescriptor(worker->socket, EncodeOrder(order.order), *order.order.sourceFile);
        if (!sent) {
            // It died idle, before it had this order: another takes it. A new
            // one that dies at once costs the order, so this never loops.
            const bool served = worker->served;
            std::erase_if(m_workers, [worker](const auto& w) { return w.get() == worker; });
            if (served)
                m_waiting.prepend(ticket);
            else
                FailLater(ticket, QLatin1String(kConverterStopped));
            continue;
        }
#endif
        if (order.started) order.started();
    }
}

void WorkerPool::FailLater(Ticket ticket, const QString& reason) {
    // From the event loop, as every report comes; unless it was called off
    // meanwhile.
    QMetaObject::invokeMethod(
        this,
        [this, ticket, reason] {
            if (!m_orders.contains(ticket)) return;
            const Order order = m_orders.take(ticket);
            if (order.done) order.done(Fail(reason));
        },
        Qt::QueuedConnection);
}

void WorkerPool::Received(Worker& worker) {
#ifdef Q_OS_LINUX
    char chunk[4096];
    const ssize_t got = ::read(worker.socket, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
        Lose(worker);
        return;
    }
    worker.received.append(chunk, got);
    const Expected<std::optional<WorkReport>> report = TakeReport(worker.received);
    if (!report) {
        // Nothing it says after that can be read either.
        Drop(worker, report.Reason());
        return;
    }
    if (!*report || !worker.order) return;
    const Ticket ticket = *worker.order;
    worker.order.reset();
    worker.served = true;
    const Order order = m_orders.take(ticket);
    Dispatch();
    if (order.done) order.done(**report);
#else
    Q_UNUSED(worker);
#endif
}

void WorkerPool::Lose(Worker& worker) {
    QString reason = QLatin1String(kConverterStopped);
#ifdef Q_OS_LINUX
    int status = 0;
    if (::waitpid(worker.pid, &status, 0) == worker.pid) {
        worker.pid = -1;
        if (WIFSIGNALED(status)) reason += QStringLiteral(" (signal %1)").arg(WTERMSIG(status));
        // SoX's library ends the process so when an allocation fails, which
        // the worker's bounded address space makes happen.
        if (WIFEXITED(status) && WEXITSTATUS(status) == kSoxOutOfMemoryStatus)
            reason = QLatin1String(kConverterOutOfMemory);
    }
#endif
    Drop(worker, reason);
}

void WorkerPool::Drop(Worker& worker, const QString& reason) {
    const std::optional<Ticket> ticket = worker.order;
    Worker* lost = &worker;
    std::erase_if(m_workers, [lost](const auto& w) { return w.get() == lost; });
    Order order;
    if (ticket) order = m_orders.take(*ticket);
    // Its place is taken when there is work.
    Dispatch();
    if (order.done) order.done(Fail(reason));
}

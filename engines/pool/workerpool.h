// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/expected.h"
#include "convert/mp3target.h"
#include "engines/pool/soxlibrary.h"

class QSocketNotifier;

// A descriptor of the program's, closed when the last holder lets go.
using SharedDescriptor = std::shared_ptr<const int>;
// A copy of `fd` of its own (closed on exec); null when none can be made.
SharedDescriptor DuplicateDescriptor(int fd);

// What a worker is asked: to convert a source into an output as `target`
// says, or to read a source's bit rate. Paths are the file system's bytes.
// The worker reads the source through the descriptor handed over with the
// order, never by its name, which stands in its messages.
struct WorkOrder {
    enum class Kind : char { Convert = 'C', Probe = 'P' };
    Kind kind = Kind::Convert;
    QByteArray source;
    QByteArray output = {};
    ConverterTarget target = {};
    // The address space the work may take beside what the worker has;
    // nothing: no bound of its own.
    std::optional<qint64> memoryBudget = std::nullopt;
    // Not part of the message: it travels beside it.
    SharedDescriptor sourceFile = {};
};

// What it answers.
struct WorkReport {
    // The sox program's exit status, for a conversion.
    int status = 0;
    // The bit rate in kbit/s a probe found; nothing for a conversion, or
    // when the probe found none.
    std::optional<int> kbps = std::nullopt;
    // What it said: the program's lines, or why a probe found no rate.
    QByteArray messages = {};
    // What a conversion read of its source; nothing for a probe, or when
    // the source was never opened.
    std::optional<SamplesRead> read = std::nullopt;
    // The samples a conversion's effects and output clipped, by their counts.
    quint64 clippedSamples = 0;
    bool operator==(const WorkReport&) const = default;
};

// Worker processes forked from this one after the libraries are loaded, so
// that each starts with them in place; each does one order at a time, taken
// through a socket. A worker dies with this program, runs in a process
// group of its own (the terminal's signals are this program's to handle),
// and one that dies or is stopped costs only the order it had.
class WorkerPool : public QObject {
    Q_OBJECT
  public:
    using Ticket = quint64;
    using Started = std::function<void()>;
    // The report, or why there is none (the worker died on it).
    using Done = std::function<void(const Expected<WorkReport>&)>;

    explicit WorkerPool(int size, QObject* parent = nullptr);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Gives the order to an idle worker (forked when there are fewer than
    // `size`), or keeps it until one is idle. `started` comes when a worker
    // takes it, `done` from the event loop when it is done.
    Ticket Submit(WorkOrder order, Started started, Done done);
    // Forgets the order; a worker at work on it is ended at once, before
    // this returns, and nothing more is reported.
    void Cancel(Ticket ticket);
    // The seconds of its source the conversion taken by a worker has read so
    // far; nothing while it waits for one.
    std::optional<double> SecondsRead(Ticket ticket) const;
    // The processor time the worker at work on the order has taken so far.
    std::optional<double> ProcessorSeconds(Ticket ticket) const;
    // Holds and continues the worker at work on the order.
    void Pause(Ticket ticket);
    void Resume(Ticket ticket);

  private:
    struct Worker;
    struct Order {
        WorkOrder order;
        Started started;
        Done done;
    };
    // There is no idle worker, and no more may be started.
    struct AllBusy {};
    void Dispatch();
    // An idle worker, or AllBusy while all are at work; or why none could
    // be started.
    Expected<std::variant<Worker*, AllBusy>> IdleWorker();
    void FailLater(Ticket ticket, const QString& reason);
    void Received(Worker& worker);
    void Lose(Worker& worker);
    // Lets go of the worker; the order it had fails for `reason`.
    void Drop(Worker& worker, const QString& reason);
    Worker* WorkerOn(Ticket ticket) const;

    int m_size;
    Ticket m_next = 0;
    std::vector<std::unique_ptr<Worker>> m_workers;
    QList<Ticket> m_waiting;
    QHash<Ticket, Order> m_orders;
};

// The bytes of an order or report on the socket, and back.
QByteArray EncodeOrder(const WorkOrder& order);
QByteArray EncodeReport(const WorkReport& report);
// Takes one whole message off the front of `buffer`: nothing while it is not
// all there, or a failure when what came is no such message (the stream
// cannot be read on from there). A message is bounded; one that claims more
// fails before it is all there.
Expected<std::optional<WorkOrder>> TakeOrder(QByteArray& buffer);
Expected<std::optional<WorkReport>> TakeReport(QByteArray& buffer);

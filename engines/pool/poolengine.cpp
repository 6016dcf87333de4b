// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/pool/poolengine.h"

#include <QFile>
#include <string>

#include "base/sourcefile.h"
#include "convert/enginetasks.h"
#include "convert/sox.h"
#include "convert/toolcommand.h"
#include "engines/pool/avprobe.h"
#include "engines/pool/soxlibrary.h"

namespace {

// An order handed to the pool, and called off when the task goes.
class PoolOrder : public Holdable {
  public:
    explicit PoolOrder(WorkerPool& pool) : m_pool(pool) {}
    // When the task is destroyed while its order is still outstanding, the order is withdrawn from
    // the pool. After the report has arrived the ticket is already reset, so nothing is cancelled.
    ~PoolOrder() {
        if (m_ticket) m_pool.Cancel(*m_ticket);
    }
    PoolOrder(const PoolOrder&) = delete;
    PoolOrder& operator=(const PoolOrder&) = delete;

    void Submit(WorkOrder order, WorkerPool::Started started, WorkerPool::Done done) {
        // The done wrapper captures `this`, so this object must outlive the order or cancel it,
        // which the destructor does. The wrapper clears the ticket before calling `done`, so from
        // then on Pause, Resume and the counters do nothing or report nothing.
        m_ticket =
            m_pool.Submit(std::move(order), std::move(started),
                          [this, done = std::move(done)](const Expected<WorkReport>& report) {
                              m_ticket.reset();
                              done(report);
                          });
    }
    // Pause and Resume reach the pool only while an order is outstanding; before Submit or after
    // the report they do nothing.
    void Pause() override {
        if (m_ticket) m_pool.Pause(*m_ticket);
    }
    void Resume() override {
        if (m_ticket) m_pool.Resume(*m_ticket);
    }
    // Both counters give nothing before Submit and after the report, because there is no ticket
    // then.
    std::optional<double> SecondsRead() const {
        return m_ticket ? m_pool.SecondsRead(*m_ticket) : std::nullopt;
    }
    std::optional<double> ProcessorSeconds() const {
        return m_ticket ? m_pool.ProcessorSeconds(*m_ticket) : std::nullopt;
    }

  private:
    WorkerPool& m_pool;
    std::optional<WorkerPool::Ticket> m_ticket;
};

// The seconds of audio a conversion read; nothing when the source was never
// opened, or states no rate.
std::optional<double> SecondsIn(const WorkReport& report) {
    // `!(rate > 0)` also turns away a rate that is NaN. Example: 882000 samples over 2 channels at
    // 44100 Hz gives 10 seconds.
    if (!report.read || report.read->channels == 0 || !(report.read->rate > 0)) return std::nullopt;
    return double(report.read->samples) / report.read->channels / report.read->rate;
}

// The order for `source`: its name for the messages, its descriptor for
// reading, and the memory the work may take.
WorkOrder OrderFor(WorkOrder::Kind kind, const SourceFile& source) {
    const Expected<SourceStamp> stamp = source.Stamp();
    WorkOrder order;
    order.kind = kind;
    order.source = QFile::encodeName(source.Name());
    // When the stamp cannot be had, the budget is computed for a size of 0.
    order.memoryBudget = ToolMemoryBudget(stamp ? stamp->size : 0);
    order.sourceFile = DuplicateDescriptor(source.Descriptor());
    return order;
}

class PoolConvertTask : public SoxConvertTask {
  public:
    PoolConvertTask(WorkerPool& pool, const SourceFile& source, ConverterTarget target,
                    QString output)
        : SoxConvertTask(source, std::move(target), std::move(output), QLatin1String(kSoxProgram),
                         QStringLiteral("(SoX's library, in a worker) ")),
          m_order(pool) {
        // m_order is the Holdable this task is held with, so pausing the task pauses the worker's
        // order.
        HoldsWith(&m_order);
    }

    std::optional<double> SecondsRead() const override { return m_secondsRead; }
    std::optional<quint64> FramesEncoded() const override { return m_framesEncoded; }
    // The worker counts what it reads as it goes.
    std::optional<double> SecondsDone(std::optional<double>) const override {
        return m_order.SecondsRead();
    }
    std::optional<double> ProcessorSeconds() const override { return m_order.ProcessorSeconds(); }

  private:
    Outcome Launch() override {
        WorkOrder order = OrderFor(WorkOrder::Kind::Convert, Source());
        order.output = QFile::encodeName(SafeFileArgument(Output()));
        order.target = Target();
        m_order.Submit(
            std::move(order), [this] { emit Started(); },
            [this](const Expected<WorkReport>& report) {
                // The pool could not deliver a report at all. The task ends with the pool's reason
                // and ToolEnded is not called.
                if (!report) {
                    emit Ended(Fail(report.Reason()));
                    return;
                }
                m_secondsRead = SecondsIn(*report);
                // The frame count is kept only when the source was opened; otherwise it stays
                // unset.
                if (report->read) m_framesEncoded = report->read->framesWritten;
                // The library speaks as the program does, and is read the
                // same way.
                ToolEnded({ToolOutcome::Ending::Exited, report->status, report->messages},
                          report->clippedSamples);
            });
        // Launch succeeds at once; Started and the ending arrive later through the pool's
        // callbacks.
        return {};
    }

    PoolOrder m_order;
    std::optional<double> m_secondsRead;
    std::optional<quint64> m_framesEncoded;
};

class PoolProbeTask : public FfmpegProbeTask {
  public:
    PoolProbeTask(WorkerPool& pool, const SourceFile& source)
        : FfmpegProbeTask(source), m_order(pool) {
        HoldsWith(&m_order);
    }

  private:
    Outcome Launch() override {
        m_order.Submit(
            OrderFor(WorkOrder::Kind::Probe, Source()), [this] { emit Started(); },
            [this](const Expected<WorkReport>& report) {
                // A failed order means nothing was looked at. Otherwise the worker's figure and
                // messages are handed on as the probe's answer.
                if (!report)
                    CouldNotLook(report.Reason());
                else
                    Answered(report->kbps, report->messages);
            });
        return {};
    }

    PoolOrder m_order;
};

}  // namespace

// SoX is loaded first, so a SoX failure is returned before FFmpeg is tried. With `probes` false,
// FFmpeg is left for each worker to load at its first probe.
Outcome LoadWorkerLibraries(bool probes) {
#ifndef Q_OS_LINUX
    // Workers are forked processes with Linux's parent-death signal.
    Q_UNUSED(probes);
    return Fail(QStringLiteral("workers cannot be started on this system"));
#else
    if (Outcome sox = LoadSoxLibrary(); !sox) return sox;
    if (probes) return LoadProbeLibrary();
    return {};
#endif
}

PoolEngine::PoolEngine(int workers) : m_pool(workers) {}

std::unique_ptr<ConvertTask> PoolEngine::Convert(const SourceFile& source,
                                                 const ConverterTarget& target,
                                                 const QString& output) {
    // Every task holds m_pool by reference, so the engine must outlive the tasks it makes.
    return std::make_unique<PoolConvertTask>(m_pool, source, target, output);
}

std::unique_ptr<ProbeTask> PoolEngine::Probe(const SourceFile& source) {
    return std::make_unique<PoolProbeTask>(m_pool, source);
}

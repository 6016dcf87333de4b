// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/pool/poolengine.h"

#include <QFile>
#include <string>

#include "base/sourcefile.h"
#include "convert/ffmpegprobe.h"
#include "convert/sox.h"
#include "convert/toolcommand.h"
#include "engines/pool/avprobe.h"
#include "engines/pool/soxlibrary.h"

namespace {

// The probe's failure with FFmpeg's own words for why there is no rate.
QString NoRateReason(const QString& source, const QByteArray& why) {
    const QString reason = NoBitRateReason(source);
    const QString words = QString::fromUtf8(why).trimmed();
    return words.isEmpty() ? reason : reason + QStringLiteral(": ") + words;
}

// An order handed to the pool, and called off when the task goes.
class PoolOrder : public Holdable {
  public:
    explicit PoolOrder(WorkerPool& pool) : m_pool(pool) {}
    ~PoolOrder() {
        if (m_ticket) m_pool.Cancel(*m_ticket);
    }
    PoolOrder(const PoolOrder&) = delete;
    PoolOrder& operator=(const PoolOrder&) = delete;

    void Submit(WorkOrder order, WorkerPool::Started started, WorkerPool::Done done) {
        m_ticket =
            m_pool.Submit(std::move(order), std::move(started),
                          [this, done = std::move(done)](const Expected<WorkReport>& report) {
                              m_ticket.reset();
                              done(report);
                          });
    }
    void Pause() override {
        if (m_ticket) m_pool.Pause(*m_ticket);
    }
    void Resume() override {
        if (m_ticket) m_pool.Resume(*m_ticket);
    }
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

// The end of a task that never reached a worker, told from the event loop
// as every end is.
template <typename Task, typename Result>
void EndLater(Task* task, const Result& result) {
    QMetaObject::invokeMethod(
        task, [task, result] { emit task->Ended(result); }, Qt::QueuedConnection);
}

// What the sox program's -C, -r and -c would say.
SoxOutput SoxOutputFor(const ConverterTarget& target) {
    return {SoxCompression(target.encoding), double(target.sampleRate.value_or(0)),
            unsigned(target.channels.value_or(0))};
}

// The seconds of audio a conversion read; nothing when the source was never
// opened.
std::optional<double> SecondsIn(const WorkReport& report) {
    if (report.channels == 0 || report.rate <= 0) return std::nullopt;
    return double(report.samplesRead) / report.channels / report.rate;
}

// The order for `source`: its name for the messages, its descriptor for
// reading, and the memory the work may take.
WorkOrder OrderFor(WorkOrder::Kind kind, const SourceFile& source) {
    const Expected<SourceStamp> stamp = source.Stamp();
    WorkOrder order;
    order.kind = kind;
    order.source = QFile::encodeName(source.Name());
    order.memoryBudget = ToolMemoryBudget(stamp ? stamp->size : 0);
    order.sourceFile = DuplicateDescriptor(source.Descriptor());
    return order;
}

class PoolConvertTask : public ConvertTask {
  public:
    PoolConvertTask(WorkerPool& pool, const SourceFile& source, ConverterTarget target,
                    QString output)
        : m_order(pool),
          m_file(source),
          m_source(source.Name()),
          m_target(std::move(target)),
          m_output(std::move(output)) {
        HoldsWith(&m_order);
    }

    void Start() override {
        if (Outcome audio = RefuseBeforeReading(m_file); !audio) {
            EndLater(this, audio);
            return;
        }
        WorkOrder order = OrderFor(WorkOrder::Kind::Convert, m_file);
        order.output = QFile::encodeName(SafeFileArgument(m_output));
        order.wanted = SoxOutputFor(m_target);
        m_order.Submit(
            std::move(order), [this] { emit Started(); },
            [this](const Expected<WorkReport>& report) {
                if (!report) {
                    emit Ended(Fail(report.Reason()));
                    return;
                }
                m_secondsRead = SecondsIn(*report);
                // The library speaks as the program does, and is
                // read the same way.
                SoxVerdict verdict =
                    JudgeSox({ToolOutcome::Ending::Exited, report->status, report->messages});
                m_toolMessage = verdict.toolMessage;
                emit Ended(verdict.outcome);
            });
    }
    QString Description() const override {
        return QStringLiteral("(SoX's library, in a worker) ") +
               CommandLineText(
                   {QLatin1String(kSoxProgram), SoxArguments(m_source, m_target, m_output)});
    }
    std::optional<double> SecondsRead() const override { return m_secondsRead; }
    QString ToolMessage() const override { return m_toolMessage; }
    // The worker counts what it reads as it goes.
    std::optional<double> SecondsDone(std::optional<double>) const override {
        return m_order.SecondsRead();
    }
    std::optional<double> ProcessorSeconds() const override { return m_order.ProcessorSeconds(); }

  private:
    PoolOrder m_order;
    std::optional<double> m_secondsRead;
    QString m_toolMessage;
    const SourceFile& m_file;
    QString m_source;
    ConverterTarget m_target;
    QString m_output;
};

class PoolProbeTask : public ProbeTask {
  public:
    PoolProbeTask(WorkerPool& pool, const SourceFile& source)
        : m_order(pool), m_file(source), m_source(source.Name()) {
        HoldsWith(&m_order);
    }

    void Start() override {
        if (Outcome audio = RefuseBeforeReading(m_file); !audio) {
            EndLater(this, Expected<int>(Fail(audio.Reason())));
            return;
        }
        m_order.Submit(
            OrderFor(WorkOrder::Kind::Probe, m_file), [this] { emit Started(); },
            [this](const Expected<WorkReport>& report) {
                if (!report)
                    emit Ended(Fail(ProbeFailedReason(report.Reason())));
                else if (!report->kbps)
                    emit Ended(Fail(NoRateReason(m_source, report->messages)));
                else
                    emit Ended(*report->kbps);
            });
    }

  private:
    PoolOrder m_order;
    const SourceFile& m_file;
    QString m_source;
};

}  // namespace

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
    return std::make_unique<PoolConvertTask>(m_pool, source, target, output);
}

std::unique_ptr<ProbeTask> PoolEngine::Probe(const SourceFile& source) {
    return std::make_unique<PoolProbeTask>(m_pool, source);
}

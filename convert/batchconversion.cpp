#include "convert/batchconversion.h"

#include <QDir>
#include <QProcess>
#include <algorithm>

#include "base/guardedroutine.h"
#include "convert/bitrateprobe.h"
#include "convert/tooldeployment.h"

// One file in hand: its probe when the rate is the source's own, then the
// converter.
class BatchConversion::Job : public QObject {
  public:
    Job(BatchConversion& batch, int index, FileConversion conversion)
        : QObject(&batch), m_batch(batch), m_index(index), m_conversion(std::move(conversion)) {}
    ~Job() override { Kill(); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const FileConversion& Conversion() const { return m_conversion; }
    int Index() const { return m_index; }

    void Begin() {
        if (m_batch.m_settings.rate)
            StartConverter(*m_batch.m_settings.rate);
        else
            StartProbe();
    }

    // Ends the tool at once; nothing is reported afterwards.
    void Kill() {
        if (!m_process) return;
        m_process->disconnect(this);
        KillChildProcess(*m_process);
        m_process.reset();
        RemoveProbeFolder();
    }

  private:
    using Ended = void (Job::*)(const ToolOutcome&);

    void Launch(const Command& command, Ended ended) {
        m_errorOutput.clear();
        m_process = std::make_unique<QProcess>();
        PrepareToolProcess(*m_process, m_batch.m_settings.toolSetup);
        QProcess* process = m_process.get();
        connect(process, &QProcess::readyReadStandardError, this,
                [this, process] { AppendCapped(m_errorOutput, process->readAllStandardError()); });
        connect(process, &QProcess::finished, this,
                [this, process, ended](int exitCode, QProcess::ExitStatus status) {
                    AppendCapped(m_errorOutput, process->readAllStandardError());
                    ToolOutcome outcome;
                    outcome.ending = status == QProcess::CrashExit ? ToolOutcome::Ending::Crashed
                                                                   : ToolOutcome::Ending::Exited;
                    outcome.exitCode = exitCode;
                    outcome.errorOutput = m_errorOutput;
                    Release();
                    (this->*ended)(outcome);
                });
        connect(process, &QProcess::errorOccurred, this,
                [this, ended](QProcess::ProcessError error) {
                    if (error != QProcess::FailedToStart) return;
                    ToolOutcome outcome;
                    outcome.ending = ToolOutcome::Ending::NotStarted;
                    Release();
                    (this->*ended)(outcome);
                });
        process->start(command.program, command.arguments, QIODevice::ReadOnly);
    }

    // The ended process may not be deleted inside its own signal.
    void Release() {
        if (!m_process) return;
        m_process->disconnect(this);
        m_process.release()->deleteLater();
    }

    void StartProbe() {
        m_probeFolder = m_batch.m_settings.toolFolder + QStringLiteral("/probe-%1").arg(m_index);
        m_probe = ProbeFilesIn(m_probeFolder, ToolPath(m_batch.m_settings.toolFolder, "ffmpeg"));
        try {
            if (!QDir().mkpath(m_probeFolder)) throw PathAccessFailure(m_probeFolder);
            WriteProbeCommandFile(m_probe, m_conversion.Source());
        } catch (const UnexpectedFailure& failure) {
            RemoveProbeFolder();
            End(QStringLiteral("its bit rate could not be read: ") +
                QString::fromLocal8Bit(failure.what()));
            return;
        }
        Launch(ProbeCommand(m_probe), &Job::ProbeEnded);
    }

    void ProbeEnded(const ToolOutcome&) {
        // FFmpeg ends with an error when given no output; only its words count.
        const QString rate = ReadProbeOutput(m_probe);
        RemoveProbeFolder();
        StartConverter(rate);
    }

    void RemoveProbeFolder() {
        if (!m_probeFolder.isEmpty())
            QDir(std::exchange(m_probeFolder, QString())).removeRecursively();
    }

    void StartConverter(const QString& rate) {
        if (const auto error = m_conversion.ReserveOutput()) {
            End(*error);
            return;
        }
        Launch(m_conversion.ConverterCommand(ToolPath(m_batch.m_settings.toolFolder, "sox"), rate),
               &Job::ConverterEnded);
    }

    void ConverterEnded(const ToolOutcome& outcome) { End(m_conversion.Finish(outcome)); }

    void End(const std::optional<QString>& failure) { m_batch.JobEnded(this, failure); }

    BatchConversion& m_batch;
    int m_index;
    FileConversion m_conversion;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_errorOutput;
    ProbeFiles m_probe;
    QString m_probeFolder;
};

BatchConversion::BatchConversion(QList<BatchItem> items, BatchSettings settings, QObject* parent)
    : QObject(parent), m_items(std::move(items)), m_settings(std::move(settings)) {
    m_settings.jobs = std::max(1, m_settings.jobs);
    QStringList sources;
    for (const BatchItem& item : m_items) sources << item.source;
    m_claims.SetListed(sources);
}

BatchConversion::~BatchConversion() { Stop(); }

void BatchConversion::Start() { FillSlots(); }

void BatchConversion::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    // Each job stops its tool; its unfinished result goes with it.
    for (Job* job : std::exchange(m_running, {})) delete job;
    FinishWhenIdle();
}

QStringList BatchConversion::InHand() const {
    QList<Job*> jobs = m_running;
    std::sort(jobs.begin(), jobs.end(),
              [](const Job* a, const Job* b) { return a->Index() < b->Index(); });
    QStringList sources;
    for (const Job* job : jobs) sources << job->Conversion().Source();
    return sources;
}

void BatchConversion::FillSlots() {
    if (m_filling) return;
    m_filling = true;
    while (!m_stopped && m_running.size() < m_settings.jobs && m_next < m_items.size()) {
        const int index = static_cast<int>(m_next);
        const BatchItem& item = m_items[m_next++];
        QString problem;
        // A kept tree's subfolders are made as their first result comes.
        std::optional<FileConversion> conversion =
            FileConversion::Prepare(item.source, item.wantedOutput, m_claims, &problem,
                                    FileConversion::OutputFolder::MakeWhenMissing);
        if (!conversion) {
            emit FileStarted(item.source);
            Record(index, {item.source, {}, problem, false});
            continue;
        }
        auto* job = new Job(*this, index, std::move(*conversion));
        m_running.append(job);
        emit FileStarted(item.source);
        job->Begin();
    }
    m_filling = false;
    FinishWhenIdle();
}

namespace {

// Keeps a list in the order of the batch, however the files finish.
template <typename Item>
void InsertInListOrder(QList<Item>& list, QList<int>& indexes, int index, Item item) {
    const auto at = std::upper_bound(indexes.begin(), indexes.end(), index) - indexes.begin();
    indexes.insert(at, index);
    list.insert(at, std::move(item));
}

}  // namespace

void BatchConversion::Record(int index, const FileResult& result) {
    if (result.failure) {
        InsertInListOrder(m_failures, m_failureIndexes, index,
                          ConversionFailure{result.source, *result.failure});
    } else {
        ++m_converted;
        if (result.renamed)
            InsertInListOrder(m_renamed, m_renamedIndexes, index,
                              RenamedResult{result.source, result.output});
    }
    emit FileFinished(result);
}

void BatchConversion::JobEnded(Job* job, const std::optional<QString>& failure) {
    m_running.removeOne(job);
    const FileConversion& conversion = job->Conversion();
    Record(job->Index(), {conversion.Source(), failure ? QString() : conversion.Output(), failure,
                          conversion.Renamed()});
    job->deleteLater();
    FillSlots();
}

void BatchConversion::FinishWhenIdle() {
    if (m_finished || !m_running.isEmpty() || (!m_stopped && m_next < m_items.size())) return;
    m_finished = true;
    QMetaObject::invokeMethod(this, &BatchConversion::Finished, Qt::QueuedConnection);
}

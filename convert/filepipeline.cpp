#include "convert/filepipeline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "base/pathhelpers.h"
#include "convert/conversionengine.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

Outcome CheckSource(const QString& source) {
    if (source.isEmpty()) return Fail(QStringLiteral("not found"));
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(source).constData(), &info) != 0)
        return Fail(errno == ENOENT ? QStringLiteral("not found") : qt_error_string(errno));
    if (!S_ISREG(info.st_mode)) return Fail(QStringLiteral("not a regular file"));
#else
    const QFileInfo info(source);
    if (!info.exists()) return Fail(QStringLiteral("not found"));
    if (!info.isFile()) return Fail(QStringLiteral("not a regular file"));
#endif
    return {};
}

FilePipeline::FilePipeline(ConversionItem item, BatchShared& shared, QObject* parent)
    : QObject(parent), m_item(std::move(item)), m_shared(shared) {}

FilePipeline::~FilePipeline() {
    // The tool goes first, so nothing writes into the partial result as it
    // is deleted.
    m_conversion.reset();
    m_probe.reset();
    m_partial.reset();
}

void FilePipeline::Start() {
    m_clock.start();
    if (const Outcome source = CheckSource(m_item.source); !source) {
        FinishLater(source);
        return;
    }
    // Made before the name is claimed, so that the claim sees the folder as
    // it will stand.
    const QString folder = FolderOf(m_item.wantedOutput);
    if (m_item.makeFolder && !folder.isEmpty() && !QDir().mkpath(folder)) {
        FinishLater(Fail(QStringLiteral("cannot create the folder ") + folder));
        return;
    }
    m_output = m_shared.claims.Claim(m_item.wantedOutput);
    if (m_item.rate)
        StartConversion(*m_item.rate);
    else
        StartProbe();
}

void FilePipeline::Pause() {
    if (m_probe) m_probe->Pause();
    if (m_conversion) m_conversion->Pause();
}

void FilePipeline::Resume() {
    if (m_probe) m_probe->Resume();
    if (m_conversion) m_conversion->Resume();
}

void FilePipeline::StartProbe() {
    m_probe = m_shared.engine.Probe(m_item.source);
    connect(m_probe.get(), &EngineTask::Started, this,
            [this] { emit ToolStarted(ToolStage::Probe); });
    connect(m_probe.get(), &ProbeTask::Ended, this, [this](const Expected<QString>& rate) {
        m_probe.release()->deleteLater();
        emit ToolEnded(ToolStage::Probe);
        if (!rate) {
            Finish(Fail(rate.Reason()));
            return;
        }
        StartConversion(*rate);
    });
    m_probe->Start();
}

void FilePipeline::StartConversion(const QString& rate) {
    Expected<PartialResult> partial = PartialResult::Reserve(m_output);
    if (!partial) {
        FinishLater(Fail(partial.Reason()));
        return;
    }
    m_partial.emplace(std::move(*partial));
    m_conversion = m_shared.engine.Convert(m_item.source, rate, m_partial->Path());
    connect(m_conversion.get(), &EngineTask::Started, this,
            [this] { emit ToolStarted(ToolStage::Convert); });
    connect(m_conversion.get(), &ConvertTask::Ended, this, &FilePipeline::ConversionEnded);
    m_conversion->Start();
}

void FilePipeline::ConversionEnded(const Outcome& outcome) {
    m_conversion.release()->deleteLater();
    emit ToolEnded(ToolStage::Convert);
    Outcome checked = outcome;
    if (checked && m_partial->Size() <= 0)
        checked = Fail(QStringLiteral("the converter wrote nothing"));
    if (checked) checked = m_partial->CommitTo(m_output);
    if (!checked && !m_partial->Path().isEmpty()) {
        // The converter names the file it wrote; the user knows the result's name.
        QString reason = checked.Reason();
        checked = Fail(reason.replace(m_partial->Path(), m_output));
    }
    m_partial.reset();
    Finish(checked);
}

void FilePipeline::FinishLater(const Outcome& outcome) {
    QMetaObject::invokeMethod(
        this, [this, outcome] { Finish(outcome); }, Qt::QueuedConnection);
}

void FilePipeline::Finish(const Outcome& outcome) {
    FileResult result;
    result.source = m_item.source;
    result.milliseconds = Elapsed();
    if (outcome) {
        result.output = m_output;
        result.status =
            m_output == m_item.wantedOutput ? FileStatus::Converted : FileStatus::Renamed;
    } else {
        result.status = FileStatus::Failed;
        result.reason = outcome.Reason();
    }
    emit Finished(result);
}

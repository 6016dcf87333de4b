// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/programs/processengine.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "base/guardedroutine.h"
#include "base/pathhelpers.h"
#include "base/sourcefile.h"
#include "convert/enginetasks.h"
#include "convert/ffmpegprobe.h"
#include "convert/sox.h"
#include "engines/programs/readposition.h"
#include "engines/programs/tooldeployment.h"

namespace {

// ".wav" for a name ending so, as the converter's link has it; nothing for
// an ending that is no plain extension.
QString ExtensionPart(const QString& name) {
    const QString extension = LinkExtension(name);
    return extension.isEmpty() ? QString() : u'.' + extension;
}

// Removes a link of ours, never what it points to.
void RemoveLink(const QString& link) {
    if (!link.isEmpty()) ::unlink(QFile::encodeName(link).constData());
}

// A link at `link` to `target`, replacing a stale one of a run that died.
bool MakeLink(const QString& target, const QString& link) {
    RemoveLink(link);
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) ==
           0;
}

// A tool inherits the source's descriptor and reads it through /dev/fd,
// never by its name; its address space is bounded by the source's size.
ChildSetup ReadingSource(const SourceFile& source, ChildSetup extra) {
    const Expected<SourceStamp> stamp = source.Stamp();
    const qint64 memory = ToolMemoryBudget(stamp ? stamp->size : 0);
    return [fd = source.Descriptor(), memory, extra = std::move(extra)] {
        InheritDescriptor(fd);
        LimitAddressSpace(memory);
        if (extra) extra();
    };
}

// The converter program reads the source and writes the partial result
// through links of plain names in the run's folder: a name the program
// would take for a playlist, a pipe, a URL or an option never reaches it.
// The source's link leads to the descriptor it inherits, not to the name.
class ProcessConvertTask : public SoxConvertTask {
  public:
    ProcessConvertTask(const QString& sox, const SourceFile& source, ConverterTarget target,
                       QString output, SoxLinks links, const ChildSetup& setup)
        : SoxConvertTask(source, std::move(target), std::move(output), sox),
          m_sox(sox),
          m_links(std::move(links)),
          m_setup(ReadingSource(source, setup)) {}
    ~ProcessConvertTask() override {
        m_tool.reset();
        RemoveLinks();
    }

    // The program says nothing of its progress on its own; how far it has
    // read its source tells, turned into seconds by the source's length.
    std::optional<double> SecondsDone(std::optional<double> sourceSeconds) const override {
        if (!sourceSeconds || !m_tool) return std::nullopt;
        const std::optional<qint64> processId = m_tool->ProcessId();
        if (!processId) return std::nullopt;
        if (!m_position) m_position.emplace(*processId, Source().ReadPath(), Source().Descriptor());
        const std::optional<double> share = m_position->ShareRead();
        if (!share) return std::nullopt;
        return *share * *sourceSeconds;
    }
    std::optional<double> ProcessorSeconds() const override {
        const std::optional<qint64> processId = m_tool ? m_tool->ProcessId() : std::nullopt;
        return processId ? ProcessorSecondsOf(*processId) : std::nullopt;
    }

  private:
    Outcome Launch() override {
        if (Outcome linked = Link(); !linked) {
            RemoveLinks();
            return linked;
        }
        m_tool = std::make_unique<ToolProcess>(
            Command{m_sox, SoxArguments(m_links.source, Target(), m_links.output)}, m_setup);
        HoldsWith(m_tool.get());
        connect(m_tool.get(), &ToolProcess::Started, this, &EngineTask::Started);
        connect(m_tool.get(), &ToolProcess::Ended, this, [this](const ToolOutcome& outcome) {
            RemoveLinks();
            ToolEnded(InRealNames(outcome));
        });
        m_tool->Start();
        return {};
    }
    Outcome Link() {
        for (const QString& link : {m_links.source, m_links.output})
            if (!SoxReadsAsLocalFile(link))
                return Fail(QStringLiteral("the work folder's name cannot be given to the "
                                           "converter: ") +
                            link);
        // A link's relative target would be read from the run's folder.
        if (MakeLink(Source().InheritedPath(), m_links.source) &&
            MakeLink(QFileInfo(Output()).absoluteFilePath(), m_links.output))
            return {};
        const QString why = qt_error_string(errno);
        return Fail(QStringLiteral("the converter's links cannot be made in %1: %2")
                        .arg(QFileInfo(m_links.source).path(), why));
    }
    void RemoveLinks() {
        RemoveLink(m_links.source);
        RemoveLink(m_links.output);
    }
    // The program names the links it was given; the user knows the files.
    ToolOutcome InRealNames(ToolOutcome outcome) const {
        outcome.errorOutput.replace(QFile::encodeName(m_links.source),
                                    QFile::encodeName(SourceName()));
        outcome.errorOutput.replace(QFile::encodeName(m_links.output), QFile::encodeName(Output()));
        return outcome;
    }

    QString m_sox;
    SoxLinks m_links;
    ChildSetup m_setup;
    std::unique_ptr<ToolProcess> m_tool;
    mutable std::optional<ReadPosition> m_position;
};

// The probe's steps, each under its label when failures are reported.
class ProcessProbeTask : public FfmpegProbeTask {
  public:
    ProcessProbeTask(const SourceFile& source, ProbeFiles files, QString ownFolder,
                     const ProcessEngine::Setup& setup)
        : FfmpegProbeTask(source),
          m_files(std::move(files)),
          m_link(FolderOf(m_files.commandFile) + QStringLiteral("/probe-in") +
                 ExtensionPart(source.Name())),
          m_ownFolder(std::move(ownFolder)),
          m_probeStep(setup.probeStep),
          m_toolSetup(ReadingSource(source, setup.toolSetup)) {}
    ~ProcessProbeTask() override {
        m_tool.reset();
        RemoveLink(m_link);
        if (!m_ownFolder.isEmpty()) QDir(m_ownFolder).removeRecursively();
    }

  private:
    Outcome Launch() override {
        if (!m_ownFolder.isEmpty() && !QDir().mkpath(m_ownFolder))
            return Fail(PathAccessText(m_ownFolder));
        // FFmpeg too knows some formats only by their extension.
        if (!MakeLink(Source().InheritedPath(), m_link)) return Fail(PathAccessText(m_link));
        Step(100, [&] {
            if (PathExists(m_files.commandFile)) DeleteFileForced(m_files.commandFile);
        });
        // Only a command file written just now is run: a stale or foreign
        // one at that name must never be executed.
        Outcome written = Fail(QString());
        const bool stepRan = Step(102, [&] {
            written = WriteProbeCommandFile(m_files, m_link);
            if (!written) throw UnexpectedFailure(written.Reason().toLocal8Bit().toStdString());
        });
        if (!stepRan || !written) return Fail(written.Reason());
        m_tool = std::make_unique<ToolProcess>(ProbeCommand(m_files), m_toolSetup);
        HoldsWith(m_tool.get());
        connect(m_tool.get(), &ToolProcess::Started, this, &EngineTask::Started);
        // FFmpeg ends with an error when given no output; only its words count.
        connect(m_tool.get(), &ToolProcess::Ended, this, [this] {
            RemoveLink(m_link);
            Finish();
        });
        m_tool->Start();
        return {};
    }

    bool Step(int label, const std::function<void()>& body) {
        if (m_probeStep) return m_probeStep(label, body);
        try {
            body();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void Finish() {
        Step(106, [&] { DeleteFileForced(m_files.commandFile); });
        QString figure;
        Step(108, [&] { figure = ReadProbeOutput(m_files); });
        Answered(KbpsFromFigure(figure));
    }

    ProbeFiles m_files;
    QString m_link;
    QString m_ownFolder;
    std::function<bool(int, const std::function<void()>&)> m_probeStep;
    ChildSetup m_toolSetup;
    std::unique_ptr<ToolProcess> m_tool;
};

}  // namespace

ProcessEngine::ProcessEngine(Setup setup) : m_setup(std::move(setup)) {}

std::unique_ptr<ConvertTask> ProcessEngine::Convert(const SourceFile& source,
                                                    const ConverterTarget& target,
                                                    const QString& output) {
    return std::make_unique<ProcessConvertTask>(
        ToolPath(m_setup.toolFolder, kSoxProgram), source, target, output,
        SoxLinkPaths(m_setup.toolFolder, ++m_conversionsMade, source.Name()), m_setup.toolSetup);
}

std::unique_ptr<ProbeTask> ProcessEngine::Probe(const SourceFile& source) {
    const QString ffmpeg = ToolPath(m_setup.toolFolder, kFfmpegProgram);
    if (m_setup.probesShareFolder)
        return std::make_unique<ProcessProbeTask>(source, ProbeFilesIn(m_setup.toolFolder, ffmpeg),
                                                  QString(), m_setup);
    const QString folder = m_setup.toolFolder + QStringLiteral("/probe-%1").arg(++m_probesMade);
    return std::make_unique<ProcessProbeTask>(source, ProbeFilesIn(folder, ffmpeg), folder,
                                              m_setup);
}

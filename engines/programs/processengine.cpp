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
class ProcessConvertTask : public ConvertTask {
  public:
    ProcessConvertTask(QString sox, const SourceFile& source, ConverterTarget target,
                       QString output, SoxLinks links, const ChildSetup& setup)
        : m_sox(std::move(sox)),
          m_file(source),
          m_source(source.Name()),
          m_target(std::move(target)),
          m_output(std::move(output)),
          m_links(std::move(links)),
          m_setup(ReadingSource(source, setup)) {}
    ~ProcessConvertTask() override {
        m_tool.reset();
        RemoveLinks();
    }

    void Start() override {
        if (Outcome audio = RefuseBeforeReading(m_file); !audio) {
            EndLater(audio);
            return;
        }
        if (Outcome linked = Link(); !linked) {
            RemoveLinks();
            EndLater(linked);
            return;
        }
        m_tool = std::make_unique<ToolProcess>(
            Command{m_sox, SoxArguments(m_links.source, m_target, m_links.output)}, m_setup);
        HoldsWith(m_tool.get());
        connect(m_tool.get(), &ToolProcess::Started, this, &EngineTask::Started);
        connect(m_tool.get(), &ToolProcess::Ended, this, [this](const ToolOutcome& outcome) {
            RemoveLinks();
            SoxVerdict verdict = JudgeSox(InRealNames(outcome));
            m_toolMessage = verdict.toolMessage;
            emit Ended(verdict.outcome);
        });
        m_tool->Start();
    }
    // The program says nothing of its progress on its own; how far it has
    // read its source tells, turned into seconds by the source's length.
    std::optional<double> SecondsDone(std::optional<double> sourceSeconds) const override {
        if (!sourceSeconds || !m_tool) return std::nullopt;
        const std::optional<qint64> processId = m_tool->ProcessId();
        if (!processId) return std::nullopt;
        if (!m_position) m_position.emplace(*processId, m_file.ReadPath(), m_file.Descriptor());
        const std::optional<double> share = m_position->ShareRead();
        if (!share) return std::nullopt;
        return *share * *sourceSeconds;
    }
    std::optional<double> ProcessorSeconds() const override {
        const std::optional<qint64> processId = m_tool ? m_tool->ProcessId() : std::nullopt;
        return processId ? ProcessorSecondsOf(*processId) : std::nullopt;
    }
    // What the program does, in the files' own names.
    QString Description() const override {
        return CommandLineText({m_sox, SoxArguments(m_source, m_target, m_output)});
    }
    QString ToolMessage() const override { return m_toolMessage; }

  private:
    Outcome Link() {
        for (const QString& link : {m_links.source, m_links.output})
            if (!SoxReadsAsLocalFile(link))
                return Fail(QStringLiteral("the work folder's name cannot be given to the "
                                           "converter: ") +
                            link);
        // A link's relative target would be read from the run's folder.
        if (MakeLink(m_file.InheritedPath(), m_links.source) &&
            MakeLink(QFileInfo(m_output).absoluteFilePath(), m_links.output))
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
        outcome.errorOutput.replace(QFile::encodeName(m_links.source), QFile::encodeName(m_source));
        outcome.errorOutput.replace(QFile::encodeName(m_links.output), QFile::encodeName(m_output));
        return outcome;
    }
    void EndLater(const Outcome& outcome) {
        QMetaObject::invokeMethod(
            this, [this, outcome] { emit Ended(outcome); }, Qt::QueuedConnection);
    }

    QString m_sox;
    const SourceFile& m_file;
    QString m_source;
    ConverterTarget m_target;
    QString m_output;
    SoxLinks m_links;
    ChildSetup m_setup;
    std::unique_ptr<ToolProcess> m_tool;
    QString m_toolMessage;
    mutable std::optional<ReadPosition> m_position;
};

// The probe's steps, each under its label when failures are reported.
class ProcessProbeTask : public ProbeTask {
  public:
    ProcessProbeTask(const SourceFile& source, ProbeFiles files, QString ownFolder,
                     const ProcessEngine::Setup& setup)
        : m_file(source),
          m_source(source.Name()),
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

    void Start() override {
        if (Outcome audio = RefuseBeforeReading(m_file); !audio) {
            EndLater(Fail(audio.Reason()));
            return;
        }
        if (!m_ownFolder.isEmpty() && !QDir().mkpath(m_ownFolder)) {
            EndLater(Fail(ProbeFailedReason(PathAccessText(m_ownFolder))));
            return;
        }
        // FFmpeg too knows some formats only by their extension.
        if (!MakeLink(m_file.InheritedPath(), m_link)) {
            EndLater(Fail(ProbeFailedReason(PathAccessText(m_link))));
            return;
        }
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
        if (!stepRan || !written) {
            EndLater(Fail(ProbeFailedReason(written.Reason())));
            return;
        }
        m_tool = std::make_unique<ToolProcess>(ProbeCommand(m_files), m_toolSetup);
        HoldsWith(m_tool.get());
        connect(m_tool.get(), &ToolProcess::Started, this, &EngineTask::Started);
        // FFmpeg ends with an error when given no output; only its words count.
        connect(m_tool.get(), &ToolProcess::Ended, this, [this] {
            RemoveLink(m_link);
            Finish();
        });
        m_tool->Start();
    }

  private:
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
        if (const std::optional<int> kbps = KbpsFromFigure(figure))
            emit Ended(*kbps);
        else
            emit Ended(Fail(NoBitRateReason(m_source)));
    }

    void EndLater(const Expected<int>& result) {
        QMetaObject::invokeMethod(
            this, [this, result] { emit Ended(result); }, Qt::QueuedConnection);
    }

    const SourceFile& m_file;
    QString m_source;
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

// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/processengine.h"

#include <QDir>

#include "base/guardedroutine.h"
#include "base/pathhelpers.h"
#include "base/userdialogs.h"
#include "convert/ffmpegprobe.h"
#include "convert/sox.h"
#include "convert/tooldeployment.h"

namespace {

// A command as the shell would take it: every word quoted.
QString CommandText(const Command& command) {
    // Each word, the program included, is quoted; the text only describes the task and is never
    // run itself.
    QStringList words{ShellQuote(command.program)};
    for (const QString& argument : command.arguments) words << ShellQuote(argument);
    return words.join(u' ');
}

class ProcessConvertTask : public ConvertTask {
  public:
    // m_description is declared before m_tool, so it is made from command before command is moved
    // into the tool.
    ProcessConvertTask(Command command, const ChildSetup& setup)
        : m_description(CommandText(command)), m_tool(std::move(command), setup) {
        connect(&m_tool, &ToolProcess::Started, this, &EngineTask::Started);
        // Listeners get the tool's outcome as translated by SoxOutcome.
        connect(&m_tool, &ToolProcess::Ended, this,
                [this](const ToolOutcome& outcome) { emit Ended(SoxOutcome(outcome)); });
    }
    void Start() override { m_tool.Start(); }
    void Pause() override { m_tool.Pause(); }
    void Resume() override { m_tool.Resume(); }
    QString Description() const override { return m_description; }

  private:
    QString m_description;
    ToolProcess m_tool;
};

// The probe's steps, each under its label when failures are reported.
class ProcessProbeTask : public ProbeTask {
  public:
    ProcessProbeTask(QString source, ProbeFiles files, QString ownFolder,
                     const ProcessEngine::Setup& setup)
        : m_source(std::move(source)),
          m_files(std::move(files)),
          m_ownFolder(std::move(ownFolder)),
          m_reports(setup.reports),
          m_toolSetup(setup.toolSetup) {}
    // The tool is destroyed before its folder is removed; a probe sharing the tool folder has an
    // empty own folder, so the shared folder is never deleted.
    ~ProcessProbeTask() override {
        m_tool.reset();
        if (!m_ownFolder.isEmpty()) QDir(m_ownFolder).removeRecursively();
    }

    void Start() override {
        // Failing to make its own folder ends the probe through the event loop, not within Start.
        if (!m_ownFolder.isEmpty() && !QDir().mkpath(m_ownFolder)) {
            EndLater(Fail(QStringLiteral("its bit rate could not be read: ") +
                          PathAccessText(m_ownFolder)));
            return;
        }
        // Step 100 clears any command file left at that name, so the write at 102 makes it afresh.
        Step(100, [&] {
            if (PathExists(m_files.commandFile)) DeleteFileForced(m_files.commandFile);
        });
        // Only a command file written just now is run: a stale or foreign
        // one at that name must never be executed.
        Outcome written = Fail(QString());
        const bool stepRan = Step(102, [&] {
            written = WriteProbeCommandFile(m_files, m_source);
            if (!written) throw UnexpectedFailure(written.Reason().toLocal8Bit().toStdString());
        });
        // Either check ends the probe: a failed write also throws, so a reporting routine hears of
        // it under label 102, and stepRan is then false too.
        if (!stepRan || !written) {
            EndLater(Fail(QStringLiteral("its bit rate could not be read: ") + written.Reason()));
            return;
        }
        m_tool = std::make_unique<ToolProcess>(ProbeCommand(m_files), m_toolSetup);
        connect(m_tool.get(), &ToolProcess::Started, this, &EngineTask::Started);
        // FFmpeg ends with an error when given no output; only its words count.
        connect(m_tool.get(), &ToolProcess::Ended, this, [this] { Finish(); });
        m_tool->Start();
    }
    void Pause() override {
        if (m_tool) m_tool->Pause();
    }
    void Resume() override {
        if (m_tool) m_tool->Resume();
    }

  private:
    // With a report target, the body runs inside a GuardedRoutine named for the bit-rate routines,
    // which returns whether the step ran; without one, a std::exception from the body only makes
    // this return false.
    bool Step(int label, const std::function<void()>& body) {
        if (m_reports) {
            GuardedRoutine routine(*m_reports, QStringLiteral("GetBitrate"),
                                   QStringLiteral("GetBitrateOfMP3"));
            return routine.Step(label, body);
        }
        try {
            body();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void Finish() {
        // The command file is deleted first (106), then the output is read (108); a read step that
        // throws leaves rate empty, so the file fails.
        Step(106, [&] { DeleteFileForced(m_files.commandFile); });
        QString rate;
        Step(108, [&] { rate = ReadProbeOutput(m_files); });
        // An empty rate would leave the converter to read the output's
        // path as the rate.
        if (rate.isEmpty())
            emit Ended(Fail(QStringLiteral("FFmpeg found no bit rate in ") + m_source));
        else
            emit Ended(rate);
    }

    void EndLater(const Expected<QString>& result) {
        // Queued, Ended is emitted after Start has returned; result is captured by value, as the
        // argument may not outlive the call.
        QMetaObject::invokeMethod(
            this, [this, result] { emit Ended(result); }, Qt::QueuedConnection);
    }

    QString m_source;
    ProbeFiles m_files;
    QString m_ownFolder;
    UserDialogs* m_reports;
    ChildSetup m_toolSetup;
    std::unique_ptr<ToolProcess> m_tool;
};

}  // namespace

ProcessEngine::ProcessEngine(Setup setup) : m_setup(std::move(setup)) {}

std::unique_ptr<ConvertTask> ProcessEngine::Convert(const QString& source, const QString& rate,
                                                    const QString& output) {
    return std::make_unique<ProcessConvertTask>(
        Command{ToolPath(m_setup.toolFolder, kSoxProgram), SoxArguments(source, rate, output)},
        m_setup.toolSetup);
}

std::unique_ptr<ProbeTask> ProcessEngine::Probe(const QString& source) {
    const QString ffmpeg = ToolPath(m_setup.toolFolder, kFfmpegProgram);
    // Shared probes use the tool folder and pass no own folder, so nothing is made or removed;
    // otherwise each probe gets probe-1, probe-2, ... under it, counted by m_probesMade.
    if (m_setup.probesShareFolder)
        return std::make_unique<ProcessProbeTask>(source, ProbeFilesIn(m_setup.toolFolder, ffmpeg),
                                                  QString(), m_setup);
    const QString folder = m_setup.toolFolder + QStringLiteral("/probe-%1").arg(++m_probesMade);
    return std::make_unique<ProcessProbeTask>(source, ProbeFilesIn(folder, ffmpeg), folder,
                                              m_setup);
}

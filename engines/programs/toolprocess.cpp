// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/programs/toolprocess.h"

#include <QDir>
#include <QProcess>

#ifdef Q_OS_UNIX
#include <unistd.h>

#include <csignal>
#endif

namespace {

// Settings the tools take from their environment: SoX reads options from
// SOX_OPTS, and FFmpeg writes a log file into the current folder when
// FFREPORT is set. Each run gets the arguments it was given, and writes
// only where it is told.
constexpr const char* kToolSettingsFromEnvironment[] = {"SOX_OPTS", "FFREPORT"};

void PrepareToolProcess(QProcess& process, ChildSetup extraSetup) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : kToolSettingsFromEnvironment)
        environment.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent, setup = std::move(extraSetup)] {
        SetChildApart(parent);
        if (setup) setup();
    });
#else
    Q_UNUSED(extraSetup);
#endif
}

}  // namespace

ToolProcess::ToolProcess(Command command, ChildSetup extraSetup, QObject* parent)
    : QObject(parent), m_command(std::move(command)), m_process(std::make_unique<QProcess>()) {
    PrepareToolProcess(*m_process, std::move(extraSetup));
    QProcess* process = m_process.get();
    connect(process, &QProcess::started, this, &ToolProcess::Started);
    connect(process, &QProcess::readyReadStandardError, this,
            [this, process] { AppendCapped(m_errorOutput, process->readAllStandardError()); });
    connect(process, &QProcess::finished, this,
            [this, process](int exitCode, QProcess::ExitStatus status) {
                AppendCapped(m_errorOutput, process->readAllStandardError());
                ToolOutcome outcome;
                outcome.ending = status == QProcess::CrashExit ? ToolOutcome::Ending::Crashed
                                                               : ToolOutcome::Ending::Exited;
                outcome.exitCode = exitCode;
                outcome.errorOutput = m_errorOutput;
                Finish(outcome);
            });
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        ToolOutcome outcome;
        outcome.ending = ToolOutcome::Ending::NotStarted;
        Finish(outcome);
    });
}

ToolProcess::~ToolProcess() {
    if (!m_process) return;
    m_process->disconnect(this);
    if (m_process->state() == QProcess::NotRunning) return;
    Signal(SIGKILL);
    m_process->kill();
    m_process->waitForFinished(-1);
}

void ToolProcess::Start() {
    m_process->start(m_command.program, m_command.arguments, QIODevice::ReadOnly);
}

bool ToolProcess::IsRunning() const {
    return m_process && m_process->state() != QProcess::NotRunning;
}

std::optional<qint64> ToolProcess::ProcessId() const {
    if (!IsRunning() || m_process->processId() <= 0) return std::nullopt;
    return m_process->processId();
}

void ToolProcess::Signal(int signalNumber) {
#ifdef Q_OS_UNIX
    const qint64 pid = m_process ? m_process->processId() : 0;
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), signalNumber);
#else
    Q_UNUSED(signalNumber);
#endif
}

void ToolProcess::Pause() {
    if (IsRunning()) HoldProcessGroup(m_process->processId(), true);
}

void ToolProcess::Resume() {
    if (IsRunning()) HoldProcessGroup(m_process->processId(), false);
}

void ToolProcess::Finish(const ToolOutcome& outcome) {
    // The ended process is let go later: it may not be deleted inside its
    // own signal.
    m_process->disconnect(this);
    m_process.release()->deleteLater();
    // A failed start can be told from inside Start(); the end is always told
    // from the event loop, so that no caller sees it while still starting.
    QMetaObject::invokeMethod(
        this, [this, outcome] { emit Ended(outcome); }, Qt::QueuedConnection);
}

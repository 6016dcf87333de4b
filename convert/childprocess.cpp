#include "convert/childprocess.h"

#include <QFileInfo>
#include <QProcess>

#ifdef Q_OS_UNIX
#include <unistd.h>

#include <csignal>
#endif

namespace {
constexpr int kTickMilliseconds = 100;
constexpr int kFileNotFound = 53;
constexpr int kPermissionDenied = 70;
}  // namespace

ChildProcess::ChildProcess() : m_process(std::make_unique<QProcess>()) {
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    m_process->setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
}

ChildProcess::~ChildProcess() {
    if (StillActive()) Kill();
}

bool ChildProcess::Start(const Command& command, int* startError) {
    m_process->start(command.program, command.arguments, QIODevice::NotOpen);
    if (m_process->waitForStarted(-1)) return true;
    if (startError)
        *startError = QFileInfo::exists(command.program) ? kPermissionDenied : kFileNotFound;
    return false;
}

bool ChildProcess::StillActive() { return m_process->state() != QProcess::NotRunning; }

int ChildProcess::ExitCode() {
    if (m_process->exitStatus() == QProcess::CrashExit) return kCrashedExitCode;
    return m_process->exitCode();
}

void ChildProcess::SleepTick() {
    if (StillActive()) m_process->waitForFinished(kTickMilliseconds);
}

void ChildProcess::Kill() {
    if (!StillActive()) return;
#ifdef Q_OS_UNIX
    const qint64 pid = m_process->processId();
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
    m_process->kill();
    m_process->waitForFinished(-1);
}

std::unique_ptr<RunningProcess> SystemProcessLauncher::Start(const Command& command,
                                                             int* startError) {
    auto process = std::make_unique<ChildProcess>();
    if (!process->Start(command, startError)) return nullptr;
    return process;
}

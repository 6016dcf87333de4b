/*
 * Starts and controls the external tools as QProcess children: each child gets null input and
 * output and a process group of its own and, on Linux, dies with this program, while its error
 * stream is gathered into a capped buffer as the runner polls it tick by tick.
 * SystemProcessLauncher builds one ChildProcess per command, and that object kills the child's
 * whole group when it is destroyed while still running.
 */
#include "convert/childprocess.h"

#include <QFileInfo>
#include <QProcess>

#ifdef Q_OS_UNIX
#include <unistd.h>

#include <csignal>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {
constexpr int kTickMilliseconds = 100;
constexpr int kFileNotFound = 53;
constexpr int kPermissionDenied = 70;
}  // namespace

void AppendCapped(QByteArray& kept, const QByteArray& more, qsizetype limit) {
    kept += more;
    // The oldest bytes go: with a limit of 10 and 8 bytes kept, 5 more make 13 and the first 3 are
    // removed.
    if (kept.size() > limit) kept.remove(0, kept.size() - limit);
}

void PrepareToolProcess(QProcess& process, ChildSetup extraSetup) {
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    const pid_t parent = ::getpid();
    // The lambda runs in the forked child before exec; the parent's pid is taken beforehand so
    // that the child can compare it with getppid.
    process.setChildProcessModifier([parent, setup = std::move(extraSetup)] {
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The program may have died before the line above took effect.
        if (::getppid() != parent) ::_exit(127);
#else
        Q_UNUSED(parent);
#endif
        if (setup) setup();
    });
#else
    Q_UNUSED(extraSetup);
#endif
}

void KillChildProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
#ifdef Q_OS_UNIX
    const qint64 pid = process.processId();
    // A negative pid sends the signal to the whole group, reaching whatever the tool started.
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
    process.kill();
    // Waiting without a limit means the process state reads NotRunning once this returns.
    process.waitForFinished(-1);
}

ChildProcess::ChildProcess(ChildSetup extraSetup) : m_process(std::make_unique<QProcess>()) {
    PrepareToolProcess(*m_process, std::move(extraSetup));
}

ChildProcess::~ChildProcess() {
    if (StillActive()) Kill();
}

bool ChildProcess::Start(const Command& command, int* startError) {
    m_process->start(command.program, command.arguments, QIODevice::ReadOnly);
    if (m_process->waitForStarted(-1)) return true;
    // When starting fails, an existing program file is reported as permission denied and a missing
    // one as not found.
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
    // Draining after every tick keeps only the capped tail in memory instead of letting the stream
    // pile up until the end.
    CollectErrorOutput();
}

void ChildProcess::Kill() { KillChildProcess(*m_process); }

void ChildProcess::CollectErrorOutput() {
    AppendCapped(m_errorOutput, m_process->readAllStandardError());
}

QByteArray ChildProcess::ErrorOutput() {
    CollectErrorOutput();
    return m_errorOutput;
}

SystemProcessLauncher::SystemProcessLauncher(ChildSetup extraSetup)
    : m_extraSetup(std::move(extraSetup)) {}

std::unique_ptr<RunningProcess> SystemProcessLauncher::Start(const Command& command,
                                                             int* startError) {
    auto process = std::make_unique<ChildProcess>(m_extraSetup);
    if (!process->Start(command, startError)) return nullptr;
    return process;
}

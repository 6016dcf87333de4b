/*
 * Runs tools one at a time through a ProcessLauncher and polls each until it ends, calling the
 * yield callback between polls so other work, such as an Abort, can happen meanwhile. Abort sets a
 * flag that stops later starts and waits, and kills the process that CurrentProcess has placed in
 * m_current while a wait lasts. Results are exit codes: kAbortedExitCode for an abort,
 * kUserErrorBase plus the launcher's error for a failed start.
 */
#include "convert/processrunner.h"

#include <memory>

#include "convert/childprocess.h"
#include "convert/creep.h"
#include "convert/progressdisplay.h"

int NormalizeWindowStyle(std::optional<int> windowStyle) {
    // Values 0 to 6 pass; none, a negative or anything above 6 gives 6, so 3 stays 3 and 9 becomes
    // 6.
    if (!windowStyle || *windowStyle < 0 || *windowStyle > 6) return 6;
    return *windowStyle;
}

ProcessRunner::ProcessRunner(ProcessLauncher& launcher, std::function<void()> yield)
    : m_launcher(launcher), m_yield(std::move(yield)) {}

void ProcessRunner::Yield() {
    if (m_yield) m_yield();
}

void ProcessRunner::Abort() {
    m_aborted = true;
    if (m_current) m_current->Kill();
}

// result is written only when no process is returned, and the caller then returns it at once.
std::unique_ptr<RunningProcess> ProcessRunner::StartProcess(const Command& command, int* result) {
    if (m_aborted) {
        *result = kAbortedExitCode;
        return nullptr;
    }
    int startError = 0;
    auto process = m_launcher.Start(command, &startError);
    if (!process) *result = kUserErrorBase + startError;
    return process;
}

namespace {

// Keeps the runner's pointer to the process being waited for while one wait
// lasts, so that Abort can reach it from inside a yield.
class CurrentProcess {
  public:
    CurrentProcess(RunningProcess*& slot, RunningProcess* process) : m_slot(slot) {
        m_slot = process;
    }
    ~CurrentProcess() { m_slot = nullptr; }
    CurrentProcess(const CurrentProcess&) = delete;
    CurrentProcess& operator=(const CurrentProcess&) = delete;

  private:
    RunningProcess*& m_slot;
};

int ReadExitCode(RunningProcess& process) {
    return process.StillActive() ? kStillActive : process.ExitCode();
}

}  // namespace

int ProcessRunner::RunAndWait(ProgressDisplay& bar, const Command& command,
                              std::optional<int> /*windowStyle*/) {
    int result = 0;
    auto process = StartProcess(command, &result);
    if (!process) return result;
    // From here to the return, an Abort reached through a yield can kill this process.
    CurrentProcess current(m_current, process.get());

    int ticks = 0;
    int exitCode = 0;
    do {
        ++ticks;
        bar.SetCaption(QLatin1String(kWaitCaption) + QString::number(ticks));
        // The exit code is read before the yield and sleep, so an end during them is seen on the
        // next pass.
        exitCode = ReadExitCode(*process);
        Yield();
        if (m_aborted) return kAbortedExitCode;
        process->SleepTick();
    } while (exitCode == kStillActive);

    bar.SetCaption(QLatin1String(kIdleCaption));
    return exitCode;
}

int ProcessRunner::RunAndWaitWithProgress(const Command& command,
                                          std::optional<int> /*windowStyle*/, ProgressDisplay* bar,
                                          const QString& caption, int startValue, int fileCount,
                                          QByteArray* errorOutput) {
    int result = 0;
    auto process = StartProcess(command, &result);
    if (!process) return result;
    CurrentProcess current(m_current, process.get());

    int ticks = 0;
    int exitCode = 0;
    do {
        exitCode = ReadExitCode(*process);
        Yield();
        if (m_aborted) return kAbortedExitCode;
        process->SleepTick();
        if (bar) {
            Yield();
            ++ticks;
            // The first 50 ticks leave the bar alone; from then on the caption counts from 0 (at
            // tick 50), and CreepValueAt may move the bar or leave it.
            if (ticks >= 50) {
                Yield();
                QString waiting = caption;
                if (!caption.isEmpty()) waiting += QStringLiteral(", ");
                bar->SetCaption(waiting + QLatin1String(kWaitCaption) +
                                QString::number(ticks - 50));
                if (const auto value = CreepValueAt(ticks, fileCount, startValue))
                    bar->SetValue(*value);
                Yield();
            }
            Yield();
        }
        Yield();
        if (m_aborted) return kAbortedExitCode;
    } while (exitCode == kStillActive);

    // Error output is kept only when the process ended; an abort returns before it.
    if (errorOutput) *errorOutput = process->ErrorOutput();
    if (bar) bar->SetCaption(caption.isEmpty() ? QLatin1String(kIdleCaption) : caption);
    return exitCode;
}

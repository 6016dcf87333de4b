#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "convert/commandline.h"

class ProcessLauncher;
class ProgressDisplay;
class RunningProcess;

inline constexpr int kStillActive = 259;
// Start failures come back as this base plus the failure's number.
inline constexpr int kUserErrorBase = -2147221504;
// What a wait returns when Abort ended it.
inline constexpr int kAbortedExitCode = -2;

// Missing or out-of-range styles mean "minimized without focus" (6). Tools
// run without a window here, so the style is only carried along.
int NormalizeWindowStyle(std::optional<int> windowStyle);

// Starts a tool and polls it once per tick until it ends, yielding to the
// window all the while and showing on the bar that work goes on.
class ProcessRunner {
  public:
    ProcessRunner(ProcessLauncher& launcher, std::function<void()> yield);

    int RunAndWait(ProgressDisplay& bar, const Command& command,
                   std::optional<int> windowStyle = std::nullopt);
    // `errorOutput`, when given, receives what the tool wrote to its error
    // stream, so that the caller can tell a reported failure from success.
    int RunAndWaitWithProgress(const Command& command, std::optional<int> windowStyle,
                               ProgressDisplay* bar, const QString& caption, int startValue,
                               int fileCount, QByteArray* errorOutput = nullptr);

    // Ends the tool being waited for at once; later runs start nothing.
    void Abort();
    bool Aborted() const { return m_aborted; }
    void ResetAbort() { m_aborted = false; }

  private:
    std::unique_ptr<RunningProcess> StartProcess(const Command& command, int* result);
    void Yield();

    ProcessLauncher& m_launcher;
    std::function<void()> m_yield;
    RunningProcess* m_current = nullptr;
    bool m_aborted = false;
};

#pragma once

#include <memory>

#include "convert/commandline.h"

class QProcess;

// One started tool, as the process runner polls it.
class RunningProcess {
  public:
    virtual ~RunningProcess() = default;
    virtual bool StillActive() = 0;
    // The exit code once the process has ended; a crash reads as kCrashedExitCode.
    virtual int ExitCode() = 0;
    // Waits up to one tick (100 ms) and returns early when the process ends.
    virtual void SleepTick() = 0;
    // Ends the process and everything it started.
    virtual void Kill() = 0;
};

inline constexpr int kCrashedExitCode = -1;

class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    // The started process, or nothing with *startError set to the reason
    // (53 file not found, 70 permission denied).
    virtual std::unique_ptr<RunningProcess> Start(const Command& command, int* startError) = 0;
};

// A real child process in a process group of its own, so that ending it also
// ends what it started (the shell of the probe and its FFmpeg). It is ended
// when its owner lets go of it.
class ChildProcess : public RunningProcess {
  public:
    ChildProcess();
    ~ChildProcess() override;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const Command& command, int* startError);
    bool StillActive() override;
    int ExitCode() override;
    void SleepTick() override;
    void Kill() override;

  private:
    std::unique_ptr<QProcess> m_process;
};

class SystemProcessLauncher : public ProcessLauncher {
  public:
    std::unique_ptr<RunningProcess> Start(const Command& command, int* startError) override;
};

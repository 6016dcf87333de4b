#pragma once

#include <QByteArray>
#include <functional>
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
    // What the process has written to its error stream so far (the last part
    // of it when it wrote a lot).
    virtual QByteArray ErrorOutput() { return {}; }
};

inline constexpr int kCrashedExitCode = -1;
// How much of a tool's error stream is kept: tools report in a few lines.
inline constexpr qsizetype kErrorOutputLimit = 64 * 1024;

class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    // The started process, or nothing with *startError set to the reason
    // (53 file not found, 70 permission denied).
    virtual std::unique_ptr<RunningProcess> Start(const Command& command, int* startError) = 0;
};

// Runs in a started child between fork and exec; it may only make
// async-signal-safe calls.
using ChildSetup = std::function<void()>;

// Sets a QProcess up to run one of our tools: it reads nothing, its output
// is dropped and its error stream kept for reading; the child starts in a
// process group of its own (so that ending it also ends what it started)
// and, on Linux, dies with this program even when the program is killed
// outright.
void PrepareToolProcess(QProcess& process, ChildSetup extraSetup = {});

// Ends a started child and its process group at once.
void KillChildProcess(QProcess& process);

// A real child process. It is ended when its owner lets go of it.
class ChildProcess : public RunningProcess {
  public:
    explicit ChildProcess(ChildSetup extraSetup = {});
    ~ChildProcess() override;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const Command& command, int* startError);
    bool StillActive() override;
    int ExitCode() override;
    void SleepTick() override;
    void Kill() override;
    QByteArray ErrorOutput() override;

  private:
    void CollectErrorOutput();

    std::unique_ptr<QProcess> m_process;
    QByteArray m_errorOutput;
};

class SystemProcessLauncher : public ProcessLauncher {
  public:
    explicit SystemProcessLauncher(ChildSetup extraSetup = {});
    std::unique_ptr<RunningProcess> Start(const Command& command, int* startError) override;

  private:
    ChildSetup m_extraSetup;
};

// Keeps the last `limit` bytes of a growing error stream.
void AppendCapped(QByteArray& kept, const QByteArray& more, qsizetype limit = kErrorOutputLimit);

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

// A program and its arguments, started without a shell.
struct Command {
    QString program;
    QStringList arguments;
    bool operator==(const Command&) const = default;
};

// How one run of a tool ended.
struct ToolOutcome {
    enum class Ending { Exited, Crashed, NotStarted };
    Ending ending = Ending::Exited;
    int exitCode = 0;
    // The last part of what it wrote to its error stream.
    QByteArray errorOutput;
};

// How much of a tool's error stream is kept: tools report in a few lines.
inline constexpr qsizetype kErrorOutputLimit = 64 * 1024;

// Keeps the last `limit` bytes of a growing error stream.
void AppendCapped(QByteArray& kept, const QByteArray& more, qsizetype limit = kErrorOutputLimit);

// Runs in a started child between fork and exec; it may only make
// async-signal-safe calls.
using ChildSetup = std::function<void()>;

// Keeps a file name from being read as an option ("-n") or a special name
// ("|command", "proto:") by the tools: relative names get "./" in front.
QString SafeFileArgument(const QString& path);

// One of our tools, started and owned: it reads nothing, its output is
// dropped and its error stream kept. It runs in a process group of its own,
// so that ending it also ends what it started, and on Linux it dies with
// this program even when the program is killed outright. Letting go of it
// ends it at once.
class ToolProcess : public QObject {
    Q_OBJECT
  public:
    explicit ToolProcess(Command command, ChildSetup extraSetup = {}, QObject* parent = nullptr);
    ~ToolProcess() override;
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Ended follows through the event loop, also when the tool cannot start.
    void Start();
    bool IsRunning() const;
    // Its process's id while it runs; nothing otherwise.
    std::optional<qint64> ProcessId() const;
    // Stops and continues the tool and everything it started, as Ctrl-Z
    // and "fg" do for the program itself.
    void Pause();
    void Resume();

  signals:
    void Started();
    void Ended(const ToolOutcome& outcome);

  private:
    void Signal(int signalNumber);
    void Finish(const ToolOutcome& outcome);

    Command m_command;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_errorOutput;
};

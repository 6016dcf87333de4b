// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// What every engine knows of the tools it runs, as programs or as workers:
// how they are started, described and set apart, and how they ended.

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

// Quotes a text for the POSIX shell so that it stays one literal word.
QString ShellQuote(const QString& text);

// The command as a user could paste it into a shell, every word quoted.
QString CommandLineText(const Command& command);

// Sets a newly forked child of `parent` apart, whether it then runs a tool
// or is a worker: a process group of its own (the terminal's signals are the
// program's to handle, and ending the group ends all it started), and on
// Linux death with the program, even when the program is killed outright.
// Async-signal-safe; ends the child when the program died before it could.
void SetChildApart(qint64 parent);

// Holds or continues a child's whole process group, as Ctrl-Z and "fg" do.
void HoldProcessGroup(qint64 pid, bool hold);

// How much address space a tool working on a source of `sourceBytes` may
// take beside what it has: far more than the tools need (the sox program
// takes 20 MB, FFmpeg 270 MB, whatever the file), far less than a header
// that asks for a resampler of absurd ratio would take from the machine.
qint64 ToolMemoryBudget(qint64 sourceBytes);

// Holds the calling process (and what it starts) to `bytes` of address
// space; async-signal-safe. False when the limit cannot be set.
bool LimitAddressSpace(qint64 bytes);

// The address space the calling process takes now; nothing when it cannot
// be read.
std::optional<qint64> AddressSpaceInUse();

// Lets a child keep the descriptor `fd` across exec; async-signal-safe.
void InheritDescriptor(int fd);

// The processor time the process `pid` has taken so far, in seconds;
// nothing when it cannot be read (gone, or not on Linux).
std::optional<double> ProcessorSecondsOf(qint64 pid);

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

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

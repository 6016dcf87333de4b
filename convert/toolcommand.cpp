// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/toolcommand.h"

#include <QDir>

#ifdef Q_OS_UNIX
#include <unistd.h>

#include <csignal>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

void AppendCapped(QByteArray& kept, const QByteArray& more, qsizetype limit) {
    kept += more;
    if (kept.size() > limit) kept.remove(0, kept.size() - limit);
}

QString SafeFileArgument(const QString& path) {
    if (path.isEmpty() || QDir::isAbsolutePath(path)) return path;
    return QStringLiteral("./") + path;
}

QString ShellQuote(const QString& text) {
    QString quoted = text;
    quoted.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
    return QStringLiteral("'") + quoted + QStringLiteral("'");
}

QString CommandLineText(const Command& command) {
    QStringList words{ShellQuote(command.program)};
    for (const QString& argument : command.arguments) words << ShellQuote(argument);
    return words.join(u' ');
}

void SetChildApart(qint64 parent) {
#ifdef Q_OS_UNIX
    ::setpgid(0, 0);
#ifdef Q_OS_LINUX
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have died before the line above took effect.
    if (::getppid() != static_cast<pid_t>(parent)) ::_exit(127);
#else
    Q_UNUSED(parent);
#endif
#else
    Q_UNUSED(parent);
#endif
}

void HoldProcessGroup(qint64 pid, bool hold) {
#ifdef Q_OS_UNIX
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), hold ? SIGSTOP : SIGCONT);
#else
    Q_UNUSED(pid);
    Q_UNUSED(hold);
#endif
}

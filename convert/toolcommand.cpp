// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/toolcommand.h"

#include <QDir>
#include <QFile>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

void AppendCapped(QByteArray& kept, const QByteArray& more, qsizetype limit) {
    kept += more;
    // The front is cut, keeping the newest bytes: with a 64 KiB limit, 60 KiB kept plus 10 KiB
    // more gives 70 KiB and drops the first 6.
    if (kept.size() > limit) kept.remove(0, kept.size() - limit);
}

QString SafeFileArgument(const QString& path) {
    // Empty stays empty and absolute names already start with "/"; "-n" becomes "./-n".
    if (path.isEmpty() || QDir::isAbsolutePath(path)) return path;
    return QStringLiteral("./") + path;
}

QString ShellQuote(const QString& text) {
    QString quoted = text;
    // Each quote closes the quoted run, adds an escaped quote and reopens: it's becomes 'it'\''s'.
    quoted.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
    return QStringLiteral("'") + quoted + QStringLiteral("'");
}

QString CommandLineText(const Command& command) {
    QStringList words{ShellQuote(command.program)};
    for (const QString& argument : command.arguments) words << ShellQuote(argument);
    return words.join(u' ');
}

// setpgid(0, 0) makes the child lead a group numbered by its own pid; if the program died before
// prctl, the child already has another parent, so getppid differs and it exits with 127.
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
    // A negative pid signals the whole group, whose id is the child's pid after SetChildApart; pid
    // 0 is skipped since negating it would address the caller's own group.
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), hold ? SIGSTOP : SIGCONT);
#else
    Q_UNUSED(pid);
    Q_UNUSED(hold);
#endif
}

namespace {
constexpr qint64 kToolMemoryAllowance = qint64(1) << 30;
}  // namespace

// 1 GiB plus the source size, negative sizes counting as 0: a 200 MB source allows about 1.27 GB.
qint64 ToolMemoryBudget(qint64 sourceBytes) {
    // Readers that hold a file's tables or frames need memory in proportion
    // to it.
    return kToolMemoryAllowance + std::max<qint64>(0, sourceBytes);
}

bool LimitAddressSpace(qint64 bytes) {
#ifdef Q_OS_UNIX
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    // Never above a limit set from outside.
    const rlim_t wanted = rlim_t(std::max<qint64>(0, bytes));
    // Only the soft limit changes: under a hard limit of 2 GiB a wish of 3 GiB gets 2 GiB; with no
    // hard limit the wish is taken as is.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
#else
    Q_UNUSED(bytes);
    return false;
#endif
}

std::optional<qint64> AddressSpaceInUse() {
#ifdef Q_OS_LINUX
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return std::nullopt;
    bool ok = false;
    // The first field of statm is the total size in pages, so 50000 pages of 4096 bytes give
    // 204800000 bytes.
    const qint64 pages = statm.readLine().split(' ').value(0).toLongLong(&ok);
    if (!ok) return std::nullopt;
    return pages * ::sysconf(_SC_PAGESIZE);
#else
    return std::nullopt;
#endif
}

void InheritDescriptor(int fd) {
#ifdef Q_OS_UNIX
    if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
#else
    Q_UNUSED(fd);
#endif
}

std::optional<double> ProcessorSecondsOf(qint64 pid) {
#ifdef Q_OS_LINUX
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return std::nullopt;
    // The name in parentheses may hold blanks; the fields after it are
    // fixed: utime and stime are the 12th and 13th.
    constexpr qint64 kStatBytes = 1024;
    const QByteArray text = stat.read(kStatBytes);
    // The last ")" ends the name, since the name itself may hold one.
    const qsizetype nameEnd = text.lastIndexOf(')');
    if (nameEnd < 0) return std::nullopt;
    // Two bytes past ")" skip it and the blank, so index 0 is the state field and utime, the 14th
    // field of the line, lands at index 11.
    const QList<QByteArray> fields = text.mid(nameEnd + 2).split(' ');
    constexpr int kUserTime = 11;
    constexpr int kSystemTime = 12;
    if (fields.size() <= kSystemTime) return std::nullopt;
    bool userOk = false;
    bool systemOk = false;
    const qint64 ticks =
        fields[kUserTime].toLongLong(&userOk) + fields[kSystemTime].toLongLong(&systemOk);
    if (!userOk || !systemOk) return std::nullopt;
    // Ticks over ticks per second: 250 ticks at 100 per second give 2.5 s.
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
#else
    Q_UNUSED(pid);
    return std::nullopt;
#endif
}

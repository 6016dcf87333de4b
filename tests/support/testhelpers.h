// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "app/joblistview.h"

// Writes a file, and the folders above it.
inline void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Creates an empty file, and the folders above it.
inline void Touch(const QString& path) { WriteFile(path, {}); }

// A file's bytes; empty when it cannot be read.
inline QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes a file's bytes; false when that cannot be done.
inline bool WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The list's entries, first to last.
inline QStringList Texts(const JobListView& list) {
    QStringList texts;
    for (int i = 1; i <= list.Count(); ++i) texts << list.EntryText(i).value_or(QString());
    return texts;
}

// The result files that are still being written, or were left half-written:
// the hidden partial files in `folder`.
inline QStringList PartialOutputs(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".*.sonvale-partial-*")},
                                  QDir::Files | QDir::Hidden | QDir::System);
}

// Alive means running: an ended process that nobody has reaped yet is not.
inline bool IsRunningProcess(int pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The children of process `pid` (0: this one): the tools or the workers it
// started, ended or not.
inline QList<int> ChildProcessesOf(qint64 pid) {
    QList<int> children;
    const QString tasks =
        pid ? QStringLiteral("/proc/%1/task").arg(pid) : QStringLiteral("/proc/self/task");
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + u'/' + task + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& child : file.readAll().split(' '))
            if (child.toInt() > 0) children << child.toInt();
    }
    return children;
}

// This process's children.
inline QList<int> ChildProcesses() { return ChildProcessesOf(0); }

// How many threads of process `pid` (0: this one) bear `name`.
inline int ThreadsNamed(qint64 pid, const QByteArray& name) {
    const QString tasks =
        pid ? QStringLiteral("/proc/%1/task").arg(pid) : QStringLiteral("/proc/self/task");
    int count = 0;
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + u'/' + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) ++count;
    }
    return count;
}

// Whether another process holds open a file whose path mentions `text`.
inline bool HoldsFileMentioning(int pid, const QString& text) {
    if (pid == int(QCoreApplication::applicationPid())) return false;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System))
        if (QFileInfo(fds + u'/' + fd).symLinkTarget().contains(text)) return true;
    return false;
}

// Process ids of the running processes whose command line mentions `text`,
// or that hold open a file whose path does: the converter program is given
// links in the run's folder, not the source's own name.
inline QList<int> ProcessesMentioning(const QString& text) {
    QList<int> found;
    const QByteArray needle = QFile::encodeName(text);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric) continue;
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!commandLine.open(QIODevice::ReadOnly)) continue;
        if ((commandLine.readAll().contains(needle) || HoldsFileMentioning(pid, text)) &&
            IsRunningProcess(pid))
            found << pid;
    }
    return found;
}

#pragma once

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

// The list's entries, first to last.
inline QStringList Texts(const JobListView& list) {
    QStringList texts;
    for (int i = 1; i <= list.Count(); ++i) texts << list.EntryText(i).value_or(QString());
    return texts;
}

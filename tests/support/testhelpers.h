#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "joblist/joblistview.h"

// Creates an empty file, and the folders above it.
inline void Touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
}

// The list's entries, first to last.
inline QStringList Texts(const JobListView& list) {
    QStringList texts;
    for (int i = 1; i <= list.Count(); ++i) texts << list.EntryText(i).value_or(QString());
    return texts;
}

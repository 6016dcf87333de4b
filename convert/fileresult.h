// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Stopped: in hand when the run was stopped, and given up.
enum class FileStatus { Converted, Renamed, Failed, Skipped, NotStarted, Stopped };

// How one file of a batch ended.
struct FileResult {
    QString source;
    // The result, when there is one.
    QString output;
    FileStatus status = FileStatus::Failed;
    // Why it failed, was skipped or stopped.
    QString reason = {};
    qint64 milliseconds = 0;
    // How the converter was asked to convert it, when it was.
    QString command = {};
    // The converter's own line for the failure, when the reason puts it in
    // other words.
    QString toolMessage = {};
    // What the user should know of a file that was converted, such as tags
    // that were left out.
    QStringList notes = {};
    // The source's length, when known.
    std::optional<double> audioSeconds = {};
    // How long its converter ran, when it ran.
    std::optional<double> conversionSeconds = {};

    bool Succeeded() const {
        return status == FileStatus::Converted || status == FileStatus::Renamed;
    }
};

// The results of `results` that ended as `status`, in their order.
QList<FileResult> WithStatus(const QList<FileResult>& results, FileStatus status);

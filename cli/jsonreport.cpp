// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/jsonreport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include "cli/clioptions.h"

namespace {

// An empty text becomes JSON null, so a file with no output or no reason reads null rather than
// "".
QJsonValue OrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : text; }
// A number not known becomes null, as audio_seconds does for a file whose length was never learnt.
QJsonValue OrNull(std::optional<double> number) {
    return number ? QJsonValue(*number) : QJsonValue();
}

QJsonObject OptionsObject(const CliOptions& options, int jobsAtOnce) {
    QJsonObject object;
    object[QStringLiteral("bitrate")] = EncodingName(options.target.encoding);
    // An unset sample rate or channel count reads as the string "keep", so these two keys hold
    // either a number or "keep".
    const auto orKeep = [](std::optional<int> value) {
        return value ? QJsonValue(*value) : QJsonValue(QStringLiteral("keep"));
    };
    object[QStringLiteral("sampleRate")] = orKeep(options.target.sampleRate);
    object[QStringLiteral("channels")] = orKeep(options.target.channels);
    // No output folder, or one given as empty text, both read null through value_or then OrNull.
    object[QStringLiteral("output")] = OrNull(options.outputFolder.value_or(QString()));
    object[QStringLiteral("keepTree")] = options.keepTree;
    object[QStringLiteral("base")] = OrNull(options.base.value_or(QString()));
    // As -e takes them, so that one extension reads as it always did.
    object[QStringLiteral("extension")] = options.extensions.join(u',');
    object[QStringLiteral("jobs")] = jobsAtOnce;
    object[QStringLiteral("engine")] = options.engine == CliOptions::Engine::Pool
                                           ? QStringLiteral("pool")
                                           : QStringLiteral("process");
    object[QStringLiteral("dryRun")] = options.dryRun;
    object[QStringLiteral("skipExisting")] = options.skipExisting;
    object[QStringLiteral("clipping")] = options.clipping == ClippingPolicy::Keep
                                             ? QStringLiteral("keep")
                                             : QStringLiteral("reduce");
    // Only when asked, so that a run without it reports as it always did.
    if (options.replayGain) object[QStringLiteral("replayGain")] = true;
    return object;
}

}  // namespace

QString StatusName(FileStatus status) {
    switch (status) {
        case FileStatus::Converted:
            return QStringLiteral("converted");
        case FileStatus::Renamed:
            return QStringLiteral("renamed");
        case FileStatus::Failed:
            return QStringLiteral("failed");
        case FileStatus::Skipped:
            return QStringLiteral("skipped");
        case FileStatus::NotStarted:
            return QStringLiteral("not started");
        case FileStatus::Stopped:
            return QStringLiteral("stopped");
    }
    // Reached only for a value outside the six cases above, and gives an empty name.
    return {};
}

QByteArray JsonReport(const CliOptions& options, int jobsAtOnce, const QList<FileResult>& results) {
    QJsonArray files;
    // Each of the six statuses starts at 0, so a status no file had still appears in the totals;
    // QMap keeps its keys sorted, so they come out in alphabetical order, not in this order.
    QMap<QString, int> totals;
    for (FileStatus status : {FileStatus::Converted, FileStatus::Renamed, FileStatus::Failed,
                              FileStatus::Skipped, FileStatus::NotStarted, FileStatus::Stopped})
        totals[StatusName(status)] = 0;
    for (const FileResult& result : results) {
        QJsonObject file;
        file[QStringLiteral("source")] = result.source;
        file[QStringLiteral("result")] = OrNull(result.output);
        file[QStringLiteral("status")] = StatusName(result.status);
        file[QStringLiteral("reason")] = OrNull(result.reason);
        // Other files lack the key altogether rather than carrying null.
        if (result.status == FileStatus::Failed && !result.toolMessage.isEmpty())
            file[QStringLiteral("tool_message")] = result.toolMessage;
        // Milliseconds become fractional seconds: 1500 gives 1.5.
        file[QStringLiteral("seconds")] = result.milliseconds / 1000.0;
        file[QStringLiteral("notes")] = QJsonArray::fromStringList(result.notes);
        file[QStringLiteral("audio_seconds")] = OrNull(result.audioSeconds);
        file[QStringLiteral("conversion_seconds")] = OrNull(result.conversionSeconds);
        files.append(file);
        // Counted under the same name StatusName gave the file's "status", so the totals match the
        // entries.
        ++totals[StatusName(result.status)];
    }
    QJsonObject totalsObject;
    for (auto it = totals.begin(); it != totals.end(); ++it) totalsObject[it.key()] = it.value();
    // "files" counts every result, whatever its status.
    totalsObject[QStringLiteral("files")] = static_cast<int>(results.size());
    QJsonObject document;
    document[QStringLiteral("options")] = OptionsObject(options, jobsAtOnce);
    document[QStringLiteral("files")] = files;
    document[QStringLiteral("totals")] = totalsObject;
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

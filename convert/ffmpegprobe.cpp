// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/ffmpegprobe.h"

#include <QFile>
#include <QRegularExpression>

#include "base/guardedroutine.h"
#include "base/pathhelpers.h"

QString ProbeCommandLine(const QString& ffmpegPath, const QString& source,
                         const QString& outputPath) {
    // "exec" makes FFmpeg take the shell's place, so it inherits the promise
    // to die with this program and is ended with the shell's process.
    return QStringLiteral("exec ") + ShellQuote(ffmpegPath) +
           QStringLiteral(" -protocol_whitelist %1 -format_whitelist %2 -i ")
               .arg(QLatin1String(kProbeProtocols), QLatin1String(kProbeFormats)) +
           ShellQuote(SafeFileArgument(source)) + QStringLiteral(" 2> ") + ShellQuote(outputPath);
}

namespace {

bool IsWholeNumber(const QString& text) {
    bool number = false;
    return text.toInt(&number) > 0 && number;
}

}  // namespace

QString ParseProbeOutput(const QByteArray& output) {
    // Only FFmpeg's own lines count: a stream's, with its index and maybe a
    // language or container id before its type, and the input's duration.
    static const QRegularExpression streamLine(
        QStringLiteral("^Stream #\\d+:\\d+(\\[0x[0-9a-f]+\\])?(\\([^)]*\\))?: Audio:"));
    static const QRegularExpression fileLine(
        QStringLiteral("^Duration: [^,]+(, start: [^,]+)?, bitrate: (\\d+) kb/s$"));
    QString result;
    QString wholeFile;
    qsizetype tagIndent = -1;
    for (QByteArray line : output.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const QString text = QString::fromLocal8Bit(line);
        const QString trimmed = text.trimmed();
        const qsizetype indent = text.indexOf(trimmed);
        // Tags sit indented under their "Metadata:" heading, and their keys
        // and values are the file's own words: they may read like any line.
        if (tagIndent >= 0 && indent > tagIndent) continue;
        tagIndent = trimmed == QLatin1String("Metadata:") ? indent : -1;
        if (const auto match = fileLine.match(trimmed); match.hasMatch())
            wholeFile = match.captured(2);
        if (!streamLine.match(trimmed).hasMatch()) continue;
        const QStringList pieces = text.split(u' ');
        result = pieces[pieces.size() - 2].trimmed();
    }
    // A stream that states no rate of its own (FLAC, for one) leaves its
    // last words there ("stereo,"): the whole file's rate stands in.
    if (!result.isEmpty() && !IsWholeNumber(result)) return wholeFile;
    return result;
}

ProbeFiles ProbeFilesIn(const QString& folder, const QString& ffmpegPath) {
    return {ffmpegPath, folder + kNativeSeparator + QLatin1String(kProbeCommandFile),
            folder + kNativeSeparator + QLatin1String(kProbeOutputFile)};
}

Outcome WriteProbeCommandFile(const ProbeFiles& files, const QString& source) {
    // The shell runs the file, so its line ends in a bare line feed: a
    // carriage return would become part of the last file name.
    const QString line = ProbeCommandLine(files.ffmpeg, source, files.output);
    if (!ReplaceWithOwnFile(files.commandFile, line.toLocal8Bit() + '\n'))
        return Fail(PathAccessText(files.commandFile));
    return {};
}

Command ProbeCommand(const ProbeFiles& files) {
    return Command{QStringLiteral("/bin/sh"), {files.commandFile}};
}

QString ReadProbeOutput(const ProbeFiles& files) {
    QFile output(files.output);
    if (!output.open(QIODevice::ReadOnly)) return {};
    return ParseProbeOutput(output.readAll());
}

std::optional<int> KbpsFromFigure(const QString& figure) {
    bool number = false;
    const int kbps = figure.toInt(&number);
    if (!number || kbps <= 0) return std::nullopt;
    return kbps;
}

QString NoBitRateReason(const QString& source) {
    return QStringLiteral("FFmpeg found no bit rate in ") + source;
}

QString ProbeFailedReason(const QString& why) {
    return QStringLiteral("its bit rate could not be read: ") + why;
}

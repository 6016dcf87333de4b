// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/sox.h"

#include <QRegularExpression>

#include "convert/toolprocess.h"

QStringList SoxArguments(const QString& source, const ConverterTarget& target,
                         const QString& output) {
    // SoX expands wildcards and braces in file names: "take[1].wav" would
    // read take1.wav, and "{a,b}.wav" two files. Each name is taken as it is.
    const QString asItIs = QStringLiteral("--no-glob");
    QStringList arguments{asItIs, SafeFileArgument(source)};
    // Left out, they are the source's own.
    if (target.channels) arguments << QStringLiteral("-c") << QString::number(*target.channels);
    if (target.sampleRate) arguments << QStringLiteral("-r") << QString::number(*target.sampleRate);
    arguments << QStringLiteral("-C") << SoxCompressionArgument(target.encoding);
    // The converter writes no tags of its own: the source's are written
    // afterwards, in full and in UTF-8.
    arguments << QStringLiteral("--comment") << QString() << asItIs << SafeFileArgument(output);
    return arguments;
}

namespace {

constexpr qsizetype kMaxLinkExtension = 8;

bool HasPlaylistEnding(const QString& name) {
    for (const char* ending : {".m3u", ".m3u8", ".pls"})
        if (name.endsWith(QLatin1String(ending), Qt::CaseInsensitive)) return true;
    return false;
}

bool IsAsciiLetterOrDigit(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

}  // namespace

Outcome RefusePlaylist(const QString& source) {
    if (HasPlaylistEnding(source)) return Fail(QStringLiteral("a playlist, not audio"));
    return {};
}

bool SoxReadsAsLocalFile(const QString& path) {
    // The program reads any name with '?' whose part before the last one
    // ends like a playlist as a playlist; no '?' at all leaves nothing to
    // weigh.
    return path.startsWith(u'/') && !path.contains(u'?') && !HasPlaylistEnding(path);
}

QString LinkExtension(const QString& source) {
    const QString name = source.mid(source.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0) return {};
    const QString extension = name.mid(dot + 1);
    if (extension.isEmpty() || extension.size() > kMaxLinkExtension) return {};
    for (const QChar c : extension)
        if (!IsAsciiLetterOrDigit(c)) return {};
    return extension;
}

SoxLinks SoxLinkPaths(const QString& runFolder, int number, const QString& source) {
    const QString extension = LinkExtension(source);
    const QString stem = runFolder + QStringLiteral("/in-%1").arg(number);
    return {extension.isEmpty() ? stem : stem + u'.' + extension,
            runFolder + QStringLiteral("/out-%1.mp3").arg(number)};
}

QString SoxReportedFailure(const QByteArray& errorOutput) {
    // SoX starts each report with the path it was started by, which names
    // the run's work folder; the report keeps only the program's name.
    static const QRegularExpression failure(QStringLiteral("^(?:.*/)?([^/\\s]+) FAIL (.*)$"));
    for (const QByteArray& raw : errorOutput.split('\n')) {
        const auto match = failure.match(QString::fromLocal8Bit(raw).trimmed());
        if (match.hasMatch())
            return match.captured(1) + QStringLiteral(" FAIL ") + match.captured(2);
    }
    return {};
}

Outcome SoxOutcome(const ToolOutcome& outcome) {
    switch (outcome.ending) {
        case ToolOutcome::Ending::NotStarted:
            return Fail(QStringLiteral("the converter could not be started"));
        case ToolOutcome::Ending::Crashed:
            return Fail(QStringLiteral("the converter stopped unexpectedly"));
        case ToolOutcome::Ending::Exited:
            break;
    }
    if (const QString reported = SoxReportedFailure(outcome.errorOutput); !reported.isEmpty())
        return Fail(reported);
    if (outcome.exitCode != 0)
        return Fail(QStringLiteral("the converter ended with code %1").arg(outcome.exitCode));
    return {};
}

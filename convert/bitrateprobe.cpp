/*
 * Finds a source's bit rate by writing a one-line shell script that runs the deployed FFmpeg on
 * the source with its error stream sent to a file, running that script and picking the figure out
 * of FFmpeg's stream line. GetBitrateCombo first tries the entry the user chose and probes, or
 * falls back to the default rate, only when that entry gives no number. Each step runs under a
 * GuardedRoutine, so a step that throws does not stop the steps after it, and the command file is
 * removed once it has run.
 */
#include "convert/bitrateprobe.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "base/guardedroutine.h"
#include "base/pathhelpers.h"
#include "convert/processrunner.h"
#include "convert/tooldeployment.h"

namespace {

// The command file is run by /bin/sh, so its line ends in a bare line feed: a
// carriage return would become part of the last file name.
void WriteTextFile(const QString& text, const QString& path) {
    if (!ReplaceWithOwnFile(path, text.toLocal8Bit() + '\n')) throw PathAccessFailure(path);
}

// Returns the number at the start of the text in its shortest form, so "128.0 more" gives "128"; a
// text with no leading number gives "0".
QString LeadingNumber(const QString& text) {
    static const QRegularExpression number(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)"));
    const auto match = number.match(text);
    if (!match.hasMatch()) return QStringLiteral("0");
    // 'g' with 15 digits drops a trailing ".0" but keeps a fraction, so "22.050" gives "22.05".
    return QString::number(match.captured(0).toDouble(), 'g', 15);
}

}  // namespace

QString ProbeBatchLine(const QString& ffmpegPath, const QString& source,
                       const QString& outputPath) {
    // "exec" makes FFmpeg take the shell's place, so it inherits the promise
    // to die with this program and is ended with the shell's process.
    return QStringLiteral("exec ") + ShellQuote(ffmpegPath) + QStringLiteral(" -i ") +
           ShellQuote(SafeFileArgument(source)) + QStringLiteral(" 2> ") + ShellQuote(outputPath);
}

QString ParseProbeOutput(const QByteArray& output) {
    QString result;
    // Every line is scanned and result is overwritten at each match, so the last "Audio:" line
    // wins.
    for (QByteArray line : output.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const QString text = QString::fromLocal8Bit(line);
        if (!text.contains(QStringLiteral("Audio:"))) continue;
        const QStringList pieces = text.split(u' ');
        // The second-to-last blank-separated word is the figure before the unit: "... stereo,
        // fltp, 128 kb/s" gives "128".
        result = pieces.size() < 2 ? QString() : pieces[pieces.size() - 2].trimmed();
    }
    return result;
}

std::optional<QString> BitrateFromChoiceText(const QString& entryText) {
    // An entry without "kbps", such as the same-rate choice, gives nothing, so the caller probes
    // instead.
    if (!entryText.contains(QStringLiteral("kbps"), Qt::CaseSensitive)) return std::nullopt;
    QString rest = entryText;
    // "320 kbps" leaves "320 ", which trims to "320" before its number is read.
    rest.remove(QStringLiteral("kbps"), Qt::CaseInsensitive);
    return LeadingNumber(rest.trimmed());
}

ProbeFiles ProbeFilesIn(const QString& folder, const QString& ffmpegPath) {
    return {ffmpegPath, ToolPath(folder, kProbeBatchFile), ToolPath(folder, kProbeOutputFile)};
}

void WriteProbeCommandFile(const ProbeFiles& files, const QString& source) {
    WriteTextFile(ProbeBatchLine(files.ffmpeg, source, files.output), files.batch);
}

Command ProbeCommand(const ProbeFiles& files) {
    return Command{QStringLiteral("/bin/sh"), {files.batch}};
}

QString ReadProbeOutput(const ProbeFiles& files) {
    QFile output(files.output);
    if (!output.open(QIODevice::ReadOnly)) return {};
    return ParseProbeOutput(output.readAll());
}

BitrateProbe::BitrateProbe(ProcessRunner& runner, UserDialogs& dialogs, ProgressDisplay& bar,
                           QString toolFolder, std::function<void()> yield)
    : m_runner(runner),
      m_dialogs(dialogs),
      m_bar(bar),
      m_toolFolder(std::move(toolFolder)),
      m_yield(std::move(yield)) {}

QString BitrateProbe::GetBitrateOfMP3(const QString& source) {
    GuardedRoutine routine(m_dialogs, QStringLiteral("GetBitrate"),
                           QStringLiteral("GetBitrateOfMP3"));
    const ProbeFiles files = ProbeFilesIn(m_toolFolder, ToolPath(m_toolFolder, "ffmpeg"));
    QString result;

    routine.Step(100, [&] {
        // A command file left by an earlier probe is removed first, so the write below creates it
        // afresh.
        if (PathExists(files.batch)) DeleteFileForced(files.batch, m_yield);
    });
    // Only a command file written just now is run: a stale or foreign one at
    // that name must never be executed.
    const bool written = routine.Step(102, [&] { WriteProbeCommandFile(files, source); });
    // The runner waits for FFmpeg to end, so the output file is complete before it is read below.
    if (written) routine.Step(104, [&] { m_runner.RunAndWait(m_bar, ProbeCommand(files), 0); });
    // This runs even when writing or running failed, so no command file is left in the tool
    // folder.
    routine.Step(106, [&] { DeleteFileForced(files.batch, m_yield); });
    routine.Step(108, [&] { result = ReadProbeOutput(files); });
    return result;
}

QString BitrateProbe::GetBitrateCombo(const QString& entryText, const QString& source) {
    GuardedRoutine routine(m_dialogs, QStringLiteral("GetBitrate"),
                           QStringLiteral("GetBitrateCombo"));
    QString result;
    routine.Step(100, [&] {
        if (const auto rate = BitrateFromChoiceText(entryText)) result = *rate;
    });
    // A rate taken from the entry text ends the routine without the source being touched.
    if (!result.isEmpty()) return result;
    routine.Step(102, [&] {
        // Only an existing regular file is probed, and whatever the probe returns is passed on,
        // empty included; an empty source or a folder gets the default rate of 128.
        if (!source.isEmpty() && QFileInfo(source).isFile())
            result = GetBitrateOfMP3(source);
        else
            result = QLatin1String(kDefaultBitrate);
    });
    return result;
}

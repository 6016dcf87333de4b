// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/sox.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <vector>

#include "base/sourcefile.h"
#include "convert/toolcommand.h"

QStringList SoxArguments(const QString& source, const ConverterTarget& target,
                         const QString& output) {
    // SoX expands wildcards and braces in file names: "take[1].wav" would
    // read take1.wav, and "{a,b}.wav" two files. Each name is taken as it is.
    const QString asItIs = QStringLiteral("--no-glob");
    QStringList arguments;
    if (target.guardedAgainstClipping)
        // The guard's gain is only told at this verbosity; its scratch file
        // stays in the output's own folder, unlinked as soon as it is made.
        arguments << QStringLiteral("-G") << QStringLiteral("-V3") << QStringLiteral("--temp")
                  << QFileInfo(output).absolutePath();
    arguments << asItIs << SafeFileArgument(source);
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

// One line of SoX's failure grammar and the reason it stands for. The
// pattern is matched against all that follows "FAIL "; the reason's "%1"
// is the pattern's first capture. File names are matched by ".*", as they
// may hold anything.
struct FailureWording {
    const char* pattern;
    const char* reason;
};

// Recorded from Debian's sox 14.4.2 and its library, which word every
// failure alike.
constexpr FailureWording kFailureWordings[] = {
    // One plugin reads and writes MP3; without it every result fails alike.
    {R"(formats: no handler for file extension `(?i:mp3)')",
     "SoX cannot read or write MP3 files (libsox-fmt-mp3 is missing)"},
    {R"(formats: no handler for file extension `(.+)')", "SoX cannot read .%1 files"},
    // A name without an extension leaves SoX only the content to go by.
    {R"(formats: can't determine type of file `.*')", "not audio SoX can recognise"},
    {R"(formats: can't open input file `.*': WAVE: RIFF header not found)",
     "not a WAV file (no RIFF header)"},
    {R"(formats: can't open input file `.*': WAVE header not found)",
     "not a WAV file (no WAVE header)"},
    {R"(formats: can't open input file `.*': WAVE chunk fmt not found)",
     "a damaged WAV file (no format chunk)"},
    {R"(formats: can't open input file `.*': WAVE file fmt chunk is too short)",
     "a damaged WAV file (its format chunk is cut short)"},
    {R"(formats: can't open input file `.*': Could not find data chunk\.)",
     "a damaged WAV file (no audio data)"},
    {R"(formats: can't open input file `.*': WAVE file is in unsupported Microsoft Official )"
     R"(Unknown format\.)",
     "the WAV header is cut short or damaged"},
    {R"(formats: can't open input file `.*': Unknown WAV file encoding \(type ([0-9a-f]+)\))",
     "a WAV encoding SoX cannot read (format 0x%1)"},
    {R"(formats: can't open input file `.*': WAV file encoding `(.+)' is not supported)",
     "a WAV file holding %1, which SoX cannot read"},
    {R"(formats: can't open input file `.*': AIFF header does not begin with magic word `FORM')",
     "not an AIFF file (no FORM header)"},
    {R"(formats: can't open input file `.*': FLAC ERROR whilst decoding metadata)",
     "not a FLAC file SoX can read"},
    {R"(formats: can't open input file `.*': Input not an Ogg Vorbis audio stream)",
     "not an Ogg Vorbis file"},
    // The MP3 reader finds no frame in it: nothing, or no reason at all.
    {R"(formats: can't open input file `.*\.(?i:mp3)':(?: Invalid argument)?)",
     "not an MP3 file SoX can read"},
    // Other readers that fail without a word.
    {R"(formats: can't open input file `.*':)", "SoX cannot read it (it says no more)"},
    {R"(formats: can't open input file `.*': No such file or directory)", "not found"},
    {R"(formats: can't open input file `.*': Permission denied)", "no permission to read it"},
    {R"(formats: can't open output file `.*': No such file or directory)",
     "the output folder is gone"},
    {R"(formats: can't open output file `.*': Permission denied)",
     "no permission to write in the output folder"},
    {R"(formats: can't open output file `.*': No space left on device)", "the disk is full"},
    {R"(sox: `.*' error writing output file: No space left on device)", "the disk is full"},
    {R"(sox: `.*' error writing output file: (.+))", "the result could not be written: %1"},
    // Its memory is bounded, so a file that would take more ends here.
    {R"(\S+: out of memory)", kConverterOutOfMemory},
    // The MP3 writer is given no cause; a full disk is the common one.
    {R"(sox: `.*' File write failed: .*)", "the result could not be written (is the disk full?)"},
};

struct CompiledWording {
    QRegularExpression pattern;
    QString reason;
};

const std::vector<CompiledWording>& Wordings() {
    static const std::vector<CompiledWording> compiled = [] {
        std::vector<CompiledWording> wordings;
        for (const FailureWording& wording : kFailureWordings)
            wordings.push_back({QRegularExpression(QRegularExpression::anchoredPattern(
                                    QString::fromUtf8(wording.pattern))),
                                QString::fromUtf8(wording.reason)});
        return wordings;
    }();
    return compiled;
}

}  // namespace

quint64 SoxResampledFrames(quint64 frames, double fromRate, double toRate) {
    if (fromRate == toRate || !(fromRate > 0) || !(toRate > 0)) return frames;
    // As the effect computes it, in doubles: the input over the rates' ratio.
    const double factor = fromRate / toRate;
    return quint64(double(frames) / factor + .5);
}

Outcome RefuseBeforeReading(const SourceFile& source) {
    if (Outcome audio = RefusePlaylist(source.Name()); !audio) return audio;
    const Expected<SourceStamp> stamp = source.Stamp();
    if (stamp && stamp->size == 0) return Fail(QStringLiteral("the file is empty"));
    return {};
}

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

SoxFailure ExplainSoxFailure(const QString& reported) {
    static const QRegularExpression failure(QStringLiteral("^\\S+ FAIL (.*)$"));
    const auto line = failure.match(reported);
    if (!line.hasMatch()) return {reported, {}};
    for (const CompiledWording& wording : Wordings()) {
        const auto match = wording.pattern.match(line.captured(1));
        if (!match.hasMatch()) continue;
        const QString reason =
            match.lastCapturedIndex() >= 1 ? wording.reason.arg(match.captured(1)) : wording.reason;
        return {reason, reported};
    }
    return {reported, {}};
}

SoxVerdict JudgeSox(const ToolOutcome& outcome) {
    switch (outcome.ending) {
        case ToolOutcome::Ending::NotStarted:
            return {Fail(QStringLiteral("the converter could not be started")), {}};
        case ToolOutcome::Ending::Crashed:
            return {Fail(QLatin1String(kConverterStopped)), {}};
        case ToolOutcome::Ending::Exited:
            break;
    }
    if (const QString reported = SoxReportedFailure(outcome.errorOutput); !reported.isEmpty()) {
        SoxFailure failure = ExplainSoxFailure(reported);
        return {Fail(failure.reason), failure.toolMessage};
    }
    if (outcome.exitCode != 0)
        return {Fail(QStringLiteral("the converter ended with code %1").arg(outcome.exitCode)), {}};
    return {};
}

namespace {

// SoX starts each line with the path it was started by.
QString SoxMessage(const QByteArray& raw, const QString& level) {
    static const QRegularExpression line(QStringLiteral("^(?:.*?/)?[^/\\s]+ (WARN|INFO) (.*)$"));
    const auto match = line.match(QString::fromLocal8Bit(raw).trimmed());
    return match.hasMatch() && match.captured(1) == level ? match.captured(2) : QString();
}

}  // namespace

quint64 SoxClippedSamples(const QByteArray& errorOutput) {
    static const QRegularExpression clipped(
        QStringLiteral("(\\S+) clipped (\\d+) samples(?:; decrease volume\\?)?$"));
    quint64 total = 0;
    for (const QByteArray& raw : errorOutput.split('\n')) {
        const auto match = clipped.match(SoxMessage(raw, QStringLiteral("WARN")));
        if (!match.hasMatch() || match.captured(1) == QLatin1String("input")) continue;
        bool ok = false;
        const quint64 count = match.captured(2).toULongLong(&ok);
        if (ok) total += count;
    }
    return total;
}

double SoxGuardCut(const QByteArray& errorOutput) {
    static const QRegularExpression cut(
        QStringLiteral("^gain: ([0-9.]+(?:e[-+]?[0-9]+)?)dB not reclaimed$"));
    for (const QByteArray& raw : errorOutput.split('\n')) {
        const auto match = cut.match(SoxMessage(raw, QStringLiteral("INFO")));
        if (match.hasMatch()) return match.captured(1).toDouble();
    }
    return 0;
}

Outcome SoxOutcome(const ToolOutcome& outcome) { return JudgeSox(outcome).outcome; }

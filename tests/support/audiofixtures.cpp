// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/audiofixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "base/sourcefile.h"

namespace {

// A tool that makes a test's file ends well within this.
constexpr int kToolTimeoutMs = 120000;

}  // namespace

// Closes standard input at once, so a tool that reads it sees end of input. Returns -1 when the
// tool cannot start or does not exit normally (for instance when it crashes), and its own exit
// code otherwise. Only standard error is handed back.
int RunTool(const QString& program, const QStringList& arguments, QByteArray* errorOutput) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted()) return -1;
    process.closeWriteChannel();
    process.waitForFinished(kToolTimeoutMs);
    if (errorOutput) *errorOutput = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Succeeds only when the tool finishes within kToolTimeoutMs, exits normally and returns 0. A
// program that cannot start fails here too, because waitForFinished then returns false. Standard
// output is read whatever the outcome.
bool RunSucceeds(const QString& program, const QStringList& arguments, QByteArray* output) {
    QProcess process;
    process.start(program, arguments);
    const bool ok = process.waitForFinished(kToolTimeoutMs) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output) *output = process.readAllStandardOutput();
    if (!ok) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' '))
                             << process.readAllStandardError();
    }
    return ok;
}

bool RunMaking(QStringList command, const QString& output) {
    std::replace(command.begin(), command.end(), QString(kOutputMark), output);
    const QString program = command.takeFirst();
    return RunSucceeds(program, command);
}

bool MakeTone(const QString& path, const QStringList& soxOutputOptions, double seconds) {
    // SoX would take "[", "*" and braces in the name for a pattern.
    QStringList arguments{QStringLiteral("-n")};
    // "-n" is SoX's null input, and "synth ... sine 300-900" sweeps a sine from 300 to 900 Hz over
    // `seconds`, so the file holds sound rather than silence.
    arguments << soxOutputOptions << QStringLiteral("--no-glob") << path << QStringLiteral("synth")
              << QString::number(seconds) << QStringLiteral("sine") << QStringLiteral("300-900");
    return RunTool(QStringLiteral("sox"), arguments) == 0;
}

QString ToneIn(const QString& folder, const QString& name, double seconds,
               const QStringList& soxOutputOptions) {
    const QString path = folder + u'/' + name;
    QDir().mkpath(QFileInfo(path).path());
    // A failure is only logged; the path is returned either way.
    if (!MakeTone(path, soxOutputOptions, seconds)) qWarning("cannot make %s", qPrintable(path));
    return path;
}

bool MakeSilence(const QString& path, const QStringList& soxOutputOptions, double seconds) {
    QStringList arguments{QStringLiteral("-n")};
    // Trimming the first `seconds` of the endless null input leaves silence of exactly that
    // length.
    arguments << soxOutputOptions << QStringLiteral("--no-glob") << path << QStringLiteral("trim")
              << QStringLiteral("0") << QString::number(seconds);
    return RunTool(QStringLiteral("sox"), arguments) == 0;
}

int Mp3FrameSize(QByteArrayView mp3) {
    static constexpr int kBitrates[2][16] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
    static constexpr int kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    // After the 0xFF byte, the mask keeps the remaining sync bits and the two layer bits; 0xE2
    // requires every sync bit set and layer III.
    if (mp3.size() < 4 || quint8(mp3[0]) != 0xFF || (quint8(mp3[1]) & 0xE6) != 0xE2) return 0;
    const int version = (quint8(mp3[1]) >> 3) & 3;
    const int rateIndex = (quint8(mp3[2]) >> 2) & 3;
    // Version 1 and rate index 3 are reserved in the MPEG audio header; their rate would be 0 and
    // divide by zero below.
    if (version == 1 || rateIndex == 3) return 0;
    const bool mpeg1 = version == 3;
    const int kbps = kBitrates[mpeg1][quint8(mp3[2]) >> 4];
    const int rate = kRates[version][rateIndex];
    // Layer III frames hold 1152 samples in MPEG-1 and 576 otherwise, hence 144000 or 72000, and
    // the padding bit adds one byte. For MPEG-1 at 128 kbps, 44100 Hz, no padding: 144000 * 128 /
    // 44100 = 417 bytes in integer division.
    return (mpeg1 ? 144000 : 72000) * kbps / rate + ((quint8(mp3[2]) >> 1) & 1);
}

QByteArray WithoutInfoFrame(QByteArray mp3) {
    const int size = Mp3FrameSize(mp3);
    const bool mpeg1 = ((quint8(mp3.size() > 1 ? mp3[1] : 0) >> 3) & 3) == 3;
    const bool mono = (quint8(mp3.size() > 3 ? mp3[3] : 0) >> 6) == 3;
    // The Info tag follows the 4-byte header and the side information, whose size depends on
    // version and on channel mode 3 (mono). For MPEG-1 stereo the tag is looked for at byte 36.
    const int tagAt = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    // Only a first frame carrying "Info" is dropped. A stream that starts with audio, or has no
    // valid header (size 0), is returned unchanged.
    if (size > 0 && mp3.size() >= tagAt + 4 && mp3.sliced(tagAt).startsWith("Info"))
        mp3.remove(0, size);
    return mp3;
}

qint64 DecodedFrames(const QString& path) {
    QByteArray samples;
    if (!RunSucceeds(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-i", path, "-ac", "1", "-f", "s16le", "-"}, &samples))
        return -1;
    // FFmpeg is asked for mono 16-bit samples, so each frame is two bytes: one second at 44100 Hz
    // gives 88200 bytes, or 44100 frames.
    return samples.size() / 2;
}

qint64 SoxFrames(const QString& path) {
    QByteArray count;
    if (!RunSucceeds(QStringLiteral("sox"), {"--i", "-s", path}, &count)) return -1;
    bool ok = false;
    const qint64 frames = count.trimmed().toLongLong(&ok);
    return ok ? frames : -1;
}

AudioFacts DescribeAudio(const QString& path) {
    QByteArray description;
    // The exit code is not checked, because FFmpeg gets no output file and only the description it
    // writes to standard error is used.
    RunTool(QStringLiteral("ffmpeg"), {QStringLiteral("-hide_banner"), QStringLiteral("-i"), path},
            &description);
    const QString text = QString::fromUtf8(description);
    AudioFacts facts;
    static const QRegularExpression audio(
        QStringLiteral("Audio: (\\w+).*?, (\\d+) Hz, (\\w+)[^\\n]*?(?:, (\\d+) kb/s)?\\s*$"),
        QRegularExpression::MultilineOption);
    // Only the first audio line matches. "Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s" gives mp3,
    // 44100, 2 channels and 128 kbps; a line with no bitrate leaves it at 0.
    if (const auto m = audio.match(text); m.hasMatch()) {
        facts.codec = m.captured(1);
        facts.sampleRate = m.captured(2).toInt();
        const QString layout = m.captured(3);
        facts.channels = layout == QStringLiteral("stereo") ? 2
                         : layout == QStringLiteral("mono") ? 1
                                                            : layout.toInt();
        facts.bitrateKbps = m.captured(4).toInt();
    }
    static const QRegularExpression duration(QStringLiteral("Duration: (\\d+):(\\d+):([\\d.]+)"));
    if (const auto m = duration.match(text); m.hasMatch())
        facts.seconds =
            m.captured(1).toInt() * 3600 + m.captured(2).toInt() * 60 + m.captured(3).toDouble();
    return facts;
}

bool MakeCutWave(const QString& path, double heldSeconds, double promisedSeconds, bool rf64) {
    constexpr int kRate = 8000;
    constexpr int kFrameBytes = 2;  // 16-bit mono
    constexpr qsizetype kChunkHeaderBytes = 8;
    constexpr qint64 kHeaderSearchBytes = 4096;
    const QString tone = QStringLiteral("sine=frequency=440:duration=%1").arg(promisedSeconds);
    QStringList make{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", tone};
    make << "-ar" << QString::number(kRate) << "-c:a"
         << "pcm_s16le";
    if (rf64)
        make << "-rf64"
             << "always";
    if (!RunMaking(make << kOutputMark, path)) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) return false;
    // FFmpeg writes the whole promised tone first, so the header sizes describe promisedSeconds.
    // The data chunk's ID is then searched for in the first 4096 bytes.
    const qsizetype data = file.read(kHeaderSearchBytes).indexOf("data");
    if (data < 0) return false;
    // Keeps the chunk's 8-byte header and cuts the samples after heldSeconds, leaving the promised
    // sizes in place. For example, holding 0.5 s with the ID at byte 36 leaves 36 + 8 + 4000 * 2 =
    // 8044 bytes.
    return file.resize(data + kChunkHeaderBytes +
                       static_cast<qsizetype>(std::lround(heldSeconds * kRate)) * kFrameBytes);
}

std::optional<double> SecondsOf(const QString& path) {
    const std::optional<AudioLength> length = MeasureLength(path);
    return length ? std::optional<double>(length->seconds) : std::nullopt;
}

Expected<SourceFacts> FactsOf(const QString& path) {
    const Expected<SourceFile> source = SourceFile::Open(path);
    // A source that cannot be opened becomes a failure naming both the path and the reason.
    if (!source) return Fail(QStringLiteral("cannot read %1: %2").arg(path, source.Reason()));
    return ReadSourceFacts(*source);
}

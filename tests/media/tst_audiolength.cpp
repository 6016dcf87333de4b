// SPDX-License-Identifier: GPL-3.0-or-later
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <limits>

#include "media/audiolength.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// Every answer, however hostile the file, comes this fast.
constexpr qint64 kPromptMs = 1000;

// All ones in a 32-bit size field. RF64 writes this value in its RIFF and data sizes to send a
// reader to ds64. Here it also serves as a size that no chunk in these small files can really
// have.
constexpr quint32 kUnknownSize = 0xFFFFFFFF;
// Each chunk body is preceded by four bytes of id and four bytes of little-endian size.
constexpr qsizetype kChunkHeaderSize = 8;

// Builds a SoX command line that synthesizes a 440 Hz sine at half volume for `seconds`. The
// output options go right before kOutputMark, because SoX applies format options to the file that
// follows them.
QStringList SoxTone(double seconds, const QStringList& outputOptions) {
    return QStringList{"sox", "-n"} + outputOptions +
           QStringList{kOutputMark, "synth", QString::number(seconds), "sine", "440", "vol", "0.5"};
}

// Builds an FFmpeg command line that reads a 440 Hz sine from the lavfi source for `seconds`. It
// prints only errors, overwrites any existing output (-y), and places the codec and format options
// just before the output mark.
QStringList FfmpegTone(double seconds, const QStringList& outputOptions) {
    const QString tone = QStringLiteral("sine=frequency=440:duration=%1").arg(seconds);
    return QStringList{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", tone} + outputOptions +
           QStringList{kOutputMark};
}

// Writes a little-endian value in place. The caller must keep offset plus two bytes inside
// `bytes`, since nothing here checks the bounds.
void SetUInt16At(QByteArray& bytes, qsizetype offset, quint16 value) {
    qToLittleEndian(value, bytes.data() + offset);
}

// Same as above for four bytes; every caller here passes the offset of a size or count field it
// has already located.
void SetUInt32At(QByteArray& bytes, qsizetype offset, quint32 value) {
    qToLittleEndian(value, bytes.data() + offset);
}

// Reads the four little-endian bytes at `offset`, such as a chunk's size field four bytes past its
// id.
quint32 UInt32At(const QByteArray& bytes, qsizetype offset) {
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

// Builds one RIFF chunk whose size field may disagree with its body, so a forged header can claim
// sizes that its bytes do not have. resize() stretches a four-byte id to the eight-byte header,
// and the size then overwrites bytes 4 to 7. The pad byte follows the real body length, not
// `size`: a one-byte body gets a pad, while an odd declared size over a four-byte body gets none.
QByteArray Chunk(const QByteArray& id, const QByteArray& body, quint32 size) {
    QByteArray chunk = id;
    chunk.resize(kChunkHeaderSize);
    SetUInt32At(chunk, 4, size);
    chunk += body;
    if (body.size() % 2) chunk += '\0';
    return chunk;
}

// Honest chunk whose size field equals its body length; for example, the 16-byte fmt body gives
// size 16 and no pad byte.
QByteArray Chunk(const QByteArray& id, const QByteArray& body) {
    return Chunk(id, body, static_cast<quint32>(body.size()));
}

// The body of the first chunk called `id` in a WAV SoX or FFmpeg wrote.
QByteArray ChunkBody(const QByteArray& wave, const QByteArray& id) {
    // indexOf finds the id bytes anywhere in the file, which is enough for the plain layouts SoX
    // and FFmpeg write. A missing id gives an empty array. mid() stops at the end of the file if
    // the size field claims more than is there.
    const qsizetype at = wave.indexOf(id);
    if (at < 0) return {};
    return wave.mid(at + kChunkHeaderSize, UInt32At(wave, at + 4));
}

// The four dots are placeholders that SetUInt32At overwrites with `size`. The given chunks follow
// the 12-byte header directly.
QByteArray Riff(const QByteArray& chunks, quint32 size) {
    QByteArray riff("RIFF....WAVE");
    SetUInt32At(riff, 4, size);
    return riff + chunks;
}

// An RF64 file whose ds64 chunk gives the data size.
QByteArray Rf64(const QByteArray& fmt, const QByteArray& data, quint64 ds64DataSize) {
    // ds64 body of 28 bytes: a 64-bit RIFF size, a 64-bit data size, a 64-bit sample count and a
    // 32-bit table length. The last two are left at zero.
    QByteArray ds64(28, '\0');
    // The RIFF size inside ds64 gets the all-ones 32-bit value widened to 64 bits, not the true
    // file length.
    qToLittleEndian<quint64>(kUnknownSize, ds64.data());
    qToLittleEndian<quint64>(ds64DataSize, ds64.data() + 8);
    QByteArray rf64("RF64....WAVE");
    // The 32-bit RIFF size and the data chunk size both hold all ones, which points a reader to
    // ds64. The data chunk still carries m_data's real bytes, so only ds64DataSize lies about its
    // length.
    SetUInt32At(rf64, 4, kUnknownSize);
    return rf64 + Chunk("ds64", ds64) + Chunk("fmt ", fmt) + Chunk("data", data, kUnknownSize);
}

// The seconds FFmpeg decodes from the file: what a player would play.
std::optional<double> DecodedSeconds(const QString& path) {
    // The rate comes from DescribeAudio because FFmpeg is given no -ar and so keeps the source
    // rate. Downmixing to one channel of s16le makes every sample two bytes. There is no answer
    // when the rate is not positive or FFmpeg fails.
    const int rate = DescribeAudio(path).sampleRate;
    QByteArray samples;
    if (rate <= 0 ||
        !RunSucceeds("ffmpeg", {"-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-"},
                     &samples))
        return std::nullopt;
    // For example, 32000 bytes of output at 8000 Hz give 32000 / 2 / 8000 = 2.0 s.
    constexpr int kSampleBytes = 2;
    return static_cast<double>(samples.size()) / kSampleBytes / rate;
}

// The length SecondsOf returned, if any, together with the wall time that single call took.
struct Measured {
    std::optional<double> seconds;
    qint64 milliseconds = 0;
};

// Times exactly one SecondsOf call on the path. Every check against kPromptMs therefore covers the
// whole answer for one file.
Measured Measure(const QString& path) {
    QElapsedTimer timer;
    timer.start();
    Measured measured;
    measured.seconds = SecondsOf(path);
    measured.milliseconds = timer.elapsed();
    return measured;
}

// Formats a length with six decimals, or "nothing" when none came back, for use in failure
// messages.
QString Describe(const std::optional<double>& seconds) {
    return seconds ? QString::number(*seconds, 'f', 6) : QStringLiteral("nothing");
}

// Each value selects one forged WAV layout built in hostileWaveHeaders; the answer each must
// produce is set in hostileWaveHeaders_data.
enum class HostileWave {
    Rf64NegativeDataSize,
    Rf64DataSizeWrapsToZero,
    Rf64DataSizeOverflowsSigned,
    Rf64DataSizeAllOnes,
    EverySizeUnknown,
    JunkOfUnknownSizeBeforeData,
    JunkSizeOverflowsThe32Bits,
    ManyEmptyChunks,
    ManyOddChunks,
    MoreChunksThanAnyFile,
};

// How a compressed WAV is altered after it is written: left alone, fact renamed away, fact count
// set to all ones, or the data cut short.
enum class AdpcmChange { None, NoFact, FactUnknown, CutInData };

// How an MPEG file is altered after it is written: left alone, its Xing frame removed, random
// bytes inserted, or its tail chopped.
enum class MpegChange { None, DropXingFrame, GarbageInside, ShortLastFrame };

}  // namespace

// QTest::addColumn and QFETCH need these types registered with the meta-type system.
Q_DECLARE_METATYPE(HostileWave)
Q_DECLARE_METATYPE(AdpcmChange)
Q_DECLARE_METATYPE(MpegChange)
Q_DECLARE_METATYPE(std::optional<double>)

class TestAudioLength : public QObject {
    Q_OBJECT
  private slots:
    // QtTest runs initTestCase once first. It then calls each x_data slot to build a table of rows
    // and runs the matching x slot once per row.
    void initTestCase();
    void hostileWaveHeaders_data();
    void hostileWaveHeaders();
    void otherFormats_data();
    void otherFormats();
    void adpcmWaves_data();
    void adpcmWaves();
    void pcmWaveWithWrongBlockAlign_data();
    void pcmWaveWithWrongBlockAlign();
    void mpegFrames_data();
    void mpegFrames();
    void notAudio_data();
    void notAudio();
    void hourLongMp3IsQuick();
    void mutatedFilesAnswerPromptly_data();
    void mutatedFilesAnswerPromptly();

  private:
    // Every file lives in the temporary directory, which QTemporaryDir removes along with the test
    // object.
    QString PathFor(const QString& name) const { return m_dir.filePath(name); }

    // Checked valid in initTestCase before any file is written into it.
    QTemporaryDir m_dir;
    // The fmt and data bodies of a real 2 s, 8 kHz, mono, 16-bit tone. initTestCase fills them,
    // and every hostile WAV reuses them so each forged file carries the same genuine audio.
    QByteArray m_fmt;
    QByteArray m_data;
};

namespace {

// 2 s at 8 kHz in mono 16-bit is 16000 samples, or 32000 bytes of data.
constexpr double kHostileSeconds = 2.0;
constexpr int kHostileRate = 8000;

}  // namespace

// Makes one real WAV with SoX and lifts its fmt and data bodies out of it. The size checks stop
// the run early if SoX wrote another layout, such as an fmt body longer than the plain 16 bytes or
// a different sample count.
void TestAudioLength::initTestCase() {
    QVERIFY(m_dir.isValid());
    const QString wave = PathFor("plain.wav");
    QVERIFY(RunMaking(
        SoxTone(kHostileSeconds, {"-r", QString::number(kHostileRate), "-c", "1", "-b", "16"}),
        wave));
    const QByteArray bytes = FileBytes(wave);
    m_fmt = ChunkBody(bytes, "fmt ");
    m_data = ChunkBody(bytes, "data");
    QCOMPARE(m_fmt.size(), 16);
    // 2 s × 8000 Hz × 2 bytes = 32000 bytes.
    QCOMPARE(m_data.size(), qsizetype(kHostileSeconds * kHostileRate * 2));
}

// --- WAV chunk walks that a header tries to send round in circles -----------

void TestAudioLength::hostileWaveHeaders_data() {
    QTest::addColumn<HostileWave>("hostile");
    QTest::addColumn<std::optional<double>>("expected");

    // `whole` means the forged header must not hide the 2 s of audio; `nothing` means no length
    // may come back at all.
    const std::optional<double> whole(kHostileSeconds);
    const std::optional<double> nothing;
    // A ds64 data size that is negative when read as a signed 64-bit number must not stop the 2 s
    // from being found.
    QTest::newRow("rf64, ds64 data size negative") << HostileWave::Rf64NegativeDataSize << whole;
    QTest::newRow("rf64, ds64 data size wraps the offset to 0")
        << HostileWave::Rf64DataSizeWrapsToZero << whole;
    QTest::newRow("rf64, ds64 data size past the signed range")
        << HostileWave::Rf64DataSizeOverflowsSigned << whole;
    QTest::newRow("rf64, ds64 data size all ones") << HostileWave::Rf64DataSizeAllOnes << whole;
    // The fmt chunk claims the whole file, so no data chunk can follow it.
    QTest::newRow("0xFFFFFFFF as every size") << HostileWave::EverySizeUnknown << nothing;
    QTest::newRow("junk of unknown size before the data")
        << HostileWave::JunkOfUnknownSizeBeforeData << nothing;
    QTest::newRow("junk size that overflows 32 bits with its pad byte")
        << HostileWave::JunkSizeOverflowsThe32Bits << nothing;
    // Each empty chunk takes 8 bytes, so 100k of them push the data 800000 bytes into the file,
    // and the full 2 s must still come back.
    QTest::newRow("100k empty chunks before the data") << HostileWave::ManyEmptyChunks << whole;
    // Each odd chunk takes 8 + 1 + 1 pad = 10 bytes. A walk that ignored the pad would fall one
    // byte out of step after the first chunk and never reach the data.
    QTest::newRow("100k odd chunks before the data") << HostileWave::ManyOddChunks << whole;
    // 1.1M empty chunks fill 8.8 MB. Together with the 100k rows, this requires the walk to give
    // up somewhere between 100k and 1.1M chunks and return no length.
    QTest::newRow("more chunks than the walk takes")
        << HostileWave::MoreChunksThanAnyFile << nothing;
}

void TestAudioLength::hostileWaveHeaders() {
    QFETCH(HostileWave, hostile);
    QFETCH(std::optional<double>, expected);

    // The chunk counts used by the ManyEmptyChunks, ManyOddChunks and MoreChunksThanAnyFile rows.
    constexpr int kManyChunks = 100'000;
    constexpr int kTooManyChunks = 1'100'000;
    // Honest fmt and data chunks, shared by the RIFF cases that only forge what lies between them.
    const QByteArray fmt = Chunk("fmt ", m_fmt);
    const QByteArray data = Chunk("data", m_data);
    QByteArray bytes;
    switch (hostile) {
        case HostileWave::Rf64NegativeDataSize:
            // quint64(-8) is 2^64 − 8, which reads as −8 when taken as signed.
            bytes = Rf64(m_fmt, m_data, quint64(-8));
            break;
        case HostileWave::Rf64DataSizeWrapsToZero: {
            // The data body starts after the RF64 header, ds64 and fmt.
            const quint64 dataBody = 12 + 36 + 24 + 8;
            // 12 bytes of RF64 header, 8 + 28 of ds64, 8 + 16 of fmt and 8 of data header make 80.
            // Offset 80 plus a size of 2^64 − 80 therefore wraps a 64-bit sum to exactly 0.
            bytes = Rf64(m_fmt, m_data, quint64(0) - dataBody);
            // Confirms the 80 by locating the data body. If the chunk layout ever changes, the row
            // still tests a wrap to zero instead of silently testing some other value.
            QCOMPARE(bytes.indexOf("data") + kChunkHeaderSize, qsizetype(dataBody));
            break;
        }
        case HostileWave::Rf64DataSizeOverflowsSigned:
            // 2^63 is the smallest value that turns negative as a signed 64-bit integer.
            bytes = Rf64(m_fmt, m_data, quint64(1) << 63);
            break;
        case HostileWave::Rf64DataSizeAllOnes:
            // 2^64 − 1, the largest value a 64-bit size can hold.
            bytes = Rf64(m_fmt, m_data, ~quint64(0));
            break;
        case HostileWave::EverySizeUnknown:
            // The fmt chunk claims 0xFFFFFFFF bytes, so a walk that trusts it jumps past the end
            // of the file and never reaches data.
            bytes = Riff(Chunk("fmt ", m_fmt, kUnknownSize) + Chunk("data", m_data, kUnknownSize),
                         kUnknownSize);
            break;
        case HostileWave::JunkOfUnknownSizeBeforeData:
            // The junk chunk claims all ones but holds four bytes, so the data chunk sits hidden
            // behind a size that points past the end of the file.
            bytes = Riff(fmt + Chunk("junk", "abcd", kUnknownSize) + data, kUnknownSize);
            break;
        case HostileWave::JunkSizeOverflowsThe32Bits:
            // 0xFFFFFFFD is odd, so with its pad it becomes 0xFFFFFFFE, and adding the 8-byte
            // header gives 0x100000006. A walk adding these in 32 bits would move only 6 bytes
            // ahead instead of past the end.
            bytes = Riff(fmt + Chunk("junk", "abcd", kUnknownSize - 2) + data, kUnknownSize);
            break;
        case HostileWave::ManyEmptyChunks:
            // The empty chunk is built once and its 8 bytes repeated, which keeps building the
            // file cheap.
            bytes = Riff(fmt + Chunk("junk", {}).repeated(kManyChunks) + data, kUnknownSize);
            break;
        case HostileWave::ManyOddChunks:
            bytes = Riff(fmt + Chunk("junk", "x").repeated(kManyChunks) + data, kUnknownSize);
            break;
        case HostileWave::MoreChunksThanAnyFile:
            // Same empty chunk as ManyEmptyChunks, just eleven times as many.
            bytes = Riff(fmt + Chunk("junk", {}).repeated(kTooManyChunks) + data, kUnknownSize);
            break;
    }
    const QString path = PathFor("hostile.wav");
    QVERIFY(WriteBytes(path, bytes));

    // Promptness is checked on every row, including those that expect no length.
    const auto [seconds, milliseconds] = Measure(path);
    QVERIFY2(milliseconds <= kPromptMs, qPrintable(QString::number(milliseconds)));
    // Presence must match the row before any value is compared, so *seconds is only read when a
    // length was both expected and returned.
    QVERIFY2(seconds.has_value() == expected.has_value(), qPrintable(Describe(seconds)));
    // Forged headers surround the real 32000 data bytes, so the answer must be 2 s to within a
    // microsecond.
    if (expected) QVERIFY2(std::abs(*seconds - *expected) < 1e-6, qPrintable(Describe(seconds)));
}

// --- Formats read by libsndfile (and TagLib for what it cannot open) --------

void TestAudioLength::otherFormats_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("tolerance");

    // Every readable format must give 3 s to within 10 ms.
    constexpr double kSeconds = 3.0;
    constexpr double kWithin = 0.01;
    // 8 kHz mono; the rows that need a fixed sample width add -b 16.
    const QStringList tone{"-r", "8000", "-c", "1"};
    const struct {
        const char* name;
        QStringList options;
    } soxFormats[] = {
        {"x.au", tone},
        {"x.snd", tone},
        {"x.w64", tone},
        {"x.caf", tone},
        {"x.voc", tone},
        {"x.8svx", tone},
        {"x.sph", tone + QStringList{"-b", "16"}},
        {"x.nist", tone + QStringList{"-b", "16"}},
        {"x.sph", {"-r", "8000", "-c", "1", "-e", "u-law"}},
        {"x.avr", tone},
        {"x.sf", tone},
        {"x.ircam", tone},
        {"x.aiff", tone},
        {"x.aifc", tone},
        {"x.paf", tone},
        {"x.fap", tone},
        {"x.mat4", tone},
        {"x.mat5", tone},
        {"x.pvf", tone},
        // An instrument holds no rate of its own; readers take 44.1 kHz.
        {"x.xi", {"-r", "44100", "-c", "1"}},
        {"x.htk", tone},
        {"x.wve", tone},
        {"x.flac", {"-r", "44100", "-c", "2"}},
        {"x.ogg", {"-r", "44100", "-c", "2"}},
        {"x.au", {"-r", "44100", "-c", "2", "-e", "mu-law"}},
        {"x.caf", {"-r", "48000", "-c", "2", "-b", "24"}},
    };
    // Row names include the options because some file names, such as x.sph, x.au and x.caf, appear
    // twice with different settings.
    for (const auto& format : soxFormats) {
        QTest::addRow("sox %s %s", format.name, qPrintable(format.options.join(' ')))
            << QString(format.name) << SoxTone(kSeconds, format.options) << kSeconds << kWithin;
    }
    // libsndfile opens neither MAUD nor SoX's own 32-bit SPHERE files, whose
    // byte order field does not match their sample width: their length is
    // not known, and the converter's count of what it read stands in.
    QTest::newRow("sox x.sph -r 8000 -c 2, not read")
        << "x.sph" << SoxTone(kSeconds, {"-r", "8000", "-c", "2"}) << -1.0 << 0.0;
    // A negative seconds value marks a row where no length may come back; its tolerance is then
    // unused.
    QTest::newRow("sox x.maud, not read") << "x.maud" << SoxTone(kSeconds, tone) << -1.0 << 0.0;
    QTest::newRow("sox x.maud -r 11025 -c 2 -b 8, not read")
        << "x.maud" << SoxTone(kSeconds, {"-r", "11025", "-c", "2", "-b", "8"}) << -1.0 << 0.0;
    // Opus comes from FFmpeg, since every other row here is made by SoX.
    QTest::newRow("ffmpeg opus") << "x.opus" << FfmpegTone(kSeconds, {"-c:a", "libopus"})
                                 << kSeconds << kWithin;
    // SoX reads no MP4, and no reader of ours walks its atoms, whose sizes
    // no tag limit bounds: its length is not known (a negative length here).
    QTest::newRow("ffmpeg aac in m4a, not read")
        << "x.m4a" << FfmpegTone(kSeconds, {"-c:a", "aac"}) << -1.0 << 0.0;
}

void TestAudioLength::otherFormats() {
    QFETCH(QString, name);
    QFETCH(QStringList, command);
    QFETCH(double, seconds);
    QFETCH(double, tolerance);

    // Removing the file first means nothing left by an earlier row with the same name can be
    // measured in place of this row's output.
    const QString path = PathFor(name);
    QFile::remove(path);
    QVERIFY(RunMaking(command, path));
    const auto [measured, milliseconds] = Measure(path);
    QVERIFY2(milliseconds <= kPromptMs, qPrintable(QString::number(milliseconds)));
    // Rows marked with a negative length pass only when no answer comes back.
    if (seconds < 0) {
        QVERIFY2(!measured, qPrintable(Describe(measured)));
        return;
    }
    // The `measured &&` test makes a missing answer fail instead of dereferencing an empty
    // optional.
    QVERIFY2(measured && std::abs(*measured - seconds) <= tolerance,
             qPrintable(Describe(measured)));
}

// --- Compressed WAV -----------------------------------------------------------

void TestAudioLength::adpcmWaves_data() {
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("formatTag");
    QTest::addColumn<AdpcmChange>("change");
    QTest::addColumn<double>("seconds");

    // 27.8 s for the ADPCM tones, and 3 s for the GSM one.
    constexpr double kLong = 27.8;
    constexpr double kShort = 3.0;
    constexpr int kIma = 0x11, kMs = 0x02, kGsm = 0x31;
    const struct {
        const char* name;
        QStringList command;
        int tag;
        double seconds;
    } makers[] = {
        {"ffmpeg ima", FfmpegTone(kLong, {"-c:a", "adpcm_ima_wav"}), kIma, kLong},
        {"ffmpeg ms", FfmpegTone(kLong, {"-c:a", "adpcm_ms"}), kMs, kLong},
        {"ffmpeg ima stereo", FfmpegTone(kLong, {"-ac", "2", "-c:a", "adpcm_ima_wav"}), kIma,
         kLong},
        {"sox ima", SoxTone(kLong, {"-r", "44100", "-c", "2", "-e", "ima-adpcm"}), kIma, kLong},
        {"sox ms", SoxTone(kLong, {"-r", "44100", "-c", "2", "-e", "ms-adpcm"}), kMs, kLong},
        {"sox gsm", SoxTone(kShort, {"-r", "8000", "-c", "1", "-e", "gsm-full-rate"}), kGsm,
         kShort},
    };
    const struct {
        const char* name;
        AdpcmChange change;
    } changes[] = {
        {"as written", AdpcmChange::None},
        {"without fact", AdpcmChange::NoFact},
        {"fact of unknown count", AdpcmChange::FactUnknown},
        {"cut inside the data", AdpcmChange::CutInData},
    };
    // Crosses each maker with each change: six makers by four changes give 24 rows.
    for (const auto& maker : makers) {
        for (const auto& change : changes) {
            QTest::addRow("%s, %s", maker.name, change.name)
                << maker.command << maker.tag << change.change << maker.seconds;
        }
    }
}

void TestAudioLength::adpcmWaves() {
    QFETCH(QStringList, command);
    QFETCH(int, formatTag);
    QFETCH(AdpcmChange, change);
    QFETCH(double, seconds);

    // Decoders play whole blocks; a writer's fact count may stop inside the last.
    constexpr double kOneBlock = 0.05;
    // With the fact count gone or unusable, the length must match FFmpeg's decoded length to
    // within 1 ms.
    constexpr double kDecoderAgreement = 0.001;
    const QString path = PathFor("adpcm.wav");
    // A file left by the previous row must not be measured if the maker does not replace it.
    QFile::remove(path);
    QVERIFY(RunMaking(command, path));
    QByteArray bytes = FileBytes(path);
    // The format tag is the first field of the fmt body, 8 bytes past its id. Checking it proves
    // the encoder wrote the codec this row names.
    QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + bytes.indexOf("fmt ") + 8),
             quint16(formatTag));
    // indexOf takes the first occurrence of the id bytes; both must lie past offset 0, that is,
    // after the start of the RIFF header.
    const qsizetype fact = bytes.indexOf("fact");
    QVERIFY(fact > 0);
    const qsizetype data = bytes.indexOf("data");
    QVERIFY(data > 0);
    switch (change) {
        case AdpcmChange::None:
            break;
        case AdpcmChange::NoFact:
            // Renaming the id leaves an unknown chunk of the same size. The layout stays valid,
            // but the sample count is no longer labelled.
            bytes.replace(fact, 4, "junk");
            break;
        case AdpcmChange::FactUnknown:
            // The sample count is the first four bytes of the fact body. All ones there is far
            // more samples than the data can hold.
            SetUInt32At(bytes, fact + kChunkHeaderSize, kUnknownSize);
            break;
        // The declared data size is left unchanged. With a data size of 100000, the file keeps the
        // 8-byte header plus 40000 bytes, so the chunk claims more than the file has.
        case AdpcmChange::CutInData:
            // Two fifths of the data, then a block cut short.
            bytes.truncate(data + kChunkHeaderSize + UInt32At(bytes, data + 4) * 2 / 5);
            break;
    }
    QVERIFY(WriteBytes(path, bytes));
    // Once the tail is cut, the expected length becomes whatever FFmpeg decodes instead of the
    // full tone.
    if (change == AdpcmChange::CutInData) {
        const std::optional<double> decoded = DecodedSeconds(path);
        QVERIFY(decoded);
        seconds = *decoded;
    }

    const auto [measured, milliseconds] = Measure(path);
    QVERIFY2(milliseconds <= kPromptMs, qPrintable(QString::number(milliseconds)));
    // Within one block of the expected length; the message shows both the measured and the
    // expected figures.
    QVERIFY2(measured && std::abs(*measured - seconds) <= kOneBlock,
             qPrintable(Describe(measured) + " of " + QString::number(seconds)));
    // Without a count in fact, what the blocks hold is just what decoders play.
    if (change == AdpcmChange::NoFact || change == AdpcmChange::FactUnknown) {
        const std::optional<double> decoded = DecodedSeconds(path);
        QVERIFY(decoded);
        QVERIFY2(std::abs(*measured - *decoded) <= kDecoderAgreement,
                 qPrintable(Describe(measured) + " decoded " + QString::number(*decoded)));
    }
}

// --- PCM WAV with a block align that does not fit its samples ------------------

void TestAudioLength::pcmWaveWithWrongBlockAlign_data() {
    QTest::addColumn<QStringList>("soxOptions");
    QTest::addColumn<int>("blockAlign");

    const QStringList sixteen{"-r", "8000", "-c", "2", "-b", "16"};
    const QStringList twentyFour{"-r", "8000", "-c", "2", "-b", "24", "-t", "wavpcm"};
    // Correct block align for 16-bit stereo is 2 × 2 = 4, so 0, 8 and 2 all disagree with the
    // samples.
    QTest::newRow("16-bit, block align 0") << sixteen << 0;
    QTest::newRow("16-bit, block align doubled") << sixteen << 8;
    QTest::newRow("16-bit, block align halved") << sixteen << 2;
    // 24-bit stereo packs into 2 × 3 = 6 bytes per frame, while 8 is what 32-bit containers would
    // need.
    QTest::newRow("24-bit, block align of a 32-bit container") << twentyFour << 8;
    QTest::newRow("24-bit, block align 0") << twentyFour << 0;
}

void TestAudioLength::pcmWaveWithWrongBlockAlign() {
    QFETCH(QStringList, soxOptions);
    QFETCH(int, blockAlign);

    // Two minutes of silence, so a length derived from a wrong block align would miss by whole
    // seconds.
    constexpr double kSeconds = 120.0;
    const QString path = PathFor("aligned.wav");
    QFile::remove(path);
    QVERIFY(MakeSilence(path, soxOptions, kSeconds));
    QByteArray bytes = FileBytes(path);
    const qsizetype fmt = bytes.indexOf("fmt ");
    // Tag 1 is WAVE_FORMAT_PCM. Checking it ensures the block align is the only thing wrong with
    // the header.
    QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + fmt + 8), quint16(1));
    // Block align sits 12 bytes into the fmt body, after the 2-byte tag, 2-byte channel count,
    // 4-byte rate and 4-byte byte rate.
    SetUInt16At(bytes, fmt + 8 + 12, static_cast<quint16>(blockAlign));
    QVERIFY(WriteBytes(path, bytes));

    const auto [measured, milliseconds] = Measure(path);
    QVERIFY2(milliseconds <= kPromptMs, qPrintable(QString::number(milliseconds)));
    // The length must still be 120 s within 0.1 ms, so it cannot depend on the altered field.
    QVERIFY2(measured && std::abs(*measured - kSeconds) < 1e-4, qPrintable(Describe(measured)));
}

// --- MP3 and its kin: frames counted one by one ---------------------------------

void TestAudioLength::mpegFrames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<MpegChange>("change");
    QTest::addColumn<QByteArray>("mark");  // bytes the file must hold; "!" first: must not
    QTest::addColumn<double>("toneTolerance");
    QTest::addColumn<bool>("decodersAgree");

    // Must equal kSeconds in mpegFrames, which compares every row against it.
    constexpr double kSeconds = 3.6;
    // An MP3 keeps its encoder's delay and up to a frame of padding.
    constexpr double kNear = 0.08;
    // The encoder's delay and padding (1105 samples and up to a frame) come
    // to 0.14 s and more at 8 kHz.
    constexpr double kLowRate = 0.3;
    const QStringList cd{"-r", "44100", "-c", "2"};
    const QStringList vbr = cd + QStringList{"-C", "-2"};
    const QStringList cbr = cd + QStringList{"-C", "128"};
    const QStringList ffmpegVbr{"-ac", "2", "-c:a", "libmp3lame", "-q:a", "2"};
    // CBR from SoX, with no mark required.
    QTest::newRow("sox cbr 128") << "a.mp3" << SoxTone(kSeconds, cbr) << MpegChange::None
                                 << QByteArray() << kNear << true;
    QTest::newRow("sox vbr V2") << "b.mp3" << SoxTone(kSeconds, vbr) << MpegChange::None
                                << QByteArray("Xing") << kNear << true;
    // Same encoding as b.mp3, then the first frame is removed; "!Xing" confirms the removal took.
    QTest::newRow("sox vbr V2 without its xing frame")
        << "c.mp3" << SoxTone(kSeconds, vbr) << MpegChange::DropXingFrame << QByteArray("!Xing")
        << kNear << true;
    QTest::newRow("ffmpeg vbr q2 with id3v2 and id3v1")
        << "d.mp3"
        << FfmpegTone(kSeconds,
                      ffmpegVbr + QStringList{"-write_id3v1", "1", "-metadata", "title=Tone"})
        << MpegChange::None << QByteArray("Xing") << kNear << true;
    QTest::newRow("ffmpeg vbr q2 written without xing")
        << "e.mp3" << FfmpegTone(kSeconds, ffmpegVbr + QStringList{"-write_xing", "0"})
        << MpegChange::None << QByteArray("!Xing") << kNear << true;
    // Decoders lose a few frames more than the walk, whose bit reservoir broke.
    QTest::newRow("sox vbr with garbage between frames")
        << "f.mp3" << SoxTone(kSeconds, vbr) << MpegChange::GarbageInside << QByteArray("Xing")
        << kNear << false;
    QTest::newRow("sox cbr with its last frame cut short")
        << "g.mp3" << SoxTone(kSeconds, cbr) << MpegChange::ShortLastFrame << QByteArray() << kNear
        << true;
    QTest::newRow("mpeg-2 layer III, 22.05 kHz mono")
        << "h.mp3" << SoxTone(kSeconds, {"-r", "22050", "-c", "1", "-C", "48"}) << MpegChange::None
        << QByteArray() << kNear << true;
    QTest::newRow("mpeg-2.5 layer III, 8 kHz mono")
        << "i.mp3" << SoxTone(kSeconds, {"-r", "8000", "-c", "1", "-C", "16"}) << MpegChange::None
        << QByteArray() << kLowRate << true;
    QTest::newRow("layer II") << "j.mp2" << SoxTone(kSeconds, cd) << MpegChange::None
                              << QByteArray() << kNear << true;
    // MPEG layer II written into a file named .mp3, so the length cannot rest on the extension.
    QTest::newRow("layer II named mp3")
        << "k.mp3" << FfmpegTone(kSeconds, {"-c:a", "mp2", "-f", "mp2"}) << MpegChange::None
        << QByteArray() << kNear << true;
}

void TestAudioLength::mpegFrames() {
    QFETCH(QString, name);
    QFETCH(QStringList, command);
    QFETCH(MpegChange, change);
    QFETCH(QByteArray, mark);
    QFETCH(double, toneTolerance);
    QFETCH(bool, decodersAgree);

    constexpr double kSeconds = 3.6;
    // How far the measured length may stray from FFmpeg's decode in rows where decodersAgree is
    // true.
    constexpr double kAgreement = 0.08;
    constexpr qsizetype kGarbageSize = 3000;
    const QString path = PathFor(name);
    // Removes a leftover from an earlier row so RunMaking writes this row's file afresh.
    QFile::remove(path);
    QVERIFY(RunMaking(command, path));
    switch (change) {
        case MpegChange::None:
            break;
        case MpegChange::DropXingFrame: {
            // The first frame holds the Xing header; cut exactly that frame off.
            QByteArray bytes = FileBytes(path);
            // Searching back from the Xing tag for a 0xFF byte finds that frame's sync. The next
            // frame is the next place its first two header bytes recur after the tag, and
            // everything in between is removed.
            const qsizetype xing = bytes.indexOf("Xing");
            QVERIFY(xing > 0);
            const qsizetype frame = bytes.lastIndexOf(char(0xFF), xing);
            const qsizetype next = bytes.indexOf(bytes.mid(frame, 2), xing);
            QVERIFY(frame >= 0 && next > xing);
            bytes.remove(frame, next - frame);
            QVERIFY(WriteBytes(path, bytes));
            break;
        }
        case MpegChange::GarbageInside: {
            QByteArray bytes = FileBytes(path);
            // Seed 7 makes the garbage identical on every run, so a failure repeats.
            QRandomGenerator random(7);
            QByteArray garbage(kGarbageSize, '\0');
            for (char& byte : garbage) byte = static_cast<char>(random.bounded(256));
            // Inserting mid-file leaves good frames on both sides of the random bytes.
            bytes.insert(bytes.size() / 2, garbage);
            QVERIFY(WriteBytes(path, bytes));
            break;
        }
        case MpegChange::ShortLastFrame: {
            QByteArray bytes = FileBytes(path);
            // Chopping 100 bytes cuts into the last frame, which at 128 kbit/s and 44.1 kHz is
            // about 418 bytes long.
            bytes.chop(100);
            QVERIFY(WriteBytes(path, bytes));
            break;
        }
    }
    const QByteArray bytes = FileBytes(path);
    // A leading "!" means the rest of the mark must be absent, a plain mark must be present, and
    // an empty one is not checked.
    if (mark.startsWith('!'))
        QVERIFY(!bytes.contains(mark.mid(1)));
    else if (!mark.isEmpty())
        QVERIFY(bytes.contains(mark));

    const auto [measured, milliseconds] = Measure(path);
    QVERIFY2(milliseconds <= kPromptMs, qPrintable(QString::number(milliseconds)));
    // FFmpeg's decode is required in every row, even where decodersAgree is false, because the
    // message prints it.
    const std::optional<double> decoded = DecodedSeconds(path);
    QVERIFY(decoded);
    const QString figures = Describe(measured) + " decoded " + QString::number(*decoded);
    QVERIFY2(measured && std::abs(*measured - kSeconds) <= toneTolerance, qPrintable(figures));
    // Skipped for the garbage row, where decoders drop more frames than the walk does.
    if (decodersAgree) QVERIFY2(std::abs(*measured - *decoded) <= kAgreement, qPrintable(figures));
}

// --- Files that hold no audio at all --------------------------------------------

void TestAudioLength::notAudio_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");

    // Seed 42 makes the same 256 KiB of noise on every run.
    QRandomGenerator random(42);
    QByteArray noise(256 * 1024, '\0');
    for (char& byte : noise) byte = static_cast<char>(random.bounded(256));
    // One MPEG frame header, then words where the next frame should be.
    const QByteArray lonelyHeader = QByteArray::fromHex("fffb9064") + QByteArray(2000, 'w');

    // 99 lines of text under an .mp3 name.
    QTest::newRow("text named mp3") << "words.mp3" << QByteArray("just some words\n").repeated(99);
    QTest::newRow("noise named mp3") << "noise.mp3" << noise;
    QTest::newRow("noise named au") << "noise.au" << noise;
    QTest::newRow("noise named caf") << "noise.caf" << noise;
    QTest::newRow("one frame header then words") << "lonely.mp3" << lonelyHeader;
    // An ID3v2 header whose size claims far more than the 64 bytes that follow it.
    QTest::newRow("an id3v2 tag larger than the file")
        << "tagonly.mp3" << QByteArray::fromHex("4944330300007f7f7f7f") + QByteArray(64, 'x');
    // 100000 zero bytes contain no frame sync.
    QTest::newRow("zero bytes named mp3") << "zeros.mp3" << QByteArray(100000, '\0');
    // The length 12 is passed because the NUL bytes of the size field would otherwise end the
    // string after "RIFF". The file is a RIFF header of size zero with no chunks.
    QTest::newRow("RIFF header only") << "head.wav" << QByteArray("RIFF\0\0\0\0WAVE", 12);
}

void TestAudioLength::notAudio() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);

    const QString path = PathFor(name);
    QVERIFY(WriteBytes(path, content));
    const auto [measured, milliseconds] = Measure(path);
    QVERIFY2(milliseconds <= kPromptMs, qPrintable(QString::number(milliseconds)));
    // Every row must give no length at all, and must give it promptly.
    QVERIFY2(!measured, qPrintable(Describe(measured)));
}

// --- Cost per file --------------------------------------------------------------

void TestAudioLength::hourLongMp3IsQuick() {
    // 60 copies of a 60 s file make the hour.
    constexpr int kMinutes = 60;
    constexpr double kMinuteSeconds = 60.0;
    constexpr qint64 kMaxMilliseconds = 100;
    const QString minute = PathFor("minute.mp3");
    // Written with neither a Xing frame nor an ID3v2 tag, so the file holds nothing but frames and
    // can be repeated end to end.
    QVERIFY(RunMaking(FfmpegTone(kMinuteSeconds, {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k",
                                                  "-write_xing", "0", "-id3v2_version", "0"}),
                      minute));
    const std::optional<double> minuteSeconds = SecondsOf(minute);
    // The minute itself is checked first, to within 80 ms.
    QVERIFY(minuteSeconds && std::abs(*minuteSeconds - kMinuteSeconds) < 0.08);
    // Frames stand alone, so an hour of them is the minute sixty times over.
    const QString hour = PathFor("hour.mp3");
    // At 128 kbit/s, 16000 bytes per second over an hour comes to about 57.6 MB.
    QVERIFY(WriteBytes(hour, FileBytes(minute).repeated(kMinutes)));

    // Keeps the fastest of three runs, so a single slow run caused by other load does not fail the
    // test.
    qint64 fastest = std::numeric_limits<qint64>::max();
    std::optional<double> hourSeconds;
    for (int attempt = 0; attempt < 3; ++attempt) {
        QElapsedTimer timer;
        timer.start();
        hourSeconds = SecondsOf(hour);
        fastest = std::min(fastest, timer.elapsed());
    }
    qInfo("an hour of 128 kbit/s MP3 (%lld bytes) measured in %lld ms",
          static_cast<long long>(QFileInfo(hour).size()), fastest);
    QVERIFY(hourSeconds);
    // The hour must be exactly sixty times the minute, to within 1 µs, because the same frames
    // repeat.
    QVERIFY2(std::abs(*hourSeconds - kMinutes * *minuteSeconds) < 1e-6,
             qPrintable(Describe(hourSeconds)));
    // 100 ms for the whole hour, far tighter than kPromptMs.
    QVERIFY2(fastest < kMaxMilliseconds, qPrintable(QString::number(fastest)));
}

// --- Damaged headers from a fixed seed ------------------------------------------

void TestAudioLength::mutatedFilesAnswerPromptly_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("command");

    // Each format is made as a 1 s tone; the damage then lands in its first 200 bytes, where its
    // headers lie.
    QTest::newRow("wav") << "m.wav" << SoxTone(1.0, {"-r", "8000", "-c", "2", "-b", "16"});
    QTest::newRow("wav ima") << "m-ima.wav"
                             << SoxTone(1.0, {"-r", "8000", "-c", "2", "-e", "ima-adpcm"});
    QTest::newRow("rf64") << "m-rf64.wav" << FfmpegTone(1.0, {"-rf64", "always"});
    QTest::newRow("mp3") << "m.mp3"
                         << FfmpegTone(1.0, {"-c:a", "libmp3lame", "-q:a", "2", "-metadata",
                                             "title=Tone"});
    QTest::newRow("au") << "m.au" << SoxTone(1.0, {"-r", "8000", "-c", "1"});
    QTest::newRow("flac") << "m.flac" << SoxTone(1.0, {"-r", "8000", "-c", "1"});
    QTest::newRow("maud") << "m.maud" << SoxTone(1.0, {"-r", "8000", "-c", "2"});
    QTest::newRow("sph") << "m.sph" << SoxTone(1.0, {"-r", "8000", "-c", "2"});
}

void TestAudioLength::mutatedFilesAnswerPromptly() {
    QFETCH(QString, name);
    QFETCH(QStringList, command);

    // 150 damaged copies per row, each with 1 to kMaxFlips changed bytes placed within the first
    // kHeaderBytes.
    constexpr int kMutations = 150;
    constexpr int kHeaderBytes = 200;
    constexpr int kMaxFlips = 8;
    const QString original = PathFor(name);
    QVERIFY(RunMaking(command, original));
    const QByteArray bytes = FileBytes(original);
    // The file must be longer than the damaged region, so the mutated bytes never fall past its
    // end.
    QVERIFY(bytes.size() > kHeaderBytes);
    // Seed 1234 restarts for each row, so every run makes the same 150 files and a failing
    // mutation number can be reproduced.
    QRandomGenerator random(1234);
    const QString path = PathFor("mutated-" + name);
    for (int mutation = 0; mutation < kMutations; ++mutation) {
        QByteArray mutated = bytes;
        // bounded(8) yields 0 to 7, so between 1 and 8 bytes change.
        const int flips = 1 + random.bounded(kMaxFlips);
        for (int flip = 0; flip < flips; ++flip) {
            const int at = random.bounded(kHeaderBytes);
            // Bytes of 0x00 and 0xFF make the sizes that walks trip over.
            const int kind = random.bounded(3);
            // Two of the three kinds force 0x00 or 0xFF, and the third writes a random byte.
            mutated[at] = kind == 0 ? char(0) : kind == 1 ? char(0xFF) : char(random.bounded(256));
        }
        // One file in four is also cut to a random length below its size, which may be zero bytes.
        if (random.bounded(4) == 0) mutated.truncate(random.bounded(mutated.size()));
        QVERIFY(WriteBytes(path, mutated));
        const auto [seconds, milliseconds] = Measure(path);
        // The message names the mutation number, which together with the fixed seed finds the file
        // again.
        QVERIFY2(milliseconds <= kPromptMs,
                 qPrintable(QStringLiteral("mutation %1: %2 ms").arg(mutation).arg(milliseconds)));
        // A damaged file may give no length, but any length it does give must be finite and not
        // negative.
        if (seconds)
            QVERIFY2(std::isfinite(*seconds) && *seconds >= 0, qPrintable(Describe(seconds)));
    }
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestAudioLength)
#include "tst_audiolength.moc"

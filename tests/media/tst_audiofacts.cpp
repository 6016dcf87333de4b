// SPDX-License-Identifier: GPL-3.0-or-later
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/tpropertymap.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <cmath>

#include "media/audiofacts.h"
#include "support/audiofixtures.h"
#include "support/tagvalues.h"
#include "support/testhelpers.h"

namespace {

constexpr double kToneSeconds = 2.5;
// A 16-bit stereo frame is 2 channels × 2 bytes = 4 bytes, so one second at kCdRate is 44100 × 4 =
// 176400 bytes of audio.
constexpr int kCdRate = 44100;
constexpr int kCdFrameBytes = 4;
constexpr char kCoverDescription[] = "Cover";
constexpr auto kFrontCover = TagLib::ID3v2::AttachedPictureFrame::FrontCover;

// SoX's command for a tone of kToneSeconds; half volume, so dither never clips.
QStringList SoxTone(const QStringList& outputOptions) {
    // QString::number gives "2.5", the duration argument for SoX's synth effect.
    const QString seconds = QString::number(kToneSeconds);
    // SoX reads output options before the output file and effects after it, so outputOptions go in
    // front of kOutputMark and synth follows it.
    return QStringList{"sox", "-n"} + outputOptions +
           QStringList{kOutputMark, "synth", seconds, "sine", "440", "vol", "0.5"};
}

// Generates a 440 Hz sine through FFmpeg's lavfi input for kToneSeconds; options placed after "-i"
// apply to the output, "-y" overwrites an earlier file of the same name, and "-v error" keeps
// FFmpeg quiet unless it fails.
QStringList FfmpegTone(const QStringList& outputOptions) {
    const QString tone = QStringLiteral("sine=frequency=440:duration=%1").arg(kToneSeconds);
    return QStringList{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", tone} + outputOptions +
           QStringList{kOutputMark};
}

// RIFF sizes and fields are little-endian; the caller must make sure offset + 4 does not pass the
// end of bytes.
quint32 UInt32At(const QByteArray& bytes, qsizetype offset) {
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

// Writes in place, so bytes must already hold at least offset + 4 bytes.
void SetUInt32At(QByteArray& bytes, qsizetype offset, quint32 value) {
    qToLittleEndian(value, bytes.data() + offset);
}

// Builds a RIFF chunk: resize(8) pads the 4-byte id, then bytes 4 to 7 get the body size. The size
// field holds the unpadded length, and an odd body gets one pad byte so the next chunk starts on
// an even offset. For example, "odd" gives 8 + 3 + 1 = 12 bytes with a size field of 3.
QByteArray Chunk(const QByteArray& id, const QByteArray& body) {
    QByteArray chunk = id;
    chunk.resize(8);
    SetUInt32At(chunk, 4, static_cast<quint32>(body.size()));
    chunk += body;
    if (body.size() % 2) chunk += '\0';
    return chunk;
}

// The format code in a WAV's fmt chunk, as the file says it.
int WaveFormatTag(const QByteArray& bytes) {
    // The format tag is the first field of the fmt body, 8 bytes past the id (4 for the id, 4 for
    // the size). A file with no "fmt " gives -1, which never equals an expected tag.
    const qsizetype fmt = bytes.indexOf("fmt ");
    return fmt < 0 ? -1 : qFromLittleEndian<quint16>(bytes.constData() + fmt + 8);
}

// True when every character is at most U+00FF, the Latin-1 range. An empty list also gives true.
// tagRoundTrip uses it to predict whether an ID3v1 tag may appear.
bool FitsLatin1(const QStringList& texts) {
    for (const QString& text : texts) {
        for (const QChar c : text) {
            if (c.unicode() > 0xFF) return false;
        }
    }
    return true;
}

// to8Bit(true) yields UTF-8, which QString::fromStdString decodes, so non-Latin text survives the
// comparison.
QString Text(const TagLib::String& text) { return QString::fromStdString(text.to8Bit(true)); }

// toStdString produces UTF-8, and the String::UTF8 argument tells TagLib to read it that way.
TagLib::String TagText(const QString& text) {
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
}

// The size is narrowed to unsigned int, the length type TagLib's ByteVector takes.
TagLib::ByteVector TagBytes(const QByteArray& bytes) {
    return TagLib::ByteVector(bytes.constData(), static_cast<unsigned int>(bytes.size()));
}

QByteArray QtBytes(const TagLib::ByteVector& bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The frames of `tag` that carry a text encoding, each with its encoding.
QList<TagLib::String::Type> TextEncodings(const TagLib::ID3v2::Tag& tag) {
    using namespace TagLib::ID3v2;
    // Only the five frame kinds below are collected, and each frame falls into at most one branch.
    // Frames without a text encoding are skipped, so the list can be shorter than frameList().
    QList<TagLib::String::Type> encodings;
    for (const Frame* frame : tag.frameList()) {
        if (auto* text = dynamic_cast<const TextIdentificationFrame*>(frame))
            encodings << text->textEncoding();
        else if (auto* comment = dynamic_cast<const CommentsFrame*>(frame))
            encodings << comment->textEncoding();
        else if (auto* lyrics = dynamic_cast<const UnsynchronizedLyricsFrame*>(frame))
            encodings << lyrics->textEncoding();
        else if (auto* link = dynamic_cast<const UserUrlLinkFrame*>(frame))
            encodings << link->textEncoding();
        else if (auto* picture = dynamic_cast<const AttachedPictureFrame*>(frame))
            encodings << picture->textEncoding();
    }
    return encodings;
}

// Returns a new picture that nothing owns yet; MakeSource hands it straight to the Ogg file's tag
// through addPicture.
TagLib::FLAC::Picture* NewFlacPicture(const QByteArray& bytes, const QString& mimeType) {
    auto* picture = new TagLib::FLAC::Picture;
    picture->setMimeType(TagText(mimeType));
    picture->setDescription(kCoverDescription);
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setData(TagBytes(bytes));
    return picture;
}

// Returns a new frame for ID3v2 Tag::addFrame, which takes it into the tag.
TagLib::ID3v2::AttachedPictureFrame* NewApic(const QByteArray& bytes, const QString& mimeType) {
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType(TagText(mimeType));
    frame->setDescription(kCoverDescription);
    frame->setType(kFrontCover);
    frame->setPicture(TagBytes(bytes));
    return frame;
}

// Each kind is one way MakeSource builds a tagged source. WavInfo and Rf64Info get FFmpeg's INFO
// list, while WavId3 gets an id3 chunk written by TagLib.
enum class SourceKind { WavInfo, WavId3, Rf64Info, Mp3, Flac, OggVorbis, Opus, Aiff };

// Each value is one damage that damagedWaveLengths applies to a clean 16-bit stereo WAV before
// measuring it.
enum class WaveChange {
    CutInData,
    CutAfterDataHeader,
    CutInFmt,
    DataSizeZero,
    DataSizeUnknown,
    ChunkAfterData,
    OddChunkBeforeData,
};

// A cover image on disk with the MIME type written alongside it; initTestCase fills one PNG and
// one JPEG.
struct Cover {
    QString path;
    QString mimeType;
};

// The three texts a row tags its source with; the artist is also reused as the producer.
struct TagTexts {
    QString title;
    QString artist;
    QString album;
};

// The producer becomes a TIPL frame, which TagLib 1.13 makes in Latin-1.
QStringList FfmpegMetadata(const TagTexts& texts) {
    // Sets the artist as producer too, so the round trip can check that a TIPL frame carries the
    // same text.
    return {"-metadata", "title=" + texts.title, "-metadata", "artist=" + texts.artist,
            "-metadata", "album=" + texts.album, "-metadata", "producer=" + texts.artist};
}

// Mirrors FfmpegMetadata for the WAV id3 source, which TagLib tags instead of FFmpeg, using the
// same four property keys.
TagLib::PropertyMap TagLibProperties(const TagTexts& texts) {
    TagLib::PropertyMap properties;
    properties.insert("TITLE", TagText(texts.title));
    properties.insert("ARTIST", TagText(texts.artist));
    properties.insert("ALBUM", TagText(texts.album));
    properties.insert("PRODUCER", TagText(texts.artist));
    return properties;
}

}  // namespace

// QTest::addColumn and QFETCH need these types registered as metatypes.
Q_DECLARE_METATYPE(SourceKind)
Q_DECLARE_METATYPE(WaveChange)
Q_DECLARE_METATYPE(std::optional<double>)

class TestAudioFacts : public QObject {
    Q_OBJECT
  private slots:
    // Runs once before every other slot and makes the two cover files that the tag tests attach.
    void initTestCase();
    void lengths_data();
    void lengths();
    void damagedWaveLengths_data();
    void damagedWaveLengths();
    void nothingToMeasure_data();
    void nothingToMeasure();
    void tagRoundTrip_data();
    void tagRoundTrip();
    void waveTakesBothTagKindsId3First();
    void failedWriteLeavesFileAlone_data();
    void failedWriteLeavesFileAlone();
    void noTagsWritesNothing_data();
    void noTagsWritesNothing();

  private:
    // Every fixture lives in the one temporary directory, which QTemporaryDir removes when the
    // test object is destroyed.
    QString PathFor(const QString& name) const { return m_dir.filePath(name); }
    // Returns false when the generating command or the TagLib save fails.
    bool MakeSource(SourceKind kind, const QString& path, const TagTexts& texts,
                    const std::optional<Cover>& cover);
    bool MakeTaglessMp3(const QString& source, const QString& mp3);

    // Lives as long as the test object, so files made by one slot stay readable in later ones.
    QTemporaryDir m_dir;
    // Filled by initTestCase; the tag tests read these paths and expect the files to exist.
    Cover m_png;
    Cover m_jpeg;
};

void TestAudioFacts::initTestCase() {
    // Every later path comes from m_dir, so nothing can run without it.
    QVERIFY(m_dir.isValid());
    m_png = {PathFor("cover.png"), "image/png"};
    m_jpeg = {PathFor("cover.jpg"), "image/jpeg"};
    // One 8×8 red frame from lavfi; FFmpeg picks PNG or JPEG from the output file's extension.
    const QStringList drawing{"-v",        "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8",
                              "-frames:v", "1"};
    QVERIFY(RunSucceeds("ffmpeg", drawing + QStringList{m_png.path}));
    QVERIFY(RunSucceeds("ffmpeg", drawing + QStringList{m_jpeg.path}));
}

// --- Lengths ----------------------------------------------------------------

void TestAudioFacts::lengths_data() {
    // Each row names the fixture, the command that makes it, what the fixture must be, and how
    // close its measured length must come.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("waveFormat");   // what the fixture must be; 0: not a WAV
    QTest::addColumn<QByteArray>("mark");  // bytes the fixture must hold
    QTest::addColumn<double>("tolerance");

    // Tolerances are in seconds. kFrameExact is smaller than one frame even at 8 kHz (1/8000 =
    // 0.000125 s), so those rows must be exact to the frame.
    constexpr double kFrameExact = 1e-4;
    constexpr double kMilliseconds = 0.002;
    constexpr double kOgg = 0.01;
    // A compressed WAV is measured by its byte rate, which rounds.
    constexpr double kByteRate = 0.02;
    // MP3 adds the encoder's delay and padding.
    constexpr double kMp3 = 0.06;
    // These are the format codes a WAV's fmt chunk carries, checked by WaveFormatTag.
    const int pcm = 0x0001, floating = 0x0003, aLaw = 0x0006, imaAdpcm = 0x0011,
              extensible = 0xFFFE;

    QTest::newRow("wav 16-bit stereo") << "a.wav" << SoxTone({"-r", "44100", "-c", "2", "-b", "16"})
                                       << pcm << QByteArray() << kFrameExact;
    // "-t wavpcm" keeps SoX's 24-bit output at the plain PCM tag; the next row, without it, must
    // come out extensible.
    QTest::newRow("wav 24-bit") << "b.wav"
                                << SoxTone({"-r", "44100", "-c", "2", "-b", "24", "-t", "wavpcm"})
                                << pcm << QByteArray() << kFrameExact;
    QTest::newRow("wav 24-bit extensible")
        << "c.wav" << SoxTone({"-r", "96000", "-c", "2", "-b", "24"}) << extensible << QByteArray()
        << kFrameExact;
    QTest::newRow("wav float") << "d.wav"
                               << SoxTone({"-r", "44100", "-c", "2", "-e", "floating-point", "-b",
                                           "32"})
                               << floating << QByteArray() << kFrameExact;
    QTest::newRow("wav mono 8 kHz") << "e.wav" << SoxTone({"-r", "8000", "-c", "1", "-b", "16"})
                                    << pcm << QByteArray() << kFrameExact;
    // Six channels must also produce an extensible header, like the 24-bit row at 96 kHz.
    QTest::newRow("wav 6 channels extensible")
        << "f.wav" << SoxTone({"-r", "48000", "-c", "6", "-b", "16"}) << extensible << QByteArray()
        << kFrameExact;
    QTest::newRow("wav a-law") << "g.wav" << SoxTone({"-r", "44100", "-c", "2", "-e", "a-law"})
                               << aLaw << QByteArray() << kFrameExact;
    // The only WAV row with the looser kByteRate tolerance, as its length comes from the byte
    // rate.
    QTest::newRow("wav ima adpcm")
        << "h.wav" << SoxTone({"-r", "44100", "-c", "2", "-e", "ima-adpcm"}) << imaAdpcm
        << QByteArray() << kByteRate;
    // "-rf64 always" makes FFmpeg write an RF64 header even for a short file; the "RF64" mark
    // proves it did.
    QTest::newRow("rf64") << "i.wav" << FfmpegTone({"-rf64", "always"}) << pcm << QByteArray("RF64")
                          << kFrameExact;
    // A waveFormat of 0 skips the fmt check for files that are not WAVs.
    QTest::newRow("flac") << "j.flac" << SoxTone({"-r", "44100", "-c", "2"}) << 0 << QByteArray()
                          << kMilliseconds;
    QTest::newRow("aiff") << "k.aiff" << SoxTone({"-r", "44100", "-c", "2"}) << 0 << QByteArray()
                          << kMilliseconds;
    // The marks prove the Ogg files hold the intended codec, since both share the container.
    QTest::newRow("ogg vorbis") << "l.ogg" << SoxTone({"-r", "44100", "-c", "2"}) << 0
                                << QByteArray("vorbis") << kOgg;
    QTest::newRow("opus") << "m.opus" << FfmpegTone({"-c:a", "libopus"}) << 0
                          << QByteArray("OpusHead") << kOgg;
    // SoX's "-C 128" sets a 128 kbit/s MP3, giving constant bitrate with no Xing check.
    QTest::newRow("mp3 cbr from sox")
        << "n.mp3" << SoxTone({"-r", "48000", "-c", "2", "-C", "128"}) << 0 << QByteArray() << kMp3;
    // LAME's "-q:a 2" selects variable bitrate, and the row requires the "Xing" header such files
    // carry.
    QTest::newRow("mp3 vbr with xing") << "o.mp3" << FfmpegTone({"-c:a", "libmp3lame", "-q:a", "2"})
                                       << 0 << QByteArray("Xing") << kMp3;
}

// Makes the fixture, proves it is the kind the row claims, measures it with SecondsOf, and
// requires FactsOf to report the very same length.
void TestAudioFacts::lengths() {
    QFETCH(QString, name);
    QFETCH(QStringList, command);
    QFETCH(int, waveFormat);
    QFETCH(QByteArray, mark);
    QFETCH(double, tolerance);

    const QString path = PathFor(name);
    QVERIFY(RunMaking(command, path));
    const QByteArray bytes = FileBytes(path);
    // Catches a tool that silently wrote another WAV format, which would make the row test the
    // wrong reader.
    if (waveFormat) QCOMPARE(WaveFormatTag(bytes), waveFormat);
    if (!mark.isEmpty()) QVERIFY(bytes.contains(mark));

    const std::optional<double> seconds = SecondsOf(path);
    QVERIFY(seconds);
    QVERIFY2(std::abs(*seconds - kToneSeconds) <= tolerance, qPrintable(QString::number(*seconds)));

    const Expected<SourceFacts> facts = FactsOf(path);
    QVERIFY(facts);
    QVERIFY(facts->length);
    // Exact equality, not tolerance: FactsOf must report the same number SecondsOf does.
    QCOMPARE(facts->length->seconds, *seconds);
}

// An empty expected means no length may be reported; promised is checked against FactsOf's
// promisedSeconds.
void TestAudioFacts::damagedWaveLengths_data() {
    QTest::addColumn<WaveChange>("change");
    QTest::addColumn<std::optional<double>>("expected");
    // What the header still promises when the file holds less.
    QTest::addColumn<std::optional<double>>("promised");

    constexpr double kKeptSeconds = 1.0;
    const std::optional<double> none;
    const std::optional<double> whole(kToneSeconds);
    // Only the header's data size still claims the full 2.5 s, so the promise is whole while the
    // measured length drops to one second.
    QTest::newRow("cut inside the data")
        << WaveChange::CutInData << std::optional<double>(kKeptSeconds) << whole;
    // Zero audio bytes remain, so the length is 0.0 but still present, and the header keeps its
    // full promise.
    QTest::newRow("cut after the data header")
        << WaveChange::CutAfterDataHeader << std::optional<double>(0.0) << whole;
    // Without a complete fmt chunk there is no rate to measure by, so neither length nor promise
    // exists.
    QTest::newRow("cut inside fmt") << WaveChange::CutInFmt << none << none;
    // The remaining rows keep all audio bytes, so the length is whole and the header promises
    // nothing beyond it.
    QTest::newRow("data size 0") << WaveChange::DataSizeZero << whole << none;
    QTest::newRow("data size unknown") << WaveChange::DataSizeUnknown << whole << none;
    QTest::newRow("chunk after the data") << WaveChange::ChunkAfterData << whole << none;
    QTest::newRow("odd chunk before the data") << WaveChange::OddChunkBeforeData << whole << none;
}

// Makes a clean 2.5 s CD-format WAV, finds its data chunk, applies one damage, writes it back, and
// compares both measuring paths with the row.
void TestAudioFacts::damagedWaveLengths() {
    QFETCH(WaveChange, change);
    QFETCH(std::optional<double>, expected);
    QFETCH(std::optional<double>, promised);

    const QString path = PathFor("damaged.wav");
    QVERIFY(RunMaking(SoxTone({"-r", QString::number(kCdRate), "-c", "2", "-b", "16"}), path));
    QByteArray bytes = FileBytes(path);
    // The first "data" match is taken as the chunk id; it can never sit at offset 0, where the
    // RIFF header is.
    const qsizetype data = bytes.indexOf("data");
    QVERIFY(data > 0);
    const qsizetype audio = data + 8;
    // Requires the data chunk to run to the end of the file with a matching size, so the
    // truncations below cut only audio. That is 2.5 × 176400 = 441000 bytes.
    QCOMPARE(UInt32At(bytes, data + 4), quint32(bytes.size() - audio));

    switch (change) {
        // The cut keeps 176400 + 4 − 1 = 176403 audio bytes: 44100 whole frames and 3 stray bytes,
        // which must be ignored to give exactly 1.0 s.
        case WaveChange::CutInData:
            // One second of whole frames, then a frame cut short.
            bytes.truncate(audio + kCdRate * kCdFrameBytes + kCdFrameBytes - 1);
            break;
        case WaveChange::CutAfterDataHeader:
            bytes.truncate(audio);
            break;
        case WaveChange::CutInFmt:
            // Keeps the fmt id, its size, and the first 4 body bytes (format tag and channel
            // count), cutting off the sample rate and everything after.
            bytes.truncate(bytes.indexOf("fmt ") + 12);
            break;
        case WaveChange::DataSizeZero:
            SetUInt32At(bytes, data + 4, 0);
            break;
        case WaveChange::DataSizeUnknown:
            // The all-ones size is the row named unknown; the length must then come from the bytes
            // actually present.
            SetUInt32At(bytes, data + 4, 0xFFFFFFFF);
            break;
        case WaveChange::ChunkAfterData:
            // A 44100-byte chunk after the audio would add 44100 / 176400 = 0.25 s if the file
            // size were used, so the whole-length expectation requires the data size.
            bytes += Chunk("junk", QByteArray(kCdRate, 'x'));
            break;
        case WaveChange::OddChunkBeforeData:
            // The 3-byte body gets a pad byte, making 12 bytes. The reader must step over that pad
            // to land on the data chunk.
            bytes.insert(data, Chunk("junk", "odd"));
            break;
    }
    QVERIFY(WriteBytes(path, bytes));

    const std::optional<double> seconds = SecondsOf(path);
    // Presence is compared first, so *seconds is only read once a value is known to exist.
    QCOMPARE(seconds.has_value(), expected.has_value());
    if (expected)
        QVERIFY2(std::abs(*seconds - *expected) < 1e-6, qPrintable(QString::number(*seconds)));

    const Expected<SourceFacts> facts = FactsOf(path);
    QVERIFY(facts);
    QCOMPARE(facts->length.has_value(), expected.has_value());
    // promisedSeconds is only reachable through a length, so no length means no promise.
    const std::optional<double> factsPromised =
        facts->length ? facts->length->promisedSeconds : std::nullopt;
    QCOMPARE(factsPromised.has_value(), promised.has_value());
    if (promised)
        QVERIFY2(std::abs(factsPromised.value_or(0) - *promised) < 1e-6,
                 qPrintable(QString::number(factsPromised.value_or(0))));
}

// A text file named .mp3, an empty .wav and a missing .flac: none of the extensions may produce a
// length.
void TestAudioFacts::nothingToMeasure_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");

    QTest::newRow("text") << "notes.mp3" << QByteArray("just some words\n") << true;
    QTest::newRow("empty") << "empty.wav" << QByteArray() << true;
    QTest::newRow("missing") << "missing.flac" << QByteArray() << false;
}

void TestAudioFacts::nothingToMeasure() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);

    const QString path = PathFor(name);
    if (exists) QVERIFY(WriteBytes(path, content));

    // SecondsOf gives no length for all three rows.
    QCOMPARE(SecondsOf(path), std::nullopt);
    const Expected<SourceFacts> facts = FactsOf(path);
    // FactsOf fails only for the missing file; a file that exists but holds no audio gives facts
    // with no length and no tag set.
    QCOMPARE(facts.HasValue(), exists);
    if (exists) {
        QCOMPARE(facts->length, std::nullopt);
        QVERIFY(!facts->tags.has_value());
    } else {
        // The failure reason must name the file, so a user can tell which input went wrong.
        QVERIFY2(facts.Reason().contains(path), qPrintable(facts.Reason()));
    }
}

// --- Tags -------------------------------------------------------------------

bool TestAudioFacts::MakeSource(SourceKind kind, const QString& path, const TagTexts& texts,
                                const std::optional<Cover>& cover) {
    // Every kind gets the same metadata. The cover goes in through FFmpeg for MP3, FLAC and AIFF,
    // and through TagLib for Ogg and the WAV id3 chunk.
    const QStringList metadata = FfmpegMetadata(texts);
    QStringList attach;
    if (cover) {
        // FFmpeg takes the picture type from the stream's comment.
        attach = QStringList{"-i", cover->path, "-map", "0", "-map", "1", "-c:v", "copy"} +
                 QStringList{"-metadata:s:v", QStringLiteral("title=") + kCoverDescription} +
                 QStringList{"-metadata:s:v", "comment=Cover (front)"};
    }
    switch (kind) {
        case SourceKind::WavInfo:
            return RunMaking(FfmpegTone(metadata), path);
        case SourceKind::Rf64Info:
            return RunMaking(FfmpegTone(QStringList{"-rf64", "always"} + metadata), path);
        case SourceKind::Mp3:
            // The source gets ID3v2.3, while tagRoundTrip requires the result in ID3v2.4, so the
            // write must produce a v2.4 tag itself.
            return RunMaking(FfmpegTone(attach + QStringList{"-id3v2_version", "3"} + metadata),
                             path);
        case SourceKind::Flac:
            // The attached_pic disposition makes the FLAC muxer store the image as a picture
            // instead of a video stream.
            return RunMaking(
                FfmpegTone(attach + QStringList{"-disposition:v", "attached_pic"} + metadata),
                path);
        case SourceKind::Aiff:
            // Makes FFmpeg's AIFF muxer write an ID3 chunk, which holds both the texts and the
            // picture.
            return RunMaking(FfmpegTone(attach + QStringList{"-write_id3v2", "1"} + metadata),
                             path);
        case SourceKind::OggVorbis:
        case SourceKind::Opus: {
            const bool vorbis = kind == SourceKind::OggVorbis;
            // FFmpeg picks the Ogg or Opus container from the path's extension; only the codec is
            // named.
            if (!RunMaking(
                    FfmpegTone(QStringList{"-c:a", vorbis ? "libvorbis" : "libopus"} + metadata),
                    path)) {
                return false;
            }
            if (!cover) return true;
            // FFmpeg writes no pictures into Ogg.
            const QByteArray name = QFile::encodeName(path);
            // The picture passes to whichever tag receives it below; each File object saves its
            // changes and closes when it leaves scope.
            auto* picture = NewFlacPicture(FileBytes(cover->path), cover->mimeType);
            if (vorbis) {
                TagLib::Ogg::Vorbis::File file(name.constData());
                file.tag()->addPicture(picture);
                return file.save();
            }
            TagLib::Ogg::Opus::File file(name.constData());
            file.tag()->addPicture(picture);
            return file.save();
        }
        case SourceKind::WavId3: {
            // An empty comment keeps SoX from adding one of its own, so only the tags TagLib
            // writes below are present.
            if (!RunMaking(SoxTone({"--comment", "", "-r", "44100", "-c", "2", "-b", "16"}),
                           path)) {
                return false;
            }
            TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
            file.ID3v2Tag()->setProperties(TagLibProperties(texts));
            if (cover) file.ID3v2Tag()->addFrame(NewApic(FileBytes(cover->path), cover->mimeType));
            // StripOthers removes any INFO list, so this kind carries its tags only in the ID3v2.3
            // chunk.
            return file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripOthers,
                             TagLib::ID3v2::v3);
        }
    }
    // Reached only for a kind outside the enum, since every listed kind returns inside the switch.
    return false;
}

// The converter's result: SoX writes no tags of its own.
bool TestAudioFacts::MakeTaglessMp3(const QString& source, const QString& mp3) {
    // Decodes Opus to a WAV next to the source when needed, then converts with SoX into a 48 kHz
    // stereo 128 kbit/s MP3 with an empty comment.
    QString readable = source;
    if (source.endsWith(".opus")) {
        // SoX reads no Opus; the MP3's sound does not matter here.
        readable = source + ".wav";
        // The temporary WAV stays in the test directory until it is removed with it.
        if (!RunSucceeds("ffmpeg", {"-v", "error", "-y", "-i", source, readable})) return false;
    }
    return RunSucceeds("sox",
                       {readable, "-c", "2", "-r", "48000", "-C", "128", "--comment", "", mp3});
}

// Crosses 8 source kinds with 4 text sets, giving 32 rows, each named "kind, text".
void TestAudioFacts::tagRoundTrip_data() {
    QTest::addColumn<SourceKind>("kind");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("withCover");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::addColumn<QString>("album");

    // Only the INFO kinds go without a cover.
    const struct {
        const char* name;
        SourceKind kind;
        const char* extension;
        bool withCover;
    } kinds[] = {
        {"wav info", SourceKind::WavInfo, "wav", false},
        {"wav id3", SourceKind::WavId3, "wav", true},
        {"rf64 info", SourceKind::Rf64Info, "wav", false},
        {"mp3", SourceKind::Mp3, "mp3", true},
        {"flac", SourceKind::Flac, "flac", true},
        {"ogg vorbis", SourceKind::OggVorbis, "ogg", true},
        {"opus", SourceKind::Opus, "opus", true},
        {"aiff", SourceKind::Aiff, "aiff", true},
    };
    // "latin" fits Latin-1 entirely; the last row differs in one value only, which must be enough
    // to drop the ID3v1 tag.
    const struct {
        const char* name;
        QString title;
        QString artist;
        QString album;
    } texts[] = {
        {"latin", "Été à Reykjavík", "Björk Ensemble", "Café Müller"},
        {"cyrillic", "Тестовая запись", "Оркестр Москвы", "Зимний альбом"},
        {"japanese", "東京の夜", "東京フィル", "夜の歌"},
        {"latin with one japanese value", "Nuit blanche", "Björk Ensemble", "東京の夜"},
    };
    for (const auto& kind : kinds) {
        for (const auto& text : texts) {
            QTest::addRow("%s, %s", kind.name, text.name)
                << kind.kind << kind.extension << kind.withCover << text.title << text.artist
                << text.album;
        }
    }
}

// Makes a tagged source and a tagless MP3, reads the source's tags with FactsOf, writes them with
// WriteMp3Tags, and checks the ID3v2.4 result frame by frame, plus ID3v1, the picture and the
// audio length.
void TestAudioFacts::tagRoundTrip() {
    QFETCH(SourceKind, kind);
    QFETCH(QString, extension);
    QFETCH(bool, withCover);
    QFETCH(QString, title);
    QFETCH(QString, artist);
    QFETCH(QString, album);

    const QString source = PathFor(QStringLiteral("source.") + extension);
    const QString mp3 = PathFor("result.mp3");
    // The source name repeats for each extension across rows, so removing it first means every
    // file read below comes from this row.
    QFile::remove(source);
    std::optional<Cover> cover;
    // MP3 and the id3 chunk get the JPEG, so both picture types are carried.
    if (withCover) cover = kind == SourceKind::Mp3 || kind == SourceKind::WavId3 ? m_jpeg : m_png;
    // An INFO list has no place for a producer.
    const bool infoList = kind == SourceKind::WavInfo || kind == SourceKind::Rf64Info;
    QVERIFY(MakeSource(kind, source, {title, artist, album}, cover));
    QVERIFY(MakeTaglessMp3(source, mp3));
    {
        const TagLib::MPEG::File bare(QFile::encodeName(mp3).constData());
        QVERIFY(bare.isValid());
        QVERIFY(!bare.hasID3v2Tag() && !bare.hasID3v1Tag());
    }
    // Measured before writing, so the last check can prove the tags left the audio untouched.
    const std::optional<double> lengthBefore = SecondsOf(mp3);
    QVERIFY(lengthBefore);

    Expected<SourceFacts> facts = FactsOf(source);
    QVERIFY(facts);
    QVERIFY(facts->tags.has_value());
    QCOMPARE(FirstValue(facts->tags->properties, "TITLE"), title);
    QCOMPARE(facts->tags->pictures.size(), cover ? 1 : 0);

    // On failure the reason explains why and is printed with the failed check.
    const Expected<QStringList> written = WriteMp3Tags(mp3, *facts->tags);
    QVERIFY2(written, qPrintable(written.Reason()));

    TagLib::MPEG::File result(QFile::encodeName(mp3).constData());
    QVERIFY(result.isValid());
    QVERIFY(result.hasID3v2Tag());
    const TagLib::ID3v2::Tag& id3v2 = *result.ID3v2Tag();
    // Version 4 is required whatever the source held, including the v2.3 tags made above.
    QCOMPARE(id3v2.header()->majorVersion(), 4U);
    QCOMPARE(Text(id3v2.title()), title);
    QCOMPARE(Text(id3v2.artist()), artist);
    QCOMPARE(Text(id3v2.album()), album);
    if (!infoList) {
        // INFO kinds carry no producer, so only the others must bring exactly one TIPL frame.
        QCOMPARE(id3v2.frameList("TIPL").size(), 1U);
        QCOMPARE(FirstValue(id3v2.properties(), "PRODUCER"), artist);
    }
    const QList<TagLib::String::Type> encodings = TextEncodings(id3v2);
    // Title, artist and album give at least three frames. Each one that carries an encoding must
    // be UTF-8, even for text that would fit Latin-1.
    QVERIFY(encodings.size() >= 3);
    for (const TagLib::String::Type encoding : encodings) QCOMPARE(encoding, TagLib::String::UTF8);

    const bool latin1 = FitsLatin1({title, artist, album});
    // ID3v1 holds single-byte text only, so it must appear exactly when all three values fit
    // Latin-1.
    QCOMPARE(result.hasID3v1Tag(), latin1);
    if (latin1) {
        QCOMPARE(Text(result.ID3v1Tag()->title()), title);
        QCOMPARE(Text(result.ID3v1Tag()->artist()), artist);
    }

    const TagLib::ID3v2::FrameList pictures = id3v2.frameList("APIC");
    QCOMPARE(pictures.size(), cover ? 1U : 0U);
    if (cover) {
        const auto* apic =
            dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(pictures.front());
        QVERIFY(apic);
        // The bytes must match the cover file exactly, which the stream copy in MakeSource makes
        // possible.
        QCOMPARE(QtBytes(apic->picture()), FileBytes(cover->path));
        QCOMPARE(Text(apic->mimeType()), cover->mimeType);
        QCOMPARE(Text(apic->description()), QString(kCoverDescription));
        QCOMPARE(apic->type(), kFrontCover);
    }
    // The tags go in front of the audio and leave it whole.
    QCOMPARE(SecondsOf(mp3), lengthBefore);
}

// FFmpeg writes an INFO list, then TagLib adds an id3 chunk while keeping the INFO. FactsOf must
// take title and artist from id3, genre and date from INFO alone, and a single TITLE value.
void TestAudioFacts::waveTakesBothTagKindsId3First() {
    const QString path = PathFor("both.wav");
    QVERIFY(
        RunMaking(FfmpegTone({"-metadata", "title=Info title", "-metadata", "artist=Info artist",
                              "-metadata", "genre=Jazz", "-metadata", "date=2021-05-03"}),
                  path));
    {
        TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
        QVERIFY(file.hasInfoTag());
        file.ID3v2Tag()->setTitle(TagText("Тестовая запись"));
        file.ID3v2Tag()->setArtist(TagText("Björk Ensemble"));
        // StripNone keeps the INFO list beside the new id3 chunk.
        QVERIFY(file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone));
    }

    const Expected<SourceFacts> facts = FactsOf(path);
    QVERIFY(facts);
    QVERIFY(facts->tags.has_value());
    const QMap<QString, QStringList>& properties = facts->tags->properties;
    QCOMPARE(FirstValue(properties, "TITLE"), QString("Тестовая запись"));
    QCOMPARE(FirstValue(properties, "ARTIST"), QString("Björk Ensemble"));
    QCOMPARE(FirstValue(properties, "GENRE"), QString("Jazz"));
    QCOMPARE(FirstValue(properties, "DATE"), QString("2021-05-03"));
    QCOMPARE(properties["TITLE"].size(), 1);
    // A missing length counts as 0 and fails the check, rather than being read through an empty
    // optional.
    QVERIFY(std::abs((facts->length ? facts->length->seconds : 0) - kToneSeconds) < 1e-4);
}

// --- Failures and nothing to write ------------------------------------------

void TestAudioFacts::failedWriteLeavesFileAlone_data() {
    // Rows are a real MP3 made read-only, a path that does not exist, and a text file named .mp3.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("exists");

    QTest::newRow("read-only") << "readonly.mp3" << true << true;
    QTest::newRow("missing") << "gone.mp3" << false << false;
    QTest::newRow("not an mp3") << "words.mp3" << false << true;
}

void TestAudioFacts::failedWriteLeavesFileAlone() {
    QFETCH(QString, name);
    QFETCH(bool, readOnly);
    QFETCH(bool, exists);

    // Root ignores the permission bits, so the write would not fail and the row would prove
    // nothing.
    if (readOnly && ::geteuid() == 0) QSKIP("root writes into read-only files");
    const QString path = PathFor(name);
    // The read-only row starts from real audio, so its failure can only come from the permissions.
    if (exists && readOnly) QVERIFY(RunMaking(SoxTone({"--comment", ""}), path));
    if (exists && !readOnly) QVERIFY(WriteBytes(path, "not sound at all\n"));
    if (readOnly) {
        QVERIFY(QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    // For the missing row this captures whatever FileBytes gives for an absent file, and the same
    // must come back afterwards.
    const QByteArray before = FileBytes(path);

    AudioTags tags;
    tags.properties.insert("TITLE", {"Björk Ensemble"});
    // A non-empty set with a picture, so the writer has real work to do and must fail.
    tags.pictures << Picture{m_png.mimeType, kCoverDescription, PictureType::FrontCover,
                             FileBytes(m_png.path)};
    const Expected<QStringList> written = WriteMp3Tags(path, tags);
    QVERIFY(!written);
    // Every failure reason shares this prefix with the path, followed by the cause.
    QVERIFY2(written.Reason().startsWith("cannot write tags into " + path + ": "),
             qPrintable(written.Reason()));
    QCOMPARE(QFileInfo::exists(path), exists);
    QCOMPARE(FileBytes(path), before);
}

void TestAudioFacts::noTagsWritesNothing_data() {
    QTest::addColumn<QString>("sourceName");  // empty: no source, an empty set
    QTest::newRow("wav") << "plain.wav";
    QTest::newRow("flac") << "plain.flac";
    QTest::newRow("mp3") << "plain.mp3";
    QTest::newRow("empty set") << "";
}

// A tagless source yields an empty tag set, and a default AudioTags is empty too. Writing either
// must succeed and leave every byte of the MP3 unchanged.
void TestAudioFacts::noTagsWritesNothing() {
    QFETCH(QString, sourceName);

    AudioTags tags;
    const QString mp3 = PathFor("untouched.mp3");
    if (!sourceName.isEmpty()) {
        const QString source = PathFor(sourceName);
        // SoX picks WAV, FLAC or MP3 from the extension, and the empty comment keeps the source
        // free of tags.
        QVERIFY(RunMaking(SoxTone({"--comment", "", "-r", "44100", "-c", "2"}), source));
        const Expected<SourceFacts> facts = FactsOf(source);
        QVERIFY(facts);
        QVERIFY(facts->tags.has_value());
        QVERIFY(facts->tags->IsEmpty());
        tags = *facts->tags;
    }
    // The target is made tagless the same way, so any byte change could only come from the write.
    QVERIFY(RunMaking(SoxTone({"--comment", "", "-r", "48000", "-c", "2", "-C", "128"}), mp3));
    const QByteArray before = FileBytes(mp3);
    QVERIFY(!before.isEmpty());

    QVERIFY(WriteMp3Tags(mp3, tags));
    QCOMPARE(FileBytes(mp3), before);
}

// Builds main around QCoreApplication, since these tests need no GUI.
QTEST_GUILESS_MAIN(TestAudioFacts)
#include "tst_audiofacts.moc"

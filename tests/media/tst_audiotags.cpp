// SPDX-License-Identifier: GPL-3.0-or-later
// Tags that could corrupt a result or exhaust the memory: tags over the
// limits are left out whole and named, a single large item within them is
// kept, reading what a file states (a huge comment, a zlib bomb) takes no
// more memory than the reader is held to, written tags never pass ID3v2's
// size limit, every reading ends quickly on hostile structures, and valid
// tags of every shape arrive whole. Sources
// are made with SoX and FFmpeg, then given tags byte by byte or with TagLib.
#include <sys/resource.h>
#include <sys/wait.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "media/audiofacts.h"
#include "support/audiofixtures.h"
#include "support/bytefixtures.h"
#include "support/tagvalues.h"
#include "support/testhelpers.h"

namespace {

constexpr qint64 kMiB = 1 << 20;
constexpr double kToneSeconds = 1.0;
const QByteArray kKeptTitle = "Kept title";
// Larger than one item could once be (16 MB), by a margin that shows in a
// note's one decimal.
constexpr qint64 kOverItemLimit = 17 * kMiB;
// A scan of a small hostile file ends in well under this, even on a busy
// machine; one that followed what the file states would take far longer.
constexpr qint64 kQuickMs = 10000;
// An Ogg page header after "OggS", with no segments.
constexpr int kOggEmptyPageRest = 23;
// The peak a reading may add, to the program or in the process TagLib
// reads in: the limit that process is held to. Unbounded, these sources
// took gigabytes.
constexpr qint64 kReadingPeakBytes = kTagReadingMemory;

QByteArray Chunk(const QByteArray& name, const QByteArray& body, bool bigEndian = false) {
    QByteArray chunk = name + (bigEndian ? Be32(body.size()) : Le32(body.size())) + body;
    if (body.size() % 2) chunk += '\0';
    return chunk;
}

// An ID3v2.3 or .4 frame; `extra` comes between the header and the body
// (a stated size, a group).
QByteArray Frame(int major, const QByteArray& id, const QByteArray& body, quint8 format = 0) {
    const quint32 size = body.size();
    return id + (major == 4 ? SyncSafe(size) : Be32(size)) + QByteArray(1, '\0') +
           QByteArray(1, static_cast<char>(format)) + body;
}

QByteArray Tag(int major, const QByteArray& frames, quint8 flags = 0) {
    return "ID3" + QByteArray(1, static_cast<char>(major)) + QByteArray(1, '\0') +
           QByteArray(1, static_cast<char>(flags)) + SyncSafe(frames.size()) + frames;
}

// Latin-1 text, which every version reads.
QByteArray Text(const QByteArray& text) { return QByteArray(1, '\0') + text; }
QByteArray Comment(const QByteArray& text) { return QByteArray(1, '\0') + "eng" + '\0' + text; }
QByteArray PictureBody(const QByteArray& data) {
    return QByteArray(1, '\0') + "image/png" + '\0' + '\3' + "Cover" + '\0' + data;
}
QByteArray TitleFrame(int major) { return Frame(major, "TIT2", Text(kKeptTitle)); }

// zlib's stream, without Qt's size prefix.
QByteArray Deflated(const QByteArray& data) { return qCompress(data).mid(4); }

// Up to ID3v2.3 a whole tag is unsynchronised: a zero after every 0xFF.
QByteArray Unsynchronised(const QByteArray& bytes) {
    QByteArray out;
    for (const char c : bytes) {
        out += c;
        if (static_cast<quint8>(c) == 0xFF) out += '\0';
    }
    return out;
}

// Appends a chunk to a RIFF or AIFF file and makes its form size say so.
bool AppendChunk(const QString& path, const QByteArray& chunk, bool bigEndian) {
    QByteArray bytes = FileBytes(path);
    bytes += chunk;
    const quint32 formSize = bytes.size() - 8;
    bytes.replace(4, 4, bigEndian ? Be32(formSize) : Le32(formSize));
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

bool Prepend(const QString& path, const QByteArray& bytes) {
    const QByteArray old = FileBytes(path);
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes + old) == bytes.size() + old.size();
}

qint64 LargestValue(const AudioTags& tags) {
    qint64 largest = 0;
    for (const QStringList& values : tags.properties)
        for (const QString& value : values) largest = std::max<qint64>(largest, value.size());
    for (const Picture& picture : tags.pictures) largest = std::max(largest, picture.data.size());
    return largest;
}

TagLib::String Utf8(const QString& text) {
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
}

// FFmpeg's complaints about a file; empty when it decodes cleanly.
QByteArray DecodeErrors(const QString& path) {
    QByteArray errors;
    const int code = RunTool("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"}, &errors);
    return code == 0 ? errors : "ffmpeg failed: " + errors;
}

// A field of /proc/self/status, in bytes.
qint64 StatusBytes(const QByteArray& field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith(field + ':')) continue;
        constexpr qint64 kBytesPerKilobyte = 1024;
        return line.mid(field.size() + 1).trimmed().split(' ').front().toLongLong() *
               kBytesPerKilobyte;
    }
    return -1;
}

// What reading a source took, and what came of its tags.
struct Reading {
    qint64 risen = 0;
    enum Tags : qint64 { Other, Whole, LeftOutWithNote } tags = Other;
};

// Reads `path` as the pipeline does, in a child whose peak memory is reset
// first, and tells how far that peak rose, or the peak of a process it
// started to read in, whichever is higher; nothing when reading failed.
std::optional<Reading> ReadingOf(const QString& path) {
    int channel[2];
    if (pipe(channel) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        // "5" resets the peak to the resident size now.
        const bool reset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
        clearRefs.close();
        const qint64 before = StatusBytes("VmRSS");
        const Expected<SourceFacts> facts = FactsOf(path);
        // Its reader is waited for, and so counted.
        StopTagReading();
        rusage readers{};
        getrusage(RUSAGE_CHILDREN, &readers);
        constexpr qint64 kBytesPerKilobyte = 1024;
        // A forked reader's peak counts the pages it shares with this one.
        Reading reading{std::max(StatusBytes("VmHWM") - before,
                                 readers.ru_maxrss * kBytesPerKilobyte - before)};
        const bool ok = reset && before > 0 && facts && facts->tags.has_value();
        if (!ok) reading.risen = -1;
        if (ok && facts->tags->leftOut.isEmpty() &&
            FirstValue(facts->tags->properties, "TITLE") == QString(kKeptTitle))
            reading.tags = Reading::Whole;
        if (ok && !facts->tags->leftOut.isEmpty() && facts->tags->IsEmpty())
            reading.tags = Reading::LeftOutWithNote;
        const bool sent = write(channel[1], &reading, sizeof reading) == sizeof reading;
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    Reading reading{-1};
    const bool received = child > 0 && read(channel[0], &reading, sizeof reading) == sizeof reading;
    close(channel[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (!received || reading.risen < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return reading;
}

// A picture of `size` bytes that decoders read: a PNG holding a private
// chunk of filler (decoders skip such chunks and check no sums by default).
QByteArray Padded(const QByteArray& png, qint64 size, char filler) {
    constexpr qint64 kEndChunk = 12;
    constexpr qint64 kChunkOverhead = 12;
    const QByteArray fill(size - png.size() - kChunkOverhead, filler);
    return png.left(png.size() - kEndChunk) + Be32(fill.size()) + "fiLl" + fill +
           QByteArray(4, '\0') + png.right(kEndChunk);
}

enum class Source { WavInfo, WavId3, AiffId3, Mp3V3, Mp3V4, FlacPictures, OggVorbis, Opus };

}  // namespace

Q_DECLARE_METATYPE(Source)

class TestAudioTags : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void oversizedItemsLeftOut_data();
    void oversizedItemsLeftOut();
    void compressedFrames_data();
    void compressedFrames();
    void readingHoldsBoundedMemory_data();
    void readingHoldsBoundedMemory();
    void hostileStructuresEndQuickly_data();
    void hostileStructuresEndQuickly();
    void tagsArriveWhole_data();
    void tagsArriveWhole();
    void recorderMetadataArrives();
    void waveTagsFoundWhereverTheyAre_data();
    void waveTagsFoundWhereverTheyAre();
    void oggCodecsChooseTheReader_data();
    void oggCodecsChooseTheReader();
    void tagsWithoutId3v1Fields_data();
    void tagsWithoutId3v1Fields();
    void tagOverId3v2LimitDropsLargestPicturesFirst();

  private:
    QString PathFor(const QString& name) const { return m_dir.filePath(name); }
    bool MakeSource(Source source, const QString& path);
    QString TaglessMp3(const QString& name);
    // What is read of the tone MP3 with `tag` before it.
    Expected<SourceFacts> FactsWithTag(const QString& name, const QByteArray& tag);

    QTemporaryDir m_dir;
    QByteArray m_mp3;
    QByteArray m_wav;
    QByteArray m_png;
};

void TestAudioTags::initTestCase() {
    QVERIFY(m_dir.isValid());
    const QString mp3 = PathFor("tone.mp3");
    const QString wav = PathFor("tone.wav");
    QVERIFY(MakeTone(mp3, {"-r", "44100", "-c", "2", "-C", "128", "--comment", ""}, kToneSeconds));
    QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2", "-b", "16", "--comment", ""}, kToneSeconds));
    const QString png = PathFor("cover.png");
    QCOMPARE(RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=8x8",
                                "-frames:v", "1", png}),
             0);
    m_png = FileBytes(png);
    QVERIFY(m_png.startsWith("\x89PNG"));
    m_mp3 = FileBytes(mp3);
    m_wav = FileBytes(wav);
    QVERIFY(m_mp3.size() > 1000 && !m_mp3.startsWith("ID3"));
    QVERIFY(m_wav.startsWith("RIFF"));
}

QString TestAudioTags::TaglessMp3(const QString& name) {
    const QString path = PathFor(name);
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(m_mp3) != m_mp3.size()) return {};
    return path;
}

Expected<SourceFacts> TestAudioTags::FactsWithTag(const QString& name, const QByteArray& tag) {
    const QString path = PathFor(name);
    WriteFile(path, tag + m_mp3);
    return FactsOf(path);
}

// Each source holds kKeptTitle and one item over the per-item limit, within
// the total (FLAC, whose blocks cannot be that large, five pictures that
// are over the total together).
bool TestAudioTags::MakeSource(Source source, const QString& path) {
    const QByteArray big(kOverItemLimit, 'x');
    const QByteArray name = QFile::encodeName(path);
    switch (source) {
        case Source::WavInfo:
            return MakeTone(path, {"-b", "16", "--comment", ""}, kToneSeconds) &&
                   AppendChunk(path,
                               Chunk("LIST", "INFO" + Chunk("INAM", kKeptTitle + '\0') +
                                                 Chunk("ICMT", big)),
                               false);
        case Source::WavId3:
            return MakeTone(path, {"-b", "16", "--comment", ""}, kToneSeconds) &&
                   AppendChunk(
                       path, Chunk("id3 ", Tag(3, TitleFrame(3) + Frame(3, "COMM", Comment(big)))),
                       false);
        case Source::AiffId3:
            return MakeTone(path, {"-b", "16"}, kToneSeconds) &&
                   AppendChunk(
                       path,
                       Chunk("ID3 ",
                             Tag(4, TitleFrame(4) + Frame(4, "TXXX", Text("Notes") + '\0' + big)),
                             true),
                       true);
        case Source::Mp3V3:
            return Prepend(
                path,
                Tag(3, TitleFrame(3) +
                           Frame(3, "APIC", PictureBody(Padded(m_png, kOverItemLimit, 'x')))));
        case Source::Mp3V4:
            return Prepend(path, Tag(4, TitleFrame(4) + Frame(4, "COMM", Comment(big))));
        case Source::FlacPictures: {
            if (!MakeTone(path, {"-b", "16"}, kToneSeconds)) return false;
            TagLib::FLAC::File file(name.constData());
            file.xiphComment(true)->setTitle(Utf8(kKeptTitle));
            constexpr int kPictures = 5;
            constexpr qint64 kPictureBytes = 15 * kMiB;
            for (int i = 0; i < kPictures; ++i) {
                auto* picture = new TagLib::FLAC::Picture;
                picture->setMimeType("image/png");
                picture->setType(TagLib::FLAC::Picture::Other);
                const QByteArray data = Padded(m_png, kPictureBytes, static_cast<char>('a' + i));
                picture->setData(TagLib::ByteVector(data.constData(), data.size()));
                file.addPicture(picture);
            }
            return file.save();
        }
        case Source::OggVorbis:
        case Source::Opus: {
            const bool vorbis = source == Source::OggVorbis;
            if (RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1",
                                   "-c:a", vorbis ? "libvorbis" : "libopus", path}) != 0)
                return false;
            const TagLib::String value(big.constData(), TagLib::String::Latin1);
            if (vorbis) {
                TagLib::Ogg::Vorbis::File file(name.constData());
                file.tag()->setTitle(Utf8(kKeptTitle));
                file.tag()->addField("DESCRIPTION", value);
                return file.save();
            }
            TagLib::Ogg::Opus::File file(name.constData());
            file.tag()->setTitle(Utf8(kKeptTitle));
            file.tag()->addField("DESCRIPTION", value);
            return file.save();
        }
    }
    return false;
}

void TestAudioTags::oversizedItemsLeftOut_data() {
    QTest::addColumn<Source>("source");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("note");  // empty: the tags are read whole

    // A single item over kMaxTagItemBytes was once left out; within the
    // total, TagLib's memory is bounded by the total, so it is now kept.
    QTest::newRow("wav, INFO comment") << Source::WavInfo << "wav" << QString();
    QTest::newRow("wav, id3 chunk comment") << Source::WavId3 << "wav" << QString();
    QTest::newRow("aiff, ID3 chunk TXXX") << Source::AiffId3 << "aiff" << QString();
    QTest::newRow("mp3, ID3v2.3 picture") << Source::Mp3V3 << "mp3" << QString();
    QTest::newRow("mp3, ID3v2.4 comment") << Source::Mp3V4 << "mp3" << QString();
    // Once the fifth picture alone was left out; tags over the total are
    // now left out whole.
    QTest::newRow("flac, five 15 MB pictures")
        << Source::FlacPictures << "flac"
        << "the tags (75.0 MB) are over the 64.0 MB limit and were left out";
    QTest::newRow("ogg vorbis, comment field") << Source::OggVorbis << "ogg" << QString();
    QTest::newRow("opus, comment field") << Source::Opus << "opus" << QString();
}

void TestAudioTags::oversizedItemsLeftOut() {
    QFETCH(Source, source);
    QFETCH(QString, extension);
    QFETCH(QString, note);

    const QString name = "oversized." + extension;
    const QString path = PathFor(name);
    QFile::remove(path);
    if (source == Source::Mp3V3 || source == Source::Mp3V4) QVERIFY(!TaglessMp3(name).isEmpty());
    QVERIFY(MakeSource(source, path));
    QVERIFY(QFileInfo(path).size() > kOverItemLimit);

    Expected<SourceFacts> facts = FactsOf(path);
    QVERIFY(facts);
    QVERIFY(facts->tags.has_value());
    const bool kept = note.isEmpty();
    QCOMPARE(facts->tags->leftOut, kept ? QStringList() : QStringList{note});
    QCOMPARE(FirstValue(facts->tags->properties, "TITLE"), kept ? QString(kKeptTitle) : QString());
    QCOMPARE(LargestValue(*facts->tags), kept ? kOverItemLimit : 0);
    // Within the limits, libsndfile may read an Ogg file's comment whole to
    // find its length (it once had none here, when the large item was
    // left out).
    QVERIFY(std::abs((facts->length ? facts->length->seconds : 0) - kToneSeconds) < 0.1);

    const QString mp3 = TaglessMp3("oversized-result.mp3");
    const Expected<QStringList> written = WriteMp3Tags(mp3, *facts->tags);
    QVERIFY2(written, qPrintable(written.Reason()));
    QCOMPARE(DecodeErrors(mp3), QByteArray());
    TagLib::MPEG::File result(QFile::encodeName(mp3).constData());
    QCOMPARE(result.hasID3v2Tag(), kept);
    if (kept)
        QCOMPARE(QString::fromStdString(result.ID3v2Tag()->title().to8Bit(true)),
                 QString(kKeptTitle));
    QVERIFY(QFileInfo(mp3).size() < m_mp3.size() + kMaxTagBytes);
    QFile::remove(path);
}

void TestAudioTags::compressedFrames_data() {
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QString>("title");    // empty: the tags were left out
    QTest::addColumn<QString>("comment");  // what is read
    QTest::addColumn<QString>("note");

    const QByteArray text = QByteArray("A comment stored compressed. ").repeated(40);
    const QByteArray body = Comment(text);
    const QByteArray packed = Deflated(body);
    const QByteArray overLimit = Deflated(Comment(QByteArray(kOverItemLimit, 'x')));
    constexpr quint8 kV3Compressed = 0x80, kV4Compressed = 0x08, kV4LengthIndicator = 0x01;
    constexpr quint8 kV4Unsynchronised = 0x02;
    const quint8 v4Flags = kV4Compressed | kV4LengthIndicator;
    const auto v3 = [&](quint32 stated, const QByteArray& data) {
        return Tag(3, TitleFrame(3) + Frame(3, "COMM", Be32(stated) + data, kV3Compressed));
    };
    const auto v4 = [&](quint32 stated, const QByteArray& data) {
        return Tag(4, TitleFrame(4) + Frame(4, "COMM", SyncSafe(stated) + data, v4Flags));
    };
    const auto unsynchronisedV3 = [&](quint32 stated, const QByteArray& data) {
        return Tag(3,
                   Unsynchronised(Frame(3, "TIT2", Text(kKeptTitle)) +
                                  Frame(3, "COMM", Be32(stated) + data, kV3Compressed)),
                   0x80);
    };
    const auto unsynchronisedV4 = [&](quint32 stated, const QByteArray& data) {
        return Tag(4, TitleFrame(4) + Frame(4, "COMM", Unsynchronised(SyncSafe(stated) + data),
                                            v4Flags | kV4Unsynchronised));
    };
    const QString title(kKeptTitle);
    const QString inflated(kOverItemLimit, 'x');

    QTest::newRow("ID3v2.3, stated size")
        << v3(body.size(), packed) << title << QString(text) << "";
    QTest::newRow("ID3v2.4, length indicator")
        << v4(body.size(), packed) << title << QString(text) << "";
    QTest::newRow("ID3v2.3, unsynchronised tag")
        << unsynchronisedV3(body.size(), packed) << title << QString(text) << "";
    QTest::newRow("ID3v2.4, unsynchronised frame")
        << unsynchronisedV4(body.size(), packed) << title << QString(text) << "";
    // Once left out with a note; TagLib takes the first four bytes for the
    // size, so the stream does not inflate and the comment is empty.
    QTest::newRow("ID3v2.4, no stated size")
        << Tag(4, TitleFrame(4) + Frame(4, "COMM", packed, kV4Compressed)) << title << ""
        << "";
    // Once left out with a note; the frame inflates to well within the item
    // limit, whatever it states, and TagLib reads it whole.
    QTest::newRow("stated size too small")
        << v4(body.size() / 2, packed) << title << QString(text) << "";
    QTest::newRow("stated size over the limit")
        << v3(kOverItemLimit, packed) << title << QString(text) << "";
    // Once left out past 16 MB inflated; now within the total, read whole.
    QTest::newRow("inflating to 17 MB") << v3(1000, overLimit) << title << inflated << "";
    QTest::newRow("ID3v2.3, unsynchronised tag inflating to 17 MB")
        << unsynchronisedV3(1000, overLimit) << title << inflated << "";
    QTest::newRow("ID3v2.4, unsynchronised frame inflating to 17 MB")
        << unsynchronisedV4(1000, overLimit) << title << inflated << "";
}

void TestAudioTags::compressedFrames() {
    QFETCH(QByteArray, tag);
    QFETCH(QString, title);
    QFETCH(QString, comment);
    QFETCH(QString, note);

    const Expected<SourceFacts> facts = FactsWithTag("compressed.mp3", tag);
    QVERIFY(facts && facts->tags);
    QCOMPARE(FirstValue(facts->tags->properties, "TITLE"), title);
    QCOMPARE(FirstValue(facts->tags->properties, "COMMENT"), comment);
    QCOMPARE(facts->tags->leftOut, note.isEmpty() ? QStringList() : QStringList{note});
}

void TestAudioTags::readingHoldsBoundedMemory_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("head");     // written first
    QTest::addColumn<qint64>("sparseBytes");  // zeros after it, as a hole
    QTest::addColumn<QByteArray>("tail");     // written after the hole
    QTest::addColumn<bool>("whole");          // the tags arrive; else a note says why not

    // A WAV whose INFO list holds a 300 MB comment, all zeros.
    constexpr qint64 kHugeComment = 300 * kMiB;
    const QByteArray info = "INFO" + Chunk("INAM", kKeptTitle + '\0');
    QByteArray wav = m_wav;
    wav += "LIST" + Le32(info.size() + 8 + kHugeComment) + info + "ICMT" + Le32(kHugeComment);
    wav.replace(4, 4, Le32(wav.size() - 8 + kHugeComment));
    QTest::newRow("wav, 300 MB INFO comment")
        << "huge-info.wav" << wav << kHugeComment << QByteArray() << false;

    // A frame a few hundred KB long that inflates to 270 MB.
    constexpr qint64 kBombBytes = 270 * kMiB;
    const QByteArray bomb = Deflated(QByteArray(kBombBytes, '\0'));
    QTest::newRow("mp3, zlib bomb stating its size")
        << "bomb-stated.mp3"
        << Tag(3, TitleFrame(3) + Frame(3, "TXXX", Be32(kBombBytes) + bomb, 0x80)) + m_mp3
        << qint64(0) << QByteArray() << false;
    QTest::newRow("mp3, zlib bomb stating a small size")
        << "bomb-small.mp3"
        << Tag(4, TitleFrame(4) + Frame(4, "TXXX", SyncSafe(1000) + bomb, 0x09)) + m_mp3
        << qint64(0) << QByteArray() << false;

    // Items of 15 MB: five were once kept up to the total;
    // being over it together, they are now left out whole, and the rows
    // "within the limit" below hold the most that is read.
    constexpr qint64 kNearLimit = 15 * kMiB;
    const auto pictures = [&](int count) {
        QByteArray frames = TitleFrame(4);
        for (int i = 0; i < count; ++i)
            frames +=
                Frame(4, "APIC", PictureBody(QByteArray(kNearLimit, static_cast<char>('a' + i))));
        return Tag(4, frames) + m_mp3;
    };
    QTest::newRow("mp3, pictures up to the limit")
        << "full.mp3" << pictures(5) << qint64(0) << QByteArray() << false;
    QTest::newRow("mp3, pictures within the limit")
        << "within.mp3" << pictures(4) << qint64(0) << QByteArray() << true;
    // TagLib holds text at four bytes a character.
    const auto texts = [&](int count) {
        QByteArray fields = "INFO" + Chunk("INAM", kKeptTitle + '\0');
        // Fields that are taken (ICOP and ISFT once counted, but were not).
        for (const char* name : {"ICMT", "IART", "IPRD", "IGNR", "ICRD"}) {
            if (count-- == 0) break;
            fields += Chunk(name, QByteArray(kNearLimit, 'x'));
        }
        QByteArray textWav = m_wav + Chunk("LIST", fields);
        textWav.replace(4, 4, Le32(textWav.size() - 8));
        return textWav;
    };
    QTest::newRow("wav, INFO text up to the limit")
        << "full-text.wav" << texts(5) << qint64(0) << QByteArray() << false;
    QTest::newRow("wav, INFO text within the limit")
        << "within-text.wav" << texts(4) << qint64(0) << QByteArray() << true;
}

void TestAudioTags::readingHoldsBoundedMemory() {
    QFETCH(QString, name);
    QFETCH(QByteArray, head);
    QFETCH(qint64, sparseBytes);
    QFETCH(QByteArray, tail);
    QFETCH(bool, whole);

    const QString path = PathFor(name);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(head), head.size());
        QVERIFY(file.resize(head.size() + sparseBytes));
        QVERIFY(file.seek(head.size() + sparseBytes));
        QCOMPARE(file.write(tail), tail.size());
    }
    head.clear();
    QElapsedTimer timer;
    timer.start();
    const std::optional<Reading> reading = ReadingOf(path);
    QFile::remove(path);
    QVERIFY(reading);
    qInfo("%s: reading rose %.1f MB in %lld ms", qPrintable(name), reading->risen / double(kMiB),
          timer.elapsed());
    QVERIFY2(reading->risen < kReadingPeakBytes,
             qPrintable(QString::number(reading->risen / kMiB) + " MB"));
    QCOMPARE(reading->tags, whole ? Reading::Whole : Reading::LeftOutWithNote);
}

void TestAudioTags::hostileStructuresEndQuickly_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("tagsRead");
    QTest::addColumn<QString>("note");  // empty: none

    constexpr quint32 kFarAway = 0xFFFFFFF0;
    // Past the 65,536 steps a walk of ours once stopped at.
    constexpr int kManySteps = (1 << 16) + 100;

    QTest::newRow("ID3v2 tag past the file's end")
        << "far-tag.mp3" << Tag(4, TitleFrame(4)).replace(6, 4, SyncSafe(0x0FFFFFFF)) + m_mp3
        << false << "";
    QTest::newRow("ID3v2 frame past its tag's end")
        << "far-frame.mp3" << Tag(4, TitleFrame(4).replace(4, 4, SyncSafe(0x0FFFFFFF))) + m_mp3
        << true << "";
    QTest::newRow("ID3v2 frames past the item limit")
        << "many-frames.mp3" << Tag(4, Frame(4, "PRIV", "x").repeated(kMaxTagItems + 10)) + m_mp3
        << true
        // Once the frames past the limit alone were left out; now all are.
        << QStringLiteral("the tags hold %1 items, over the %2 limit, and were left out")
               .arg(kMaxTagItems + 10)
               .arg(kMaxTagItems);
    QTest::newRow("INFO list past the file's end")
        << "far-list.wav" << m_wav + "LIST" + Le32(kFarAway) + "INFO" << true << "";
    QTest::newRow("INFO field past its list")
        << "far-field.wav" << m_wav + Chunk("LIST", "INFO" + QByteArray("ICMT") + Le32(kFarAway))
        << true << "";
    // Once left out with a note; TagLib walks them all quickly.
    QTest::newRow("many chunks") << "many-chunks.wav"
                                 << m_wav + Chunk("junk", "").repeated(kManySteps) << true << "";
    QTest::newRow("FLAC block past the file's end")
        << "far-block.flac" << QByteArray("fLaC") + '\0' + "\xFF\xFF\xFF" << false << "";
    const QByteArray emptyPage = QByteArray("OggS") + QByteArray(kOggEmptyPageRest, '\0');
    QTest::newRow("many empty Ogg pages")
        << "many-pages.ogg" << emptyPage.repeated(kManySteps) << false << "";
    QTest::newRow("Ogg page past the file's end")
        << "far-page.ogg"
        << QByteArray("OggS") + QByteArray(22, '\0') + '\xFF' + QByteArray(255, '\xFF') << false
        << "";
}

void TestAudioTags::hostileStructuresEndQuickly() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, tagsRead);
    QFETCH(QString, note);

    const QString path = PathFor(name);
    WriteFile(path, content);
    QElapsedTimer timer;
    timer.start();
    const Expected<SourceFacts> facts = FactsOf(path);
    const qint64 elapsed = timer.elapsed();
    QVERIFY(facts);
    QCOMPARE(facts->tags.has_value(), tagsRead);
    QVERIFY2(elapsed < kQuickMs, qPrintable(QString::number(elapsed) + " ms"));
    if (tagsRead)
        QCOMPARE(facts->tags->leftOut, note.isEmpty() ? QStringList() : QStringList{note});
}

void TestAudioTags::tagsArriveWhole_data() {
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<bool>("ffmpegAgrees");

    const QByteArray title = "Nocturne in E-flat";
    const QByteArray artist = "Clara Schumann";
    // Long enough that a size read the wrong way leads elsewhere.
    const QByteArray comment = QByteArray("Recorded live, second take. ").repeated(12);
    const QString wholeComment = QString::fromLatin1(comment);
    constexpr quint8 kUnsynchronised = 0x80, kExtended = 0x40, kFooter = 0x10;

    const QByteArray v4Frames = Frame(4, "TIT2", Text(title)) + Frame(4, "TPE1", Text(artist)) +
                                Frame(4, "COMM", Comment(comment));
    QByteArray footer = Tag(4, v4Frames, kFooter).left(10);
    footer.replace(0, 3, "3DI");
    QTest::newRow("ID3v2.4 with a footer") << Tag(4, v4Frames, kFooter) + footer << QString(title)
                                           << QString(artist) << wholeComment << true;

    // Sizes as plain numbers, as some writers put them into ID3v2.4 tags.
    const auto plainFrame = [](const QByteArray& id, const QByteArray& body) {
        return id + Be32(body.size()) + QByteArray(2, '\0') + body;
    };
    QTest::newRow("ID3v2.4 with plain frame sizes")
        << Tag(4, plainFrame("COMM", Comment(comment)) + plainFrame("TIT2", Text(title)) +
                      plainFrame("TPE1", Text(artist)))
        << QString(title) << QString(artist) << wholeComment << true;

    const auto oldFrame = [](const QByteArray& id, const QByteArray& body) {
        return id + Be32(body.size()).mid(1) + body;
    };
    QTest::newRow("ID3v2.2") << Tag(2, oldFrame("TT2", Text(title)) +
                                           oldFrame("TP1", Text(artist)) +
                                           oldFrame("COM", Comment(comment)))
                             << QString(title) << QString(artist) << wholeComment << true;

    // 0xFF is 'ÿ' in Latin-1; unsynchronisation puts a zero after each.
    // FFmpeg takes a frame's size for stored bytes, not decoded ones: it
    // reads the title one character short, and then loses its way.
    const QByteArray marked = "\xFF" + title;
    QTest::newRow("ID3v2.3, unsynchronised")
        << Tag(3,
               Unsynchronised(Frame(3, "TIT2", Text(marked)) + Frame(3, "TPE1", Text(artist)) +
                              Frame(3, "COMM", Comment(comment))),
               kUnsynchronised)
        << QString::fromLatin1(marked) << QString(artist) << wholeComment << false;

    // ID3v2.4's extended header states its own size with it, syncsafe: 6
    // bytes, one byte of flags, none set.
    const QByteArray extended = SyncSafe(6) + '\1' + '\0';
    QTest::newRow("ID3v2.4 with an extended header")
        << Tag(4, extended + v4Frames, kExtended) << QString(title) << QString(artist)
        << wholeComment << true;

    // TagLib reads the first of stacked tags and takes the rest for its
    // padding; the audio after them is still found.
    QTest::newRow("stacked tags") << Tag(4, Frame(4, "TIT2", Text(title)) +
                                                Frame(4, "TPE1", Text(artist))) +
                                         Tag(3, Frame(3, "COMM", Comment(comment)))
                                  << QString(title) << QString(artist) << QString() << true;
}

void TestAudioTags::tagsArriveWhole() {
    QFETCH(QByteArray, tag);
    QFETCH(QString, title);
    QFETCH(QString, artist);
    QFETCH(QString, comment);
    QFETCH(bool, ffmpegAgrees);

    const QString path = PathFor("whole.mp3");
    const Expected<SourceFacts> facts = FactsWithTag("whole.mp3", tag);
    QVERIFY(facts && facts->tags);
    QCOMPARE(facts->tags->leftOut, QStringList());
    QCOMPARE(FirstValue(facts->tags->properties, "TITLE"), title);
    QCOMPARE(FirstValue(facts->tags->properties, "ARTIST"), artist);
    QCOMPARE(FirstValue(facts->tags->properties, "COMMENT"), comment);
    QVERIFY(std::abs((facts->length ? facts->length->seconds : 0) - kToneSeconds) < 0.1);

    // FFmpeg reads the same title and artist.
    if (!ffmpegAgrees) return;
    QByteArray probed;
    QVERIFY(RunSucceeds("ffprobe",
                        {"-v", "error", "-show_entries", "format_tags=title,artist", "-of",
                         "default=noprint_wrappers=1", path},
                        &probed));
    const QString probedText = QString::fromUtf8(probed);
    QVERIFY2(probedText.contains("TAG:title=" + title + '\n'), qPrintable(probedText));
    QVERIFY2(probedText.contains("TAG:artist=" + artist), qPrintable(probedText));
}

// A field recorder's Broadcast WAV: its bext and iXML chunks and its INFO
// fields reach the frames players show, through the MP3's tags as TagLib
// reads them back.
void TestAudioTags::recorderMetadataArrives() {
    const auto fixed = [](const QByteArray& text, int size) {
        return text + QByteArray(size - text.size(), '\0');
    };
    // One hour and a half second after midnight, at the tone's 44.1 kHz.
    constexpr quint64 kTimeReference = 44100ULL * 3600 + 22050;
    const QByteArray bext = fixed("Interview, take 3", 256) + fixed("ZOOM F6", 32) +
                            fixed("ZF6-0042", 32) + "2024-05-17" + "05-03-00" +
                            Le32(quint32(kTimeReference)) + Le32(quint32(kTimeReference >> 32)) +
                            QByteArray("\x01\x00", 2) + QByteArray(64 + 10 + 180, '\0') +
                            "A=PCM,F=48000,W=24,M=stereo,T=F6\r\n";
    const QByteArray info = "INFO" + Chunk("INAM", "Take 3\0") + Chunk("ICOP", "(c) 2024 Ann\0") +
                            Chunk("ISRC", "GBAYE2400001\0") + Chunk("ISFT", "F6 v2.1\0") +
                            Chunk("IKEY", "interview; field\0") + Chunk("ISBJ", "Oral history\0") +
                            Chunk("IXYZ", "kept\0") + Chunk("IPRD", "Town Archive\0");
    const QByteArray ixml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWFXML><IXML_VERSION>1.61</IXML_VERSION>"
        "<PROJECT>Oral Histories</PROJECT><SCENE>Scene 12</SCENE><TAKE>3</TAKE>"
        "<NOTE>Wind noise at 2:10</NOTE><TRACK_LIST><TRACK><NAME>Boom</NAME></TRACK>"
        "</TRACK_LIST></BWFXML>";
    QByteArray wav = m_wav + Chunk("bext", bext) + Chunk("iXML", ixml) + Chunk("LIST", info);
    wav.replace(4, 4, Le32(wav.size() - 8));
    const QString path = PathFor("recorder.wav");
    WriteFile(path, wav);
    const Expected<SourceFacts> facts = FactsOf(path);
    QVERIFY(facts && facts->tags);
    const QString mp3 = TaglessMp3("recorder.mp3");
    const Expected<QStringList> written = WriteMp3Tags(mp3, *facts->tags);
    QVERIFY2(written, qPrintable(written.Reason()));

    TagLib::MPEG::File result(QFile::encodeName(mp3).constData());
    QVERIFY(result.hasID3v2Tag());
    const TagLib::ID3v2::Tag& tag = *result.ID3v2Tag();
    const auto frame = [&tag](const char* id) {
        const TagLib::ID3v2::FrameList frames = tag.frameList(id);
        return frames.isEmpty() ? QString()
                                : QString::fromStdString(frames.front()->toString().to8Bit(true));
    };
    QCOMPARE(frame("TIT2"), QStringLiteral("Take 3"));
    QCOMPARE(frame("COMM"), QStringLiteral("Interview, take 3"));
    QCOMPARE(frame("TDRC"), QStringLiteral("2024-05-17T05:03:00"));
    QCOMPARE(frame("TCOP"), QStringLiteral("(c) 2024 Ann"));
    QCOMPARE(frame("TSRC"), QStringLiteral("GBAYE2400001"));
    QMap<QString, QString> user;
    for (const TagLib::ID3v2::Frame* each : tag.frameList("TXXX")) {
        const TagLib::StringList fields =
            static_cast<const TagLib::ID3v2::TextIdentificationFrame*>(each)->fieldList();
        if (fields.size() >= 2)
            user.insert(QString::fromStdString(fields[0].to8Bit(true)),
                        QString::fromStdString(fields[1].to8Bit(true)));
    }
    QCOMPARE(user.value("ORIGINATOR"), QStringLiteral("ZOOM F6"));
    QCOMPARE(user.value("ORIGINATOR REFERENCE"), QStringLiteral("ZF6-0042"));
    QCOMPARE(user.value("TIME REFERENCE"), QString::number(kTimeReference));
    QCOMPARE(user.value("TIME OF DAY"), QStringLiteral("01:00:00.500"));
    QCOMPARE(user.value("CODING HISTORY"), QStringLiteral("A=PCM,F=48000,W=24,M=stereo,T=F6"));
    QCOMPARE(user.value("SOFTWARE"), QStringLiteral("F6 v2.1"));
    QCOMPARE(user.value("KEYWORDS"), QStringLiteral("interview; field"));
    QCOMPARE(user.value("SUBJECT"), QStringLiteral("Oral history"));
    QCOMPARE(user.value("IXYZ"), QStringLiteral("kept"));
    // INFO's IPRD is the album, so iXML's project goes to TXXX.
    QCOMPARE(user.value("PROJECT"), QStringLiteral("Oral Histories"));
    QCOMPARE(user.value("TAKE"), QStringLiteral("3"));
    QCOMPARE(frame("TALB"), QStringLiteral("Town Archive"));
    QCOMPARE(frame("TIT1"), QStringLiteral("Scene 12"));
    QStringList comments;
    for (const TagLib::ID3v2::Frame* each : tag.frameList("COMM"))
        comments << QString::fromStdString(each->toString().to8Bit(true));
    comments.sort();
    QCOMPARE(comments, (QStringList{"Interview, take 3", "Wind noise at 2:10"}));

    // Without an album of its own, the project is the album.
    QByteArray noAlbum = m_wav + Chunk("iXML", ixml);
    noAlbum.replace(4, 4, Le32(noAlbum.size() - 8));
    WriteFile(path, noAlbum);
    const Expected<SourceFacts> ixmlFacts = FactsOf(path);
    QVERIFY(ixmlFacts && ixmlFacts->tags);
    QCOMPARE(FirstValue(ixmlFacts->tags->properties, "ALBUM"), QStringLiteral("Oral Histories"));

    // A WAV with a bext chunk and nothing else is still read.
    QByteArray bare = m_wav + Chunk("bext", bext);
    bare.replace(4, 4, Le32(bare.size() - 8));
    WriteFile(path, bare);
    const Expected<SourceFacts> bareFacts = FactsOf(path);
    QVERIFY(bareFacts && bareFacts->tags);
    QCOMPARE(FirstValue(bareFacts->tags->properties, "COMMENT"),
             QStringLiteral("Interview, take 3"));
}

void TestAudioTags::waveTagsFoundWhereverTheyAre_data() {
    QTest::addColumn<QByteArray>("chunks");  // after the WAV's own
    QTest::addColumn<QString>("title");      // empty: no tags

    const QByteArray list = Chunk("LIST", "INFO" + Chunk("INAM", kKeptTitle + '\0'));
    const QByteArray oddUnpadded = "junk" + Le32(3) + "abc";
    QTest::newRow("no tag chunks") << QByteArray() << "";
    QTest::newRow("INFO list") << list << QString(kKeptTitle);
    QTest::newRow("after an odd chunk with its pad byte")
        << Chunk("junk", "abc") + list << QString(kKeptTitle);
    // A writer that left the pad byte out: TagLib still finds the list.
    QTest::newRow("after an odd chunk without its pad byte")
        << oddUnpadded + list << QString(kKeptTitle);
    QTest::newRow("after an odd chunk whose size reads as a name")
        << "junk" + Le32(0x41) + QByteArray(0x41, 'x') + list << QString(kKeptTitle);
    QTest::newRow("id3 chunk") << Chunk("id3 ", Tag(3, TitleFrame(3))) << QString(kKeptTitle);
}

// A WAV whose chunks hold no tags is not given to TagLib; one that may hold
// them is, wherever they are.
void TestAudioTags::waveTagsFoundWhereverTheyAre() {
    QFETCH(QByteArray, chunks);
    QFETCH(QString, title);
    QByteArray wav = m_wav + chunks;
    wav.replace(4, 4, Le32(wav.size() - 8));
    const QString path = PathFor("wave-tags.wav");
    WriteFile(path, wav);
    const Expected<SourceFacts> facts = FactsOf(path);
    QVERIFY(facts && facts->tags);
    QCOMPARE(FirstValue(facts->tags->properties, "TITLE"), title);
    QCOMPARE(facts->tags->leftOut, QStringList());
    QVERIFY(std::abs((facts->length ? facts->length->seconds : 0) - kToneSeconds) < 0.1);
}

void TestAudioTags::oggCodecsChooseTheReader_data() {
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<QString>("extension");

    QTest::newRow("vorbis") << "libvorbis"
                            << "ogg";
    QTest::newRow("opus") << "libopus"
                          << "opus";
    QTest::newRow("flac in ogg") << "flac"
                                 << "oga";
    QTest::newRow("speex") << "libspeex"
                           << "spx";
}

// The first packet tells which of TagLib's Ogg readers reads the comment.
void TestAudioTags::oggCodecsChooseTheReader() {
    QFETCH(QString, encoder);
    QFETCH(QString, extension);

    const QString path = PathFor("codec." + extension);
    QFile::remove(path);
    QCOMPARE(RunTool("ffmpeg",
                     {"-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-ar", "16000", "-c:a",
                      encoder, "-f", "ogg", "-metadata", "title=" + QString(kKeptTitle), path}),
             0);
    const Expected<SourceFacts> facts = FactsOf(path);
    QVERIFY(facts && facts->tags);
    QCOMPARE(facts->tags->leftOut, QStringList());
    QCOMPARE(FirstValue(facts->tags->properties, "TITLE"), QString(kKeptTitle));
}

void TestAudioTags::tagsWithoutId3v1Fields_data() {
    QTest::addColumn<QString>("key");  // empty: a cover alone
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("id3v1");

    QTest::newRow("composer only") << "COMPOSER"
                                   << "Clara Schumann" << false;
    QTest::newRow("BPM only") << "BPM"
                              << "120" << false;
    QTest::newRow("TXXX comment only") << "SONVALE NOTE"
                                       << "take two" << false;
    QTest::newRow("cover only") << ""
                                << "" << false;
    QTest::newRow("title, which ID3v1 holds") << "TITLE"
                                              << "Nocturne" << true;
}

void TestAudioTags::tagsWithoutId3v1Fields() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, id3v1);

    const QString mp3 = TaglessMp3("no-id3v1.mp3");
    AudioTags tags;
    const QByteArray cover = FileBytes(PathFor("tone.wav")).left(2000);
    if (key.isEmpty())
        tags.pictures << Picture{"image/png", "Cover", PictureType::FrontCover, cover};
    else
        tags.properties.insert(key, {value});

    const Expected<QStringList> written = WriteMp3Tags(mp3, tags);
    QVERIFY2(written, qPrintable(written.Reason()));
    QVERIFY(written->isEmpty());
    TagLib::MPEG::File file(QFile::encodeName(mp3).constData());
    QVERIFY(file.hasID3v2Tag());
    QCOMPARE(file.hasID3v1Tag(), id3v1);
    const qint64 id3v2Size = file.ID3v2Tag()->header()->completeTagSize();
    QCOMPARE(QFileInfo(mp3).size(), m_mp3.size() + id3v2Size + (id3v1 ? 128 : 0));
    if (key.isEmpty()) {
        const TagLib::ID3v2::FrameList pictures = file.ID3v2Tag()->frameList("APIC");
        QCOMPARE(pictures.size(), 1U);
        const auto* picture =
            static_cast<const TagLib::ID3v2::AttachedPictureFrame*>(pictures.front());
        QCOMPARE(QByteArray(picture->picture().data(), picture->picture().size()), cover);
    } else {
        QCOMPARE(FirstValue(file.ID3v2Tag()->properties(), key.toUtf8().constData()), value);
    }
}

void TestAudioTags::tagOverId3v2LimitDropsLargestPicturesFirst() {
    const QString mp3 = TaglessMp3("over-limit.mp3");
    constexpr qint64 kLarge = 200 * kMiB;
    constexpr qint64 kSmall = 100 * kMiB;
    AudioTags tags;
    tags.properties.insert("TITLE", {kKeptTitle});
    tags.pictures << Picture{"image/png", "Small", PictureType::BackCover,
                             Padded(m_png, kSmall, 's')}
                  << Picture{"image/png", "Large", PictureType::FrontCover,
                             Padded(m_png, kLarge, 'l')};

    const Expected<QStringList> written = WriteMp3Tags(mp3, tags);
    QVERIFY2(written, qPrintable(written.Reason()));
    tags.pictures.clear();
    QCOMPARE(*written, QStringList{"the tags' picture Large (200.0 MB) would take them over "
                                   "ID3v2's 256.0 MB limit and was left out"});
    QCOMPARE(DecodeErrors(mp3), QByteArray());
    TagLib::MPEG::File file(QFile::encodeName(mp3).constData());
    QVERIFY(file.hasID3v2Tag());
    QCOMPARE(QString::fromStdString(file.ID3v2Tag()->title().to8Bit(true)), QString(kKeptTitle));
    const TagLib::ID3v2::FrameList pictures = file.ID3v2Tag()->frameList("APIC");
    QCOMPARE(pictures.size(), 1U);
    const auto* kept = static_cast<const TagLib::ID3v2::AttachedPictureFrame*>(pictures.front());
    QCOMPARE(qint64(kept->picture().size()), kSmall);
    QVERIFY(file.ID3v2Tag()->header()->tagSize() < (1U << 28));
    QFile::remove(mp3);
}

QTEST_GUILESS_MAIN(TestAudioTags)
#include "tst_audiotags.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds the command-line program valid WAV, RF64, AU, FLAC and MP3 files
// whose headers, chunk sizes and tag frames were bent from a fixed seed, with
// both engines, and checks what no content may break: the run ends in time
// without a crash, every source ends with a result as long as itself or a
// failure by name, nothing is left behind, the sources are unchanged, and
// the exit status tells the truth. A failure prints the seed;
// SONVALE_CONTENTS_SEED=n replays another set of files.
#include <sys/types.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <bit>
#include <csignal>
#include <functional>
#include <random>

#include "media/audiofacts.h"
#include "convert/filepipeline.h"
#include "convert/resultorigin.h"
#include "support/audiofixtures.h"
#include "support/bytefixtures.h"
#include "support/filesnapshot.h"
#include "support/testhelpers.h"

namespace {

constexpr quint32 kDefaultSeed = 20261214;
// Bent files per seed, three of each kind: enough to reach every kind of
// damage in a few seeds, few enough that the four runs stay under a minute.
constexpr int kCasesPerSeed = 15;
constexpr double kSourceSeconds = 0.4;
// How far a result's length may stray from its source's.
constexpr double kLengthTolerance = 0.08;
// A run over a dozen short files that takes longer than this hangs.
constexpr int kRunLimitMs = 60000;
// How soon a run must end after SIGTERM.
constexpr int kPromptMs = 5000;
constexpr int kExitAfterSigterm = 128 + SIGTERM;
// How long a run may take to get under way before SIGTERM is sent anyway.
constexpr int kUnderWayMs = 1500;

// The sizes a header may claim: the edges, and any number at all.
constexpr quint32 kEdgeSizes[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF8, 0xFFFFFFFF};
// ds64 sizes read as signed 64-bit numbers: negative, huge, zero.
constexpr quint64 kEdgeSizes64[] = {0,
                                    0x8000000000000000ULL,
                                    0xFFFFFFFFFFFFFFFFULL,
                                    0xFFFFFFFFFFFFFFF0ULL,  // -16: back to the chunk's own start
                                    0x4000000000000000ULL,
                                    0x00000000FFFFFFFFULL};
// A RIFF chunk's header: its id and its size.
constexpr int kChunkHeader = 8;
// Where the first chunk follows "RIFF", the size and "WAVE".
constexpr int kFirstChunk = 12;
// An ID3v2 tag header and an ID3v2.3 frame header.
constexpr int kId3Header = 10;
constexpr int kId3FrameHeader = 10;
// A FLAC metadata block header: the last-block flag, the type, 24-bit length.
constexpr int kFlacBlockHeader = 4;
constexpr quint8 kFlacLastBlock = 0x80;

void PutLe16(QByteArray& bytes, qsizetype at, quint16 value) {
    if (at + 2 <= bytes.size()) qToLittleEndian(value, bytes.data() + at);
}
void PutLe32(QByteArray& bytes, qsizetype at, quint32 value) {
    if (at + 4 <= bytes.size()) qToLittleEndian(value, bytes.data() + at);
}
void PutLe64(QByteArray& bytes, qsizetype at, quint64 value) {
    if (at + 8 <= bytes.size()) qToLittleEndian(value, bytes.data() + at);
}
void PutBe32(QByteArray& bytes, qsizetype at, quint32 value) {
    if (at + 4 <= bytes.size()) qToBigEndian(value, bytes.data() + at);
}
quint32 ReadLe32(const QByteArray& bytes, qsizetype at) {
    return at + 4 <= bytes.size() ? qFromLittleEndian<quint32>(bytes.constData() + at) : 0;
}
struct Chunk {
    qsizetype offset = 0;  // of its id
    QByteArray id;
    quint32 size = 0;
};

// The chunks of a well-formed RIFF or RF64 file, first to last.
QList<Chunk> RiffChunks(const QByteArray& file) {
    QList<Chunk> chunks;
    qsizetype at = kFirstChunk;
    while (at + kChunkHeader <= file.size()) {
        const Chunk chunk{at, file.mid(at, 4), ReadLe32(file, at + 4)};
        chunks << chunk;
        const qint64 next = at + kChunkHeader + qint64(chunk.size) + (chunk.size & 1);
        if (chunk.size == 0xFFFFFFFF || next > file.size()) break;
        at = next;
    }
    return chunks;
}

std::optional<Chunk> FindChunk(const QByteArray& file, const QByteArray& id) {
    for (const Chunk& chunk : RiffChunks(file))
        if (chunk.id == id) return chunk;
    return std::nullopt;
}

QByteArray RiffChunk(const QByteArray& id, const QByteArray& body) {
    QByteArray chunk = id + Le32(quint32(body.size())) + body;
    if (body.size() & 1) chunk += '\0';
    return chunk;
}

void FixRiffSize(QByteArray& file) { PutLe32(file, 4, quint32(file.size() - kChunkHeader)); }

// A LIST INFO chunk naming the title and artist, as recorders write it.
QByteArray InfoList() {
    return RiffChunk("LIST", "INFO" + RiffChunk("INAM", QByteArray("A title\0", 8)) +
                                 RiffChunk("IART", QByteArray("An artist\0", 10)));
}

// The same WAVE as RF64: "RF64", a ds64 chunk with the true sizes, and the
// 32-bit sizes left at 0xFFFFFFFF for readers to take from ds64.
QByteArray AsRf64(const QByteArray& wave) {
    const std::optional<Chunk> fmt = FindChunk(wave, "fmt ");
    const std::optional<Chunk> data = FindChunk(wave, "data");
    if (!fmt || !data) return {};
    const quint16 blockAlign = qFromLittleEndian<quint16>(wave.constData() + fmt->offset + 20);
    const QByteArray body = wave.mid(data->offset + kChunkHeader, data->size);
    QByteArray ds64(28, '\0');
    QByteArray file = "RF64" + Le32(0xFFFFFFFF) + "WAVE";
    file += RiffChunk("ds64", ds64);
    file += wave.mid(fmt->offset, kChunkHeader + fmt->size);
    file += "data" + Le32(0xFFFFFFFF) + body;
    const qsizetype ds64Body = kFirstChunk + kChunkHeader;
    PutLe64(file, ds64Body, quint64(file.size() - kChunkHeader));
    PutLe64(file, ds64Body + 8, quint64(body.size()));
    PutLe64(file, ds64Body + 16, blockAlign ? quint64(body.size() / blockAlign) : 0);
    return file;
}

// The same MP3 behind an ID3v2.3 tag with a title and an artist (a tag
// alone for nothing).
QByteArray WithId3(const QByteArray& mp3) {
    auto frame = [](const QByteArray& id, const QByteArray& text) {
        const QByteArray body = '\0' + text;
        return id + Be32(quint32(body.size())) + QByteArray(2, '\0') + body;
    };
    const QByteArray frames = frame("TIT2", "A title") + frame("TPE1", "An artist");
    return QByteArray("ID3\x03\x00\x00", 6) + SyncSafe(quint32(frames.size())) + frames + mp3;
}

QByteArray ReadAll(const QString& path) { return FileBytes(path); }

// The valid files every case starts from, by kind (their extension).
using Originals = QMap<QString, QByteArray>;

// A file made with SoX from a tone, read back; empty when SoX fails.
QByteArray SoxFile(const QString& folder, const QString& name, const QStringList& options) {
    const QString path = folder + u'/' + name;
    return MakeTone(path, options, kSourceSeconds) ? ReadAll(path) : QByteArray();
}

// One bent file: how it was bent, and its bytes.
struct Case {
    QString kind;
    QString damage;
    QByteArray bytes;
};

// The looping RF64: its ds64 data size negative, so that a reader adding it
// to where it stands comes back to where it was.
QByteArray LoopingRf64(const QByteArray& rf64) {
    QByteArray file = rf64;
    PutLe64(file, kFirstChunk + kChunkHeader + 8, 0xFFFFFFFFFFFFFFF0ULL);
    PutLe64(file, kFirstChunk + kChunkHeader, 0xFFFFFFFFFFFFFFF0ULL);
    return file;
}

// Bends files from one seed.
class Bender {
  public:
    explicit Bender(quint32 seed) : m_random(seed) {}

    int Between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(m_random);
    }
    bool Chance(double p) { return std::bernoulli_distribution(p)(m_random); }
    quint32 Any32() { return std::uniform_int_distribution<quint32>()(m_random); }
    quint64 Any64() { return std::uniform_int_distribution<quint64>()(m_random); }
    template <typename T, size_t N>
    T Pick(const T (&from)[N]) {
        return from[std::uniform_int_distribution<size_t>(0, N - 1)(m_random)];
    }
    template <typename T>
    const T& Pick(const QList<T>& from) {
        return from[std::uniform_int_distribution<qsizetype>(0, from.size() - 1)(m_random)];
    }
    // A size as a header may claim it: an edge, near the file's own, or any.
    quint32 Size(qsizetype fileSize) {
        switch (Between(0, 2)) {
            case 0:
                return Pick(kEdgeSizes);
            case 1:
                return quint32(std::max<qint64>(0, fileSize + Between(-64, 64)));
            default:
                return Any32();
        }
    }
    quint64 Size64() { return Chance(0.7) ? Pick(kEdgeSizes64) : Any64(); }

    // The `index`th case: the kinds take turns, so every seed bends each.
    Case Make(const Originals& originals, int index) {
        const QString kind = originals.keys()[index % originals.size()];
        Case bent{kind, {}, originals[kind]};
        QByteArray& file = bent.bytes;
        // Damage any file can suffer.
        if (Chance(0.15)) {
            const qsizetype keep = Between(0, int(file.size()) - 1);
            bent.damage = QStringLiteral("cut at %1").arg(keep);
            file.truncate(keep);
            return bent;
        }
        if (Chance(0.1)) {
            const int flips = Between(1, 4);
            bent.damage = QStringLiteral("%1 header bytes changed").arg(flips);
            for (int i = 0; i < flips; ++i)
                file[Between(0, std::min(63, int(file.size()) - 1))] = char(Between(0, 255));
            return bent;
        }
        if (kind == QStringLiteral("wav") || kind == QStringLiteral("rf64"))
            BendRiff(bent);
        else if (kind == QStringLiteral("au"))
            BendAu(bent);
        else if (kind == QStringLiteral("flac"))
            BendFlac(bent);
        else
            bent.damage = BendId3(bent.bytes, 0);
        return bent;
    }

  private:
    void BendRiff(Case& bent) {
        QByteArray& file = bent.bytes;
        const QList<Chunk> chunks = RiffChunks(file);
        const bool rf64 = bent.kind == QStringLiteral("rf64");
        switch (Between(0, 7)) {
            case 0: {
                const quint32 size = Size(file.size());
                bent.damage = QStringLiteral("RIFF size %1").arg(size);
                PutLe32(file, 4, size);
                break;
            }
            case 1: {
                const Chunk chunk = Pick(chunks);
                const quint32 size = Size(chunk.size);
                bent.damage = QStringLiteral("%1 size %2").arg(QLatin1String(chunk.id)).arg(size);
                PutLe32(file, chunk.offset + 4, size);
                break;
            }
            case 2: {
                const Chunk chunk = Pick(chunks);
                const int copies = Between(1, 3);
                bent.damage =
                    QStringLiteral("%1 repeated %2 times").arg(QLatin1String(chunk.id)).arg(copies);
                const QByteArray whole =
                    file.mid(chunk.offset, kChunkHeader + chunk.size + (chunk.size & 1));
                for (int i = 0; i < copies; ++i) file.insert(chunk.offset, whole);
                if (!rf64) FixRiffSize(file);
                break;
            }
            case 3: {
                // A chunk whose size, added in 32 bits, leads back to itself.
                const Chunk before = Pick(chunks);
                bent.damage =
                    QStringLiteral("looping chunk before %1").arg(QLatin1String(before.id));
                file.insert(before.offset, "junk" + Le32(0xFFFFFFF8));
                if (!rf64) FixRiffSize(file);
                break;
            }
            case 4: {
                const std::optional<Chunk> fmt = FindChunk(file, "fmt ");
                if (!fmt) break;
                // Channels, rate, byte rate, block align, bits.
                const int field = Between(0, 4);
                const qsizetype at = fmt->offset + kChunkHeader + 2 + (field == 0 ? 0 : 2) +
                                     (field > 1 ? 4 : 0) + (field > 2 ? 4 : 0) +
                                     (field > 3 ? 2 : 0);
                const quint32 value = Chance(0.5) ? Pick(kEdgeSizes) : Any32();
                bent.damage = QStringLiteral("fmt field %1 = %2").arg(field).arg(value);
                if (field == 1 || field == 2)
                    PutLe32(file, at, value);
                else
                    PutLe16(file, at, quint16(value));
                break;
            }
            case 5: {
                // An INFO field claiming far more than the file holds.
                const std::optional<Chunk> list = FindChunk(file, "LIST");
                if (!list) break;
                const quint32 size = Chance(0.5) ? 0x7FFFFFF0 : Size(file.size());
                bent.damage = QStringLiteral("INFO field size %1").arg(size);
                PutLe32(file, list->offset + kChunkHeader + 4 + 4, size);
                break;
            }
            case 6: {
                const std::optional<Chunk> data = FindChunk(file, "data");
                if (!data) break;
                bent.damage = QStringLiteral("LIST after data, data cut");
                const QByteArray list = InfoList();
                file.truncate(data->offset + kChunkHeader + data->size / 2);
                file += list;
                break;
            }
            case 7:
                if (const std::optional<Chunk> id3 = FindChunk(file, "id3 "); id3 && !rf64) {
                    bent.damage =
                        QStringLiteral("id3 chunk's ") + BendId3(file, id3->offset + kChunkHeader);
                    break;
                }
                [[fallthrough]];
            default: {
                // ds64: its RIFF size, data size and sample count.
                const int field = Between(0, 2);
                const quint64 value = Size64();
                bent.damage = QStringLiteral("ds64 field %1 = %2").arg(field).arg(qint64(value));
                PutLe64(file, kFirstChunk + kChunkHeader + 8 * field, value);
                break;
            }
        }
        if (bent.damage.isEmpty()) bent.damage = QStringLiteral("unchanged");
    }

    void BendAu(Case& bent) {
        // Big-endian: magic, data offset, data size, encoding, rate, channels.
        const int field = Between(1, 5);
        const quint32 value =
            field == 1 && Chance(0.3) ? quint32(Between(0, 40)) : Size(bent.bytes.size());
        bent.damage = QStringLiteral("AU field %1 = %2").arg(field).arg(value);
        PutBe32(bent.bytes, 4 * field, value);
    }

    void BendFlac(Case& bent) {
        QByteArray& file = bent.bytes;
        QList<qsizetype> blocks;
        for (qsizetype at = 4; at + kFlacBlockHeader <= file.size();) {
            blocks << at;
            const quint8 header = quint8(file[at]);
            const qsizetype length =
                (quint8(file[at + 1]) << 16) | (quint8(file[at + 2]) << 8) | quint8(file[at + 3]);
            at += kFlacBlockHeader + length;
            if (header & kFlacLastBlock) break;
        }
        if (blocks.isEmpty()) return;
        const qsizetype block = Pick(blocks);
        switch (Between(0, 3)) {
            case 0: {
                const quint32 length = Chance(0.5) ? 0xFFFFFF : Size(file.size()) & 0xFFFFFF;
                bent.damage = QStringLiteral("metadata block length %1").arg(length);
                file[block + 1] = char(length >> 16);
                file[block + 2] = char(length >> 8);
                file[block + 3] = char(length);
                break;
            }
            case 1:
                bent.damage = QStringLiteral("no last metadata block");
                file[blocks.last()] = char(quint8(file[blocks.last()]) & ~kFlacLastBlock);
                break;
            case 2: {
                // STREAMINFO: block sizes, frame sizes, rate/channels/bits, sample count.
                const int at = Between(0, 17);
                bent.damage = QStringLiteral("STREAMINFO byte %1").arg(at);
                file[4 + kFlacBlockHeader + at] = char(Between(0, 255));
                break;
            }
            default: {
                // A comment block's vendor length or comment count.
                qsizetype comments = -1;
                for (qsizetype at : blocks)
                    if ((quint8(file[at]) & 0x7F) == 4) comments = at;
                if (comments < 0) break;
                const qsizetype at = comments + kFlacBlockHeader;
                const quint32 value = Size(file.size());
                const quint32 vendor = ReadLe32(file, at);
                const bool count = Chance(0.5);
                bent.damage = QStringLiteral("comment %1 %2")
                                  .arg(count ? "count" : "vendor length")
                                  .arg(value);
                PutLe32(file, count ? at + 4 + vendor : at, value);
                break;
            }
        }
        if (bent.damage.isEmpty()) bent.damage = QStringLiteral("unchanged");
    }

    // Bends the ID3v2 tag that starts at `tag` in the file.
    QString BendId3(QByteArray& file, qsizetype tag) {
        const qsizetype firstFrame = tag + kId3Header;
        const qsizetype secondFrame = firstFrame + kId3FrameHeader +
                                      qFromBigEndian<quint32>(file.constData() + firstFrame + 4);
        const qsizetype frame = Chance(0.5) ? firstFrame : secondFrame;
        switch (Between(0, 4)) {
            case 0: {
                const quint32 size = Chance(0.5) ? 0x0FFFFFFF : Size(file.size()) & 0x0FFFFFFF;
                file.replace(tag + 6, 4, SyncSafe(size));
                return QStringLiteral("tag size %1").arg(size);
            }
            case 1:
                file.replace(tag + 6, 4, Be32(Any32() | 0x80808080));
                return QStringLiteral("tag size bytes not sync-safe");
            case 2: {
                const quint32 size = Size(file.size());
                PutBe32(file, frame + 4, size);
                return QStringLiteral("frame size %1").arg(size);
            }
            case 3: {
                const quint16 flags = quint16(Any32());
                file[frame + 8] = char(flags >> 8);
                file[frame + 9] = char(flags);
                return QStringLiteral("frame flags %1").arg(flags, 4, 16, QChar(u'0'));
            }
            default: {
                // Header flags (unsynchronised, an extended header that is
                // not there, experimental) or a version no reader knows.
                const bool version = Chance(0.4);
                const quint8 value = quint8(Between(0, 255));
                file[tag + (version ? 3 : 5)] = char(value);
                return QStringLiteral("tag %1 %2").arg(version ? "version" : "flags").arg(value);
            }
        }
    }

    std::mt19937 m_random;
};

struct RunOutcome {
    bool ended = false;
    int status = -1;
    QString errors;
};

}  // namespace

class TestContents : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void bentContentsKeepThePromises_data();
    void bentContentsKeepThePromises();
    void sigtermAnsweredOverALoopingRf64_data();
    void sigtermAnsweredOverALoopingRf64();
    void filesNoMp3IsMadeOf_data();
    void filesNoMp3IsMadeOf();

  private:
    QProcessEnvironment Environment() const;
    RunOutcome Run(const QStringList& arguments);
    // Writes this seed's cases into a fresh folder; their paths.
    QStringList WriteCases();
    void CheckRun(const RunOutcome& run, const QStringList& sources, const QString& out,
                  const Snapshot& sourcesBefore, const QString& label);

    quint32 m_seed = kDefaultSeed;
    Originals m_originals;
    QTemporaryDir m_made;
    QTemporaryDir m_temp;
    QTemporaryDir m_config;
    std::unique_ptr<QTemporaryDir> m_cases;
    QMap<QString, QString> m_damageOf;  // by source path
};

void TestContents::initTestCase() {
    bool given = false;
    const quint32 seed = qEnvironmentVariableIntValue("SONVALE_CONTENTS_SEED", &given);
    if (given) m_seed = seed;
    qInfo("seed %u (replay with SONVALE_CONTENTS_SEED=%u)", m_seed, m_seed);

    const QString folder = m_made.path();
    QByteArray wave =
        SoxFile(folder, QStringLiteral("plain.wav"), {"-r", "22050", "-c", "2", "-b", "16"});
    QVERIFY(!wave.isEmpty());
    wave += InfoList() + RiffChunk("id3 ", WithId3({}));
    FixRiffSize(wave);
    m_originals.insert(QStringLiteral("wav"), wave);
    const QByteArray rf64 = AsRf64(
        SoxFile(folder, QStringLiteral("for-rf64.wav"), {"-r", "16000", "-c", "1", "-b", "24"}));
    QVERIFY(!rf64.isEmpty());
    m_originals.insert(QStringLiteral("rf64"), rf64);
    const QByteArray au = SoxFile(folder, QStringLiteral("plain.au"), {"-r", "8000", "-c", "1"});
    QVERIFY(!au.isEmpty());
    m_originals.insert(QStringLiteral("au"), au);
    const QString flac = folder + QStringLiteral("/plain.flac");
    QVERIFY(RunTool(QStringLiteral("sox"),
                    {"-n", "-r", "44100", "-c", "2", "-b", "16", "--comment", "TITLE=A title", flac,
                     "synth", QString::number(kSourceSeconds), "sine", "440"}) == 0);
    m_originals.insert(QStringLiteral("flac"), ReadAll(flac));
    const QByteArray mp3 = SoxFile(folder, QStringLiteral("plain.mp3"), {"-r", "44100", "-c", "2"});
    QVERIFY(!mp3.isEmpty());
    m_originals.insert(QStringLiteral("mp3"), WithId3(mp3));
}

void TestContents::init() { m_cases = std::make_unique<QTemporaryDir>(); }

QProcessEnvironment TestContents::Environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TEMP"), m_temp.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
    return environment;
}

RunOutcome TestContents::Run(const QStringList& arguments) {
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    cli.start(QStringLiteral(SONVALE_CLI), arguments);
    if (!cli.waitForStarted()) return {};
    if (!cli.waitForFinished(kRunLimitMs)) {
        // Its workers and tools die with it.
        cli.kill();
        cli.waitForFinished();
        return {false, -1, QString::fromLocal8Bit(cli.readAllStandardError())};
    }
    return {true, cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
            QString::fromLocal8Bit(cli.readAllStandardError())};
}

QStringList TestContents::WriteCases() {
    Bender bender(m_seed);
    QList<Case> cases;
    // Every seed meets the looping RF64 and one untouched file of each kind.
    cases.append({QStringLiteral("rf64"), QStringLiteral("ds64 sizes -16 (looping)"),
                  LoopingRf64(m_originals[QStringLiteral("rf64")])});
    for (auto it = m_originals.begin(); it != m_originals.end(); ++it)
        cases.append({it.key(), QStringLiteral("untouched"), it.value()});
    for (int i = 0; i < kCasesPerSeed; ++i) cases << bender.Make(m_originals, i);
    QStringList paths;
    m_damageOf.clear();
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case& bent = cases[i];
        const QString extension =
            bent.kind == QStringLiteral("rf64") ? QStringLiteral("wav") : bent.kind;
        const QString path = m_cases->filePath(
            QStringLiteral("%1-%2.%3").arg(i, 2, 10, QChar(u'0')).arg(bent.kind, extension));
        WriteFile(path, bent.bytes);
        paths << path;
        m_damageOf.insert(path, bent.kind + QStringLiteral(": ") + bent.damage);
    }
    return paths;
}

void TestContents::CheckRun(const RunOutcome& run, const QStringList& sources, const QString& out,
                            const Snapshot& sourcesBefore, const QString& label) {
    const QString where =
        QStringLiteral("seed %1 (SONVALE_CONTENTS_SEED=%1), %2").arg(m_seed).arg(label);
    QVERIFY2(run.ended, qPrintable(where + QStringLiteral(": the run hung\n") + run.errors));
    QVERIFY2(run.status == 0 || run.status == 1,
             qPrintable(where + QStringLiteral(": ended with %1\n").arg(run.status) + run.errors));

    // The results: visible MP3s only, each of one source of this run.
    QSet<QByteArray> origins;
    for (const QString& source : sources) origins.insert(OriginOf(source));
    QMap<QByteArray, QString> resultOf;  // origin -> result
    const QStringList made =
        QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : made) {
        const QString path = out + u'/' + name;
        const QByteArray origin = OriginRecordedOn(QFile::encodeName(path));
        QVERIFY2(!name.startsWith(u'.') && name.endsWith(QStringLiteral(".mp3")) &&
                     origins.contains(origin) && !resultOf.contains(origin),
                 qPrintable(where + QStringLiteral(": left or wrote ") + path));
        resultOf.insert(origin, path);
    }

    bool anyFailed = false;
    for (const QString& source : sources) {
        const QString what =
            where + QStringLiteral(", ") + m_damageOf.value(source) + QStringLiteral(", ") + source;
        const bool failed = run.errors.contains(QStringLiteral("failed: ") + source + " (");
        anyFailed |= failed;
        const QByteArray origin = OriginOf(source);
        if (!resultOf.contains(origin)) {
            QVERIFY2(failed, qPrintable(what + QStringLiteral(": neither result nor reason\n") +
                                        run.errors));
            continue;
        }
        QVERIFY2(!failed, qPrintable(what + QStringLiteral(": a result, and named failed")));
        const std::optional<double> length = SecondsOf(resultOf[origin]);
        QVERIFY2(length, qPrintable(what + QStringLiteral(": its result is no readable MP3")));
        const std::optional<double> sourceLength = SecondsOf(source);
        if (!sourceLength) continue;
        QVERIFY2(qAbs(*length - *sourceLength) < kLengthTolerance,
                 qPrintable(what + QStringLiteral(": the result is %1 s, its source %2 s")
                                       .arg(*length)
                                       .arg(*sourceLength)));
    }
    QVERIFY2(run.status == (anyFailed ? 1 : 0),
             qPrintable(where +
                        QStringLiteral(": exit status %1 with%2 failure named\n")
                            .arg(run.status)
                            .arg(anyFailed ? QString() : QStringLiteral("out")) +
                        run.errors));
    QVERIFY2(TakeSnapshot(QFile::encodeName(m_cases->path())) == sourcesBefore,
             qPrintable(where + QStringLiteral(": a source changed")));
    QVERIFY2(QDir(m_temp.path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                 .isEmpty(),
             qPrintable(where + QStringLiteral(": a run folder was left")));
    QVERIFY2(ProcessesMentioning(m_cases->path()).isEmpty(),
             qPrintable(where + QStringLiteral(": a tool still runs")));
}

void TestContents::bentContentsKeepThePromises_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("rate");
    QTest::newRow("pool, 128") << "pool"
                               << "128";
    QTest::newRow("pool, same") << "pool"
                                << "same";
    QTest::newRow("process, 128") << "process"
                                  << "128";
    QTest::newRow("process, same") << "process"
                                   << "same";
}

void TestContents::bentContentsKeepThePromises() {
    QFETCH(QString, engine);
    QFETCH(QString, rate);
    const QStringList sources = WriteCases();
    const Snapshot before = TakeSnapshot(QFile::encodeName(m_cases->path()));
    QTemporaryDir out;
    const RunOutcome run = Run(
        QStringList{"--engine", engine, "-b", rate, "-j", "2", "-o", out.path(), "--"} + sources);
    CheckRun(run, sources, out.path(), before, engine + QStringLiteral(" -b ") + rate);
}

void TestContents::sigtermAnsweredOverALoopingRf64_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("pool") << "pool";
    QTest::newRow("process") << "process";
}

void TestContents::sigtermAnsweredOverALoopingRf64() {
    QFETCH(QString, engine);
    // The looping file, and a long one that keeps the run busy however
    // quickly the looping one is dealt with.
    const QString looping = m_cases->filePath(QStringLiteral("looping.wav"));
    WriteFile(looping, LoopingRf64(m_originals[QStringLiteral("rf64")]));
    const QString busy = m_cases->filePath(QStringLiteral("busy.wav"));
    QVERIFY(MakeSilence(busy, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    const Snapshot before = TakeSnapshot(QFile::encodeName(m_cases->path()));
    QTemporaryDir out;
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    cli.start(QStringLiteral(SONVALE_CLI),
              {"--engine", engine, "-j", "2", "-o", out.path(), "--", looping, busy});
    QVERIFY(cli.waitForStarted());
    // Under way: the busy file's result is being written, or the looping
    // file holds the run up before that.
    QDeadlineTimer underWay(kUnderWayMs);
    while (!underWay.hasExpired() && PartialOutputs(out.path()).isEmpty() &&
           cli.state() == QProcess::Running)
        QTest::qWait(50);
    QVERIFY2(cli.state() == QProcess::Running,
             qPrintable(QString::fromLocal8Bit(cli.readAllStandardError())));
    QElapsedTimer answered;
    answered.start();
    ::kill(static_cast<pid_t>(cli.processId()), SIGTERM);
    const bool ended = cli.waitForFinished(kPromptMs);
    if (!ended) {
        cli.kill();
        cli.waitForFinished();
    }
    const QString errors = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(
        ended,
        qPrintable(QStringLiteral("still running %1 ms after SIGTERM\n").arg(kPromptMs) + errors));
    qInfo("ended %lld ms after SIGTERM", answered.elapsed());
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), kExitAfterSigterm);
    QStringList leftInOutput =
        QDir(out.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The looping file is read to its end, and may be done before the signal:
    // then its result stands, complete, and the summary says so.
    const QString loopingResult = QStringLiteral("looping.mp3");
    if (leftInOutput.contains(loopingResult)) {
        QVERIFY2(errors.contains(QStringLiteral("1 converted")), qPrintable(errors));
        const std::optional<double> resultSeconds = SecondsOf(out.filePath(loopingResult));
        const std::optional<double> sourceSeconds = SecondsOf(looping);
        QVERIFY(resultSeconds && sourceSeconds &&
                LengthsMatch(*resultSeconds, *sourceSeconds, kStandardSampleRate));
        leftInOutput.removeOne(loopingResult);
    }
    QVERIFY2(leftInOutput.isEmpty(), qPrintable(leftInOutput.join(u' ') + u'\n' + errors));
    QCOMPARE(QDir(m_temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(ProcessesMentioning(m_cases->path()), QList<int>());
    QVERIFY(TakeSnapshot(QFile::encodeName(m_cases->path())) == before);
}

namespace {

// A PCM WAV whose header says what it likes.
QByteArray PlainWave(quint32 rate, quint16 channels, quint16 bits, quint32 frames) {
    const quint16 blockAlign = quint16(channels * (bits / 8));
    QByteArray fmt = Le16(1) + Le16(channels) + Le32(rate) + Le32(rate * blockAlign) +
                     Le16(blockAlign) + Le16(bits);
    QByteArray wave = "RIFF" + Le32(0) + "WAVE" + RiffChunk("fmt ", fmt) +
                      RiffChunk("data", QByteArray(qsizetype(frames) * blockAlign, '\x10'));
    FixRiffSize(wave);
    return wave;
}

// SoX's own format, which only SoX reads: the rate is a double, any at all.
QByteArray SoxFormatAt(double rate, quint32 samples) {
    constexpr quint32 kHeaderBytes = 28;
    QByteArray file = ".SoX" + Le32(kHeaderBytes);
    file += Le32(samples) + Le32(0);
    file += Le32(quint32(std::bit_cast<quint64>(rate))) +
            Le32(quint32(std::bit_cast<quint64>(rate) >> 32));
    file += Le32(1) + Le32(0);
    for (quint32 i = 0; i < samples; ++i) file += Le32(1 << 20);
    return file;
}

// An AIFC whose COMM chunk claims nearly 4 GB: SoX's reader walks it for
// ever without reading a sample.
QByteArray LoopingAifc() {
    QByteArray comm;
    comm += QByteArray::fromHex("0001") + QByteArray::fromHex("00000064") +
            QByteArray::fromHex("0010") + QByteArray::fromHex("400bfa00000000000000") + "NONE" +
            QByteArray::fromHex("0e") + QByteArray("not compressed") + QByteArray(1, '\0');
    QByteArray ssnd = QByteArray(8, '\0') + QByteArray(200, '\x01');
    const QByteArray body = "AIFC" + QByteArray("FVER") + Be32(4) + Be32(0xA2805140) + "COMM" +
                            Be32(0xFFFF0026) + comm + "SSND" + Be32(quint32(ssnd.size())) + ssnd;
    return "FORM" + Be32(quint32(body.size())) + body;
}

}  // namespace

void TestContents::filesNoMp3IsMadeOf_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // Known from the file itself: a dry run says so too.
    QTest::addColumn<bool>("knownBeforeConverting");
    const QString wavHoldingMp3 = m_made.filePath(QStringLiteral("holding-mp3.wav"));
    const QString layerTwo = m_made.filePath(QStringLiteral("mono.mp2"));
    QVERIFY(
        RunTool(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.5",
                                           "-c:a", "mp3", "-f", "wav", wavHoldingMp3}) == 0);
    QVERIFY(RunTool(QStringLiteral("ffmpeg"),
                    {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.5:r=48000", "-ac", "1",
                     "-c:a", "mp2", layerTwo}) == 0);
    for (const QString& engine : {QStringLiteral("pool"), QStringLiteral("process")}) {
        const auto row = [&](const char* what, const char* file, const QByteArray& content,
                             const char* why, bool known) {
            QTest::addRow("%s: %s", qPrintable(engine), what)
                << engine << QString::fromLatin1(file) << content << QString::fromLatin1(why)
                << known;
        };
        row("a WAV at 1 Hz", "one-hertz.wav", PlainWave(1, 1, 16, 32),
            "its sample rate of 1 Hz is too low to make an MP3 of", true);
        row("a WAV at 4 GHz", "four-gigahertz.wav", PlainWave(4000000000U, 1, 16, 32),
            "its sample rate is beyond the 768000 Hz that can be converted", true);
        row("a WAV of 65535 channels", "channels.wav", PlainWave(8000, 65535, 8, 1),
            "it has 65535 channels, more than the 4096 that can be converted", true);
        row("a WAV holding MP3", "holding-mp3.wav", ReadAll(wavHoldingMp3),
            "a WAV file holding MP3, which SoX cannot read", true);
        row("MPEG-1 layer II of one channel", "mono.mp2", ReadAll(layerTwo),
            "MPEG-1 layer II audio of one channel, which SoX cannot read", true);
        row("a SoX file at 0.01 Hz", "slow.sox", SoxFormatAt(0.01, 40),
            "the converter ran out of memory", false);
        row("an AIFC whose header SoX loops on", "looping.aifc", LoopingAifc(),
            "the converter kept a processor busy for 5 s without writing anything", false);
    }
}

// A tiny file may not take the machine's memory or a processor for long,
// and what no MP3 can be made of is named before a converter starts.
void TestContents::filesNoMp3IsMadeOf() {
    QFETCH(QString, engine);
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QFETCH(bool, knownBeforeConverting);
    const QString source = m_cases->filePath(name);
    WriteFile(source, bytes);
    QTemporaryDir out;
    const QString failure = QStringLiteral("failed: %1 (%2)").arg(source, reason);
    QElapsedTimer clock;
    clock.start();
    const RunOutcome run = Run({"--engine", engine, "-o", out.path(), "--", source});
    QVERIFY2(run.ended, qPrintable(run.errors));
    QVERIFY2(clock.elapsed() < kRunLimitMs / 2, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(run.status, 1);
    QVERIFY2(run.errors.contains(failure), qPrintable(run.errors));
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(QDir(m_temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(ReadAll(source), bytes);
    if (!knownBeforeConverting) return;
    // The dry run lists each file on standard output.
    QProcess look;
    look.setProcessEnvironment(Environment());
    look.start(QStringLiteral(SONVALE_CLI),
               {"--engine", engine, "-n", "-o", out.path(), "--", source});
    QVERIFY(look.waitForFinished(kRunLimitMs));
    const QString listed = QString::fromLocal8Bit(look.readAllStandardOutput());
    QCOMPARE(look.exitCode(), 1);
    QVERIFY2(listed.contains(failure), qPrintable(listed));
}

QTEST_GUILESS_MAIN(TestContents)
#include "tst_contents.moc"

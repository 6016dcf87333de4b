// SPDX-License-Identifier: GPL-3.0-or-later
// Tags travel with the sound: sources of each kind, with text in several
// scripts and a cover, converted by the command-line program at a fixed rate
// and at each source's own, read back from the MP3s with TagLib.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>
#include <vector>

#include "support/audiofixtures.h"
#include "support/bytefixtures.h"
#include "support/testhelpers.h"

// The text a source carries.
struct SourceTexts {
    QString title;
    QString artist;
    QString album;
};

namespace {

QString Value(const TagLib::PropertyMap& properties, const char* key) {
    const auto found = properties.find(key);
    return found == properties.end() || found->second.isEmpty()
               ? QString()
               : QString::fromStdString(found->second.front().to8Bit(true));
}

TagLib::String Tag(const QString& text) {
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
}

constexpr qint64 kMiB = 1 << 20;
const QByteArray kKeptTitle = "Kept title";
// The most the program may hold while reading hostile tags: its own needs,
// and the bound reading tags keeps to. Unbounded, these sources took gigabytes.
constexpr qint64 kPeakKilobytes = 640 * 1024;

// An ID3v2.3 tag of a title and a TXXX frame whose zlib stream inflates to
// `inflated` bytes of zeros, a few hundred KB on disk.
QByteArray BombTag(qint64 inflated) {
    constexpr char kCompressed = '\x80';
    const QByteArray title = QByteArray(1, '\0') + kKeptTitle;
    const QByteArray bomb = Be32(inflated) + qCompress(QByteArray(inflated, '\0')).mid(4);
    const QByteArray frames = "TIT2" + Be32(title.size()) + QByteArray(2, '\0') + title + "TXXX" +
                              Be32(bomb.size()) + QByteArray(1, '\0') + kCompressed + bomb;
    return QByteArray("ID3\3\0\0", 6) + SyncSafe(frames.size()) + frames;
}

// The header of an INFO list of a title and a comment of `commentBytes`,
// whose bytes are left to follow as a hole.
QByteArray InfoListHead(qint64 commentBytes) {
    const QByteArray title = "INAM" + Le32(kKeptTitle.size() + 1) + kKeptTitle + '\0' + '\0';
    return "LIST" + Le32(4 + title.size() + 8 + commentBytes) + "INFO" + title + "ICMT" +
           Le32(commentBytes);
}

// How a program ran: its exit status (-1 when it did not exit of itself) and
// its peak resident memory in KiB, as the kernel counts it for the program
// and the children it waited for.
struct PeakRun {
    int exitCode = -1;
    qint64 peakKilobytes = 0;
};

// Runs `program` to its end, or kills it after `timeoutMs`. Forked here
// rather than through QProcess, whose child cannot be waited for with wait4.
PeakRun RunMeasuringPeak(const QByteArray& program, const QList<QByteArray>& arguments,
                         int timeoutMs) {
    // Built before the fork: the child only calls what is safe there.
    QList<QByteArray> owned{program};
    owned += arguments;
    std::vector<char*> argv;
    for (QByteArray& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (none >= 0) ::dup2(none, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    QElapsedTimer clock;
    clock.start();
    pid_t ended = 0;
    while ((ended = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && clock.elapsed() < timeoutMs)
        QThread::msleep(20);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ended = ::wait4(pid, &status, 0, &usage);
    }
    if (ended != pid) return {};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, qint64(usage.ru_maxrss)};
}

}  // namespace

Q_DECLARE_METATYPE(SourceTexts)

class TestTags : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void tagsAndCoverReadBackEqual_data();
    void tagsAndCoverReadBackEqual();
    void hostileTagsLeaveAValidResult_data();
    void hostileTagsLeaveAValidResult();
    void severalValuesKeepTheirFrames();

  private:
    // Makes `path` in `kind` with `texts` and, where the kind holds one, the
    // cover.
    bool MakeSource(const QString& kind, const QString& path, const SourceTexts& texts);

    QTemporaryDir m_dir;
    QString m_cover;
    QByteArray m_coverBytes;
};

void TestTags::initTestCase() {
    m_cover = m_dir.filePath(QStringLiteral("cover.png"));
    QCOMPARE(RunTool(QStringLiteral("ffmpeg"), {"-v", "error", "-f", "lavfi", "-i",
                                                "color=c=red:s=16x16", "-frames:v", "1", m_cover}),
             0);
    m_coverBytes = FileBytes(m_cover);
    QVERIFY(!m_coverBytes.isEmpty());
}

bool TestTags::MakeSource(const QString& kind, const QString& path, const SourceTexts& texts) {
    QStringList arguments{
        "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1.5"};
    const bool withCover = kind == QStringLiteral("mp3") || kind == QStringLiteral("flac");
    if (withCover)
        arguments << "-i" << m_cover << "-map"
                  << "0"
                  << "-map"
                  << "1"
                  << "-c:v"
                  << "copy"
                  << "-disposition:v"
                  << "attached_pic";
    if (kind == QStringLiteral("mp3"))
        arguments << "-id3v2_version"
                  << "3";
    if (kind == QStringLiteral("ogg"))
        arguments << "-c:a"
                  << "libvorbis";
    arguments << "-metadata" << QStringLiteral("title=") + texts.title << "-metadata"
              << QStringLiteral("artist=") + texts.artist << "-metadata"
              << QStringLiteral("album=") + texts.album << path;
    if (RunTool(QStringLiteral("ffmpeg"), arguments) != 0) return false;
    if (kind != QStringLiteral("ogg")) return true;
    // FFmpeg writes no picture into Ogg; TagLib does, as taggers do.
    TagLib::Ogg::Vorbis::File file(QFile::encodeName(path).constData());
    auto* picture = new TagLib::FLAC::Picture;
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType("image/png");
    picture->setData(TagLib::ByteVector(m_coverBytes.constData(), m_coverBytes.size()));
    file.tag()->addPicture(picture);
    return file.save();
}

void TestTags::tagsAndCoverReadBackEqual_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<SourceTexts>("texts");
    QTest::addColumn<QString>("rate");
    const QList<std::pair<const char*, SourceTexts>> scripts{
        {"latin",
         {QStringLiteral("Café Noir"), QStringLiteral("Björk Ensemble"), QStringLiteral("Señor")}},
        {"cyrillic",
         {QStringLiteral("Тестовая запись"), QStringLiteral("Оркестр"), QStringLiteral("Альбом")}},
        {"japanese",
         {QStringLiteral("東京の夜"), QStringLiteral("合唱団"), QStringLiteral("アルバム")}},
    };
    for (const char* kind : {"wav", "mp3", "flac", "ogg"})
        for (const auto& [script, texts] : scripts)
            for (const char* rate : {"128", "same"})
                QTest::addRow("%s, %s, %s", kind, script, rate)
                    << QString::fromLatin1(kind) << texts << QString::fromLatin1(rate);
}

void TestTags::tagsAndCoverReadBackEqual() {
    QFETCH(QString, kind);
    QFETCH(SourceTexts, texts);
    QFETCH(QString, rate);
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("source.") + kind);
    QVERIFY(MakeSource(kind, source, texts));
    QProcess cli;
    cli.start(QStringLiteral(SONVALE_CLI), {"-q", "-b", rate, source});
    QVERIFY(cli.waitForFinished(60000));
    QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
    // An MP3 source keeps its name; its result takes the next.
    const QString mp3 =
        work.filePath(kind == QStringLiteral("mp3") ? QStringLiteral("source (2).mp3")
                                                    : QStringLiteral("source.mp3"));
    TagLib::MPEG::File file(QFile::encodeName(mp3).constData());
    QVERIFY(file.isValid() && file.hasID3v2Tag());
    TagLib::ID3v2::Tag& tag = *file.ID3v2Tag();
    QCOMPARE(tag.header()->majorVersion(), 4u);
    const TagLib::PropertyMap properties = tag.properties();
    QCOMPARE(Value(properties, "TITLE"), texts.title);
    QCOMPARE(Value(properties, "ARTIST"), texts.artist);
    QCOMPARE(Value(properties, "ALBUM"), texts.album);
    for (const TagLib::ID3v2::Frame* frame : tag.frameList())
        if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame))
            QCOMPARE(text->textEncoding(), TagLib::String::UTF8);
    // Nothing of the converter's own, nor of the source's encoder.
    QVERIFY(!properties.contains("ENCODING"));
    QVERIFY(!properties.contains("ENCODER"));
    // A copy in ID3v1 only where every text fits it.
    const bool latin1 = Tag(texts.title + texts.artist + texts.album).isLatin1();
    QCOMPARE(file.hasID3v1Tag(), latin1);
    const TagLib::ID3v2::FrameList pictures = tag.frameList("APIC");
    if (kind == QStringLiteral("wav")) {
        QVERIFY(pictures.isEmpty());
    } else {
        QCOMPARE(pictures.size(), 1u);
        const auto* picture =
            static_cast<const TagLib::ID3v2::AttachedPictureFrame*>(pictures.front());
        QCOMPARE(QByteArray(picture->picture().data(), picture->picture().size()), m_coverBytes);
        QCOMPARE(QString::fromStdString(picture->mimeType().to8Bit()), QStringLiteral("image/png"));
    }
}

void TestTags::hostileTagsLeaveAValidResult_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("result");

    // Both once kept the title, the hostile item alone left out; tags over
    // the limits are now left out whole, so the result has none.
    QTest::newRow("wav with a 300 MB INFO comment") << "wav"
                                                    << "source.mp3";
    QTest::newRow("mp3 with a frame that inflates to 270 MB") << "mp3"
                                                              << "source (2).mp3";
}

void TestTags::hostileTagsLeaveAValidResult() {
    QFETCH(QString, kind);
    QFETCH(QString, result);
    QTemporaryDir work;
    const QString source = work.filePath("source." + kind);
    constexpr double kSeconds = 1.5;
    QVERIFY(MakeTone(source, {"-r", "44100", "-c", "2", "--comment", ""}, kSeconds));
    QFile file(source);
    if (kind == QStringLiteral("wav")) {
        // The comment is a hole in the file: 300 MB that take no disk.
        constexpr qint64 kCommentBytes = 300 * kMiB;
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray list = InfoListHead(kCommentBytes);
        const qint64 end = file.size();
        QVERIFY(file.seek(end));
        QCOMPARE(file.write(list), list.size());
        QVERIFY(file.resize(end + list.size() + kCommentBytes));
        QVERIFY(file.seek(4));
        const QByteArray riffSize = Le32(file.size() - 8);
        QCOMPARE(file.write(riffSize), 4);
    } else {
        const QByteArray audio = FileBytes(source);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray bytes = BombTag(270 * kMiB) + audio;
        QCOMPARE(file.write(bytes), bytes.size());
    }
    file.close();

    // Its messages, if any, go to the test's own error stream.
    const PeakRun cli =
        RunMeasuringPeak(SONVALE_CLI, {"-q", "-b", "128", QFile::encodeName(source)}, 60000);
    QCOMPARE(cli.exitCode, 0);
    const qint64 peakKilobytes = cli.peakKilobytes;
    QVERIFY(peakKilobytes > 0);
    qInfo("peak memory of the program: %lld kB", peakKilobytes);
    QVERIFY2(peakKilobytes < kPeakKilobytes, qPrintable(QString::number(peakKilobytes) + " kB"));

    const QString mp3 = work.filePath(result);
    QByteArray errors;
    QCOMPARE(RunTool("ffmpeg", {"-v", "error", "-i", mp3, "-f", "null", "-"}, &errors), 0);
    QCOMPARE(errors, QByteArray());
    QVERIFY(std::abs(DescribeAudio(mp3).seconds - kSeconds) < 0.1);
    QVERIFY(QFileInfo(mp3).size() < kMiB);
    TagLib::MPEG::File tagged(QFile::encodeName(mp3).constData());
    QVERIFY(!tagged.hasID3v2Tag());
}

// Several comments or lyrics become several COMM or USLT frames, which
// players read; several artists, one text frame holding them all.
void TestTags::severalValuesKeepTheirFrames() {
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("several.flac"));
    QVERIFY(MakeTone(source, {"-r", "44100", "-c", "2", "-b", "16"}, 1));
    {
        TagLib::FLAC::File flac(QFile::encodeName(source).constData());
        TagLib::PropertyMap properties;
        properties.insert("COMMENT", TagLib::StringList(TagLib::String("first", TagLib::String::UTF8))
                                         .append(TagLib::String("second", TagLib::String::UTF8)));
        properties.insert("COMMENT:TAKE", TagLib::StringList("take one").append("take two"));
        properties.insert("LYRICS", TagLib::StringList("verse").append("chorus"));
        properties.insert("ARTIST", TagLib::StringList("Ann").append("Bo"));
        flac.setProperties(properties);
        QVERIFY(flac.save());
    }
    QProcess cli;
    cli.start(QStringLiteral(SONVALE_CLI), {"-q", source});
    QVERIFY(cli.waitForFinished(60000));
    QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
    const QString mp3 = work.filePath(QStringLiteral("several.mp3"));
    TagLib::MPEG::File file(QFile::encodeName(mp3).constData());
    QVERIFY(file.isValid() && file.hasID3v2Tag());
    const TagLib::ID3v2::Tag& tag = *file.ID3v2Tag();
    QStringList comments;
    for (const TagLib::ID3v2::Frame* frame : tag.frameList("COMM")) {
        const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
        QVERIFY(comment);
        comments << QString::fromStdString(comment->description().to8Bit(true) + "=" +
                                           comment->text().to8Bit(true));
    }
    comments.sort();
    // One frame per description, as ID3v2.4 allows.
    QCOMPARE(comments, (QStringList{"(2)=second", "=first", "TAKE (2)=take two", "TAKE=take one"}));
    QStringList lyrics;
    for (const TagLib::ID3v2::Frame* frame : tag.frameList("USLT"))
        lyrics << QString::fromStdString(frame->toString().to8Bit(true));
    lyrics.sort();
    QCOMPARE(lyrics, (QStringList{"chorus", "verse"}));
    QCOMPARE(tag.frameList("TXXX").size(), 0u);
    QCOMPARE(tag.frameList("TPE1").size(), 1u);
    const auto* artists =
        dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(tag.frameList("TPE1").front());
    QVERIFY(artists);
    QCOMPARE(artists->fieldList().size(), 2u);
    // FFmpeg, as players built on it, shows the comment.
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format_tags=comment",
                                             "-of", "default=nw=1", mp3});
    QVERIFY(probe.waitForFinished(30000));
    QVERIFY2(probe.readAllStandardOutput().contains("first"), "ffprobe shows no comment");
}

QTEST_GUILESS_MAIN(TestTags)
#include "tst_tags.moc"

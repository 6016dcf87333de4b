// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A tree of awkward names and files made from a fixed seed, and the checks
// that no run over it may break, whether the command line or the window
// made it: every source ends with a complete result or a named failure, no
// file that was there before changes unless it is this program's earlier
// result of the same source, and nothing but results is written, only into
// the folders results may go to.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <random>

#include "media/audiolength.h"
#include "convert/resultorigin.h"
#include "support/audiofixtures.h"
#include "support/filesnapshot.h"
#include "support/testhelpers.h"

inline constexpr quint32 kDefaultHostileSeed = 20261213;
// How far a result's length may stray from its source's.
inline constexpr double kHostileLengthTolerance = 0.08;

// The seed of this test run: SONVALE_HOSTILE_SEED=n replays another tree.
inline quint32 HostileSeed() {
    bool given = false;
    const quint32 seed = qEnvironmentVariableIntValue("SONVALE_HOSTILE_SEED", &given);
    return given ? seed : kDefaultHostileSeed;
}

// A tree of sources, pre-existing files and runs, made from one seed.
class HostileTree {
  public:
    explicit HostileTree(quint32 seed) : m_random(seed) {}

    QByteArray Root() const { return QFile::encodeName(m_dir.path()); }
    QString Path(const QString& relative) const { return m_dir.filePath(relative); }

    template <typename T>
    const T& Pick(const QList<T>& from) {
        return from[std::uniform_int_distribution<qsizetype>(0, from.size() - 1)(m_random)];
    }
    int Between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(m_random);
    }
    bool Chance(double p) { return std::bernoulli_distribution(p)(m_random); }

    // An audio file of a random kind and length; false when SoX fails.
    bool MakeAudio(const QString& path) {
        static const QList<QStringList> kinds{{"-r", "44100", "-c", "2", "-b", "16"},
                                              {"-r", "8000", "-c", "1", "-b", "8"},
                                              {"-r", "48000", "-c", "2", "-b", "24"},
                                              {"-r", "22050", "-c", "1", "-b", "16"}};
        QDir().mkpath(QFileInfo(path).path());
        return MakeTone(path, Pick(kinds), Between(2, 8) / 10.0);
    }

  private:
    QTemporaryDir m_dir;
    std::mt19937 m_random;
};

// Whether a run's report names a source as failed or skipped.
using NamedInReport = std::function<bool(const QString& source)>;

// Checks the tree below `root` after one run against `before`. `sources`
// are the files the run was to convert, `resultFolders` where results may
// appear; with `onlyReplacements` no result may take a new name.
inline void CheckFilesKept(quint32 seed, const QByteArray& root, const Snapshot& before,
                           const QStringList& sources, const QStringList& resultFolders,
                           bool onlyReplacements, const NamedInReport& named,
                           const QString& report) {
    const QByteArray seedText = QByteArray::number(seed);
    const Snapshot after = TakeSnapshot(root);
    QSet<QByteArray> origins;
    for (const QString& source : sources) origins.insert(OriginOf(source));

    // Files that were there: unchanged, or this program's earlier result
    // of a source of this run, made again.
    for (auto it = before.begin(); it != before.end(); ++it) {
        const QByteArray& path = it.key();
        QVERIFY2(after.contains(path), (seedText + ": removed " + path).constData());
        if (after[path] == it.value()) continue;
        QVERIFY2(!it.value().origin.isEmpty() && origins.contains(it.value().origin) &&
                     after[path].origin == it.value().origin,
                 (seedText + ": changed " + path).constData());
    }
    // New files: results only, in the folders results may go to, each
    // recording a source of this run; nothing hidden, nothing half-done.
    for (auto it = after.begin(); it != after.end(); ++it) {
        const QByteArray& path = it.key();
        if (before.contains(path) && before[path] == it.value()) continue;
        const QString name = QFile::decodeName(path);
        QVERIFY2(!onlyReplacements || before.contains(path),
                 (seedText + ": a second result " + path).constData());
        QVERIFY2(!QFileInfo(name).fileName().startsWith(u'.'),
                 (seedText + ": left " + path).constData());
        QVERIFY2(name.endsWith(QStringLiteral(".mp3")), (seedText + ": wrote " + path).constData());
        QVERIFY2(resultFolders.contains(QFileInfo(name).path()),
                 (seedText + ": outside its folders " + path).constData());
        QVERIFY2(origins.contains(it.value().origin),
                 (seedText + ": of no source " + path).constData());
    }
    // The results in the folders of this run, one for each source at most
    // (a result made again may have the very bytes it had).
    QMap<QByteArray, QByteArray> resultOf;  // origin -> result
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!origins.contains(it.value().origin) ||
            !resultFolders.contains(QFileInfo(QFile::decodeName(it.key())).path()))
            continue;
        QVERIFY2(!resultOf.contains(it.value().origin),
                 (seedText + ": two results of " + it.value().origin).constData());
        resultOf.insert(it.value().origin, it.key());
    }
    // Every source: a result as long as itself, or a failure by name.
    for (const QString& source : sources) {
        const QByteArray origin = OriginOf(source);
        if (!resultOf.contains(origin)) {
            QVERIFY2(named(source),
                     qPrintable(QStringLiteral("%1: neither result nor reason for %2\n%3")
                                    .arg(seed)
                                    .arg(source, report)));
            continue;
        }
        const std::optional<double> length = SecondsOf(QFile::decodeName(resultOf[origin]));
        const std::optional<double> sourceLength = SecondsOf(source);
        QVERIFY2(length && sourceLength && qAbs(*length - *sourceLength) < kHostileLengthTolerance,
                 qPrintable(QStringLiteral("%1: %2 is %3 s, its source %4 s")
                                .arg(seed)
                                .arg(QFile::decodeName(resultOf[origin]))
                                .arg(length.value_or(-1))
                                .arg(sourceLength.value_or(-1))));
    }
}

inline QStringList HostileFolderNames() {
    return {QStringLiteral("Запись"), QStringLiteral("録音"),       QStringLiteral("🎵 mix"),
            QStringLiteral("why?"),   QStringLiteral("Straße"),     QStringLiteral("a  b"),
            QStringLiteral("-dash"),  QStringLiteral("$(touch x)"), QStringLiteral("Album"),
            QStringLiteral("album"),  QStringLiteral("it's"),       QStringLiteral("tab\there")};
}

inline QStringList HostileStems() {
    return {QStringLiteral("Song"),           QStringLiteral("song"),
            QStringLiteral("SONG"),           QStringLiteral("01"),
            QStringLiteral("Тест"),           QStringLiteral("東京の夜"),
            QStringLiteral("what? now"),      QStringLiteral("-n"),
            QStringLiteral("a.b.c"),          QStringLiteral("x;`y`"),
            QStringLiteral("Björk \"live\""), QStringLiteral("take"),
            QStringLiteral("take1"),          QStringLiteral("take[1]"),
            QStringLiteral("{take,01}"),      QStringLiteral("*")};
}

// The sources below "in": awkward folders, names that clash, a deep path,
// one recording whose header claims more than it holds, one that is no
// audio. Empty when one of them cannot be made.
inline QStringList MakeHostileSources(HostileTree& tree) {
    const QStringList folderNames = HostileFolderNames();
    const QStringList stems = HostileStems();
    QStringList sources;
    const int count = tree.Between(10, 14);
    for (int i = 0; i < count; ++i) {
        QString folder = QStringLiteral("in/") + tree.Pick(folderNames);
        if (tree.Chance(0.3)) folder += u'/' + tree.Pick(folderNames);
        const QString path =
            tree.Path(folder + u'/' + tree.Pick(stems) +
                      (tree.Chance(0.2) ? QStringLiteral(".WAV") : QStringLiteral(".wav")));
        if (QFileInfo::exists(path)) continue;
        if (!tree.MakeAudio(path)) return {};
        sources << path;
    }
    QString deep = QStringLiteral("in/deep");
    while (deep.size() < 300) deep += u'/' + QString(50, QChar(0x00E9));
    sources << tree.Path(deep + QStringLiteral("/deep.wav"));
    if (!tree.MakeAudio(sources.last())) return {};
    const QString cut = tree.Path(QStringLiteral("in/cut/recorder.wav"));
    if (!QDir().mkpath(QFileInfo(cut).path()) ||
        !MakeTone(cut, {"-r", "16000", "-c", "1", "-b", "16"}, 2) ||
        !QFile::resize(cut, 44 + 16000 * 2 * tree.Between(3, 15) / 10))
        return {};
    sources << cut;
    const QString noise =
        tree.Path(QStringLiteral("in/") + tree.Pick(folderNames) + QStringLiteral("/noise.wav"));
    WriteFile(noise, "this is not audio");
    sources << noise;
    return sources;
}

// The output folder as a user may have it before a run: files of the user's
// own at results' names, and another source's result.
inline void PlaceOthersFilesIn(const QString& out) {
    QVERIFY(QDir().mkpath(out));
    for (const QString& stem :
         {QStringLiteral("song"), QStringLiteral("Take"), QStringLiteral("01")})
        WriteFile(out + u'/' + stem + QStringLiteral(".mp3"), "the user's own " + stem.toUtf8());
    const QString others = out + QStringLiteral("/SONG.mp3");
    if (QFileInfo::exists(others)) return;
    WriteFile(others, "another source's result");
    QVERIFY(::lsetxattr(QFile::encodeName(others).constData(), kOriginAttribute,
                        "/elsewhere/SONG.wav", 19, 0) == 0);
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/batchplan.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QMap>

#include "base/guardedroutine.h"
#include "base/pathhelpers.h"
#include "base/throttledyield.h"
#include "cli/clioptions.h"
#include "cli/namepattern.h"
#include "cli/progressreport.h"
#include "convert/outputs.h"
#include "joblist/folderscan.h"
#include "media/audiolength.h"
#include "media/audiotags.h"
#include "media/readablefile.h"

namespace {

// Files looked at for a hint, at most: a hint need not be exact.
constexpr int kHintSampleFiles = 10000;

// Sound files SoX converts that a folder of recordings may hold beside its
// WAVs. MP3 is not among them: beside WAVs, those are most often results.
const QStringList kOtherAudioKinds{"wav",  "flac", "ogg", "oga", "opus", "aif", "aiff",
                                   "aifc", "au",   "snd", "w64", "caf",  "wv",  "voc"};

// One look, through links: a folder is scanned, anything else converted.
bool IsFolder(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

QStringList PatternsOf(const QStringList& extensions) {
    QStringList patterns;
    for (const QString& extension : extensions) patterns << QStringLiteral("*.") + extension;
    return patterns;
}

// "*.wav", "*.wav or *.flac", "*.wav, *.flac or *.ogg".
QString PatternsText(const QStringList& extensions) {
    QStringList patterns = PatternsOf(extensions);
    const QString last = patterns.takeLast();
    return patterns.isEmpty() ? last
                              : patterns.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

}  // namespace

std::optional<QString> WantedOutputFor(const QString& source, const QString& root,
                                       const CliOptions& options) {
    // A bare name's folder is the current one, wherever the name came from.
    const QString absolute = AbsoluteName(source);
    if (!options.outputFolder)
        return OutputPathFor(absolute, SaveChoice{false, true, QString()}, kNativeSeparator);
    QString folder = AbsoluteName(*options.outputFolder);
    if (options.keepTree && !root.isEmpty()) {
        const QString below = QDir(AbsoluteName(root)).relativeFilePath(FolderOf(absolute));
        // A result's folder is below the output folder, never beside it.
        if (below == QStringLiteral("..") || below.startsWith(QStringLiteral("../")))
            return std::nullopt;
        if (below != QStringLiteral(".")) folder += kNativeSeparator + below;
    }
    return OutputPathFor(absolute, SaveChoice{true, false, folder}, kNativeSeparator);
}

QString EmptySelectionHint(const QString& folder, const QStringList& extensions) {
    QMap<QString, int> counts;
    QDirIterator files(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    for (int seen = 0; files.hasNext() && seen < kHintSampleFiles; ++seen) {
        const QString suffix = files.nextFileInfo().suffix().toLower();
        if (!suffix.isEmpty()) ++counts[suffix];
    }
    QString hint =
        QStringLiteral("no %1 files under %2").arg(PatternsText(extensions), PrintableName(folder));
    const auto most = std::max_element(counts.begin(), counts.end());
    if (most != counts.end())
        hint += QStringLiteral("; -e %1 takes the %2 files").arg(most.key(), most.key().toUpper());
    return hint;
}

QString OtherAudioNote(const QString& folder, const QStringList& extensions) {
    if (extensions.contains(QStringLiteral("*"))) return {};
    // By extension, whatever order the folder lists them in.
    QMap<QString, int> counts;
    QDirIterator files(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    for (int seen = 0; files.hasNext() && seen < kHintSampleFiles; ++seen) {
        const QString suffix = files.nextFileInfo().suffix().toLower();
        if (kOtherAudioKinds.contains(suffix) && !extensions.contains(suffix, Qt::CaseInsensitive))
            ++counts[suffix];
    }
    if (counts.isEmpty()) return {};
    const QStringList order = counts.keys();
    QStringList kinds;
    for (const QString& suffix : order)
        kinds << QStringLiteral("%1 .%2").arg(counts[suffix]).arg(suffix);
    const QString last = kinds.takeLast();
    const QString what =
        kinds.isEmpty() ? last : kinds.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
    return QStringLiteral("%1 files under %2 were not taken; -e %3 takes them")
        .arg(what, PrintableName(folder), (extensions + order).join(u','));
}

std::optional<ListedLength> ReadListedLength(const QString& source) {
    const Expected<SourceFile> opened = SourceFile::Open(source);
    return opened ? ReadListedLength(*opened) : std::nullopt;
}

std::optional<ListedLength> ReadListedLength(const SourceFile& source) {
    // Taken before the length, as a conversion takes it: a change made while
    // it is read shows as a changed file.
    const Expected<SourceStamp> stamp = source.Stamp();
    if (!stamp) return std::nullopt;
    return ListedLength{MeasureLength(ReadableFile::Borrow(source)), *stamp};
}

namespace {

// Where a result named by --name goes: below the output folder, or the
// source's own folder without one. Its tags are read from an opening of
// their own: the name is all that comes of them here, and every name stays
// below the folder.
Expected<QString> NamedOutputFor(const QString& source, const QString& root,
                                 const CliOptions& options, const NamePattern& pattern,
                                 QHash<QString, bool>& fatFolders) {
    const QString absolute = AbsoluteName(source);
    const QString base =
        options.outputFolder ? AbsoluteName(*options.outputFolder) : FolderOf(absolute);
    QString folder;
    if (!root.isEmpty()) {
        folder = QDir(AbsoluteName(root)).relativeFilePath(FolderOf(absolute));
        if (folder == u"." || folder == u".." || folder.startsWith(QStringLiteral("../")))
            folder.clear();
    }
    AudioTags tags;
    if (pattern.NeedsTags())
        if (const std::optional<ReadableFile> bytes = ReadableFile::Open(source))
            tags = ReadTags(*bytes).value_or(AudioTags{});
    // Asked once a folder: most batches write into one.
    const auto fat = fatFolders.constFind(base);
    const bool onFat =
        fat != fatFolders.cend() ? *fat : fatFolders.insert(base, OnFatFileSystem(base)).value();
    const Expected<QString> name =
        pattern.NameFor(tags, StripExtension(FileNameOf(absolute)), folder, onFat);
    if (!name) return name;
    return base + kNativeSeparator + *name + QStringLiteral(".mp3");
}

}  // namespace

CliPlan PlanBatch(const QList<GivenPath>& paths, const CliOptions& options, UserDialogs& dialogs,
                  const std::function<bool()>& stopped) {
    CliPlan plan;
    std::optional<NamePattern> pattern;
    QHash<QString, bool> fatFolders;
    if (options.nameFormat)
        if (Expected<NamePattern> parsed = NamePattern::Parse(*options.nameFormat))
            pattern = std::move(*parsed);
    plan.items.reserve(paths.size());
    auto failed = [&](const QString& path, const QString& reason) {
        plan.items.append(ConversionItem{path, QString(), options.target, false, reason});
    };
    auto item = [&](const QString& source, const QString& root, bool scanned) {
        if (pattern) {
            const Expected<QString> named =
                NamedOutputFor(source, root, options, *pattern, fatFolders);
            if (!named) {
                failed(source, named.Reason());
                return;
            }
            // Its folders are made as its result comes.
            plan.items.append(ConversionItem{source, *named, options.target, true});
            return;
        }
        const std::optional<QString> wanted = WantedOutputFor(source, root, options);
        if (!wanted) {
            failed(source, QStringLiteral("it is not below the --base folder %1").arg(root));
            return;
        }
        // Only a kept tree's subfolders are made, as their first result comes.
        plan.items.append(ConversionItem{source, *wanted, options.target,
                                         options.keepTree && (scanned || options.base)});
    };
    const QString unreadableName = QStringLiteral("name is not valid UTF-8");
    QString firstEmptyFolder;
    for (const GivenPath& given : paths) {
        if (stopped()) break;
        if (!given.readable) {
            failed(given.path, unreadableName);
            continue;
        }
        if (!IsFolder(given.path)) {
            item(given.path, options.base.value_or(QString()), false);
            continue;
        }
        const qsizetype before = plan.items.size();
        ScanContext context;
        context.dialogs = &dialogs;
        context.yield = ThrottledYield([] { QCoreApplication::processEvents(); });
        context.stopped = stopped;
        context.unreadable = [&](const QString& path) { failed(path, unreadableName); };
        GuardedRoutine routine(dialogs, QStringLiteral("Cli"), QStringLiteral("ScanFolder"));
        AddFolderTreeFiles(
            given.path, PatternsOf(options.extensions),
            [&](const QString& file) { item(file, given.path, true); }, context, &routine);
        if (plan.items.size() == before && firstEmptyFolder.isEmpty())
            firstEmptyFolder = given.path;
        if (plan.otherAudioNote.isEmpty())
            plan.otherAudioNote = OtherAudioNote(given.path, options.extensions);
    }
    if (plan.items.isEmpty()) {
        plan.emptyHint = firstEmptyFolder.isEmpty()
                             ? QStringLiteral("no files to convert")
                             : EmptySelectionHint(firstEmptyFolder, options.extensions);
    }
    return plan;
}

#include "cli/batchplan.h"

#include <QCoreApplication>
#include <QDir>

#include "base/guardedroutine.h"
#include "base/pathhelpers.h"
#include "base/throttledyield.h"
#include "cli/clioptions.h"
#include "convert/outputs.h"
#include "joblist/folderscan.h"

QString WantedOutputFor(const QString& source, const QString& scannedRoot,
                        const CliOptions& options) {
    // A bare name's folder is the current one, wherever the name came from.
    const QString absolute = AbsoluteName(source);
    if (!options.outputFolder)
        return OutputPathFor(absolute, SaveChoice{false, true, QString()}, kNativeSeparator);
    QString folder = AbsoluteName(*options.outputFolder);
    if (options.keepTree && !scannedRoot.isEmpty()) {
        const QString below = QDir(AbsoluteName(scannedRoot)).relativeFilePath(FolderOf(absolute));
        if (below != QStringLiteral(".")) folder += kNativeSeparator + below;
    }
    return OutputPathFor(absolute, SaveChoice{true, false, folder}, kNativeSeparator);
}

QList<ConversionItem> PlanBatch(const CliOptions& options, UserDialogs& dialogs,
                                const std::function<bool()>& stopped) {
    QList<ConversionItem> items;
    // Only a kept tree's subfolders are made, as their first result comes.
    auto item = [&](const QString& source, const QString& root) {
        return ConversionItem{source, WantedOutputFor(source, root, options), options.rate,
                              options.keepTree && !root.isEmpty()};
    };
    auto unreadable = [&](const QString& path) {
        items.append(ConversionItem{path, QString(), options.rate, false,
                                    QStringLiteral("name is not valid UTF-8")});
    };
    for (const QString& path : options.paths) {
        if (stopped()) break;
        if (options.unreadablePaths.contains(path)) {
            unreadable(path);
            continue;
        }
        const std::optional<int> attributes = ReadAttributes(path);
        if (!attributes || (*attributes & Attribute::Directory) == 0) {
            items.append(item(path, QString()));
            continue;
        }
        ScanContext context;
        context.dialogs = &dialogs;
        context.yield = ThrottledYield([] { QCoreApplication::processEvents(); });
        context.stopped = stopped;
        context.unreadable = unreadable;
        GuardedRoutine routine(dialogs, QStringLiteral("Cli"), QStringLiteral("ScanFolder"));
        AddFolderTreeFiles(
            path, QStringLiteral("*.") + options.extension,
            [&](const QString& file) { items.append(item(file, path)); }, context, &routine);
    }
    return items;
}

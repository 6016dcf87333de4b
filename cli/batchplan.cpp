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
    if (!options.outputFolder)
        return OutputPathFor(source, SaveChoice{false, true, QString()}, kNativeSeparator);
    QString folder = *options.outputFolder;
    if (options.keepTree && !scannedRoot.isEmpty()) {
        const QDir here = QDir::current();
        const QString below = QDir(here.absoluteFilePath(scannedRoot))
                                  .relativeFilePath(here.absoluteFilePath(FolderOf(source)));
        if (below != QStringLiteral(".")) folder += kNativeSeparator + below;
    }
    return OutputPathFor(source, SaveChoice{true, false, folder}, kNativeSeparator);
}

QList<ConversionItem> PlanBatch(const CliOptions& options, UserDialogs& dialogs,
                                const std::function<bool()>& stopped) {
    QList<ConversionItem> items;
    // A kept tree's subfolders are made as their first result comes.
    auto item = [&](const QString& source, const QString& root) {
        return ConversionItem{source, WantedOutputFor(source, root, options), options.rate, true};
    };
    for (const QString& path : options.paths) {
        if (stopped()) break;
        const std::optional<int> attributes = ReadAttributes(path);
        if (!attributes || (*attributes & Attribute::Directory) == 0) {
            items.append(item(path, QString()));
            continue;
        }
        ScanContext context;
        context.dialogs = &dialogs;
        context.yield = ThrottledYield([] { QCoreApplication::processEvents(); });
        context.stopped = stopped;
        GuardedRoutine routine(dialogs, QStringLiteral("Cli"), QStringLiteral("ScanFolder"));
        AddFolderTreeFiles(
            path, QStringLiteral("*.") + options.extension,
            [&](const QString& file) { items.append(item(file, path)); }, context, &routine);
    }
    return items;
}

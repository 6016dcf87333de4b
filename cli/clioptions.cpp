#include "cli/clioptions.h"

#include <QCommandLineParser>
#include <algorithm>

#include "base/pathhelpers.h"
#include "convert/outputs.h"

#ifndef SONVALE_VERSION
#define SONVALE_VERSION "0"
#endif

namespace {

const QString kProgram = QStringLiteral("sonvale-cli");

QString OfferedRates() {
    QStringList rates;
    for (int rate : kOfferedBitrates) rates << QString::number(rate);
    return rates.join(u' ');
}

std::optional<std::optional<QString>> ReadRate(const QString& text) {
    if (text.compare(QStringLiteral("same"), Qt::CaseInsensitive) == 0)
        return std::optional<QString>();
    bool number = false;
    const int rate = text.toInt(&number);
    if (!number ||
        std::find(kOfferedBitrates.begin(), kOfferedBitrates.end(), rate) == kOfferedBitrates.end())
        return std::nullopt;
    return std::optional<QString>(QString::number(rate));
}

}  // namespace

CliRequest ParseCliArguments(const QStringList& arguments, int processors) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Converts WAV files, and the files of whole folders, into 48 kHz stereo "
                       "MP3 files with SoX, several at once."));
    parser.addPositionalArgument(
        QStringLiteral("PATH"),
        QStringLiteral("A file to convert, whatever its extension, or a folder whose whole tree "
                       "is searched for files with the extension."),
        QStringLiteral("PATH..."));
    const QCommandLineOption bitrate(
        {QStringLiteral("b"), QStringLiteral("bitrate")},
        QStringLiteral("The MP3 bit rate in kbit/s (%1), or \"same\" for each source's own. "
                       "Default: 128.")
            .arg(OfferedRates()),
        QStringLiteral("kbps|same"));
    const QCommandLineOption output(
        {QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("The existing folder that receives the results. Without it each result "
                       "goes beside its source."),
        QStringLiteral("folder"));
    const QCommandLineOption keepTree(
        QStringLiteral("keep-tree"),
        QStringLiteral("With --output: the results of a folder keep their subfolders."));
    const QCommandLineOption extension(
        {QStringLiteral("e"), QStringLiteral("extension")},
        QStringLiteral("The extension of the files taken from folders, \"*\" for every file. "
                       "Default: wav."),
        QStringLiteral("ext"));
    const QCommandLineOption jobs(
        {QStringLiteral("j"), QStringLiteral("jobs")},
        QStringLiteral("Conversions running at once. Default: the number of processors (%1).")
            .arg(processors),
        QStringLiteral("n"));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("Print only the files that failed."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and end."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and end."));
    parser.addOptions({bitrate, output, keepTree, extension, jobs, quiet, help, version});

    if (!parser.parse(QStringList{kProgram} + arguments)) return CliUsageError{parser.errorText()};
    if (parser.isSet(help)) {
        // Qt names the program by the path it was started with.
        QString text = parser.helpText();
        const qsizetype options = text.indexOf(QStringLiteral(" [options]"));
        if (text.startsWith(QStringLiteral("Usage: ")) && options > 0)
            text.replace(7, options - 7, kProgram);
        return CliInformation{text};
    }
    if (parser.isSet(version))
        return CliInformation{kProgram + u' ' + QLatin1String(SONVALE_VERSION) + u'\n'};

    CliOptions options;
    options.jobs = std::max(1, processors);
    options.quiet = parser.isSet(quiet);
    options.keepTree = parser.isSet(keepTree);
    options.paths = parser.positionalArguments();
    if (options.paths.isEmpty()) return CliUsageError{QStringLiteral("No files or folders given.")};
    if (parser.isSet(bitrate)) {
        const auto rate = ReadRate(parser.value(bitrate));
        if (!rate)
            return CliUsageError{QStringLiteral("Bad bit rate \"%1\": give one of %2, or same.")
                                     .arg(parser.value(bitrate), OfferedRates())};
        options.rate = *rate;
    }
    if (parser.isSet(jobs)) {
        bool number = false;
        options.jobs = parser.value(jobs).toInt(&number);
        if (!number || options.jobs < 1)
            return CliUsageError{QStringLiteral("Bad number of jobs \"%1\": give a whole number "
                                                "of at least 1.")
                                     .arg(parser.value(jobs))};
    }
    if (parser.isSet(extension)) {
        options.extension = parser.value(extension);
        if (options.extension.startsWith(u'.')) options.extension.remove(0, 1);
        if (options.extension.isEmpty())
            return CliUsageError{
                QStringLiteral("The extension is empty; give \"*\" for every file.")};
    }
    if (parser.isSet(output)) {
        options.outputFolder = parser.value(output);
        if (!FolderExists(*options.outputFolder))
            return CliUsageError{QStringLiteral("The output folder \"%1\" does not exist.")
                                     .arg(*options.outputFolder)};
    } else if (options.keepTree) {
        return CliUsageError{QStringLiteral("--keep-tree needs --output.")};
    }
    return options;
}

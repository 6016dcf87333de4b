// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/clioptions.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <algorithm>

#include "base/pathhelpers.h"
#include "cli/namepattern.h"
#include "convert/outputs.h"

#ifndef SONVALE_VERSION
#define SONVALE_VERSION "0"
#endif

namespace {

// The program's name in the version line, as the first argument handed to the parser, and in place
// of the start path in the help's "Usage:" line.
const QString kProgram = QStringLiteral("sonvale-cli");

// The offered bit rates joined with spaces, for the -b help text and the bad-bit-rate message
// alike, so both always list the same rates.
QString OfferedRates() {
    QStringList rates;
    for (int rate : kOfferedBitrates) rates << QString::number(rate);
    return rates.join(u' ');
}

// Compared without regard to case in ReadKeepOr, so "KEEP" and "Keep" both mean the source's own
// value.
const QString kKeep = QStringLiteral("keep");

QString Mp3SampleRates() {
    QStringList rates;
    for (int hz : kMp3SampleRates) rates << QString::number(hz);
    return rates.join(u' ');
}

// One of `allowed`, or nothing for "keep": the source's own.
Expected<std::optional<int>> ReadKeepOr(const QString& text, const QList<int>& allowed) {
    // "keep" succeeds with an empty optional, which differs from a failure: callers test the
    // Expected for failure, then store the optional, whose emptiness means "the source's own".
    if (text.compare(kKeep, Qt::CaseInsensitive) == 0) return std::optional<int>();
    bool number = false;
    const int value = text.toInt(&number);
    // "48k", an empty text or a number outside `allowed` (3 for channels) fails; the reason here
    // is not shown, as each caller writes its own message naming the choices.
    if (!number || !allowed.contains(value)) return Fail(QStringLiteral("not on offer"));
    return std::optional<int>(value);
}

// Every -e value, each split at its commas, without a leading dot, each
// named once; nothing when one of them is empty.
std::optional<QStringList> ReadExtensions(const QStringList& values) {
    // Example: values {".wav,FLAC", "flac"} give "wav", "FLAC"; the second "flac" is dropped as
    // already named, and the first spelling is kept. "wav," or a lone "." holds an empty piece and
    // fails the whole list. Only one leading dot is removed, so "..wav" stays ".wav".
    QStringList extensions;
    for (const QString& value : values) {
        for (QString extension : value.split(u',')) {
            if (extension.startsWith(u'.')) extension.remove(0, 1);
            if (extension.isEmpty()) return std::nullopt;
            if (!extensions.contains(extension, Qt::CaseInsensitive)) extensions << extension;
        }
    }
    return extensions;
}

// Without `valueName` the option is a flag that takes no value; the description is read as UTF-8.
QCommandLineOption Option(const QStringList& names, const char* description,
                          const char* valueName = nullptr) {
    QCommandLineOption option(names, QString::fromUtf8(description));
    if (valueName) option.setValueName(QLatin1String(valueName));
    return option;
}

// Something other than a folder stands at `path`: a file, or a link to one.
bool IsNonFolder(const QString& path) {
    // QFileInfo follows links, so a link to a folder counts as a folder; a path that does not
    // exist is no non-folder and is left to the existence checks that follow.
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

}  // namespace

QString VersionText() {
    return kProgram + u' ' + QLatin1String(SONVALE_VERSION) +
           QStringLiteral(
               "\nCopyright (C) 2026 Sonvale developers.\n"
               "License GPL-3.0-or-later: GNU GPL version 3 or later "
               "<https://gnu.org/licenses/gpl.html>.\n"
               "This is free software: you are free to change and redistribute it.\n"
               "There is NO WARRANTY, to the extent permitted by law.\n");
}

// Lets a long option be shortened to any prefix that names one option: with "--out=x", the name
// "out" matches only "output" and becomes "--output=x". "--s" matches both "sample-rate" and
// "skip-existing" and is refused as ambiguous, naming each. A name equal to a long name wins at
// once, even where it begins another.
Expected<QStringList, CliUsageError> ExpandLongOptionPrefixes(const QStringList& arguments,
                                                              const QStringList& longNames) {
    QStringList expanded;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        // Single-dash arguments, positional paths and everything after a bare "--" pass through
        // unchanged, so a file named "--out" given after "--" is never expanded.
        if (optionsEnded || !argument.startsWith(QStringLiteral("--")) || argument.size() == 2) {
            optionsEnded |= argument == QStringLiteral("--");
            expanded << argument;
            continue;
        }
        const qsizetype equals = argument.indexOf(u'=');
        // For "--output=x", `equals` is 8 and the name is mid(2, 6), "output"; without '=',
        // everything after the dashes. "--=x" gives an empty name, which every long name starts
        // with, so it is reported ambiguous.
        const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
        QStringList matches;
        for (const QString& longName : longNames) {
            if (longName == name) {
                matches = {longName};
                break;
            }
            if (longName.startsWith(name)) matches << longName;
        }
        if (matches.size() > 1) {
            for (QString& match : matches) match.prepend(QStringLiteral("'--")).append(u'\'');
            return CliUsageError{QStringLiteral("option '--%1' is ambiguous; possibilities: %2")
                                     .arg(name, matches.join(u' '))};
        }
        // An unknown one is left for the parser to name.
        expanded << (matches.isEmpty() ? argument
                                       : QStringLiteral("--") + matches[0] +
                                             (equals < 0 ? QString() : argument.mid(equals)));
    }
    return expanded;
}

// The jobs are the least of the number asked, kJobsPerProcessor times the processors and the
// files, but never below 1. Example: 8 asked for 3 files gives 3; no files or no processors count
// as 1, and 0 asked also gives 1.
JobsAtOnce LimitJobs(int asked, qsizetype files, int processors) {
    const qint64 byProcessors = qint64(kJobsPerProcessor) * std::max(1, processors);
    const qint64 byFiles = std::max<qint64>(1, files);
    JobsAtOnce limit{int(std::max<qint64>(1, std::min({qint64(asked), byProcessors, byFiles}))),
                     {}};
    // The note appears only when the per-processor cap is what cut the number: with fewer files
    // than the cap, the file count would have limited it anyway and nothing is said.
    if (asked > byProcessors && byFiles > byProcessors)
        limit.note = QStringLiteral("-j %1: at most %2 at once (%3 per processor)")
                         .arg(asked)
                         .arg(limit.jobs)
                         .arg(kJobsPerProcessor);
    return limit;
}

namespace {

// Every option the program takes, with its help text.
struct OptionTable {
    QCommandLineOption bitrate;
    QCommandLineOption sampleRate;
    QCommandLineOption channels;
    QCommandLineOption output;
    QCommandLineOption keepTree;
    QCommandLineOption base;
    QCommandLineOption extension;
    QCommandLineOption jobs;
    QCommandLineOption engine;
    QCommandLineOption filesFrom;
    QCommandLineOption null;
    QCommandLineOption dryRun;
    QCommandLineOption skipExisting;
    QCommandLineOption clipping;
    QCommandLineOption replayGain;
    QCommandLineOption json;
    QCommandLineOption verbose;
    QCommandLineOption quiet;
    QCommandLineOption help;
    QCommandLineOption name;
    QCommandLineOption version;

    // The order here is the order the options are handed to the parser at ParseCliArguments, and
    // so the order of the help listing, not the order of the fields.
    QList<QCommandLineOption> All() const {
        return {bitrate,    sampleRate, channels,  output, keepTree, base,         extension,
                jobs,       engine,     filesFrom, null,   dryRun,   skipExisting, clipping,
                replayGain, json,       verbose,   quiet,  name,     help,         version};
    }
};

// The designated initializers must follow the fields' declared order, so a new option goes in the
// same place in both. `processors` only fills the -j help, where the first .arg fills %1
// (processors) and the second %2 (kJobsPerProcessor).
OptionTable MakeOptionTable(int processors) {
    return OptionTable{
        .bitrate =
            Option({"b", "bitrate"},
                   qPrintable(QStringLiteral(
                                  "The MP3 bit rate in kbit/s (%1), or \"same\" for each source's "
                                  "own. Default: 128.")
                                  .arg(OfferedRates())),
                   "kbps|V0..V9|same"),
        .sampleRate = Option(
            {"sample-rate"},
            qPrintable(QStringLiteral("The MP3s' sample rate in Hz (%1), or \"keep\" for each "
                                      "source's own (the nearest an MP3 can hold). Default: 48000.")
                           .arg(Mp3SampleRates())),
            "Hz|keep"),
        .channels =
            Option({"channels"},
                   "The MP3s' channels: 1, 2, or \"keep\" for each source's own (at most 2). "
                   "Default: 2.",
                   "1|2|keep"),
        .output =
            Option({"o", "output"},
                   "The existing folder that receives the results. Without it each result goes "
                   "beside its source.",
                   "folder"),
        .keepTree = Option({"keep-tree"},
                           "With --output: results keep the folders of their sources below "
                           "the folder named, or below --base."),
        .base = Option(
            {"base"},
            "With --keep-tree: files named one by one or listed keep their folders below this "
            "one.",
            "folder"),
        .extension =
            Option({"e", "extension"},
                   "The extension of the files taken from folders, \"*\" for every file; repeat it "
                   "or separate several with commas. Default: wav.",
                   "ext"),
        .jobs = Option(
            {"j", "jobs"},
            qPrintable(QStringLiteral("Conversions running at once, at most %2 per processor. "
                                      "Default: the number of processors (%1).")
                           .arg(processors)
                           .arg(kJobsPerProcessor)),
            "n"),
        .engine = Option(
            {"engine"},
            "How files are converted: \"pool\", by SoX's own library in worker processes (the "
            "default), or \"process\", by the sox program, one process for each.",
            "pool|process"),
        .filesFrom = Option({"files-from"},
                            "Also convert the paths listed in this file, one per line (LF "
                            "or CR LF; empty lines and lines that begin with # are passed "
                            "over); \"-\" reads standard input.",
                            "file"),
        .null = Option({"0", "null"},
                       "The entries of --files-from end in NUL, as find -print0 writes."),
        .dryRun = Option(
            {"n", "dry-run"},
            "Print each file and the result it would get, and convert nothing, write nothing."),
        .skipExisting = Option(
            {"skip-existing"},
            "Skip a file whose complete result by this program, newer than the file, stands at its "
            "name: an interrupted run goes on where it stopped."),
        .clipping = Option(
            {"clipping"},
            "What becomes of a file whose conversion clips (a loud source resampled): "
            "\"reduce\" converts it again with the least gain cut that avoids it (the default), "
            "\"keep\" keeps it clipped. Either way the file is noted.",
            "reduce|keep"),
        .replayGain =
            Option({"replaygain"},
                   "Measure each result (EBU R128) and write its ReplayGain 2.0 values as loudgain "
                   "does: the track's, and once every file of its source folder has ended, the "
                   "album's."),
        .json = Option({"json"},
                       "At the end, print one JSON document on standard output with every file's "
                       "outcome."),
        .verbose =
            Option({"v", "verbose"}, "Print the converter's command and the time of each file."),
        .quiet = Option({"q", "quiet"}, "Print only the files that failed."),
        .help = Option({"h", "help"}, "Show this help and end."),
        .name = Option({"name"},
                       "Name each result from its source's tags, below the output folder: "
                       "\"{albumartist}/{album}/{track:02} {title}\". Fields: artist, "
                       "albumartist, album, title, track, disc, date, year, genre, stem, folder; "
                       "{field|other} takes other where a file lacks field.",
                       "format"),
        .version = Option({"V", "version"}, "Show the version and end.")};
}

// The options given, checked; `parser` has parsed the arguments.
Expected<CliOptions, CliUsageError> ReadOptions(const QCommandLineParser& parser,
                                                const OptionTable& table, int processors) {
    CliOptions options;
    // The default when -j is absent; no per-processor or per-file cap is applied in this function.
    options.jobs = std::max(1, processors);
    options.quiet = parser.isSet(table.quiet);
    options.verbose = parser.isSet(table.verbose);
    options.keepTree = parser.isSet(table.keepTree);
    options.dryRun = parser.isSet(table.dryRun);
    options.skipExisting = parser.isSet(table.skipExisting);
    options.replayGain = parser.isSet(table.replayGain);
    options.json = parser.isSet(table.json);
    options.nullSeparated = parser.isSet(table.null);
    options.paths = parser.positionalArguments();
    if (parser.isSet(table.filesFrom)) options.filesFrom = parser.value(table.filesFrom);
    // The pattern is parsed only to refuse a bad one with its reason and a full stop; the text
    // itself is kept, and PlanBatch parses it again.
    if (parser.isSet(table.name)) {
        const Expected<NamePattern> pattern = NamePattern::Parse(parser.value(table.name));
        if (!pattern) return CliUsageError{pattern.Reason() + u'.'};
        options.nameFormat = parser.value(table.name);
    }
    // Paths may all come from --files-from, so only the lack of both is refused.
    if (options.paths.isEmpty() && !options.filesFrom)
        return CliUsageError{QStringLiteral("No files or folders given.")};
    if (options.nullSeparated && !options.filesFrom)
        return CliUsageError{QStringLiteral("-0 needs --files-from.")};
    if (parser.isSet(table.bitrate)) {
        const Expected<Mp3Encoding> encoding = ParseEncoding(parser.value(table.bitrate));
        if (!encoding)
            return CliUsageError{
                QStringLiteral("Bad bit rate \"%1\": give one of %2, V0 to V9, or same.")
                    .arg(parser.value(table.bitrate), OfferedRates())};
        // Set only when -b is given; otherwise the target keeps its own default.
        options.target.encoding = *encoding;
    }
    if (parser.isSet(table.sampleRate)) {
        const auto hz = ReadKeepOr(parser.value(table.sampleRate),
                                   QList<int>(kMp3SampleRates.begin(), kMp3SampleRates.end()));
        if (!hz)
            return CliUsageError{QStringLiteral("Bad sample rate \"%1\": give one of %2, or keep.")
                                     .arg(parser.value(table.sampleRate), Mp3SampleRates())};
        // An empty value here means "keep": each source's own rate.
        options.target.sampleRate = *hz;
    }
    if (parser.isSet(table.channels)) {
        const auto count = ReadKeepOr(parser.value(table.channels), {1, 2});
        if (!count)
            return CliUsageError{QStringLiteral("Bad channels \"%1\": give 1, 2 or keep.")
                                     .arg(parser.value(table.channels))};
        options.target.channels = *count;
    }
    if (parser.isSet(table.jobs)) {
        bool number = false;
        // "4x", "0" and "-2" are refused; no upper limit is applied here.
        options.jobs = parser.value(table.jobs).toInt(&number);
        if (!number || options.jobs < 1)
            return CliUsageError{QStringLiteral("Bad number of jobs \"%1\": give a whole number "
                                                "of at least 1.")
                                     .arg(parser.value(table.jobs))};
    }
    if (parser.isSet(table.engine)) {
        const QString name = parser.value(table.engine);
        // Engine and clipping names must match exactly in case ("Pool" is refused), unlike "keep",
        // which ignores case.
        if (name == QStringLiteral("pool"))
            options.engine = CliOptions::Engine::Pool;
        else if (name == QStringLiteral("process"))
            options.engine = CliOptions::Engine::Process;
        else
            return CliUsageError{
                QStringLiteral("Bad engine \"%1\": give pool or process.").arg(name)};
    }
    if (parser.isSet(table.clipping)) {
        const QString policy = parser.value(table.clipping);
        if (policy == QStringLiteral("reduce"))
            options.clipping = ClippingPolicy::Reduce;
        else if (policy == QStringLiteral("keep"))
            options.clipping = ClippingPolicy::Keep;
        else
            return CliUsageError{
                QStringLiteral("Bad clipping \"%1\": give reduce or keep.").arg(policy)};
    }
    if (parser.isSet(table.extension)) {
        // values() gathers every repeated -e, so "-e wav -e flac" and "-e wav,flac" give the same
        // list.
        const std::optional<QStringList> extensions =
            ReadExtensions(parser.values(table.extension));
        if (!extensions)
            return CliUsageError{
                QStringLiteral("The extension is empty; give \"*\" for every file.")};
        options.extensions = *extensions;
    }
    if (parser.isSet(table.output)) {
        options.outputFolder = parser.value(table.output);
        // The file check comes first, so a file named as the output folder gets the more precise
        // message rather than "does not exist".
        if (IsNonFolder(*options.outputFolder))
            return CliUsageError{QStringLiteral("The output folder \"%1\" is a file, not a folder.")
                                     .arg(*options.outputFolder)};
        if (!FolderExists(*options.outputFolder))
            return CliUsageError{QStringLiteral("The output folder \"%1\" does not exist.")
                                     .arg(*options.outputFolder)};
    } else if (options.keepTree) {
        // --keep-tree without --output is refused here, before --base is looked at.
        return CliUsageError{QStringLiteral("--keep-tree needs --output.")};
    }
    if (parser.isSet(table.base)) {
        options.base = parser.value(table.base);
        // --base is refused without --keep-tree even when it names a real folder; as everywhere in
        // this function, only the first failed check is reported.
        if (!options.keepTree) return CliUsageError{QStringLiteral("--base needs --keep-tree.")};
        if (IsNonFolder(*options.base))
            return CliUsageError{QStringLiteral("The base folder \"%1\" is a file, not a folder.")
                                     .arg(*options.base)};
        if (!FolderExists(*options.base))
            return CliUsageError{
                QStringLiteral("The base folder \"%1\" does not exist.").arg(*options.base)};
    }
    return options;
}

}  // namespace

// The result is a usage error, text to print (help or version), or the checked options.
// `arguments` excludes the program's own path, since kProgram is put in front before parsing.
CliRequest ParseCliArguments(const QStringList& arguments, int processors) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Converts WAV files, and the files of whole folders, into MP3 files "
                       "with SoX (48 kHz stereo unless asked otherwise), several at once."));
    parser.addPositionalArgument(
        QStringLiteral("PATH"),
        QStringLiteral("A file to convert, whatever its extension, or a folder whose whole tree "
                       "is searched for files with the extension."),
        QStringLiteral("PATH..."));
    const OptionTable table = MakeOptionTable(processors);
    const QList<QCommandLineOption> all = table.All();
    parser.addOptions(all);

    QStringList longNames;
    for (const QCommandLineOption& option : all)
        for (const QString& name : option.names())
            if (name.size() > 1) longNames << name;
    const auto expanded = ExpandLongOptionPrefixes(arguments, longNames);
    if (!expanded) return expanded.Error();
    // Expansion comes first, so the parser only ever sees full long names or unknown ones it can
    // name in its error.
    if (!parser.parse(QStringList{kProgram} + *expanded)) return CliUsageError{parser.errorText()};
    // Help and version are answered before the options are checked, so "-h" alone shows help
    // rather than "No files or folders given."; help wins when both are given.
    if (parser.isSet(table.help)) {
        // Qt names the program by the path it was started with.
        QString text = parser.helpText();
        // Example: "Usage: ./build/sonvale-cli [options] PATH..." has the text between position 7
        // and " [options]" replaced, giving "Usage: sonvale-cli [options] PATH...".
        const qsizetype options = text.indexOf(QStringLiteral(" [options]"));
        if (text.startsWith(QStringLiteral("Usage: ")) && options > 0)
            text.replace(7, options - 7, kProgram);
        return CliInformation{text};
    }
    if (parser.isSet(table.version)) return CliInformation{VersionText()};

    // `processors` fills in the default number of jobs.
    Expected<CliOptions, CliUsageError> options = ReadOptions(parser, table, processors);
    if (!options) return options.Error();
    return *options;
}

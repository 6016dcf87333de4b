/*
 * Builds the converter's command both as text a user can read and as a program with arguments,
 * works out each result's output path from the save choice, and guards paths so the tools and the
 * shell cannot read them as options or syntax. SplitWindowsCommandLine reads a Windows-style
 * command line back into its words.
 */
#include "convert/commandline.h"

#include <QDir>

#include "base/pathhelpers.h"

namespace {
const QString kQuote = QStringLiteral("\"");
}

QString ConverterCommand(const QString& toolFolder, QChar separator) {
    return kQuote + toolFolder + separator + QStringLiteral("sox") + kQuote;
}

QString ConverterCommandLine(const QString& converterCommand, const QString& source,
                             const QString& rate, const QString& output) {
    return converterCommand + QStringLiteral(" ") + kQuote + source + kQuote + QStringLiteral(" ") +
           QLatin1String(kConverterOptions) + rate + QStringLiteral(" ") + kQuote + output + kQuote;
}

Command ConverterInvocation(const QString& converterPath, const QString& source,
                            const QString& rate, const QString& output) {
    Command command{converterPath,
                    {SafeFileArgument(source), QStringLiteral("-c"), QStringLiteral("2"),
                     QStringLiteral("-r"), QStringLiteral("48000"), QStringLiteral("-C")}};
    // An empty rate vanishes when the text is split, so it is left out here too.
    if (!rate.isEmpty()) command.arguments << rate;
    command.arguments << SafeFileArgument(output);
    return command;
}

QString OutputPathFor(const QString& source, const SaveChoice& choice, QChar separator) {
    const QString output = StripExtension(source, separator) + QStringLiteral(".mp3");
    // The chosen folder wins when both flags are set: "/music/a.flac" with chosen folder "/out"
    // gives "/out/a.mp3"; with neither flag set, the result sits next to the source.
    if (choice.toChosenFolder)
        return TidyBackslashes(choice.chosenFolder + separator + FileNameOf(output, separator),
                               separator);
    if (choice.besideOriginal)
        return TidyBackslashes(
            FolderOf(source, separator) + separator + FileNameOf(output, separator), separator);
    return output;
}

QString SafeFileArgument(const QString& path) {
    // An absolute path cannot start with "-", so only relative ones get the prefix: "-n.wav"
    // becomes "./-n.wav", and an empty path stays empty.
    if (path.isEmpty() || QDir::isAbsolutePath(path)) return path;
    return QStringLiteral("./") + path;
}

QStringList SplitWindowsCommandLine(const QString& commandLine) {
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < commandLine.size(); ++i) {
        const QChar c = commandLine[i];
        if (c == u'\\') {
            qsizetype run = 0;
            while (i + run < commandLine.size() && commandLine[i + run] == u'\\') ++run;
            const bool beforeQuote = i + run < commandLine.size() && commandLine[i + run] == u'"';
            // Backslashes escape only a following quote: each pair gives one backslash, and an odd
            // one left over makes the quote literal.
            if (beforeQuote) {
                word += QString(run / 2, u'\\');
                if (run % 2 == 1) {
                    word += u'"';
                    i += run;  // the escaped quote is taken as well
                } else {
                    // With an even run, the loop's increment lands on the quote, which then opens
                    // or closes a quoted stretch, so \\" gives one backslash and toggles quoting.
                    i += run - 1;
                }
            } else {
                word += QString(run, u'\\');
                i += run - 1;
            }
            inWord = true;
        } else if (c == u'"') {
            quoted = !quoted;
            // Setting inWord here makes an empty pair of quotes count as an empty word.
            inWord = true;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            if (inWord) words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words << word;
    return words;
}

QString ShellQuote(const QString& text) {
    QString quoted = text;
    // Each single quote ends the quoted text, adds an escaped quote and starts it again, so it's
    // becomes 'it'\''s'.
    quoted.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
    return QStringLiteral("'") + quoted + QStringLiteral("'");
}

#pragma once

#include <QString>
#include <QStringList>
#include <array>

// A program and its arguments, started without a shell.
struct Command {
    QString program;
    QStringList arguments;
    bool operator==(const Command&) const = default;
};

// Where the run's save options put the result of one source file.
struct SaveChoice {
    bool toChosenFolder = true;   // "Save results to this folder:"
    bool besideOriginal = false;  // "Save results in folder of original file"
    QString chosenFolder;         // the text of the output-folder box
};

// The fixed bit rates on offer, in kilobits per second, highest first.
inline constexpr std::array<int, 18> kOfferedBitrates{320, 256, 224, 192, 160, 144, 128, 112, 96,
                                                      80,  64,  56,  48,  40,  32,  24,  16,  8};
inline constexpr char kSameBitrateChoice[] = "Same bit rate as input file";

inline constexpr char kConverterOptions[] = " -c 2 -r 48000 -C ";

// The deployed converter's path in double quotes.
QString ConverterCommand(const QString& toolFolder, QChar separator);

// The converter's command line as text: converter, source, options, rate and
// output, each path in double quotes. It is what the user would read; the
// process itself is started from ConverterInvocation.
QString ConverterCommandLine(const QString& converterCommand, const QString& source,
                             const QString& rate, const QString& output);

// The same command as a program and its arguments.
Command ConverterInvocation(const QString& converterPath, const QString& source,
                            const QString& rate, const QString& output);

QString OutputPathFor(const QString& source, const SaveChoice& choice, QChar separator);

// Keeps a file name from being read as an option ("-n") or a special name
// ("|command", "proto:") by the tools: relative names get "./" in front.
QString SafeFileArgument(const QString& path);

// Splits a command line the way the Windows C runtime does: blanks separate,
// double quotes group, backslashes escape quotes.
QStringList SplitWindowsCommandLine(const QString& commandLine);

// Quotes a text for the POSIX shell so that it stays one literal word.
QString ShellQuote(const QString& text);

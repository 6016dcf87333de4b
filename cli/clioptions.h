#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

// What the command line asks for.
struct CliOptions {
    QStringList paths;
    QString extension = QStringLiteral("wav");            // "*" for every file
    std::optional<QString> rate = QStringLiteral("128");  // nothing: "same"
    std::optional<QString> outputFolder;                  // nothing: each result beside its source
    bool keepTree = false;
    int jobs = 1;
    bool quiet = false;
    // Paths given whose names are not valid UTF-8, as they were decoded.
    QSet<QString> unreadablePaths;
};

// --help and --version: a text for standard output, and nothing converted.
struct CliInformation {
    QString text;
};

// Bad usage: the message for standard error; the program ends with 2.
struct CliUsageError {
    QString message;
};

using CliRequest = std::variant<CliOptions, CliInformation, CliUsageError>;

// Reads the arguments (without the program's name). Nothing is touched: only
// whether the output folder exists is looked at.
CliRequest ParseCliArguments(const QStringList& arguments, int processors);

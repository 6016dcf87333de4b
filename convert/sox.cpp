// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/sox.h"

#include <QRegularExpression>

#include "convert/toolprocess.h"

QStringList SoxArguments(const QString& source, const QString& rate, const QString& output) {
    // SoX expands wildcards and braces in file names: "take[1].wav" would
    // read take1.wav, and "{a,b}.wav" two files. Each name is taken as it is.
    const QString asItIs = QStringLiteral("--no-glob");
    QStringList arguments{asItIs,
                          SafeFileArgument(source),
                          QStringLiteral("-c"),
                          QStringLiteral("2"),
                          QStringLiteral("-r"),
                          QStringLiteral("48000"),
                          QStringLiteral("-C")};
    // An empty rate is no argument at all.
    if (!rate.isEmpty()) arguments << rate;
    // The converter writes no tags of its own: the source's are written
    // afterwards, in full and in UTF-8.
    arguments << QStringLiteral("--comment") << QString() << asItIs << SafeFileArgument(output);
    return arguments;
}

QString SoxReportedFailure(const QByteArray& errorOutput) {
    // SoX starts each report with the path it was started by, which names
    // the run's work folder; the report keeps only the program's name.
    static const QRegularExpression failure(QStringLiteral("^(?:.*/)?([^/\\s]+) FAIL (.*)$"));
    for (const QByteArray& raw : errorOutput.split('\n')) {
        const auto match = failure.match(QString::fromLocal8Bit(raw).trimmed());
        if (match.hasMatch())
            return match.captured(1) + QStringLiteral(" FAIL ") + match.captured(2);
    }
    return {};
}

Outcome SoxOutcome(const ToolOutcome& outcome) {
    switch (outcome.ending) {
        case ToolOutcome::Ending::NotStarted:
            return Fail(QStringLiteral("the converter could not be started"));
        case ToolOutcome::Ending::Crashed:
            return Fail(QStringLiteral("the converter stopped unexpectedly"));
        case ToolOutcome::Ending::Exited:
            break;
    }
    if (const QString reported = SoxReportedFailure(outcome.errorOutput); !reported.isEmpty())
        return Fail(reported);
    if (outcome.exitCode != 0)
        return Fail(QStringLiteral("the converter ended with code %1").arg(outcome.exitCode));
    return {};
}

// SPDX-License-Identifier: GPL-3.0-or-later
// sonvale-cli: the command-line twin of the window, on the same engine.
#include <QCoreApplication>
#include <QSet>
#include <QThread>

#include "base/codepage.h"
#include "cli/clioptions.h"
#include "cli/clirun.h"
#include "cli/consoledialogs.h"

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    // Read from the bytes given: a name that is not valid UTF-8 is named as
    // such rather than looked for under a spelling that does not exist.
    QStringList arguments;
    QSet<QString> unreadable;
    for (int i = 1; i < argc; ++i) {
        const DecodedName argument = DecodeName(argv[i]);
        arguments << argument.text;
        if (!argument.valid) unreadable.insert(argument.text);
    }
    CliRequest request = ParseCliArguments(arguments, QThread::idealThreadCount());
    if (!request) {
        WriteText(stderr, QStringLiteral("sonvale-cli: %1\nTry 'sonvale-cli --help' for more "
                                         "information.\n")
                              .arg(request.Error().message));
        return 2;
    }
    if (const auto* information = std::get_if<CliInformation>(&*request)) {
        WriteText(stdout, information->text);
        return 0;
    }
    CliOptions& options = std::get<CliOptions>(*request);
    options.unreadablePaths = unreadable;
    return RunCli(options);
}

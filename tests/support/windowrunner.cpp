// SPDX-License-Identifier: GPL-3.0-or-later
// The window as the program runs it, for tests that must signal or kill the
// whole program: converts the files named on the command line into the
// folder named first, with the program's own handling of termination
// signals, and ends when the run has said "Done.".
//   sonvale_window_runner OUTPUT-FOLDER SOURCE...
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include "app/form1.h"
#include "app/joblistview.h"
#include "base/settingsstore.h"
#include "base/terminationsignals.h"
#include "support/scripteddialogs.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    if (arguments.size() < 2) return 2;
    ScriptedDialogs dialogs;
    dialogs.onMessage = [](const QString&) { QCoreApplication::exit(0); };
    SettingsStore settings(UserSettingsFilePath());
    Form1 window({.dialogs = dialogs,
                  .settings = settings,
                  .programFolder = QCoreApplication::applicationDirPath(),
                  .random = [] { return 0.5; }});
    TerminationSignals termination;
    EndProgramOnTerminationSignals(window, termination);
    window.findChild<QLineEdit*>(QStringLiteral("Text1"))->setText(arguments.first());
    for (const QString& source : arguments.mid(1)) window.ListView1().Append(source);
    QTimer::singleShot(0, &window, [&window] { window.PushButton2_Click(); });
    return application.exec();
}

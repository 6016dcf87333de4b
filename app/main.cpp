// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>

#include "app/form1.h"
#include "app/qtuserdialogs.h"
#include "base/settingsstore.h"
#include "base/terminationsignals.h"

// The dialogs are made before the window because the window is built from them; they get it as
// owner only afterwards, once it exists.
int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QtUserDialogs dialogs;
    SettingsStore settings(UserSettingsFilePath());
    Form1 window({.dialogs = dialogs,
                  .settings = settings,
                  .programFolder = QCoreApplication::applicationDirPath()});
    dialogs.SetOwner(&window);
    TerminationSignals termination;
    EndProgramOnTerminationSignals(window, termination);
    window.show();
    // Runs the event loop until the application quits; its exit code becomes the program's.
    return application.exec();
}

#include <QApplication>

#include "app/form1.h"
#include "app/qtuserdialogs.h"
#include "base/terminationsignals.h"
#include "convert/childprocess.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QtUserDialogs dialogs;
    SystemProcessLauncher launcher;
    Form1 window({dialogs, launcher, QCoreApplication::applicationDirPath(), {}});
    dialogs.SetOwner(&window);
    TerminationSignals termination;
    EndProgramOnTerminationSignals(window, termination);
    window.show();
    return application.exec();
}

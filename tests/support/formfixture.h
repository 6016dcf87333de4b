#pragma once

#include <QTemporaryDir>
#include <memory>

#include "app/form1.h"
#include "convert/childprocess.h"
#include "support/scripteddialogs.h"

// A main window with private settings, work folder and program folder, and
// dialogs that answer from a script.
struct FormFixture {
    QTemporaryDir config;
    QTemporaryDir work;
    QTemporaryDir program;
    ScriptedDialogs dialogs;
    SystemProcessLauncher launcher;
    std::unique_ptr<Form1> form;

    // `toolSetup` runs in every tool the window starts, before the tool does.
    explicit FormFixture(ChildSetup toolSetup = {}) : launcher(std::move(toolSetup)) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        qputenv("TEMP", QFile::encodeName(work.path()));
    }

    Form1& Open(double draw = 0.5) {
        form = std::make_unique<Form1>(
            Form1Services{dialogs, launcher, program.path(), [draw] { return draw; }});
        return *form;
    }

    template <typename T>
    T* Find(const char* name) {
        return form->findChild<T*>(QLatin1String(name));
    }
};

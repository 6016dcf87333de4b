// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/form1.h"
#include "convert/toolprocess.h"
#include "support/scripteddialogs.h"

// A main window with private settings, work folder and program folder, and
// dialogs that answer from a script.
struct FormFixture {
    QTemporaryDir config;
    QTemporaryDir work;
    QTemporaryDir program;
    ScriptedDialogs dialogs;
    ChildSetup toolSetup;
    std::unique_ptr<Form1> form;

    // `setup` runs in every tool the window starts, before the tool does.
    explicit FormFixture(ChildSetup setup = {}) : toolSetup(std::move(setup)) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        qputenv("TEMP", QFile::encodeName(work.path()));
    }

    Form1& Open(double draw = 0.5) {
        form = std::make_unique<Form1>(
            Form1Services{dialogs, program.path(), [draw] { return draw; }, toolSetup});
        return *form;
    }

    // Starts a run as a click does and waits for it to end, its message
    // answered.
    void ConvertAndWait(int timeoutMs = 120000) {
        form->PushButton2_Click();
        QTRY_VERIFY_WITH_TIMEOUT(!form->IsConverting(), timeoutMs);
    }

    template <typename T>
    T* Find(const char* name) {
        return form->findChild<T*>(QLatin1String(name));
    }
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/conversionrun.h"
#include "app/form1.h"
#include "base/settingsstore.h"
#include "convert/toolcommand.h"
#include "support/scripteddialogs.h"

// A main window with private settings, work folder and program folder, and
// dialogs that answer from a script.
struct FormFixture {
    QTemporaryDir config;
    SettingsStore settings{config.filePath(QStringLiteral("Quillmark.conf"))};
    QTemporaryDir work;
    QTemporaryDir program;
    ScriptedDialogs dialogs;
    ChildSetup toolSetup;
    std::unique_ptr<Form1> form;

    // `setup` runs in every tool the window starts, before the tool does.
    explicit FormFixture(ChildSetup setup = {}) : toolSetup(std::move(setup)) {
        qputenv("TEMP", QFile::encodeName(work.path()));
        // One file at a time unless a test asks for more, so that every
        // step of a run can be followed in order.
        SetFilesAtOnce(1);
    }

    // As a user would set it in the settings file; read as each run starts.
    void SetFilesAtOnce(int files) {
        settings.Write(QLatin1String(kFilesAtOnceKey), QString::number(files));
    }

    Form1& Open(double draw = 0.5) {
        form = std::make_unique<Form1>(Form1Services{.dialogs = dialogs,
                                                     .settings = settings,
                                                     .programFolder = program.path(),
                                                     .random = [draw] { return draw; },
                                                     .toolSetup = toolSetup});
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

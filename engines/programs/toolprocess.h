// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>
#include <memory>
#include <optional>

#include "convert/conversionengine.h"
#include "convert/toolcommand.h"

class QProcess;

// One of our tools, started and owned: it reads nothing, its output is
// dropped and its error stream kept. It runs in a process group of its own,
// so that ending it also ends what it started, and on Linux it dies with
// this program even when the program is killed outright. Letting go of it
// ends it at once.
class ToolProcess : public QObject, public Holdable {
    Q_OBJECT
  public:
    explicit ToolProcess(Command command, ChildSetup extraSetup = {}, QObject* parent = nullptr);
    ~ToolProcess() override;
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Ended follows through the event loop, also when the tool cannot start.
    void Start();
    bool IsRunning() const;
    // Its process's id while it runs; nothing otherwise.
    std::optional<qint64> ProcessId() const;
    // Stops and continues the tool and everything it started, as Ctrl-Z
    // and "fg" do for the program itself.
    void Pause() override;
    void Resume() override;

  signals:
    void Started();
    void Ended(const ToolOutcome& outcome);

  private:
    void Signal(int signalNumber);
    void Finish(const ToolOutcome& outcome);

    Command m_command;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_errorOutput;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

// Delivers the signals that end a program (SIGTERM, SIGINT, SIGHUP, SIGQUIT
// and SIGPIPE) through the event loop, so that the program can stop its
// tools and remove its files before it ends instead of dying with a
// converter still writing; and Ctrl-Z (SIGTSTP), so that it can hold its
// tools before it stops itself. A signal ignored when it is made stays
// ignored. One instance at a time; the default handling comes back when it
// is destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT
  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Stops the program as Ctrl-Z would have without us, and returns once it
    // is continued ("fg", "bg", SIGCONT).
    static void StopHere();

  signals:
    void Received(int signalNumber);
    // Ctrl-Z: hold what runs, then call StopHere().
    void StopRequested();

  private:
    void ReadPending();

    // The signals it handles: those not ignored when it was made.
    QList<int> m_handled;
    int m_readEnd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

// The exit status a program gives when it ends because of a signal: 130
// after Ctrl-C, 143 after SIGTERM.
constexpr int ExitStatusForSignal(int signalNumber) { return 128 + signalNumber; }

// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/terminationsignals.h"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

#ifdef Q_OS_UNIX
constexpr std::array<int, 5> kEndingSignals{SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};

// A signal handler can only reach the program through a global; this is the
// write end of the pipe that carries the signal's number to the event loop.
int g_writeEnd = -1;

void OnSignal(int signalNumber) {
    const int saved = errno;
    const char number = static_cast<char>(signalNumber);
    if (g_writeEnd >= 0) {
        // Nothing can be done here if the pipe is full: a signal is pending then anyway.
        [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &number, 1);
    }
    errno = saved;
}

// A signal the program was started to ignore (nohup's SIGHUP, SIGINT for a
// job started with "&" without job control) stays ignored, as shells and
// GNU tools keep it: whoever started the program asked for that.
bool IgnoredAtStart(int signalNumber) {
    struct sigaction current {};
    return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void Handle(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}
#endif

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
#ifdef Q_OS_UNIX
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
    m_readEnd = ends[0];
    g_writeEnd = ends[1];
    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::ReadPending);
    for (int signalNumber : kEndingSignals)
        if (!IgnoredAtStart(signalNumber)) m_handled << signalNumber;
    if (!IgnoredAtStart(SIGTSTP)) m_handled << SIGTSTP;
    for (int signalNumber : std::as_const(m_handled)) Handle(signalNumber);
#endif
}

TerminationSignals::~TerminationSignals() {
#ifdef Q_OS_UNIX
    for (int signalNumber : std::as_const(m_handled)) ::signal(signalNumber, SIG_DFL);
    if (g_writeEnd >= 0) ::close(std::exchange(g_writeEnd, -1));
    if (m_readEnd >= 0) ::close(m_readEnd);
#endif
}

void TerminationSignals::StopHere() {
#ifdef Q_OS_UNIX
    ::signal(SIGTSTP, SIG_DFL);
    ::raise(SIGTSTP);
    // Continued.
    Handle(SIGTSTP);
#endif
}

void TerminationSignals::ReadPending() {
#ifdef Q_OS_UNIX
    char number = 0;
    while (::read(m_readEnd, &number, 1) == 1) {
        if (number == SIGTSTP)
            emit StopRequested();
        else
            emit Received(number);
    }
#endif
}

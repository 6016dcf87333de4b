// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Another user's program, in a thread: puts something else at a source's
// name the moment the file there has been closed a given number of times.
#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

// Runs `swap` once the file at `source` has been closed `closes` times.
class SwapAtClose {
  public:
    SwapAtClose(QString source, int closes, std::function<void()> swap)
        : m_source(std::move(source)), m_closes(closes), m_swap(std::move(swap)) {
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify >= 0)
            ::inotify_add_watch(m_inotify, QFile::encodeName(m_source).constData(),
                                IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
        m_thread = std::thread([this] { Watch(); });
    }
    ~SwapAtClose() {
        m_stop = true;
        m_thread.join();
        if (m_inotify >= 0) ::close(m_inotify);
    }
    bool Swapped() const { return m_swapped; }

  private:
    void Watch() {
        int seen = 0;
        alignas(inotify_event) char events[4096];
        while (!m_stop && !m_swapped && m_inotify >= 0) {
            const ssize_t got = ::read(m_inotify, events, sizeof events);
            if (got <= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && ++seen == m_closes) {
                    m_swap();
                    m_swapped = true;
                    break;
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    QString m_source;
    int m_closes;
    std::function<void()> m_swap;
    int m_inotify = -1;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_swapped = false;
    std::thread m_thread;
};

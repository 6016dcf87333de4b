// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/stallwatch.h"

#include <algorithm>

namespace {

// How often a watched tool is looked at: often enough that a limit is kept
// to within an eighth, never more often than a busy batch can afford.
constexpr std::chrono::milliseconds kShortestWatchInterval{50};
constexpr std::chrono::milliseconds kLongestWatchInterval{1000};
constexpr int kWatchesPerLimit = 8;

// A limit as the user reads it: "60", "2", "0.5".
QString LimitText(std::chrono::milliseconds limit) {
    // Seconds with three significant digits: 60000 ms gives "60", 500 ms gives "0.5", 90500 ms
    // gives "90.5".
    return QString::number(std::chrono::duration<double>(limit).count(), 'g', 3);
}

}  // namespace

StallWatch::StallWatch(QObject* parent) : QObject(parent) {
    connect(&m_timer, &QTimer::timeout, this, &StallWatch::Check);
}

void StallWatch::WatchProbe(std::chrono::milliseconds limit) {
    // Without sources Check never sees a size, so only the elapsed limit applies and a give-up
    // reports the unread bit rate.
    m_size = {};
    m_processor = {};
    Begin(limit);
}

void StallWatch::WatchConversion(std::chrono::milliseconds noProgress,
                                 std::chrono::milliseconds busyWithoutOutput, SizeSource size,
                                 ProcessorSource processor) {
    m_size = std::move(size);
    m_processor = std::move(processor);
    m_busyWithoutOutput = busyWithoutOutput;
    Begin(noProgress);
}

void StallWatch::Begin(std::chrono::milliseconds limit) {
    m_watching = true;
    m_limit = limit;
    // Starting from 0, the first size above nothing counts as progress and takes the first
    // processor baseline.
    m_lastSize = 0;
    m_processorAtProgress.reset();
    m_timer.setInterval(
        std::clamp(limit / kWatchesPerLimit, kShortestWatchInterval, kLongestWatchInterval));
    m_sinceProgress.start();
    // A watch begun while paused stays silent until Resume starts the timer and the clock afresh.
    if (!m_paused) m_timer.start();
}

void StallWatch::Stop() {
    m_timer.stop();
    m_watching = false;
}

void StallWatch::Pause() {
    m_paused = true;
    m_timer.stop();
}

void StallWatch::Resume() {
    m_paused = false;
    if (!m_watching) return;
    m_sinceProgress.restart();
    m_timer.start();
}

void StallWatch::Check() {
    if (!m_watching) return;
    const std::optional<qint64> size = m_size ? m_size() : std::nullopt;
    if (size) {
        // A size equal to or below the last one is no progress.
        if (*size > m_lastSize) {
            m_lastSize = *size;
            m_sinceProgress.restart();
            m_processorAtProgress = m_processor ? m_processor() : std::nullopt;
        } else if (Spins()) {
            GiveUp(QStringLiteral("the converter kept a processor busy for %1 s without writing "
                                  "anything")
                       .arg(LimitText(m_busyWithoutOutput)));
            return;
        }
    }
    // Checked only on ticks, so a give-up comes up to one interval late: with a 60 s limit and 1 s
    // ticks, at the first tick at or after 60000 ms.
    if (m_sinceProgress.elapsed() < m_limit.count()) return;
    GiveUp(
        m_size
            ? QStringLiteral("the converter made no progress for %1 s").arg(LimitText(m_limit))
            : QStringLiteral("its bit rate could not be read within %1 s").arg(LimitText(m_limit)));
}

bool StallWatch::Spins() {
    const std::optional<double> now = m_processor ? m_processor() : std::nullopt;
    if (!now) return false;
    // With no baseline (no growth seen yet, or the processor unreadable then), this reading
    // becomes one, so the allowance counts from here.
    if (!m_processorAtProgress) {
        m_processorAtProgress = now;
        return false;
    }
    // Baseline 3.0 s, allowance 5000 ms: a reading of 8.2 s is 5.2 s spent, at least 5.0, so it
    // spins.
    return *now - *m_processorAtProgress >=
           std::chrono::duration<double>(m_busyWithoutOutput).count();
}

void StallWatch::GiveUp(const QString& reason) {
    // Stopped before the signal so that a handler may begin a new watch without it being undone.
    Stop();
    emit Stalled(reason);
}

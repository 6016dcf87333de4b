// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

// Watches a tool at work and gives it up when it stalls: a probe must answer
// in time, a conversion must keep its result growing without its converter
// spinning. It is counted from when the tool is at work, not from when it
// was asked for (a pool's order may wait for a worker), and a tool held on
// purpose makes no progress and is not stalled.
class StallWatch : public QObject {
    Q_OBJECT
  public:
    // Polled while a conversion is watched: the size of what it has written
    // so far, and the processor time its converter has taken; nothing when
    // either cannot be told.
    using SizeSource = std::function<std::optional<qint64>()>;
    using ProcessorSource = std::function<std::optional<double>()>;

    explicit StallWatch(QObject* parent = nullptr);

    // A probe must answer within `limit`.
    void WatchProbe(std::chrono::milliseconds limit);
    // A conversion's result must grow within `noProgress`, and its converter
    // may take no more than `busyWithoutOutput` of processor time while it
    // does not.
    void WatchConversion(std::chrono::milliseconds noProgress,
                         std::chrono::milliseconds busyWithoutOutput, SizeSource size,
                         ProcessorSource processor);
    void Stop();
    // Held time does not count; the time without progress starts afresh on
    // resuming. Holds before a watch begins count too.
    void Pause();
    void Resume();

  signals:
    // The tool is stalled, for this reason in the user's words; the watch
    // has stopped.
    void Stalled(const QString& reason);

  private:
    void Begin(std::chrono::milliseconds limit);
    void Check();
    // Whether the converter has spent its processor time allowance since
    // its result last grew.
    bool Spins();
    void GiveUp(const QString& reason);

    bool m_watching = false;
    bool m_paused = false;
    // Nothing for a probe, which writes nothing to watch.
    SizeSource m_size;
    ProcessorSource m_processor;
    std::chrono::milliseconds m_limit{};
    std::chrono::milliseconds m_busyWithoutOutput{};
    QTimer m_timer;
    // Since the tool last made progress (or began, or was resumed).
    QElapsedTimer m_sinceProgress;
    qint64 m_lastSize = 0;
    // The converter's processor time when its result last grew.
    std::optional<double> m_processorAtProgress;
};

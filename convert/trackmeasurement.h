// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <thread>

#include "base/expected.h"
#include "media/loudness.h"

// What the measuring threads are called, as `top -H` shows them.
inline constexpr char kThreadName[] = "loudness";

// A result's loudness, measured on a thread of its own: the other files and
// the program's signals are not kept waiting while it is decoded. Letting go
// of it stops the measurement and waits for its thread, which then holds
// nothing of the result.
class TrackMeasurement : public QObject {
    Q_OBJECT
  public:
    // Of the MP3 at `path`, which holds `checkedSeconds` of audio.
    TrackMeasurement(QString path, double checkedSeconds, QObject* parent = nullptr);
    ~TrackMeasurement() override;
    TrackMeasurement(const TrackMeasurement&) = delete;
    TrackMeasurement& operator=(const TrackMeasurement&) = delete;

    // Ended follows through the event loop of the thread it belongs to.
    void Start();
    // What was measured, once Ended has come; only once.
    Expected<MeasuredTrack> Take();

  signals:
    void Ended();

  private:
    void Measure();
    void Deliver(Expected<MeasuredTrack> measured);

    QString m_path;
    double m_checkedSeconds = 0;
    StopFlag m_stop{false};
    // Written by the thread before it announces its end.
    std::optional<Expected<MeasuredTrack>> m_measured;
    std::thread m_thread;
};

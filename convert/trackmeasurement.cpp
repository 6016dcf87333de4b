// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/trackmeasurement.h"

#include <new>
#include <system_error>

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

TrackMeasurement::TrackMeasurement(QString path, double checkedSeconds, QObject* parent)
    : QObject(parent), m_path(std::move(path)), m_checkedSeconds(checkedSeconds) {}

TrackMeasurement::~TrackMeasurement() {
    // The decoder is checked between chunks of a tenth of a second, so this
    // waits no longer than one chunk takes.
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
}

void TrackMeasurement::Start() {
    try {
        m_thread = std::thread([this] { Measure(); });
    } catch (const std::system_error&) {
        Deliver(Fail(QStringLiteral("cannot measure the loudness of %1: no thread can be started")
                         .arg(m_path)));
    }
}

void TrackMeasurement::Measure() {
#ifdef Q_OS_LINUX
    // So that `top -H` tells what the program's threads are doing.
    pthread_setname_np(pthread_self(), kThreadName);
#endif
    try {
        Deliver(MeasureTrack(m_path, m_checkedSeconds, &m_stop));
    } catch (const std::bad_alloc&) {
        Deliver(
            Fail(QStringLiteral("cannot measure the loudness of %1: out of memory").arg(m_path)));
    }
}

void TrackMeasurement::Deliver(Expected<MeasuredTrack> measured) {
    m_measured.emplace(std::move(measured));
    // Posted to this object: dropped if it is let go of first.
    QMetaObject::invokeMethod(
        this, [this] { emit Ended(); }, Qt::QueuedConnection);
}

Expected<MeasuredTrack> TrackMeasurement::Take() {
    if (!m_measured) return Fail(QStringLiteral("the loudness of %1 was not measured").arg(m_path));
    Expected<MeasuredTrack> measured = std::move(*m_measured);
    m_measured.reset();
    return measured;
}

// SPDX-License-Identifier: GPL-3.0-or-later
// How long the window keeps an input event waiting while it converts,
// against the same window idle: an event is posted every 10 ms, as a key,
// a click or a screen reader's question would arrive, and the time until the
// window's thread takes it is measured. The run converts 10 files of 30 s,
// two at a time.
// Run: build/bench/bench_latency
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/captionedprogressbar.h"
#include "app/joblistview.h"
#include "benchhelpers.h"
#include "support/formfixture.h"

namespace {

constexpr int kPostIntervalMs = 10;
constexpr int kIdleMs = 2000;
constexpr int kFilesAtOnce = 2;

// An event that carries the moment it was posted.
class ProbeEvent : public QEvent {
  public:
    static const QEvent::Type kType;
    explicit ProbeEvent(qint64 postedNs) : QEvent(kType), posted(postedNs) {}
    qint64 posted;
};
const QEvent::Type ProbeEvent::kType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Answers the posted events, as the window answers input: each time the
// bar's accessible name is asked for, as a screen reader does.
class Receiver : public QObject {
  public:
    Receiver(const QElapsedTimer& clock, QWidget& bar) : m_clock(clock), m_bar(bar) {}
    std::vector<double> waitedMs;
    bool event(QEvent* event) override {
        if (event->type() != ProbeEvent::kType) return QObject::event(event);
        const qint64 posted = static_cast<ProbeEvent*>(event)->posted;
        if (QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(&m_bar))
            (void)bar->text(QAccessible::Name);
        waitedMs.push_back((m_clock.nsecsElapsed() - posted) / 1e6);
        return true;
    }

  private:
    const QElapsedTimer& m_clock;
    QWidget& m_bar;
};

void Print(const char* label, std::vector<double> waited) {
    std::sort(waited.begin(), waited.end());
    double sum = 0;
    for (double w : waited) sum += w;
    std::printf("%-12s %5zu events  mean %6.2f ms  99%% %6.2f ms  max %6.2f ms\n", label,
                waited.size(), sum / waited.size(), waited[waited.size() * 99 / 100],
                waited.back());
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir sources;
    QTemporaryDir out;
    const QStringList files = MakeWavSources(sources.path(), 10, 30);
    FormFixture fixture;
    fixture.SetFilesAtOnce(kFilesAtOnce);
    fixture.Open();
    for (const QString& file : files) fixture.form->ListView1().Append(file);
    fixture.Find<QLineEdit>("Text1")->setText(out.path());
    QElapsedTimer clock;
    clock.start();
    Receiver receiver(clock, fixture.form->ProgressBar1());
    QTimer poster;
    QObject::connect(&poster, &QTimer::timeout, [&] {
        QCoreApplication::postEvent(&receiver, new ProbeEvent(clock.nsecsElapsed()));
    });
    poster.start(kPostIntervalMs);

    const qint64 idleUntil = clock.elapsed() + kIdleMs;
    while (clock.elapsed() < idleUntil)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const std::vector<double> idle = std::exchange(receiver.waitedMs, {});

    const qint64 runStarted = clock.elapsed();
    fixture.form->PushButton2_Click();
    while (fixture.form->IsConverting())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const std::vector<double> running = std::exchange(receiver.waitedMs, {});
    std::printf("run of %lld files, %d at once, took %.2f s\n",
                static_cast<long long>(files.size()), kFilesAtOnce,
                (clock.elapsed() - runStarted) / 1000.0);
    Print("idle:", idle);
    Print("converting:", running);
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum / v.size();
    };
    std::printf("ratio of means, converting / idle: %.2f\n", mean(running) / mean(idle));
    return 0;
}

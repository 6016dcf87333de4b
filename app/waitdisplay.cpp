// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/waitdisplay.h"

#include "app/creep.h"
#include "app/progressdisplay.h"

namespace {
// The converter's wait shows nothing of its own before this round.
constexpr int kFirstWaitingRound = 50;
}  // namespace

// Counts rounds from 1, so the first round shows "Please wait.. 1". The caption is set before the
// sleep, so it shows while the tool runs.
void ProbeWait::BeforeSleep() {
    ++m_rounds;
    m_bar.SetCaption(QLatin1String(kWaitCaption) + QString::number(m_rounds));
}

void ProbeWait::End() { m_bar.SetCaption(QLatin1String(kIdleCaption)); }

ConversionWait::ConversionWait(ProgressDisplay& bar, QString caption, int startValue, int fileCount)
    : m_bar(bar), m_caption(std::move(caption)), m_startValue(startValue), m_fileCount(fileCount) {}

// Rounds 1 to 49 change nothing. Round 50 shows the count 0, round 51 shows 1, and so on; at 100
// ms a round that is about five seconds in. The bar moves only on rounds for which CreepValueAt
// gives a value.
void ConversionWait::AfterSleep() {
    ++m_rounds;
    if (m_rounds < kFirstWaitingRound) return;
    QString waiting = m_caption;
    // The separator comes only with a caption, so an empty caption leaves just "Please wait.. N".
    if (!m_caption.isEmpty()) waiting += QStringLiteral(", ");
    m_bar.SetCaption(waiting + QLatin1String(kWaitCaption) +
                     QString::number(m_rounds - kFirstWaitingRound));
    if (const auto value = CreepValueAt(m_rounds, m_fileCount, m_startValue))
        m_bar.SetFloatingValue(*value);
}

void ConversionWait::End() {
    m_bar.SetCaption(m_caption.isEmpty() ? QLatin1String(kIdleCaption) : m_caption);
}

WaitRounds::WaitRounds(std::unique_ptr<WaitDisplay> display, std::function<bool()> toolRunning,
                       QObject* parent)
    : QObject(parent), m_display(std::move(display)), m_toolRunning(std::move(toolRunning)) {
    m_sleep.setSingleShot(true);
    m_sleep.setInterval(kWaitRoundMilliseconds);
    connect(&m_sleep, &QTimer::timeout, this, &WaitRounds::FinishRound);
}

void WaitRounds::Begin() { StartRound(); }

void WaitRounds::ToolEnded() {
    // With no sleep pending there is nothing to cut short. Either the round has already finished,
    // or it ended at once because the tool was seen stopped.
    if (!m_sleep.isActive()) return;
    m_sleep.stop();
    FinishRound();
}

void WaitRounds::StartRound() {
    // Read before the sleep: a tool that ends during this round still gets one more round, whose
    // fresh check sees it ended and ends the wait.
    m_runningAtStart = m_toolRunning();
    m_display->BeforeSleep();
    // An ended tool is not waited for: the round's sleep is over at once.
    if (m_runningAtStart)
        m_sleep.start();
    else
        FinishRound();
}

void WaitRounds::FinishRound() {
    m_display->AfterSleep();
    if (m_runningAtStart) {
        StartRound();
        return;
    }
    // End and Over happen at most once, even if a round's finish is reached again after the wait
    // is over.
    if (m_over) return;
    m_over = true;
    m_display->End();
    emit Over();
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class ProgressDisplay;

// How long one round of a wait lasts at most: the bar changes no faster.
inline constexpr int kWaitRoundMilliseconds = 100;

// What the bar shows while one tool runs, round by round. A round reads
// whether the tool still runs, sleeps a round's length (less when the tool
// ends), and goes on to the next round only when the tool was still running
// as it began.
class WaitDisplay {
  public:
    virtual ~WaitDisplay() = default;
    virtual void BeforeSleep() = 0;
    virtual void AfterSleep() = 0;
    // The tool was seen ended; the wait is over.
    virtual void End() = 0;
};

// The probe's wait: "Please wait.. " with the round's number, from 1, then
// "Progress Bar".
class ProbeWait : public WaitDisplay {
  public:
    explicit ProbeWait(ProgressDisplay& bar) : m_bar(bar) {}
    void BeforeSleep() override;
    void AfterSleep() override {}
    void End() override;

  private:
    ProgressDisplay& m_bar;
    int m_rounds = 0;
};

// The converter's wait: from the 50th round (about five seconds on) the
// caption `caption`, ", " and "Please wait.. " with a count from 0; every
// 150 rounds the bar creeps on from `startValue` towards the next file's
// share. At the end `caption` comes back ("Progress Bar" when it is empty).
class ConversionWait : public WaitDisplay {
  public:
    ConversionWait(ProgressDisplay& bar, QString caption, int startValue, int fileCount);
    void BeforeSleep() override {}
    void AfterSleep() override;
    void End() override;

  private:
    ProgressDisplay& m_bar;
    QString m_caption;
    int m_startValue;
    int m_fileCount;
    int m_rounds = 0;
};

// Drives a display in rounds, from a timer, while a tool runs: the window's
// thread is never held. A round ends early when the tool does.
class WaitRounds : public QObject {
    Q_OBJECT
  public:
    WaitRounds(std::unique_ptr<WaitDisplay> display, std::function<bool()> toolRunning,
               QObject* parent = nullptr);
    // The first round begins at once.
    void Begin();
    // The tool has ended: the round in progress ends now.
    void ToolEnded();

  signals:
    void Over();

  private:
    void StartRound();
    void FinishRound();

    std::unique_ptr<WaitDisplay> m_display;
    std::function<bool()> m_toolRunning;
    QTimer m_sleep;
    bool m_runningAtStart = false;
    bool m_over = false;
};

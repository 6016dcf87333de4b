// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "base/expected.h"
#include "convert/mp3target.h"

class SourceFile;

// What does an engine's work and can be held: a tool's process, or a
// worker's order.
class Holdable {
  public:
    virtual ~Holdable() = default;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
};

// One piece of a file's way through an engine: a conversion or a probe. It
// starts when asked and tells its end once, from the event loop; letting go
// of it stops whatever it has running.
class EngineTask : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual void Start() = 0;
    // Holds and continues the work, as Ctrl-Z and "fg" do for the program.
    void Pause() {
        if (m_work) m_work->Pause();
    }
    void Resume() {
        if (m_work) m_work->Resume();
    }

  signals:
    // A tool is at work on it now.
    void Started();

  protected:
    // What Pause and Resume hold; it must outlive the task's work.
    void HoldsWith(Holdable* work) { m_work = work; }

  private:
    Holdable* m_work = nullptr;
};

// Turns a source into MP3 bytes at a given path.
class ConvertTask : public EngineTask {
    Q_OBJECT
  public:
    using EngineTask::EngineTask;
    // The conversion as a command a user could run, for reports.
    virtual QString Description() const = 0;
    // The seconds of audio the converter read from the source, once it has
    // ended; nothing when it does not count them.
    virtual std::optional<double> SecondsRead() const { return std::nullopt; }
    // The sample frames its encoder was given, once it has ended; nothing
    // when it does not count them.
    virtual std::optional<quint64> FramesEncoded() const { return std::nullopt; }
    // The converter's own words for its failure, once it has ended, when
    // the reason it gave puts them in other words.
    virtual QString ToolMessage() const { return {}; }
    // How many seconds of the source it has converted so far, polled while it
    // runs; nothing when it cannot tell. An engine that only sees how far into
    // the file its tool has read needs the source's length to say it.
    virtual std::optional<double> SecondsDone(std::optional<double> sourceSeconds) const {
        Q_UNUSED(sourceSeconds);
        return std::nullopt;
    }
    // The processor time its converter has taken so far, polled while it
    // runs; nothing when it cannot tell.
    virtual std::optional<double> ProcessorSeconds() const { return std::nullopt; }
    // The samples the converter clipped, once it has ended.
    virtual quint64 ClippedSamples() const { return 0; }
    // The gain in dB a guarded conversion took off, once it has ended.
    virtual double GuardCut() const { return 0; }
  signals:
    // Success, or the converter's own reason for failing.
    void Ended(const Outcome& outcome);
};

// Reads a source's own bit rate.
class ProbeTask : public EngineTask {
    Q_OBJECT
  public:
    using EngineTask::EngineTask;
  signals:
    // The rate in kbit/s, or why there is none.
    void Ended(const Expected<int>& kbps);
};

// How files are converted and probed: by the deployed tools, or by their
// libraries in worker processes.
// Their tools read the source through its opening, never by its name; the
// source outlives its tasks.
class ConversionEngine {
  public:
    virtual ~ConversionEngine() = default;
    virtual std::unique_ptr<ConvertTask> Convert(const SourceFile& source,
                                                 const ConverterTarget& target,
                                                 const QString& output) = 0;
    virtual std::unique_ptr<ProbeTask> Probe(const SourceFile& source) = 0;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "convert/filepipeline.h"

class ConversionEngine;

// How far one file in hand has come: seconds of its audio converted, and its
// length; either is nothing while it is not known.
struct FileProgress {
    std::optional<double> secondsDone;
    std::optional<double> seconds;
};

// Where a batch's files come from: a fixed plan, or a window's list read
// afresh as each file starts.
class ItemProvider {
  public:
    using Answer = std::function<void(std::optional<ConversionItem>)>;
    virtual ~ItemProvider() = default;
    // The next item, handed to `answer` now or later from the event loop;
    // nothing when there are no more.
    virtual void Next(Answer answer) = 0;
    // Every source listed, none of which a result may replace; read again
    // whenever ListGeneration changes.
    virtual QStringList ListedSources() const = 0;
    virtual quint64 ListGeneration() const { return 0; }
    // How many items there are in all.
    virtual int Total() const = 0;
    // The sources not handed out yet, once the batch has stopped.
    virtual QStringList Untaken() const { return {}; }
};

// A plan made before the batch starts.
class ListProvider : public ItemProvider {
  public:
    explicit ListProvider(QList<ConversionItem> items);
    void Next(Answer answer) override;
    QStringList ListedSources() const override;
    int Total() const override { return static_cast<int>(m_items.size()); }
    QStringList Untaken() const override;

  protected:
    // The plan, for a provider that adds to its items before they go out.
    QList<ConversionItem>& Items() { return m_items; }
    const QList<ConversionItem>& Items() const { return m_items; }
    // How many items have been handed out.
    qsizetype HandedOut() const { return m_next; }

  private:
    QList<ConversionItem> m_items;
    qsizetype m_next = 0;
};

// Converts the provider's files, up to `jobs` at a time, each with its own
// FilePipeline. Files start in the provider's order, so they get the same
// names whatever the number of jobs. The batch reacts to its files' ends
// through the event loop; it never waits or sleeps in between.
class BatchConversion : public QObject {
    Q_OBJECT
  public:
    BatchConversion(ItemProvider& items, ConversionEngine& engine, int jobs,
                    QObject* parent = nullptr);
    ~BatchConversion() override;

    // Finished follows through the event loop, however quickly it is all over.
    void Start();
    // Stops every file in hand, deleting what they were writing; they count
    // as failed ("stopped"), and files not begun as not started.
    void Stop();
    void Pause();
    void Resume();
    // Skips a file whose complete result, newer than itself, stands at its name.
    void SkipExisting(bool skip) { m_shared.skipExisting = skip; }
    // What becomes of a file whose conversion clipped.
    void HandleClipping(ClippingPolicy policy) { m_shared.clipping = policy; }
    // How long a conversion may make no progress, and a probe may take,
    // before it is stopped and its file failed.
    void LimitStalls(std::chrono::milliseconds noProgress, std::chrono::milliseconds probe) {
        m_shared.noProgressLimit = noProgress;
        m_shared.probeTimeLimit = probe;
    }

    // Gives each result its ReplayGain values, measured by `albums`.
    void WriteReplayGain(ReplayGainAlbums* albums) { m_shared.replayGain = albums; }

    int Total() const { return m_items.Total(); }
    int DoneCount() const { return static_cast<int>(m_results.size()); }
    int Count(FileStatus status) const;
    // The sources being worked on now, in list order.
    QStringList InHand() const;
    bool IsFinished() const { return m_state == State::Finished || m_state == State::Stopped; }
    bool WasStopped() const { return m_state == State::Stopped; }
    // Every file's result so far, in list order whatever order they ended in.
    QList<FileResult> Results() const { return m_results.values(); }
    // Every file's result so far by its place in the list, counted from 0.
    const QMap<int, FileResult>& ResultsByPlace() const { return m_results; }
    // How far each file in hand has come, by its place in the list.
    QMap<int, FileProgress> InHandProgress() const;

  signals:
    void FileStarted(FilePipeline* pipeline);
    void FileFinished(const FileResult& result);
    void Finished();

  private:
    enum class State {
        Taking,    // files are taken while there are free jobs
        Asking,    // the provider's answer is awaited
        Draining,  // the provider has no more; the files in hand go on
        Finished,  // every file ended
        Stopped,   // stopped from outside; it counts as finished
    };

    void Fill();
    void Take(std::optional<ConversionItem> item);
    void Ended(int index, const FileResult& result);
    void FinishWhenIdle();
    void AnnounceFinished();

    ItemProvider& m_items;
    BatchShared m_shared;
    int m_jobs;
    quint64 m_listGeneration = ~quint64(0);
    int m_taken = 0;
    QMap<int, FilePipeline*> m_running;
    QMap<int, FileResult> m_results;
    State m_state = State::Taking;
    // Fill is under way: an answer given at once must not start another.
    bool m_filling = false;
    bool m_paused = false;
};

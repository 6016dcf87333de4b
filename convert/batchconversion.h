#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "convert/childprocess.h"
#include "convert/fileconversion.h"
#include "convert/outputclaims.h"

// One source of a batch and the name its result would like to have.
struct BatchItem {
    QString source;
    QString wantedOutput;
};

struct BatchSettings {
    // The converter's bit rate; nothing: each source's own, read by FFmpeg.
    std::optional<QString> rate;
    // Conversions running at once.
    int jobs = 1;
    // The run's folder holding the deployed tools; probes get folders of
    // their own inside it.
    QString toolFolder;
    // Runs in every started tool before it does.
    ChildSetup toolSetup;
};

// How one file of a batch ended.
struct FileResult {
    QString source;
    QString output;  // the result, when there is one
    std::optional<QString> failure;
    bool renamed = false;
};

// Converts a list of files with up to `jobs` tools running at once, each a
// FileConversion with its probe. Names are given in list order just before
// each file starts, so the same list gets the same names whatever the number
// of jobs. The batch reacts to the tools' ends through the event loop; it
// never waits or sleeps in between.
class BatchConversion : public QObject {
    Q_OBJECT
  public:
    BatchConversion(QList<BatchItem> items, BatchSettings settings, QObject* parent = nullptr);
    ~BatchConversion() override;

    void Start();
    // Stops every running tool and deletes what they were writing; files not
    // begun are left alone. Finished follows.
    void Stop();

    int Total() const { return static_cast<int>(m_items.size()); }
    int DoneCount() const { return m_converted + static_cast<int>(m_failures.size()); }
    // The sources being worked on now, in list order.
    QStringList InHand() const;
    bool IsFinished() const { return m_finished; }
    int Converted() const { return m_converted; }
    // Both in the order of the list, whatever order the files finished in.
    const QList<ConversionFailure>& Failures() const { return m_failures; }
    const QList<RenamedResult>& Renamed() const { return m_renamed; }

  signals:
    void FileStarted(const QString& source);
    void FileFinished(const FileResult& result);
    // Always delivered through the event loop, after Start has returned.
    void Finished();

  private:
    class Job;
    void FillSlots();
    void Record(int index, const FileResult& result);
    void JobEnded(Job* job, const std::optional<QString>& failure);
    void FinishWhenIdle();

    QList<BatchItem> m_items;
    BatchSettings m_settings;
    OutputClaims m_claims;
    qsizetype m_next = 0;
    QList<Job*> m_running;
    int m_converted = 0;
    QList<ConversionFailure> m_failures;
    QList<RenamedResult> m_renamed;
    QList<int> m_failureIndexes;  // the list positions of m_failures
    QList<int> m_renamedIndexes;
    bool m_stopped = false;
    bool m_finished = false;
    bool m_filling = false;  // a job that ends at once must not start a nested fill
};

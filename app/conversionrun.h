// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "convert/filepipeline.h"
#include "convert/outputs.h"
#include "convert/toolcommand.h"

class ProgressDisplay;
class SettingsStore;
class UserDialogs;
class WindowDialogs;

// What a run reads from and shows on the main window. Everything is read
// afresh for each file, so a change made during a run applies from the next
// file on.
class ConversionView {
  public:
    virtual ~ConversionView() = default;
    virtual int EntryCount() const = 0;
    // Entry `index` (1-based), or nothing when the list no longer has it.
    virtual std::optional<QString> EntryText(int index) const = 0;
    // Changes whenever the list's entries change.
    virtual quint64 ListGeneration() const = 0;
    virtual SaveChoice CurrentSaveChoice() const = 0;
    virtual int BitrateIndex() const = 0;
    virtual QString BitrateText() const = 0;
    virtual ProgressDisplay& Progress() = 0;
    virtual void SetBusyPointer(bool busy) = 0;
    virtual QString Title() const = 0;
};

inline constexpr char kNoFilesMessage[] = "No files added.";
inline constexpr char kNoFolderMessage[] = "Folder does not exist. Please select another folder.";
inline constexpr char kDoneMessage[] = "Done.";
inline constexpr char kStoppedMessage[] = "Stopped.";

// The message at a run's end: `headline` ("Done." or "Stopped."), then the
// files that could not be converted (with the reason), the results saved
// under a new name and the files skipped, and of a stopped run, the files
// converted, stopped and not started; each list cut after `maxListed`
// lines. Details() holds every line uncut.
struct RunSummary {
    QString text;
    QString details;
};
inline constexpr int kMaxListed = 10;
RunSummary SummarizeRun(const QString& headline, const QList<FileResult>& results,
                        int maxListed = kMaxListed, bool stopped = false);

// The settings key that caps how many files a run converts at once.
inline constexpr char kFilesAtOnceKey[] = "FilesAtOnce";
// The processors this program may run on (its CPU affinity, which a
// container or `taskset` narrows), at least 1.
int ProcessorsAvailable();
// `stored` when it is a whole number from 1 up, else `processors`.
int FilesAtOnceFrom(const QString& stored, int processors);
// How many files the next run converts at once, read from `settings` now.
int FilesAtOnce(const SettingsStore& settings);

// Runs the probe's steps under its routines' labels, reporting an
// unexpected failure of one to `dialogs` as the window reports them.
std::function<bool(int step, const std::function<void()>& body)> ProbeStepsReportedTo(
    UserDialogs& dialogs);

// The "Start Converting" command: turns every list entry into an MP3, up to
// FilesAtOnce() at a time and started in list order, with the tools deployed
// into a work folder of the run's own that is removed afterwards. The command returns at once; the
// run goes on in the event loop and the window stays answerable all the while.
class ConversionRun : public QObject {
    Q_OBJECT
  public:
    // `toolSetup` runs in every started tool before it does (tests limit them).
    ConversionRun(ConversionView& view, WindowDialogs& dialogs, const SettingsStore& settings,
                  ChildSetup toolSetup = {}, QObject* parent = nullptr);
    ~ConversionRun() override;

    void Start();
    bool IsConverting() const { return m_isConverting; }
    // Stops a run the user wants no more of: every tool is stopped, every
    // partial result deleted, the work folder removed, and "Stopped." says
    // what was converted and what was not.
    void Stop();
    // Ends a run at once as the window closes: the same, without a message.
    void Abort();
    // Holds the run's tools, or lets them go on.
    void Hold(bool hold);

  signals:
    // The run is over and its message has been answered.
    void Ended();

  private:
    class WindowItems;
    struct Active;
    void FileStarted(FilePipeline* pipeline);
    void ToolStarted(FilePipeline* pipeline, FilePipeline::ToolStage stage);
    void ToolEnded(FilePipeline* pipeline);
    void DropWait();
    void BatchFinished();
    void TearDown();

    ConversionView& m_view;
    WindowDialogs& m_dialogs;
    const SettingsStore& m_settings;
    ChildSetup m_toolSetup;
    std::unique_ptr<Active> m_active;
    bool m_isConverting = false;
    bool m_stopRequested = false;
};

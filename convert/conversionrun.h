#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "convert/commandline.h"
#include "convert/fileconversion.h"

class BitrateProbe;
class ProcessLauncher;
class ProcessRunner;
class ProgressDisplay;
class UserDialogs;

// What a run reads from and shows on the main window. Everything is read
// afresh for each file, so a change made during a run applies from the next
// file on.
class ConversionView {
  public:
    virtual ~ConversionView() = default;
    virtual int EntryCount() const = 0;
    // Entry `index` (1-based), or nothing when the list no longer has it.
    virtual std::optional<QString> EntryText(int index) const = 0;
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

// "Done.", followed by the files that could not be converted (with the
// reason) and the results saved under a new name, each list cut after
// `maxListed` lines.
QString DoneMessage(const QList<ConversionFailure>& failures,
                    const QList<RenamedResult>& renamed = {}, int maxListed = 10);

// The "Start Converting" command: turns every list entry into an MP3 with the
// converter, one after the other, in a work folder of the run's own that is
// removed afterwards.
class ConversionRun {
  public:
    ConversionRun(ConversionView& view, UserDialogs& dialogs, ProcessLauncher& launcher,
                  std::function<void()> yield);
    ~ConversionRun();

    void Start();
    bool IsConverting() const { return m_isConverting; }
    // Ends a run at once: the tool is stopped, the file it was writing is
    // deleted, the work folder is removed, and no message is shown.
    void Abort();

  private:
    struct Record;
    void ConvertOne(int index, BitrateProbe& probe, const QString& runFolder, Record& record);

    ConversionView& m_view;
    UserDialogs& m_dialogs;
    std::function<void()> m_yield;
    std::unique_ptr<ProcessRunner> m_runner;
    bool m_isConverting = false;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/conversionrun.h"

#include <sched.h>

#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <functional>

#include "app/bitratelist.h"
#include "app/creep.h"
#include "app/progressdisplay.h"
#include "app/waitdisplay.h"
#include "app/windowdialogs.h"
#include "base/guardedroutine.h"
#include "base/pathhelpers.h"
#include "base/settingsstore.h"
#include "convert/batchconversion.h"
#include "engines/programs/processengine.h"
#include "engines/programs/tooldeployment.h"

namespace {

QString SourceWithReason(const FileResult& result) {
    return result.source + QStringLiteral(" (") + result.reason + u')';
}

QString SourceToResult(const FileResult& result) {
    return result.source + QStringLiteral(" \u2192 ") + FileNameOf(result.output);
}

// A failed file's line in the details, with the converter's own line
// under it when the reason put that in other words.
QString SourceWithReasonInDetail(const FileResult& result) {
    if (result.toolMessage.isEmpty()) return SourceWithReason(result);
    return SourceWithReason(result) + QStringLiteral("\n    ") + result.toolMessage;
}

struct SummaryList {
    QString heading;  // "%1" stands for the number of lines
    QStringList lines;
    // The lines as the details show them, when they say more.
    QStringList detailed = {};
};

void AppendList(RunSummary& summary, const SummaryList& list, int maxListed) {
    if (list.lines.isEmpty()) return;
    const QString heading = list.heading.arg(list.lines.size());
    summary.text += QStringLiteral("\n\n") + heading;
    for (int i = 0; i < list.lines.size() && i < maxListed; ++i)
        summary.text += u'\n' + list.lines[i];
    if (list.lines.size() > maxListed)
        summary.text += QStringLiteral("\n... and %1 more").arg(list.lines.size() - maxListed);
    if (!summary.details.isEmpty()) summary.details += QStringLiteral("\n\n");
    const QStringList& detailed = list.detailed.isEmpty() ? list.lines : list.detailed;
    summary.details += heading + u'\n' + detailed.join(u'\n');
}

}  // namespace

RunSummary SummarizeRun(const QString& headline, const QList<FileResult>& results, int maxListed,
                        bool stopped) {
    SummaryList failed{QStringLiteral("%1 file(s) could not be converted:"), {}};
    SummaryList renamed{
        QStringLiteral("%1 result(s) saved under a new name, as the name was taken:"), {}};
    SummaryList skipped{QStringLiteral("%1 file(s) skipped:"), {}};
    SummaryList notStarted{QStringLiteral("%1 file(s) not started:"), {}};
    SummaryList stoppedFiles{QStringLiteral("%1 file(s) stopped:"), {}};
    // A stopped run tells where the files it finished are.
    SummaryList converted{QStringLiteral("%1 file(s) converted:"), {}};
    SummaryList notes{QStringLiteral("%1 note(s) on converted files:"), {}};
    for (const FileResult& result : results) {
        for (const QString& note : result.notes)
            notes.lines << result.source + QStringLiteral(": ") + note;
        switch (result.status) {
            case FileStatus::Failed:
                failed.lines << SourceWithReason(result);
                failed.detailed << SourceWithReasonInDetail(result);
                break;
            case FileStatus::Renamed:
                renamed.lines << SourceToResult(result);
                break;
            case FileStatus::Skipped:
                skipped.lines << SourceWithReason(result);
                break;
            case FileStatus::NotStarted:
                notStarted.lines << result.source;
                break;
            case FileStatus::Stopped:
                stoppedFiles.lines << result.source;
                break;
            case FileStatus::Converted:
                converted.lines << SourceToResult(result);
                break;
        }
    }
    RunSummary summary{headline, {}};
    if (stopped) AppendList(summary, converted, maxListed);
    for (const SummaryList& list : {failed, renamed, stoppedFiles, skipped, notStarted})
        AppendList(summary, list, maxListed);
    // Notes concern files that were converted all the same: the details hold
    // them, the message stays about what went wrong.
    if (!notes.lines.isEmpty()) {
        if (!summary.details.isEmpty()) summary.details += QStringLiteral("\n\n");
        summary.details += notes.heading.arg(notes.lines.size()) + u'\n' + notes.lines.join(u'\n');
    }
    return summary;
}

int ProcessorsAvailable() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A machine with more processors than a cpu_set_t holds refuses the
    // call; Qt's count is the best left then.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return std::max(1, CPU_COUNT(&allowed));
    return std::max(1, QThread::idealThreadCount());
}

int FilesAtOnceFrom(const QString& stored, int processors) {
    const bool onlyDigits =
        !stored.isEmpty() &&
        std::all_of(stored.begin(), stored.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    bool isNumber = false;
    const int number = onlyDigits ? stored.toInt(&isNumber) : 0;
    if (isNumber && number >= 1) return number;
    return std::max(1, processors);
}

int FilesAtOnce(const SettingsStore& settings) {
    return FilesAtOnceFrom(settings.Read(QLatin1String(kFilesAtOnceKey), QString()),
                           ProcessorsAvailable());
}

std::function<bool(int, const std::function<void()>&)> ProbeStepsReportedTo(UserDialogs& dialogs) {
    return [&dialogs](int step, const std::function<void()>& body) {
        GuardedRoutine routine(dialogs, QStringLiteral("GetBitrate"),
                               QStringLiteral("GetBitrateOfMP3"));
        return routine.Step(step, body);
    };
}

// The list as the run reads it: entry i only as file i starts, with the
// save option, the folder and the rate as they stand then.
class ConversionRun::WindowItems : public ItemProvider {
  public:
    // `fileShowing` runs as a file takes the bar, before it shows the file.
    WindowItems(ConversionView& view, UserDialogs& dialogs, std::function<void()> fileShowing)
        : m_view(view),
          m_dialogs(dialogs),
          m_fileShowing(std::move(fileShowing)),
          m_count(view.EntryCount()) {}

    void Next(Answer answer) override {
        for (;;) {
            if (m_index >= m_count) {
                answer(std::nullopt);
                return;
            }
            ++m_index;
            // An entry removed while the run waited is simply not there any more.
            if (const std::optional<QString> entry = m_view.EntryText(m_index)) {
                StartFile(*entry, std::move(answer));
                return;
            }
        }
    }
    QStringList ListedSources() const override {
        QStringList sources;
        for (int i = 1; i <= m_view.EntryCount(); ++i)
            if (const auto text = m_view.EntryText(i)) sources << *text;
        return sources;
    }
    quint64 ListGeneration() const override { return m_view.ListGeneration(); }
    int Total() const override { return m_count; }
    QStringList Untaken() const override {
        QStringList sources;
        // An entry asked for and not yet handed over was not taken either.
        for (int i = m_handing ? m_index : m_index + 1; i <= m_count; ++i)
            if (const auto text = m_view.EntryText(i)) sources << *text;
        return sources;
    }

  private:
    void StartFile(const QString& source, Answer answer) {
        m_fileShowing();
        ProgressDisplay& bar = m_view.Progress();
        bar.SetFloatingValue(static_cast<double>(m_index) / m_view.EntryCount() * 100.0);
        bar.SetCaption(QStringLiteral("Processing: ") + FileNameOf(source));
        // The window gets its turn before the options are read.
        m_handing = true;
        QMetaObject::invokeMethod(
            &m_context,
            [this, source, answer = std::move(answer)] {
                m_handing = false;
                m_view.SetBusyPointer(true);
                std::optional<ConversionItem> item;
                GuardedRoutine routine(m_dialogs, QStringLiteral("Form1"),
                                       QStringLiteral("PushButton2_Click"));
                routine.Step(120, [&] { item = ItemFor(source); });
                // A file whose step failed was reported; the run goes on.
                if (item)
                    answer(std::move(item));
                else
                    Next(answer);
            },
            Qt::QueuedConnection);
    }

    ConversionItem ItemFor(const QString& source) {
        ConversionItem item;
        item.source = source;
        item.wantedOutput = OutputPathFor(AbsoluteName(source), m_view.CurrentSaveChoice());
        item.target.encoding = EncodingFor(m_view.BitrateIndex(), m_view.BitrateText(), source);
        return item;
    }

    // The encoding of the chosen entry: a VBR preset, a fixed rate, or the
    // source's own for the first entry and no choice.
    Mp3Encoding EncodingFor(int index, const QString& entryText, const QString& source) {
        if (const std::optional<int> quality = VbrQualityAtChoice(index))
            return VbrQuality{*quality};
        if (index > 0)
            if (const std::optional<QString> rate = GetBitrateCombo(entryText, source))
                return ConstantBitRate{qRound(rate->toDouble())};
        return SourceBitRate{};
    }

    // A choice's rate; nothing when it names none and the source is there to
    // be probed.
    std::optional<QString> GetBitrateCombo(const QString& entryText, const QString& source) {
        GuardedRoutine routine(m_dialogs, QStringLiteral("GetBitrate"),
                               QStringLiteral("GetBitrateCombo"));
        std::optional<QString> rate;
        routine.Step(100, [&] { rate = BitrateFromChoiceText(entryText); });
        if (rate) return rate;
        routine.Step(102, [&] {
            if (source.isEmpty() || !QFileInfo(source).isFile())
                rate = QLatin1String(kDefaultBitrate);
        });
        return rate;
    }

    ConversionView& m_view;
    UserDialogs& m_dialogs;
    std::function<void()> m_fileShowing;
    int m_count;
    int m_index = 0;
    // Entry m_index is on its way to the batch, through the event loop.
    bool m_handing = false;
    // Ends a pending answer when the run goes.
    QObject m_context;
};

// Everything one run holds while it goes on.
struct ConversionRun::Active {
    std::unique_ptr<RunFolder> folder;
    std::unique_ptr<ProcessEngine> engine;
    std::unique_ptr<WindowItems> items;
    std::unique_ptr<BatchConversion> batch;
    // The bar follows the file started last; the others run unseen.
    QPointer<FilePipeline> shown;
    std::unique_ptr<WaitRounds> wait;
    bool toolRunning = false;
};

ConversionRun::ConversionRun(ConversionView& view, WindowDialogs& dialogs,
                             const SettingsStore& settings, ChildSetup toolSetup, QObject* parent)
    : QObject(parent),
      m_view(view),
      m_dialogs(dialogs),
      m_settings(settings),
      m_toolSetup(std::move(toolSetup)) {}

ConversionRun::~ConversionRun() {
    if (m_active) TearDown();
}

void ConversionRun::Start() {
    if (m_isConverting) return;
    m_isConverting = true;
    m_stopRequested = false;
    GuardedRoutine routine(m_dialogs, QStringLiteral("Form1"), QStringLiteral("PushButton2_Click"));

    bool proceed = true;
    routine.Step(100, [&] {
        if (m_view.EntryCount() == 0) {
            m_dialogs.ShowMessage(QLatin1String(kNoFilesMessage), m_view.Title());
            proceed = false;
        }
    });
    if (proceed) {
        routine.Step(102, [&] {
            if (!FolderExists(m_view.CurrentSaveChoice().chosenFolder)) {
                m_dialogs.ShowMessage(QLatin1String(kNoFolderMessage), m_view.Title());
                proceed = false;
            }
        });
    }
    auto active = std::make_unique<Active>();
    if (proceed) {
        proceed = routine.Step(104, [&] {
            const Expected<QString> toolFolder = ResolveToolFolder();
            if (!toolFolder) throw UnexpectedFailure(toolFolder.Reason().toStdString());
            Expected<std::unique_ptr<RunFolder>> folder = RunFolder::Create(*toolFolder);
            if (!folder) throw UnexpectedFailure(folder.Reason().toStdString());
            active->folder = std::move(*folder);
        });
    }
    if (!proceed) {
        m_isConverting = false;
        return;
    }
    m_active = std::move(active);

    routine.Step(106, [&] { m_view.SetBusyPointer(true); });
    // Only tools this run has written are ever run: when one cannot be
    // written, nothing is converted.
    int label = 108;
    for (const char* tool : kToolTable) {
        if (!routine.Step(label, [&] { DeployTool(tool, m_active->folder->Path()); })) {
            TearDown();
            m_isConverting = false;
            emit Ended();
            return;
        }
        label += 2;
    }

    const int filesAtOnce = FilesAtOnce(m_settings);
    // Probes that run side by side each need a command file of their own.
    const bool probesShareFolder = filesAtOnce == 1;
    m_active->engine = std::make_unique<ProcessEngine>(
        ProcessEngine::Setup{.toolFolder = m_active->folder->Path(),
                             .probesShareFolder = probesShareFolder,
                             .probeStep = ProbeStepsReportedTo(m_dialogs),
                             .toolSetup = m_toolSetup});
    m_active->items = std::make_unique<WindowItems>(m_view, m_dialogs, [this] { DropWait(); });
    m_active->batch =
        std::make_unique<BatchConversion>(*m_active->items, *m_active->engine, filesAtOnce);
    connect(m_active->batch.get(), &BatchConversion::FileStarted, this,
            &ConversionRun::FileStarted);
    connect(m_active->batch.get(), &BatchConversion::Finished, this, &ConversionRun::BatchFinished);
    m_active->batch->Start();
}

void ConversionRun::FileStarted(FilePipeline* pipeline) {
    m_active->shown = pipeline;
    m_active->toolRunning = false;
    connect(pipeline, &FilePipeline::ToolStarted, this,
            [this, pipeline](FilePipeline::ToolStage stage) { ToolStarted(pipeline, stage); });
    connect(pipeline, &FilePipeline::ToolEnded, this, [this, pipeline] { ToolEnded(pipeline); });
}

void ConversionRun::ToolStarted(FilePipeline* pipeline, FilePipeline::ToolStage stage) {
    Active& active = *m_active;
    if (active.shown != pipeline) return;
    active.toolRunning = true;
    ProgressDisplay& bar = m_view.Progress();
    std::unique_ptr<WaitDisplay> display;
    if (stage == FilePipeline::ToolStage::Probe)
        display = std::make_unique<ProbeWait>(bar);
    else
        display = std::make_unique<ConversionWait>(
            bar, bar.Caption(), static_cast<int>(RoundHalfEven(bar.FloatingValue())),
            std::max(1, m_view.EntryCount()));
    active.wait =
        std::make_unique<WaitRounds>(std::move(display), [this] { return m_active->toolRunning; });
    active.wait->Begin();
}

void ConversionRun::ToolEnded(FilePipeline* pipeline) {
    if (m_active->shown != pipeline) return;
    m_active->toolRunning = false;
    if (m_active->wait) m_active->wait->ToolEnded();
}

void ConversionRun::DropWait() {
    // The file before keeps running, but the bar is the new file's now.
    m_active->shown.clear();
    m_active->toolRunning = false;
    m_active->wait.reset();
}

void ConversionRun::BatchFinished() {
    const QList<FileResult> results = m_active->batch->Results();
    const bool stopped = m_stopRequested;
    TearDown();
    GuardedRoutine routine(m_dialogs, QStringLiteral("Form1"), QStringLiteral("PushButton2_Click"));
    routine.Step(130, [&] {
        const RunSummary summary =
            SummarizeRun(QLatin1String(stopped ? kStoppedMessage : kDoneMessage), results,
                         kMaxListed, stopped);
        m_dialogs.AskForAttention();
        m_dialogs.ShowMessage(summary.text, m_view.Title(), summary.details);
    });
    m_isConverting = false;
    emit Ended();
}

void ConversionRun::Stop() {
    if (!m_active || !m_active->batch || m_stopRequested) return;
    m_stopRequested = true;
    m_active->batch->Stop();
}

void ConversionRun::Hold(bool hold) {
    if (!m_active || !m_active->batch) return;
    if (hold)
        m_active->batch->Pause();
    else
        m_active->batch->Resume();
}

void ConversionRun::Abort() {
    if (!m_active) return;
    TearDown();
    m_isConverting = false;
}

void ConversionRun::TearDown() {
    // The tools stop and their partial results go first; then the tools and
    // the run's folder.
    m_active->wait.reset();
    m_active->batch.reset();
    m_active->engine.reset();
    m_active->items.reset();
    for (const char* tool : kToolTable) RemoveTool(tool, m_active->folder->Path());
    m_active.reset();
    m_view.SetBusyPointer(false);
    m_view.Progress().SetFloatingValue(0);
    m_view.Progress().SetCaption(QLatin1String(kIdleCaption));
}

/*
 * Runs one conversion pass over the view's list: it checks that there are files and an output
 * folder, deploys the tools into a fresh run folder, then for each entry works out the output
 * name, decides the bit rate, runs the converter with progress and records failures and renamed
 * results, and at the end removes the tools and reports. Every step runs inside a GuardedRoutine,
 * where a step that throws makes Step return false, and the yield callback lets pending events run
 * along the way. An abort is checked between files and after each probe and conversion.
 */
#include "convert/conversionrun.h"

#include <algorithm>

#include "base/guardedroutine.h"
#include "base/pathhelpers.h"
#include "base/userdialogs.h"
#include "convert/bitrateprobe.h"
#include "convert/creep.h"
#include "convert/outputclaims.h"
#include "convert/processrunner.h"
#include "convert/progressdisplay.h"
#include "convert/tooldeployment.h"

namespace {

template <typename Item>
void AppendList(QString& message, const QString& heading, const QList<Item>& items, int maxListed,
                const std::function<QString(const Item&)>& line) {
    // An empty list adds no heading at all.
    if (items.isEmpty()) return;
    message += QStringLiteral("\n\n") + heading.arg(items.size());
    for (int i = 0; i < items.size() && i < maxListed; ++i) message += u'\n' + line(items[i]);
    // With 12 items and maxListed 10, ten lines follow the heading and then "... and 2 more".
    if (items.size() > maxListed)
        message += QStringLiteral("\n... and %1 more").arg(items.size() - maxListed);
}

}  // namespace

QString DoneMessage(const QList<ConversionFailure>& failures, const QList<RenamedResult>& renamed,
                    int maxListed) {
    QString message = QLatin1String(kDoneMessage);
    AppendList<ConversionFailure>(message, QStringLiteral("%1 file(s) could not be converted:"),
                                  failures, maxListed, [](const ConversionFailure& f) {
                                      return f.source + QStringLiteral(" (") + f.reason + u')';
                                  });
    AppendList<RenamedResult>(
        message, QStringLiteral("%1 result(s) saved under a new name, as the name was taken:"),
        renamed, maxListed, [](const RenamedResult& r) {
            return r.source + QStringLiteral(" \u2192 ") + FileNameOf(r.output);
        });
    return message;
}

// What one run has done so far, and the names it has given out.
struct ConversionRun::Record {
    OutputClaims claims;
    // -1 never equals an entry count, so the first Relist always reads the list.
    int listedCount = -1;
    QList<ConversionFailure> failures;
    QList<RenamedResult> renamed;

    // The list may grow during a run; its new entries are protected too.
    void Relist(const ConversionView& view) {
        // The list is read again only when its count changes; entries are numbered from 1, and
        // those that cannot be read are skipped.
        if (view.EntryCount() == listedCount) return;
        listedCount = view.EntryCount();
        QStringList entries;
        for (int i = 1; i <= listedCount; ++i)
            if (const auto text = view.EntryText(i)) entries << *text;
        claims.SetListed(entries);
    }
};

ConversionRun::ConversionRun(ConversionView& view, UserDialogs& dialogs, ProcessLauncher& launcher,
                             std::function<void()> yield)
    : m_view(view),
      m_dialogs(dialogs),
      m_yield(std::move(yield)),
      m_runner(std::make_unique<ProcessRunner>(launcher, m_yield)) {}

ConversionRun::~ConversionRun() = default;

void ConversionRun::Abort() {
    if (m_isConverting) m_runner->Abort();
}

void ConversionRun::Start() {
    // A Start that arrives while a run is in progress, for instance from events handled during
    // yield, returns at once.
    if (m_isConverting) return;
    m_isConverting = true;
    // Clears an abort left over from the previous run, which would otherwise stop this run before
    // its first file.
    m_runner->ResetAbort();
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
    std::unique_ptr<RunFolder> runFolder;
    if (proceed) {
        // Either failure throws, so Step returns false and the run ends before anything is
        // deployed.
        proceed = routine.Step(104, [&] {
            const ToolFolderResult folder = ResolveToolFolder();
            if (!folder.folder) throw UnexpectedFailure(folder.error.toStdString());
            QString error;
            runFolder = RunFolder::Create(*folder.folder, &error);
            if (!runFolder) throw UnexpectedFailure(error.toStdString());
        });
    }
    if (!proceed) {
        // Each early exit clears the flag so that a later Start can run.
        m_isConverting = false;
        return;
    }

    routine.Step(106, [&] { m_view.SetBusyPointer(true); });
    // Only tools this run has written are ever run: when one cannot be
    // written, nothing is converted.
    bool deployed = true;
    // Each tool's step gets its own label: 108, 110, 112 and so on.
    int label = 108;
    for (const ToolFile& tool : kToolTable) {
        deployed = routine.Step(label, [&] { DeployTool(tool, runFolder->Path()); });
        if (!deployed) break;
        label += 2;
    }

    Record record;
    if (deployed) {
        BitrateProbe probe(*m_runner, m_dialogs, m_view.Progress(), runFolder->Path(), m_yield);
        const int fileCount = m_view.EntryCount();
        // The count is taken once before the loop, and the loop stops before the next file once
        // the runner reports an abort.
        for (int i = 1; i <= fileCount && !m_runner->Aborted(); ++i)
            routine.Step(120, [&] { ConvertOne(i, probe, runFolder->Path(), record); });
    }

    // The tools are removed even when deployment stopped partway or the run was aborted, and only
    // then does the run folder go.
    for (const ToolFile& tool : kToolTable) RemoveTool(tool, runFolder->Path(), m_yield);
    runFolder.reset();
    m_view.SetBusyPointer(false);
    m_view.Progress().SetValue(0);
    m_view.Progress().SetCaption(QLatin1String(kIdleCaption));
    // A run that was aborted or could not deploy its tools shows no completion message.
    if (deployed && !m_runner->Aborted()) {
        routine.Step(130, [&] {
            m_dialogs.AskForAttention();
            m_dialogs.ShowMessage(DoneMessage(record.failures, record.renamed), m_view.Title());
        });
    }
    m_isConverting = false;
}

void ConversionRun::ConvertOne(int index, BitrateProbe& probe, const QString& runFolder,
                               Record& record) {
    // An entry removed while the run waited is simply not there any more.
    const std::optional<QString> entry = m_view.EntryText(index);
    if (!entry) return;
    const QString source = *entry;
    ProgressDisplay& bar = m_view.Progress();

    // Entry 3 of 4 sets the bar to 75 before its conversion starts.
    bar.SetValue(static_cast<double>(index) / m_view.EntryCount() * 100.0);
    bar.SetCaption(QStringLiteral("Processing: ") + FileNameOf(source));
    if (m_yield) m_yield();
    m_view.SetBusyPointer(true);

    const QString wanted = OutputPathFor(source, m_view.CurrentSaveChoice(), kNativeSeparator);
    // Before a name is claimed, the claims take in any entries added since the last file.
    record.Relist(m_view);
    QString problem;
    std::optional<FileConversion> conversion =
        FileConversion::Prepare(source, wanted, record.claims, &problem);
    if (!conversion) {
        record.failures.append({source, problem});
        return;
    }

    const int choice = m_view.BitrateIndex();
    // A nonzero index reads the rate from the entry text; index 0 always probes the source itself.
    const QString rate = choice > 0 ? probe.GetBitrateCombo(m_view.BitrateText(), source)
                                    : probe.GetBitrateOfMP3(source);
    // Probing runs a process and yields, so an abort may have arrived in the meantime.
    if (m_runner->Aborted()) return;

    // When the output cannot be reserved, the file counts as failed with the reason given, and
    // nothing is run.
    if (const auto error = conversion->ReserveOutput()) {
        record.failures.append({source, *error});
        return;
    }
    QByteArray errorOutput;
    const int result = m_runner->RunAndWaitWithProgress(
        conversion->ConverterCommand(ToolPath(runFolder, "sox"), rate), 0, &bar, bar.Caption(),
        static_cast<int>(RoundHalfEven(bar.Value())), std::max(1, m_view.EntryCount()),
        &errorOutput);
    // A stopped run reports nothing; the half-written file goes with `conversion`.
    if (m_runner->Aborted()) return;

    // Finish turns the exit code and error stream into an outcome and gives a reason only on
    // failure; a success saved under a changed name goes to the renamed list.
    if (const auto failure = conversion->Finish(OutcomeOfWait(result, errorOutput)))
        record.failures.append({source, *failure});
    else if (conversion->Renamed())
        record.renamed.append({source, conversion->Output()});
}

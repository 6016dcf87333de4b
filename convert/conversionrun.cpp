#include "convert/conversionrun.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "base/guardedroutine.h"
#include "base/userdialogs.h"
#include "convert/bitrateprobe.h"
#include "convert/creep.h"
#include "base/pathhelpers.h"
#include "convert/processrunner.h"
#include "convert/progressdisplay.h"
#include "convert/tooldeployment.h"

namespace {

// The output file's state before the converter touches it, so that a failed
// attempt removes only what it wrote itself.
struct OutputBefore {
    bool existed = false;
    QDateTime modified;
    qint64 size = 0;
};

OutputBefore Snapshot(const QString& path) {
    const QFileInfo info(path);
    return {info.exists(), info.lastModified(), info.size()};
}

bool WrittenSince(const QString& path, const OutputBefore& before) {
    const QFileInfo info(path);
    if (!info.exists()) return false;
    return !before.existed || info.lastModified() != before.modified || info.size() != before.size;
}

}  // namespace

QString DoneMessage(const QStringList& failedSources, int maxListed) {
    QString message = QLatin1String(kDoneMessage);
    if (failedSources.isEmpty()) return message;
    message += QStringLiteral("\n\n%1 file(s) could not be converted:").arg(failedSources.size());
    for (int i = 0; i < failedSources.size() && i < maxListed; ++i)
        message += u'\n' + failedSources[i];
    if (failedSources.size() > maxListed)
        message += QStringLiteral("\n... and %1 more").arg(failedSources.size() - maxListed);
    return message;
}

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
    if (m_isConverting) return;
    m_isConverting = true;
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
    if (proceed) {
        const ToolFolderResult folder = ResolveToolFolder();
        if (!folder.folder) {
            routine.Step(104, [&] { throw UnexpectedFailure(folder.error.toStdString()); });
            proceed = false;
        } else {
            m_toolFolder = *folder.folder;
        }
    }
    if (!proceed) {
        m_isConverting = false;
        return;
    }

    routine.Step(106, [&] { m_view.SetBusyPointer(true); });
    int label = 108;
    for (const ToolFile& tool : kToolTable) {
        routine.Step(label, [&] { DeployTool(tool, m_toolFolder); });
        label += 2;
    }

    BitrateProbe probe(*m_runner, m_dialogs, m_view.Progress(), m_toolFolder, m_yield);
    QStringList failed;
    const int fileCount = m_view.EntryCount();
    for (int i = 1; i <= fileCount && !m_runner->Aborted(); ++i) {
        routine.Step(120, [&] { ConvertOne(i, probe, failed); });
    }

    for (const ToolFile& tool : kToolTable) RemoveTool(tool, m_toolFolder, m_yield);
    m_view.SetBusyPointer(false);
    m_view.Progress().SetValue(0);
    m_view.Progress().SetCaption(QLatin1String(kIdleCaption));
    if (!m_runner->Aborted())
        routine.Step(130, [&] { m_dialogs.ShowMessage(DoneMessage(failed), m_view.Title()); });
    m_isConverting = false;
}

void ConversionRun::ConvertOne(int index, BitrateProbe& probe, QStringList& failed) {
    // An entry removed while the run waited is simply not there any more.
    const std::optional<QString> entry = m_view.EntryText(index);
    if (!entry) return;
    const QString source = *entry;
    ProgressDisplay& bar = m_view.Progress();

    bar.SetValue(static_cast<double>(index) / m_view.EntryCount() * 100.0);
    bar.SetCaption(QStringLiteral("Processing: ") + FileNameOf(source));
    if (m_yield) m_yield();
    m_view.SetBusyPointer(true);

    const QString output = OutputPathFor(source, m_view.CurrentSaveChoice(), kNativeSeparator);
    // Never let the converter write over its own input.
    if (IsSameExistingFile(source, output)) {
        failed << source;
        return;
    }

    const int choice = m_view.BitrateIndex();
    const QString rate = choice > 0 ? probe.GetBitrateCombo(m_view.BitrateText(), source)
                                    : probe.GetBitrateOfMP3(source);
    if (m_runner->Aborted()) return;

    const Command command =
        ConverterInvocation(ToolPath(m_toolFolder, "sox"), source, rate, output);
    const OutputBefore before = Snapshot(output);
    const int exitCode = m_runner->RunAndWaitWithProgress(
        command, 0, &bar, bar.Caption(), static_cast<int>(RoundHalfEven(bar.Value())),
        std::max(1, m_view.EntryCount()));

    const bool converted = exitCode == 0 && QFileInfo(output).size() > 0;
    if (!converted) {
        // A failed or stopped attempt must not leave a truncated MP3 behind.
        if (WrittenSince(output, before)) QFile::remove(output);
        if (!m_runner->Aborted()) failed << source;
    }
}

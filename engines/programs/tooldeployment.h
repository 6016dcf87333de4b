// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <array>
#include <functional>
#include <memory>

#include "base/expected.h"
#include "convert/ffmpegprobe.h"
#include "convert/sox.h"

// The embedded tools, written in this order and deleted in the same order.
// On Linux they load the system's own libraries, so no library files travel
// with them. Each is the resource ":/tools/" followed by its name.
inline constexpr std::array<const char*, 2> kToolTable{kSoxProgram, kFfmpegProgram};

// Whether programs may not be run from `folder` (its file system is
// mounted noexec, as hardened systems mount /tmp).
using NoexecTest = std::function<bool(const QString&)>;
bool MountedNoexec(const QString& folder);

// The work folder: TEMP when it names a folder; otherwise a folder of this
// user's own under the system's temporary folder, readable by the owner only.
// When that name is taken by something else (someone else's folder, a link,
// a file, a folder others may enter), or the tools could not run from the
// work folder, the next private place where they can: $XDG_RUNTIME_DIR, then
// a folder of ours in ~/.cache (the home from UserHomeFolder()).
Expected<QString> ResolveToolFolder(const NoexecTest& noexec = MountedNoexec);

// A fresh folder of one run's own inside the work folder: made atomically
// under a unique name, readable by the owner only, and removed with all it
// holds when the run lets go of it. Two runs, in one program or two, never
// share one, and nothing else in the work folder is touched.
class RunFolder {
  public:
    static Expected<std::unique_ptr<RunFolder>> Create(const QString& toolFolder);
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const QString& Path() const { return m_path; }

  private:
    RunFolder(QString path, int lock) : m_path(std::move(path)), m_lock(lock) {}
    QString m_path;
    int m_lock = -1;  // held while the run lives
};

// Removes the run folders in the work folder that no live run holds: what a
// run that was killed could not remove. Only this user's folders with our
// names are looked at.
void RemoveStaleRunFolders(const QString& toolFolder);
// The same in every place a run of this user's may have made its folder:
// TEMP, the private work folder, and the places taken when those may not
// run programs.
void RemoveStaleRunFoldersEverywhere();

// Writes one tool into the folder unless a file of exactly its bytes, owned by
// us, is there already. Anything else at that name (someone else's file, a
// link, an older build) is replaced before anything runs it. Throws
// UnexpectedFailure when the tool cannot be written.
void DeployTool(const char* tool, const QString& toolFolder);

// A new run folder in the work folder with every tool written into it.
Expected<std::unique_ptr<RunFolder>> RunFolderWithTools(const NoexecTest& noexec = MountedNoexec);

// Deletes one tool from the folder; failures are ignored.
void RemoveTool(const char* tool, const QString& toolFolder,
                const std::function<void()>& yield = {});

QString ToolPath(const QString& toolFolder, const char* tool);

#pragma once

#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>

// One embedded tool and the name it gets in the work folder.
struct ToolFile {
    const char* resource;
    const char* fileName;
};

// Written in this order and deleted in the same order. On Linux the two tools
// load the system's own libraries, so no library files travel with them.
inline constexpr std::array<ToolFile, 2> kToolTable{{
    {":/tools/sox", "sox"},
    {":/tools/ffmpeg", "ffmpeg"},
}};

struct ToolFolderResult {
    std::optional<QString> folder;
    QString error;  // why there is none
};

// The work folder: TEMP when it names a folder; otherwise a folder of this
// user's own under the system's temporary folder, readable by the owner only.
// A folder of that name that belongs to someone else is refused.
ToolFolderResult ResolveToolFolder();

// A fresh folder of one run's own inside the work folder: made atomically
// under a unique name, readable by the owner only, and removed with all it
// holds when the run lets go of it. Two runs, in one program or two, never
// share one, and nothing else in the work folder is touched.
class RunFolder {
  public:
    // Nothing, with *error set, when no folder can be made there.
    static std::unique_ptr<RunFolder> Create(const QString& toolFolder, QString* error);
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const QString& Path() const { return m_path; }

  private:
    explicit RunFolder(QString path) : m_path(std::move(path)) {}
    QString m_path;
};

// Writes one tool into the folder unless a file of exactly its bytes, owned by
// us, is there already. Anything else at that name (someone else's file, a
// link, an older build) is replaced before anything runs it. Throws
// UnexpectedFailure when the tool cannot be written.
void DeployTool(const ToolFile& tool, const QString& toolFolder);

// A new run folder in the work folder with every tool written into it; nothing,
// with *error set, when either cannot be made.
std::unique_ptr<RunFolder> RunFolderWithTools(QString* error);

// Deletes one tool from the folder; failures are ignored.
void RemoveTool(const ToolFile& tool, const QString& toolFolder,
                const std::function<void()>& yield = {});

QString ToolPath(const QString& toolFolder, const char* fileName);

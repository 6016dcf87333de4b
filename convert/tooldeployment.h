#pragma once

#include <QString>
#include <array>
#include <functional>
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

// Writes one tool into the folder unless a file of exactly its bytes, owned by
// us, is there already. Anything else at that name (someone else's file, a
// link, an older build) is replaced before anything runs it. Throws
// UnexpectedFailure when the tool cannot be written.
void DeployTool(const ToolFile& tool, const QString& toolFolder);

// Deletes one tool from the folder; failures are ignored.
void RemoveTool(const ToolFile& tool, const QString& toolFolder,
                const std::function<void()>& yield = {});

QString ToolPath(const QString& toolFolder, const char* fileName);

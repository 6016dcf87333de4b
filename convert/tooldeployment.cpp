#include "convert/tooldeployment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdlib>

#include "base/guardedroutine.h"
#include "base/pathhelpers.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Read, write and run (or enter) for the owner alone.
constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

#ifdef Q_OS_UNIX
// lstat, so that a link placed at the name is seen as a link.
std::optional<struct stat> StatNoFollow(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}
#endif

bool IsOwnRegularFileWithBytes(const QString& path, const QByteArray& bytes) {
#ifdef Q_OS_UNIX
    const auto info = StatNoFollow(path);
    if (!info || !S_ISREG(info->st_mode) || info->st_uid != ::getuid()) return false;
    if ((info->st_mode & S_IXUSR) == 0) return false;
    if (static_cast<qint64>(info->st_size) != bytes.size()) return false;
#endif
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    return file.readAll() == bytes;
}

}  // namespace

QString ToolPath(const QString& toolFolder, const char* tool) {
    return toolFolder + kNativeSeparator + QLatin1String(tool);
}

Expected<QString> ResolveToolFolder() {
    const QString temp = qEnvironmentVariable("TEMP");
    if (!temp.isEmpty() && FolderExists(temp)) return temp;

#ifdef Q_OS_UNIX
    const QString own =
        QDir::tempPath() + QStringLiteral("/sonvale-") + QString::number(::getuid());
    if (!StatNoFollow(own)) QDir().mkdir(own, kOwnerOnly);
    const auto info = StatNoFollow(own);
    if (!info) return Fail(QStringLiteral("Cannot create the work folder ") + own);
    if (!S_ISDIR(info->st_mode) || info->st_uid != ::getuid())
        return Fail(QStringLiteral("The work folder ") + own +
                    QStringLiteral(" belongs to another user."));
    if ((info->st_mode & 077) != 0) QFile::setPermissions(own, kOwnerOnly);
    return own;
#else
    return QDir::tempPath();
#endif
}

Expected<std::unique_ptr<RunFolder>> RunFolder::Create(const QString& toolFolder) {
#ifdef Q_OS_UNIX
    QByteArray name = QFile::encodeName(toolFolder + QStringLiteral("/sonvale-run-XXXXXX"));
    if (::mkdtemp(name.data()) == nullptr)
        return Fail(QStringLiteral("Cannot create a work folder in %1: %2")
                        .arg(toolFolder, qt_error_string(errno)));
    return std::unique_ptr<RunFolder>(new RunFolder(QFile::decodeName(name)));
#else
    const QString path = toolFolder + QStringLiteral("/sonvale-run-") +
                         QString::number(QRandomGenerator::system()->generate64(), 36);
    if (!QDir().mkdir(path, kOwnerOnly))
        return Fail(QStringLiteral("Cannot create a work folder in ") + toolFolder);
    return std::unique_ptr<RunFolder>(new RunFolder(path));
#endif
}

RunFolder::~RunFolder() { QDir(m_path).removeRecursively(); }

void DeployTool(const char* tool, const QString& toolFolder) {
    QFile resource(QStringLiteral(":/tools/") + QLatin1String(tool));
    if (!resource.open(QIODevice::ReadOnly))
        throw UnexpectedFailure("Resource not found: " + resource.fileName().toStdString());
    const QByteArray bytes = resource.readAll();

    const QString path = ToolPath(toolFolder, tool);
    if (IsOwnRegularFileWithBytes(path, bytes)) return;

    if (!ReplaceWithOwnFile(path, bytes) || !QFile::setPermissions(path, kOwnerOnly)) {
        throw PathAccessFailure(path);
    }
}

Expected<std::unique_ptr<RunFolder>> RunFolderWithTools() {
    const Expected<QString> folder = ResolveToolFolder();
    if (!folder) return Fail(folder.Reason());
    auto runFolder = RunFolder::Create(*folder);
    if (!runFolder) return runFolder;
    try {
        for (const char* tool : kToolTable) DeployTool(tool, (*runFolder)->Path());
    } catch (const UnexpectedFailure& failure) {
        return Fail(QString::fromLocal8Bit(failure.what()));
    }
    return runFolder;
}

void RemoveTool(const char* tool, const QString& toolFolder, const std::function<void()>& yield) {
    DeleteFileForced(ToolPath(toolFolder, tool), yield);
}

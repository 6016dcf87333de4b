// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/outputclaims.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <optional>

#include "convert/outputs.h"
#include "convert/resultorigin.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Where a name stands: its folder resolved through links and "..", and the
// name itself as it is (a link at the name is the link, not its target),
// folded so that spellings that differ in case are one.
QString Location(const QString& path) {
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString location = folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath())
                                              : QDir::cleanPath(folder + u'/' + info.fileName());
    return location.toCaseFolded();
}

// Whether anything stands at the name; on a file system that ignores case
// this finds it under any spelling.
bool Exists(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
#else
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
#endif
}

}  // namespace

void OutputClaims::SetListed(const QStringList& sources) {
    m_listed.clear();
    m_listedIds.clear();
    m_listedTargets.clear();
    m_sources = sources;
    m_sourcesExamined = false;
    // Lists run to hundreds of thousands of files in far fewer folders: each
    // folder is resolved once, and no file is looked at until it must be.
    QHash<QString, QString> resolvedFolders;
    for (const QString& source : sources) {
        const QString absolute = AbsoluteName(source);
        const QString folder = FolderOf(absolute);
        auto resolved = resolvedFolders.find(folder);
        if (resolved == resolvedFolders.end()) {
            QString canonical = QFileInfo(folder).canonicalFilePath();
            if (canonical.isEmpty()) canonical = QDir::cleanPath(folder);
            if (!canonical.endsWith(u'/')) canonical += u'/';
            resolved = resolvedFolders.insert(folder, canonical);
        }
        m_listed.insert((*resolved + FileNameOf(absolute)).toCaseFolded());
    }
}

void OutputClaims::ExamineListedFiles() const {
    if (m_sourcesExamined) return;
    m_sourcesExamined = true;
    for (const QString& source : m_sources) {
        if (const auto id = FileIdOf(source)) m_listedIds.insert(*id);
        // A link is listed where it leads as well.
        const QFileInfo info(source);
        if (info.isSymLink()) {
            const QString target = info.canonicalFilePath();
            if (!target.isEmpty()) m_listedTargets.insert(target.toCaseFolded());
        }
    }
}

bool OutputClaims::IsTaken(const QString& path, const QByteArray& origin) const {
    const QString location = Location(path);
    if (m_claimed.contains(location) || m_listed.contains(location)) return true;
    if (!Exists(path)) return false;
    if (!IsResultOf(path, origin)) return true;
    // An earlier result of ours may still be a listed file under another
    // name (a hard or symbolic link); only then are the listed files looked at.
    ExamineListedFiles();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (!resolved.isEmpty() && m_listedTargets.contains(resolved.toCaseFolded())) return true;
    const auto id = FileIdOf(path);
    return id && m_listedIds.contains(*id);
}

OutputClaims::Claim OutputClaims::ClaimName(const QString& wanted, const QByteArray& origin,
                                            int from, QChar separator) {
    int n = std::max(1, from);
    auto nameFor = [&](int number) {
        return number == 1 ? wanted : NumberedName(wanted, number, separator);
    };
    while (IsTaken(nameFor(n), origin)) ++n;
    const QString name = nameFor(n);
    m_claimed.insert(Location(name));
    return Claim{name, Exists(name), n};
}

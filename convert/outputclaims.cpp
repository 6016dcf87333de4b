#include "convert/outputclaims.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>

#include "convert/outputs.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Where a name stands: its folder resolved through links and "..", and the
// name itself as it is (a link at the name is the link, not its target).
QString Location(const QString& path) {
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty()) return QDir::cleanPath(info.absoluteFilePath());
    return QDir::cleanPath(folder + u'/' + info.fileName());
}

std::optional<std::pair<quint64, quint64>> IdOf(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return std::pair<quint64, quint64>{info.st_dev, info.st_ino};
#else
    Q_UNUSED(path);
    return std::nullopt;
#endif
}

}  // namespace

void OutputClaims::SetListed(const QStringList& sources) {
    m_listed.clear();
    m_listedIds.clear();
    for (const QString& source : sources) {
        m_listed.insert(Location(source));
        const QString resolved = QFileInfo(source).canonicalFilePath();
        if (!resolved.isEmpty()) m_listed.insert(resolved);
        if (const auto id = IdOf(source)) m_listedIds.insert(*id);
    }
}

bool OutputClaims::IsTaken(const QString& path) const {
    const QString location = Location(path);
    if (m_claimed.contains(location) || m_listed.contains(location)) return true;
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (!resolved.isEmpty() && m_listed.contains(resolved)) return true;
    const auto id = IdOf(path);
    return id && m_listedIds.contains(*id);
}

QString OutputClaims::Claim(const QString& wanted, QChar separator) {
    QString name = wanted;
    for (int n = 2; IsTaken(name); ++n) name = NumberedName(wanted, n, separator);
    m_claimed.insert(Location(name));
    return name;
}

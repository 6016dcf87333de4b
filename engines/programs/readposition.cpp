// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/programs/readposition.h"

#include <QByteArray>
#include <QFile>
#include <algorithm>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A converter holds its source, its result and its standard streams open;
// a process with more descriptors than this is not looked through further.
constexpr int kMostDescriptorsLooked = 64;
// fdinfo is a few short lines; the offset is on the first.
constexpr qsizetype kFdInfoBytes = 256;

}  // namespace

std::optional<qint64> PositionInFdInfo(const QByteArray& text) {
    static const QByteArray kKey = QByteArrayLiteral("pos:");
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(kKey)) continue;
        bool ok = false;
        const qint64 position = line.mid(kKey.size()).trimmed().toLongLong(&ok);
        if (ok && position >= 0) return position;
        return std::nullopt;
    }
    return std::nullopt;
}

ReadPosition::ReadPosition(qint64 processId, const QString& path, std::optional<int> inherited)
    : m_processId(processId), m_inherited(inherited) {
#ifdef Q_OS_LINUX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)) {
        m_device = info.st_dev;
        m_inode = info.st_ino;
    }
#else
    Q_UNUSED(path);
#endif
}

std::optional<qint64> ReadPosition::HeldFileSize(int descriptor) const {
#ifdef Q_OS_LINUX
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(m_processId) + "/fd/" +
                            QByteArray::number(descriptor);
    struct stat info {};
    // Through the link to the open file itself, never opening it: a
    // descriptor on a pipe or a device is only looked at.
    if (::stat(link.constData(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_dev != *m_device || info.st_ino != *m_inode) return std::nullopt;
    return qint64(info.st_size);
#else
    Q_UNUSED(descriptor);
    return std::nullopt;
#endif
}

std::optional<int> ReadPosition::FindDescriptor() const {
#ifdef Q_OS_LINUX
    const QByteArray folder = QByteArray("/proc/") + QByteArray::number(m_processId) + "/fd";
    DIR* entries = ::opendir(folder.constData());
    if (!entries) return std::nullopt;
    std::optional<int> found;
    int looked = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        if (++looked > kMostDescriptorsLooked) break;
        bool ok = false;
        const int descriptor = QByteArray(entry->d_name).toInt(&ok);
        if (ok && descriptor != m_inherited && HeldFileSize(descriptor)) {
            found = descriptor;
            break;
        }
    }
    ::closedir(entries);
    return found;
#else
    return std::nullopt;
#endif
}

std::optional<double> ReadPosition::ShareRead() {
#ifdef Q_OS_LINUX
    if (!m_device || m_processId <= 0) return std::nullopt;
    // The same number may name another file later; it is checked each time.
    std::optional<qint64> size = m_descriptor ? HeldFileSize(*m_descriptor) : std::nullopt;
    if (!size) {
        m_descriptor = FindDescriptor();
        size = m_descriptor ? HeldFileSize(*m_descriptor) : std::nullopt;
        if (!size) return std::nullopt;
    }
    if (*size <= 0) return std::nullopt;
    const QByteArray path = QByteArray("/proc/") + QByteArray::number(m_processId) + "/fdinfo/" +
                            QByteArray::number(*m_descriptor);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[kFdInfoBytes];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const std::optional<qint64> position = PositionInFdInfo(QByteArray(text, got));
    if (!position) return std::nullopt;
    return std::clamp(double(*position) / double(*size), 0.0, 1.0);
#else
    return std::nullopt;
#endif
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMap>

#include "convert/resultorigin.h"

// One file as it stood: its bytes' hash and the origin it records.
struct FileState {
    QByteArray hash;
    QByteArray origin;
    bool operator==(const FileState&) const = default;
};
using Snapshot = QMap<QByteArray, FileState>;  // by the path's bytes

// The source a file records as its origin; empty when it records none.
inline QByteArray OriginRecordedOn(const QByteArray& path) {
    QByteArray value(4096, Qt::Uninitialized);
    const ssize_t size =
        ::lgetxattr(path.constData(), kOriginAttribute, value.data(), value.size());
    return size < 0 ? QByteArray() : value.left(size);
}

// Every file below `root`, by the bytes of its path, so that names that are
// not UTF-8 are seen too. Links are recorded, not followed.
inline Snapshot TakeSnapshot(const QByteArray& root) {
    Snapshot snapshot;
    QList<QByteArray> pending{root};
    while (!pending.isEmpty()) {
        const QByteArray folder = pending.takeFirst();
        DIR* dir = ::opendir(folder.constData());
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..") continue;
            const QByteArray path = folder + '/' + name;
            struct stat info {};
            if (::lstat(path.constData(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                pending << path;
                continue;
            }
            QByteArray bytes;
            const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW);
            if (fd >= 0) {
                char buffer[65536];
                ssize_t got;
                QCryptographicHash hash(QCryptographicHash::Sha1);
                while ((got = ::read(fd, buffer, sizeof buffer)) > 0) hash.addData({buffer, got});
                ::close(fd);
                bytes = hash.result();
            }
            snapshot.insert(path, {bytes, OriginRecordedOn(path)});
        }
        ::closedir(dir);
    }
    return snapshot;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/filelist.h"

#include <QFile>
#include <cstdio>

#include "base/codepage.h"
#include "cli/progressreport.h"

Expected<QList<GivenPath>> ReadFileList(const QString& name, bool nullSeparated) {
    QFile file;
    const bool opened = name == QStringLiteral("-")
                            ? file.open(stdin, QIODevice::ReadOnly)
                            : (file.setFileName(name), file.open(QIODevice::ReadOnly));
    if (!opened)
        return Fail(QStringLiteral("cannot read the list %1: %2")
                        .arg(PrintableName(name), file.errorString()));
    const QByteArray all = file.readAll();
    QList<GivenPath> paths;
    const char separator = nullSeparated ? '\0' : '\n';
    for (qsizetype start = 0; start < all.size();) {
        qsizetype end = all.indexOf(separator, start);
        if (end < 0) end = all.size();
        QByteArrayView entry(all.constData() + start, end - start);
        start = end + 1;
        if (!nullSeparated) {
            // A list written on Windows ends its lines in CR LF.
            if (entry.endsWith('\r')) entry.chop(1);
            // Comments, as rsync's --files-from takes them; a NUL-separated
            // list holds names alone, whatever they start with.
            if (entry.startsWith('#')) continue;
        }
        if (entry.isEmpty()) continue;
        const DecodedName path = DecodeName(entry);
        paths.append({path.text, path.valid});
    }
    return paths;
}

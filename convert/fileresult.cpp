// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/fileresult.h"

// One pass copies each match in turn, keeping their order; with no match the list is empty.
QList<FileResult> WithStatus(const QList<FileResult>& results, FileStatus status) {
    QList<FileResult> chosen;
    for (const FileResult& result : results)
        if (result.status == status) chosen << result;
    return chosen;
}

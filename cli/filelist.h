// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>

#include "base/expected.h"

// One path as it was given, and whether its name can be read (is UTF-8).
struct GivenPath {
    QString path;
    bool readable = true;
};

// The paths listed in a file ("-": standard input), one per line (ending in
// LF or CR LF), or ending in NUL with `nullSeparated`. Empty entries are
// passed over, and so are lines that begin with "#", unless NUL-separated.
Expected<QList<GivenPath>> ReadFileList(const QString& name, bool nullSeparated);

// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/userdialogs.h"

QString WithLineFeeds(QString text) {
    // CRLF is replaced first, so each pair becomes one line feed, not two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

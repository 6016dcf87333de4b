// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QChar>
#include <QString>

// A character's code in the single-byte code page that the sample list's
// scrambling is defined over, Latin-1; a character outside it counts as "?".
int SingleByteCode(QChar c);

// A file name's bytes as text. Names are UTF-8 here; one that is not cannot
// be spelt back and so cannot be handed to the tools.
struct DecodedName {
    QString text;
    bool valid;
};
DecodedName DecodeName(QByteArrayView bytes);

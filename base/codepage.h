// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QChar>

// A character's code in the single-byte code page that the sample list's
// scrambling is defined over, Latin-1; a character outside it counts as "?".
int SingleByteCode(QChar c);

// True when `bytes` are valid UTF-8, the encoding of file names here; a name
// that is not cannot be spelt back and so cannot be handed to the tools.
bool IsValidUtf8(const QByteArray& bytes);

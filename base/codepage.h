#pragma once

#include <QChar>

// A character's code in the single-byte code page that the sample list's
// scrambling is defined over, Latin-1; a character outside it counts as "?".
int SingleByteCode(QChar c);

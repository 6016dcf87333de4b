#include "base/codepage.h"

int SingleByteCode(QChar c) { return c.unicode() <= 255 ? c.unicode() : '?'; }

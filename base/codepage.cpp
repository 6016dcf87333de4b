// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/codepage.h"

#include <QStringDecoder>

int SingleByteCode(QChar c) { return c.unicode() <= 255 ? c.unicode() : '?'; }

bool IsValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

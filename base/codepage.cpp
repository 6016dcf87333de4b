// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/codepage.h"

#include <QStringDecoder>

int SingleByteCode(QChar c) { return c.unicode() <= 255 ? c.unicode() : '?'; }

DecodedName DecodeName(QByteArrayView bytes) {
    // One reading both spells the name and tells whether it can be.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    return {std::move(text), !decoder.hasError()};
}

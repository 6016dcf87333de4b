// SPDX-License-Identifier: GPL-3.0-or-later
#include "samples/scrambling.h"

#include "base/codepage.h"
#include "base/guardedroutine.h"

namespace {

// Texts longer than this are refused before any character is shifted.
constexpr qsizetype kMaxLength = 32767;

template <typename Shift>
QString Walk(const QString& text, const QString& key, const std::function<void()>& yield,
             Shift shift) {
    // The key is checked first because the modulo below would divide by zero on an empty key.
    if (key.isEmpty()) throw UnexpectedFailure("Invalid procedure call or argument");
    if (text.size() > kMaxLength) throw UnexpectedFailure("Overflow");
    QString result;
    result.reserve(text.size());
    qsizetype keyPosition = 0;
    for (const QChar c : text) {
        if (yield) yield();
        const int k = SingleByteCode(key[keyPosition]);
        // The key cycles. With a 3-character key, text characters 0, 3 and 6 all use key[0].
        keyPosition = (keyPosition + 1) % key.size();
        result += QChar(shift(SingleByteCode(c), k));
    }
    return result;
}

}  // namespace

QString ScrambleText(const QString& text, const QString& key, const std::function<void()>& yield) {
    // Example: c = 200 and k = 100 give 300, which wraps to 45. Unscrambling gives 45 − 100 = −55,
    // which wraps back to 200.
    return Walk(text, key, yield, [](int c, int k) {
        const int v = c + k;
        return v > 255 ? v - 255 : v;
    });
}

QString UnscrambleText(const QString& text, const QString& key,
                       const std::function<void()>& yield) {
    return Walk(text, key, yield, [](int c, int k) {
        const int v = c - k;
        return v < 1 ? v + 255 : v;
    });
}

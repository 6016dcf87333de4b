// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <functional>

// The key with which the sample list is kept in the settings store.
inline constexpr char kSampleListKey[] = "marlinex";

// Shifts each character's single-byte code by the key's codes, used in turn
// from the first; 256 and above wrap by 255, so codes stay within 1..255.
// Yields once per character. Throws UnexpectedFailure for an empty key and,
// before touching anything, for a text longer than 32,767 characters.
QString ScrambleText(const QString& text, const QString& key,
                     const std::function<void()>& yield = {});
// The inverse for codes 1..255; code 0 comes back as 255.
QString UnscrambleText(const QString& text, const QString& key,
                       const std::function<void()>& yield = {});

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

#include "convert/mp3target.h"

// The source's sample rate and channels, from its header; nothing when the
// readers that know its format cannot tell them.
std::optional<AudioSignal> SourceSignal(const QString& path);

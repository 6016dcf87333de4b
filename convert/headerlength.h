// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

class FileWindow;

// The seconds of audio in the formats SoX writes that libsndfile does not
// read: MAUD, and NIST SPHERE files whose byte order field does not match
// their sample width (SoX's own 32-bit ones). Counted from the header, but
// no more than the file holds. Nothing for any other file.
std::optional<double> HeaderSeconds(FileWindow& file);

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cli/clioptions.h"

// One run of the command-line program, from its options to its exit status:
// 0 when every file was converted (or skipped), 1 when some were not or
// nothing was found, 128 + the signal's number when one stopped it.
int RunCli(const CliOptions& options);

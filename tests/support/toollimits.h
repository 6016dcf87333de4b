// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/resource.h>

#include <csignal>

#include "convert/toolcommand.h"

// Keeps tools from writing files larger than `bytes`, as a full disk would:
// the write fails and the tool goes on instead of being killed.
inline ChildSetup FileSizeLimit(rlim_t bytes) {
    return [bytes] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit { bytes, bytes };
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
}

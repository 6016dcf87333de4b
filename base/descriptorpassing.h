// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>

// Writing to a process of our own, and handing it open files over a Unix
// socket (SCM_RIGHTS): the pool's workers and the tag reader take the
// source's checked descriptor this way, never its name.

// Writes all `size` bytes to `fd` (a socket or a pipe), through
// interruptions, and without SIGPIPE where the other end has gone.
bool WriteAll(int fd, const char* bytes, size_t size);

// Sends `bytes` (at least one) over `socket`, a copy of `fd` beside the
// first of them.
bool SendWithDescriptor(int socket, const char* bytes, size_t size, int fd);

// Reads up to `size` bytes from `socket`, and appends the descriptors that
// came with them (opened close-on-exec); what recvmsg gives.
ssize_t ReceiveWithDescriptors(int socket, char* into, size_t size, std::deque<int>& descriptors);

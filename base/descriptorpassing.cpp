// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/descriptorpassing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Tries send first so that MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. On ENOTSOCK (a
// pipe) it switches to write for the rest of the bytes and stays with it.
bool WriteAll(int fd, const char* bytes, size_t size) {
    size_t done = 0;
    bool socket = true;
    while (done < size) {
        ssize_t written = socket ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL) : -1;
        if (written < 0 && errno == ENOTSOCK) {
            socket = false;
            written = ::write(fd, bytes + done, size - done);
        }
        // An interrupted call is retried. Any other error, or a write of zero bytes, returns
        // false, and bytes already written stay written.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += size_t(written);
    }
    return true;
}

// Only the first byte goes with the descriptor through sendmsg; the rest go through WriteAll. An
// empty message is refused because the descriptor always rides on that one data byte.
bool SendWithDescriptor(int socket, const char* bytes, size_t size, int fd) {
    if (size == 0) return false;
    char first = bytes[0];
    iovec part{&first, 1};
    // Room for exactly one int. alignas keeps the buffer aligned for the cmsghdr that
    // CMSG_FIRSTHDR places at its start.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    ssize_t sent = -1;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Success needs the single byte accepted and every remaining byte written. A later short write
    // fails the whole send even though the descriptor has already gone.
    return sent == 1 && WriteAll(socket, bytes + 1, size - 1);
}

ssize_t ReceiveWithDescriptors(int socket, char* into, size_t size, std::deque<int>& descriptors) {
    iovec part{into, size};
    // Room for at most four descriptors in one read; more in a single message do not fit this
    // control buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        // MSG_CMSG_CLOEXEC opens each received descriptor close-on-exec, so processes started
        // later do not inherit it.
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // The count comes from the header's length minus an empty header's: a cmsg_len of
        // CMSG_LEN(8) gives 8 / 4 = 2 descriptors.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            // Copied out with memcpy because the bytes from CMSG_DATA need not be aligned for an
            // int.
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            descriptors.push_back(fd);
        }
    }
    // A return of 0 means the peer closed, yet descriptors that came with the read are still
    // appended.
    return got;
}

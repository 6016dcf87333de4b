// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <ctime>

// Files that a live run holds locked (flock), so that a later run can tell
// what a killed run left from what a live one is using.

// Makes a new file at `path`, locked before it has its name where the file
// system allows, so that no other run ever sees it unlocked. The open
// descriptor (read and write), which holds the lock while it stays open; -1 with errno set
// (EEXIST when the name is taken).
int CreateLockedFile(const QString& path, int mode);

// Whether a file found unlocked is old enough to count as left behind: one
// made a moment ago, where the file system has no unnamed files, may be
// about to be locked.
bool OldEnoughToBeLeft(time_t changed);

// Whether no live run holds the open file `fd`: the lock can be taken now.
bool HeldByNoOne(int fd);

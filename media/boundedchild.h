// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <string>
#include <initializer_list>

// What a library may take while it reads a file we do not trust.
struct ChildLimits {
    // Address space it may add to what the program has.
    qint64 memoryBytes = 0;
    // Reading and answering, in all.
    std::chrono::milliseconds time{0};
    // The longest answer taken.
    qint64 answerBytes = 0;
};

struct ChildOutcome {
    enum class End { Answered, OutOfMemory, OutOfTime, Failed };
    End end = End::Failed;
    QByteArray answer;
};

// Runs `work` in a process of its own, forked from this one, under
// `limits`: a library that believes the sizes a file states (TagLib,
// libvorbis through libsndfile) can exhaust nothing but that process, and
// a crash or a loop ends there too. It keeps open only the descriptors in
// `keep` and the one it answers through; what `work` gives is the answer.
// `work` should allocate only what throws when memory runs out (the standard
// library's, TagLib's): Qt's containers, built without exceptions, may come
// back empty instead, and an answer cut short would pass for a whole one.
ChildOutcome RunInBoundedChild(const std::function<std::string()>& work, const ChildLimits& limits,
                               std::initializer_list<int> keep);

// A process of its own like the above, forked once and asked again and
// again: a request hands it a descriptor and a few bytes, and `serve` gives
// the answer. Its address space is limited once, from its start; a request
// that runs out of memory ends it, one that runs out of time has it killed,
// and the next request starts another. Asked only from the thread that
// made it. A copy of this object inherited by a forked process starts a
// reader of its own.
class BoundedReader {
  public:
    using Serve = std::function<std::string(int fd, const std::string& request)>;
    BoundedReader(Serve serve, const ChildLimits& limits);
    ~BoundedReader();
    BoundedReader(const BoundedReader&) = delete;
    BoundedReader& operator=(const BoundedReader&) = delete;

    ChildOutcome Ask(int fd, const std::string& request);
    // Ends the process now, and waits for it; the next request starts one.
    void Stop();

  private:
    bool Start();

    Serve m_serve;
    ChildLimits m_limits;
    // The process that started the reader, and the reader.
    long m_owner = -1;
    long m_pid = -1;
    int m_socket = -1;
};

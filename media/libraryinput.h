// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Inside this layer only: the readers' libraries reading through a ReadableFile.

#include <mpg123.h>
#include <sndfile.h>
#include <taglib/tiostream.h>

#include <QByteArray>
#include <memory>

#include "media/readablefile.h"

// TagLib's view of a ReadableFile: read-only, at a place of its own.
class ReadableFileStream : public TagLib::IOStream {
  public:
    explicit ReadableFileStream(const ReadableFile& bytes);
    TagLib::FileName name() const override { return m_name.constData(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position from = Beginning) override;
    long tell() const override { return m_position; }
    long length() override { return long(m_bytes.Size()); }
    void truncate(long) override {}

  private:
    const ReadableFile& m_bytes;
    QByteArray m_name;
    long m_position = 0;
};

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
// libsndfile reading a ReadableFile; `info` is filled in as sf_open fills it.
class SndfileInput {
  public:
    SndfileInput(const ReadableFile& bytes, SF_INFO& info);
    SNDFILE* File() const { return m_file.get(); }

  private:
    struct Place {
        const ReadableFile* bytes;
        sf_count_t position = 0;
    };
    std::unique_ptr<Place> m_place;
    std::unique_ptr<SNDFILE, SndfileCloser> m_file;
};

struct Mpg123Deleter {
    void operator()(mpg123_handle* handle) const;
};
// libmpg123 reading a ReadableFile, quietly: nothing goes to standard error.
class Mpg123Input {
  public:
    explicit Mpg123Input(const ReadableFile& bytes, long flagsToClear = 0);
    // Nothing when the library or the stream could not be opened.
    mpg123_handle* Handle() const { return m_opened ? m_handle.get() : nullptr; }

  private:
    // libmpg123 reads a frame's header and body apart: a block read ahead
    // spares a system call for each.
    struct Place {
        const ReadableFile* bytes;
        off_t position = 0;
        QByteArray block = {};
        off_t blockStart = 0;
    };
    static ssize_t Read(void* place, void* into, size_t count);
    std::unique_ptr<Place> m_place;
    std::unique_ptr<mpg123_handle, Mpg123Deleter> m_handle;
    bool m_opened = false;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/libraryinput.h"

#include <QFile>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

ReadableFileStream::ReadableFileStream(const ReadableFile& bytes)
    : m_bytes(bytes), m_name(QFile::encodeName(bytes.Name())) {}

TagLib::ByteVector ReadableFileStream::readBlock(unsigned long length) {
    // Limits the request to the bytes left after the position. With size 100, position 90 and
    // length 50, it reads 10. A position at or past the end gives an empty vector.
    const qint64 wanted = std::clamp<qint64>(qint64(length), 0, m_bytes.Size() - m_position);
    if (wanted <= 0) return {};
    TagLib::ByteVector block(static_cast<unsigned int>(wanted), '\0');
    const qint64 got = m_bytes.ReadAt(m_position, block.data(), wanted);
    // On an error or an empty read, the position stays where it was.
    if (got <= 0) return {};
    block.resize(static_cast<unsigned int>(got));
    m_position += long(got);
    return block;
}

void ReadableFileStream::seek(long offset, Position from) {
    long base = 0;
    if (from == Current) base = m_position;
    if (from == End) base = long(m_bytes.Size());
    // A seek before the start lands on 0 instead of failing. A seek past the end is kept, and
    // readBlock then gives nothing.
    m_position = std::max(0L, base + offset);
}

SndfileInput::SndfileInput(const ReadableFile& bytes, SF_INFO& info)
    : m_place(std::make_unique<Place>(Place{&bytes})) {
    // One static callback table serves every instance. Each file's state travels as the user
    // pointer to its heap-held Place, whose address stays fixed while m_file uses it.
    static SF_VIRTUAL_IO io{
        [](void* user) -> sf_count_t { return static_cast<Place*>(user)->bytes->Size(); },
        [](sf_count_t offset, int whence, void* user) -> sf_count_t {
            auto* place = static_cast<Place*>(user);
            sf_count_t base = 0;
            if (whence == SEEK_CUR) base = place->position;
            if (whence == SEEK_END) base = place->bytes->Size();
            place->position = std::max<sf_count_t>(0, base + offset);
            return place->position;
        },
        [](void* into, sf_count_t count, void* user) -> sf_count_t {
            auto* place = static_cast<Place*>(user);
            const qint64 got =
                place->bytes->ReadAt(place->position, static_cast<char*>(into), count);
            // libsndfile sees a read error as zero bytes, that is, as the end of the file.
            if (got <= 0) return 0;
            place->position += got;
            return got;
        },
        [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
        [](void* user) -> sf_count_t { return static_cast<Place*>(user)->position; },
    };
    // The file is opened for reading only, so the write callback is never needed to store
    // anything. On failure, m_file stays empty.
    m_file.reset(sf_open_virtual(&io, SFM_READ, &info, m_place.get()));
}

ssize_t Mpg123Input::Read(void* user, void* into, size_t count) {
    constexpr qsizetype kBlockSize = 256 * 1024;
    auto* place = static_cast<Place*>(user);
    const auto held = [place] { return place->blockStart + off_t(place->block.size()); };
    // The block is refilled only when the position falls outside it, so small forward reads cost
    // no call to ReadAt.
    if (place->position < place->blockStart || place->position >= held()) {
        place->block.resize(kBlockSize);
        const qint64 got = place->bytes->ReadAt(place->position, place->block.data(), kBlockSize);
        if (got < 0) return -1;
        // Near the end, the block holds only what was read. At the end it is empty, so held()
        // equals the position and 0 is returned as end of file.
        place->block.resize(qsizetype(got));
        place->blockStart = place->position;
    }
    const qint64 available = held() - place->position;
    const qint64 given = std::min<qint64>(qint64(count), available);
    if (given <= 0) return 0;
    std::memcpy(into, place->block.constData() + (place->position - place->blockStart),
                size_t(given));
    place->position += given;
    return given;
}

void Mpg123Deleter::operator()(mpg123_handle* handle) const {
    // mpg123_close releases the reader before mpg123_delete frees the handle.
    mpg123_close(handle);
    mpg123_delete(handle);
}

Mpg123Input::Mpg123Input(const ReadableFile& bytes, long flagsToClear)
    : m_place(std::make_unique<Place>(Place{&bytes})) {
    // Needed before the first handle with libmpg123 before 1.27; harmless since.
    static std::once_flag initialised;
    // call_once runs mpg123_init a single time, even when handles are made from several threads.
    std::call_once(initialised, [] { mpg123_init(); });
    m_handle.reset(mpg123_new(nullptr, nullptr));
    if (!m_handle) return;
    mpg123_handle* handle = m_handle.get();
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    if (flagsToClear) mpg123_param(handle, MPG123_REMOVE_FLAGS, flagsToClear, 0);
    const auto seek = [](void* user, off_t offset, int whence) -> off_t {
        auto* place = static_cast<Place*>(user);
        off_t base = 0;
        if (whence == SEEK_CUR) base = place->position;
        if (whence == SEEK_END) base = place->bytes->Size();
        // Unlike the other seeks, a target before the start fails with -1 instead of being
        // clamped. Past the end is allowed, and Read then returns 0.
        if (base + offset < 0) return -1;
        place->position = base + offset;
        return place->position;
    };
    // If the reader cannot be replaced, the handle is never opened and m_opened is not set here.
    if (mpg123_replace_reader_handle(handle, &Mpg123Input::Read, seek, nullptr) != MPG123_OK)
        return;
    // Place becomes the user pointer that libmpg123 hands to Read and to seek.
    m_opened = mpg123_open_handle(handle, m_place.get()) == MPG123_OK;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/replaygainalbums.h"

#include <QFileInfo>
#include <algorithm>

#include "convert/filepipeline.h"
#include "convert/resultorigin.h"
#include "media/audiolength.h"
#include "media/readablefile.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Results are told apart by their source's folder.
QString AlbumOf(const QString& source) { return QFileInfo(source).absolutePath(); }

// The read and write bits of the open file: its copy is as open as it, no more.
unsigned int ReadWriteBits(int fd) {
    // Only the read and write bits of owner, group and others are kept, so a saved result at 0755
    // gives a copy at 0644, and execute and special bits are dropped.
    constexpr unsigned int kReadWriteBits = 0666;
    constexpr unsigned int kOwnerReadWrite = 0600;
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::fstat(fd, &info) == 0) return info.st_mode & kReadWriteBits;
#else
    Q_UNUSED(fd);
#endif
    // Where fstat fails, or no such call exists, the copy is readable and writable by its owner
    // alone.
    return kOwnerReadWrite;
}

// Writes `values` into a copy of the saved result at `path` and renames the
// copy over it only while it is still the file that was saved: a crash
// leaves the result whole, and a file put there since is left alone.
Outcome RewriteSaved(const QString& path, const ResultIdentity& saved, const QByteArray& origin,
                     const ReplayGainValues& values, ReplacedGain replaced) {
    const auto changed = [&path] {
        return Fail(QStringLiteral("%1 was changed after it was saved").arg(path));
    };
    const std::optional<ReadableFile> opened = ReadableFile::Open(path);
    // Every later check and the copy itself go through this one descriptor, so a rename of `path`
    // in the meantime cannot swap in another file between check and read.
    if (!opened || IdentityOfOwnFile(opened->Descriptor()) != saved) return changed();
    const int fd = opened->Descriptor();
    // An empty origin means no record was kept when the member was added, so the identity check
    // above is the only comparison.
    if (!origin.isEmpty() && ReadRecord(fd, kOriginAttribute) != origin) return changed();
    Expected<PartialResult> copy = PartialResult::Reserve(path, ReadWriteBits(fd));
    if (!copy) return Fail(copy.Reason());
    // Only the size recorded at save time is copied, matching the identity compared above.
    if (const Outcome copied = copy->CopyFrom(fd, saved.size); !copied) return copied;
    // The length is read before tagging, so the tagged copy can be checked against the audio as it
    // was.
    const std::optional<Mp3Audio> audio = ReadMp3Audio(copy->Path());
    if (!audio) return Fail(QStringLiteral("%1 no longer reads as MP3 audio").arg(path));
    if (const Outcome written = WriteReplayGain(copy->Path(), values, replaced); !written)
        return Fail(written.Reason().replace(copy->Path(), path));
    if (const Outcome checked = CheckTaggedResult(copy->Path(), audio->seconds); !checked)
        return Fail(QStringLiteral("%1: %2").arg(path, checked.Reason()));
    if (!origin.isEmpty()) {
        // A missing target record is carried over as an empty one, beside the origin.
        const QByteArray target = ReadRecord(fd, kTargetAttribute).value_or(QByteArray());
        if (const Outcome recorded = copy->RecordOrigin(origin, target); !recorded)
            return Fail(QStringLiteral("%1: %2").arg(path, recorded.Reason()));
    }
    // The last step is handed the same identity and origin the opening checks used.
    return copy->ReplaceExactly(path, saved, origin);
}

}  // namespace

void ReplayGainAlbums::Album::Join(MeasuredTrack track) {
    // The album peak starts at 0 and only rises, so it ends as the highest true peak of its
    // tracks.
    peak = std::max(peak, track.loudness.truePeak);
    meters.push_back(std::move(track.albumPart));
}

ReplayGainAlbums::ReplayGainAlbums(const QStringList& sources) {
    // Each source adds one to its folder's count, so two sources in one folder start that album at
    // 2; a source listed twice counts twice.
    for (const QString& source : sources) ++m_albums[AlbumOf(source)].filesLeft;
}

ReplayGainAlbums::~ReplayGainAlbums() = default;

Outcome ReplayGainAlbums::TagTrack(const QString& source, const QString& resultPath,
                                   MeasuredTrack track) {
    // The values are taken before `track` is moved into the album's pending map.
    const ReplayGainValues values = TrackValues(track.loudness);
    // A folder never counted, or already written and erased, still gets the track's own values but
    // no album entry.
    if (const auto found = m_albums.find(AlbumOf(source)); found != m_albums.end())
        found->second.measured.insert_or_assign(source, std::move(track));
    return WriteReplayGain(resultPath, values, ReplacedGain::All);
}

void ReplayGainAlbums::AddMember(Album& album, const FileResult& result,
                                 ReplayGainValues ownValues) {
    // The saved result's identity is taken now and compared again before the album's values are
    // written into it.
    const std::optional<ResultIdentity> identity = IdentityOfOwnFile(result.output);
    if (!identity) {
        album.spoiled = QStringLiteral("%1 is not a file of ours").arg(result.output);
        return;
    }
    const QByteArray origin = OriginOf(result.source);
    // Where the file system keeps no record, the file itself is what is compared.
    const bool recorded = IsResultOf(result.output, origin);
    album.members.append(
        {result.output, *identity, recorded ? origin : QByteArray(), std::move(ownValues)});
}

void ReplayGainAlbums::EarlierResultMeasured(const QString& source, const QString& resultPath,
                                             const std::optional<ResultIdentity>& before,
                                             Expected<MeasuredTrack> measured) {
    const auto found = m_albums.find(AlbumOf(source));
    if (found == m_albums.end()) return;
    Album& album = found->second;
    // Once an album is spoiled, later measurements are dropped, since it will get no values
    // anyway.
    if (!album.spoiled.isEmpty()) return;
    // Its values must be those of the file they are written into.
    if (!measured)
        album.spoiled = measured.Reason();
    else if (!before || IdentityOfOwnFile(resultPath) != before)
        album.spoiled = QStringLiteral("%1 changed while it was measured").arg(resultPath);
    else
        album.measured.insert_or_assign(source, std::move(*measured));
}

void ReplayGainAlbums::FileEnded(const FileResult& result) {
    const QString folder = AlbumOf(result.source);
    const auto found = m_albums.find(folder);
    if (found == m_albums.end()) return;
    Album& album = found->second;
    // A track measured, then not saved, is left out as a failed file is.
    auto measured = album.measured.extract(result.source);
    if (album.spoiled.isEmpty()) {
        // ownValues stay empty here because TagTrack already wrote this track's values before the
        // file was saved.
        if (result.Succeeded() && measured) {
            AddMember(album, result, {});
            album.Join(std::move(measured.mapped()));
        } else if (result.Succeeded()) {
            album.spoiled = QStringLiteral("%1 was not measured").arg(result.source);
        } else if (result.status == FileStatus::Skipped && !result.output.isEmpty()) {
            if (measured) {
                AddMember(album, result, TrackValues(measured.mapped().loudness));
                album.Join(std::move(measured.mapped()));
            } else {
                album.spoiled = QStringLiteral("%1 was not measured").arg(result.output);
            }
        }
    }
    // After the folder's last file the album is written and erased, so a later FileEnded for that
    // folder finds nothing.
    if (--album.filesLeft > 0) return;
    WriteAlbum(folder, album);
    m_albums.erase(found);
}

void ReplayGainAlbums::WriteAlbum(const QString& folder, Album& album) {
    if (!album.spoiled.isEmpty()) {
        m_problems
            << QStringLiteral("no album ReplayGain values for %1: %2").arg(folder, album.spoiled);
        return;
    }
    std::vector<const LoudnessMeter*> meters;
    for (const std::unique_ptr<LoudnessMeter>& meter : album.meters) meters.push_back(meter.get());
    const std::optional<double> lufs = CombinedLufs(meters);
    // With no combined loudness or no members, nothing is written and no problem is recorded.
    if (!lufs || album.members.isEmpty()) return;
    const ReplayGainValues albumValues = AlbumValues({*lufs, album.peak});
    for (const Member& member : std::as_const(album.members)) {
        // A result skipped as done before gets every value anew, one made now only its album's.
        const ReplacedGain replaced =
            member.ownValues.isEmpty() ? ReplacedGain::Written : ReplacedGain::All;
        // Each member is rewritten on its own, so one failure is reported for that file and the
        // rest still get their values.
        const Outcome written = RewriteSaved(member.path, member.identity, member.origin,
                                             member.ownValues + albumValues, replaced);
        if (!written)
            m_problems << QStringLiteral("no album ReplayGain values in %1: %2")
                              .arg(member.path, written.Reason());
    }
}

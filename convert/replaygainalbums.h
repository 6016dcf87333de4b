// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <vector>

#include "base/expected.h"
#include "convert/fileresult.h"
#include "convert/partialresult.h"
#include "media/loudness.h"
#include "media/replaygaintags.h"

// ReplayGain 2.0 values for a run's results, as loudgain writes them: each
// result's own, measured and written before it is saved, and its album's
// (the results of one source folder), added once every file of that folder
// has ended. A folder with a file stopped or never started gets none.
class ReplayGainAlbums {
  public:
    // Every source of the run, as its files will end: each folder's count.
    explicit ReplayGainAlbums(const QStringList& sources);
    ~ReplayGainAlbums();
    ReplayGainAlbums(const ReplayGainAlbums&) = delete;
    ReplayGainAlbums& operator=(const ReplayGainAlbums&) = delete;

    // Writes the values of `source`'s `track`, measured from its unsaved
    // result at `resultPath`, into that result; its album takes the track in
    // once the file has ended as converted.
    Outcome TagTrack(const QString& source, const QString& resultPath, MeasuredTrack track);
    // `source`'s result at `resultPath`, skipped as converted before, was
    // measured as it stood `before`: unchanged since, it joins its album when
    // its file ends, and gets its track's values with the album's.
    void EarlierResultMeasured(const QString& source, const QString& resultPath,
                               const std::optional<ResultIdentity>& before,
                               Expected<MeasuredTrack> measured);
    // A file of the run has ended: after the last of its folder, the album's
    // values go onto the folder's results.
    void FileEnded(const FileResult& result);
    // What could not be written, in the user's words.
    const QStringList& Problems() const { return m_problems; }

  private:
    // A result saved, to be given its album's values.
    struct Member {
        QString path;
        ResultIdentity identity;
        // Empty where the file system keeps no such record.
        QByteArray origin;
        // Written with the album's values.
        ReplayGainValues ownValues;
    };
    struct Album {
        int filesLeft = 0;
        // One for each of its tracks, taken together as loudgain takes them;
        // its peak is its tracks' highest.
        std::vector<std::unique_ptr<LoudnessMeter>> meters;
        double peak = 0;
        QList<Member> members;
        // Tracks measured whose files have not ended yet, by source.
        std::map<QString, MeasuredTrack> measured;
        // Why it gets no values, once that is known.
        QString spoiled;

        void Join(MeasuredTrack track);
    };

    void AddMember(Album& album, const FileResult& result, ReplayGainValues ownValues);
    void WriteAlbum(const QString& folder, Album& album);

    // Its meters cannot be copied.
    std::map<QString, Album> m_albums;
    QStringList m_problems;
};

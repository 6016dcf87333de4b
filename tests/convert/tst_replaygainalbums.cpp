// SPDX-License-Identifier: GPL-3.0-or-later
// An album's values reach only results that are still as the run saved
// them: results are made and saved here as a batch does, then one is
// changed before its folder's last file ends.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "convert/mp3target.h"
#include "convert/partialresult.h"
#include "convert/replaygainalbums.h"
#include "convert/resultorigin.h"
#include "media/audiolength.h"
#include "media/loudness.h"
#include "support/audiofixtures.h"
#include "support/tagvalues.h"
#include "support/testhelpers.h"

class TestReplayGainAlbums : public QObject {
    Q_OBJECT
  private slots:
    void aResultChangedAfterSavingIsLeftAlone();

  private:
    // Converts (a tone made by SoX) and saves `source`'s result at `result`
    // as the pipeline does: measured and tagged before the rename.
    void Save(ReplayGainAlbums& albums, const QString& source, const QString& result);
    QTemporaryDir m_dir;
};

void TestReplayGainAlbums::Save(ReplayGainAlbums& albums, const QString& source,
                                const QString& result) {
    const QString made = m_dir.filePath(QStringLiteral("made.mp3"));
    QFile::remove(made);
    QVERIFY(MakeTone(made, {"-r", "48000", "-c", "2", "-C", "128"}, 2));
    Expected<PartialResult> partial = PartialResult::Reserve(result, 0644);
    QVERIFY(partial);
    WriteFile(partial->Path(), FileBytes(made));
    const std::optional<Mp3Audio> audio = ReadMp3Audio(partial->Path());
    QVERIFY(audio);
    Expected<MeasuredTrack> track = MeasureTrack(partial->Path(), audio->seconds);
    QVERIFY(track);
    QVERIFY(albums.TagTrack(source, partial->Path(), std::move(*track)));
    QVERIFY(partial->RecordOrigin(OriginOf(source), TargetRecord(Mp3Target{})));
    QVERIFY(*partial->CommitTo(result) == PartialResult::Committed::Done);
}

void TestReplayGainAlbums::aResultChangedAfterSavingIsLeftAlone() {
    const QString first = m_dir.filePath(QStringLiteral("in/first.wav"));
    const QString second = m_dir.filePath(QStringLiteral("in/second.wav"));
    const QString firstResult = m_dir.filePath(QStringLiteral("first.mp3"));
    const QString secondResult = m_dir.filePath(QStringLiteral("second.mp3"));
    ReplayGainAlbums albums({first, second});
    Save(albums, first, firstResult);
    albums.FileEnded({first, firstResult, FileStatus::Converted});
    QVERIFY(UserTexts(firstResult).contains(QStringLiteral("REPLAYGAIN_TRACK_GAIN")));
    // The user adds to it before the folder is done.
    QFile file(firstResult);
    QVERIFY(file.open(QIODevice::Append));
    file.write("the user's");
    file.close();
    const QByteArray changed = FileBytes(firstResult);
    Save(albums, second, secondResult);
    albums.FileEnded({second, secondResult, FileStatus::Converted});
    QCOMPARE(FileBytes(firstResult), changed);
    QVERIFY(UserTexts(secondResult).contains(QStringLiteral("REPLAYGAIN_ALBUM_GAIN")));
    QCOMPARE(albums.Problems().size(), 1);
    QVERIFY2(albums.Problems()[0].contains(firstResult + QStringLiteral(" was changed after it "
                                                                        "was saved")),
             qPrintable(albums.Problems()[0]));
    QCOMPARE(PartialOutputs(m_dir.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestReplayGainAlbums)
#include "tst_replaygainalbums.moc"

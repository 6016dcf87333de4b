// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "convert/mp3target.h"
#include "convert/outputclaims.h"
#include "convert/outputs.h"
#include "convert/partialresult.h"
#include "convert/resultorigin.h"
#include "support/testhelpers.h"

namespace {

// The origin passed with most claims here. An earlier result recorded under these same bytes is
// the only kind a claim under it may replace.
const QByteArray kOrigin = "/music/song.wav";

// Leaves a result of `origin` at `path`, as an earlier run would have.
void LeaveResult(const QString& path, const QByteArray& origin) {
    // The order matters to the tests that call this. The origin and the default target's record go
    // onto the partial file before CommitTo moves it to `path`, and the commit must report Done,
    // meaning the name was free.
    Expected<PartialResult> partial = PartialResult::Reserve(path, 0644);
    QVERIFY(partial);
    WriteFile(partial->Path(), "earlier result");
    QVERIFY(partial->RecordOrigin(origin, TargetRecord(Mp3Target{})));
    QVERIFY(*partial->CommitTo(path) == PartialResult::Committed::Done);
}

// A FAT file system in an image, mounted through FUSE as a user's stick
// would be; nothing where this machine cannot mount one.
class FatStick {
  public:
    // Each early return leaves m_mounted false, so Ready reports false and the test skips. The
    // tools and /dev/fuse are checked first, so nothing is built where a mount cannot work.
    FatStick() {
        if (QStandardPaths::findExecutable(QStringLiteral("fusefat")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat")).isEmpty() ||
            !QFile::exists(QStringLiteral("/dev/fuse")))
            return;
        const QString image = m_dir.filePath(QStringLiteral("stick.img"));
        m_mount = m_dir.filePath(QStringLiteral("stick"));
        QDir().mkpath(m_mount);
        QFile file(image);
        // A file resized to 16 MiB is the image that mkfs.vfat formats next; either step failing
        // abandons the stick.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(16 * 1024 * 1024)) return;
        file.close();
        QProcess format;
        format.setStandardOutputFile(QProcess::nullDevice());
        format.start(QStringLiteral("mkfs.vfat"), {image});
        if (!format.waitForFinished() || format.exitCode() != 0) return;
        QProcess fuse;
        fuse.setProgram(QStringLiteral("fusefat"));
        fuse.setArguments({QStringLiteral("-o"), QStringLiteral("rw+"), image, m_mount});
        fuse.setStandardOutputFile(QProcess::nullDevice());
        fuse.setStandardErrorFile(QProcess::nullDevice());
        // fusefat is started detached because it must keep running to serve the mount; whether the
        // mount worked is learned only by polling below.
        if (!fuse.startDetached()) return;
        // Mounted once the mount point is another file system.
        for (int i = 0; i < 100 && !Mounted(); ++i) QThread::msleep(50);
        // Checked once more after the loop, so a mount that appears on the last poll still counts.
        // Up to 100 polls of 50 ms give it about five seconds.
        m_mounted = Mounted();
    }
    // Only a stick this object mounted is unmounted. m_dir, a member, is destroyed after this body
    // runs, so the image and mount point go after fusermount -u.
    ~FatStick() {
        if (m_mounted)
            QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-u"), m_mount});
    }
    bool Ready() const { return m_mounted; }
    QString Path() const { return m_mount; }

  private:
    // A FUSE mount gives the mount point a device ID different from its parent folder's. The two
    // stay equal until fusefat attaches, and a failed stat of either one counts as not mounted.
    bool Mounted() const {
        struct stat mount {};
        struct stat parent {};
        return ::stat(QFile::encodeName(m_mount).constData(), &mount) == 0 &&
               ::stat(QFile::encodeName(m_dir.path()).constData(), &parent) == 0 &&
               mount.st_dev != parent.st_dev;
    }
    // Holds both the image and the mount point. It is declared first, so it exists before the
    // constructor body uses its paths.
    QTemporaryDir m_dir;
    QString m_mount;
    bool m_mounted = false;
};

}  // namespace

class TestOutputClaims : public QObject {
    Q_OBJECT
  private slots:
    void numbersTakenNamesInOrder();
    void listedSourcesTakenUnderEverySpelling();
    void namesDifferingOnlyInCaseAreOne();
    void onlyAnEarlierResultOfTheSameSourceIsReplaceable();
    void aNameTakenMeanwhileIsNeverReplaced();
    void caseBlindFileSystem();
    void stalePartialResultsGoLiveOnesStay();
    void aSavedResultIsReplacedOnlyWhileUnchanged_data();
    void aSavedResultIsReplacedOnlyWhileUnchanged();
};

// Nothing is written to disk here, so numbering depends only on the order of claims within one
// OutputClaims. The second round, with a fresh object, must repeat the first exactly. A claim
// already given out in memory is not reused even by the same origin: the third claim, again from
// kOrigin, still gets "(3)".
void TestOutputClaims::numbersTakenNamesInOrder() {
    QTemporaryDir dir;
    const QString wanted = dir.filePath(QStringLiteral("song.mp3"));
    for (int round = 0; round < 2; ++round) {
        // The same list gives the same names every time.
        OutputClaims claims;
        QCOMPARE(claims.ClaimName(wanted, kOrigin).path, wanted);
        const OutputClaims::Claim second = claims.ClaimName(wanted, "/other.wav");
        QCOMPARE(second.path, dir.filePath(QStringLiteral("song (2).mp3")));
        QCOMPARE(second.number, 2);
        // Another spelling of a name already given is the same name.
        QCOMPARE(claims.ClaimName(dir.path() + QStringLiteral("/./song.mp3"), kOrigin).path,
                 dir.path() + QStringLiteral("/./song (3).mp3"));
        // A name that already carries a number gets another appended: "song (2)" becomes "song (2)
        // (2)", not "song (3)".
        QCOMPARE(claims.ClaimName(dir.filePath(QStringLiteral("song (2).mp3")), kOrigin).path,
                 dir.filePath(QStringLiteral("song (2) (2).mp3")));
        // The third argument sets the first number to try, so the claim starts at 7.
        QCOMPARE(claims.ClaimName(wanted, kOrigin, 7).path,
                 dir.filePath(QStringLiteral("song (7).mp3")));
        // A name nobody holds is free, and claiming it replaces nothing.
        QVERIFY(!claims.ClaimName(dir.filePath(QStringLiteral("other.mp3")), kOrigin)
                     .replacesEarlierResult);
    }
}

// Listed sources must never become outputs, so each spelling of one counts as taken: a ".." path,
// a doubled slash, a linked folder, a symbolic link, a hard link and a change of case. A listed
// name that no longer exists is covered too, case included.
void TestOutputClaims::listedSourcesTakenUnderEverySpelling() {
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("music/song.mp3"));
    Touch(source);
    QVERIFY(
        QFile::link(dir.filePath(QStringLiteral("music")), dir.filePath(QStringLiteral("via"))));
    QVERIFY(QFile::link(source, dir.filePath(QStringLiteral("alias.mp3"))));
    // hard.mp3 shares no path with the source, only the file itself, so it must be recognised by
    // the file and not by its name.
    QCOMPARE(::link(QFile::encodeName(source).constData(),
                    QFile::encodeName(dir.filePath(QStringLiteral("hard.mp3"))).constData()),
             0);
    // A listed entry that is gone keeps its name too.
    const QString gone = dir.filePath(QStringLiteral("gone.mp3"));
    OutputClaims claims;
    claims.SetListed({source, gone});
    const QStringList spellings{
        source,
        dir.path() + QStringLiteral("/music/../music/song.mp3"),
        dir.path() + QStringLiteral("//music/song.mp3"),
        dir.filePath(QStringLiteral("via/song.mp3")),
        dir.filePath(QStringLiteral("alias.mp3")),
        dir.filePath(QStringLiteral("hard.mp3")),
        dir.filePath(QStringLiteral("music/SONG.MP3")),
        gone,
        dir.filePath(QStringLiteral("Gone.mp3")),
    };
    for (const QString& spelling : spellings)
        QVERIFY2(claims.IsTaken(spelling, kOrigin), qPrintable(spelling));
    // A sibling in the same folder that nobody listed or claimed stays free.
    QVERIFY(!claims.IsTaken(dir.filePath(QStringLiteral("music/other.mp3")), kOrigin));
    // Claiming the listed source's own name moves the claim on to "(2)".
    QCOMPARE(claims.ClaimName(source, kOrigin).path,
             dir.filePath(QStringLiteral("music/song (2).mp3")));
    // The "(2)" name just given is taken through the linked folder as well.
    QCOMPARE(claims.ClaimName(dir.filePath(QStringLiteral("via/song.mp3")), kOrigin).path,
             dir.filePath(QStringLiteral("via/song (3).mp3")));
}

// Names are compared without regard to case even on a file system that tells case apart. The
// numbered answer keeps the caller's spelling, down to the ".MP3" extension.
void TestOutputClaims::namesDifferingOnlyInCaseAreOne() {
    QTemporaryDir dir;
    OutputClaims claims;
    QCOMPARE(claims.ClaimName(dir.filePath(QStringLiteral("Song.mp3")), "/A/Song.wav").path,
             dir.filePath(QStringLiteral("Song.mp3")));
    QCOMPARE(claims.ClaimName(dir.filePath(QStringLiteral("song.mp3")), "/B/song.wav").path,
             dir.filePath(QStringLiteral("song (2).mp3")));
    QCOMPARE(claims.ClaimName(dir.filePath(QStringLiteral("SONG (2).MP3")), "/C/x.wav").path,
             dir.filePath(QStringLiteral("SONG (2) (2).MP3")));
}

// Three files stand at distinct names, and only own.mp3, left under kOrigin, may be replaced.
// users.mp3 carries no record, others.mp3 records another origin, and link.mp3 is only a symbolic
// link to own.mp3. All three are numbered from 2, since each name is claimed here for the first
// time.
void TestOutputClaims::onlyAnEarlierResultOfTheSameSourceIsReplaceable() {
    QTemporaryDir dir;
    const QString own = dir.filePath(QStringLiteral("own.mp3"));
    const QString users = dir.filePath(QStringLiteral("users.mp3"));
    const QString others = dir.filePath(QStringLiteral("others.mp3"));
    LeaveResult(own, kOrigin);
    WriteFile(users, "mine");
    LeaveResult(others, "/music/another.wav");
    QVERIFY(QFile::link(own, dir.filePath(QStringLiteral("link.mp3"))));
    OutputClaims claims;
    const OutputClaims::Claim replacing = claims.ClaimName(own, kOrigin);
    QCOMPARE(replacing.path, own);
    QVERIFY(replacing.replacesEarlierResult);
    for (const char* name : {"users.mp3", "others.mp3", "link.mp3"}) {
        const OutputClaims::Claim claim =
            claims.ClaimName(dir.filePath(QLatin1String(name)), kOrigin);
        QCOMPARE(claim.path, NumberedName(dir.filePath(QLatin1String(name)), 2));
        QVERIFY(!claim.replacesEarlierResult);
    }
    // One source, one record, however it is spelt.
    Touch(dir.filePath(QStringLiteral("in/take.wav")));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("in")), dir.filePath(QStringLiteral("via"))));
    // Reaching the source through the linked folder, with or without "..", must give the same
    // origin as the direct path, namely that path encoded by QFile::encodeName.
    QCOMPARE(OriginOf(dir.filePath(QStringLiteral("via/../in/take.wav"))),
             OriginOf(dir.filePath(QStringLiteral("in/take.wav"))));
    QCOMPARE(OriginOf(dir.filePath(QStringLiteral("via/take.wav"))),
             QFile::encodeName(dir.filePath(QStringLiteral("in/take.wav"))));
}

// A plain CommitTo refuses any file that appeared after the claim. A CommitTo given an origin
// refuses one that no longer carries that record. After being refused twice, the same partial file
// still commits under the next number with its content intact.
void TestOutputClaims::aNameTakenMeanwhileIsNeverReplaced() {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("race.mp3"));
    OutputClaims claims;
    const OutputClaims::Claim claim = claims.ClaimName(name, kOrigin);
    QVERIFY(!claim.replacesEarlierResult);
    Expected<PartialResult> partial = PartialResult::Reserve(claim.path, 0644);
    QVERIFY(partial);
    WriteFile(partial->Path(), "ours");
    // Another run writes the name between the claim and the rename.
    WriteFile(name, "theirs");
    QVERIFY(*partial->CommitTo(claim.path) == PartialResult::Committed::NameTaken);
    QCOMPARE(FileBytes(name), QByteArray("theirs"));
    // Even when it was ours a moment ago: what stands there now is another's.
    LeaveResult(dir.filePath(QStringLiteral("swap.mp3")), kOrigin);
    const OutputClaims::Claim swap =
        claims.ClaimName(dir.filePath(QStringLiteral("swap.mp3")), kOrigin);
    QVERIFY(swap.replacesEarlierResult);
    QVERIFY(QFile::remove(swap.path));
    WriteFile(swap.path, "replaced by the user");
    QVERIFY(*partial->CommitTo(swap.path, kOrigin) == PartialResult::Committed::NameTaken);
    QCOMPARE(FileBytes(swap.path), QByteArray("replaced by the user"));
    // Retrying from the number after the refused claim lands on "race (2).mp3", as the check after
    // the commit shows.
    const OutputClaims::Claim next = claims.ClaimName(name, kOrigin, claim.number + 1);
    QVERIFY(*partial->CommitTo(next.path) == PartialResult::Committed::Done);
    QCOMPARE(FileBytes(dir.filePath(QStringLiteral("race (2).mp3"))), QByteArray("ours"));
}

// Runs only where a FAT image can be mounted. On such a stick, names differing in case are one
// file, yet RecordOrigin fails, so results there are never treated as replaceable.
void TestOutputClaims::caseBlindFileSystem() {
    FatStick stick;
    if (!stick.Ready()) QSKIP("no FAT file system can be mounted here (fusefat, /dev/fuse)");
    const QString listed = stick.Path() + QStringLiteral("/Track.MP3");
    WriteFile(listed, "a listed source");
    const QString users = stick.Path() + QStringLiteral("/Notes.mp3");
    WriteFile(users, "the user's own");
    OutputClaims claims;
    claims.SetListed({listed});
    // Found under another spelling, though each spelling has an inode of its own.
    QCOMPARE(claims.ClaimName(stick.Path() + QStringLiteral("/track.mp3"), kOrigin).path,
             stick.Path() + QStringLiteral("/track (2).mp3"));
    // The user's own file, seen under another case, also pushes the claim to "(2)".
    QCOMPARE(claims.ClaimName(stick.Path() + QStringLiteral("/notes.mp3"), kOrigin).path,
             stick.Path() + QStringLiteral("/notes (2).mp3"));
    // A result there keeps no record of its source, so nothing is ever replaced.
    const QString result = stick.Path() + QStringLiteral("/song.mp3");
    Expected<PartialResult> partial = PartialResult::Reserve(result, 0644);
    QVERIFY2(partial, qPrintable(partial ? QString() : partial.Reason()));
    WriteFile(partial->Path(), "first");
    QVERIFY(!partial->RecordOrigin(kOrigin, TargetRecord(Mp3Target{})));
    QVERIFY(*partial->CommitTo(result) == PartialResult::Committed::Done);
    Expected<PartialResult> again = PartialResult::Reserve(result, 0644);
    QVERIFY(again);
    WriteFile(again->Path(), "second");
    // Committing under "SONG.mp3" finds "song.mp3" standing on the case-blind stick and is refused
    // rather than overwriting it.
    QVERIFY(*again->CommitTo(stick.Path() + QStringLiteral("/SONG.mp3")) ==
            PartialResult::Committed::NameTaken);
    // The first result, the listed source and the user's file all keep their bytes.
    QCOMPARE(FileBytes(result), QByteArray("first"));
    QCOMPARE(FileBytes(listed), QByteArray("a listed source"));
    QCOMPARE(FileBytes(users), QByteArray("the user's own"));
}

// RemoveStalePartialResults deletes only partial-result files that are old enough and held by
// nobody. A held file, a name that only resembles one, and a newly written one must all survive.
void TestOutputClaims::stalePartialResultsGoLiveOnesStay() {
    QTemporaryDir dir;
    const QString result = dir.filePath(QStringLiteral("r.mp3"));
    Expected<PartialResult> live = PartialResult::Reserve(result, 0644);
    QVERIFY(live);
    // What a killed run leaves: a partial result that nobody holds.
    const QString stale =
        dir.filePath(PartialResultName(QStringLiteral("r.mp3"), QStringLiteral("Stale1")));
    WriteFile(stale, "half written");
    const QString lookalike = dir.filePath(QStringLiteral(".r.sonvale-partial-x.mp3.txt"));
    WriteFile(lookalike, "not ours");
    // Old enough that no live run can be about to lock it.
    QTest::qWait(2100);
    // Written after the wait, so it is under about two seconds old when the sweep runs.
    const QString fresh =
        dir.filePath(PartialResultName(QStringLiteral("r.mp3"), QStringLiteral("Fresh1")));
    WriteFile(fresh, "just made");
    RemoveStalePartialResults(dir.path());
    QVERIFY(!QFile::exists(stale));
    // live was reserved before the wait, so it is as old as the stale file. It survives because
    // `live` still holds it.
    QVERIFY(QFile::exists(live->Path()));
    QVERIFY(QFile::exists(lookalike));
    QVERIFY(QFile::exists(fresh));
}

// Each row is a change made between taking the saved result's identity and rewriting it. Only the
// row with no change may be replaced.
void TestOutputClaims::aSavedResultIsReplacedOnlyWhileUnchanged_data() {
    // What happens to the saved result between its saving and its rewrite;
    // empty: nothing.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("standing");  // what the name holds in the end
    QTest::newRow("unchanged") << "" << QByteArray("rewritten");
    QTest::newRow("written to") << "append" << QByteArray("earlier result, and more");
    // Same bytes and same size, with the modification time moved 5 seconds ahead. The refusal
    // shows that the time alone counts as a change.
    QTest::newRow("rewritten, same size") << "touch" << QByteArray("earlier result");
    // Alike in all but its record, maybe even in its inode's number.
    QTest::newRow("another file put there") << "replace" << QByteArray("earlier result");
    // Deleting the file must not lead to a new one being written in its place; the last checks
    // expect no file at all.
    QTest::newRow("deleted") << "delete" << QByteArray();
}

void TestOutputClaims::aSavedResultIsReplacedOnlyWhileUnchanged() {
    QFETCH(QString, change);
    QFETCH(QByteArray, standing);
    QTemporaryDir dir;
    const QString result = dir.filePath(QStringLiteral("saved.mp3"));
    LeaveResult(result, kOrigin);
    // Taken straight after saving. ReplaceExactly later compares the file at that name against
    // this identity.
    const std::optional<ResultIdentity> saved = IdentityOfOwnFile(result);
    QVERIFY(saved);
    if (change == u"append") {
        QFile file(result);
        QVERIFY(file.open(QIODevice::Append));
        file.write(", and more");
    } else if (change == u"touch") {
        QFile file(result);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5),
                                 QFileDevice::FileModificationTime));
    } else if (change == u"replace") {
        QVERIFY(QFile::remove(result));
        WriteFile(result, "earlier result");
    } else if (change == u"delete") {
        QVERIFY(QFile::remove(result));
    }
    {
        Expected<PartialResult> copy = PartialResult::Reserve(result, 0644);
        QVERIFY(copy);
        WriteFile(copy->Path(), "rewritten");
        const Outcome replaced = copy->ReplaceExactly(result, *saved, kOrigin);
        // Only the unchanged row may succeed; every changed row must be refused.
        QCOMPARE(replaced.HasValue(), change.isEmpty());
    }
    QCOMPARE(FileBytes(result), standing);
    // Tells the deleted row, where the file is absent, apart from a file that exists but is empty.
    QCOMPARE(QFile::exists(result), !standing.isEmpty());
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestOutputClaims)
#include "tst_outputclaims.moc"

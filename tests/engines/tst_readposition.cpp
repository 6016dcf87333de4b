// SPDX-License-Identifier: GPL-3.0-or-later
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "engines/programs/readposition.h"
#include "support/testhelpers.h"

class TestReadPosition : public QObject {
    Q_OBJECT
  private slots:
    void positionInFdInfo_data();
    void positionInFdInfo();
    void shareReadOfAnOpenFile();
    void otherFilesAndGoneProcessesTellNothing();
};

// Each row pairs fdinfo-style text with the offset PositionInFdInfo should find. The pos line may
// come after other fields. A missing, non-numeric or negative value gives no position, and so does
// empty text.
void TestReadPosition::positionInFdInfo_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("position");  // -1: none
    QTest::newRow("Linux 6") << QByteArray("pos:\t4096\nflags:\t0100000\nmnt_id:\t29\nino:\t12\n")
                             << qint64(4096);
    QTest::newRow("start") << QByteArray("pos:\t0\nflags:\t02\n") << qint64(0);
    QTest::newRow("not first") << QByteArray("flags:\t02\npos:\t17\n") << qint64(17);
    QTest::newRow("no position") << QByteArray("flags:\t02\n") << qint64(-1);
    QTest::newRow("not a number") << QByteArray("pos:\tmany\n") << qint64(-1);
    QTest::newRow("negative") << QByteArray("pos:\t-5\n") << qint64(-1);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
}

void TestReadPosition::positionInFdInfo() {
    QFETCH(QByteArray, text);
    QFETCH(qint64, position);
    // value_or(-1) turns the empty optional into the -1 the table uses, so one comparison covers
    // both found and not-found rows.
    QCOMPARE(PositionInFdInfo(text).value_or(-1), position);
}

void TestReadPosition::shareReadOfAnOpenFile() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("source.wav"));
    constexpr int kSize = 4000;
    WriteFile(path, QByteArray(kSize, 'x'));
    // A program reads a quarter of it and waits, holding it open; the name
    // it opened is a link, as the converter's is.
    const QString link = folder.filePath(QStringLiteral("link.wav"));
    QVERIFY(QFile::link(path, link));
    QProcess reader;
    // The shell opens the link as descriptor 3 and reads one 1000-byte block through it, so that
    // descriptor's offset rests at 1000. It prints "read" only after dd finishes, then sleeps to
    // keep the descriptor open while the test looks.
    reader.start(
        QStringLiteral("sh"),
        {"-c", "exec 3<\"$1\"; dd bs=1000 count=1 <&3 >/dev/null 2>&1; echo read; sleep 30", "sh",
         link});
    QVERIFY(reader.waitForReadyRead(10000));
    // The target path is passed, not the link, so ReadPosition has to match the open descriptor by
    // the file it resolves to; 1000 of 4000 bytes gives 0.25.
    ReadPosition position(reader.processId(), path);
    const std::optional<double> share = position.ShareRead();
    QVERIFY(share.has_value());
    QCOMPARE(*share, 0.25);
    // Kill the reader rather than wait out its 30-second sleep.
    reader.kill();
    reader.waitForFinished();
}

void TestReadPosition::otherFilesAndGoneProcessesTellNothing() {
    QTemporaryDir folder;
    const QString held = folder.filePath(QStringLiteral("held"));
    const QString other = folder.filePath(QStringLiteral("other"));
    WriteFile(held, QByteArray(100, 'x'));
    WriteFile(other, QByteArray(100, 'y'));
    QFile open(held);
    QVERIFY(open.open(QIODevice::ReadOnly));
    QVERIFY(open.seek(50));
    // This process holds held open at offset 50 but never opens other, so other yields nothing
    // while held gives 50 / 100 = 0.5.
    QVERIFY(!ReadPosition(::getpid(), other).ShareRead());
    QCOMPARE(ReadPosition(::getpid(), held).ShareRead().value_or(-1), 0.5);
    // Above Linux's highest process id: no such process can be.
    constexpr qint64 kNoProcess = 999999999;
    QVERIFY(!ReadPosition(kNoProcess, held).ShareRead());
    // A path that names no file yields nothing as well.
    QVERIFY(!ReadPosition(::getpid(), folder.filePath(QStringLiteral("missing"))).ShareRead());
}

QTEST_GUILESS_MAIN(TestReadPosition)
#include "tst_readposition.moc"

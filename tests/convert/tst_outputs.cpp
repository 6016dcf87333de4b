// SPDX-License-Identifier: GPL-3.0-or-later
#include <QTest>

#include "convert/outputs.h"

// Both tests pass the separator in explicitly, so Windows and POSIX paths are checked the same way
// on any host.
class TestOutputs : public QObject {
    Q_OBJECT
  private slots:
    void outputPath_data();
    void outputPath();
    void numberedName_data();
    void numberedName();
};

// option1 sends the result into folder and option2 puts it beside the source. When both are false
// the result still goes beside the source and folder is ignored. A trailing separator on folder is
// not doubled, only the last extension is replaced, and a name without an extension gets ".mp3"
// appended even when its folder has a dot.
void TestOutputs::outputPath_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("option1");
    QTest::addColumn<bool>("option2");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("output");
    const QChar bs(u'\\');
    const QChar sl(u'/');
    QTest::newRow("chosen folder")
        << "C:\\music\\song.wav" << true << false << "D:\\mp3" << bs << "D:\\mp3\\song.mp3";
    QTest::newRow("chosen folder with trailing separator")
        << "C:\\music\\song.wav" << true << false << "C:\\out\\" << bs << "C:\\out\\song.mp3";
    QTest::newRow("beside original")
        << "C:\\music\\song.wav" << false << true << "D:\\x" << bs << "C:\\music\\song.mp3";
    QTest::newRow("share beside original")
        << "\\\\srv\\m\\a.wav" << false << true << "" << bs << "\\\\srv\\m\\a.mp3";
    QTest::newRow("only last extension")
        << "C:\\a\\b.c.wav" << false << true << "" << bs << "C:\\a\\b.c.mp3";
    QTest::newRow("no extension, dotted folder")
        << "C:\\my.dir\\track" << false << true << "" << bs << "C:\\my.dir\\track.mp3";
    QTest::newRow("neither option")
        << "C:\\m\\a.wav" << false << false << "D:\\x" << bs << "C:\\m\\a.mp3";
    QTest::newRow("posix chosen folder")
        << "/home/me/a.wav" << true << false << "/srv/out/" << sl << "/srv/out/a.mp3";
    QTest::newRow("posix beside original")
        << "/home/me/a.b.wav" << false << true << "" << sl << "/home/me/a.b.mp3";
    // A root folder that already ends in the separator gives "/a.mp3", not "//a.mp3".
    QTest::newRow("posix root folder")
        << "/home/me/a.wav" << true << false << "/" << sl << "/a.mp3";
}

void TestOutputs::outputPath() {
    QFETCH(QString, source);
    QFETCH(bool, option1);
    QFETCH(bool, option2);
    QFETCH(QString, folder);
    QFETCH(QChar, separator);
    QFETCH(QString, output);
    QCOMPARE(OutputPathFor(source, SaveChoice{option1, option2, folder}, separator), output);
}

// NumberedName puts " (n)" before the last extension of the file name only. A dot in a folder name
// is not an extension, so "/my.dir/x" becomes "/my.dir/x (2)". n can have more than one digit, as
// 12 shows.
void TestOutputs::numberedName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("numbered");
    QTest::newRow("posix") << "/out/song.mp3" << QChar(u'/') << 2 << "/out/song (2).mp3";
    QTest::newRow("dots in stem") << "/out/a.b.mp3" << QChar(u'/') << 3 << "/out/a.b (3).mp3";
    QTest::newRow("dot in folder only") << "/my.dir/x" << QChar(u'/') << 2 << "/my.dir/x (2)";
    QTest::newRow("backslash") << "C:\\out\\song.mp3" << QChar(u'\\') << 12
                               << "C:\\out\\song (12).mp3";
    QTest::newRow("share") << "\\\\srv\\s\\t.mp3" << QChar(u'\\') << 2 << "\\\\srv\\s\\t (2).mp3";
}

void TestOutputs::numberedName() {
    QFETCH(QString, path);
    QFETCH(QChar, separator);
    QFETCH(int, n);
    QFETCH(QString, numbered);
    QCOMPARE(NumberedName(path, n, separator), numbered);
}

QTEST_GUILESS_MAIN(TestOutputs)
#include "tst_outputs.moc"

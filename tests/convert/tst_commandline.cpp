/*
 * Checks the pure helpers that turn a conversion into command text and argument lists.
 * ConverterCommand double-quotes the tool path, and ConverterCommandLine joins it with the quoted
 * source, fixed stereo 48 kHz options, the rate and the quoted output. OutputPathFor picks the
 * mp3's path from a SaveChoice, and ConverterInvocation yields the same run as a program plus
 * arguments. The round-trip cases show the text form, split by Windows rules, gives back exactly
 * that list. Further cases cover relative names that start with a dash, and POSIX shell quoting.
 */
#include <QTest>

#include "convert/commandline.h"

class TestCommandLine : public QObject {
    Q_OBJECT
  private slots:
    void commandLineText();
    void outputPath_data();
    void outputPath();
    void textSplitsIntoTheArgumentsThatRun_data();
    void textSplitsIntoTheArgumentsThatRun();
    void relativeNamesCannotPoseAsOptions();
    void shellQuoteKeepsOneWord();
};

void TestCommandLine::commandLineText() {
    // The folder, the separator and the tool name are joined, and the whole program path is
    // wrapped in double quotes, so a folder with blanks stays one word.
    const QString converter = ConverterCommand(QStringLiteral("C:\\Temp"), u'\\');
    QCOMPARE(converter, QStringLiteral("\"C:\\Temp\\sox\""));
    // The comparison is exact: the two blanks between the quoted source and -c 2 are part of the
    // expected text, and the given rate, 128, lands after -C unchanged.
    QCOMPARE(ConverterCommandLine(converter, QStringLiteral("C:\\music\\song.wav"),
                                  QStringLiteral("128"), QStringLiteral("D:\\mp3\\song.mp3")),
             QStringLiteral("\"C:\\Temp\\sox\" \"C:\\music\\song.wav\"  -c 2 -r 48000 -C 128 "
                            "\"D:\\mp3\\song.mp3\""));
    // A POSIX folder with '/' as separator gives /tmp/w/sox, still double-quoted.
    QCOMPARE(ConverterCommand(QStringLiteral("/tmp/w"), u'/'), QStringLiteral("\"/tmp/w/sox\""));
}

void TestCommandLine::outputPath_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("option1");
    QTest::addColumn<bool>("option2");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("output");
    const QChar bs(u'\\');
    const QChar sl(u'/');
    // When option1 is set, the mp3 goes into the chosen folder; when option1 is not set (option2
    // or neither), it goes beside the source and the folder column is ignored.
    QTest::newRow("chosen folder")
        << "C:\\music\\song.wav" << true << false << "D:\\mp3" << bs << "D:\\mp3\\song.mp3";
    // A folder that already ends in the separator is not given a second one.
    QTest::newRow("chosen folder with trailing separator")
        << "C:\\music\\song.wav" << true << false << "C:\\out\\" << bs << "C:\\out\\song.mp3";
    QTest::newRow("beside original")
        << "C:\\music\\song.wav" << false << true << "D:\\x" << bs << "C:\\music\\song.mp3";
    QTest::newRow("share beside original")
        << "\\\\srv\\m\\a.wav" << false << true << "" << bs << "\\\\srv\\m\\a.mp3";
    // Only the text after the last dot of the file name is replaced, so b.c.wav becomes b.c.mp3.
    QTest::newRow("only last extension")
        << "C:\\a\\b.c.wav" << false << true << "" << bs << "C:\\a\\b.c.mp3";
    // A dot in a folder name is not taken for an extension; a file name without one just gets .mp3
    // appended.
    QTest::newRow("no extension, dotted folder")
        << "C:\\my.dir\\track" << false << true << "" << bs << "C:\\my.dir\\track.mp3";
    // With neither option set, the result is the same as beside the original, and D:\x is not
    // used.
    QTest::newRow("neither option")
        << "C:\\m\\a.wav" << false << false << "D:\\x" << bs << "C:\\m\\a.mp3";
    QTest::newRow("posix chosen folder")
        << "/home/me/a.wav" << true << false << "/srv/out/" << sl << "/srv/out/a.mp3";
    QTest::newRow("posix beside original")
        << "/home/me/a.b.wav" << false << true << "" << sl << "/home/me/a.b.mp3";
    // The root folder '/' already ends in the separator, so the result is /a.mp3 and not //a.mp3.
    QTest::newRow("posix root folder")
        << "/home/me/a.wav" << true << false << "/" << sl << "/a.mp3";
}

void TestCommandLine::outputPath() {
    QFETCH(QString, source);
    QFETCH(bool, option1);
    QFETCH(bool, option2);
    QFETCH(QString, folder);
    QFETCH(QChar, separator);
    QFETCH(QString, output);
    // SaveChoice is built positionally from the two flags and the folder, in that order.
    QCOMPARE(OutputPathFor(source, SaveChoice{option1, option2, folder}, separator), output);
}

// The names hold blanks, a single quote, a tab and shell characters; the rates include a probed
// figure and an empty string. Each must survive the round trip below unchanged.
void TestCommandLine::textSplitsIntoTheArgumentsThatRun_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QString>("output");
    QTest::newRow("plain") << "/m/song.wav"
                           << "128"
                           << "/o/song.mp3";
    QTest::newRow("blanks") << "/my music/a  b.wav"
                            << "320"
                            << "/out dir/a  b.mp3";
    QTest::newRow("single quote and tab") << "/m/it's\tx.wav"
                                          << "64"
                                          << "/o/it's\tx.mp3";
    QTest::newRow("shell characters") << "/m/$(x);`y`&|.wav"
                                      << "8"
                                      << "/o/$(x);`y`&|.mp3";
    QTest::newRow("probed figure") << "/m/a.wav"
                                   << "1411"
                                   << "/o/a.mp3";
    QTest::newRow("empty rate") << "/m/a.wav"
                                << ""
                                << "/o/a.mp3";
}

void TestCommandLine::textSplitsIntoTheArgumentsThatRun() {
    QFETCH(QString, source);
    QFETCH(QString, rate);
    QFETCH(QString, output);
    // The text form is built with the same /t folder as the program path passed to
    // ConverterInvocation, so both describe the same run.
    const QString text =
        ConverterCommandLine(ConverterCommand(QStringLiteral("/t"), u'/'), source, rate, output);
    const Command command = ConverterInvocation(QStringLiteral("/t/sox"), source, rate, output);
    // Splitting the text by Windows rules must give back exactly the program followed by the
    // arguments, so the typed form and the list form cannot drift apart.
    QCOMPARE(SplitWindowsCommandLine(text), QStringList{command.program} + command.arguments);
    // The source is the first argument and the output the last, so every option sits between them.
    QCOMPARE(command.arguments.first(), source);
    QCOMPARE(command.arguments.last(), output);
}

void TestCommandLine::relativeNamesCannotPoseAsOptions() {
    const Command command = ConverterInvocation(QStringLiteral("/t/sox"), QStringLiteral("-n"),
                                                QStringLiteral("128"), QStringLiteral("|rm x"));
    // A relative name starting with '-' gets a ./ prefix, so the tool cannot read it as an option;
    // the output name starting with '|' is prefixed the same way.
    QCOMPARE(command.arguments.first(), QStringLiteral("./-n"));
    QCOMPARE(command.arguments.last(), QStringLiteral("./|rm x"));
    // An absolute path is returned unchanged even when its last part starts with a dash, while the
    // relative http:x gets the prefix.
    QCOMPARE(SafeFileArgument(QStringLiteral("/abs/-n")), QStringLiteral("/abs/-n"));
    QCOMPARE(SafeFileArgument(QStringLiteral("http:x")), QStringLiteral("./http:x"));
}

void TestCommandLine::shellQuoteKeepsOneWord() {
    QCOMPARE(ShellQuote(QStringLiteral("a b")), QStringLiteral("'a b'"));
    // An embedded single quote closes the quoted run, adds an escaped quote and reopens it; a null
    // string still yields an empty quoted word.
    QCOMPARE(ShellQuote(QStringLiteral("it's")), QStringLiteral("'it'\\''s'"));
    QCOMPARE(ShellQuote(QString()), QStringLiteral("''"));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"

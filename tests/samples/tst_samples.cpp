// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDir>
#include <QPushButton>
#include <QTest>

#include "app/joblistview.h"
#include "base/guardedroutine.h"
#include "base/settingsstore.h"
#include "samples/samplefiles.h"
#include "samples/scrambling.h"
#include "support/formfixture.h"
#include "support/testhelpers.h"

namespace {

// Tests a reversible text scrambler and the feature that keeps a scrambled list of sample files in
// the settings. ScrambleText and UnscrambleText shift each character code by the matching key
// character, wrapping within 1 to 255, and throw UnexpectedFailure on 32768 or more characters. A
// FormFixture builds a program folder whose Samples subfolder the form lists under "Snapshot" when
// it opens. PushButton9 adds that stored list to ListView1 and asks a question. Dialogs are
// recorded by kind and answered from yesNoAnswers, so no real window waits.
const QString kKey = QLatin1String(kSampleListKey);

}  // namespace

class TestSamples : public QObject {
    Q_OBJECT
  private slots:
    void roundTripForEveryCode();
    void keyUsedCyclically();
    void wrapsBy255_data();
    void wrapsBy255();
    void codeZeroComesBackAs255AndForeignAsQuestionMark();
    void overflowBeforeAnyCharacter();
    void yieldsOncePerCharacter();
    void startRecordsSamplesOnlyWhenNoneStored();
    void loadingTwiceAddsOnce();
    void otherSpellingAddedAgain();
    void noSamplesFolderAddsNothingAndStillAsks();
    void yesOpensTheSamplesFolder();
    void failureSkipsTheQuestion();
    void oversizedSampleListIsNotStored();

  private:
    // Creates an empty file for each name directly in the fixture program's Samples folder; call
    // it before fixture.Open(), since the list is recorded only at load.
    void MakeSamples(FormFixture& fixture, const QStringList& names) {
        for (const QString& name : names)
            Touch(fixture.program.path() + QStringLiteral("/Samples/") + name);
    }
};

void TestSamples::roundTripForEveryCode() {
    // Codes 1 to 255 are the whole range the scrambler keeps; zero is left out because it does not
    // come back as itself.
    QString all;
    for (int code = 1; code <= 255; ++code) all += QChar(code);
    const QString scrambled = ScrambleText(all, kKey);
    QCOMPARE(scrambled.size(), all.size());
    QVERIFY(scrambled != all);
    for (QChar c : scrambled) QVERIFY(c.unicode() >= 1 && c.unicode() <= 255);
    QCOMPARE(UnscrambleText(scrambled, kKey), all);
    QCOMPARE(ScrambleText(QString(), kKey), QString());
}

void TestSamples::keyUsedCyclically() {
    const QString scrambled = ScrambleText(QStringLiteral("AAAAAAAAAA"), kKey);
    // 'A' is 65; adding the key's first code stays under 256, so no wrap happens here.
    QCOMPARE(int(scrambled[0].unicode()), 'A' + 'm');
    // Positions 8 and 9 repeat positions 0 and 1, so the key is reused from its start and its
    // cycle is eight characters or a divisor of eight.
    QCOMPARE(scrambled[8], scrambled[0]);
    QCOMPARE(scrambled[9], scrambled[1]);
    QVERIFY(scrambled[1] != scrambled[0]);
}

void TestSamples::wrapsBy255_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("keyCode");
    QTest::addColumn<int>("scrambled");
    // Each row adds key code to character code and takes 255 off above 255: 147 + 109 = 256 gives
    // 1, 255 + 255 = 510 gives 255, 146 + 109 = 255 stays, 65 + 97 = 162.
    QTest::newRow("256 becomes 1") << 147 << int('m') << 1;
    QTest::newRow("510 becomes 255") << 255 << 255 << 255;
    QTest::newRow("255 stays") << 146 << int('m') << 255;
    QTest::newRow("no wrap") << 65 << int('a') << 162;
}

void TestSamples::wrapsBy255() {
    QFETCH(int, code);
    QFETCH(int, keyCode);
    QFETCH(int, scrambled);
    const QString key = QString(QChar(keyCode));
    QCOMPARE(ScrambleText(QString(QChar(code)), key), QString(QChar(scrambled)));
    QCOMPARE(UnscrambleText(QString(QChar(scrambled)), key), QString(QChar(code)));
}

void TestSamples::codeZeroComesBackAs255AndForeignAsQuestionMark() {
    // A 0 does not survive: the tests expect 255 back, and a character above 255 comes back as
    // '?'.
    QCOMPARE(UnscrambleText(ScrambleText(QString(QChar(0)), kKey), kKey), QString(QChar(255)));
    QCOMPARE(UnscrambleText(ScrambleText(QStringLiteral("a録b"), kKey), kKey),
             QStringLiteral("a?b"));
}

void TestSamples::overflowBeforeAnyCharacter() {
    int yields = 0;
    const auto count = [&] { ++yields; };
    // The length check comes before the first character, so the yield callback never runs, and
    // 32767 characters is still accepted.
    QVERIFY_THROWS_EXCEPTION(UnexpectedFailure, ScrambleText(QString(32768, u'a'), kKey, count));
    QVERIFY_THROWS_EXCEPTION(UnexpectedFailure, UnscrambleText(QString(32768, u'a'), kKey, count));
    QCOMPARE(yields, 0);
    QCOMPARE(ScrambleText(QString(32767, u'a'), kKey).size(), 32767);
    // An empty key is refused, since there is no key character to cycle through.
    QVERIFY_THROWS_EXCEPTION(UnexpectedFailure, ScrambleText(QStringLiteral("a"), QString()));
}

void TestSamples::yieldsOncePerCharacter() {
    int yields = 0;
    ScrambleText(QStringLiteral("twelve chars"), kKey, [&] { ++yields; });
    QCOMPARE(yields, 12);
}

void TestSamples::startRecordsSamplesOnlyWhenNoneStored() {
    FormFixture fixture;
    MakeSamples(fixture, {QStringLiteral("b.wav"), QStringLiteral("a b.wav"),
                          QStringLiteral(".hidden.wav")});
    QDir().mkpath(fixture.program.path() + QStringLiteral("/Samples/subfolder"));
    fixture.Open();
    const QString samples = fixture.program.path() + QStringLiteral("/Samples/");
    // The stored list is sorted by name, joined with '|', keeps hidden files and leaves out
    // subfolders.
    QCOMPARE(UnscrambleText(fixture.settings.Read(QStringLiteral("Snapshot"), QString()), kKey),
             samples + QStringLiteral(".hidden.wav|") + samples + QStringLiteral("a b.wav|") +
                 samples + QStringLiteral("b.wav"));
    // Recorded once: files that come later are never offered.
    MakeSamples(fixture, {QStringLiteral("later.wav")});
    // Reopening with a stored list does not record the folder again, so later.wav never shows up.
    fixture.form.reset();
    fixture.Open();
    QVERIFY(!UnscrambleText(fixture.settings.Read(QStringLiteral("Snapshot"), QString()), kKey)
                 .contains(QStringLiteral("later")));
}

void TestSamples::loadingTwiceAddsOnce() {
    FormFixture fixture;
    MakeSamples(fixture, {QStringLiteral("one.wav"), QStringLiteral("two.wav")});
    fixture.Open();
    // Removing two.wav after load shows that the button skips stored files that are gone. The
    // second click adds nothing new but still asks the question.
    QFile::remove(fixture.program.path() + QStringLiteral("/Samples/two.wav"));  // removed since
    auto* button = fixture.Find<QPushButton>("PushButton9");
    button->click();
    button->click();
    QCOMPARE(Texts(fixture.form->ListView1()),
             QStringList{fixture.program.path() + QStringLiteral("/Samples/one.wav")});
    const auto questions = fixture.dialogs.OfKind(QStringLiteral("question"));
    QCOMPARE(questions.size(), 2);
    QCOMPARE(questions[0].text, QLatin1String(kSamplesQuestion));
    QCOMPARE(questions[0].title, QStringLiteral("Sonvale"));
    // No yes answer is queued, so the question reads as no and no folder is opened.
    QVERIFY(fixture.dialogs.OfKind(QStringLiteral("open")).isEmpty());
}

void TestSamples::otherSpellingAddedAgain() {
    FormFixture fixture;
    MakeSamples(fixture, {QStringLiteral("one.wav")});
    fixture.Open();
    const QString exact = fixture.program.path() + QStringLiteral("/Samples/one.wav");
    const QString other = fixture.program.path() + QStringLiteral("/Samples/../Samples/one.wav");
    fixture.form->ListView1().Append(other);
    fixture.Find<QPushButton>("PushButton9")->click();
    // Entries are compared as exact strings: the ".." spelling does not match, so the plain path
    // is added once and a second click finds it already there.
    QCOMPARE(Texts(fixture.form->ListView1()), (QStringList{other, exact}));
    fixture.Find<QPushButton>("PushButton9")->click();
    QCOMPARE(fixture.form->ListView1().Count(), 2);
}

void TestSamples::noSamplesFolderAddsNothingAndStillAsks() {
    FormFixture fixture;
    fixture.Open();
    // The "none" default does not come back, so an empty list was stored.
    QCOMPARE(fixture.settings.Read(QStringLiteral("Snapshot"), QStringLiteral("none")), QString());
    fixture.Find<QPushButton>("PushButton9")->click();
    QCOMPARE(fixture.form->ListView1().Count(), 0);
    QCOMPARE(fixture.dialogs.OfKind(QStringLiteral("question")).size(), 1);
}

void TestSamples::yesOpensTheSamplesFolder() {
    FormFixture fixture;
    MakeSamples(fixture, {QStringLiteral("one.wav")});
    fixture.Open();
    fixture.dialogs.yesNoAnswers << true;
    fixture.Find<QPushButton>("PushButton9")->click();
    const auto opened = fixture.dialogs.OfKind(QStringLiteral("open"));
    QCOMPARE(opened.size(), 1);
    // With yes queued, the Samples folder path, trailing slash included, is what gets opened.
    QCOMPARE(opened[0].text, fixture.program.path() + QStringLiteral("/Samples/"));
}

void TestSamples::failureSkipsTheQuestion() {
    FormFixture fixture;
    // Forty thousand stored characters go past the 32767 limit, so the click ends in an overflow
    // error report before any question.
    fixture.settings.Write(QStringLiteral("Snapshot"), QString(40000, u'x'));
    fixture.Open();
    fixture.Find<QPushButton>("PushButton9")->click();
    const auto reports = fixture.dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports[0].text.startsWith(QStringLiteral(
        "Overflow\r\nin Sonvale2021/08/31.Form1.PushButton9_Click at line 100\r\r")));
    QVERIFY(fixture.dialogs.OfKind(QStringLiteral("question")).isEmpty());
}

void TestSamples::oversizedSampleListIsNotStored() {
    FormFixture fixture;
    QStringList names;
    // Each name is 64 characters, and the folder prefix goes before each one. The test depends on
    // the joined list going past the limit so that load fails.
    for (int i = 0; i < 400; ++i)
        names << QStringLiteral("a-rather-long-sample-file-name-to-fill-the-list-quickly-%1.wav")
                     .arg(i, 4, 10, QChar(u'0'));
    MakeSamples(fixture, names);
    fixture.Open();
    const auto reports = fixture.dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports[0].text.contains(QStringLiteral("Form1.Form_Load at line 110")));
    // The failed scramble leaves Snapshot unwritten, yet the form still finishes setting up its
    // list header.
    QCOMPARE(fixture.settings.Read(QStringLiteral("Snapshot"), QStringLiteral("none")),
             QStringLiteral("none"));
    // Start-up went on.
    QCOMPARE(fixture.form->ListView1().headerItem()->text(0), QStringLiteral(" WAV File(s)"));
}

QTEST_MAIN(TestSamples)
#include "tst_samples.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <csignal>

#include "app/captionedprogressbar.h"
#include "app/conversionrun.h"
#include "app/joblistview.h"
#include "base/settingsstore.h"
#include "convert/filepipeline.h"
#include "convert/sox.h"
#include "engines/programs/tooldeployment.h"
#include "media/audiolength.h"
#include "support/audiofixtures.h"
#include "support/formfixture.h"
#include "support/swapatclose.h"
#include "support/testhelpers.h"
#include "support/toollimits.h"

namespace {

// SHA-256 of the whole file. A file that cannot be opened gives an empty array, which
// failedConversionKeepsPreviousResult rules out before comparing.
QByteArray Hash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// What a run left in the work folder: it should leave nothing.
QStringList LeftInWorkFolder(const QString& folder) {
    // Includes hidden and system entries, so a leftover dot-file or lock makes the emptiness
    // checks fail.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// A tool that records that it ran, planted where careless code might run it.
void PlantTool(const QString& path, const QString& marker) {
    // The script only creates the marker file, so a test proves the planted tool never ran by
    // checking that the marker is absent.
    WriteFile(path, "#!/bin/sh\ntouch '" + QFile::encodeName(marker) + "'\n");
    // Executable by its owner, so anything that looked the tool up by path and ran it would
    // trigger the marker.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// How many of `sources` a running tool is at work on now: named on its
// command line, or held open (the converter is given links to them).
int SourcesInTools(const QStringList& sources) {
    // Counts sources, not processes: a source named by two processes counts once.
    int working = 0;
    for (const QString& source : sources)
        if (!ProcessesMentioning(source).isEmpty()) ++working;
    return working;
}

// Holds every started tool a while before it runs, so that tools started
// close together surely overlap.
ChildSetup DelayedStart(int milliseconds) {
    // The delay is captured by value because the setup runs in each started tool, long after this
    // function has returned.
    return [milliseconds] { ::usleep(static_cast<useconds_t>(milliseconds) * 1000); };
}

}  // namespace

class TestConversionRun : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void emptyListRefused();
    void missingFolderRefused_data();
    void missingFolderRefused();
    void convertsRealFilesTo48kStereo();
    void sameBitRateAsInputProbesSource();
    void vbrPresetGivesTheProgramsBytes();
    void sourceNeverOverwritten();
    void failedConversionsReportedNotCalledDone();
    void fullDiskReportedAsFailureKeepingPreviousResult();
    void sameNameFromTwoFoldersKeepsBoth();
    void listedMp3BesideItsWavKeptAndNamesRepeat();
    void outputLinkLeftAlone();
    void failedConversionKeepsPreviousResult();
    void toolsThatCannotBeWrittenStopTheRun_data();
    void toolsThatCannotBeWrittenStopTheRun();
    void userFilesInWorkFolderNeverTouched();
    void twoRunsAtOnceWithOneWorkFolder();
    void terminationSignalStopsEverything_data();
    void terminationSignalStopsEverything();
    void killedProgramTakesConverterAlong();
    void pipeSourceNamedWithoutWaiting();
    void sourceSwappedForAPipeAfterItsChecks_data();
    void sourceSwappedForAPipeAfterItsChecks();
    void hostileNamesConvertedWithoutRunningAnything();
    void secondClickDuringRunIgnored();
    void entriesRemovedDuringRunAreSkipped();
    void closingDuringRunStopsToolAndDeletesPartialOutput();
    void escapeStopsTheRunAndSaysWhatItDid();
    void escapeBeforeTheFirstFileNamesEveryFile();
    void workFolderOfSomeoneElseGivesWay();
    void doneMessageListsFailures();
    void cutRecordingNotedInDone();
    void clippedFileConvertedQuieterAndNotedInDone();
    void barAbove100ShowsFull();
    void filesAtOnceReadFromSettings_data();
    void filesAtOnceReadFromSettings();
    void severalFilesConvertAtOnce_data();
    void severalFilesConvertAtOnce();
    void probedRatesStayWithTheirFiles_data();
    void probedRatesStayWithTheirFiles();
    void stoppingStopsEveryFileAtOnce_data();
    void stoppingStopsEveryFileAtOnce();

  private:
    // Appends straight to the list view, without any file dialog.
    void Add(const QString& path) { m_fixture->form->ListView1().Append(path); }
    // Defaults to 44.1 kHz, stereo, 16-bit. The file goes into m_audio, which outlives each single
    // test.
    QString Tone(const QString& name, double seconds,
                 const QStringList& format = {"-r", "44100", "-c", "2", "-b", "16"}) {
        return ToneIn(m_audio.path(), name, seconds, format);
    }
    void SetOutputFolder(const QString& folder) {
        m_fixture->Find<QLineEdit>("Text1")->setText(folder);
    }
    // A text the combo does not offer gives index −1, which leaves nothing selected.
    void SetRate(const QString& text) {
        auto* combo = m_fixture->Find<QComboBox>("Combo1");
        combo->setCurrentIndex(combo->findText(text));
    }
    // Clicks "Start Converting" and waits for the run to end, its message
    // answered: the click itself returns at once.
    void ClickStart() {
        QTest::mouseClick(m_fixture->Find<QPushButton>("PushButton2"), Qt::LeftButton);
        // QTRY keeps the event loop turning, which is what lets the run proceed. The 120-second
        // bound covers the longest conversions here.
        QTRY_VERIFY_WITH_TIMEOUT(!m_fixture->form->IsConverting(), 120000);
    }
    // Only dialogs of kind "message" are returned; error reports and attention requests are left
    // out.
    QStringList Messages() const {
        QStringList texts;
        for (const auto& shown : m_fixture->dialogs.OfKind(QStringLiteral("message")))
            texts << shown.text;
        return texts;
    }

    // The program reads the user's settings; here the fixture's are its.
    QProcessEnvironment RunnerEnvironment() const {
        // Pointing XDG_CONFIG_HOME at the fixture's folder makes the separate runner read the
        // settings this fixture wrote.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_fixture->config.path());
        return environment;
    }

    // Recreated in each init, so every test starts with a new window, work folder and recorded
    // dialogs.
    std::unique_ptr<FormFixture> m_fixture;
    // Made once per test object, so sources from earlier tests stay; names are chosen so tests do
    // not clash.
    QTemporaryDir m_audio;
    QTemporaryDir m_out;
};

void TestConversionRun::init() {
    m_fixture = std::make_unique<FormFixture>();
    m_fixture->Open();
    // The output folder is removed and recreated empty at the same path, so leftovers from one
    // test cannot satisfy or fail the next.
    m_out.remove();
    QVERIFY(QDir().mkpath(m_out.path()));
}

void TestConversionRun::cleanup() {
    // The window goes first, so whatever it started or holds is finished before its output folder
    // is deleted.
    m_fixture.reset();
    QDir(m_out.path()).removeRecursively();
}

void TestConversionRun::emptyListRefused() {
    ClickStart();
    const auto shown = m_fixture->dialogs.shown;
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, QStringLiteral("No files added."));
    QCOMPARE(shown[0].title, QStringLiteral("Sonvale"));
    // The work folder is still empty, so nothing was written before the list was checked.
    QVERIFY(QDir(m_fixture->work.path()).isEmpty());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QVERIFY(!m_fixture->form->IsConverting());
}

void TestConversionRun::missingFolderRefused_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("besideOriginal");
    QTest::newRow("empty") << "" << false;
    QTest::newRow("empty, beside original") << "" << true;
    QTest::newRow("a file") << "FILE" << true;
    QTest::newRow("missing") << "/no/such/folder/" << false;
}

void TestConversionRun::missingFolderRefused() {
    QFETCH(QString, folder);
    QFETCH(bool, besideOriginal);
    const QString wav = m_audio.filePath(QStringLiteral("f.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1"}, 0.1));
    if (folder == QStringLiteral("FILE")) folder = wav;
    Add(wav);
    SetOutputFolder(folder);
    // Option2 puts results beside their sources, as hostileNamesConvertedWithoutRunningAnything
    // shows by finding them in the source folder.
    if (besideOriginal) m_fixture->Find<QRadioButton>("Option2")->click();
    ClickStart();
    QCOMPARE(Messages(), QStringList{"Folder does not exist. Please select another folder."});
    QVERIFY(QDir(m_fixture->work.path()).isEmpty());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
}

void TestConversionRun::convertsRealFilesTo48kStereo() {
    struct Source {
        const char* name;
        QStringList format;
        double seconds;
    };
    // The three sources differ in rate, channels and bit depth, and each must still come out at 48
    // kHz stereo, 192 kbps.
    const QList<Source> sources{
        {"music.wav", {"-r", "44100", "-c", "2", "-b", "16"}, 1.0},
        {"speech.wav", {"-r", "22050", "-c", "1", "-b", "8"}, 0.7},
        {"studio.wav", {"-r", "48000", "-c", "2", "-b", "24"}, 0.5},
    };
    for (const Source& s : sources) {
        QVERIFY(MakeTone(m_audio.filePath(QLatin1String(s.name)), s.format, s.seconds));
        Add(m_audio.filePath(QLatin1String(s.name)));
    }
    SetOutputFolder(m_out.path() + u'/');
    SetRate(QStringLiteral("192 kbps"));
    QSignalSpy values(&m_fixture->form->ProgressBar1(), &CaptionedProgressBar::ValueWritten);
    QSignalSpy captions(&m_fixture->form->ProgressBar1(), &CaptionedProgressBar::CaptionWritten);
    ClickStart();

    QCOMPARE(Messages(), QStringList{"Done."});
    // The desktop is asked to draw attention to the window just before "Done.".
    const auto shown = m_fixture->dialogs.shown;
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0].kind, QStringLiteral("attention"));
    QCOMPARE(shown[1].kind, QStringLiteral("message"));
    for (const Source& s : sources) {
        const QString mp3 = m_out.filePath(QString::fromLatin1(s.name).replace(".wav", ".mp3"));
        const AudioFacts facts = DescribeAudio(mp3);
        QCOMPARE(facts.codec, QStringLiteral("mp3"));
        QCOMPARE(facts.sampleRate, 48000);
        QCOMPARE(facts.channels, 2);
        QCOMPARE(facts.bitrateKbps, 192);
        QVERIFY2(qAbs(facts.seconds - s.seconds) < 0.1, qPrintable(QString::number(facts.seconds)));
        // Played gaplessly: the source's samples at 48 kHz, to the sample.
        const QString wav = m_audio.filePath(QLatin1String(s.name));
        const int rate = s.format[1].toInt();
        // Sample counts scale with the rate. For speech.wav, 0.7 s at 22050 Hz is 15435 frames,
        // and 15435*48000/22050 gives 33600 frames expected in the MP3.
        QCOMPARE(DecodedFrames(mp3), qRound64(double(SoxFrames(wav)) * 48000 / rate));
    }
    QList<double> written;
    for (const auto& args : values) written << args.at(0).toDouble();
    // Four values: each file's share as it starts (100/3, 200/3, 100), then 0 when the run ends.
    QCOMPARE(written.size(), 4);
    QVERIFY(qFuzzyCompare(written[0], 100.0 / 3));
    QVERIFY(qFuzzyCompare(written[1], 200.0 / 3));
    QCOMPARE(written[2], 100.0);
    QCOMPARE(written[3], 0.0);
    bool sawProcessing = false;
    for (const auto& args : captions)
        sawProcessing |= args.at(0).toString() == QStringLiteral("Processing: speech.wav");
    QVERIFY(sawProcessing);
    // The caption and pointer return to their resting state once the run is over.
    QCOMPARE(m_fixture->form->ProgressBar1().Caption(), QStringLiteral("Progress Bar"));
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
    QVERIFY(!m_fixture->form->IsConverting());
    // The list is not changed by a run.
    QCOMPARE(m_fixture->form->ListView1().Count(), 3);
}

void TestConversionRun::sameBitRateAsInputProbesSource() {
    const QString wav = m_audio.filePath(QStringLiteral("p.wav"));
    const QString mp3 = m_audio.filePath(QStringLiteral("p128.mp3"));
    QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2"}, 1));
    // SoX's -C 128 makes an MP3 whose probed rate is 128, the value the result must keep.
    QCOMPARE(RunTool(QStringLiteral("sox"), {wav, "-C", "128", mp3}), 0);
    Add(mp3);
    Add(wav);
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("Same bit rate as input file"));
    ClickStart();
    QCOMPARE(Messages(), QStringList{"Done."});
    const AudioFacts facts = DescribeAudio(m_out.filePath(QStringLiteral("p128.mp3")));
    QCOMPARE(facts.bitrateKbps, 128);
    QCOMPARE(facts.sampleRate, 48000);
    // A WAV's 1411 kbps is no MP3 rate: the highest is taken, and said.
    QCOMPARE(DescribeAudio(m_out.filePath(QStringLiteral("p.mp3"))).bitrateKbps, 320);
    const auto messages = m_fixture->dialogs.OfKind(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    // Exactly one note, naming the WAV by its full path.
    QCOMPARE(messages[0].details,
             QStringLiteral("1 note(s) on converted files:\n%1: a WAV has no MP3 bit rate; "
                            "320 kbps, the highest, was used")
                 .arg(wav));
    // The command file and the captured output went with the run's folder.
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
}

void TestConversionRun::vbrPresetGivesTheProgramsBytes() {
    const QString wav = Tone(QStringLiteral("v.wav"), 2);
    Add(wav);
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("VBR V2 (about 190 kbps)"));
    ClickStart();
    QCOMPARE(Messages(), QStringList{"Done."});
    const QString result = m_out.filePath(QStringLiteral("v.mp3"));
    const AudioFacts facts = DescribeAudio(result);
    QCOMPARE(facts.sampleRate, 48000);
    QCOMPARE(facts.channels, 2);
    QVERIFY2(qAbs(facts.seconds - 2) < 0.1, qPrintable(QString::number(facts.seconds)));
    // The window's own command with V2's compression, as SoX takes it.
    const QString byProgram = m_audio.filePath(QStringLiteral("program.mp3"));
    // Every argument matters here, the empty comment included: any difference would show as
    // differing bytes.
    QCOMPARE(RunTool(QStringLiteral("sox"), {"--no-glob", wav, "-c", "2", "-r", "48000", "-C", "-2",
                                             "--comment", "", "--no-glob", byProgram}),
             0);
    QCOMPARE(FileBytes(result), FileBytes(byProgram));
}

void TestConversionRun::sourceNeverOverwritten() {
    const QString wav = m_audio.filePath(QStringLiteral("s.wav"));
    const QString mp3 = m_out.filePath(QStringLiteral("self.mp3"));
    QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2"}, 0.5));
    QCOMPARE(RunTool(QStringLiteral("sox"), {wav, "-C", "64", mp3}), 0);
    const QByteArray before = Hash(mp3);
    // The same file under another spelling: through a linked folder.
    const QString linked = m_audio.filePath(QStringLiteral("linked"));
    // A symbolic link to the output folder, so the second entry below reaches the same file under
    // another path.
    QVERIFY(QFile::link(m_out.path(), linked));

    Add(mp3);
    Add(linked + QStringLiteral("/self.mp3"));
    // The first run puts results beside the sources, which is m_out itself. The second writes into
    // m_out as the chosen folder, so both runs aim at the same name.
    m_fixture->Find<QRadioButton>("Option2")->click();
    SetOutputFolder(m_out.path());
    ClickStart();
    m_fixture->Find<QRadioButton>("Option1")->click();
    ClickStart();

    // The entry's own name is a listed source, so its result goes to a new
    // name; the second spelling is the same file, done once. The second run
    // gives the same name as the first and replaces its own result.
    QCOMPARE(Hash(mp3), before);
    const QString renamed = QStringLiteral(
        "Done.\n\n1 result(s) saved under a new name, as the name was taken:\n%1 \u2192 self "
        "(2).mp3\n\n1 file(s) skipped:\n%2/self.mp3 (listed twice)");
    // Both runs must show the identical message, once each.
    QCOMPARE(Messages(), QStringList(2, renamed.arg(mp3, linked)));
    QVERIFY(qAbs(DescribeAudio(m_out.filePath(QStringLiteral("self (2).mp3"))).seconds - 0.5) <
            0.1);
    // Only self.mp3 and self (2).mp3 exist, so the second run replaced its own result instead of
    // making a third name.
    QCOMPARE(QDir(m_out.path()).entryList(QDir::Files).size(), 2);
}

void TestConversionRun::failedConversionsReportedNotCalledDone() {
    const QString good = m_audio.filePath(QStringLiteral("good.wav"));
    const QString bad = m_audio.filePath(QStringLiteral("bad.wav"));
    QVERIFY(MakeTone(good, {"-r", "44100", "-c", "2"}, 0.3));
    WriteFile(bad, "this is not audio\n");
    // The four entries are text posing as WAV, a real tone, a path that does not exist, and a
    // folder. The three failures are reported in list order.
    Add(bad);
    Add(good);
    Add(m_audio.filePath(QStringLiteral("vanished.wav")));
    Add(m_audio.path());
    SetOutputFolder(m_out.path());
    ClickStart();
    const QStringList messages = Messages();
    QCOMPARE(messages.size(), 1);
    const QStringList lines = messages[0].split(u'\n');
    QCOMPARE(lines.mid(0, 3), (QStringList{"Done.", "", "3 file(s) could not be converted:"}));
    // In the user's words; the converter's own line is in the details only.
    QCOMPARE(lines[3], bad + QStringLiteral(" (not a WAV file (no RIFF header))"));
    QVERIFY(!messages[0].contains(QStringLiteral("sox FAIL")));
    const QString details = m_fixture->dialogs.OfKind(QStringLiteral("message"))[0].details;
    QVERIFY2(
        details.contains(bad + QStringLiteral(" (not a WAV file (no RIFF header))\n    sox FAIL "
                                              "formats: can't open input file `%1': WAVE: RIFF "
                                              "header not found\n")
                                   .arg(bad)),
        qPrintable(details));
    QCOMPARE(lines[4], m_audio.filePath(QStringLiteral("vanished.wav")) + " (not found)");
    QCOMPARE(lines[5], m_audio.path() + " (not a regular file)");
    QCOMPARE(lines.size(), 6);
    QVERIFY(QFileInfo(m_out.filePath(QStringLiteral("good.mp3"))).size() > 0);
    // Hidden files are included, so a leftover partial output would fail this.
    QCOMPARE(QDir(m_out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"good.mp3"});
}

void TestConversionRun::fullDiskReportedAsFailureKeepingPreviousResult() {
    const QString wav = Tone(QStringLiteral("long.wav"), 30);
    const QString result = m_out.filePath(QStringLiteral("long.mp3"));
    WriteFile(result, "the previous result");
    // 30 seconds at 128 kb/s need about 480 kB; the converter may write 100.
    FormFixture full(FileSizeLimit(100 * 1024));
    full.Open();
    full.form->ListView1().Append(wav);
    full.Find<QLineEdit>("Text1")->setText(m_out.path());
    full.ConvertAndWait();

    const auto messages = full.dialogs.OfKind(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].text,
             QStringLiteral("Done.\n\n1 file(s) could not be converted:\n%1 (the result could "
                            "not be written (is the disk full?))")
                 .arg(wav));
    // The converter's line, in the details, names the result, not the
    // hidden file the converter wrote; the file already at the result's name
    // is not this program's, so the result was to have a name of its own.
    QVERIFY2(
        messages[0].details.contains(QStringLiteral("\n    sox FAIL sox: `%1' File write failed")
                                         .arg(m_out.filePath(QStringLiteral("long (2).mp3")))),
        qPrintable(messages[0].details));
    QVERIFY(!messages[0].details.contains(QStringLiteral(".sonvale-partial-")));
    // The file that was already at the result's name keeps its bytes. No partial output or work
    // file is left behind.
    QCOMPARE(FileBytes(result), QByteArray("the previous result"));
    QCOMPARE(PartialOutputs(m_out.path()), QStringList());
    QCOMPARE(LeftInWorkFolder(full.work.path()), QStringList());
}

void TestConversionRun::sameNameFromTwoFoldersKeepsBoth() {
    // Same file name in three folders. The first in list order keeps song.mp3 and the later ones
    // get (2) and (3); the lengths 1, 2 and 0.5 s tell them apart.
    const QString first = Tone(QStringLiteral("A/song.wav"), 1);
    const QString second = Tone(QStringLiteral("B/song.wav"), 2);
    const QString third = Tone(QStringLiteral("C/song.wav"), 0.5);
    for (const QString& source : {first, second, third}) Add(source);
    SetOutputFolder(m_out.path());
    ClickStart();
    QCOMPARE(
        Messages(),
        QStringList{QStringLiteral("Done.\n\n2 result(s) saved under a new name, as the name was "
                                   "taken:\n%1 \u2192 song (2).mp3\n%2 \u2192 song (3).mp3")
                        .arg(second, third)});
    const QList<std::pair<const char*, double>> results{
        {"song.mp3", 1}, {"song (2).mp3", 2}, {"song (3).mp3", 0.5}};
    for (const auto& [name, seconds] : results) {
        const AudioFacts facts = DescribeAudio(m_out.filePath(QLatin1String(name)));
        QVERIFY2(qAbs(facts.seconds - seconds) < 0.1, name);
        QCOMPARE(facts.sampleRate, 48000);
    }
}

void TestConversionRun::listedMp3BesideItsWavKeptAndNamesRepeat() {
    const QString wav = Tone(QStringLiteral("track.wav"), 1.5);
    const QString mp3 = m_audio.filePath(QStringLiteral("track.mp3"));
    QCOMPARE(
        RunTool(QStringLiteral("sox"), {Tone(QStringLiteral("other.wav"), 0.5), "-C", "64", mp3}),
        0);
    const QByteArray wavBefore = Hash(wav);
    const QByteArray mp3Before = Hash(mp3);
    Add(wav);
    Add(mp3);
    // Results go beside the sources, into m_audio, where track.mp3 is itself a listed entry.
    m_fixture->Find<QRadioButton>("Option2")->click();
    SetOutputFolder(m_out.path());
    ClickStart();
    ClickStart();

    // track.mp3 is listed, so neither result may take its name; the second
    // run finds the same names and replaces its own earlier results.
    const QString expected = QStringLiteral(
        "Done.\n\n2 result(s) saved under a new name, as the name was taken:\n%1 \u2192 track "
        "(2).mp3\n%2 \u2192 track (3).mp3");
    QCOMPARE(Messages(), QStringList(2, expected.arg(wav, mp3)));
    QCOMPARE(Hash(wav), wavBefore);
    QCOMPARE(Hash(mp3), mp3Before);
    QVERIFY(qAbs(DescribeAudio(m_audio.filePath(QStringLiteral("track (2).mp3"))).seconds - 1.5) <
            0.1);
    QVERIFY(qAbs(DescribeAudio(m_audio.filePath(QStringLiteral("track (3).mp3"))).seconds - 0.5) <
            0.1);
    // The sorted list holds exactly four names, so the second run made no (4) or (5).
    QCOMPARE(QDir(m_audio.path()).entryList({QStringLiteral("track*")}, QDir::Files | QDir::Hidden),
             (QStringList{"track (2).mp3", "track (3).mp3", "track.mp3", "track.wav"}));
}

void TestConversionRun::outputLinkLeftAlone() {
    const QString wav = Tone(QStringLiteral("linked.wav"), 0.5);
    const QString victim = m_audio.filePath(QStringLiteral("victim.txt"));
    WriteFile(victim, "not yours to write");
    const QString result = m_out.filePath(QStringLiteral("linked.mp3"));
    // The result's name is taken in advance by a link to an unrelated file.
    QVERIFY(QFile::link(victim, result));
    Add(wav);
    SetOutputFolder(m_out.path());
    ClickStart();
    // The link is someone else's: it stays, and so does what it points to.
    QCOMPARE(Messages(), QStringList{QStringLiteral("Done.\n\n1 result(s) saved under a new "
                                                    "name, as the name was taken:\n%1 \u2192 "
                                                    "linked (2).mp3")
                                         .arg(wav)});
    QCOMPARE(FileBytes(victim), QByteArray("not yours to write"));
    // The link itself is still a link, not replaced by a regular file.
    QVERIFY(QFileInfo(result).isSymLink());
    QCOMPARE(DescribeAudio(m_out.filePath(QStringLiteral("linked (2).mp3"))).sampleRate, 48000);
}

void TestConversionRun::failedConversionKeepsPreviousResult() {
    const QString wav = Tone(QStringLiteral("take.wav"), 0.5);
    Add(wav);
    SetOutputFolder(m_out.path());
    ClickStart();
    const QString result = m_out.filePath(QStringLiteral("take.mp3"));
    const QByteArray first = Hash(result);
    QVERIFY(!first.isEmpty());

    // The same source, now damaged: the earlier result must survive.
    WriteFile(wav, "RIFF, but no audio");
    ClickStart();
    QCOMPARE(Messages().size(), 2);
    QCOMPARE(Messages()[1],
             QStringLiteral("Done.\n\n1 file(s) could not be converted:\n%1 (not a WAV file (no "
                            "WAVE header))")
                 .arg(wav));
    QCOMPARE(Hash(result), first);
    // A failed conversion leaves no hidden partial file beside the earlier result.
    QCOMPARE(PartialOutputs(m_out.path()), QStringList());
}

void TestConversionRun::toolsThatCannotBeWrittenStopTheRun_data() {
    QTest::addColumn<bool>("readOnlyFolder");
    QTest::addColumn<QString>("label");
    // Each row names the place the error report must cite for that way of failing.
    QTest::newRow("work folder cannot be written") << true << "at line 104";
    QTest::newRow("the disk fills while a tool is written") << false << "at line 108";
}

void TestConversionRun::toolsThatCannotBeWrittenStopTheRun() {
    QFETCH(bool, readOnlyFolder);
    QFETCH(QString, label);
    // Root ignores permission bits, so the read-only folder could not stop it.
    if (readOnlyFolder && ::geteuid() == 0) QSKIP("root writes into read-only folders");
    const QString wav = Tone(QStringLiteral("t.wav"), 0.2);
    Add(wav);
    SetOutputFolder(m_out.path());
    const QString work = m_fixture->work.path();
    const QString marker = m_audio.filePath(QStringLiteral("planted-tool-ran"));
    // Planted tools sit at the tool paths and inside folders named like the run's own, so reusing
    // any existing file instead of writing new ones would create the marker.
    for (const char* name : {"sox", "ffmpeg"}) PlantTool(ToolPath(work, name), marker);
    for (const char* folder : {"sonvale-run-", "sonvale-run-000000"}) {
        QDir().mkpath(work + u'/' + QLatin1String(folder));
        PlantTool(work + u'/' + QLatin1String(folder) + QStringLiteral("/sox"), marker);
    }
    // A snapshot to compare at the end: the failed run must neither add nor remove anything.
    const QStringList before = LeftInWorkFolder(work);

    // The current limit is saved so it can be restored right after the click.
    struct rlimit normal {};
    ::getrlimit(RLIMIT_FSIZE, &normal);
    if (readOnlyFolder) {
        // Read and execute only: nothing can be created in the work folder.
        QFile::setPermissions(work, QFile::ReadOwner | QFile::ExeOwner);
    } else {
        ::signal(SIGXFSZ, SIG_IGN);
        // A 4096-byte soft limit with the hard limit unchanged, so raising it back afterwards is
        // allowed. SIGXFSZ is ignored just above, so going past the limit makes a write fail
        // instead of killing this process.
        const struct rlimit small { 4096, normal.rlim_max };
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ClickStart();
    ::setrlimit(RLIMIT_FSIZE, &normal);
    // The limit (just above) and the permissions are restored before any check, because a failing
    // QCOMPARE returns at once and would otherwise leave them in place for later tests.
    QFile::setPermissions(work, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // One error report and no message: the run stopped without converting or running a planted
    // tool.
    const auto reports = m_fixture->dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0].text.contains(QStringLiteral("Form1.PushButton2_Click ") + label),
             qPrintable(reports[0].text));
    QVERIFY(Messages().isEmpty());
    QVERIFY(!QFile::exists(marker));
    QVERIFY(!QFile::exists(m_out.filePath(QStringLiteral("t.mp3"))));
    QCOMPARE(LeftInWorkFolder(work), before);
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QVERIFY(!m_fixture->form->IsConverting());
}

void TestConversionRun::userFilesInWorkFolderNeverTouched() {
    const QString wav = Tone(QStringLiteral("u.wav"), 0.3, {"-r", "16000", "-c", "1", "-b", "16"});
    const QString work = m_fixture->work.path();
    const QString marker = m_audio.filePath(QStringLiteral("planted-tool-ran"));
    // User files that share the tools' names, plus notes, sit in the work folder. Their names and
    // contents must match exactly after the run.
    for (const char* name : {"sox", "ffmpeg", "bat.bat"}) PlantTool(ToolPath(work, name), marker);
    WriteFile(ToolPath(work, "out.txt"), "my notes");
    QHash<QString, QByteArray> before;
    for (const QString& name : LeftInWorkFolder(work)) before[name] = Hash(work + u'/' + name);

    Add(wav);
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("Same bit rate as input file"));
    ClickStart();
    QCOMPARE(Messages(), QStringList{"Done."});
    // 16 kHz mono PCM probes as 256 kb/s.
    QCOMPARE(DescribeAudio(m_out.filePath(QStringLiteral("u.mp3"))).bitrateKbps, 256);
    QVERIFY(!QFile::exists(marker));
    QHash<QString, QByteArray> after;
    for (const QString& name : LeftInWorkFolder(work)) after[name] = Hash(work + u'/' + name);
    QCOMPARE(after, before);
}

void TestConversionRun::twoRunsAtOnceWithOneWorkFolder() {
    QStringList firstSources;
    for (int i = 0; i < 3; ++i) firstSources << Tone(QStringLiteral("first%1.wav").arg(i), 0.5);
    const QString secondSource = Tone(QStringLiteral("second.wav"), 0.5);
    for (const QString& source : firstSources) Add(source);
    SetOutputFolder(m_out.path());

    // A second window of its own, converting into the same work folder while
    // the first one's converter runs.
    FormFixture other;
    // TEMP points at the first window's work folder before the second window opens, so both runs
    // share one work folder.
    qputenv("TEMP", QFile::encodeName(m_fixture->work.path()));
    other.Open();
    other.form->ListView1().Append(secondSource);
    other.Find<QLineEdit>("Text1")->setText(m_out.path());
    bool secondRan = false;
    // A zero timer fires once ClickStart's wait turns the event loop, so the first run is already
    // under way; secondRan records that.
    QTimer::singleShot(0, this, [&] {
        secondRan = m_fixture->form->IsConverting();
        other.form->PushButton2_Click();
    });
    ClickStart();
    // The second run may end later than the first, so it is waited for too.
    QTRY_VERIFY_WITH_TIMEOUT(!other.form->IsConverting(), 120000);

    QVERIFY(secondRan);
    QCOMPARE(other.dialogs.OfKind(QStringLiteral("message")).value(0).text,
             QStringLiteral("Done."));
    QCOMPARE(Messages(), QStringList{"Done."});
    for (const char* name : {"first0.mp3", "first1.mp3", "first2.mp3", "second.mp3"})
        QCOMPARE(DescribeAudio(m_out.filePath(QLatin1String(name))).sampleRate, 48000);
    // The shared folder ends empty, and both runs said "Done.", so neither removed the other's
    // files too early.
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
}

void TestConversionRun::terminationSignalStopsEverything_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
    QTest::newRow("SIGQUIT") << SIGQUIT;
    QTest::newRow("SIGPIPE") << SIGPIPE;
}

void TestConversionRun::terminationSignalStopsEverything() {
    QFETCH(int, signalNumber);
    const QString wav = m_audio.filePath(QStringLiteral("long.wav"));
    // 1800 s of 8 kHz mono 8-bit silence is 14.4 million sample bytes, enough to keep the
    // converter busy while the signal is sent.
    QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    QProcess program;
    program.setProcessEnvironment(RunnerEnvironment());
    // The runner takes the output folder and then a source, and converts in its own process.
    program.start(QStringLiteral(SONVALE_WINDOW_RUNNER), {m_out.path(), wav});
    QVERIFY(program.waitForStarted());
    // Waits until a partial output exists and holds bytes, meaning the converter is really
    // writing.
    QTRY_VERIFY_WITH_TIMEOUT(
        !PartialOutputs(m_out.path()).isEmpty() &&
            QFileInfo(m_out.filePath(PartialOutputs(m_out.path())[0])).size() > 0,
        20000);
    // The converter is seen naming the source before the signal is sent.
    QVERIFY(!ProcessesMentioning(wav).isEmpty());

    ::kill(static_cast<pid_t>(program.processId()), signalNumber);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    // A normal exit with code 128 plus the signal number (SIGTERM 15 gives 143) shows the program
    // caught the signal and ended itself. The checks after it show it stopped the converter and
    // cleaned both folders first.
    QCOMPARE(program.exitCode(), 128 + signalNumber);
    QCOMPARE(ProcessesMentioning(wav), QList<int>());
    QCOMPARE(LeftInWorkFolder(m_out.path()), QStringList());
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
}

// Unlike the signals above, the kill here cannot be caught, so no cleanup runs in the program
// itself.
void TestConversionRun::killedProgramTakesConverterAlong() {
    // Long enough that the converter, left alone, would still be at work
    // when it is looked for.
    const QString wav = m_audio.filePath(QStringLiteral("long.wav"));
    QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    QProcess program;
    program.setProcessEnvironment(RunnerEnvironment());
    program.start(QStringLiteral(SONVALE_WINDOW_RUNNER), {m_out.path(), wav});
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!PartialOutputs(m_out.path()).isEmpty(), 20000);
    QTRY_VERIFY(!ProcessesMentioning(wav).isEmpty());
    program.kill();
    QVERIFY(program.waitForFinished(20000));
    // The converter dies with the program; nothing stands under the result's name.
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesMentioning(wav), QList<int>(), 2000);
    // With the converter gone, nothing ever appears under the final name.
    QVERIFY(!QFile::exists(m_out.filePath(QStringLiteral("long.mp3"))));
}

void TestConversionRun::pipeSourceNamedWithoutWaiting() {
    const QString pipe = m_audio.filePath(QStringLiteral("pipe.wav"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString wav = Tone(QStringLiteral("after.wav"), 0.3);
    Add(pipe);
    Add(wav);
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("Same bit rate as input file"));
    QElapsedTimer timer;
    timer.start();
    ClickStart();
    QVERIFY(timer.elapsed() < 20000);
    QCOMPARE(Messages(),
             QStringList{QStringLiteral(
                             "Done.\n\n1 file(s) could not be converted:\n%1 (not a regular file)")
                             .arg(pipe)});
    QVERIFY(QFileInfo(m_out.filePath(QStringLiteral("after.mp3"))).size() > 0);
    // Only the regular file after it was converted; the pipe is reported as not a regular file.
    QVERIFY(!QFile::exists(m_out.filePath(QStringLiteral("pipe.mp3"))));
}

void TestConversionRun::sourceSwappedForAPipeAfterItsChecks_data() {
    QTest::addColumn<int>("closes");
    // Rows swap the file after its 1st to 4th close, reaching each check the window makes before
    // converting.
    for (int closes = 1; closes <= 4; ++closes) QTest::addRow("at close %d", closes) << closes;
}

// The window probes, measures and converts the file it checked: a pipe put
// at its name afterwards is never opened, so the run ends on its own.
void TestConversionRun::sourceSwappedForAPipeAfterItsChecks() {
    QFETCH(int, closes);
    const QString stem = QStringLiteral("take%1").arg(closes);
    const QString wav = Tone(stem + QStringLiteral(".wav"), 0.6);
    const QByteArray checked = FileBytes(wav);
    const QString moved = m_audio.filePath(stem + QStringLiteral("-moved.wav"));
    Add(wav);
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("Same bit rate as input file"));
    // At the chosen close, the lambda moves the checked file aside and leaves a pipe at its name.
    SwapAtClose swapper(wav, closes, [&] {
        ::rename(QFile::encodeName(wav).constData(), QFile::encodeName(moved).constData());
        ::mkfifo(QFile::encodeName(wav).constData(), 0600);
    });
    QElapsedTimer timer;
    timer.start();
    ClickStart();
    QVERIFY(timer.elapsed() < 20000);
    const QStringList messages = Messages();
    QCOMPARE(messages.size(), 1);
    const QString result = m_out.filePath(stem + QStringLiteral(".mp3"));
    // Either outcome passes: the checked audio converted at its full 0.6 s, or a reported failure
    // with no result.
    if (messages[0] == QStringLiteral("Done.")) {
        // The file it checked, as long as it was.
        const std::optional<double> seconds = SecondsOf(result);
        QVERIFY(seconds && qAbs(*seconds - 0.6) < 0.08);
    } else {
        QVERIFY2(messages[0].startsWith(
                     QStringLiteral("Done.\n\n1 file(s) could not be converted:\n%1 (").arg(wav)),
                 qPrintable(messages[0]));
        QVERIFY(!QFile::exists(result));
    }
    // The file that was checked keeps its bytes, wherever it now lives.
    QCOMPARE(FileBytes(swapper.Swapped() ? moved : wav), checked);
    QCOMPARE(PartialOutputs(m_out.path()), QStringList());
}

void TestConversionRun::hostileNamesConvertedWithoutRunningAnything() {
    // Names with spaces, quotes, command substitution, a semicolon and a newline; the folder holds
    // one as well. Any shell reading them would create a pwned file.
    const QStringList names{
        QStringLiteral("a  b.wav"),
        QStringLiteral("it's \"q\".wav"),
        QStringLiteral("$(touch pwned1).wav"),
        QStringLiteral("`touch pwned2`.wav"),
        QStringLiteral("x; touch pwned3.wav"),
        QStringLiteral("nl\ntouch pwned4.wav"),
    };
    const QString folder = m_audio.filePath(QStringLiteral("hostile dir $(touch pwned5)"));
    QVERIFY(QDir().mkpath(folder));
    for (const QString& name : names) {
        QVERIFY(MakeTone(folder + u'/' + name, {"-r", "16000", "-c", "1", "-b", "16"}, 0.2));
        Add(folder + u'/' + name);
    }
    // Results go beside the sources, into the hostile folder itself.
    m_fixture->Find<QRadioButton>("Option2")->click();
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("Same bit rate as input file"));
    // Once probed (16 kHz mono PCM is 256 kb/s), once at a fixed rate.
    ClickStart();
    for (const QString& name : names) {
        const QString mp3 =
            folder + u'/' + QString(name).replace(QStringLiteral(".wav"), QStringLiteral(".mp3"));
        QCOMPARE(DescribeAudio(mp3).bitrateKbps, 256);
    }
    SetRate(QStringLiteral("64 kbps"));
    ClickStart();
    QCOMPARE(Messages(), (QStringList{"Done.", "Done."}));
    for (const QString& name : names) {
        const QString mp3 =
            folder + u'/' + QString(name).replace(QStringLiteral(".wav"), QStringLiteral(".mp3"));
        QCOMPARE(DescribeAudio(mp3).bitrateKbps, 64);
    }
    // Four places a stray touch could land, including the current directory.
    for (const QString& place :
         {folder, m_audio.path(), m_fixture->work.path(), QDir::currentPath()})
        QVERIFY(QDir(place).entryList({QStringLiteral("pwned*")}, QDir::AllEntries).isEmpty());
}

void TestConversionRun::secondClickDuringRunIgnored() {
    for (int i = 0; i < 2; ++i) {
        const QString wav = m_audio.filePath(QStringLiteral("c%1.wav").arg(i));
        QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2"}, 0.5));
        Add(wav);
    }
    SetOutputFolder(m_out.path());
    bool convertingAtSecondClick = false;
    // The nested click runs while the first run is going; the single "Done." shows it started
    // nothing.
    QTimer::singleShot(0, this, [&] {
        convertingAtSecondClick = m_fixture->form->IsConverting();
        ClickStart();
    });
    ClickStart();
    QVERIFY(convertingAtSecondClick);
    QCOMPARE(Messages(), QStringList{"Done."});
}

void TestConversionRun::entriesRemovedDuringRunAreSkipped() {
    for (int i = 0; i < 3; ++i) {
        const QString wav = m_audio.filePath(QStringLiteral("r%1.wav").arg(i));
        QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2"}, 0.3));
        Add(wav);
    }
    SetOutputFolder(m_out.path());
    // As a folder scan ending during a run can allow: the list empties.
    QTimer::singleShot(0, this, [&] { m_fixture->form->ListView1().ClearAll(); });
    ClickStart();
    QCOMPARE(Messages(), QStringList{"Done."});
    QCOMPARE(QDir(m_out.path()).entryList(QDir::Files).size(), 1);
}

void TestConversionRun::closingDuringRunStopsToolAndDeletesPartialOutput() {
    const QString wav = m_audio.filePath(QStringLiteral("long.wav"));
    QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    Add(wav);
    SetOutputFolder(m_out.path());
    m_fixture->form->show();
    bool outputBeingWritten = false;
    QTimer closer;
    // Polls every 50 ms and closes the window only once the partial output has bytes.
    connect(&closer, &QTimer::timeout, this, [&] {
        const QStringList partial = PartialOutputs(m_out.path());
        if (!partial.isEmpty() && QFileInfo(m_out.filePath(partial[0])).size() > 0) {
            outputBeingWritten = true;
            closer.stop();
            m_fixture->form->close();
        }
    });
    closer.start(50);
    QElapsedTimer timer;
    timer.start();
    ClickStart();
    QVERIFY(outputBeingWritten);
    QVERIFY2(timer.elapsed() < 30000, "the run did not end at once");
    // Neither the partial output nor any other file is left in the output folder.
    QCOMPARE(LeftInWorkFolder(m_out.path()), QStringList());
    // Closing shows no message.
    QVERIFY(Messages().isEmpty());
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
    QCOMPARE(ProcessesMentioning(wav), QList<int>());
    QVERIFY(!m_fixture->form->IsConverting());
}

void TestConversionRun::escapeStopsTheRunAndSaysWhatItDid() {
    const QString quick = Tone(QStringLiteral("quick.wav"), 0.3);
    const QString wav = m_audio.filePath(QStringLiteral("long.wav"));
    QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    const QString never = Tone(QStringLiteral("never.wav"), 0.3);
    // A short file that finishes, a long one stopped mid-way, and one never reached.
    for (const QString& source : {quick, wav, never}) Add(source);
    SetOutputFolder(m_out.path());
    m_fixture->form->show();
    bool pressed = false;
    QTimer presser;
    connect(&presser, &QTimer::timeout, this, [&] {
        const QStringList partial = PartialOutputs(m_out.path());
        // Partial outputs are hidden names starting with a dot and the source's stem, so this
        // waits for the long file in particular.
        if (!partial.isEmpty() && partial[0].startsWith(QStringLiteral(".long.")) &&
            QFileInfo(m_out.filePath(partial[0])).size() > 0) {
            pressed = true;
            presser.stop();
            // Escape pressed on a control reaches the window.
            QTest::keyClick(m_fixture->Find<QComboBox>("Combo1"), Qt::Key_Escape);
        }
    });
    presser.start(50);
    ClickStart();
    QVERIFY(pressed);

    const auto messages = m_fixture->dialogs.OfKind(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    // Where the finished file is, then the file given up: once listed as a
    // failure, and the converted one not at all.
    QVERIFY2(messages[0].text.startsWith(
                 QStringLiteral("Stopped.\n\n1 file(s) converted:\n%1 \u2192 quick.mp3\n\n"
                                "1 file(s) stopped:\n%2")
                     .arg(quick, wav)),
             qPrintable(messages[0].text));
    QVERIFY(messages[0].details.contains(QStringLiteral("1 file(s) not started:\n") + never));
    // Escape leaves the window open, unlike closing it.
    QVERIFY(m_fixture->form->isVisible());
    QCOMPARE(QDir(m_out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"quick.mp3"});
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
    QCOMPARE(ProcessesMentioning(wav), QList<int>());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QCOMPARE(m_fixture->form->ProgressBar1().Caption(), QStringLiteral("Progress Bar"));
}

void TestConversionRun::escapeBeforeTheFirstFileNamesEveryFile() {
    const QString first = Tone(QStringLiteral("first.wav"), 0.3);
    const QString second = Tone(QStringLiteral("second.wav"), 0.3);
    Add(first);
    Add(second);
    SetOutputFolder(m_out.path());
    m_fixture->form->show();
    // Pressed before the window has had its turn: the first file is asked
    // for and not yet handed over.
    QTest::mouseClick(m_fixture->Find<QPushButton>("PushButton2"), Qt::LeftButton);
    QVERIFY(m_fixture->form->IsConverting());
    QTest::keyClick(m_fixture->Find<QComboBox>("Combo1"), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!m_fixture->form->IsConverting(), 20000);

    const auto messages = m_fixture->dialogs.OfKind(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].details.contains(
                 QStringLiteral("2 file(s) not started:\n%1\n%2").arg(first, second)),
             qPrintable(messages[0].details));
    QCOMPARE(QDir(m_out.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
}

void TestConversionRun::cutRecordingNotedInDone() {
    const QString cut = m_audio.filePath(QStringLiteral("stopped.wav"));
    // A WAVE holding 3 s of audio whose header promises 10 s.
    QVERIFY(MakeCutWave(cut, 3, 10, false));
    Add(cut);
    SetOutputFolder(m_out.path());
    ClickStart();
    const auto messages = m_fixture->dialogs.OfKind(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].details,
             QStringLiteral("1 note(s) on converted files:\n%1: converted what the file holds: "
                            "3.0 of the 10.0 s its header promises")
                 .arg(cut));
    QVERIFY(qAbs(DescribeAudio(m_out.filePath(QStringLiteral("stopped.mp3"))).seconds - 3) < 0.1);
}

void TestConversionRun::clippedFileConvertedQuieterAndNotedInDone() {
    // A square wave at full scale overshoots when it is resampled to 48 kHz.
    const QString loud = m_audio.filePath(QStringLiteral("loud.wav"));
    QCOMPARE(RunTool(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", "-b", "16", loud,
                                             "synth", "1", "square", "1000", "gain", "-n", "-0.1"}),
             0);
    // The same loud file is converted twice outside the window, plainly and guarded, and SoX's
    // report of each is captured. This shows that plain clips, that guarded does not, and gives
    // the numbers for the expected note.
    QByteArray plainSaid;
    QCOMPARE(
        RunTool(QStringLiteral("sox"),
                SoxArguments(loud, ConverterTarget{}, m_audio.filePath(QStringLiteral("a.mp3"))),
                &plainSaid),
        0);
    ConverterTarget guarded;
    guarded.guardedAgainstClipping = true;
    QByteArray guardedSaid;
    const QString quieter = m_audio.filePath(QStringLiteral("b.mp3"));
    QCOMPARE(RunTool(QStringLiteral("sox"), SoxArguments(loud, guarded, quieter), &guardedSaid), 0);
    QVERIFY(SoxClippedSamples(plainSaid) > 0);
    QCOMPARE(SoxClippedSamples(guardedSaid), quint64(0));
    Add(loud);
    SetOutputFolder(m_out.path());
    ClickStart();
    const auto messages = m_fixture->dialogs.OfKind(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].details, QStringLiteral("1 note(s) on converted files:\n%1: %2")
                                      .arg(loud, QuieterNote(SoxClippedSamples(plainSaid),
                                                             SoxGuardCut(guardedSaid), 0)));
    // The quieter conversion's bytes behind its Info frame, and nothing else
    // left behind.
    QVERIFY(WithoutInfoFrame(FileBytes(m_out.filePath(QStringLiteral("loud.mp3")))) ==
            FileBytes(quieter));
    QCOMPARE(QDir(m_out.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("loud.mp3")});
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
}

void TestConversionRun::workFolderOfSomeoneElseGivesWay() {
    const QString wav = m_audio.filePath(QStringLiteral("w.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1"}, 0.1));
    Add(wav);
    SetOutputFolder(m_out.path());
    QTemporaryDir temp;
    QTemporaryDir runtime;
    // The old value is kept. isNull tells "unset" apart from "set but empty", so either can be
    // restored.
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("TEMP");
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // A link planted where our private work folder would be.
    const QString planted = temp.filePath(QStringLiteral("sonvale-%1").arg(::getuid()));
    QVERIFY(QFile::link(m_out.path(), planted));
    ClickStart();
    qunsetenv("TMPDIR");
    if (oldRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", oldRuntime);
    // The tools ran from the runtime folder instead, and nothing stayed there.
    QCOMPARE(m_fixture->dialogs.OfKind(QStringLiteral("error")).size(), 0);
    QCOMPARE(Messages(), QStringList{"Done."});
    // Only the result is in the output folder, so nothing was written through the planted link.
    QCOMPARE(LeftInWorkFolder(m_out.path()), QStringList{"w.mp3"});
    QCOMPARE(LeftInWorkFolder(runtime.path()), QStringList());
    // The link still points where it did; it was neither followed for writing nor replaced.
    QCOMPARE(QFileInfo(planted).symLinkTarget(), m_out.path());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QVERIFY(!m_fixture->form->IsConverting());
}

void TestConversionRun::doneMessageListsFailures() {
    QCOMPARE(SummarizeRun(QStringLiteral("Done."), {}).text, QStringLiteral("Done."));
    QCOMPARE(SummarizeRun(QStringLiteral("Done."), {}).details, QString());
    QList<FileResult> results;
    for (int i = 0; i < 13; ++i) {
        results.append({QStringLiteral("/m/%1.wav").arg(i),
                        {},
                        FileStatus::Failed,
                        QStringLiteral("not found")});
        results.append({QStringLiteral("/r/%1/a.wav").arg(i),
                        QStringLiteral("/o/a (%1).mp3").arg(i + 2), FileStatus::Renamed});
        results.append({QStringLiteral("/c/%1.wav").arg(i), QStringLiteral("/o/%1.mp3").arg(i),
                        FileStatus::Converted});
    }
    const RunSummary summary = SummarizeRun(QStringLiteral("Done."), results, 10);
    const QStringList lines = summary.text.split(u'\n');
    QCOMPARE(
        lines.mid(0, 4),
        (QStringList{"Done.", "", "13 file(s) could not be converted:", "/m/0.wav (not found)"}));
    QCOMPARE(lines[12], QStringLiteral("/m/9.wav (not found)"));
    QCOMPARE(lines[13], QStringLiteral("... and 3 more"));
    QCOMPARE(lines[14], QString());
    QCOMPARE(lines[15],
             QStringLiteral("13 result(s) saved under a new name, as the name was taken:"));
    QCOMPARE(lines[16], QStringLiteral("/r/0/a.wav \u2192 a (2).mp3"));
    QCOMPARE(lines.last(), QStringLiteral("... and 3 more"));
    QCOMPARE(lines.size(), 27);
    // The details hold every line, cut nowhere, for copying.
    const QStringList details = summary.details.split(u'\n');
    // 29 lines: each failure header and all 13 failures, a blank line, then the renamed header and
    // all 13 renamed results. "Done." itself is not repeated.
    QCOMPARE(details.size(), 1 + 13 + 1 + 1 + 13);
    QVERIFY(details.contains(QStringLiteral("/m/12.wav (not found)")));
    // The renamed names follow i + 2, so entry 12 is a (14).mp3.
    QVERIFY(details.contains(QStringLiteral("/r/12/a.wav \u2192 a (14).mp3")));
    QVERIFY(!summary.details.contains(QStringLiteral("more")));
    // Renamed results alone still begin with "Done." on a line of its own.
    QVERIFY(SummarizeRun(QStringLiteral("Done."), results.mid(1, 1))
                .text.startsWith(QStringLiteral("Done.\n\n1 result(s)")));
    // A note on a converted file goes into the details only.
    FileResult noted{QStringLiteral("/c/n.wav"), QStringLiteral("/o/n.mp3"), FileStatus::Converted};
    noted.notes << QStringLiteral("the picture (20.0 MB) was left out");
    const RunSummary withNote = SummarizeRun(QStringLiteral("Done."), {noted});
    QCOMPARE(withNote.text, QStringLiteral("Done."));
    QCOMPARE(withNote.details, QStringLiteral("1 note(s) on converted files:\n"
                                              "/c/n.wav: the picture (20.0 MB) was left out"));
    // "Done." names no converted file; "Stopped." tells where each went.
    QVERIFY(!summary.text.contains(QStringLiteral("file(s) converted:")));
    // Under "Stopped." with the last argument true, converted files are listed with where they
    // went.
    const RunSummary stopped = SummarizeRun(QStringLiteral("Stopped."), results, 10, true);
    QVERIFY2(stopped.text.contains(QStringLiteral("13 file(s) converted:\n/c/0.wav \u2192 0.mp3")),
             qPrintable(stopped.text));
    QVERIFY(stopped.details.contains(QStringLiteral("/c/12.wav \u2192 12.mp3")));
}

void TestConversionRun::barAbove100ShowsFull() {
    CaptionedProgressBar& bar = m_fixture->form->ProgressBar1();
    // The value shown stops at 100 while FloatingValue keeps 190. The caption's "%" is shown as
    // written.
    bar.SetFloatingValue(190);
    QCOMPARE(bar.FloatingValue(), 190.0);
    QCOMPARE(bar.value(), 100);
    bar.SetCaption(QStringLiteral("Processing: 100% mix.wav"));
    QCOMPARE(bar.text(), QStringLiteral("Processing: 100% mix.wav"));
}

void TestConversionRun::filesAtOnceReadFromSettings_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("processors");
    QTest::addColumn<int>("expected");
    // Only a plain positive whole number is taken as is, even above the processor count. Zero,
    // signs, fractions, spaces, words and a number too large for an int all fall back to the
    // processor count, or to 1 when none is known.
    QTest::newRow("one") << "1" << 8 << 1;
    QTest::newRow("more than processors") << "12" << 2 << 12;
    QTest::newRow("absent") << "" << 6 << 6;
    QTest::newRow("zero") << "0" << 4 << 4;
    QTest::newRow("negative") << "-3" << 4 << 4;
    QTest::newRow("signed") << "+3" << 4 << 4;
    QTest::newRow("fraction") << "2.5" << 4 << 4;
    QTest::newRow("blank around") << " 3" << 4 << 4;
    QTest::newRow("words") << "three" << 4 << 4;
    QTest::newRow("too large") << "99999999999" << 4 << 4;
    QTest::newRow("no processors known") << "x" << 0 << 1;
}

void TestConversionRun::filesAtOnceReadFromSettings() {
    QFETCH(QString, stored);
    QFETCH(int, processors);
    QFETCH(int, expected);
    QCOMPARE(FilesAtOnceFrom(stored, processors), expected);
    // The stored text reaches the run as the settings file holds it.
    m_fixture->settings.Write(QLatin1String(kFilesAtOnceKey), stored);
    // The same value arrives through the settings store, read against the processors really
    // present.
    QCOMPARE(FilesAtOnce(m_fixture->settings), FilesAtOnceFrom(stored, ProcessorsAvailable()));
}

void TestConversionRun::severalFilesConvertAtOnce_data() {
    QTest::addColumn<int>("filesAtOnce");
    QTest::newRow("2 at once") << 2;
    QTest::newRow("3 at once") << 3;
}

void TestConversionRun::severalFilesConvertAtOnce() {
    QFETCH(int, filesAtOnce);
    // One more file than slots, so that a file starts as another ends.
    QStringList sources;
    // One more source than slots, each 5 s longer than the last (40, 45, 50…), so a file must wait
    // for a slot to free.
    for (int i = 0; i <= filesAtOnce; ++i)
        sources << Tone(QStringLiteral("at-once-%1.wav").arg(i), 40 + 5 * i);
    for (const QString& source : sources) Add(source);
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("128 kbps"));
    m_fixture->SetFilesAtOnce(filesAtOnce);
    int mostAtOnce = 0;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this,
            [&] { mostAtOnce = std::max(mostAtOnce, SourcesInTools(sources)); });
    // Sampled every 5 ms. The most seen at once must equal filesAtOnce: the limit is reached and
    // never passed.
    watcher.start(5);
    QSignalSpy values(&m_fixture->form->ProgressBar1(), &CaptionedProgressBar::ValueWritten);
    QSignalSpy captions(&m_fixture->form->ProgressBar1(), &CaptionedProgressBar::CaptionWritten);
    ClickStart();
    watcher.stop();

    QCOMPARE(Messages(), QStringList{"Done."});
    QCOMPARE(mostAtOnce, filesAtOnce);
    // The bar takes each file's share as it starts, in list order.
    const int count = static_cast<int>(sources.size());
    QList<double> written;
    for (const auto& args : values) written << args.at(0).toDouble();
    // One value per file as it starts, then 0. For 4 files that is 25, 50, 75, 100, 0.
    QCOMPARE(written.size(), count + 1);
    for (int i = 1; i <= count; ++i)
        QVERIFY2(qFuzzyCompare(written[i - 1], 100.0 * i / count),
                 qPrintable(QString::number(written[i - 1])));
    QCOMPARE(written.last(), 0.0);
    // Each file's name as it starts; the converter's wait puts a name back
    // when it ends, which is no new file.
    QStringList processing;
    for (const auto& args : captions) {
        const QString caption = args.at(0).toString();
        // Wait captions and repeats of the same name are dropped, leaving each file's start once.
        if (caption.startsWith(QStringLiteral("Processing: ")) &&
            !caption.contains(QStringLiteral("Please wait")) &&
            (processing.isEmpty() || processing.last() != caption))
            processing << caption;
    }
    QStringList expected;
    for (const QString& source : sources)
        expected << QStringLiteral("Processing: ") + QFileInfo(source).fileName();
    QCOMPARE(processing, expected);
    for (int i = 0; i < count; ++i) {
        const AudioFacts facts =
            DescribeAudio(m_out.filePath(QStringLiteral("at-once-%1.mp3").arg(i)));
        QCOMPARE(facts.bitrateKbps, 128);
        QVERIFY2(qAbs(facts.seconds - (40 + 5 * i)) < 0.1,
                 qPrintable(QString::number(facts.seconds)));
    }
    QCOMPARE(QDir(m_out.path()).entryList(QDir::Files | QDir::Hidden).size(), count);
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QCOMPARE(m_fixture->form->ProgressBar1().Caption(), QStringLiteral("Progress Bar"));
}

void TestConversionRun::probedRatesStayWithTheirFiles_data() {
    QTest::addColumn<int>("filesAtOnce");
    QTest::newRow("1 at once") << 1;
    QTest::newRow("2 at once") << 2;
    QTest::newRow("3 at once") << 3;
}

void TestConversionRun::probedRatesStayWithTheirFiles() {
    QFETCH(int, filesAtOnce);
    // Sources of three rates, probed side by side: a probe that read
    // another's command file or output would give its file the wrong rate.
    const QList<int> rates{64, 192, 96, 160};
    QStringList sources;
    for (int i = 0; i < rates.size(); ++i) {
        const QString mp3 = m_audio.filePath(QStringLiteral("rate-%1.mp3").arg(i));
        QCOMPARE(RunTool(QStringLiteral("sox"), {Tone(QStringLiteral("rate-%1.wav").arg(i), 0.5),
                                                 "-C", QString::number(rates[i]), mp3}),
                 0);
        sources << mp3;
    }
    FormFixture slow(DelayedStart(300));
    slow.Open();
    slow.SetFilesAtOnce(filesAtOnce);
    for (const QString& source : sources) slow.form->ListView1().Append(source);
    slow.Find<QLineEdit>("Text1")->setText(m_out.path());
    auto* combo = slow.Find<QComboBox>("Combo1");
    combo->setCurrentIndex(combo->findText(QStringLiteral("Same bit rate as input file")));
    QSignalSpy captions(&slow.form->ProgressBar1(), &CaptionedProgressBar::CaptionWritten);
    slow.ConvertAndWait();

    QCOMPARE(slow.dialogs.OfKind(QStringLiteral("message")).value(0).text, QStringLiteral("Done."));
    QVERIFY(slow.dialogs.OfKind(QStringLiteral("error")).isEmpty());
    for (int i = 0; i < rates.size(); ++i)
        QCOMPARE(DescribeAudio(m_out.filePath(QStringLiteral("rate-%1.mp3").arg(i))).bitrateKbps,
                 rates[i]);
    // The probe's count shows while it runs, from 1.
    bool probeCounted = false;
    for (const auto& args : captions)
        probeCounted |= args.at(0).toString() == QStringLiteral("Please wait.. 1");
    QVERIFY(probeCounted);
    QCOMPARE(LeftInWorkFolder(slow.work.path()), QStringList());
}

void TestConversionRun::stoppingStopsEveryFileAtOnce_data() {
    QTest::addColumn<int>("filesAtOnce");
    QTest::addColumn<bool>("closeWindow");
    QTest::newRow("2 at once, Escape") << 2 << false;
    QTest::newRow("3 at once, Escape") << 3 << false;
    QTest::newRow("2 at once, closing") << 2 << true;
    QTest::newRow("3 at once, closing") << 3 << true;
}

void TestConversionRun::stoppingStopsEveryFileAtOnce() {
    QFETCH(int, filesAtOnce);
    QFETCH(bool, closeWindow);
    QStringList running;
    // One long silence per slot, plus a short file that can never get a slot before the stop.
    for (int i = 0; i < filesAtOnce; ++i) {
        const QString wav = m_audio.filePath(QStringLiteral("long-%1.wav").arg(i));
        QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
        running << wav;
    }
    const QString never = Tone(QStringLiteral("never.wav"), 0.3);
    for (const QString& source : running) Add(source);
    Add(never);
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("128 kbps"));
    m_fixture->SetFilesAtOnce(filesAtOnce);
    m_fixture->form->show();
    QSignalSpy captions(&m_fixture->form->ProgressBar1(), &CaptionedProgressBar::CaptionWritten);
    const QString lastName = QFileInfo(running.last()).fileName();
    // The converter's wait shows from its 50th round, for the file started last.
    bool stopped = false;
    int toolsAtStop = 0;
    QTimer stopper;
    // Waiting for "Please wait" means every slot has its long file under a tool when the stop
    // comes.
    connect(&stopper, &QTimer::timeout, this, [&] {
        if (!m_fixture->form->ProgressBar1().Caption().contains(QStringLiteral("Please wait")))
            return;
        stopped = true;
        stopper.stop();
        toolsAtStop = SourcesInTools(running);
        if (closeWindow)
            m_fixture->form->close();
        else
            QTest::keyClick(m_fixture->Find<QComboBox>("Combo1"), Qt::Key_Escape);
    });
    stopper.start(50);
    QElapsedTimer timer;
    timer.start();
    ClickStart();
    QVERIFY(stopped);
    QVERIFY2(timer.elapsed() < 60000, "the run did not end at once");
    // Every running source was in a tool at the moment of the stop.
    QCOMPARE(toolsAtStop, filesAtOnce);

    QStringList waiting;
    for (const auto& args : captions)
        if (args.at(0).toString().contains(QStringLiteral("Please wait")))
            waiting << args.at(0).toString();
    // The first wait caption counts from 0 and names the file started last; the later ones name it
    // too.
    QCOMPARE(waiting.value(0), QStringLiteral("Processing: %1, Please wait.. 0").arg(lastName));
    for (const QString& caption : waiting)
        QVERIFY2(caption.startsWith(QStringLiteral("Processing: %1, ").arg(lastName)),
                 qPrintable(caption));

    const auto messages = m_fixture->dialogs.OfKind(QStringLiteral("message"));
    // Closing shows no message. Escape shows one naming each running file as stopped and the short
    // one as not started.
    if (closeWindow) {
        QVERIFY(messages.isEmpty());
    } else {
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].text, QStringLiteral("Stopped.\n\n%1 file(s) stopped:\n%2\n\n"
                                                  "1 file(s) not started:\n%3")
                                       .arg(filesAtOnce)
                                       .arg(running.join(u'\n'), never));
        QVERIFY(m_fixture->form->isVisible());
    }
    // No tool is still at work on any source, and the output folder holds nothing at all, not even
    // hidden partial files.
    QCOMPARE(SourcesInTools(running + QStringList{never}), 0);
    QCOMPARE(QDir(m_out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(LeftInWorkFolder(m_fixture->work.path()), QStringList());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QCOMPARE(m_fixture->form->ProgressBar1().Caption(), QStringLiteral("Progress Bar"));
    QVERIFY(!m_fixture->form->IsConverting());
}

QTEST_MAIN(TestConversionRun)
#include "tst_conversionrun.moc"

/*
 * Drives whole conversions through the form as a user would: a FormFixture opens the form, tests
 * add paths to ListView1, set the folder in Text1 and the rate in Combo1, and click PushButton2.
 * The run ends before ClickStart returns, yet events are still processed during it, which the
 * timer-driven tests rely on to act mid-run. Results are read back from the dialogs the fixture
 * records, from the produced mp3 files via DescribeAudio, from signals spied on the progress bar,
 * and from the fixture's work folder, which must be left without deployed tools. init gives each
 * test a fresh form and an empty output folder, and cleanup undoes both.
 */
#include <unistd.h>

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/captionedprogressbar.h"
#include "app/joblistview.h"
#include "convert/conversionrun.h"
#include "convert/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/formfixture.h"
#include "support/testhelpers.h"

namespace {

// SHA-256 of the whole file, used to prove a file's bytes did not change; a file that cannot be
// opened gives an empty array.
QByteArray Hash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Lists which entries of kToolTable still exist in the folder; the tests expect none once a run
// has ended or been stopped.
QStringList ToolsLeft(const QString& folder) {
    QStringList left;
    for (const ToolFile& tool : kToolTable)
        if (QFileInfo::exists(ToolPath(folder, tool.fileName))) left << tool.fileName;
    return left;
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
    void sourceNeverOverwritten();
    void failedConversionsReportedNotCalledDone();
    void hostileNamesConvertedWithoutRunningAnything();
    void secondClickDuringRunIgnored();
    void entriesRemovedDuringRunAreSkipped();
    void closingDuringRunStopsToolAndDeletesPartialOutput();
    void workFolderOfSomeoneElseStopsTheRun();
    void doneMessageListsFailures();
    void barAbove100ShowsFull();

  private:
    // Appends straight to the list view, without going through any file dialog.
    void Add(const QString& path) { m_fixture->form->ListView1().Append(path); }
    void SetOutputFolder(const QString& folder) {
        m_fixture->Find<QLineEdit>("Text1")->setText(folder);
    }
    void SetRate(const QString& text) {
        auto* combo = m_fixture->Find<QComboBox>("Combo1");
        // findText gives -1 for an unknown label, and setCurrentIndex(-1) leaves no item chosen
        // instead of failing, so the labels used must match the combo's items exactly.
        combo->setCurrentIndex(combo->findText(text));
    }
    void ClickStart() {
        QTest::mouseClick(m_fixture->Find<QPushButton>("PushButton2"), Qt::LeftButton);
    }
    // Collects the texts of only the dialogs the fixture recorded as kind message, in the order
    // they were shown; error reports are read separately with OfKind("error").
    QStringList Messages() const {
        QStringList texts;
        for (const auto& shown : m_fixture->dialogs.OfKind(QStringLiteral("message")))
            texts << shown.text;
        return texts;
    }

    std::unique_ptr<FormFixture> m_fixture;
    // The source audio folder lives for the whole test case, while m_out is emptied and recreated
    // around each test.
    QTemporaryDir m_audio;
    QTemporaryDir m_out;
};

void TestConversionRun::init() {
    m_fixture = std::make_unique<FormFixture>();
    m_fixture->Open();
    // QTemporaryDir::remove deletes the folder, so it is made again at the same path to start each
    // test empty.
    m_out.remove();
    QVERIFY(QDir().mkpath(m_out.path()));
}

void TestConversionRun::cleanup() {
    m_fixture.reset();
    QDir(m_out.path()).removeRecursively();
}

void TestConversionRun::emptyListRefused() {
    ClickStart();
    const auto shown = m_fixture->dialogs.shown;
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, QStringLiteral("No files added."));
    QCOMPARE(shown[0].title, QStringLiteral("Sonvale"));
    // The refusal comes before anything is deployed, so the work folder stays empty.
    QVERIFY(QDir(m_fixture->work.path()).isEmpty());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QVERIFY(!m_fixture->form->IsConverting());
}

void TestConversionRun::missingFolderRefused_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("besideOriginal");
    QTest::newRow("empty") << "" << false;
    // Even with Option2 (beside the original), an empty folder field is refused, although no
    // output would go there.
    QTest::newRow("empty, beside original") << "" << true;
    // FILE is replaced below by the source's own path, which is a file and not a folder.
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
    // Three sources differing in sample rate, channels and sample size; all must come out as 48
    // kHz stereo mp3 at the chosen 192 kb/s.
    const QList<Source> sources{
        {"music.wav", {"-r", "44100", "-c", "2", "-b", "16"}, 1.0},
        {"speech.wav", {"-r", "22050", "-c", "1", "-b", "8"}, 0.7},
        {"studio.wav", {"-r", "48000", "-c", "2", "-b", "24"}, 0.5},
    };
    for (const Source& s : sources) {
        QVERIFY(MakeTone(m_audio.filePath(QLatin1String(s.name)), s.format, s.seconds));
        Add(m_audio.filePath(QLatin1String(s.name)));
    }
    // The trailing '/' must not lead to a doubled separator in the output paths.
    SetOutputFolder(m_out.path() + u'/');
    SetRate(QStringLiteral("192 kbps"));
    QSignalSpy values(&m_fixture->form->ProgressBar1(), &CaptionedProgressBar::ValueWritten);
    QSignalSpy captions(&m_fixture->form->ProgressBar1(), &CaptionedProgressBar::CaptionWritten);
    ClickStart();

    QCOMPARE(Messages(), QStringList{"Done."});
    for (const Source& s : sources) {
        const QString mp3 = m_out.filePath(QString::fromLatin1(s.name).replace(".wav", ".mp3"));
        const AudioFacts facts = DescribeAudio(mp3);
        QCOMPARE(facts.codec, QStringLiteral("mp3"));
        QCOMPARE(facts.sampleRate, 48000);
        QCOMPARE(facts.channels, 2);
        QCOMPARE(facts.bitrateKbps, 192);
        QVERIFY2(qAbs(facts.seconds - s.seconds) < 0.1, qPrintable(QString::number(facts.seconds)));
    }
    QList<double> written;
    for (const auto& args : values) written << args.at(0).toDouble();
    // One value is written per finished file (100/3, 200/3 and then 100 for three files), plus a
    // final 0 when the bar is reset after the run.
    QCOMPARE(written.size(), 4);
    QVERIFY(qFuzzyCompare(written[0], 100.0 / 3));
    QVERIFY(qFuzzyCompare(written[1], 200.0 / 3));
    QCOMPARE(written[2], 100.0);
    QCOMPARE(written[3], 0.0);
    // The captions are searched for the middle file's name, which shows that the caption names a
    // file while that file is processed.
    bool sawProcessing = false;
    for (const auto& args : captions)
        sawProcessing |= args.at(0).toString() == QStringLiteral("Processing: speech.wav");
    QVERIFY(sawProcessing);
    // After the run the caption is back to its idle text.
    QCOMPARE(m_fixture->form->ProgressBar1().Caption(), QStringLiteral("Progress Bar"));
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QVERIFY(ToolsLeft(m_fixture->work.path()).isEmpty());
    QVERIFY(!m_fixture->form->IsConverting());
    // The list is not changed by a run.
    QCOMPARE(m_fixture->form->ListView1().Count(), 3);
}

void TestConversionRun::sameBitRateAsInputProbesSource() {
    const QString wav = m_audio.filePath(QStringLiteral("p.wav"));
    const QString mp3 = m_audio.filePath(QStringLiteral("p128.mp3"));
    QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2"}, 1));
    // Makes a 128 kb/s mp3 with SoX directly, so that the probe has a known rate to find.
    QCOMPARE(RunTool(QStringLiteral("sox"), {wav, "-C", "128", mp3}), 0);
    Add(mp3);
    SetOutputFolder(m_out.path());
    // This choice makes the run probe the source first; the output must then carry the probed 128
    // kb/s.
    SetRate(QStringLiteral("Same bit rate as input file"));
    ClickStart();
    QCOMPARE(Messages(), QStringList{"Done."});
    const AudioFacts facts = DescribeAudio(m_out.filePath(QStringLiteral("p128.mp3")));
    QCOMPARE(facts.bitrateKbps, 128);
    QCOMPARE(facts.sampleRate, 48000);
    QVERIFY(ToolsLeft(m_fixture->work.path()).isEmpty());
    // Probing leaves no bat.bat behind in the work folder.
    QVERIFY(!QFile::exists(ToolPath(m_fixture->work.path(), "bat.bat")));
}

void TestConversionRun::sourceNeverOverwritten() {
    const QString wav = m_audio.filePath(QStringLiteral("s.wav"));
    const QString mp3 = m_out.filePath(QStringLiteral("self.mp3"));
    QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2"}, 0.5));
    QCOMPARE(RunTool(QStringLiteral("sox"), {wav, "-C", "64", mp3}), 0);
    const QByteArray before = Hash(mp3);
    // The same file under another spelling: through a linked folder.
    const QString linked = m_audio.filePath(QStringLiteral("linked"));
    QVERIFY(QFile::link(m_out.path(), linked));

    // Both entries name the same existing mp3, the second through the link; beside the original,
    // the output for either would be that very file.
    Add(mp3);
    Add(linked + QStringLiteral("/self.mp3"));
    m_fixture->Find<QRadioButton>("Option2")->click();
    SetOutputFolder(m_out.path());
    ClickStart();
    // A second run uses the chosen folder, which is the file's own folder, so the output again
    // coincides with the source.
    m_fixture->Find<QRadioButton>("Option1")->click();
    ClickStart();

    // After both runs, the source's bytes are unchanged.
    QCOMPARE(Hash(mp3), before);
    const QStringList messages = Messages();
    QCOMPARE(messages.size(), 2);
    for (const QString& message : messages) {
        // In each run, both entries are listed as failures instead of being written over.
        QVERIFY(message.startsWith(QStringLiteral("Done.\n\n2 file(s) could not be converted:")));
        QVERIFY(message.contains(mp3));
    }
}

void TestConversionRun::failedConversionsReportedNotCalledDone() {
    const QString good = m_audio.filePath(QStringLiteral("good.wav"));
    const QString bad = m_audio.filePath(QStringLiteral("bad.wav"));
    QVERIFY(MakeTone(good, {"-r", "44100", "-c", "2"}, 0.3));
    WriteFile(bad, "this is not audio\n");
    Add(bad);
    Add(good);
    // A path that was never created stands for a file that is gone by the time of the run.
    Add(m_audio.filePath(QStringLiteral("vanished.wav")));
    SetOutputFolder(m_out.path());
    ClickStart();
    // Failures are listed in list order, and the good file between them is converted without being
    // mentioned.
    QCOMPARE(Messages(),
             QStringList{QStringLiteral("Done.\n\n2 file(s) could not be converted:\n") + bad +
                         u'\n' + m_audio.filePath(QStringLiteral("vanished.wav"))});
    QVERIFY(QFileInfo(m_out.filePath(QStringLiteral("good.mp3"))).size() > 0);
    QVERIFY(!QFile::exists(m_out.filePath(QStringLiteral("bad.mp3"))));
    QVERIFY(!QFile::exists(m_out.filePath(QStringLiteral("vanished.mp3"))));
}

void TestConversionRun::hostileNamesConvertedWithoutRunningAnything() {
    const QStringList names{
        QStringLiteral("a  b.wav"),
        QStringLiteral("it's \"q\".wav"),
        QStringLiteral("$(touch pwned1).wav"),
        QStringLiteral("`touch pwned2`.wav"),
        QStringLiteral("x; touch pwned3.wav"),
        QStringLiteral("nl\ntouch pwned4.wav"),
    };
    // Even the folder name holds shell syntax, so the whole path and not only the file name is
    // under test.
    const QString folder = m_audio.filePath(QStringLiteral("hostile dir $(touch pwned5)"));
    QVERIFY(QDir().mkpath(folder));
    for (const QString& name : names) {
        QVERIFY(MakeTone(folder + u'/' + name, {"-r", "16000", "-c", "1", "-b", "16"}, 0.2));
        Add(folder + u'/' + name);
    }
    m_fixture->Find<QRadioButton>("Option2")->click();
    SetOutputFolder(m_out.path());
    SetRate(QStringLiteral("Same bit rate as input file"));
    // Once probed (16 kHz mono PCM is 256 kb/s), once at a fixed rate.
    ClickStart();
    for (const QString& name : names) {
        const QString mp3 =
            folder + u'/' + QString(name).replace(QStringLiteral(".wav"), QStringLiteral(".mp3"));
        // Probed rate: 16000 Hz mono 16-bit is 16000 × 16 = 256000 b/s, read as 256 kb/s.
        QCOMPARE(DescribeAudio(mp3).bitrateKbps, 256);
    }
    SetRate(QStringLiteral("64 kbps"));
    ClickStart();
    // Both runs end with a plain Done., so no name caused a failure.
    QCOMPARE(Messages(), (QStringList{"Done.", "Done."}));
    for (const QString& name : names) {
        const QString mp3 =
            folder + u'/' + QString(name).replace(QStringLiteral(".wav"), QStringLiteral(".mp3"));
        QCOMPARE(DescribeAudio(mp3).bitrateKbps, 64);
    }
    // No command embedded in a name ran in any folder a shell could have used as its working
    // folder.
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
    // The timer fires from the event loop while the first click's run is still going, so the
    // second click lands mid-run.
    QTimer::singleShot(0, this, [&] {
        convertingAtSecondClick = m_fixture->form->IsConverting();
        ClickStart();
    });
    ClickStart();
    // The flag proves the second click really came during a conversion; the single Done. shows
    // that click started no second run.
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
    // Exactly one mp3 results and Done. lists no failures, so the entries cleared mid-run were
    // skipped rather than reported.
    QCOMPARE(QDir(m_out.path()).entryList(QDir::Files).size(), 1);
}

void TestConversionRun::closingDuringRunStopsToolAndDeletesPartialOutput() {
    const QString wav = m_audio.filePath(QStringLiteral("long.wav"));
    // 900 seconds of audio, long enough that the close arrives while the mp3 is still being
    // written.
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 900));
    Add(wav);
    SetOutputFolder(m_out.path());
    m_fixture->form->show();
    const QString mp3 = m_out.filePath(QStringLiteral("long.mp3"));
    bool outputBeingWritten = false;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        // Polls every 50 ms and closes the form only once the output has started to grow, so the
        // stop hits the tool mid-write.
        if (QFileInfo(mp3).size() > 0) {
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
    // The run must end within 30 s of the click.
    QVERIFY2(timer.elapsed() < 30000, "the run did not end at once");
    // The partial mp3 is deleted, no message is shown, and no tools are left in the work folder.
    QVERIFY(!QFile::exists(mp3));
    QVERIFY(Messages().isEmpty());
    QVERIFY(ToolsLeft(m_fixture->work.path()).isEmpty());
    QVERIFY(!m_fixture->form->IsConverting());
}

void TestConversionRun::workFolderOfSomeoneElseStopsTheRun() {
    const QString wav = m_audio.filePath(QStringLiteral("w.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1"}, 0.1));
    Add(wav);
    SetOutputFolder(m_out.path());
    QTemporaryDir temp;
    // With TEMP unset and TMPDIR pointing at a fresh folder, the work folder is expected there
    // under a name holding the user id.
    qunsetenv("TEMP");
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    // A link planted where our private work folder would be.
    QVERIFY(QFile::link(m_out.path(), temp.filePath(QStringLiteral("sonvale-%1").arg(::getuid()))));
    // The run must stop on the planted link with one error report and no message.
    ClickStart();
    qunsetenv("TMPDIR");
    const auto reports = m_fixture->dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports[0].text.contains(QStringLiteral("belongs to another user")));
    QVERIFY(reports[0].text.contains(QStringLiteral("Form1.PushButton2_Click at line 104")));
    QVERIFY(Messages().isEmpty());
    // Nothing was deployed through the link into m_out.
    QVERIFY(ToolsLeft(m_out.path()).isEmpty());
    QCOMPARE(m_fixture->form->Pointer(), WindowPointer::Default);
    QVERIFY(!m_fixture->form->IsConverting());
}

void TestConversionRun::doneMessageListsFailures() {
    // With no failures, the message is just Done.
    QCOMPARE(DoneMessage({}), QStringLiteral("Done."));
    QStringList many;
    for (int i = 0; i < 13; ++i) many << QStringLiteral("/m/%1.wav").arg(i);
    // With a limit of 10, thirteen failures list /m/0.wav through /m/9.wav and end with "... and 3
    // more".
    const QString message = DoneMessage(many, 10);
    QVERIFY(message.startsWith(
        QStringLiteral("Done.\n\n13 file(s) could not be converted:\n/m/0.wav\n")));
    QVERIFY(message.contains(QStringLiteral("/m/9.wav")));
    QVERIFY(!message.contains(QStringLiteral("/m/10.wav")));
    QVERIFY(message.endsWith(QStringLiteral("... and 3 more")));
}

void TestConversionRun::barAbove100ShowsFull() {
    CaptionedProgressBar& bar = m_fixture->form->ProgressBar1();
    // The bar keeps 190 as its own value, while the underlying QProgressBar value is held at 100
    // so the bar shows full.
    bar.SetValue(190);
    QCOMPARE(bar.Value(), 190.0);
    QCOMPARE(bar.value(), 100);
    // A percent sign in the caption is shown as written rather than expanded as a progress-bar
    // format.
    bar.SetCaption(QStringLiteral("Processing: 100% mix.wav"));
    QCOMPARE(bar.text(), QStringLiteral("Processing: 100% mix.wav"));
}

QTEST_MAIN(TestConversionRun)
#include "tst_conversionrun.moc"

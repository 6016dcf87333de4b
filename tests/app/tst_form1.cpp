// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "app/appearance.h"
#include "app/captionedprogressbar.h"
#include "app/joblistview.h"
#include "app/qtuserdialogs.h"
#include "base/settingsstore.h"
#include "support/formfixture.h"
#include "support/testhelpers.h"

namespace {

// Tests of the main window, each built on a FormFixture that holds a settings store, scripted
// dialogs that record what they show, a program folder and a random draw, and that opens the form
// on request. init makes a new fixture before every test function and cleanup destroys it
// afterwards, so values written to the store before Open are what start-up reads, and nothing
// carries from one test to the next. The tests check start-up state, what user actions write back
// to the store, pointer changes, rendered backgrounds, tab order, focus drawing and accessibility.
// Data-driven tests pair a _data function that fills columns with a body that fetches one row per
// run.
QByteArray BuiltFile(const char* name) {
    return FileBytes(QStringLiteral(SONVALE_BUILD_DIR "/") + QLatin1String(name));
}

// Sends a button-less mouse move at (2,2) inside the widget straight to it. sendEvent delivers
// synchronously, so a pointer check on the next line already sees the form's reaction.
void MoveOver(QWidget* widget) {
    QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

}  // namespace

// QtTest runs each private slot as a test function, and calls init before and cleanup after each
// one, including once per data row.
class TestForm1 : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void firstStartWithEmptyStore();
    void controlsAtTheirPlaces();
    void storedBitrateSelected();
    void storedOptions_data();
    void storedOptions();
    void unconvertibleOptionReportedOnce();
    void typedFolderWrittenPerKeystroke();
    void saveOptionClicksWriteBothKeys();
    void bitrateChoiceNeverStored();
    void applicationTitle_data();
    void applicationTitle();
    void siteVisitOnlyForSeven_data();
    void siteVisitOnlyForSeven();
    void backgroundsAsRendered_data();
    void backgroundsAsRendered();
    void handCursorFileReadWithHotSpot();
    void pointerTable();
    void opensCentredOnTheScreen();
    void unreadablePointerFileReportedAtItsStep();
    void rootHomeGivesOneSeparator();
    void typedMissingNameListedAndNamedByTheRun();
    void tabOrderFollowsTheWindow_data();
    void tabOrderFollowsTheWindow();
    void commandsStartFromTheKeyboard();
    void keyboardFocusIsVisible_data();
    void keyboardFocusIsVisible();
    void optionSelectedAnyWayIsStored_data();
    void optionSelectedAnyWayIsStored();
    void startUpWritesNoOptionBack();
    void progressCaptionReachesAssistiveTechnology();

  private:
    // Owns the form, store and dialogs for one test function; cleanup resets it so the window is
    // destroyed before the next test starts.
    std::unique_ptr<FormFixture> m_fixture;
};

void TestForm1::init() { m_fixture = std::make_unique<FormFixture>(); }

void TestForm1::cleanup() { m_fixture.reset(); }

// With an empty store the form must fall back to its designed defaults and also write the desktop
// folder back to the store. The read's "-" default would show up if that write were missing.
void TestForm1::firstStartWithEmptyStore() {
    Form1& form = m_fixture->Open();
    QCOMPARE(form.windowTitle(), QStringLiteral("Sonvale"));
    QVERIFY(!form.windowIcon().isNull());
    QCOMPARE(form.ApplicationTitle(), QStringLiteral("Sonvale"));
    const QString desktop = DesktopFolder();
    QVERIFY(desktop.endsWith(u'/'));
    QCOMPARE(m_fixture->Find<QLineEdit>("Text1")->text(), desktop);
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Text1"), QStringLiteral("-")), desktop);
    auto* combo = m_fixture->Find<QComboBox>("Combo1");
    // 23 entries: nineteen fixed rates at indexes 0 to 18, then the four VBR presets.
    QCOMPARE(combo->count(), 23);
    QCOMPARE(combo->itemText(0), QStringLiteral("Same bit rate as input file"));
    QCOMPARE(combo->itemText(18), QStringLiteral("8 kbps"));
    // The VBR presets come after every entry of old, which keep their places.
    QCOMPARE(combo->itemText(19), QStringLiteral("VBR V0 (about 245 kbps)"));
    QCOMPARE(combo->itemText(20), QStringLiteral("VBR V2 (about 190 kbps)"));
    QCOMPARE(combo->itemText(21), QStringLiteral("VBR V4 (about 165 kbps)"));
    QCOMPARE(combo->itemText(22), QStringLiteral("VBR V6 (about 115 kbps)"));
    // Index 7 ("128 kbps") is the default when nothing is stored.
    QCOMPARE(combo->currentIndex(), 7);
    QCOMPARE(combo->currentText(), QStringLiteral("128 kbps"));
    QVERIFY(m_fixture->Find<QRadioButton>("Option1")->isChecked());
    QVERIFY(!m_fixture->Find<QRadioButton>("Option2")->isChecked());
    QVERIFY(m_fixture->Find<QGroupBox>("Frame1")->isEnabled());
    QCOMPARE(form.ListView1().headerItem()->text(0), QStringLiteral(" WAV File(s)"));
    QCOMPARE(form.ProgressBar1().text(), QStringLiteral("Progress Bar"));
    // A clean start must raise no dialog of any kind.
    QVERIFY(m_fixture->dialogs.shown.isEmpty());
    QVERIFY(!form.HasCustomPointer());
}

// Geometry is compared exactly, so moving or resizing any control in the layout breaks this test.
void TestForm1::controlsAtTheirPlaces() {
    Form1& form = m_fixture->Open();
    QCOMPARE(form.size(), QSize(536, 507));
    struct Place {
        const char* name;
        const char* text;
        QRect rect;
    };
    const QList<Place> places{
        {"PushButton1", "Add WAV File(s)", {8, 183, 256, 27}},
        {"PushButton3", "Add All WAV File(s) In Folder", {272, 183, 256, 27}},
        {"PushButton8", "Clear List", {8, 217, 256, 27}},
        {"PushButton9", "Load Sample/Example Files", {272, 217, 256, 27}},
        {"PushButton4", "...", {400, 20, 40, 23}},
        {"PushButton2", "Start Converting", {8, 437, 520, 27}},
    };
    for (const Place& place : places) {
        auto* button = m_fixture->Find<QPushButton>(place.name);
        QVERIFY2(button, place.name);
        QCOMPARE(button->text(), QLatin1String(place.text));
        QCOMPARE(button->geometry(), place.rect);
        // Every command button uses a bold 11.25 point font.
        QCOMPARE(button->font().pointSizeF(), 11.25);
        QVERIFY(button->font().bold());
    }
    QCOMPARE(m_fixture->Find<QGroupBox>("Frame3")->title(), QStringLiteral("Kilobits Per Second"));
    QCOMPARE(m_fixture->Find<QGroupBox>("Frame4")->title(), QStringLiteral("Save Option"));
    QCOMPARE(m_fixture->Find<QRadioButton>("Option1")->text(),
             QStringLiteral("Save results to this folder:"));
    QCOMPARE(m_fixture->Find<QRadioButton>("Option2")->text(),
             QStringLiteral("Save results in folder of original file"));
    QCOMPARE(m_fixture->Find<QWidget>("ProgressBar1")->geometry(), QRect(8, 472, 520, 27));
    // Text1 sits inside Frame1, so disabling the frame also disables the box; storedOptions relies
    // on this.
    QCOMPARE(m_fixture->Find<QWidget>("Text1")->parentWidget()->objectName(),
             QStringLiteral("Frame1"));
}

// The stored kbps text is matched against the list entries: "64 kbps" selects index 11 and the VBR
// V2 preset index 20. Both passes share one store, and each writes before it calls Open.
void TestForm1::storedBitrateSelected() {
    for (const auto& [stored, index] : {std::pair{QStringLiteral("64 kbps"), 11},
                                        std::pair{QStringLiteral("VBR V2 (about 190 kbps)"), 20}}) {
        m_fixture->settings.Write(QStringLiteral("kbps"), stored);
        m_fixture->Open();
        QCOMPARE(m_fixture->Find<QComboBox>("Combo1")->currentIndex(), index);
    }
}

// Option values are read as booleans from either words or digits. When both keys are true, Option2
// ends up checked, because the radio buttons are exclusive and Option2 is applied second.
void TestForm1::storedOptions_data() {
    QTest::addColumn<QString>("option1");
    QTest::addColumn<QString>("option2");
    QTest::addColumn<bool>("selected1");
    QTest::addColumn<bool>("selected2");
    QTest::newRow("beside original") << "False"
                                     << "True" << false << true;
    QTest::newRow("both true, the later wins") << "True"
                                               << "True" << false << true;
    QTest::newRow("both false") << "False"
                                << "False" << false << false;
    QTest::newRow("numbers") << "1"
                             << "0" << true << false;
}

// Frame1 and Text1 are enabled exactly when Option1 ends up checked, including the row where
// neither option is checked.
void TestForm1::storedOptions() {
    QFETCH(QString, option1);
    QFETCH(QString, option2);
    QFETCH(bool, selected1);
    QFETCH(bool, selected2);
    m_fixture->settings.Write(QStringLiteral("Option1"), option1);
    m_fixture->settings.Write(QStringLiteral("Option2"), option2);
    m_fixture->Open();
    QCOMPARE(m_fixture->Find<QRadioButton>("Option1")->isChecked(), selected1);
    QCOMPARE(m_fixture->Find<QRadioButton>("Option2")->isChecked(), selected2);
    QCOMPARE(m_fixture->Find<QGroupBox>("Frame1")->isEnabled(), selected1);
    QCOMPARE(m_fixture->Find<QWidget>("Text1")->isEnabled(), selected1);
    QVERIFY(m_fixture->dialogs.shown.isEmpty());
}

// A value that cannot be read as a boolean raises one error dialog naming the start-up step. The
// remaining start-up steps still run, which the default combo index shows.
void TestForm1::unconvertibleOptionReportedOnce() {
    m_fixture->settings.Write(QStringLiteral("Option1"), QStringLiteral("perhaps"));
    m_fixture->Open();
    const auto reports = m_fixture->dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports[0].text.contains(
        QStringLiteral("in Sonvale2021/08/31.Form1.Form_Load at line 178\r\r")));
    // The option keeps its designed state and start-up went on.
    QVERIFY(m_fixture->Find<QRadioButton>("Option1")->isChecked());
    QVERIFY(m_fixture->Find<QGroupBox>("Frame1")->isEnabled());
    QCOMPARE(m_fixture->Find<QComboBox>("Combo1")->currentIndex(), 7);
}

// Each keystroke stores the whole current text, not just the final value. Clearing stores an empty
// string, so the read returns empty instead of the "-" default.
void TestForm1::typedFolderWrittenPerKeystroke() {
    m_fixture->Open();
    auto* text = m_fixture->Find<QLineEdit>("Text1");
    text->clear();
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Text1"), QStringLiteral("-")), QString());
    const QString typed = QStringLiteral("/music");
    for (int i = 0; i < typed.size(); ++i) {
        QTest::keyClick(text, typed[i].toLatin1());
        QCOMPARE(m_fixture->settings.Read(QStringLiteral("Text1"), QStringLiteral("-")),
                 typed.left(i + 1));
    }
    // Destroying only the form keeps the same store, so the reopened form shows what was written
    // while typing.
    m_fixture->form.reset();
    m_fixture->Open();
    QCOMPARE(m_fixture->Find<QLineEdit>("Text1")->text(), typed);
}

// Clicking either option writes both keys as the words "True" and "False" and switches Frame1 to
// match.
void TestForm1::saveOptionClicksWriteBothKeys() {
    m_fixture->Open();
    QTest::mouseClick(m_fixture->Find<QRadioButton>("Option2"), Qt::LeftButton);
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option1"), QString()),
             QStringLiteral("False"));
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option2"), QString()),
             QStringLiteral("True"));
    QVERIFY(!m_fixture->Find<QGroupBox>("Frame1")->isEnabled());
    QTest::mouseClick(m_fixture->Find<QRadioButton>("Option1"), Qt::LeftButton);
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option1"), QString()),
             QStringLiteral("True"));
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option2"), QString()),
             QStringLiteral("False"));
    QVERIFY(m_fixture->Find<QGroupBox>("Frame1")->isEnabled());
}

// Changing the rate writes nothing; the "none" default shows that the kbps key is still absent.
void TestForm1::bitrateChoiceNeverStored() {
    m_fixture->Open();
    m_fixture->Find<QComboBox>("Combo1")->setCurrentIndex(2);
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("kbps"), QStringLiteral("none")),
             QStringLiteral("none"));
}

// Each row traces cutting at the last blank. A name with no blank stays whole. A name with one or
// more blanks is cut at least once, even when it is short. The long name goes 55 → 44 → 41 → 33
// characters and stops there, so the length that fits is at least 33 and below 41.
void TestForm1::applicationTitle_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::newRow("no blank") << "Sonvale"
                              << "Sonvale";
    QTest::newRow("cut once even when short") << "Sonvale Audio Converter"
                                              << "Sonvale Audio";
    QTest::newRow("cut until it fits") << "Sonvale Audio Converter For Large Batches Of Recordings"
                                       << "Sonvale Audio Converter For Large";
}

void TestForm1::applicationTitle() {
    QFETCH(QString, name);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitleOf(name), title);
}

// The row names give n as the whole part of draw × 100, plus one. For example, 0.0699 gives 7 and
// 0.07 gives 8. Only draws from 0.06 up to, but not including, 0.07 open the site.
void TestForm1::siteVisitOnlyForSeven_data() {
    QTest::addColumn<double>("draw");
    QTest::addColumn<bool>("opens");
    QTest::newRow("n=6") << 0.055 << false;
    QTest::newRow("n=7") << 0.06 << true;
    QTest::newRow("n=7 upper") << 0.0699 << true;
    QTest::newRow("n=8") << 0.07 << false;
    QTest::newRow("n=1") << 0.0 << false;
    QTest::newRow("n=100") << 0.999 << false;
}

// The draw passed to Open replaces the random value used at start-up. An "open" dialog records the
// address it would visit.
void TestForm1::siteVisitOnlyForSeven() {
    QFETCH(double, draw);
    QFETCH(bool, opens);
    m_fixture->Open(draw);
    const auto opened = m_fixture->dialogs.OfKind(QStringLiteral("open"));
    QCOMPARE(opened.size(), opens ? 1 : 0);
    if (opens) QVERIFY(opened[0].text.startsWith(QStringLiteral("https://")));
}

// Runs the same probes with and without the skin file in the program folder.
void TestForm1::backgroundsAsRendered_data() {
    QTest::addColumn<bool>("skin");
    QTest::newRow("without the skin: white") << false;
    QTest::newRow("with the skin: button face") << true;
}

// Copying x/o.cjs into the program folder before Open makes the form load a style sheet with
// QPushButton rules. Without the file, no such sheet is set.
void TestForm1::backgroundsAsRendered() {
    QFETCH(bool, skin);
    if (skin)
        WriteFile(m_fixture->program.filePath(QStringLiteral("x/o.cjs")), BuiltFile("x/o.cjs"));
    Form1& form = m_fixture->Open();
    form.show();
    const QColor expected = skin ? ButtonFaceColour() : QColor(Qt::white);
    // Guarantees the two expected colours differ; otherwise the skin row could pass for the wrong
    // reason.
    QVERIFY(ButtonFaceColour() != QColor(Qt::white));
    QCOMPARE(form.styleSheet().contains(QStringLiteral("QPushButton")), skin);
    const QImage window = form.grab().toImage();
    // Places where only the background shows: beside each option's caption,
    // inside each frame around its controls, and the window's own margins.
    const QList<std::pair<const char*, QPoint>> probes{
        {"Form1", {3, 3}},     {"Form1", {532, 250}}, {"Frame3", {260, 50}},
        {"Frame4", {505, 60}}, {"Frame1", {448, 30}}, {"Option1", {236, 8}},
        {"Option2", {236, 8}}, {"Option1", {236, 2}}, {"Option2", {236, 14}},
    };
    for (const auto& [name, at] : probes) {
        QWidget* control = QLatin1String(name) == QLatin1String("Form1")
                               ? static_cast<QWidget*>(&form)
                               : m_fixture->Find<QWidget>(name);
        const QPoint inWindow = control->mapTo(&form, at);
        // grab() returns an image in device pixels, so widget coordinates are scaled by the device
        // pixel ratio before reading a pixel.
        const QColor shown = window.pixelColor(inWindow * window.devicePixelRatio());
        // The style's frame panel may tint its inside by a shade or two; a
        // grey block (the button colour) is more than ten shades away.
        const bool same = qAbs(shown.red() - expected.red()) <= 4 &&
                          qAbs(shown.green() - expected.green()) <= 4 &&
                          qAbs(shown.blue() - expected.blue()) <= 4;
        // On failure, the message names the probe, its point and both colours as hex.
        QVERIFY2(same, qPrintable(QStringLiteral("%1 at %2,%3 shows %4, not %5")
                                      .arg(QLatin1String(name))
                                      .arg(at.x())
                                      .arg(at.y())
                                      .arg(shown.name(), expected.name())));
    }
    QVERIFY(m_fixture->dialogs.shown.isEmpty());
}

// CursorHotSpot parses cursor bytes and returns no value for an icon file or arbitrary text. The
// hand cursor's hot spot is (11,2), and LoadCursorFile keeps it with a 32×32 image.
void TestForm1::handCursorFileReadWithHotSpot() {
    const QByteArray hand = BuiltFile("HAND-M.CUR");
    QCOMPARE(CursorHotSpot(hand).value_or(QPoint(-1, -1)), QPoint(11, 2));
    QVERIFY(!CursorHotSpot(BuiltFile("drag.ico")));  // an icon, not a cursor
    QVERIFY(!CursorHotSpot(QByteArray("not a cursor at all, not at all")));
    const auto cursor = LoadCursorFile(QStringLiteral(SONVALE_BUILD_DIR "/HAND-M.CUR"));
    QVERIFY(cursor);
    QCOMPARE(cursor->hotSpot(), QPoint(11, 2));
    QCOMPARE(cursor->pixmap().size(), QSize(32, 32));

    // Putting the cursor file in the program folder before Open is what makes the form use a
    // custom pointer.
    WriteFile(m_fixture->program.filePath(QStringLiteral("HAND-M.CUR")), hand);
    QVERIFY(m_fixture->Open().HasCustomPointer());
}

// Moving over Frame4 before each button resets the pointer to Default. That way each button's
// switch to Custom is caused by its own move, not left over from the one before.
void TestForm1::pointerTable() {
    Form1& form = m_fixture->Open();
    for (const char* button : {"PushButton1", "PushButton2", "PushButton3", "PushButton4",
                               "PushButton8", "PushButton9"}) {
        MoveOver(m_fixture->Find<QWidget>("Frame4"));
        QCOMPARE(form.Pointer(), WindowPointer::Default);
        MoveOver(m_fixture->Find<QWidget>(button));
        QCOMPARE(form.Pointer(), WindowPointer::Custom);
    }
    // Starting each pass from PushButton1 sets Custom first, so every other control is shown to
    // switch the pointer back to Default.
    for (const char* other :
         {"Frame1", "Frame3", "Frame4", "Option1", "Option2", "Text1", "Form1"}) {
        MoveOver(m_fixture->Find<QWidget>("PushButton1"));
        MoveOver(other == QStringLiteral("Form1") ? static_cast<QWidget*>(&form)
                                                  : m_fixture->Find<QWidget>(other));
        QCOMPARE(form.Pointer(), WindowPointer::Default);
    }
    // The bit-rate list and the bar leave the pointer as it was.
    MoveOver(m_fixture->Find<QWidget>("PushButton1"));
    MoveOver(m_fixture->Find<QWidget>("Combo1"));
    MoveOver(m_fixture->Find<QWidget>("ProgressBar1"));
    QCOMPARE(form.Pointer(), WindowPointer::Custom);
    // The list reacts through its viewport, the widget that actually receives the mouse moves.
    MoveOver(form.ListView1().viewport());
    QCOMPARE(form.Pointer(), WindowPointer::Default);
    // The hourglass stays whatever the mouse passes over.
    form.SetWindowPointer(WindowPointer::Busy);
    for (const char* any : {"PushButton2", "Frame1", "Option2", "Text1"}) {
        MoveOver(m_fixture->Find<QWidget>(any));
        QCOMPARE(form.Pointer(), WindowPointer::Busy);
    }
    MoveOver(form.ListView1().viewport());
    QCOMPARE(form.Pointer(), WindowPointer::Busy);
    QCOMPARE(form.cursor().shape(), Qt::WaitCursor);
}

// The centre of the outer frame, title bar included, must be within one pixel (Manhattan distance)
// of the centre of the available screen area. The window must fit on the screen for that to be
// possible.
void TestForm1::opensCentredOnTheScreen() {
    Form1& form = m_fixture->Open();
    form.show();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY(screen.width() > form.width() && screen.height() > form.height());
    const QPoint offset = form.frameGeometry().center() - screen.center();
    QVERIFY2(offset.manhattanLength() <= 1,
             qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
}

// An unreadable cursor file produces one error report that starts with "Invalid picture" and the
// step that failed. The form keeps the default pointer and start-up continues to the combo
// default.
void TestForm1::unreadablePointerFileReportedAtItsStep() {
    WriteFile(m_fixture->program.filePath(QStringLiteral("HAND-M.CUR")), "not a cursor file");
    Form1& form = m_fixture->Open();
    const auto reports = m_fixture->dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0].text.startsWith(QStringLiteral(
                 "Invalid picture\r\nin Sonvale2021/08/31.Form1.Form_Load at line 106\r\r")),
             qPrintable(reports[0].text));
    QVERIFY(!form.HasCustomPointer());
    // Start-up went on after the report.
    QCOMPARE(m_fixture->Find<QComboBox>("Combo1")->currentIndex(), 7);
}

// With HOME set to "/", the desktop folder must be "/" and not a doubled separator. HOME is
// restored before the compare, because a failing QCOMPARE returns at once and would otherwise
// leave it changed.
void TestForm1::rootHomeGivesOneSeparator() {
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", "/");
    const QString folder = DesktopFolder();
    qputenv("HOME", home);
    QCOMPARE(folder, QStringLiteral("/"));
}

// Builds the form directly instead of through the fixture, so the real file dialog can be swapped
// in. A draw of 0.5 lies outside the band that opens the site.
void TestForm1::typedMissingNameListedAndNamedByTheRun() {
    // The real file dialog; every other question answered from the script.
    struct RealFileDialog : ScriptedDialogs {
        QtUserDialogs real;
        QStringList ChooseFiles(const QString& title, const QString& filter) override {
            return real.ChooseFiles(title, filter);
        }
    };
    // The temporary folder exists but the file inside it is never created, so the chosen name is
    // missing on disk.
    QTemporaryDir folder;
    const QString missing = folder.filePath(QStringLiteral("never recorded.wav"));
    RealFileDialog dialogs;
    Form1 form({.dialogs = dialogs,
                .settings = m_fixture->settings,
                .programFolder = m_fixture->program.path(),
                .random = [] { return 0.5; }});
    // Makes the form the owner of the file dialog, so the dialog is the application's active modal
    // widget while it is open.
    dialogs.real.SetOwner(&form);
    form.show();

    // click() blocks inside the modal dialog's own event loop, so timers are the only way to act
    // on the dialog; they keep firing inside that loop.
    QTimer typist;
    QTimer guard;
    bool typed = false;
    // A dialog that refuses the name puts up a warning while the typist is
    // still at work: the guard closes it, then the file dialog, and the
    // test fails below instead of waiting for ever.
    connect(&guard, &QTimer::timeout, this, [&] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            modal->reject();
    });
    connect(&typist, &QTimer::timeout, this, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The typed flag ensures the name is entered once, even though the timer keeps firing
        // until it is stopped.
        if (!dialog || typed) return;
        // Started only after typing, so it closes modal dialogs that appear after Return, not the
        // file dialog while it is still waiting for input.
        guard.start(200);
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        // Set, not typed key by key: the completer's popup, filled as the
        // folder's listing arrives, would take the Return below.
        name->setText(missing);
        typed = true;
        QTest::keyClick(name, Qt::Key_Return);
    });
    typist.start(20);
    // Returns only after the file dialog has closed, either accepted by Return or rejected by the
    // guard.
    form.findChild<QPushButton*>(QStringLiteral("PushButton1"))->click();
    typist.stop();
    guard.stop();
    QVERIFY(typed);
    // The missing file is still added to the list, under the full path that was typed.
    QCOMPARE(Texts(form.ListView1()), QStringList{missing});

    form.findChild<QLineEdit*>(QStringLiteral("Text1"))->setText(folder.path());
    form.PushButton2_Click();
    // QTRY_VERIFY keeps processing events until the conversion run ends or its timeout runs out.
    QTRY_VERIFY(!form.IsConverting());
    // value(0) returns an empty entry when no message was shown, so a missing message fails the
    // compare instead of reading past the list.
    QCOMPARE(
        dialogs.OfKind(QStringLiteral("message")).value(0).text,
        QStringLiteral("Done.\n\n1 file(s) could not be converted:\n%1 (not found)").arg(missing));
}

// Each order starts and ends at ListView1, which shows that Tab wraps round the whole window.
void TestForm1::tabOrderFollowsTheWindow_data() {
    QTest::addColumn<bool>("besideOriginal");
    QTest::addColumn<QStringList>("order");
    // The two options are one stop, the selected one; the arrows move
    // between them.
    QTest::newRow("save to a folder")
        << false << QStringList{"ListView1",   "PushButton1", "PushButton3", "PushButton8",
                                "PushButton9", "Combo1",      "Option1",     "Text1",
                                "PushButton4", "PushButton2", "ListView1"};
    // The folder box and its button are off while results go beside their sources.
    QTest::newRow("beside the original")
        << true
        << QStringList{"ListView1", "PushButton1", "PushButton3", "PushButton8", "PushButton9",
                       "Combo1",    "Option2",     "PushButton2", "ListView1"};
}

// Tab order is walked from ListView1 with one Tab fewer than the order's length. The stored
// options decide which radio button is the tab stop and whether the folder controls are skipped.
void TestForm1::tabOrderFollowsTheWindow() {
    QFETCH(bool, besideOriginal);
    QFETCH(QStringList, order);
    if (besideOriginal)
        m_fixture->settings.Write(QStringLiteral("Option1"), QStringLiteral("False"));
    if (besideOriginal)
        m_fixture->settings.Write(QStringLiteral("Option2"), QStringLiteral("True"));
    Form1& form = m_fixture->Open();
    form.show();
    form.activateWindow();
    // Keyboard events reach only the active window, so the test waits for activation before
    // pressing Tab.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.ListView1().setFocus(Qt::TabFocusReason);
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (int i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, order);
}

// Drives Clear List, Start Converting and the rate list with Tab, Space and the arrow keys only.
void TestForm1::commandsStartFromTheKeyboard() {
    Form1& form = m_fixture->Open();
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.ListView1().Append(QStringLiteral("/a.wav"));
    // Presses Tab at most twelve times, enough for one pass round the window, so a control that is
    // never reached fails the check instead of looping for ever.
    auto tabTo = [](const char* name) {
        for (int i = 0; i < 12 && QApplication::focusWidget()->objectName() != QLatin1String(name);
             ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        return QApplication::focusWidget()->objectName() == QLatin1String(name);
    };
    form.ListView1().setFocus(Qt::TabFocusReason);
    QVERIFY(tabTo("PushButton8"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Space on Clear List empties the list that held one entry.
    QCOMPARE(form.ListView1().Count(), 0);
    QVERIFY(tabTo("PushButton2"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // With an empty list, starting reports "No files added." instead of converting.
    QCOMPARE(m_fixture->dialogs.OfKind(QStringLiteral("message")).value(0).text,
             QStringLiteral("No files added."));
    // The rate from the keyboard too.
    QVERIFY(tabTo("Combo1"));
    // Down moves from the default index 7 ("128 kbps") to index 8.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QCOMPARE(m_fixture->Find<QComboBox>("Combo1")->currentText(), QStringLiteral("112 kbps"));
}

// Builds fourteen rows, every control with and without the skin, named like "plain, Combo1".
void TestForm1::keyboardFocusIsVisible_data() {
    QTest::addColumn<bool>("skin");
    QTest::addColumn<QString>("control");
    for (bool skin : {false, true}) {
        for (const char* name : {"ListView1", "PushButton1", "PushButton4", "Option1", "Combo1",
                                 "Text1", "PushButton2"})
            QTest::addRow("%s, %s", skin ? "skin" : "plain", name)
                << skin << QString::fromLatin1(name);
    }
}

void TestForm1::keyboardFocusIsVisible() {
    QFETCH(bool, skin);
    QFETCH(QString, control);
    if (skin)
        WriteFile(m_fixture->program.filePath(QStringLiteral("x/o.cjs")), BuiltFile("x/o.cjs"));
    Form1& form = m_fixture->Open();
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QWidget* widget = form.findChild<QWidget*>(control);
    // The list shows its focus on its current entry.
    form.ListView1().Append(QStringLiteral("/recordings/take 1.wav"));
    form.ListView1().setCurrentItem(form.ListView1().topLevelItem(0));
    form.ListView1().setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 12 && !widget->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QVERIFY(widget->hasFocus());
    // Compares the control's own rendering with focus and after Tab moves focus away; the two
    // images must differ.
    const QImage focused = widget->grab().toImage();
    QTest::keyClick(widget, Qt::Key_Tab);
    QVERIFY(!widget->hasFocus());
    const QImage unfocused = widget->grab().toImage();
    QVERIFY2(focused != unfocused,
             qPrintable(control + QStringLiteral(" looks the same with focus")));
}

// 0 selects with the mouse, 1 with arrow keys and 2 through the accessible toggle action.
void TestForm1::optionSelectedAnyWayIsStored_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("pointer") << 0;
    QTest::newRow("keyboard") << 1;
    QTest::newRow("assistive technology") << 2;
}

void TestForm1::optionSelectedAnyWayIsStored() {
    QFETCH(int, how);
    Form1& form = m_fixture->Open();
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    auto* option1 = m_fixture->Find<QRadioButton>("Option1");
    auto* option2 = m_fixture->Find<QRadioButton>("Option2");
    auto select = [&](QRadioButton* option) {
        if (how == 0) QTest::mouseClick(option, Qt::LeftButton);
        // Option1 is above Option2, so from the focused other option Up selects Option1 and Down
        // selects Option2.
        if (how == 1) {
            // Arrows move the choice within the group.
            QWidget* other = option == option1 ? option2 : option1;
            other->setFocus(Qt::TabFocusReason);
            QTest::keyClick(other, option == option1 ? Qt::Key_Up : Qt::Key_Down);
        }
        if (how == 2) {
            // Uses the radio button's accessible interface, which must offer the toggle action,
            // the way assistive technology would select it.
            QAccessibleInterface* button = QAccessible::queryAccessibleInterface(option);
            QVERIFY(button && button->actionInterface());
            QVERIFY(button->actionInterface()->actionNames().contains(
                QAccessibleActionInterface::toggleAction()));
            button->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        }
    };
    // Whichever way is used, the selection must write both keys and switch Frame1. Option2 is
    // chosen first because Option1 starts out checked.
    select(option2);
    QVERIFY(option2->isChecked());
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option1"), QString()),
             QStringLiteral("False"));
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option2"), QString()),
             QStringLiteral("True"));
    QVERIFY(!m_fixture->Find<QGroupBox>("Frame1")->isEnabled());
    select(option1);
    QVERIFY(option1->isChecked());
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option1"), QString()),
             QStringLiteral("True"));
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option2"), QString()),
             QStringLiteral("False"));
    QVERIFY(m_fixture->Find<QGroupBox>("Frame1")->isEnabled());
}

// Start-up applies the stored "0" and "1" but must leave them as written, not rewrite them as
// "False" and "True".
void TestForm1::startUpWritesNoOptionBack() {
    m_fixture->settings.Write(QStringLiteral("Option1"), QStringLiteral("0"));
    m_fixture->settings.Write(QStringLiteral("Option2"), QStringLiteral("1"));
    m_fixture->Open();
    QVERIFY(m_fixture->Find<QRadioButton>("Option2")->isChecked());
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option1"), QString()), QStringLiteral("0"));
    QCOMPARE(m_fixture->settings.Read(QStringLiteral("Option2"), QString()), QStringLiteral("1"));
}

// The progress bar's accessible name follows its caption, starting from the designed "Progress
// Bar".
void TestForm1::progressCaptionReachesAssistiveTechnology() {
    Form1& form = m_fixture->Open();
    form.show();
    CaptionedProgressBar& bar = form.ProgressBar1();
    QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(&bar);
    QVERIFY(shown);
    QCOMPARE(shown->role(), QAccessible::ProgressBar);
    QCOMPARE(shown->text(QAccessible::Name), QStringLiteral("Progress Bar"));
    // A value of 100/3 is reported through the value interface and compares as 33 once converted
    // to int.
    bar.SetFloatingValue(100.0 / 3);
    bar.SetCaption(QStringLiteral("Processing: take 3.wav"));
    QCOMPARE(shown->text(QAccessible::Name), QStringLiteral("Processing: take 3.wav"));
    bar.SetCaption(QStringLiteral("Processing: take 3.wav, Please wait.. 12"));
    QCOMPARE(shown->text(QAccessible::Name),
             QStringLiteral("Processing: take 3.wav, Please wait.. 12"));
    QCOMPARE(shown->valueInterface()->currentValue().toInt(), 33);
}

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/form1.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QStandardPaths>
#include <QTime>
#include <array>
#include <cmath>

#include "app/appearance.h"
#include "app/bitratelist.h"
#include "app/captionedprogressbar.h"
#include "app/folderpicker.h"
#include "app/joblistview.h"
#include "app/windowdialogs.h"
#include "base/guardedroutine.h"
#include "base/pathhelpers.h"
#include "base/settingsstore.h"
#include "base/terminationsignals.h"
#include "base/throttledyield.h"
#include "joblist/folderscan.h"
#include "samples/samplefiles.h"

namespace {

// Layout is given in twips; at 96 dots per inch a pixel is 15 twips.
int Px(int twips) { return static_cast<int>(std::lround(twips / 15.0)); }
// Each value is rounded on its own, so TwipsRect(120, 2750, 3840, 405) gives the pixel rectangle
// (8, 183, 256, 27), where 2750 / 15 = 183.3 rounds down to 183.
QRect TwipsRect(int left, int top, int width, int height) {
    return QRect(Px(left), Px(top), Px(width), Px(height));
}

// "Same bit rate as input file", then every offered rate from the highest,
// then the VBR presets.
QStringList BitrateChoices() {
    // The combo box takes these entries in this order, so index 0 is always the same-as-input
    // choice. The "N kbps" wording has to match the "128 kbps" default that Form_Load looks up
    // with an exact match.
    QStringList choices{QLatin1String(kSameBitrateChoice)};
    for (int rate : kOfferedBitrates) choices << QStringLiteral("%1 kbps").arg(rate);
    for (const VbrPreset& preset : kOfferedVbrPresets) choices << QLatin1String(preset.text);
    return choices;
}

// The window's font: controls created on the window inherit it unless they are given their own, as
// every button is given ButtonFont.
QFont WindowFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(9);
    font.setBold(true);
    return font;
}

QFont ButtonFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(11.25);
    font.setBold(true);
    return font;
}

// Runs pending events so the window repaints and takes input during long scans and sample
// recording. A close handled here sets m_closing, which the scan's stop test reads.
void YieldToWindow() { QCoreApplication::processEvents(); }

// How many names a message lists before "... and N more"; its details hold all.
constexpr qsizetype kMaxNamesShown = 10;

}  // namespace

QString ApplicationTitleOf(const QString& productName) {
    // The title is the name cut at its last blank until it fits 40
    // characters, cut at least once. A name without a blank (ours) cannot be
    // cut, so it stays whole.
    QString title = productName;
    // The do-while cuts once before it checks the length. "A B C" becomes "A B" even though 5
    // characters already fit; "Sonvale" has no blank and comes back whole.
    do {
        const qsizetype blank = title.lastIndexOf(u' ');
        if (blank < 0) break;
        title = title.left(blank);
    } while (title.size() > 40);
    return title;
}

QString DesktopFolder() {
    // With no writable desktop location, or one that is not an existing directory, the home folder
    // is used instead. "/home/u/Desktop" comes back as "/home/u/Desktop/".
    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty() || !QFileInfo(desktop).isDir()) desktop = QDir::homePath();
    // A home folder at the root already ends with the separator.
    return desktop.endsWith(kNativeSeparator) ? desktop : desktop + kNativeSeparator;
}

double DrawSeededFromTimeOfDay() {
    // The seed changes once a second, so two draws made within the same second give the same
    // value.
    QRandomGenerator generator(
        static_cast<quint32>(QTime::currentTime().msecsSinceStartOfDay() / 1000));
    return generator.generateDouble();
}

// m_services is declared before m_run, so the references handed to ConversionRun already point at
// initialised members. Form_Load fills controls, so CreateControls must run before it.
Form1::Form1(Form1Services services, QWidget* parent)
    : QWidget(parent),
      m_services(std::move(services)),
      m_run(std::make_unique<ConversionRun>(static_cast<ConversionView&>(*this), m_services.dialogs,
                                            m_services.settings, m_services.toolSetup)) {
    CreateControls();
    Form_Load();
}

void Form1::showEvent(QShowEvent* event) {
    // Placed by us rather than left to a window manager, which may not be
    // there; once shown, the frame's size is known.
    if (!m_placed) {
        // The flag is set even when there is no primary screen, so placement is tried at the first
        // showing only. Later showings keep wherever the user moved the window.
        m_placed = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
}

Form1::~Form1() = default;

void Form1::CreateControls() {
    setObjectName(QStringLiteral("Form1"));
    setFont(WindowFont());
    // 8040 by 7605 twips is a fixed 536 by 507 pixels; the window cannot be resized.
    setFixedSize(Px(8040), Px(7605));

    m_listView1 = new JobListView(this);
    m_listView1->setGeometry(TwipsRect(120, 120, 7800, 2535));
    // The list asks the window whether it is busy, so it can refuse deletions while the busy
    // pointer is shown.
    m_listView1->SetBusyTest([this] { return m_pointer == WindowPointer::Busy; });
    m_listView1->SetPointerReset([this] { SetWindowPointer(WindowPointer::Default); });
    m_listView1->SetDragPointerFile(m_services.programFolder + QStringLiteral("/drag.ico"));

    // Every button made here is registered with WatchPointer, which is how a button shows the
    // custom pointer when hovered.
    auto makeButton = [this](const char* name, const char* text, QWidget* parent, QRect where,
                             const QFont& font) {
        auto* button = new QPushButton(QLatin1String(text), parent);
        button->setObjectName(QLatin1String(name));
        button->setGeometry(where);
        button->setFont(font);
        WatchPointer(*button);
        return button;
    };
    m_pushButton1 = makeButton("PushButton1", "Add WAV File(s)", this,
                               TwipsRect(120, 2750, 3840, 405), ButtonFont());
    m_pushButton3 = makeButton("PushButton3", "Add All WAV File(s) In Folder", this,
                               TwipsRect(4080, 2750, 3840, 405), ButtonFont());
    m_pushButton8 = makeButton("PushButton8", "Clear List", this, TwipsRect(120, 3260, 3840, 405),
                               ButtonFont());
    m_pushButton9 = makeButton("PushButton9", "Load Sample/Example Files", this,
                               TwipsRect(4080, 3260, 3840, 405), ButtonFont());

    m_frame3 = new QGroupBox(QStringLiteral("Kilobits Per Second"), this);
    m_frame3->setObjectName(QStringLiteral("Frame3"));
    m_frame3->setGeometry(TwipsRect(120, 3720, 7800, 840));
    WatchPointer(*m_frame3);
    m_combo1 = new QComboBox(m_frame3);
    m_combo1->setObjectName(QStringLiteral("Combo1"));
    m_combo1->setGeometry(TwipsRect(240, 300, 7320, 345));
    m_combo1->setAccessibleName(QStringLiteral("Kilobits Per Second"));

    m_frame4 = new QGroupBox(QStringLiteral("Save Option"), this);
    m_frame4->setObjectName(QStringLiteral("Frame4"));
    m_frame4->setGeometry(TwipsRect(120, 4620, 7800, 1815));
    WatchPointer(*m_frame4);
    m_option1 = new QRadioButton(QStringLiteral("Save results to this folder:"), m_frame4);
    m_option1->setObjectName(QStringLiteral("Option1"));
    m_option1->setGeometry(TwipsRect(240, 300, 3615, 255));
    m_option1->setChecked(true);
    WatchPointer(*m_option1);
    m_frame1 = new QGroupBox(m_frame4);
    m_frame1->setObjectName(QStringLiteral("Frame1"));
    m_frame1->setFlat(true);
    m_frame1->setGeometry(TwipsRect(480, 510, 6840, 810));
    WatchPointer(*m_frame1);
    m_text1 = new QLineEdit(m_frame1);
    m_text1->setObjectName(QStringLiteral("Text1"));
    m_text1->setGeometry(TwipsRect(240, 300, 5670, 345));
    m_text1->setAccessibleName(QStringLiteral("Output folder"));
    WatchPointer(*m_text1);
    m_pushButton4 =
        makeButton("PushButton4", "...", m_frame1, TwipsRect(6000, 300, 600, 345), ButtonFont());
    m_pushButton4->setAccessibleName(QStringLiteral("Browse for output folder"));
    m_option2 =
        new QRadioButton(QStringLiteral("Save results in folder of original file"), m_frame4);
    m_option2->setObjectName(QStringLiteral("Option2"));
    m_option2->setGeometry(TwipsRect(240, 1410, 3615, 255));
    WatchPointer(*m_option2);
    // A QButtonGroup is exclusive by default, so checking one option unchecks the other. SetOption
    // relies on this.
    m_saveOptions = new QButtonGroup(this);
    m_saveOptions->addButton(m_option1);
    m_saveOptions->addButton(m_option2);

    m_pushButton2 = makeButton("PushButton2", "Start Converting", this,
                               TwipsRect(120, 6560, 7800, 405), ButtonFont());
    m_progressBar1 = new CaptionedProgressBar(this);
    m_progressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    m_progressBar1->setGeometry(TwipsRect(120, 7080, 7800, 405));

    ApplyDesignerColours(*this);
    // Mouse tracking delivers moves with no button held; without it, mouseMoveEvent and the
    // filtered moves would arrive only while dragging.
    setMouseTracking(true);

    connect(m_pushButton1, &QPushButton::clicked, this, &Form1::PushButton1_Click);
    connect(m_pushButton2, &QPushButton::clicked, this, &Form1::PushButton2_Click);
    connect(m_pushButton3, &QPushButton::clicked, this, &Form1::PushButton3_Click);
    connect(m_pushButton4, &QPushButton::clicked, this, &Form1::PushButton4_Click);
    m_listView1->SetDropHandler([this](const QStringList& paths) { ListView1_OLEDragDrop(paths); });
    connect(m_pushButton8, &QPushButton::clicked, this, &Form1::PushButton8_Click);
    connect(m_pushButton9, &QPushButton::clicked, this, &Form1::PushButton9_Click);
    // However the user selects an option (pointer, keyboard, assistive
    // technology), the choice is stored once; start-up, setting the options
    // from the store, writes nothing back.
    for (QRadioButton* option : {m_option1, m_option2}) {
        // toggled fires for the option being unchecked as well as the one being checked. Filtering
        // on `selected` makes one user choice produce one save.
        connect(option, &QRadioButton::toggled, this, [this](bool selected) {
            if (selected && !m_settingOptions) SaveOption_Click();
        });
    }
    // The keyboard reaches every control from the top of the window down.
    const std::array<QWidget*, 11> tabOrder{
        m_listView1, m_pushButton1, m_pushButton3, m_pushButton8, m_pushButton9, m_combo1,
        m_option1,   m_text1,       m_pushButton4, m_option2,     m_pushButton2};
    // Each widget is chained to the next, from the list down to Start Converting.
    for (std::size_t i = 1; i < tabOrder.size(); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);
    // This is connected before Form_Load runs, so filling the box at step 136 also writes that
    // text back to the store, including the desktop default at a first start.
    connect(m_text1, &QLineEdit::textChanged, this, &Form1::Text1_Change);
}

void Form1::WatchPointer(QWidget& control) {
    // m_pointerRules holds the controls whose own rule decides the pointer;
    // ControlWithPointerRuleAt climbs to the nearest one of them.
    m_pointerRules.insert(&control);
    control.setMouseTracking(true);
    control.installEventFilter(this);
}

void Form1::Form_Load() {
    // Every Step carries a numeric label for the routine. Where a Step's return value is tested,
    // false means that step failed, and the code after it picks a fallback.
    GuardedRoutine routine(m_services.dialogs, QStringLiteral("Form1"),
                           QStringLiteral("Form_Load"));
    const QString folder = m_services.programFolder;

    routine.Step(100, [&] {
        setWindowTitle(QLatin1String(kProductName));
        setWindowIcon(QIcon(QStringLiteral(":/icons/sonvale.png")));
        m_applicationTitle = ApplicationTitleOf(QLatin1String(kProductName));
    });
    routine.Step(102, [&] { ApplySkin(*this, folder + QStringLiteral("/x/o.cjs")); });
    const QString handCursorFile = folder + QStringLiteral("/HAND-M.CUR");
    bool hasHand = false;
    // If the existence check itself fails, the load is still tried. A cursor that cannot be loaded
    // throws inside step 106, and m_customPointer stays empty.
    if (!routine.Step(104, [&] { hasHand = PathExists(handCursorFile); })) hasHand = true;
    if (hasHand) {
        routine.Step(106, [&] {
            m_customPointer = LoadCursorFile(handCursorFile);
            if (!m_customPointer) throw UnexpectedFailure("Invalid picture");
        });
    }
    routine.Step(108, [&] { SiteVisit(); });
    bool recordSamples = false;
    // Sample files are recorded only when no "Snapshot" value is stored, or when reading it
    // failed. The recording step reuses label 110.
    if (!routine.Step(110, [&] {
            recordSamples =
                m_services.settings.Read(QStringLiteral("Snapshot"), QString()).isEmpty();
        }))
        recordSamples = true;
    if (recordSamples) {
        routine.Step(110, [&] { RememberSampleFiles(m_services.settings, folder, YieldToWindow); });
    }
    routine.Step(132, [&] { m_listView1->CreateColumn(QLatin1String(kJobListHeader), 0); });
    routine.Step(134, [&] { m_listView1->setColumnWidth(0, Px(7000)); });
    routine.Step(136, [&] {
        m_text1->setText(m_services.settings.Read(QStringLiteral("Text1"), DesktopFolder()));
    });
    // Each choice is added as its own step. The label grows by 2, so the first choice is 138 and
    // the third is 142.
    int label = 138;
    for (const QString& choice : BitrateChoices()) {
        routine.Step(label, [&] { m_combo1->addItem(choice); });
        label += 2;
    }
    routine.Step(176, [&] {
        // findText returns -1 when the stored text is not one of the choices, and
        // setCurrentIndex(-1) then leaves the box with nothing selected.
        m_combo1->setCurrentIndex(m_combo1->findText(
            m_services.settings.Read(QStringLiteral("kbps"), QStringLiteral("128 kbps")),
            Qt::MatchExactly));
    });
    // A stored value that YesNoFromSetting cannot read makes the step fail before SetOption runs.
    // The option then keeps its state from CreateControls, where Option1 is checked.
    auto readOption = [&](const char* key, int defaultValue) {
        const QString stored = m_services.settings.Read(QLatin1String(key), defaultValue);
        const std::optional<bool> value = YesNoFromSetting(stored);
        if (!value) throw UnexpectedFailure("Type mismatch");
        return *value;
    };
    // The toggled handlers test this flag, so setting the options from the store does not write
    // them straight back.
    m_settingOptions = true;
    routine.Step(178, [&] { SetOption(*m_option1, readOption("Option1", 1)); });
    routine.Step(180, [&] { SetOption(*m_option2, readOption("Option2", 0)); });
    m_settingOptions = false;
    TabToSelectedOption();
    // If step 182 fails, the folder frame is enabled.
    bool enableFrame = true;
    routine.Step(182, [&] { enableFrame = m_option1->isChecked(); });
    if (enableFrame)
        routine.Step(184, [&] { m_frame1->setEnabled(true); });
    else
        routine.Step(186, [&] { m_frame1->setEnabled(false); });
}

void Form1::SiteVisit() {
    // r lies in [0, 1), so n lies in 1..100. For example, r = 0.065 gives floor(6.5) + 1 = 7, so
    // only r in [0.06, 0.07) opens the maker's address.
    const double r = m_services.random ? m_services.random() : DrawSeededFromTimeOfDay();
    const int n = static_cast<int>(std::floor(r * 100)) + 1;
    if (n == 7) m_services.dialogs.OpenExternally(QLatin1String(kMakerAddress));
}

void Form1::SetOption(QRadioButton& option, bool selected) {
    // Stored values of no for both options leave neither option checked. TabToSelectedOption then
    // makes both of them tab stops.
    if (selected) {
        option.setChecked(true);
        return;
    }
    // An exclusive group refuses to clear its checked button.
    m_saveOptions->setExclusive(false);
    // With exclusivity off for this one call, the checked button can be cleared; exclusivity is
    // restored straight after.
    option.setChecked(false);
    m_saveOptions->setExclusive(true);
}

void Form1::SaveOption_Click() {
    // Both options are written, since choosing one changes the other. The output-folder frame is
    // usable only while Option1 is checked.
    m_services.settings.Write(QStringLiteral("Option1"), SettingFromYesNo(m_option1->isChecked()));
    m_services.settings.Write(QStringLiteral("Option2"), SettingFromYesNo(m_option2->isChecked()));
    m_frame1->setEnabled(m_option1->isChecked());
    TabToSelectedOption();
}

void Form1::TabToSelectedOption() {
    // The two options are one stop for the Tab key, the selected one (the
    // arrows move between them); with neither selected, both are stops.
    const bool anySelected = m_option1->isChecked() || m_option2->isChecked();
    for (QRadioButton* option : {m_option1, m_option2}) {
        const bool stop = !anySelected || option->isChecked();
        option->setFocusPolicy(stop ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

void Form1::Text1_Change(const QString& text) {
    // Every edit is stored as it happens, keystroke by keystroke, not only when the box loses
    // focus.
    m_services.settings.Write(QStringLiteral("Text1"), text);
}

void Form1::SetWindowPointer(WindowPointer pointer) {
    m_pointer = pointer;
    switch (pointer) {
        case WindowPointer::Busy:
            setCursor(Qt::WaitCursor);
            break;
        case WindowPointer::Custom:
            // Without a loaded hand cursor, Custom falls back to the default pointer, but
            // m_pointer still records Custom.
            if (m_customPointer)
                setCursor(*m_customPointer);
            else
                unsetCursor();
            break;
        case WindowPointer::Default:
            unsetCursor();
            break;
    }
}

QWidget* Form1::ControlWithPointerRuleAt(const QPoint& globalPos) {
    // Qt hands a move that a control ignores on to its container; only the
    // control under the pointer decides, and the bit-rate list and the bar
    // decide nothing.
    QWidget* control = childAt(mapFromGlobal(globalPos));
    while (control && control != this && !m_pointerRules.contains(control)) {
        if (control == m_combo1 || control == m_progressBar1) return nullptr;
        control = control->parentWidget();
    }
    // A null childAt result means the pointer is over the window's own area, so the window
    // decides.
    return control ? control : this;
}

void Form1::PointerMovedOver(QWidget* control) {
    // The busy pointer is left alone until SetBusyPointer or a click handler resets it.
    if (m_pointer == WindowPointer::Busy) return;
    SetWindowPointer(qobject_cast<QPushButton*>(control) ? WindowPointer::Custom
                                                         : WindowPointer::Default);
}

bool Form1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        const auto* move = static_cast<QMouseEvent*>(event);
        // A move reaches the filter of the control under the pointer and may also reach the
        // filters of its containers. Only the control named by ControlWithPointerRuleAt acts, so a
        // button inside a frame is not overridden by the frame.
        if (ControlWithPointerRuleAt(move->globalPosition().toPoint()) == watched)
            PointerMovedOver(static_cast<QWidget*>(watched));
    }
    // The event always goes on to normal handling; the filter only watches.
    return QWidget::eventFilter(watched, event);
}

void Form1::mouseMoveEvent(QMouseEvent* event) {
    if (ControlWithPointerRuleAt(event->globalPosition().toPoint()) == this) PointerMovedOver(this);
    QWidget::mouseMoveEvent(event);
}

void Form1::PushButton2_Click() { m_run->Start(); }

void Form1::PushButton1_Click() {
    GuardedRoutine routine(m_services.dialogs, QStringLiteral("Form1"),
                           QStringLiteral("PushButton1_Click"));
    QStringList chosen;
    routine.Step(100, [&] {
        chosen = m_services.dialogs.ChooseFiles(
            QStringLiteral("Add File(s) - Hold Ctrl or Shift to select multiple files"),
            QStringLiteral("Wav Files (*.wav)"));
    });
    // An empty list means the dialog was cancelled.
    if (chosen.isEmpty()) return;
    routine.Step(102, [&] {
        if (chosen.size() == 1) {
            m_listView1->Append(chosen.first());
            return;
        }
        // Qt's dialog has no fixed buffer; the old limit on the joined
        // selection (folder, then each name after a separator) is kept so
        // that huge selections still go through "Add All".
        qsizetype joined = FolderOf(chosen.first()).size();
        // For example, folder "/a" (2 characters) with "x.wav" and "yy.wav" gives 2 + (1 + 5) + (1
        // + 6) = 15 characters, which is checked against kMaxSelectionCharacters (30000).
        for (const QString& path : chosen) joined += 1 + FileNameOf(path).size();
        if (joined > kMaxSelectionCharacters) {
            m_services.dialogs.ShowMessage(
                QStringLiteral("You've selected too many files to add.\r\rPlease try adding via "
                               "the \"Add All\" button."),
                m_applicationTitle);
            return;
        }
        // Multiple picks are rebuilt from their folder and name and then tidied; a single pick is
        // appended exactly as the dialog returned it.
        for (const QString& path : chosen)
            m_listView1->Append(
                TidyBackslashes(FolderOf(path) + kNativeSeparator + FileNameOf(path)));
    });
}

void Form1::PushButton3_Click() {
    GuardedRoutine routine(m_services.dialogs, QStringLiteral("Form1"),
                           QStringLiteral("PushButton3_Click"));
    std::optional<QString> extension;
    routine.Step(100, [&] {
        extension = m_services.dialogs.AskText(
            QStringLiteral("Enter file extension to load:\r\r(* for all files, txt for all txt "
                           "files, doc for all doc files, etc.)"),
            m_applicationTitle,
            m_services.settings.Read(QStringLiteral("Extension"), QStringLiteral("wav")));
    });
    // Cancel (no value) and an empty answer both stop here, before anything is stored.
    if (!extension || extension->isEmpty()) return;
    // The extension is saved before the folder is asked for, so it is kept even if the folder
    // dialog is cancelled.
    routine.Step(104, [&] { m_services.settings.Write(QStringLiteral("Extension"), *extension); });
    QString folder;
    routine.Step(106, [&] {
        m_lastFolder = m_services.settings.Read(QStringLiteral("LastFolder"), QString());
        folder =
            BrowseForFolder(m_services.dialogs, QLatin1String(kChooseFolderPrompt), m_lastFolder);
    });
    if (folder.isEmpty()) return;
    routine.Step(333, [&] { m_lastFolder = folder; });
    routine.Step(334, [&] { m_services.settings.Write(QStringLiteral("LastFolder"), folder); });
    // The busy pointer covers the scan and also blocks Clear List and deletions in the list until
    // step 138 restores the default.
    routine.Step(114, [&] { SetWindowPointer(WindowPointer::Busy); });
    // The pattern is "*." plus the answer, so an answer of * gives "*.*" and wav gives "*.wav".
    AddFolderTree(folder, QStringLiteral("*.") + *extension, &routine);
    routine.Step(138, [&] { SetWindowPointer(WindowPointer::Default); });
}

void Form1::PushButton4_Click() {
    GuardedRoutine routine(m_services.dialogs, QStringLiteral("Form1"),
                           QStringLiteral("PushButton4_Click"));
    QString folder;
    routine.Step(100, [&] {
        m_lastFolderDot = m_services.settings.Read(QStringLiteral("LastFolderDot"), QString());
        folder = BrowseForFolder(m_services.dialogs, QLatin1String(kChooseFolderPrompt),
                                 m_lastFolderDot);
    });
    if (folder.isEmpty()) return;
    routine.Step(104, [&] {
        m_lastFolderDot = folder;
        m_services.settings.Write(QStringLiteral("LastFolderDot"), folder);
    });
    // PutOutputFolder writes the folder with exactly one separator at its end. Setting the text
    // also triggers Text1_Change, which stores it.
    PutOutputFolder(routine, folder, [this](const QString& text) { m_text1->setText(text); });
}

void Form1::ListView1_OLEDragDrop(const QStringList& paths) {
    for (const QString& path : paths) {
        // m_closing is checked before each path, so a close during a long drop stops the rest of
        // it.
        if (m_closing) return;
        const std::optional<int> attributes = ReadAttributes(path);
        // A path whose attributes cannot be read is treated as a file and appended.
        const bool isFolder = attributes && (*attributes & Attribute::Directory) != 0;
        if (!isFolder) {
            m_listView1->Append(path);
            continue;
        }
        // Dropped folders take every file in their tree, and no routine is passed.
        AddFolderTree(path, QStringLiteral("*.*"), nullptr);
    }
}

void Form1::AddFolderTree(const QString& folder, const QString& pattern, GuardedRoutine* routine) {
    ScanContext context;
    context.dialogs = &m_services.dialogs;
    // Yields are throttled, so a large tree does not spend its time repainting. Each yield may run
    // a close, which the stop test below picks up.
    context.yield = ThrottledYield(YieldToWindow);
    context.stopped = [this] { return m_closing; };
    QStringList unreadable;
    context.unreadable = [&unreadable](const QString& path) { unreadable << path; };
    AddFolderTreeFiles(
        folder, pattern, [this](const QString& path) { m_listView1->Append(path); }, context,
        routine);
    // After a close, no message is shown.
    if (unreadable.isEmpty() || m_closing) return;
    // Nothing is passed over in silence: the names left out are told at once.
    QString text = QStringLiteral(
                       "%1 name(s) could not be read and were not added, as they are "
                       "not valid UTF-8:")
                       .arg(unreadable.size());
    // For example, 13 unreadable names list the first 10 and then "... and 3 more"; the details
    // passed below hold all 13.
    for (qsizetype i = 0; i < unreadable.size() && i < kMaxNamesShown; ++i)
        text += u'\n' + unreadable[i];
    if (unreadable.size() > kMaxNamesShown)
        text += QStringLiteral("\n... and %1 more").arg(unreadable.size() - kMaxNamesShown);
    m_services.dialogs.ShowMessage(text, m_applicationTitle, unreadable.join(u'\n'));
}

void Form1::PushButton8_Click() {
    GuardedRoutine routine(m_services.dialogs, QStringLiteral("Form1"),
                           QStringLiteral("PushButton8_Click"));
    routine.Step(100, [&] {
        // Clearing is refused while the busy pointer is shown.
        if (m_pointer != WindowPointer::Busy) m_listView1->ClearAll();
    });
}

void Form1::PushButton9_Click() {
    GuardedRoutine routine(m_services.dialogs, QStringLiteral("Form1"),
                           QStringLiteral("PushButton9_Click"));
    routine.Step(100, [&] {
        // The sample code checks IsListed before it appends, and it may open a folder through the
        // dialogs.
        AddSampleFiles(
            {[this](const QString& path) { return m_listView1->IsListed(path); },
             [this](const QString& path) { m_listView1->Append(path); },
             [this](const QString& folder) { m_services.dialogs.OpenExternally(folder); }},
            m_services.dialogs, m_services.settings, m_services.programFolder, m_applicationTitle,
            YieldToWindow);
    });
}

void Form1::StopForShutdown() {
    // m_closing is set first, so a scan running inside a yield sees it as soon as control returns
    // to the scan.
    m_closing = true;
    m_run->Abort();
}

void Form1::StopRun() { m_run->Stop(); }

void Form1::HoldRun(bool hold) { m_run->Hold(hold); }

void Form1::keyPressEvent(QKeyEvent* event) {
    // Escape reaches the window from whichever control has the focus.
    if (event->key() == Qt::Key_Escape && m_run->IsConverting()) {
        StopRun();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Form1::closeEvent(QCloseEvent* event) {
    // Closing ends the program at once; a running tool is stopped first and
    // the file it was writing deleted, and a folder scan stops.
    StopForShutdown();
    event->accept();
}

void EndProgramOnTerminationSignals(Form1& window, TerminationSignals& termination) {
    // The window is the connection's context, so these connections end when the window is
    // destroyed.
    QObject::connect(&termination, &TerminationSignals::Received, &window, [&window](int number) {
        window.StopForShutdown();
        // Every event loop ends, a message box's included; the run, already
        // stopped, has removed its work folder.
        QCoreApplication::exit(ExitStatusForSignal(number));
    });
    // Ctrl-Z in the terminal that started the window holds its tools too.
    QObject::connect(&termination, &TerminationSignals::StopRequested, &window, [&window] {
        // The run's tools are held before the program stops itself and released once StopHere
        // returns.
        window.HoldRun(true);
        TerminationSignals::StopHere();
        window.HoldRun(false);
    });
}

int Form1::EntryCount() const { return m_listView1->Count(); }

// Indices are 1-based, as JobListView::EntryText expects; an index outside 1..count gives no
// value.
std::optional<QString> Form1::EntryText(int index) const { return m_listView1->EntryText(index); }

quint64 Form1::ListGeneration() const { return m_listView1->Generation(); }

SaveChoice Form1::CurrentSaveChoice() const {
    // Both flags are passed as they are; neither may be set when the store held no for both.
    return {m_option1->isChecked(), m_option2->isChecked(), m_text1->text()};
}

// Index 0 is "Same bit rate as input file", and -1 means nothing is selected.
int Form1::BitrateIndex() const { return m_combo1->currentIndex(); }

QString Form1::BitrateText() const { return m_combo1->currentText(); }

ProgressDisplay& Form1::Progress() { return *m_progressBar1; }

void Form1::SetBusyPointer(bool busy) {
    SetWindowPointer(busy ? WindowPointer::Busy : WindowPointer::Default);
}

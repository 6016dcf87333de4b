// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCursor>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/conversionrun.h"
#include "convert/toolcommand.h"

class CaptionedProgressBar;
class JobListView;
class GuardedRoutine;
class TerminationSignals;
class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class SettingsStore;
class WindowDialogs;

// What the window needs from outside; tests pass their own.
struct Form1Services {
    WindowDialogs& dialogs;
    SettingsStore& settings;
    QString programFolder;
    // A draw with 0 <= r < 1 for the site visit.
    std::function<double()> random;
    // Runs in every tool the window starts, before the tool does.
    ChildSetup toolSetup;
};

inline constexpr char kProductName[] = "Sonvale";
inline constexpr char kMakerAddress[] = "https://sonvale.example.com/";
inline constexpr int kMaxSelectionCharacters = 30000;

QString ApplicationTitleOf(const QString& productName);
QString DesktopFolder();
// Draws from a generator seeded with the seconds since midnight.
double DrawSeededFromTimeOfDay();

enum class WindowPointer { Default, Custom, Busy };

// The program's one window.
class Form1 : public QWidget, private ConversionView {
    Q_OBJECT
  public:
    explicit Form1(Form1Services services, QWidget* parent = nullptr);
    ~Form1() override;

    JobListView& ListView1() { return *m_listView1; }
    CaptionedProgressBar& ProgressBar1() { return *m_progressBar1; }
    bool IsConverting() const { return m_run->IsConverting(); }
    WindowPointer Pointer() const { return m_pointer; }
    bool HasCustomPointer() const { return m_customPointer.has_value(); }
    QString ApplicationTitle() const { return m_applicationTitle; }

    void SetWindowPointer(WindowPointer pointer);
    // What closing the window does: a run or a folder scan under way stops.
    void StopForShutdown();
    // Escape during a run: the run stops and says what it did.
    void StopRun();
    // Holds or continues a run's tools, as the program is stopped and continued.
    void HoldRun(bool hold);

    void PushButton1_Click();
    void PushButton2_Click();
    void PushButton3_Click();
    void PushButton4_Click();
    void PushButton8_Click();
    void PushButton9_Click();
    // Files and folders dropped on the list, folders with their whole tree.
    void ListView1_OLEDragDrop(const QStringList& paths);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // ConversionView
    int EntryCount() const override;
    std::optional<QString> EntryText(int index) const override;
    quint64 ListGeneration() const override;
    SaveChoice CurrentSaveChoice() const override;
    int BitrateIndex() const override;
    QString BitrateText() const override;
    ProgressDisplay& Progress() override;
    void SetBusyPointer(bool busy) override;
    QString Title() const override { return m_applicationTitle; }

    // Appends every accepted file of the tree under `folder` to the list.
    void AddFolderTree(const QString& folder, const QString& pattern, GuardedRoutine* routine);
    void CreateControls();
    void Form_Load();
    void SiteVisit();
    void SaveOption_Click();
    void TabToSelectedOption();
    void Text1_Change(const QString& text);
    void SetOption(QRadioButton& option, bool selected);
    void WatchPointer(QWidget& control);
    QWidget* ControlWithPointerRuleAt(const QPoint& globalPos);
    void PointerMovedOver(QWidget* control);

    Form1Services m_services;
    std::optional<QCursor> m_customPointer;
    QSet<QWidget*> m_pointerRules;
    WindowPointer m_pointer = WindowPointer::Default;
    QString m_applicationTitle;

    JobListView* m_listView1 = nullptr;
    QPushButton* m_pushButton1 = nullptr;
    QPushButton* m_pushButton2 = nullptr;
    QPushButton* m_pushButton3 = nullptr;
    QPushButton* m_pushButton4 = nullptr;
    QPushButton* m_pushButton8 = nullptr;
    QPushButton* m_pushButton9 = nullptr;
    QGroupBox* m_frame1 = nullptr;
    QGroupBox* m_frame3 = nullptr;
    QGroupBox* m_frame4 = nullptr;
    QComboBox* m_combo1 = nullptr;
    QRadioButton* m_option1 = nullptr;
    QRadioButton* m_option2 = nullptr;
    QButtonGroup* m_saveOptions = nullptr;
    QLineEdit* m_text1 = nullptr;
    CaptionedProgressBar* m_progressBar1 = nullptr;

    std::unique_ptr<ConversionRun> m_run;
    QString m_lastFolder;     // the folder scan's last folder
    QString m_lastFolderDot;  // the output-folder button's last folder
    bool m_closing = false;
    bool m_placed = false;          // centred on the screen at the first showing
    bool m_settingOptions = false;  // start-up sets the save options from the store
};

// On SIGTERM, SIGINT or SIGHUP the program stops as closing the window does
// and then ends with 128 + the signal's number.
void EndProgramOnTerminationSignals(Form1& window, TerminationSignals& termination);

#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Everything that asks the user or reaches outside the program. The program
// passes the Qt implementation; tests pass a scripted one.
class UserDialogs {
  public:
    virtual ~UserDialogs() = default;

    // A plain message box with an OK button.
    virtual void ShowMessage(const QString& text, const QString& title) = 0;
    // A message box with Yes and No and no icon; true for Yes.
    virtual bool AskYesNo(const QString& text, const QString& title) = 0;
    // "Application Error" with the exclamation icon and OK.
    virtual void ShowErrorReport(const QString& text) = 0;
    // A modal text prompt; nothing on Cancel.
    virtual std::optional<QString> AskText(const QString& prompt, const QString& title,
                                           const QString& defaultAnswer) = 0;
    // The multi-selection open dialog; the chosen full paths, none on Cancel.
    virtual QStringList ChooseFiles(const QString& title, const QString& filter) = 0;
    // The folder dialog; empty on Cancel.
    virtual QString ChooseFolder(const QString& prompt, const QString& startFolder) = 0;
    // Opens an address or a folder with the system's handler, without waiting.
    virtual void OpenExternally(const QString& target) = 0;
    // Asks the desktop to draw the user's attention to the program, as a long
    // run ends while another window is in front. Nothing where there is none.
    virtual void AskForAttention() {}
};

// The program's texts break lines with carriage returns, as the platform it
// was designed for did; labels and terminals break them on line feeds.
QString WithLineFeeds(QString text);

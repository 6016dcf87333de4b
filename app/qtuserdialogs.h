// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/windowdialogs.h"

class QWidget;

// The real dialogs, owned by the main window.
class QtUserDialogs : public WindowDialogs {
  public:
    // Every box, prompt and chooser is parented to this widget. Until it is set they open without
    // a parent, and AskForAttention does nothing.
    void SetOwner(QWidget* owner) { m_owner = owner; }

    void ShowMessage(const QString& text, const QString& title, const QString& details) override;
    bool AskYesNo(const QString& text, const QString& title) override;
    void ShowErrorReport(const QString& text) override;
    std::optional<QString> AskText(const QString& prompt, const QString& title,
                                   const QString& defaultAnswer) override;
    QStringList ChooseFiles(const QString& title, const QString& filter) override;
    QString ChooseFolder(const QString& prompt, const QString& startFolder) override;
    void OpenExternally(const QString& target) override;
    // Alerts the desktop only when an owner is set and it is not the active window, so a run
    // ending in front raises no alert.
    void AskForAttention() override;

  private:
    QWidget* m_owner = nullptr;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/qtuserdialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>
#include <algorithm>

#include "base/guardedroutine.h"

void QtUserDialogs::ShowMessage(const QString& text, const QString& title, const QString& details) {
    QMessageBox box(QMessageBox::NoIcon, title, WithLineFeeds(text), QMessageBox::Ok, m_owner);
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) box.setDetailedText(WithLineFeeds(details));
    box.exec();
}

bool QtUserDialogs::AskYesNo(const QString& text, const QString& title) {
    QMessageBox box(QMessageBox::NoIcon, title, WithLineFeeds(text),
                    QMessageBox::Yes | QMessageBox::No, m_owner);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

void QtUserDialogs::ShowErrorReport(const QString& text) {
    QMessageBox box(QMessageBox::Warning, QLatin1String(kApplicationErrorTitle),
                    WithLineFeeds(text), QMessageBox::Ok, m_owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<QString> QtUserDialogs::AskText(const QString& prompt, const QString& title,
                                              const QString& defaultAnswer) {
    bool accepted = false;
    const QString answer = QInputDialog::getText(m_owner, title, WithLineFeeds(prompt),
                                                 QLineEdit::Normal, defaultAnswer, &accepted);
    if (!accepted) return std::nullopt;
    return answer;
}

namespace {

// The open dialog takes several files, and also a typed name of a file that
// does not exist: it is listed, and the run names it as not converted. Qt's
// dialog refuses such a name, so its check is passed over for them; a typed
// folder is still opened.
class OpenFilesDialog : public QFileDialog {
  public:
    OpenFilesDialog(QWidget* owner, const QString& title, const QString& filter)
        : QFileDialog(owner, title, QString(), filter) {
        setFileMode(QFileDialog::ExistingFiles);
        setAcceptMode(QFileDialog::AcceptOpen);
        // Qt's own dialog on every desktop, so that the rule above holds.
        setOption(QFileDialog::DontUseNativeDialog);
    }

    void accept() override {
        const QStringList files = selectedFiles();
        const bool allExist = std::all_of(files.begin(), files.end(),
                                          [](const QString& f) { return QFileInfo::exists(f); });
        if (files.isEmpty() || allExist)
            QFileDialog::accept();
        else
            QDialog::accept();
    }
};

}  // namespace

QStringList QtUserDialogs::ChooseFiles(const QString& title, const QString& filter) {
    OpenFilesDialog dialog(m_owner, title, filter);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

QString QtUserDialogs::ChooseFolder(const QString& prompt, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(m_owner, prompt, startFolder,
                                             QFileDialog::ShowDirsOnly);
}

void QtUserDialogs::OpenExternally(const QString& target) {
    const QUrl url =
        target.contains(QStringLiteral("://")) ? QUrl(target) : QUrl::fromLocalFile(target);
    QDesktopServices::openUrl(url);
}

void QtUserDialogs::AskForAttention() {
    if (m_owner && !m_owner->isActiveWindow()) QApplication::alert(m_owner);
}

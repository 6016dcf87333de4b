#include "app/qtuserdialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

#include "base/guardedroutine.h"

void QtUserDialogs::ShowMessage(const QString& text, const QString& title) {
    QMessageBox box(QMessageBox::NoIcon, title, WithLineFeeds(text), QMessageBox::Ok, m_owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtUserDialogs::AskYesNo(const QString& text, const QString& title) {
    QMessageBox box(QMessageBox::NoIcon, title, WithLineFeeds(text),
                    QMessageBox::Yes | QMessageBox::No, m_owner);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

void QtUserDialogs::ShowErrorReport(const QString& text) {
    QMessageBox box(QMessageBox::Warning, QLatin1String(kApplicationErrorTitle), WithLineFeeds(text),
                    QMessageBox::Ok, m_owner);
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

QStringList QtUserDialogs::ChooseFiles(const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileNames(m_owner, title, QString(), filter);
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

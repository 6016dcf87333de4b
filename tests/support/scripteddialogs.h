// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/windowdialogs.h"

// Answers every question from a script and records what was asked.
class ScriptedDialogs : public WindowDialogs {
  public:
    // One dialog as the window asked for it; kind tells which method recorded it.
    struct Shown {
        QString kind;  // "message", "question", "error", "text", "files", "folder", "open",
                       // "attention"
        QString text;
        QString title;
        QString details = {};
    };

    QList<Shown> shown;
    // Each answer list is a queue, and every call takes its first entry. An empty queue answers
    // no, nothing (cancelled), no files or no folder.
    QList<bool> yesNoAnswers;
    QList<std::optional<QString>> textAnswers;
    QList<QStringList> fileAnswers;
    QList<QString> folderAnswers;
    // The start folder passed to each ChooseFolder call, in call order.
    QStringList folderStarts;
    // Runs when a message box would be on screen (for instance to click again).
    std::function<void(const QString&)> onMessage;

    void ShowMessage(const QString& text, const QString& title,
                     const QString& details = {}) override {
        // Recorded before onMessage runs, so the callback already finds this message in shown.
        shown.append({QStringLiteral("message"), text, title, details});
        if (onMessage) onMessage(text);
    }
    bool AskYesNo(const QString& text, const QString& title) override {
        shown.append({QStringLiteral("question"), text, title});
        // With yesNoAnswers {true}, the first question is answered yes and every later one no.
        return yesNoAnswers.isEmpty() ? false : yesNoAnswers.takeFirst();
    }
    void ShowErrorReport(const QString& text) override {
        shown.append({QStringLiteral("error"), text, QStringLiteral("Application Error")});
    }
    std::optional<QString> AskText(const QString& prompt, const QString& title,
                                   const QString& defaultAnswer) override {
        // The prompt and default answer are joined with '|' into one text, so a test can check
        // both at once.
        shown.append({QStringLiteral("text"), prompt + u'|' + defaultAnswer, title});
        return textAnswers.isEmpty() ? std::nullopt : textAnswers.takeFirst();
    }
    QStringList ChooseFiles(const QString& title, const QString& filter) override {
        shown.append({QStringLiteral("files"), filter, title});
        return fileAnswers.isEmpty() ? QStringList() : fileAnswers.takeFirst();
    }
    QString ChooseFolder(const QString& prompt, const QString& startFolder) override {
        // Folder questions have no title; the prompt is stored as the text.
        shown.append({QStringLiteral("folder"), prompt, QString()});
        folderStarts << startFolder;
        return folderAnswers.isEmpty() ? QString() : folderAnswers.takeFirst();
    }
    void OpenExternally(const QString& target) override {
        shown.append({QStringLiteral("open"), target, QString()});
    }
    void AskForAttention() override { shown.append({QStringLiteral("attention"), {}, {}}); }

    // The dialogs of one kind, in the order they were shown.
    QList<Shown> OfKind(const QString& kind) const {
        QList<Shown> result;
        for (const Shown& s : shown)
            if (s.kind == kind) result << s;
        return result;
    }
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdio>

#include "base/userdialogs.h"

// Writes `text` to `stream` at once, in the local encoding.
void WriteText(std::FILE* stream, const QString& text);

// The dialogs of a program without a window: messages and error reports go
// to a stream (standard error), and no question is ever answered with yes.
class ConsoleDialogs : public UserDialogs {
  public:
    explicit ConsoleDialogs(std::FILE* stream = stderr) : m_stream(stream) {}

    void ShowMessage(const QString& text, const QString& title, const QString& details) override;
    bool AskYesNo(const QString& text, const QString& title) override;
    void ShowErrorReport(const QString& text) override;

  private:
    void Write(const QString& text);
    std::FILE* m_stream;
};

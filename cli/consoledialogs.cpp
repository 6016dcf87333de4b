// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/consoledialogs.h"

// Converts to the locale's 8-bit encoding and flushes at once, so each piece of text appears in
// order even between other writes.
void WriteText(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

void ConsoleDialogs::Write(const QString& text) {
    WriteText(m_stream, QStringLiteral("sonvale-cli: %1\n").arg(WithLineFeeds(text)));
}

// The second argument is dropped; any details follow the text on a line of their own.
void ConsoleDialogs::ShowMessage(const QString& text, const QString&, const QString& details) {
    Write(details.isEmpty() ? text : text + u'\n' + details);
}

// Nothing is read from the user: each question is printed with its answer, and the answer is
// always no.
bool ConsoleDialogs::AskYesNo(const QString& text, const QString&) {
    Write(text + QStringLiteral(" (answered no)"));
    return false;
}

void ConsoleDialogs::ShowErrorReport(const QString& text) {
    Write(QStringLiteral("error: ") + text);
}

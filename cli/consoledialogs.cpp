#include "cli/consoledialogs.h"

void WriteText(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

void ConsoleDialogs::Write(const QString& text) {
    WriteText(m_stream, QStringLiteral("sonvale-cli: %1\n").arg(WithLineFeeds(text)));
}

void ConsoleDialogs::ShowMessage(const QString& text, const QString&) { Write(text); }

bool ConsoleDialogs::AskYesNo(const QString& text, const QString&) {
    Write(text + QStringLiteral(" (answered no)"));
    return false;
}

void ConsoleDialogs::ShowErrorReport(const QString& text) {
    Write(QStringLiteral("error: ") + text);
}

std::optional<QString> ConsoleDialogs::AskText(const QString&, const QString&, const QString&) {
    return std::nullopt;
}

QStringList ConsoleDialogs::ChooseFiles(const QString&, const QString&) { return {}; }

QString ConsoleDialogs::ChooseFolder(const QString&, const QString&) { return {}; }

void ConsoleDialogs::OpenExternally(const QString&) {}

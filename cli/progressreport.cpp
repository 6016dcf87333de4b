// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progressreport.h"

#include "base/pathhelpers.h"
#include "cli/consoledialogs.h"

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

QString Clock(qint64 elapsedMs) {
    const qint64 seconds = elapsedMs / 1000;
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

QString StatusLine(int done, int total, const QStringList& inHand, qint64 elapsedMs, int width) {
    const int percent = total > 0 ? done * 100 / total : 100;
    QStringList names;
    for (const QString& source : inHand) names << FileNameOf(source);
    QString line =
        QStringLiteral("%1/%2 %3% %4").arg(done).arg(total).arg(percent).arg(Clock(elapsedMs));
    if (!names.isEmpty()) line += QStringLiteral("  ") + names.join(QStringLiteral(", "));
    if (width > 0 && line.size() > width)
        line = line.left(std::max(0, width - 3)) + QStringLiteral("...");
    return line;
}

QString OutcomeLine(const FileResult& result) {
    if (result.status == FileStatus::Skipped)
        return QStringLiteral("skipped: %1 (%2)").arg(result.source, result.reason);
    if (!result.Succeeded())
        return QStringLiteral("failed: %1 (%2)").arg(result.source, result.reason);
    return QStringLiteral("%1 -> %2").arg(result.source, result.output);
}

QString FinishedLine(const FileResult& result, int done, int total, bool verbose) {
    QString line = QStringLiteral("[%1/%2] ").arg(done).arg(total) + OutcomeLine(result);
    if (verbose && !result.command.isEmpty())
        line += QStringLiteral(" in %1 s: %2")
                    .arg(result.milliseconds / 1000.0, 0, 'f', 2)
                    .arg(result.command);
    // SoX's own line, under the reason that put it in other words.
    if (verbose && !result.toolMessage.isEmpty())
        line += QStringLiteral("\n    ") + result.toolMessage;
    return line;
}

QString FailuresText(const QList<FileResult>& results) {
    QString text;
    for (const FileResult& failure : WithStatus(results, FileStatus::Failed))
        text += QStringLiteral("failed: %1 (%2)\n").arg(failure.source, failure.reason);
    return text;
}

QString SummaryText(const QList<FileResult>& results) {
    const QList<FileResult> renamed = WithStatus(results, FileStatus::Renamed);
    const QList<FileResult> skipped = WithStatus(results, FileStatus::Skipped);
    const qsizetype notStarted = WithStatus(results, FileStatus::NotStarted).size();
    QString text = QStringLiteral("%1 converted, %2 failed, %3 renamed")
                       .arg(WithStatus(results, FileStatus::Converted).size() + renamed.size())
                       .arg(WithStatus(results, FileStatus::Failed).size())
                       .arg(renamed.size());
    if (!skipped.isEmpty()) text += QStringLiteral(", %1 skipped").arg(skipped.size());
    if (notStarted > 0) text += QStringLiteral(", %1 not started").arg(notStarted);
    text += u'\n';
    text += FailuresText(results);
    for (const FileResult& result : skipped)
        text += QStringLiteral("skipped: %1 (%2)\n").arg(result.source, result.reason);
    for (const FileResult& result : renamed)
        text += QStringLiteral("renamed: %1 -> %2 (the name was taken)\n")
                    .arg(result.source, result.output);
    for (const FileResult& result : results)
        for (const QString& note : result.notes)
            text += QStringLiteral("note: %1: %2\n").arg(result.source, note);
    return text;
}

int TerminalWidth(std::FILE* stream) {
#ifdef Q_OS_UNIX
    const int fd = ::fileno(stream);
    if (!::isatty(fd)) return 0;
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
#else
    Q_UNUSED(stream);
    return 0;
#endif
}

ProgressReport::ProgressReport(std::FILE* stream, Style style, int width, bool verbose)
    : m_stream(stream), m_style(style), m_width(width), m_verbose(verbose) {
    m_clock.start();
}

void ProgressReport::Write(const QString& text) { WriteText(m_stream, text); }

void ProgressReport::ClearLine() {
    if (!m_lineShown) return;
    Write(QStringLiteral("\r\033[K"));
    m_lineShown = false;
}

void ProgressReport::Update(const BatchConversion& batch) {
    if (m_style != Style::Terminal) return;
    // The last column stays free, or the terminal would wrap the line.
    Write(QStringLiteral("\r") +
          StatusLine(batch.DoneCount(), batch.Total(), batch.InHand(), m_clock.elapsed(),
                     m_width - 1) +
          QStringLiteral("\033[K"));
    m_lineShown = true;
}

void ProgressReport::FileDone(const FileResult& result, const BatchConversion& batch) {
    if (m_style == Style::Lines || (m_style == Style::Terminal && m_verbose)) {
        ClearLine();
        Write(FinishedLine(result, batch.DoneCount(), batch.Total(), m_verbose) + u'\n');
    }
    if (m_style == Style::Terminal) Update(batch);
}

void ProgressReport::Finish(const BatchConversion& batch) {
    ClearLine();
    if (m_style == Style::Quiet)
        Write(FailuresText(batch.Results()));
    else
        Write(SummaryText(batch.Results()));
}

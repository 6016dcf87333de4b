// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progressreport.h"

#include <QHash>
#include <algorithm>
#include <cmath>

#include "base/pathhelpers.h"
#include "cli/consoledialogs.h"

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

constexpr qint64 kSecondsPerMinute = 60;
constexpr qint64 kSecondsPerHour = 3600;
constexpr int kFullPercent = 100;
// Before this, the pace is mostly the tools starting up: no time left is told.
constexpr qint64 kEstimateAfterMs = 2000;
// Plain progress lines come no more often than this, and only when the
// share has moved: at most a hundred lines however long the run.
constexpr qint64 kProgressLineIntervalMs = 1000;
// A terminal's line is redrawn at most ten times a second: files that end
// in quick succession would have it redrawn for each, a flood over ssh.
constexpr qint64 kRedrawIntervalMs = 100;

// An octal escape for each byte of `c` in UTF-8, as a shell's $'...' reads.
QString OctalEscapes(QChar c) {
    // Three octal digits for each byte: the escape character, one byte in UTF-8, gives "\033".
    QString escaped;
    for (const char byte : QString(c).toUtf8())
        escaped +=
            QStringLiteral("\\%1").arg(uint(static_cast<unsigned char>(byte)), 3, 8, QChar(u'0'));
    return escaped;
}

// The seven controls a shell's $'...' names by letter; any other control goes through
// OctalEscapes.
QString ControlEscape(QChar c) {
    switch (c.unicode()) {
        case u'\a':
            return QStringLiteral("\\a");
        case u'\b':
            return QStringLiteral("\\b");
        case u'\t':
            return QStringLiteral("\\t");
        case u'\n':
            return QStringLiteral("\\n");
        case u'\v':
            return QStringLiteral("\\v");
        case u'\f':
            return QStringLiteral("\\f");
        case u'\r':
            return QStringLiteral("\\r");
        default:
            return OctalEscapes(c);
    }
}

bool IsControl(QChar c) { return c.category() == QChar::Other_Control; }

// "01:05", or "1:02:03" from an hour on.
QString Clock(qint64 ms) {
    const qint64 seconds = ms / 1000;
    // Minutes wrap at 60 only once hours are shown: 3723000 ms is 3723 s, "1:02:03"; 125000 ms is
    // "02:05".
    const QString minutesAndSeconds =
        QStringLiteral("%1:%2")
            .arg(seconds / kSecondsPerMinute % kSecondsPerMinute, 2, 10, QLatin1Char('0'))
            .arg(seconds % kSecondsPerMinute, 2, 10, QLatin1Char('0'));
    if (seconds < kSecondsPerHour) return minutesAndSeconds;
    // The hours are neither padded nor bounded: 100 hours gives "100:00:00".
    return QStringLiteral("%1:").arg(seconds / kSecondsPerHour) + minutesAndSeconds;
}

// What a file counts for: its length when known (listed, or learnt on the
// way), nothing otherwise.
std::optional<double> KnownLength(int place, const QList<std::optional<double>>& listedSeconds,
                                  const QMap<int, FileResult>& ended,
                                  const QMap<int, FileProgress>& inHand) {
    // A listed length wins; a place with none listed, or past the listed ones, is looked up among
    // the ended files and then those in hand.
    if (place < listedSeconds.size() && listedSeconds[place]) return listedSeconds[place];
    if (const auto result = ended.constFind(place); result != ended.constEnd())
        return result->audioSeconds;
    if (const auto progress = inHand.constFind(place); progress != inHand.constEnd())
        return progress->seconds;
    return std::nullopt;
}

}  // namespace

BatchAmount MeasureBatch(const QList<std::optional<double>>& listedSeconds,
                         const QMap<int, FileResult>& ended,
                         const QMap<int, FileProgress>& inHand) {
    int places = static_cast<int>(listedSeconds.size());
    // The batch spans the most places of the three sources, so a file past the listed ones, or any
    // file when none are listed, still counts.
    if (!ended.isEmpty()) places = std::max(places, ended.lastKey() + 1);
    if (!inHand.isEmpty()) places = std::max(places, inHand.lastKey() + 1);
    QList<std::optional<double>> lengths;
    double knownTotal = 0;
    int knownCount = 0;
    for (int place = 0; place < places; ++place) {
        lengths << KnownLength(place, listedSeconds, ended, inHand);
        if (lengths.last()) {
            knownTotal += *lengths.last();
            ++knownCount;
        }
    }
    BatchAmount amount;
    // With no length known, or known lengths summing to zero, files are counted instead: 3 ended
    // of 10 gives 3 of 10.
    if (knownCount == 0 || knownTotal <= 0) {
        amount.total = places;
        amount.done = ended.size();
        return amount;
    }
    // A file whose length is unknown counts as the average of the known ones: 60 s, 180 s and one
    // unknown give a total of 360, the unknown weighing 120.
    const double average = knownTotal / knownCount;
    for (int place = 0; place < places; ++place) {
        const double weight = lengths[place].value_or(average);
        amount.total += weight;
        // An ended file counts whole, whatever its status; one in hand counts its seconds done,
        // clamped to its weight, so one reporting 200 s against a weight of 120 counts 120.
        if (ended.contains(place))
            amount.done += weight;
        else if (const auto progress = inHand.constFind(place);
                 progress != inHand.constEnd() && progress->secondsDone)
            amount.done += std::clamp(*progress->secondsDone, 0.0, weight);
    }
    return amount;
}

ProgressEstimate Estimate(const BatchAmount& amount, qint64 elapsedMs) {
    ProgressEstimate estimate;
    // Nothing to measure, or all done, reads 100%; otherwise the share is rounded down and stays
    // at most 99.
    if (amount.total <= 0 || amount.done >= amount.total) {
        estimate.percent = kFullPercent;
        return estimate;
    }
    const double share = std::max(amount.done, 0.0) / amount.total;
    estimate.percent = std::min(kFullPercent - 1, static_cast<int>(share * kFullPercent));
    // The pace so far holds for the rest: 30 s in with a quarter done gives 90 s left. It needs
    // something done to divide by.
    if (elapsedMs >= kEstimateAfterMs && amount.done > 0)
        estimate.leftMs =
            static_cast<qint64>(std::ceil(elapsedMs * (amount.total - amount.done) / amount.done));
    return estimate;
}

QString ProgressText(const BatchAmount& amount, qint64 elapsedMs) {
    const ProgressEstimate estimate = Estimate(amount, elapsedMs);
    QString text = QStringLiteral("%1%  %2 elapsed").arg(estimate.percent).arg(Clock(elapsedMs));
    // Rounded up: a run that has a moment to go is not said to have none.
    constexpr qint64 kMsPerSecond = 1000;
    // 61200 ms left is rounded up to 62000 and shows "01:02".
    if (estimate.leftMs)
        text +=
            QStringLiteral(", about %1 left")
                .arg(Clock((*estimate.leftMs + kMsPerSecond - 1) / kMsPerSecond * kMsPerSecond));
    return text;
}

QString PrintableName(const QString& name) {
    // A name with no control character is shown as it stands; otherwise plain runs go in single
    // quotes and each control in $'...', so "a", newline, "b" gives 'a'$'\n''b', which a shell
    // reads back as the name.
    if (std::none_of(name.begin(), name.end(), IsControl)) return name;
    QString shown;
    bool quoted = false;
    for (const QChar c : name) {
        if (IsControl(c)) {
            if (quoted) shown += u'\'';
            quoted = false;
            shown += QStringLiteral("$'") + ControlEscape(c) + u'\'';
            continue;
        }
        if (!quoted) shown += u'\'';
        quoted = true;
        // A quote inside is closed, escaped and reopened: it's gives 'it'\''s'.
        shown += c == u'\'' ? QStringLiteral("'\\''") : QString(c);
    }
    if (quoted) shown += u'\'';
    return shown;
}

QString StatusLine(int done, int total, const BatchAmount& amount, const QStringList& inHand,
                   qint64 elapsedMs, int width) {
    QStringList names;
    // Only the file's name of each source in hand, not its path.
    for (const QString& source : inHand) names << PrintableName(FileNameOf(source));
    QString line = QStringLiteral("%1/%2 ").arg(done).arg(total) + ProgressText(amount, elapsedMs);
    if (!names.isEmpty()) line += QStringLiteral("  ") + names.join(QStringLiteral(", "));
    // Cut to `width` with "..." at the end; a width of 0 or less means no limit.
    if (width > 0 && line.size() > width)
        line = line.left(std::max(0, width - 3)) + QStringLiteral("...");
    return line;
}

QString OutcomeLine(const FileResult& result) {
    const QString source = PrintableName(result.source);
    if (result.status == FileStatus::Skipped)
        return QStringLiteral("skipped: %1 (%2)").arg(source, result.reason);
    if (result.status == FileStatus::Stopped) return QStringLiteral("stopped: %1").arg(source);
    // Any status other than skipped or stopped that Succeeded() does not accept reads as failed.
    if (!result.Succeeded()) return QStringLiteral("failed: %1 (%2)").arg(source, result.reason);
    return QStringLiteral("%1 -> %2").arg(source, PrintableName(result.output));
}

QString FinishedLine(const FileResult& result, int done, int total, bool verbose) {
    QString line = QStringLiteral("[%1/%2] ").arg(done).arg(total) + OutcomeLine(result);
    // With verbose: the time to two decimals and the command, as " in 1.50 s: ...".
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
        text += OutcomeLine(failure) + u'\n';
    return text;
}

QString NotesText(const QList<FileResult>& results) {
    // Each note once, in the order it first came, with the files it concerns.
    QStringList order;
    QHash<QString, QStringList> sourcesOf;
    for (const FileResult& result : results)
        for (const QString& note : result.notes) {
            if (!sourcesOf.contains(note)) order << note;
            sourcesOf[note] << result.source;
        }
    QString text;
    for (const QString& note : std::as_const(order)) {
        const QStringList& sources = sourcesOf[note];
        // A note for one file names it; one for three files reads "note: 3 files: ...".
        const QString which = sources.size() == 1 ? PrintableName(sources.front())
                                                  : QStringLiteral("%1 files").arg(sources.size());
        text += QStringLiteral("note: %1: %2\n").arg(which, note);
    }
    return text;
}

QString SummaryText(const QList<FileResult>& results, bool skippedListed) {
    const QList<FileResult> renamed = WithStatus(results, FileStatus::Renamed);
    const QList<FileResult> skipped = WithStatus(results, FileStatus::Skipped);
    const QList<FileResult> stopped = WithStatus(results, FileStatus::Stopped);
    const qsizetype notStarted = WithStatus(results, FileStatus::NotStarted).size();
    // The converted count takes in the renamed files: 3 converted and 2 renamed read "5 converted,
    // 0 failed, 2 renamed".
    QString text = QStringLiteral("%1 converted, %2 failed, %3 renamed")
                       .arg(WithStatus(results, FileStatus::Converted).size() + renamed.size())
                       .arg(WithStatus(results, FileStatus::Failed).size())
                       .arg(renamed.size());
    // Stopped, skipped and not started are told only when there are any.
    if (!stopped.isEmpty()) text += QStringLiteral(", %1 stopped").arg(stopped.size());
    if (!skipped.isEmpty()) text += QStringLiteral(", %1 skipped").arg(skipped.size());
    if (notStarted > 0) text += QStringLiteral(", %1 not started").arg(notStarted);
    text += u'\n';
    text += FailuresText(results);
    for (const FileResult& result : stopped) text += OutcomeLine(result) + u'\n';
    // Skipped files are listed here only when their lines were not written as they ended.
    if (!skippedListed)
        for (const FileResult& result : skipped) text += OutcomeLine(result) + u'\n';
    for (const FileResult& result : renamed)
        text += QStringLiteral("renamed: %1 -> %2 (the name was taken)\n")
                    .arg(PrintableName(result.source), PrintableName(result.output));
    return text + NotesText(results);
}

QString DryRunTotals(const QList<FileResult>& results) {
    // A renamed file still counts as one to convert.
    const qsizetype toConvert = WithStatus(results, FileStatus::Converted).size() +
                                WithStatus(results, FileStatus::Renamed).size();
    const qsizetype skipped = WithStatus(results, FileStatus::Skipped).size();
    QString text = QStringLiteral("%1 to convert, %2 would fail")
                       .arg(toConvert)
                       .arg(WithStatus(results, FileStatus::Failed).size());
    if (skipped > 0) text += QStringLiteral(", %1 would be skipped").arg(skipped);
    return text + u'\n';
}

int TerminalWidth(std::FILE* stream) {
#ifdef Q_OS_UNIX
    const int fd = ::fileno(stream);
    // A stream that is not a terminal, such as a pipe or file, has width 0, which leaves
    // StatusLine's line uncut; a terminal that does not tell its width is taken as 80 columns.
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
    // Every elapsed time this report writes counts from its construction.
    m_clock.start();
}

void ProgressReport::Write(const QString& text) { WriteText(m_stream, text); }

void ProgressReport::ClearLine() {
    if (!m_lineShown) return;
    // Back to the start of the line and erase to its end; nothing is written when no line is
    // shown, so Lines and Quiet output gets no escapes from here.
    Write(QStringLiteral("\r\033[K"));
    m_lineShown = false;
}

BatchAmount ProgressReport::Amount(const BatchConversion& batch) const {
    static const QList<std::optional<double>> kNoneRead;
    // Without listed lengths only the ended files and those in hand are measured.
    return MeasureBatch(m_listedSeconds ? *m_listedSeconds : kNoneRead, batch.ResultsByPlace(),
                        batch.InHandProgress());
}

void ProgressReport::Update(const BatchConversion& batch) {
    // Lines writes plain progress lines; Terminal redraws its one line; Quiet writes nothing.
    if (m_style == Style::Lines) WriteProgressLine(batch);
    if (m_style != Style::Terminal) return;
    const qint64 now = m_clock.elapsed();
    // The wait applies only while a line is shown: the first draw after ClearLine comes at once.
    if (m_lineShown && now - m_drawnMs < kRedrawIntervalMs) return;
    m_drawnMs = now;
    // The last column stays free, or the terminal would wrap the line.
    Write(QStringLiteral("\r") +
          StatusLine(batch.DoneCount(), batch.Total(), Amount(batch), batch.InHand(),
                     m_clock.elapsed(), m_width - 1) +
          QStringLiteral("\033[K"));
    // Marked shown so that ClearLine erases it before other text; a width of 0 passes -1, which
    // StatusLine takes as no limit.
    m_lineShown = true;
}

void ProgressReport::WriteProgressLine(const BatchConversion& batch) {
    const qint64 now = m_clock.elapsed();
    // Once a line has been written, the next waits out the interval.
    if (m_percentWritten >= 0 && now - m_lineWrittenMs < kProgressLineIntervalMs) return;
    const BatchAmount amount = Amount(batch);
    const int percent = Estimate(amount, now).percent;
    // The end is told by the summary.
    if (percent == m_percentWritten || percent >= kFullPercent) return;
    m_percentWritten = percent;
    m_lineWrittenMs = now;
    Write(QStringLiteral("progress: %1/%2 ").arg(batch.DoneCount()).arg(batch.Total()) +
          ProgressText(amount, now) + u'\n');
}

void ProgressReport::FileDone(const FileResult& result, const BatchConversion& batch) {
    // In Lines, and in Terminal with verbose, each file has its own line, with the status line
    // cleared first so that the two do not mix.
    if (m_style == Style::Lines || (m_style == Style::Terminal && m_verbose)) {
        ClearLine();
        Write(FinishedLine(result, batch.DoneCount(), batch.Total(), m_verbose) + u'\n');
    }
    // With verbose the line was just cleared, so Update redraws it below at once instead of
    // waiting out the redraw interval.
    if (m_style == Style::Terminal) Update(batch);
}

void ProgressReport::Finish(const BatchConversion& batch) {
    ClearLine();
    // A skipped file had its line when it ended, unless the progress was a
    // terminal's line alone.
    const bool skippedListed = m_style == Style::Lines || (m_style == Style::Terminal && m_verbose);
    // Quiet still writes the failures; any other style writes the whole summary.
    if (m_style == Style::Quiet)
        Write(FailuresText(batch.Results()));
    else
        Write(SummaryText(batch.Results(), skippedListed));
}

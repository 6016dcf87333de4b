// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>

#include "convert/batchconversion.h"

// How much of a batch is done, out of how much: seconds of audio, or files
// when no file's length is known.
struct BatchAmount {
    double done = 0;
    double total = 0;
};

// The batch's amount from each listed file's length (by list place; nothing
// when it was not read), the files ended and the files in hand. A file whose
// length is unknown counts as long as the known ones on average, so that
// it neither stalls the share nor makes it jump; with no length known at
// all, each file counts as one.
BatchAmount MeasureBatch(const QList<std::optional<double>>& listedSeconds,
                         const QMap<int, FileResult>& ended, const QMap<int, FileProgress>& inHand);

// The share done in whole percent (100 only once all is done) and, once
// there is something to go by, the time left at the pace so far.
struct ProgressEstimate {
    int percent = 0;
    std::optional<qint64> leftMs;
};
ProgressEstimate Estimate(const BatchAmount& amount, qint64 elapsedMs);

// "41%  03:12 elapsed, about 04:35 left"; no time left until it can be told.
QString ProgressText(const BatchAmount& amount, qint64 elapsedMs);

// The line that stands for the whole batch on a terminal: files done, share,
// time so far and left, and the files in hand, cut to `width` characters.
QString StatusLine(int done, int total, const BatchAmount& amount, const QStringList& inHand,
                   qint64 elapsedMs, int width);

// The line written for each finished file when the output is no terminal;
// with `verbose`, the converter's command and the time it took too.
QString FinishedLine(const FileResult& result, int done, int total, bool verbose = false);

// What a dry run prints for one file: the result it would get, or why it
// would be passed over.
QString OutcomeLine(const FileResult& result);

// A name as a terminal may show it: one that holds control characters (a
// CR from a list written on Windows, an escape sequence) is quoted as ls
// quotes it for a shell, 'a'$'\r''b'; any other is shown as it is.
QString PrintableName(const QString& name);

// "N converted, M failed, K renamed" (and those stopped, skipped and not
// started), then each failed, stopped, skipped (unless `skippedListed`
// already) and renamed file, and the notes, each note once with the file it
// concerns or how many.
QString SummaryText(const QList<FileResult>& results, bool skippedListed = false);
// The end of a dry run: "5001 to convert, 2 would fail".
QString DryRunTotals(const QList<FileResult>& results);
// Only the failed files, for --quiet.
QString FailuresText(const QList<FileResult>& results);

// Progress on standard error, in the form that suits where it goes.
class ProgressReport {
  public:
    enum class Style { Terminal, Lines, Quiet };
    ProgressReport(std::FILE* stream, Style style, int width, bool verbose = false);

    // Each listed file's length by its place in the list, as far as it is
    // read; the list outlives the report.
    void FollowListedSeconds(const QList<std::optional<double>>* listedSeconds) {
        m_listedSeconds = listedSeconds;
    }
    // On a terminal the line is redrawn; otherwise a progress line is
    // written now and then, when the share has moved.
    void Update(const BatchConversion& batch);
    void FileDone(const FileResult& result, const BatchConversion& batch);
    void Finish(const BatchConversion& batch);
    // Takes the terminal's line away, so that what comes next starts a line.
    void ClearLine();

  private:
    void Write(const QString& text);
    BatchAmount Amount(const BatchConversion& batch) const;
    void WriteProgressLine(const BatchConversion& batch);

    std::FILE* m_stream;
    Style m_style;
    int m_width;
    bool m_verbose;
    QElapsedTimer m_clock;
    bool m_lineShown = false;
    // When the terminal's line was last drawn.
    qint64 m_drawnMs = 0;
    const QList<std::optional<double>>* m_listedSeconds = nullptr;
    // The share and time the last progress line said, for plain lines.
    int m_percentWritten = -1;
    qint64 m_lineWrittenMs = 0;
};

// How wide the terminal behind `stream` is; nothing when it is no terminal.
int TerminalWidth(std::FILE* stream);

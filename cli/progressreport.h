// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdio>

#include "convert/batchconversion.h"

// The line that stands for the whole batch on a terminal: files done, share,
// time so far and the files in hand, cut to `width` characters.
QString StatusLine(int done, int total, const QStringList& inHand, qint64 elapsedMs, int width);

// The line written for each finished file when the output is no terminal;
// with `verbose`, the converter's command and the time it took too.
QString FinishedLine(const FileResult& result, int done, int total, bool verbose = false);

// What a dry run prints for one file: the result it would get, or why it
// would be passed over.
QString OutcomeLine(const FileResult& result);

// "N converted, M failed, K renamed", then each failed file with its reason
// and each result saved under a new name.
QString SummaryText(const QList<FileResult>& results);
// Only the failed files, for --quiet.
QString FailuresText(const QList<FileResult>& results);

// Progress on standard error, in the form that suits where it goes.
class ProgressReport {
  public:
    enum class Style { Terminal, Lines, Quiet };
    ProgressReport(std::FILE* stream, Style style, int width, bool verbose = false);

    void Update(const BatchConversion& batch);
    void FileDone(const FileResult& result, const BatchConversion& batch);
    void Finish(const BatchConversion& batch);

  private:
    void Write(const QString& text);
    void ClearLine();

    std::FILE* m_stream;
    Style m_style;
    int m_width;
    bool m_verbose;
    QElapsedTimer m_clock;
    bool m_lineShown = false;
};

// How wide the terminal behind `stream` is; nothing when it is no terminal.
int TerminalWidth(std::FILE* stream);

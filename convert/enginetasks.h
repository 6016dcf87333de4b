// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "base/expected.h"
#include "convert/conversionengine.h"
#include "convert/mp3target.h"

struct ToolOutcome;
class SourceFile;

// What both engines' tasks share, written once as KDE Ark's CliInterface
// writes it for every archive tool: the check of the source before anything
// reads it, an end that comes before any tool still told from the event
// loop, the tool's ending judged into success or a reason, and the command
// described in the files' own names. An engine supplies only how it
// launches its work and holds it.

// A conversion by SoX, as its program or its library.
class SoxConvertTask : public ConvertTask {
  public:
    void Start() final;
    QString Description() const final;
    QString ToolMessage() const final { return m_toolMessage; }
    quint64 ClippedSamples() const final { return m_clippedSamples; }
    double GuardCut() const final { return m_guardCut; }

  protected:
    // `program` is the converter as the description names it, after `by`,
    // which says how it runs when that is not the program itself.
    SoxConvertTask(const SourceFile& source, ConverterTarget target, QString output,
                   QString program, QString by = {});
    // Starts the work once the source may be read; why it could not.
    virtual Outcome Launch() = 0;
    // The converter ended so, in the program's words whichever ran; the
    // samples it clipped as its library counted them, or nothing to take
    // them from its words.
    void ToolEnded(const ToolOutcome& outcome, std::optional<quint64> clippedSamples = {});

    const SourceFile& Source() const { return m_file; }
    const QString& SourceName() const { return m_source; }
    const ConverterTarget& Target() const { return m_target; }
    const QString& Output() const { return m_output; }

  private:
    const SourceFile& m_file;
    QString m_source;
    ConverterTarget m_target;
    QString m_output;
    QString m_program;
    QString m_by;
    QString m_toolMessage;
    quint64 m_clippedSamples = 0;
    double m_guardCut = 0;
};

// A probe of a source's bit rate by FFmpeg, as its program or its library.
class FfmpegProbeTask : public ProbeTask {
  public:
    void Start() final;

  protected:
    explicit FfmpegProbeTask(const SourceFile& source);
    // Starts the work once the source may be read; why the probe could not.
    virtual Outcome Launch() = 0;
    // FFmpeg answered: the rate, or none and its own words for why.
    void Answered(std::optional<int> kbps, const QByteArray& words = {});
    // The probe could not look at the source, for this reason.
    void CouldNotLook(const QString& why);

    const SourceFile& Source() const { return m_file; }

  private:
    const SourceFile& m_file;
    QString m_source;
};

#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "convert/commandline.h"

class OutputClaims;

// A source that gave no result, and why.
struct ConversionFailure {
    QString source;
    QString reason;
    bool operator==(const ConversionFailure&) const = default;
};

// A result saved under another name than its own, because that one was taken.
struct RenamedResult {
    QString source;
    QString output;
    bool operator==(const RenamedResult&) const = default;
};

// How one run of a tool ended.
struct ToolOutcome {
    enum class Ending { Exited, Crashed, NotStarted, Stopped };
    Ending ending = Ending::Exited;
    int exitCode = 0;
    QByteArray errorOutput;
};

// Reads what the process runner returned for a wait.
ToolOutcome OutcomeOfWait(int runnerResult, QByteArray errorOutput);

// The first failure the converter reported on its error stream ("sox FAIL
// ..."); empty when it reported none. It can report one and still exit with 0,
// for instance when the disk is full.
QString ConverterErrorLine(const QByteArray& errorOutput);

// Why the converter's attempt gave no result; nothing when it gave one.
std::optional<QString> ConverterFailure(const ToolOutcome& outcome, qint64 outputSize);

// Why `source` cannot be converted as it stands now: only regular files are
// read, so that a pipe, a device or a folder never keeps the batch waiting.
std::optional<QString> SourceProblem(const QString& source);

// A new hidden file beside a result, for the converter to write into. Until
// it is committed (renamed onto the result's name) the result's name is
// untouched; if it never is, the file is deleted.
class TemporaryOutput {
  public:
    // Nothing, with *error set, when no file can be made in that folder.
    static std::optional<TemporaryOutput> Reserve(const QString& resultPath, QString* error);
    TemporaryOutput(TemporaryOutput&& other) noexcept;
    TemporaryOutput& operator=(TemporaryOutput&& other) noexcept;
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    ~TemporaryOutput();

    const QString& Path() const { return m_path; }
    qint64 Size() const;
    // Renames the file onto `resultPath`, replacing what stands there (a link
    // is replaced, never followed). The reason when that fails.
    std::optional<QString> CommitTo(const QString& resultPath);

  private:
    explicit TemporaryOutput(QString path) : m_path(std::move(path)) {}
    QString m_path;  // empty once committed or moved from
};

// The hidden name a result is written under before it is complete.
QString TemporaryOutputName(const QString& resultName, const QString& uniquePart);

// One source on its way to one MP3: the checks before the converter runs,
// its command, and the checks after it.
class FileConversion {
  public:
    // Where the result's folder comes from: it exists already (the chosen
    // folder, the source's own), or it is made for this result.
    enum class OutputFolder { Existing, MakeWhenMissing };

    // Checks the source, makes the result's folder when asked, and claims
    // the result's name (Claim gives another name when the wanted one is
    // taken). Nothing, with *problem set, when the source cannot be converted.
    static std::optional<FileConversion> Prepare(const QString& source, const QString& wantedOutput,
                                                 OutputClaims& claims, QString* problem,
                                                 OutputFolder folder = OutputFolder::Existing);

    const QString& Source() const { return m_source; }
    const QString& Output() const { return m_output; }
    bool Renamed() const { return m_renamed; }

    // Makes the hidden file the converter writes into; the reason when it
    // cannot.
    std::optional<QString> ReserveOutput();
    // The converter's command, writing into the reserved file; only after
    // ReserveOutput succeeded.
    Command ConverterCommand(const QString& converterPath, const QString& rate) const;
    // Checks what the converter did and, when it gave a result, renames it
    // into place. The reason when there is no result; the reserved file is
    // gone either way.
    std::optional<QString> Finish(const ToolOutcome& outcome);

  private:
    FileConversion(QString source, QString output, bool renamed);
    QString m_source;
    QString m_output;
    bool m_renamed = false;
    std::optional<TemporaryOutput> m_partial;
};

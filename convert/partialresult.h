#pragma once

#include <QString>

#include "base/expected.h"

// The hidden name a result is written under before it is complete.
QString PartialResultName(const QString& resultName, const QString& uniquePart);

// A new hidden file beside a result, for the converter to write into. Until
// it is committed (renamed onto the result's name) the result's name is
// untouched; if it never is, the file is deleted.
class PartialResult {
  public:
    static Expected<PartialResult> Reserve(const QString& resultPath);
    PartialResult(PartialResult&& other) noexcept;
    PartialResult& operator=(PartialResult&& other) noexcept;
    PartialResult(const PartialResult&) = delete;
    PartialResult& operator=(const PartialResult&) = delete;
    ~PartialResult();

    const QString& Path() const { return m_path; }
    qint64 Size() const;
    // Renames the file onto `resultPath`, replacing what stands there (a link
    // is replaced, never followed).
    Outcome CommitTo(const QString& resultPath);

  private:
    explicit PartialResult(QString path) : m_path(std::move(path)) {}
    QString m_path;  // empty once committed or moved from
};

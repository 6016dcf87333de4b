/*
 * Carries one source to one saved result through a hidden partial file. Prepare checks that the
 * source is a regular file, makes the result's folder when asked, and claims the result's name.
 * ReserveOutput creates a new, uniquely named partial file beside the result. ConverterCommand
 * points the converter at that file. Finish judges the converter's ending and renames the partial
 * file onto the result. TemporaryOutput deletes the partial file whenever it is dropped
 * uncommitted, so a failed or stopped conversion never touches the result's name.
 */
#include "convert/fileconversion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>

#include "base/pathhelpers.h"
#include "convert/childprocess.h"
#include "convert/outputclaims.h"
#include "convert/processrunner.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The most bytes one file name may take; TemporaryOutputName keeps within it.
constexpr int kMaxNameBytes = 255;
// Retries happen only after a name collision (EEXIST); any other error ends the attempts at once.
constexpr int kReserveAttempts = 100;

QString ErrnoText(int error) { return qt_error_string(error); }

// Six characters from 62 give about 5.7e10 possible names, drawn from the system generator.
QString RandomPart() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString part;
    for (int i = 0; i < 6; ++i)
        part += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(62)]);
    return part;
}

}  // namespace

ToolOutcome OutcomeOfWait(int runnerResult, QByteArray errorOutput) {
    ToolOutcome outcome;
    outcome.errorOutput = std::move(errorOutput);
    if (runnerResult == kAbortedExitCode) {
        outcome.ending = ToolOutcome::Ending::Stopped;
    } else if (runnerResult == kCrashedExitCode) {
        outcome.ending = ToolOutcome::Ending::Crashed;
    } else if (runnerResult <= kUserErrorBase + 0xFFFF && runnerResult >= kUserErrorBase) {
        outcome.ending = ToolOutcome::Ending::NotStarted;
    } else {
        outcome.exitCode = runnerResult;
    }
    return outcome;
}

QString ConverterErrorLine(const QByteArray& errorOutput) {
    // SoX starts each report with the path it was started by, which names
    // the run's work folder; the report keeps only the program's name.
    static const QRegularExpression failure(QStringLiteral("^(?:.*/)?([^/\\s]+) FAIL (.*)$"));
    for (const QByteArray& raw : errorOutput.split('\n')) {
        const auto match = failure.match(QString::fromLocal8Bit(raw).trimmed());
        if (match.hasMatch())
            return match.captured(1) + QStringLiteral(" FAIL ") + match.captured(2);
    }
    return {};
}

std::optional<QString> ConverterFailure(const ToolOutcome& outcome, qint64 outputSize) {
    // The checks go in order. Any ending but Exited decides alone. A reported FAIL line wins even
    // with exit code 0. A nonzero code comes next. Last, exit 0 with an empty or missing file
    // gives "the converter wrote nothing".
    switch (outcome.ending) {
        case ToolOutcome::Ending::Stopped:
            return QStringLiteral("stopped");
        case ToolOutcome::Ending::NotStarted:
            return QStringLiteral("the converter could not be started");
        case ToolOutcome::Ending::Crashed:
            return QStringLiteral("the converter stopped unexpectedly");
        case ToolOutcome::Ending::Exited:
            break;
    }
    if (const QString reported = ConverterErrorLine(outcome.errorOutput); !reported.isEmpty())
        return reported;
    if (outcome.exitCode != 0)
        return QStringLiteral("the converter ended with code %1").arg(outcome.exitCode);
    if (outputSize <= 0) return QStringLiteral("the converter wrote nothing");
    return std::nullopt;
}

std::optional<QString> SourceProblem(const QString& source) {
    if (source.isEmpty()) return QStringLiteral("not found");
#ifdef Q_OS_UNIX
    struct stat info {};
    // stat follows links, so a link to a regular file is accepted. Errors other than ENOENT give
    // the system's own text, such as a permission error.
    if (::stat(QFile::encodeName(source).constData(), &info) != 0)
        return errno == ENOENT ? QStringLiteral("not found") : ErrnoText(errno);
    if (!S_ISREG(info.st_mode)) return QStringLiteral("not a regular file");
#else
    const QFileInfo info(source);
    if (!info.exists()) return QStringLiteral("not found");
    if (!info.isFile()) return QStringLiteral("not a regular file");
#endif
    return std::nullopt;
}

QString TemporaryOutputName(const QString& resultName, const QString& uniquePart) {
    QString stem = StripExtension(resultName);
    // The tail is 27 characters, and with the leading dot 28 bytes, so at most 227 bytes of the
    // stem remain. An empty stem leaves only the dot and the tail.
    const QString tail = QStringLiteral(".sonvale-partial-") + uniquePart + QStringLiteral(".mp3");
    // File names are limited in bytes; a long stem is cut, never the tail.
    while (!stem.isEmpty() && QFile::encodeName(u'.' + stem + tail).size() > kMaxNameBytes)
        stem.chop(1);
    return u'.' + stem + tail;
}

std::optional<TemporaryOutput> TemporaryOutput::Reserve(const QString& resultPath, QString* error) {
    const QString folder = FolderOf(resultPath);
    const QString name = FileNameOf(resultPath);
    // Starting at EEXIST lets the loop make its first attempt.
    int lastError = EEXIST;
    for (int attempt = 0; attempt < kReserveAttempts && lastError == EEXIST; ++attempt) {
        const QString path = folder + TemporaryOutputName(name, RandomPart());
#ifdef Q_OS_UNIX
        // O_EXCL makes sure the file is new, and O_NOFOLLOW refuses a link at that name. The
        // descriptor is closed at once, because only the name is kept; the converter opens the
        // file by path.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            return TemporaryOutput(path);
        }
        lastError = errno;
#else
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return TemporaryOutput(path);
        // Here any failure is reported as EACCES, which ends the loop after this attempt.
        lastError = EACCES;
#endif
    }
    // A bare result name has no folder, so the message names "." instead.
    if (error)
        *error = QStringLiteral("cannot write into %1: %2")
                     .arg(folder.isEmpty() ? QStringLiteral(".") : folder, ErrnoText(lastError));
    return std::nullopt;
}

TemporaryOutput::TemporaryOutput(TemporaryOutput&& other) noexcept
    : m_path(std::exchange(other.m_path, QString())) {}

TemporaryOutput& TemporaryOutput::operator=(TemporaryOutput&& other) noexcept {
    if (this != &other) {
        // The file this object held is deleted before it takes over the other's.
        if (!m_path.isEmpty()) QFile::remove(m_path);
        m_path = std::exchange(other.m_path, QString());
    }
    return *this;
}

TemporaryOutput::~TemporaryOutput() {
    if (!m_path.isEmpty()) QFile::remove(m_path);
}

qint64 TemporaryOutput::Size() const {
    const QFileInfo info(m_path);
    // A missing file or a link counts as size 0, which ConverterFailure reports as nothing
    // written.
    return info.isFile() && !info.isSymLink() ? info.size() : 0;
}

std::optional<QString> TemporaryOutput::CommitTo(const QString& resultPath) {
#ifdef Q_OS_UNIX
    // If the rename fails, m_path is kept, so the destructor still deletes the partial file.
    if (::rename(QFile::encodeName(m_path).constData(),
                 QFile::encodeName(resultPath).constData()) != 0) {
        return QStringLiteral("cannot save as %1: %2").arg(resultPath, ErrnoText(errno));
    }
#else
    // QFile::rename does not overwrite, so the old result is removed first.
    QFile::remove(resultPath);
    if (!QFile::rename(m_path, resultPath))
        return QStringLiteral("cannot save as %1").arg(resultPath);
#endif
    // Clearing the path keeps the destructor from deleting the committed result.
    m_path.clear();
    return std::nullopt;
}

FileConversion::FileConversion(QString source, QString output, bool renamed)
    : m_source(std::move(source)), m_output(std::move(output)), m_renamed(renamed) {}

std::optional<FileConversion> FileConversion::Prepare(const QString& source,
                                                      const QString& wantedOutput,
                                                      OutputClaims& claims, QString* problem,
                                                      OutputFolder folder) {
    // The source is checked first, so no folder or name is taken for a source that cannot be read.
    if (const auto sourceProblem = SourceProblem(source)) {
        if (problem) *problem = *sourceProblem;
        return std::nullopt;
    }
    // Made before the name is claimed, so that the claim sees the folder as
    // it will stand.
    const QString resultFolder = FolderOf(wantedOutput);
    // An empty folder means a bare file name, so there is nothing to make.
    if (folder == OutputFolder::MakeWhenMissing && !resultFolder.isEmpty() &&
        !QDir().mkpath(resultFolder)) {
        if (problem) *problem = QStringLiteral("cannot create the folder ") + resultFolder;
        return std::nullopt;
    }
    const QString output = claims.Claim(wantedOutput);
    return FileConversion(source, output, output != wantedOutput);
}

std::optional<QString> FileConversion::ReserveOutput() {
    QString error;
    // A second call replaces, and so deletes, any file reserved before.
    m_partial = TemporaryOutput::Reserve(m_output, &error);
    if (!m_partial) return error;
    return std::nullopt;
}

Command FileConversion::ConverterCommand(const QString& converterPath, const QString& rate) const {
    // Without a reserved file there is nowhere safe to write: the converter
    // is then given no output name and fails.
    Q_ASSERT(m_partial);
    return ConverterInvocation(converterPath, m_source, rate,
                               m_partial ? m_partial->Path() : QString());
}

std::optional<QString> FileConversion::Finish(const ToolOutcome& outcome) {
    if (!m_partial) return QStringLiteral("no file was reserved for the result");
    std::optional<QString> failure = ConverterFailure(outcome, m_partial->Size());
    // The rename is tried only when the converter gave a result; its failure becomes the reason.
    if (!failure) failure = m_partial->CommitTo(m_output);
    // The converter names the file it wrote; the user knows the result's name.
    if (failure && !m_partial->Path().isEmpty()) failure->replace(m_partial->Path(), m_output);
    // Resetting deletes the partial file if it was never committed.
    m_partial.reset();
    return failure;
}

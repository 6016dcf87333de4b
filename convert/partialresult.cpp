#include "convert/partialresult.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>

#include "base/pathhelpers.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

constexpr int kMaxNameBytes = 255;
constexpr int kReserveAttempts = 100;

QString RandomPart() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString part;
    for (int i = 0; i < 6; ++i)
        part += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(62)]);
    return part;
}

}  // namespace

QString PartialResultName(const QString& resultName, const QString& uniquePart) {
    QString stem = StripExtension(resultName);
    const QString tail = QStringLiteral(".sonvale-partial-") + uniquePart + QStringLiteral(".mp3");
    // File names are limited in bytes; a long stem is cut, never the tail.
    while (!stem.isEmpty() && QFile::encodeName(u'.' + stem + tail).size() > kMaxNameBytes)
        stem.chop(1);
    return u'.' + stem + tail;
}

Expected<PartialResult> PartialResult::Reserve(const QString& resultPath) {
    const QString folder = FolderOf(resultPath);
    const QString name = FileNameOf(resultPath);
    int lastError = EEXIST;
    for (int attempt = 0; attempt < kReserveAttempts && lastError == EEXIST; ++attempt) {
        const QString path = folder + PartialResultName(name, RandomPart());
#ifdef Q_OS_UNIX
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            return PartialResult(path);
        }
        lastError = errno;
#else
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return PartialResult(path);
        lastError = EACCES;
#endif
    }
    return Fail(
        QStringLiteral("cannot write into %1: %2")
            .arg(folder.isEmpty() ? QStringLiteral(".") : folder, qt_error_string(lastError)));
}

PartialResult::PartialResult(PartialResult&& other) noexcept
    : m_path(std::exchange(other.m_path, QString())) {}

PartialResult& PartialResult::operator=(PartialResult&& other) noexcept {
    if (this != &other) {
        if (!m_path.isEmpty()) QFile::remove(m_path);
        m_path = std::exchange(other.m_path, QString());
    }
    return *this;
}

PartialResult::~PartialResult() {
    if (!m_path.isEmpty()) QFile::remove(m_path);
}

qint64 PartialResult::Size() const {
    const QFileInfo info(m_path);
    return info.isFile() && !info.isSymLink() ? info.size() : 0;
}

Outcome PartialResult::CommitTo(const QString& resultPath) {
#ifdef Q_OS_UNIX
    if (::rename(QFile::encodeName(m_path).constData(),
                 QFile::encodeName(resultPath).constData()) != 0) {
        return Fail(
            QStringLiteral("cannot save as %1: %2").arg(resultPath, qt_error_string(errno)));
    }
#else
    QFile::remove(resultPath);
    if (!QFile::rename(m_path, resultPath))
        return Fail(QStringLiteral("cannot save as %1").arg(resultPath));
#endif
    m_path.clear();
    return {};
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/guardedroutine.h"

#include <QFile>

#include "base/userdialogs.h"

QString PathAccessText(const QString& path) {
    return QStringLiteral("Path/File access error: ") + path;
}

UnexpectedFailure PathAccessFailure(const QString& path) {
    // The text goes through the local 8-bit encoding because Step reads what() back with
    // fromLocal8Bit, so the report shows the same path.
    return UnexpectedFailure(PathAccessText(path).toLocal8Bit().toStdString());
}

QString ErrorReportText(const QString& description, const QString& project, const QString& object,
                        const QString& routine, int label) {
    return description + QStringLiteral("\r\n") + QStringLiteral("in ") + project +
           QStringLiteral("2021/08/31.") + object + u'.' + routine + u' ' +
           QStringLiteral("at line ") + QString::number(label) + QStringLiteral("\r\r") +
           QStringLiteral("Please email screenshot of this message to ") +
           QLatin1String(kSupportAddress);
}

GuardedRoutine::GuardedRoutine(UserDialogs& dialogs, QString object, QString routine,
                               QString project)
    : m_dialogs(dialogs),
      m_object(std::move(object)),
      m_routine(std::move(routine)),
      m_project(std::move(project)) {}

// Catches every exception: a std::exception gives its what() text, anything else gives "Unknown
// error". The caller decides from false whether to go on.
bool GuardedRoutine::Step(int label, const std::function<void()>& body) {
    QString description;
    try {
        body();
        return true;
    } catch (const std::exception& failure) {
        description = QString::fromLocal8Bit(failure.what());
    } catch (...) {
        description = QStringLiteral("Unknown error");
    }
    // Shown outside the catch, so an exception thrown by the dialog itself is not caught here and
    // leaves Step.
    m_dialogs.ShowErrorReport(ErrorReportText(description, m_project, m_object, m_routine, label));
    return false;
}

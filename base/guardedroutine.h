// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <functional>
#include <stdexcept>

class UserDialogs;

// An unexpected failure inside a guarded routine. Expected outcomes (a missing
// file, a cancelled dialog) are values, never this.
class UnexpectedFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The failure of a file that cannot be written or read where it must be.
QString PathAccessText(const QString& path);
UnexpectedFailure PathAccessFailure(const QString& path);

inline constexpr char kApplicationErrorTitle[] = "Application Error";
inline constexpr char kSupportAddress[] = "sonvale-support@example.com";

QString ErrorReportText(const QString& description, const QString& project, const QString& object,
                        const QString& routine, int label);

// Runs a routine's labelled steps. A step that throws shows the error report
// naming the routine and the step's label; the routine then goes on with its
// next step, as the user expects after closing the box.
class GuardedRoutine {
  public:
    GuardedRoutine(UserDialogs& dialogs, QString object, QString routine,
                   QString project = QStringLiteral("Sonvale"));

    // True when the step ran through, false when it failed and was reported.
    bool Step(int label, const std::function<void()>& body);

  private:
    UserDialogs& m_dialogs;
    QString m_object;
    QString m_routine;
    QString m_project;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "app/qtuserdialogs.h"
#include "base/guardedroutine.h"
#include "support/scripteddialogs.h"

// Checks the text of an error report, how a guarded routine carries on past failing steps, and
// what the real message box shows.
class TestErrorReport : public QObject {
    Q_OBJECT
  private slots:
    void reportText_data();
    void reportText();
    void failedStepIsReportedAndRoutineGoesOn();
    void realBoxHasExclamationAndOkOnly();
};

// The expected texts put "\r\n" after the message and "\r\r" before the closing line. A fixed
// stamp follows the project name directly, with no separator, and then come ".object.routine at
// line label".
void TestErrorReport::reportText_data() {
    QTest::addColumn<QString>("project");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("routine");
    QTest::addColumn<int>("label");
    QTest::addColumn<QString>("expected");
    QTest::newRow("start-up")
        << "Sonvale"
        << "Form1"
        << "Form_Load" << 178
        << "Type mismatch\r\nin Sonvale2021/08/31.Form1.Form_Load at line 178\r\r"
           "Please email screenshot of this message to sonvale-support@example.com";
    QTest::newRow("folder scan")
        << "TorvaneTitle"
        << "AddFolder"
        << "GetSubDirectories2016" << 112
        << "Type mismatch\r\nin TorvaneTitle2021/08/31.AddFolder."
           "GetSubDirectories2016 at line 112\r\r"
           "Please email screenshot of this message to sonvale-support@example.com";
}

void TestErrorReport::reportText() {
    QFETCH(QString, project);
    QFETCH(QString, object);
    QFETCH(QString, routine);
    QFETCH(int, label);
    QFETCH(QString, expected);
    // The arguments are the message, project, object, routine and label, in that order.
    QCOMPARE(ErrorReportText(QStringLiteral("Type mismatch"), project, object, routine, label),
             expected);
}

// Each Step runs its lambda under a label. When UnexpectedFailure or std::bad_alloc is thrown,
// Step catches it, shows an error report with that step's label and returns false. Later steps
// still run.
void TestErrorReport::failedStepIsReportedAndRoutineGoesOn() {
    ScriptedDialogs dialogs;
    GuardedRoutine routine(dialogs, QStringLiteral("Form1"), QStringLiteral("PushButton8_Click"));
    QStringList ran;
    QVERIFY(routine.Step(100, [&] { ran << "100"; }));
    QVERIFY(!routine.Step(102, [&] {
        ran << "102";
        throw UnexpectedFailure("Disk full");
        // This line is never reached; the throw ends the step, so "never" must not appear in ran.
        ran << "never";
    }));
    QVERIFY(!routine.Step(104, [&] { throw std::bad_alloc(); }));
    QVERIFY(routine.Step(106, [&] { ran << "106"; }));
    QCOMPARE(ran, (QStringList{"100", "102", "106"}));
    // There is one report per failed step, in the order the steps ran; the std::bad_alloc report
    // carries label 104.
    const auto reports = dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 2);
    QVERIFY(reports[0].text.startsWith(QStringLiteral(
        "Disk full\r\nin Sonvale2021/08/31.Form1.PushButton8_Click at line 102\r\r")));
    QVERIFY(reports[1].text.contains(QStringLiteral("at line 104")));
}

// ShowErrorReport blocks until the box closes. The zero-delay timer is queued before that call and
// fires inside the box's event loop, where it reads the box's properties and clicks Ok.
void TestErrorReport::realBoxHasExclamationAndOkOnly() {
    QtUserDialogs dialogs;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QMessageBox::StandardButtons buttons;
    QString text;
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        icon = box->icon();
        title = box->windowTitle();
        buttons = box->standardButtons();
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    dialogs.ShowErrorReport(ErrorReportText(QStringLiteral("Oops"), QStringLiteral("Sonvale"),
                                            QStringLiteral("Form1"), QStringLiteral("Form_Load"),
                                            100));
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(title, QStringLiteral("Application Error"));
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // In the real box, each "\r\n" and "\r" of the report text appears as "\n".
    QVERIFY(text.startsWith(
        QStringLiteral("Oops\nin Sonvale2021/08/31.Form1.Form_Load at line 100\n\n")));
}

QTEST_MAIN(TestErrorReport)
#include "tst_errorreport.moc"

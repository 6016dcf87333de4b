// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the window's run, several files at once, over the tree of awkward
// names and files the command line's hostile test uses, and checks the same
// promises: every source ends with a complete result or a named failure, no
// file that was there before changes unless it is this program's earlier
// result of the same source, nothing is written outside the output and
// source folders, and nothing is left behind. A failure prints the seed;
// SONVALE_HOSTILE_SEED=n replays another tree.
#include <sys/xattr.h>

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include "app/joblistview.h"
#include "support/formfixture.h"
#include "support/hostiletree.h"
#include "support/testhelpers.h"

namespace {

// What a window's run said at its end.
struct WindowReport {
    QString text;
    QString details;
    int errorReports = 0;
    int messages = 0;
    // What the run left in its work folder: nothing.
    QStringList leftInWorkFolder;
};

}  // namespace

class TestHostileWindow : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void everyRunKeepsItsPromises_data();
    void everyRunKeepsItsPromises();

  private:
    WindowReport Run(const QStringList& entries, const QString& out, bool besideOriginal);
    void CheckRun(const Snapshot& before, const WindowReport& report, const QStringList& sources,
                  const QStringList& resultFolders, bool onlyReplacements = false);

    quint32 m_seed = kDefaultHostileSeed;
    int m_filesAtOnce = 1;
    QString m_rateChoice;
    std::unique_ptr<HostileTree> m_tree;
};

void TestHostileWindow::init() {
    m_seed = HostileSeed();
    qInfo("seed %u", m_seed);
    m_tree = std::make_unique<HostileTree>(m_seed);
}

WindowReport TestHostileWindow::Run(const QStringList& entries, const QString& out,
                                    bool besideOriginal) {
    FormFixture fixture;
    fixture.SetFilesAtOnce(m_filesAtOnce);
    fixture.Open();
    for (const QString& entry : entries) fixture.form->ListView1().Append(entry);
    fixture.Find<QLineEdit>("Text1")->setText(out);
    fixture.Find<QRadioButton>(besideOriginal ? "Option2" : "Option1")->click();
    auto* combo = fixture.Find<QComboBox>("Combo1");
    combo->setCurrentIndex(combo->findText(m_rateChoice));
    fixture.ConvertAndWait(300000);
    const auto messages = fixture.dialogs.OfKind(QStringLiteral("message"));
    return {messages.value(0).text, messages.value(0).details,
            static_cast<int>(fixture.dialogs.OfKind(QStringLiteral("error")).size()),
            static_cast<int>(messages.size()),
            QDir(fixture.work.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)};
}

void TestHostileWindow::CheckRun(const Snapshot& before, const WindowReport& report,
                                 const QStringList& sources, const QStringList& resultFolders,
                                 bool onlyReplacements) {
    const QByteArray seed = QByteArray::number(m_seed);
    QVERIFY2(report.errorReports == 0, (seed + ": an error report").data());
    QCOMPARE(report.messages, 1);
    QCOMPARE(report.leftInWorkFolder, QStringList());
    QVERIFY2(report.text.startsWith(QStringLiteral("Done.")), qPrintable(report.text));
    // Failed and skipped files are listed as "source (reason)".
    const auto named = [&](const QString& source) {
        return report.details.contains(u'\n' + source + QStringLiteral(" ("));
    };
    CheckFilesKept(m_seed, m_tree->Root(), before, sources, resultFolders, onlyReplacements, named,
                   report.text + QStringLiteral("\n--\n") + report.details);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(ProcessesMentioning(m_tree->Path(QString())), QList<int>());
}

void TestHostileWindow::everyRunKeepsItsPromises_data() {
    QTest::addColumn<int>("filesAtOnce");
    QTest::addColumn<QString>("rateChoice");
    QTest::newRow("3 at once, rates probed") << 3 << "Same bit rate as input file";
    QTest::newRow("3 at once, 64 kbps") << 3 << "64 kbps";
}

void TestHostileWindow::everyRunKeepsItsPromises() {
    QFETCH(int, filesAtOnce);
    QFETCH(QString, rateChoice);
    m_filesAtOnce = filesAtOnce;
    m_rateChoice = rateChoice;
    HostileTree& tree = *m_tree;
    const QStringList sources = MakeHostileSources(tree);
    QVERIFY(!sources.isEmpty());

    // The output folder before the run: the user's own files at results'
    // names, another source's result.
    const QString out = tree.Path(QStringLiteral("out"));
    PlaceOthersFilesIn(out);

    // Run 1: every source into one folder, the first listed twice.
    const QStringList entries = sources + QStringList{sources.first()};
    Snapshot before = TakeSnapshot(tree.Root());
    WindowReport report = Run(entries, out, false);
    CheckRun(before, report, sources, {out});
    if (QTest::currentTestFailed()) return;

    // Run 2, the same again: each result replaces its own earlier one.
    before = TakeSnapshot(tree.Root());
    report = Run(entries, out, false);
    CheckRun(before, report, sources, {out}, true);
    if (QTest::currentTestFailed()) return;

    // Run 3: results beside their sources.
    QStringList folders;
    for (const QString& source : sources) folders << QFileInfo(source).path();
    folders.removeDuplicates();
    before = TakeSnapshot(tree.Root());
    report = Run(sources, out, true);
    CheckRun(before, report, sources, folders);
}

QTEST_MAIN(TestHostileWindow)
#include "tst_hostilewindow.moc"

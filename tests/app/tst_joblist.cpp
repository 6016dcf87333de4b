// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "app/joblistview.h"
#include "support/formfixture.h"
#include "support/testhelpers.h"

namespace {}  // namespace

class TestJobList : public QObject {
    Q_OBJECT
  private slots:
    // Runs before every test function, so each test starts from a newly opened form with an empty
    // list. The form is shown and exposed first, because visualItemRect and the mouse positions
    // built from it depend on rows that have been laid out on screen.
    void init();
    void cleanup();
    void columnAndHint();
    void operations();
    void removalsRefusedWhileBusy_data();
    void removalsRefusedWhileBusy();
    void removalsOnEmptyListDoNothing();
    void dragMovesTextThroughList();
    void dragOverSameTextExchangesNothing();
    void dragBackExchangesAgain();
    void removedDraggedEntryNeverUsed();
    void dragContinuesAfterPressOnEmptySpace();
    void autoScrollRule_data();
    void autoScrollRule();
    void dropOffersOnlyLocalFiles();
    void keyboardMovesSelectedEntry();

  private:
    // Reaches the list through the fixture, so it is valid only between init and cleanup.
    JobListView& List() { return m_fixture->form->ListView1(); }
    // Rows count from 1, so RowCentre(1) is the centre of the top-level item at index 0. The point
    // is in viewport coordinates, which is what the QTest mouse calls on viewport() expect.
    QPoint RowCentre(int row) {
        return List().visualItemRect(List().topLevelItem(row - 1)).center();
    }
    // Held by pointer so that cleanup can destroy the whole form, list and recorded dialogs
    // included, between tests.
    std::unique_ptr<FormFixture> m_fixture;
};

void TestJobList::init() {
    m_fixture = std::make_unique<FormFixture>();
    m_fixture->Open();
    m_fixture->form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_fixture->form.get()));
}

void TestJobList::cleanup() { m_fixture.reset(); }

void TestJobList::columnAndHint() {
    QCOMPARE(List().objectName(), QStringLiteral("ListView1"));
    QCOMPARE(List().columnCount(), 1);
    QCOMPARE(List().headerItem()->text(0), QStringLiteral(" WAV File(s)"));
    QCOMPARE(List().columnWidth(0), 467);
    QCOMPARE(List().geometry(), QRect(8, 8, 520, 169));
    QVERIFY(List().toolTip().startsWith(QStringLiteral("Drag and drop files here.")));
    QCOMPARE(List().font().family(), QStringLiteral("Arial"));
    QVERIFY(List().font().bold());
    QCOMPARE(List().font().pointSizeF(), 9.0);
}

// Append keeps duplicates: the third call adds a second "/a.wav" rather than being ignored.
void TestJobList::operations() {
    List().Append(QStringLiteral("/a.wav"));
    List().Append(QStringLiteral("/b.wav"));
    List().Append(QStringLiteral("/a.wav"));
    QCOMPARE(List().Count(), 3);
    QCOMPARE(Texts(List()), (QStringList{"/a.wav", "/b.wav", "/a.wav"}));
    // EntryText counts from 1. Index 0, and index 4 (one past the three entries), both give
    // nothing.
    QVERIFY(!List().EntryText(0));
    QVERIFY(!List().EntryText(4));
    // IsListed matches whole texts with case: "/B.wav" and the prefix "/b.wa" are not found.
    QVERIFY(List().IsListed(QStringLiteral("/b.wav")));
    QVERIFY(!List().IsListed(QStringLiteral("/B.wav")));
    QVERIFY(!List().IsListed(QStringLiteral("/b.wa")));
    List().setCurrentItem(List().topLevelItem(1));
    // Shift does not stop Delete: the current entry, index 1 ("/b.wav"), is removed.
    QTest::keyClick(&List(), Qt::Key_Delete, Qt::ShiftModifier);
    QCOMPARE(Texts(List()), (QStringList{"/a.wav", "/a.wav"}));
    // A double-click removes the entry under the pointer, here row 2, leaving one "/a.wav".
    QTest::mouseDClick(List().viewport(), Qt::LeftButton, {}, RowCentre(2));
    QCOMPARE(Texts(List()), (QStringList{"/a.wav"}));
    QTest::mouseClick(m_fixture->Find<QPushButton>("PushButton8"), Qt::LeftButton);
    QCOMPARE(List().Count(), 0);
}

// how picks the removal path: 0 is the Delete key, 1 a double-click on row 1, and 2 the
// PushButton8 clear button.
void TestJobList::removalsRefusedWhileBusy_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("delete key") << 0;
    QTest::newRow("double-click") << 1;
    QTest::newRow("clear list") << 2;
}

void TestJobList::removalsRefusedWhileBusy() {
    QFETCH(int, how);
    List().Append(QStringLiteral("/a.wav"));
    List().Append(QStringLiteral("/b.wav"));
    List().setCurrentItem(List().topLevelItem(0));
    auto remove = [&] {
        if (how == 0) QTest::keyClick(&List(), Qt::Key_Delete);
        if (how == 1) QTest::mouseDClick(List().viewport(), Qt::LeftButton, {}, RowCentre(1));
        if (how == 2)
            QTest::mouseClick(m_fixture->Find<QPushButton>("PushButton8"), Qt::LeftButton);
    };
    // A busy window pointer makes the list refuse every removal path. The count stays at 2 until
    // the pointer is back to the default.
    m_fixture->form->SetWindowPointer(WindowPointer::Busy);
    remove();
    QCOMPARE(List().Count(), 2);
    m_fixture->form->SetWindowPointer(WindowPointer::Default);
    remove();
    // Delete and double-click each remove one entry, leaving 1, while the clear button empties the
    // list, leaving 0.
    QCOMPARE(List().Count(), how == 2 ? 0 : 1);
    // Refused removals show no dialog to the user.
    QVERIFY(m_fixture->dialogs.shown.isEmpty());
}

void TestJobList::removalsOnEmptyListDoNothing() {
    QTest::keyClick(&List(), Qt::Key_Delete);
    // The list is empty, so (20, 20) lies on no row.
    QTest::mouseDClick(List().viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseClick(m_fixture->Find<QPushButton>("PushButton8"), Qt::LeftButton);
    QCOMPARE(List().Count(), 0);
    // Entries but none selected.
    List().Append(QStringLiteral("/a.wav"));
    // Both the current item and the selection are cleared, so Delete has no target and the single
    // entry stays.
    List().setCurrentItem(nullptr);
    List().clearSelection();
    QTest::keyClick(&List(), Qt::Key_Delete);
    QCOMPARE(List().Count(), 1);
    QVERIFY(m_fixture->dialogs.shown.isEmpty());
}

// A drag moves the pressed entry's text by exchanging it with each new entry the pointer enters.
// Pressing on C (row 3) and moving to row 2 gives A C B. Moving inside row 2 changes nothing.
// Moving on to row 1 exchanges C with A, giving C A B.
void TestJobList::dragMovesTextThroughList() {
    for (const char* text : {"A", "B", "C"}) List().Append(QLatin1String(text));
    QWidget* viewport = List().viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, RowCentre(3));
    // The press alone sets DragFlag, before any movement.
    QVERIFY(List().DragFlag());
    QTest::mouseMove(viewport, RowCentre(2));
    QCOMPARE(Texts(List()), (QStringList{"A", "C", "B"}));
    QTest::mouseMove(viewport, RowCentre(2) + QPoint(3, 1));  // within the same entry
    QCOMPARE(Texts(List()), (QStringList{"A", "C", "B"}));
    QTest::mouseMove(viewport, RowCentre(1));
    QCOMPARE(Texts(List()), (QStringList{"C", "A", "B"}));
    // The window pointer is changed just before the release, so the checks below see what the
    // release itself leaves on the viewport.
    m_fixture->form->SetWindowPointer(WindowPointer::Custom);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, RowCentre(1));
    QVERIFY(!List().DragFlag());
    // Released, the list shows the standard arrow, not the window's pointer.
    QVERIFY(viewport->testAttribute(Qt::WA_SetCursor));
    QCOMPARE(viewport->cursor().shape(), Qt::ArrowCursor);
    // After the release, the dragged text C is both the current item and the only selected one, at
    // its new place at the top.
    QCOMPARE(List().currentItem()->text(0), QStringLiteral("C"));
    QCOMPARE(List().selectedItems().size(), 1);
    QCOMPARE(List().selectedItems().first()->text(0), QStringLiteral("C"));
}

// Moving from the first X onto the second meets equal texts, so nothing is exchanged and the order
// X X Y stays.
void TestJobList::dragOverSameTextExchangesNothing() {
    for (const char* text : {"X", "X", "Y"}) List().Append(QLatin1String(text));
    QWidget* viewport = List().viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, RowCentre(1));
    QTest::mouseMove(viewport, RowCentre(2));
    QCOMPARE(Texts(List()), (QStringList{"X", "X", "Y"}));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, RowCentre(2));
}

// Returning over the first row exchanges again and restores A B. A drag does not remember earlier
// exchanges; it simply swaps with whatever entry it enters.
void TestJobList::dragBackExchangesAgain() {
    for (const char* text : {"A", "B"}) List().Append(QLatin1String(text));
    QWidget* viewport = List().viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, RowCentre(1));
    QTest::mouseMove(viewport, RowCentre(2));
    QCOMPARE(Texts(List()), (QStringList{"B", "A"}));
    QTest::mouseMove(viewport, RowCentre(1));
    QCOMPARE(Texts(List()), (QStringList{"A", "B"}));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, RowCentre(1));
}

void TestJobList::removedDraggedEntryNeverUsed() {
    for (const char* text : {"A", "B", "C"}) List().Append(QLatin1String(text));
    // C is clicked and then deleted, so the last entry the list dealt with is one that no longer
    // exists.
    List().ItemClick(List().topLevelItem(2));
    List().setCurrentItem(List().topLevelItem(2));
    QTest::keyClick(&List(), Qt::Key_Delete);
    QCOMPARE(Texts(List()), (QStringList{"A", "B"}));
    QWidget* viewport = List().viewport();
    // A press on empty space keeps no entry of its own to drag.
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(20, viewport->height() - 5));
    // With no live entry to carry, passing over both rows leaves A B unchanged.
    QTest::mouseMove(viewport, RowCentre(1));
    QTest::mouseMove(viewport, RowCentre(2));
    QCOMPARE(Texts(List()), (QStringList{"A", "B"}));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, RowCentre(2));
    // The list is cleared and refilled with D and E, and a press on empty space still carries
    // nothing: the order stays D E.
    QTest::mouseClick(m_fixture->Find<QPushButton>("PushButton8"), Qt::LeftButton);
    List().Append(QStringLiteral("D"));
    List().Append(QStringLiteral("E"));
    // Five pixels above the viewport's bottom edge lies below the two rows, on no entry.
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(20, viewport->height() - 5));
    QTest::mouseMove(viewport, RowCentre(1));
    QCOMPARE(Texts(List()), (QStringList{"D", "E"}));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, RowCentre(1));
}

// The clicked A stays the entry a drag carries, even though the later press lands on empty space.
// Moving to row 2 therefore exchanges A with B, giving B A C.
void TestJobList::dragContinuesAfterPressOnEmptySpace() {
    for (const char* text : {"A", "B", "C"}) List().Append(QLatin1String(text));
    QWidget* viewport = List().viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, RowCentre(1));
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(20, viewport->height() - 5));
    QTest::mouseMove(viewport, RowCentre(2));
    QCOMPARE(Texts(List()), (QStringList{"B", "A", "C"}));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, RowCentre(2));
}

// AutoScrollRow(row, count, screenY) gives the row to bring into view, or nothing, written as 0.
// At screenY 304 it gives the row above (5 gives 4), unless the row is the first. From 305 through
// 364 it gives nothing. At 365 it gives the row below (5 gives 6), unless the row is the last of
// count.
void TestJobList::autoScrollRule_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("screenY");
    QTest::addColumn<int>("visible");  // 0: nothing scrolled
    QTest::newRow("304 over first") << 1 << 9 << 304 << 0;
    QTest::newRow("304 over fifth") << 5 << 9 << 304 << 4;
    QTest::newRow("305") << 5 << 9 << 305 << 0;
    QTest::newRow("364") << 5 << 9 << 364 << 0;
    QTest::newRow("365 over fifth") << 5 << 9 << 365 << 6;
    QTest::newRow("365 over last") << 9 << 9 << 365 << 0;
}

void TestJobList::autoScrollRule() {
    QFETCH(int, row);
    QFETCH(int, count);
    QFETCH(int, screenY);
    QFETCH(int, visible);
    // value_or(0) turns the no-scroll case into the 0 used in the data column.
    QCOMPARE(AutoScrollRow(row, count, screenY).value_or(0), visible);
}

// LocalPathsOf keeps only local-file URLs, in order; a folder path such as "/m/dir" is kept too.
// Plain text, and a URL with a remote scheme, both give an empty list.
void TestJobList::dropOffersOnlyLocalFiles() {
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/m/a.wav")),
                   QUrl::fromLocalFile(QStringLiteral("/m/dir"))});
    QCOMPARE(LocalPathsOf(&files), (QStringList{"/m/a.wav", "/m/dir"}));
    QMimeData text;
    text.setText(QStringLiteral("/m/a.wav"));
    QVERIFY(LocalPathsOf(&text).isEmpty());
    QMimeData remote;
    remote.setUrls({QUrl(QStringLiteral("https://example.com/a.wav"))});
    QVERIFY(LocalPathsOf(&remote).isEmpty());

    // Text dragged over the list is refused with "no drop"; files are taken.
    QWidget* viewport = List().viewport();
    // A drag enter that carries only text is not accepted, and its drop action is set to
    // IgnoreAction.
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &refused);
    QVERIFY(!refused.isAccepted());
    QCOMPARE(refused.dropAction(), Qt::IgnoreAction);
    QDragEnterEvent taken(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &taken);
    QVERIFY(taken.isAccepted());

    // A drop of a file that is not there lists it as dropped, once the drop is over.
    QMimeData one;
    one.setUrls({QUrl::fromLocalFile(QStringLiteral("/nowhere/x.txt"))});
    // The dropped path "/nowhere/x.txt" does not exist, and it is still listed.
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &one, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    QVERIFY(drop.isAccepted());
    // QTRY_COMPARE keeps the event loop running until the list matches or its timeout passes,
    // because the entry is added after sendEvent returns.
    QTRY_COMPARE(Texts(List()), QStringList{"/nowhere/x.txt"});
    // A drop that carries only text is refused, just as the drag enter was.
    QDropEvent refusedDrop(QPointF(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &refusedDrop);
    QVERIFY(!refusedDrop.isAccepted());
}

// Alt+Up and Alt+Down exchange the current entry with its neighbour. Starting from C at index 2,
// Alt+Up gives A C B and then C A B. A further Alt+Up at the top changes nothing, and Alt+Down
// gives A C B again.
void TestJobList::keyboardMovesSelectedEntry() {
    for (const char* text : {"A", "B", "C"}) List().Append(QLatin1String(text));
    List().setFocus();
    List().setCurrentItem(List().topLevelItem(2));
    QTest::keyClick(&List(), Qt::Key_Up, Qt::AltModifier);
    QCOMPARE(Texts(List()), (QStringList{"A", "C", "B"}));
    QTest::keyClick(&List(), Qt::Key_Up, Qt::AltModifier);
    QCOMPARE(Texts(List()), (QStringList{"C", "A", "B"}));
    // At the top it stays; the selection went with the moved entry.
    QTest::keyClick(&List(), Qt::Key_Up, Qt::AltModifier);
    QCOMPARE(Texts(List()), (QStringList{"C", "A", "B"}));
    QCOMPARE(List().selectedItems().value(0)->text(0), QStringLiteral("C"));
    QTest::keyClick(&List(), Qt::Key_Down, Qt::AltModifier);
    QCOMPARE(Texts(List()), (QStringList{"A", "C", "B"}));
    // Without Alt the arrows only move the selection.
    QTest::keyClick(&List(), Qt::Key_Down);
    QCOMPARE(Texts(List()), (QStringList{"A", "C", "B"}));
    QCOMPARE(List().selectedItems().value(0)->text(0), QStringLiteral("B"));
    // Reordering is allowed during a run, as dragging is.
    m_fixture->form->SetWindowPointer(WindowPointer::Busy);
    // Under the busy pointer the selected B still moves up past C, turning A C B into A B C.
    // Removals, by contrast, are refused.
    QTest::keyClick(&List(), Qt::Key_Up, Qt::AltModifier);
    QCOMPARE(Texts(List()), (QStringList{"A", "B", "C"}));
}

QTEST_MAIN(TestJobList)
#include "tst_joblist.moc"

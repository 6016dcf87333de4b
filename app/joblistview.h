// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPersistentModelIndex>
#include <QTreeWidget>
#include <functional>
#include <optional>

// The 1-based entry to scroll into view while an entry is dragged to `row`
// (1-based) with the pointer at screen row `screenY`, or nothing.
std::optional<int> AutoScrollRow(int row, int count, int screenY);

inline constexpr char kJobListHint[] =
    "Drag and drop files here. Double-click item to remove it. Move | line to right and out of "
    "window to reveal full names.";
inline constexpr char kJobListHeader[] = " WAV File(s)";

// The job list: the ordered source paths, held only here. Entries are
// appended, read by 1-based index, removed one at a time or all at once, and
// reordered by dragging an entry with the mouse.
class JobListView : public QTreeWidget {
    Q_OBJECT
  public:
    explicit JobListView(QWidget* parent = nullptr);

    void CreateColumn(const QString& header, int widthPixels);

    void Append(const QString& path);
    int Count() const;
    // Changes whenever an entry is added, removed or changed.
    quint64 Generation() const { return m_generation; }
    std::optional<QString> EntryText(int index) const;
    bool IsListed(const QString& path) const;
    void RemoveSelected();
    void ClearAll();
    // Moves the selected entry one place up (-1) or down (1) by exchanging
    // texts, as dragging does; the keyboard's way to reorder (Alt+Up, Alt+Down).
    void MoveSelected(int step);

    // Whether the window shows its busy pointer; removals wait for it to go.
    void SetBusyTest(std::function<bool()> isBusy) { m_isBusy = std::move(isBusy); }
    // Called on every pointer move so the window can drop the hand pointer.
    void SetPointerReset(std::function<void()> reset) { m_resetWindowPointer = std::move(reset); }
    // The drag pointer's image file; read afresh at every item click.
    void SetDragPointerFile(const QString& path) { m_dragPointerFile = path; }
    // Receives the local paths of files and folders dropped on the list.
    void SetDropHandler(std::function<void(const QStringList&)> handler) {
        m_dropHandler = std::move(handler);
    }

    // The three steps of drag-reordering, also reachable without a mouse.
    void ItemClick(QTreeWidgetItem* item);
    void PointerMove(const QPoint& viewportPos, int screenY);
    void Release();
    bool DragFlag() const { return m_dragFlag; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    bool IsBusy() const { return m_isBusy && m_isBusy(); }
    void RemoveSelectedUnlessBusy();

    std::function<bool()> m_isBusy;
    std::function<void()> m_resetWindowPointer;
    std::function<void(const QStringList&)> m_dropHandler;
    QString m_dragPointerFile;
    bool m_dragFlag = false;
    quint64 m_generation = 0;
    QPersistentModelIndex m_dragged;
};

// The local paths in dropped data, in the drag source's order; nothing when
// the data is not a list of local files.
QStringList LocalPathsOf(const class QMimeData* data);

// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/joblistview.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

// row is 1-based and screenY is a global coordinate. For row 5 of 10, y = 300 gives row 4, y = 400
// gives row 6, and y = 330 gives no scroll. For row 1, y = 300 gives no scroll, since there is no
// row 0.
std::optional<int> AutoScrollRow(int row, int count, int screenY) {
    if (screenY < 305) return row >= 2 ? std::optional<int>(row - 1) : std::nullopt;
    if (screenY > 364) return row + 1 <= count ? std::optional<int>(row + 1) : std::nullopt;
    return std::nullopt;
}

QStringList LocalPathsOf(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        // A single non-local URL empties the whole result, so a mixed drop is refused as a whole.
        if (!url.isLocalFile()) return {};
        paths << url.toLocalFile();
    }
    return paths;
}

JobListView::JobListView(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("ListView1"));
    setColumnCount(1);
    setHeaderHidden(false);
    header()->setStretchLastSection(false);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideNone);
    setDragEnabled(false);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    // m_generation rises on every insert, removal, text change (including the swaps made while
    // reordering) and clear. A caller can compare two readings to see whether the list changed in
    // between.
    for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model(), change, this, [this] { ++m_generation; });
    connect(model(), &QAbstractItemModel::dataChanged, this, [this] { ++m_generation; });
    connect(model(), &QAbstractItemModel::modelReset, this, [this] { ++m_generation; });
    setToolTip(QLatin1String(kJobListHint));
    setAccessibleDescription(QLatin1String(kJobListHint) +
                             QStringLiteral(" Delete removes the selected item; Alt+Up and "
                                            "Alt+Down move it."));
    setWhatsThis(QLatin1String(kJobListHint));
    setAccessibleName(QStringLiteral("Job list"));
    setMouseTracking(true);
    // The header stays blank until CreateColumn names it.
    headerItem()->setText(0, QString());
}

void JobListView::CreateColumn(const QString& header, int widthPixels) {
    headerItem()->setText(0, header);
    setColumnWidth(0, widthPixels);
}

void JobListView::Append(const QString& path) {
    auto* item = new QTreeWidgetItem(QStringList{path});
    // Items are neither editable nor draggable. Appending does not check for duplicates; callers
    // that need that use IsListed.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    addTopLevelItem(item);
}

int JobListView::Count() const { return topLevelItemCount(); }

std::optional<QString> JobListView::EntryText(int index) const {
    if (index < 1 || index > Count()) return std::nullopt;
    return topLevelItem(index - 1)->text(0);
}

bool JobListView::IsListed(const QString& path) const {
    for (int i = 0; i < Count(); ++i)
        if (topLevelItem(i)->text(0) == path) return true;
    return false;
}

void JobListView::RemoveSelected() {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    if (selected.isEmpty()) return;
    // Single selection means at most one item is selected. Deleting a QTreeWidgetItem removes it
    // from the tree.
    delete selected.first();
}

void JobListView::ClearAll() { clear(); }

void JobListView::MoveSelected(int step) {
    QTreeWidgetItem* moving = currentItem();
    if (!moving || !moving->isSelected()) return;
    // The entries swap texts rather than items. At either end topLevelItem returns null, and
    // nothing happens.
    QTreeWidgetItem* other = topLevelItem(indexOfTopLevelItem(moving) + step);
    if (!other) return;
    const QString text = moving->text(0);
    moving->setText(0, other->text(0));
    other->setText(0, text);
    setCurrentItem(other);
    scrollToItem(other);
}

void JobListView::RemoveSelectedUnlessBusy() {
    if (IsBusy() || Count() == 0) return;
    RemoveSelected();
}

void JobListView::ItemClick(QTreeWidgetItem* item) {
    if (!item) return;
    QPixmap image;
    // The drag pointer file is read again on every click. If it is missing or cannot be read, the
    // viewport keeps its current pointer.
    if (!m_dragPointerFile.isEmpty() && image.load(m_dragPointerFile))
        viewport()->setCursor(QCursor(image));
    setDragEnabled(false);
    // A persistent index follows row changes and becomes invalid if the entry is removed.
    m_dragged = QPersistentModelIndex(indexFromItem(item));
}

void JobListView::PointerMove(const QPoint& viewportPos, int screenY) {
    if (!IsBusy() && m_resetWindowPointer) m_resetWindowPointer();
    if (!m_dragFlag) return;
    QTreeWidgetItem* target = itemAt(viewportPos);
    // A dragged entry that has been removed since is gone for good.
    QTreeWidgetItem* dragged = m_dragged.isValid() ? itemFromIndex(m_dragged) : nullptr;
    // Entries with identical text are not swapped, so duplicates stay where they are.
    if (!target || !dragged || target->text(0) == dragged->text(0)) return;

    const QString moved = dragged->text(0);
    dragged->setText(0, target->text(0));
    target->setText(0, moved);
    setCurrentItem(target);
    // The dragged index moves with the text, so further moves carry the same entry along.
    m_dragged = QPersistentModelIndex(indexFromItem(target));

    // AutoScrollRow works with 1-based rows, so 1 is added here and taken away again before
    // scrollToItem.
    const int row = indexOfTopLevelItem(target) + 1;
    if (const auto visible = AutoScrollRow(row, Count(), screenY))
        scrollToItem(topLevelItem(*visible - 1));
}

void JobListView::Release() {
    m_dragFlag = false;
    // The standard arrow, whatever pointer the window shows around the list.
    viewport()->setCursor(Qt::ArrowCursor);
}

void JobListView::mousePressEvent(QMouseEvent* event) {
    QTreeWidget::mousePressEvent(event);
    // The flag is set on every press, after the base class has updated the selection; only a press
    // on an item records what is being dragged.
    m_dragFlag = true;
    if (QTreeWidgetItem* item = itemAt(event->position().toPoint())) ItemClick(item);
}

void JobListView::mouseMoveEvent(QMouseEvent* event) {
    // While a button is held the list reorders; it must not rubber-band or
    // start a drag of its own.
    if (!m_dragFlag) QTreeWidget::mouseMoveEvent(event);
    PointerMove(event->position().toPoint(), event->globalPosition().toPoint().y());
}

void JobListView::mouseReleaseEvent(QMouseEvent* event) {
    QTreeWidget::mouseReleaseEvent(event);
    Release();
}

void JobListView::mouseDoubleClickEvent(QMouseEvent* event) {
    QTreeWidget::mouseDoubleClickEvent(event);
    RemoveSelectedUnlessBusy();
}

void JobListView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete) {
        RemoveSelectedUnlessBusy();
        event->accept();
        return;
    }
    if ((event->modifiers() & Qt::AltModifier) &&
        (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
        MoveSelected(event->key() == Qt::Key_Up ? -1 : 1);
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

namespace {

// Lets a drag of local files in and refuses any other, whether it enters,
// moves over or is dropped on the list; the paths it brings.
QStringList AcceptLocalFiles(QDropEvent* event) {
    const QStringList paths = LocalPathsOf(event->mimeData());
    if (paths.isEmpty()) {
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    } else {
        event->acceptProposedAction();
    }
    return paths;
}

}  // namespace

void JobListView::dragEnterEvent(QDragEnterEvent* event) { AcceptLocalFiles(event); }

void JobListView::dragMoveEvent(QDragMoveEvent* event) { AcceptLocalFiles(event); }

void JobListView::dropEvent(QDropEvent* event) {
    const QStringList paths = AcceptLocalFiles(event);
    if (paths.isEmpty()) return;
    // Adding a dropped folder tree takes a while; the drag source is told
    // the drop is done first, then the paths are added.
    if (m_dropHandler)
        QTimer::singleShot(0, this, [this, paths] {
            if (m_dropHandler) m_dropHandler(paths);
        });
}

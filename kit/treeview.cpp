#include "kit/treeview.h"

namespace kit {

// --- TTreeView ---------------------------------------------------------------

TTreeView::TTreeView(QWidget* parent, TComponent* owner) : QTreeView(parent), TComponent(owner)
{
    setHeaderHidden(true);
    setUniformRowHeights(true);
    setSortingEnabled(false);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setExpandsOnDoubleClick(true);
    // As on a native tree: a click on the selected node or F2 edits its label.
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
}

void TTreeView::Attach()
{
    if (model() != &Items)
        setModel(&Items);
}

void TTreeView::showEvent(QShowEvent* e)
{
    Attach();
    QTreeView::showEvent(e);
}

} // namespace kit

/*
 * Hangs a tooltip, a find box, a copy shortcut and a context menu on a tree, all reading the trec
 * that RecordOf gives for a node. AddTreeTools wires them and passes the function the find box
 * hands back on to the menu's Find entry. SetRefresh is a separate, later step: it looks for an
 * entry in the tree's menu, so AddTreeTools must have run first.
 */
#include "UTreeTools.h"

#include "URecord.h"
#include "kit/ui/contextmenu.h"
#include "kit/ui/findbox.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QAction>
#include <QMenu>
#include <QShortcut>

namespace {

QString Utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Half a tooltip for each code, "Code: " and "Group: " included.
constexpr kit::TBound kCodeInHint{kit::kToolTip.Lines / 2, kit::kToolTip.Columns - 7};

// Set as the entry's object name in AddTreeMenu and searched for in SetRefresh; this string alone
// ties the two.
constexpr const char* kRefreshEntry = "RefreshEntry";

void CopyCode(const kit::TTreeView* tree)
{
    // With no record at the current node, the clipboard keeps what it had.
    if (const trec* rec = RecordOf(tree->Items.NodeOf(tree->currentIndex())))
        QGuiApplication::clipboard()->setText(Utf8(rec->Code()));
}

// From the keyboard, the menu opens under the current node where it shows.
QPoint MenuPlace(const kit::TTreeView* tree)
{
    // Both rects are in viewport coordinates. A row scrolled out of sight does not intersect, and
    // the menu then opens at the viewport's top left corner.
    const QRect r = tree->visualRect(tree->currentIndex());
    return tree->viewport()->rect().intersects(r) ? QPoint(r.left(), r.bottom()) : QPoint(0, 0);
}

// The commands a person looks for on the tree, each beside its key.
void AddTreeMenu(kit::TTreeView* tree, const std::function<void()>& find)
{
    auto* menu = new kit::TContextMenu(tree, "Catalog commands", [tree] { return MenuPlace(tree); });
    menu->Add("Copy name", QKeySequence::Copy, [tree] { tree->CopyName(); });
    menu->Add("Copy code", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), [tree] { CopyCode(tree); });
    menu->Add("Find\u2026", QKeySequence(Qt::CTRL | Qt::Key_F), find);
    // Does nothing until SetRefresh puts the real action in its place.
    QAction* refresh = menu->Add("Refresh", QKeySequence(Qt::Key_F5), [] {});
    refresh->setObjectName(kRefreshEntry);
    kit::TContextMenu::SetUnavailable(refresh, "Not in this version: the catalog is read once, when the viewer starts");
    menu->AddSeparator();
    menu->Add("Expand all below", QKeySequence(Qt::Key_Asterisk), [tree] { tree->ExpandAllBelow(); });
    menu->Add("Collapse all", QKeySequence(Qt::CTRL | Qt::Key_Minus), [tree] { tree->CollapseAllNodes(); });
}

} // namespace

kit::TPlainText NodeHint(kit::TTreeNode node)
{
    const trec* rec = RecordOf(node);
    if (!rec)
        return {};
    // Each code bounded on its own, so that the group's shows however long
    // the node's is.
    const auto code = [](std::string_view c) { return kit::TPlainText::From(c, kCodeInHint).Text(); };
    QStringList lines;
    if (!rec->Code().empty())
        lines << "Code: " + code(rec->Code());
    if (rec->Kind != TKind::Group) {
        kit::TTreeNode top = node;
        while (top.Parent())
            top = top.Parent();
        const trec* group = RecordOf(top);
        // A node at the top that is no group is its own topmost node; without the comparison its
        // code would show twice.
        if (group && group != rec && !group->Code().empty())
            lines << "Group: " + code(group->Code());
    }
    return kit::TPlainText::From(lines.join('\n'));
}

void AddTreeTools(QWidget* window, kit::TTreeView* tree)
{
    tree->Items.OnHint = NodeHint;
    const std::function<void()> find = kit::TFindBox::Attach(window, tree, [](kit::TTreeNode node) {
        const trec* rec = RecordOf(node);
        return rec ? rec->Code() : std::string_view();
    });
    auto* copy = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), tree);
    // Fires only while the tree itself has the focus, so the same keys pressed in another widget
    // do not copy a node's code.
    copy->setContext(Qt::WidgetShortcut);
    QObject::connect(copy, &QShortcut::activated, tree, [tree] { CopyCode(tree); });
    AddTreeMenu(tree, find);
}

void SetRefresh(kit::TTreeView* tree, std::function<void()> refresh)
{
    kit::TContextMenu* menu = kit::TContextMenu::Of(tree);
    auto* entry = menu ? menu->Menu()->findChild<QAction*>(kRefreshEntry) : nullptr;
    if (!entry)
        return;
    menu->SetAvailable(entry, std::move(refresh));
}

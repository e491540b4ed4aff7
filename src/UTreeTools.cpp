#include "UTreeTools.h"

#include "URecord.h"
#include "kit/ui/findbox.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QShortcut>

namespace {

QString Utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Half a tooltip for each code, "Code: " and "Group: " included.
constexpr kit::TBound kCodeInHint{kit::kToolTip.Lines / 2, kit::kToolTip.Columns - 7};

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
        if (group && group != rec && !group->Code().empty())
            lines << "Group: " + code(group->Code());
    }
    return kit::TPlainText::From(lines.join('\n'));
}

void AddTreeTools(QWidget* window, kit::TTreeView* tree)
{
    tree->Items.OnHint = NodeHint;
    kit::TFindBox::Attach(window, tree, [](kit::TTreeNode node) {
        const trec* rec = RecordOf(node);
        return rec ? rec->Code() : std::string_view();
    });
    auto* copy = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), tree);
    copy->setContext(Qt::WidgetShortcut);
    QObject::connect(copy, &QShortcut::activated, tree, [tree] {
        if (const trec* rec = RecordOf(tree->Items.NodeOf(tree->currentIndex())))
            QGuiApplication::clipboard()->setText(Utf8(rec->Code()));
    });
}

/*
 * Notes which nodes of a tree are expanded, which is current and which is topmost in view, and
 * finds them again after the tree's nodes have been replaced. Nodes are remembered not by handle
 * but by path: from the top level down, each step gives kind, code and a number among equal
 * siblings. Of therefore has to run while the old nodes are still in place, and Restore once the
 * new ones are. A path that no longer leads to a node is passed over.
 */
#include "UTreeState.h"

#include <map>
#include <unordered_map>
#include <utility>

using kit::TTreeNode;
using kit::TTreeNodes;

namespace {

int ChildCount(const TTreeNodes& items, TTreeNode parent) { return parent ? parent.Count() : items.TopCount(); }

TTreeNode Child(const TTreeNodes& items, TTreeNode parent, int i) { return parent ? parent.Item(i) : items.TopItem(i); }

// A node's kind and code as one key; a node without a record has none of its own.
std::pair<int, std::string> KeyOf(TTreeNode node)
{
    const trec* rec = RecordOf(node);
    return rec ? std::pair(static_cast<int>(rec->Kind), std::string(rec->Code())) : std::pair(-1, std::string());
}

TTreeState::TStep StepOf(const std::pair<int, std::string>& key, int nth)
{
    return {static_cast<TKind>(key.first), key.second, nth};
}

TTreeState::TPath PathOf(const TTreeNodes& items, TTreeNode node)
{
    TTreeState::TPath path;
    for (; node; node = node.Parent()) {
        const auto key = KeyOf(node);
        // Counts earlier siblings with the same key: among codes A, B, A the second A gets 1.
        // Expanded and TFinder number twins in the same sibling order, and the three must agree or
        // a path finds the wrong twin.
        int nth = 0;
        for (int i = 0; i < node.Index(); ++i)
            nth += KeyOf(Child(items, node.Parent(), i)) == key ? 1 : 0;
        path.insert(path.begin(), StepOf(key, nth));
    }
    return path;
}

// The expanded nodes under parent, in order, each with its path.
void Expanded(const kit::TTreeView& tree, TTreeNode parent, TTreeState::TPath& path,
              std::vector<TTreeState::TPath>& out)
{
    std::map<std::pair<int, std::string>, int> seen;
    for (int i = 0, n = ChildCount(tree.Items, parent); i < n; ++i) {
        const TTreeNode node = Child(tree.Items, parent, i);
        const auto key = KeyOf(node);
        // Counted before the expanded test, so that a collapsed twin still takes its number.
        const int nth = seen[key]++;
        if (!tree.isExpanded(tree.Items.IndexOf(node)))
            continue;
        path.push_back(StepOf(key, nth));
        // A parent's path goes out before its children's, so Restore opens nodes from the outside
        // in. Nodes open beneath a collapsed one are not noted.
        out.push_back(path);
        Expanded(tree, node, path, out);
        path.pop_back();
    }
}

// Finds paths' nodes in a tree, each parent's children looked through once.
class TFinder {
public:
    explicit TFinder(const TTreeNodes& items) : items_(items) {}
    TTreeNode Find(const TTreeState::TPath& path)
    {
        // A null node stands for the top level, where each path starts.
        TTreeNode node;
        for (const TTreeState::TStep& step : path) {
            const auto& kids = KidsOf(node);
            const auto at = kids.find({static_cast<int>(step.kind), step.code});
            // Fewer twins than before also means not found: nth 1 needs at least two nodes under
            // the key.
            if (at == kids.end() || step.nth >= static_cast<int>(at->second.size()))
                return {};
            node = at->second[static_cast<size_t>(step.nth)];
        }
        return node;
    }

private:
    using TKids = std::map<std::pair<int, std::string>, std::vector<TTreeNode>>;
    const TKids& KidsOf(TTreeNode parent)
    {
        const int id = items_.AbsoluteIndex(parent);
        auto [at, made] = kids_.try_emplace(id);
        // Filled on the first visit only, so the finder must not outlive a change to the store's
        // nodes.
        if (made)
            for (int i = 0, n = ChildCount(items_, parent); i < n; ++i)
                at->second[KeyOf(Child(items_, parent, i))].push_back(Child(items_, parent, i));
        return at->second;
    }
    const TTreeNodes& items_;
    std::unordered_map<int, TKids> kids_;
};

} // namespace

TTreeState TTreeState::Of(const kit::TTreeView& tree)
{
    TTreeState state;
    TPath path;
    Expanded(tree, {}, path, state.expanded_);
    if (const TTreeNode current = tree.Items.NodeOf(tree.currentIndex()))
        state.current_ = PathOf(tree.Items, current);
    if (const TTreeNode top = tree.Items.NodeOf(tree.indexAt(QPoint(0, 0))))
        state.top_ = PathOf(tree.Items, top);
    return state;
}

void TTreeState::Restore(kit::TTreeView& tree) const
{
    TFinder finder(tree.Items);
    for (const TPath& path : expanded_)
        if (const TTreeNode node = finder.Find(path))
            tree.setExpanded(tree.Items.IndexOf(node), true);
    if (const TTreeNode current = current_.empty() ? TTreeNode() : finder.Find(current_))
        tree.setCurrentIndex(tree.Items.IndexOf(current));
    // Scrolled last, because expanding nodes shifts the rows and setting the current index can
    // itself scroll the view.
    if (const TTreeNode top = top_.empty() ? TTreeNode() : finder.Find(top_))
        tree.scrollTo(tree.Items.IndexOf(top), QAbstractItemView::PositionAtTop);
}

// What a person had open in the catalog's tree, kept across a refresh: the
// expanded nodes, the current node and the node at the top of the view.
// Each is held by its path from the top, a step for each level: the node's
// kind and code, and, among its siblings of the same kind and code, which
// of them it is; so it names the same node in a tree read again, and none
// when that node is gone.
#pragma once

#include "URecord.h"
#include "kit/ui/treeview.h"

#include <string>
#include <vector>

class TTreeState {
public:
    static TTreeState Of(const kit::TTreeView& tree);
    // Opens, selects and scrolls to what is still there of it.
    void Restore(kit::TTreeView& tree) const;

    struct TStep {
        TKind kind;
        std::string code;
        int nth; // among the siblings of that kind and code
    };
    using TPath = std::vector<TStep>;

private:
    std::vector<TPath> expanded_; // parents before their children
    TPath current_, top_;
};

// What a person does with the catalog's tree besides browsing it: find a
// name or a code anywhere in it (Ctrl+F, F3), see a node's code and its
// group's code as its tooltip, and copy its code (Ctrl+Shift+C) as Ctrl+C
// copies its name; the tree's context menu holds these commands beside
// their keys. Nothing of it shows until asked for.
#pragma once

#include "kit/ui/treeview.h"

#include <QString>

#include <functional>

class QWidget;

// Sets them up for the window's tree, whose nodes carry trecs.
void AddTreeTools(QWidget* window, kit::TTreeView* tree);

// What the menu's Refresh entry (F5) runs; until it is given, the entry is
// greyed and says why.
void SetRefresh(kit::TTreeView* tree, std::function<void()> refresh);

// A node's tooltip: its code, and under a group its group's code; a line
// whose code is empty is left out, and a node without codes has none. A
// long code is cut, as a tooltip is, each on its own.
kit::TPlainText NodeHint(kit::TTreeNode node);

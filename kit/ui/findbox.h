// A tree control's find box: a small bar that appears over the top right of
// the window when asked for (Ctrl+F) and finds nodes by what they show and
// by a second text of the owner's choosing (treesearch.h), in the whole
// tree. Typing goes to the first hit from the current node onward; Enter
// and F3 go to the next, Shift+Enter and Shift+F3 to the previous, going
// round at the end with a word saying so. A hit is revealed (its ancestors
// expanded), made current and scrolled to; the box says which of how many
// it is, or that nothing matches. Esc closes it and gives the focus back
// to the tree. Every part carries a name a screen reader announces, and
// each answer is announced as it changes.
#pragma once

#include "kit/ui/treesearch.h"
#include "kit/ui/treeview.h"

#include <QFrame>

#include <functional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace kit {

class TFindBox : public QFrame {
    Q_OBJECT
public:
    // Ctrl+F, F3 and Shift+F3 anywhere in window open the box for tree,
    // made when first asked for, and go to its hits. Returns what Ctrl+F
    // does, for a menu to do the same.
    static std::function<void()> Attach(QWidget* window, TTreeView* tree, const TTreeSearch::TKey& key);
    // The window's box, once it was asked for.
    static TFindBox* Of(QWidget* window);

    // The box of window for tree, hidden.
    TFindBox(QWidget* window, TTreeView* tree, TTreeSearch::TKey key);

    // Shows the box with its text selected and the focus in it.
    void Open();
    // Hides it; the focus goes back to the tree.
    void Close();
    // Next or previous hit from the current node; with the box closed, it
    // opens first.
    void FindNext();
    void FindPrevious();

    QLineEdit* Edit() const { return edit_; }
    // What the box says about the search: "3 of 12", no match, wrapped.
    QString Status() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Search();
    void Go(bool forward);
    void Show(const std::optional<TTreeSearch::THit>& hit, bool forward);
    void SetStatus(const QString& status);
    void Place();
    int CurrentPosition() const;

    TTreeView* tree_;
    TTreeSearch search_;
    QLineEdit* edit_;
    QLabel* status_;
    QToolButton* previous_;
    QToolButton* next_;
    QToolButton* close_;
};

} // namespace kit

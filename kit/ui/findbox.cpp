/*
 * Runs the find bar laid over a window that shows a tree. Typing goes through Search, while Enter,
 * the arrow buttons and the F3 shortcuts go through Go; both ask search_ for a hit and hand it to
 * Show. The box stores no position of its own: the tree's current node is where the search stands,
 * so a hit made current is what the next step starts from.
 */
#include "kit/ui/findbox.h"

#include "kit/ui/plaintext.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QToolButton>

namespace kit {

// The window becomes the Qt parent and so deletes the box; the tree is kept as a bare pointer and
// must stay alive while the box is used.
TFindBox::TFindBox(QWidget* window, TTreeView* tree, TTreeSearch::TKey key)
    : QFrame(window), tree_(tree), search_(tree->Items, std::move(key))
{
    setObjectName("FindBox");
    SetAccessibleName(this, "Find");
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    edit_ = new QLineEdit(this);
    edit_->setObjectName("FindText");
    SetAccessibleName(edit_, "Find name or code");
    SetPlaceholderText(edit_, "Name or code");
    edit_->setClearButtonEnabled(false);
    edit_->installEventFilter(this);
    status_ = new QLabel(this);
    status_->setObjectName("FindStatus");
    SetText(status_, {});
    status_->setMinimumWidth(fontMetrics().horizontalAdvance("9999999 of 9999999") / 2);
    auto button = [this](const char* name, const TPlainText& text, const TPlainText& accessible,
                         const TPlainText& tip) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        SetText(b, text);
        SetAccessibleName(b, accessible);
        SetToolTip(b, tip);
        b->setAutoRaise(true);
        b->installEventFilter(this);
        return b;
    };
    previous_ = button("FindPrevious", "\u25B2", "Previous match", "Previous match (Shift+F3)");
    next_ = button("FindNext", "\u25BC", "Next match", "Next match (F3)");
    close_ = button("FindClose", "\u00D7", "Close find", "Close (Esc)");
    // With an arrow type set, a tool button in its default style draws the arrow in place of its
    // text.
    previous_->setArrowType(Qt::UpArrow);
    next_->setArrowType(Qt::DownArrow);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 2, 2);
    layout->setSpacing(4);
    layout->addWidget(edit_, 1);
    layout->addWidget(status_);
    layout->addWidget(previous_);
    layout->addWidget(next_);
    layout->addWidget(close_);

    connect(edit_, &QLineEdit::textChanged, this, [this] { Search(); });
    connect(previous_, &QToolButton::clicked, this, [this] { FindPrevious(); });
    connect(next_, &QToolButton::clicked, this, [this] { FindNext(); });
    connect(close_, &QToolButton::clicked, this, [this] { Close(); });

    // A changed tree (or label) makes the hits stale; they are found again
    // when next asked for.
    const auto stale = [this] { search_.Invalidate(); };
    TTreeNodes* nodes = &tree_->Items;
    connect(nodes, &QAbstractItemModel::modelReset, this, stale);
    connect(nodes, &QAbstractItemModel::rowsInserted, this, stale);
    connect(nodes, &QAbstractItemModel::rowsRemoved, this, stale);
    connect(nodes, &QAbstractItemModel::dataChanged, this, stale);
    connect(nodes, &QAbstractItemModel::layoutChanged, this, stale);

    // The window's resizes are watched so that the box keeps to its top right corner.
    window->installEventFilter(this);
    hide();
}

std::function<void()> TFindBox::Attach(QWidget* window, TTreeView* tree, const TTreeSearch::TKey& key)
{
    // Looked up at each use, so the three shortcuts and the returned function share one box. The
    // captures are copies, as these lambdas outlive this call.
    auto box = [=] {
        TFindBox* b = Of(window);
        return b ? b : new TFindBox(window, tree, key);
    };
    auto shortcut = [window](const QKeySequence& keys, auto slot) {
        auto* s = new QShortcut(keys, window);
        s->setContext(Qt::WindowShortcut);
        QObject::connect(s, &QShortcut::activated, s, slot);
    };
    const auto open = [box] { box()->Open(); };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), open);
    shortcut(QKeySequence(Qt::Key_F3), [box] { box()->FindNext(); });
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), [box] { box()->FindPrevious(); });
    return open;
}

TFindBox* TFindBox::Of(QWidget* window) { return window->findChild<TFindBox*>(QString(), Qt::FindDirectChildrenOnly); }

void TFindBox::Place()
{
    const QWidget* window = parentWidget();
    const QSize hint = sizeHint();
    // At least 300 wide, unless the window less a margin of 4 on each side is narrower, and never
    // negative: a window 250 wide gives 242, placed at x = 4.
    const int width = std::min(std::max(hint.width(), 300), std::max(window->width() - 8, 0));
    setGeometry(window->width() - width - 4, 4, width, hint.height());
}

void TFindBox::Open()
{
    Place();
    show();
    raise();
    edit_->setFocus(Qt::ShortcutFocusReason);
    edit_->selectAll();
}

void TFindBox::Close()
{
    hide();
    tree_->setFocus(Qt::OtherFocusReason);
}

void TFindBox::FindNext() { Go(true); }

void TFindBox::FindPrevious() { Go(false); }

QString TFindBox::Status() const { return status_->text(); }

// Position in the whole tree's order, the same numbering as a hit's Position; Go takes a negative
// one as no current node.
int TFindBox::CurrentPosition() const { return tree_->Items.AbsoluteIndex(tree_->Items.NodeOf(tree_->currentIndex())); }

void TFindBox::Search()
{
    // SetText comes first in the test so that search_ takes up a blank text too; a blank one then
    // clears the status instead of reporting no match.
    if (search_.SetText(edit_->text()) == 0 && edit_->text().trimmed().isEmpty()) {
        SetStatus({});
        return;
    }
    // From the current node onward: it stays current while it matches.
    Show(search_.After(CurrentPosition() - 1), true);
}

void TFindBox::Go(bool forward)
{
    // A closed box that still holds a text opens and goes on to a hit in the same step; with a
    // blank text it just opens.
    if (isHidden()) {
        Open();
        if (edit_->text().trimmed().isEmpty())
            return;
    }
    if (search_.Text() != edit_->text())
        search_.SetText(edit_->text());
    if (edit_->text().trimmed().isEmpty())
        return;
    const int at = CurrentPosition();
    // Without a current node, going back starts from Count(), one past the last node, and going
    // forward from -1, one before the first.
    Show(forward ? search_.After(at) : search_.Before(at < 0 ? tree_->Items.Count() : at), forward);
}

void TFindBox::Show(const std::optional<TTreeSearch::THit>& hit, bool forward)
{
    if (!hit) {
        SetStatus("No match");
        return;
    }
    const QModelIndex index = tree_->Items.IndexOf(tree_->Items.Item(hit->Position));
    // Collected from the parent upward, then expanded in reverse, from the outermost ancestor down
    // to the hit's parent.
    std::vector<QModelIndex> ancestors;
    for (QModelIndex a = index.parent(); a.isValid(); a = a.parent())
        ancestors.push_back(a);
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
        tree_->expand(*it);
    tree_->setCurrentIndex(index);
    tree_->scrollTo(index);
    // Ordinal counts from 0: the hit with Ordinal 2 among 12 reads "3 of 12".
    QString status = QString("%1 of %2").arg(hit->Ordinal + 1).arg(search_.Count());
    if (hit->Wrapped)
        status += forward ? ", wrapped to the top" : ", wrapped to the bottom";
    SetStatus(status);
}

// The label's accessible name and the edit's description repeat the status; the event goes out
// last, so a screen reader that asks on hearing it gets the new words.
void TFindBox::SetStatus(const QString& said)
{
    const TPlainText status = TPlainText::From(said, kOneLine);
    SetText(status_, status);
    SetAccessibleName(status_, status);
    SetAccessibleDescription(edit_, status);
    QAccessibleEvent changed(status_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

bool TFindBox::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget()) {
        // A hidden box needs no placing here, since Open places it before showing it.
        if (event->type() == QEvent::Resize && isVisible())
            Place();
        return false;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Filtered from the edit and the buttons alike; returning true keeps Esc from going on to
        // a dialog, which would close on it.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            Close();
            return true;
        }
        if (watched == edit_ && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            Go(!(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace kit

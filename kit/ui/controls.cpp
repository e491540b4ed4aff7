/*
 * Lays out a container's children by the alignment each one carries as a dynamic property:
 * left-aligned ones side by side, the client in what remains. Setting an alignment, resizing a
 * panel and dragging a splitter all end in the same layout pass. That pass stores nothing: it
 * reads order and widths from the widgets' current geometry, so a new width must be set before it
 * runs. The splitter finds its neighbour by geometry too, and so depends on an earlier pass having
 * placed them edge to edge.
 */
#include "kit/ui/controls.h"

#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <vector>

namespace kit {

namespace {
constexpr const char* kAlignProperty = "kitAlign";

// A screen reader learns what the splitter and the panel are, not only
// their names: plain widgets would be announced as nothing in particular.
QAccessibleInterface* AccessibleControl(const QString&, QObject* o)
{
    if (auto* s = qobject_cast<TSplitter*>(o))
        return new QAccessibleWidget(s, QAccessible::Splitter);
    if (auto* p = qobject_cast<TPanel*>(o))
        return new QAccessibleWidget(p, QAccessible::Pane);
    // Null leaves the object to the other factories.
    return nullptr;
}

void InstallAccessibleControls()
{
    // The static's initialiser runs once, so many splitters and panels still install one factory.
    static const bool installed = (QAccessible::installFactory(AccessibleControl), true);
    (void)installed;
}
} // namespace

void SetAlign(QWidget* control, TAlign align)
{
    control->setProperty(kAlignProperty, static_cast<int>(align));
    if (QWidget* parent = control->parentWidget())
        AlignControls(parent);
}

// A widget that was never given an alignment has no such property and reads as 0.
TAlign Align(const QWidget* control) { return static_cast<TAlign>(control->property(kAlignProperty).toInt()); }

void AlignControls(QWidget* container)
{
    std::vector<QWidget*> left;
    QWidget* client = nullptr;
    for (QObject* o : container->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        // isHidden, not !isVisible: children of a container not yet shown are laid out too.
        if (!w || w->isWindow() || w->isHidden())
            continue;
        switch (Align(w)) {
        case TAlign::alLeft:
            left.push_back(w);
            break;
        case TAlign::alClient:
            client = w;
            break;
        case TAlign::alNone:
            break;
        }
    }
    // Stable, so that children at the same x keep their order as children.
    std::stable_sort(left.begin(), left.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });

    const QRect r = container->contentsRect();
    int x = r.left();
    for (QWidget* w : left) {
        w->setGeometry(x, r.top(), w->width(), r.height());
        x += w->width();
    }
    // QRect's right() is the last column inside, hence the + 1: 600 wide from 0, with 205 taken,
    // leaves 599 + 1 - 205 = 395.
    if (client)
        client->setGeometry(x, r.top(), std::max(0, r.right() + 1 - x), r.height());
}

// --- TSplitter ----------------------------------------------------------------

TSplitter::TSplitter(QWidget* parent, TComponent* owner) : QWidget(parent), TComponent(owner)
{
    InstallAccessibleControls();
    setCursor(Qt::SplitHCursor);
}

QWidget* TSplitter::Control() const
{
    QWidget* parent = parentWidget();
    if (!parent)
        return nullptr;
    for (QObject* o : parent->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (w && w != this && !w->isWindow() && !w->isHidden() && Align(w) == TAlign::alLeft &&
            w->geometry().right() + 1 == x())
            return w;
    }
    return nullptr;
}

void TSplitter::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !(dragged_ = Control())) {
        QWidget::mousePressEvent(e);
        return;
    }
    // Global, because the splitter itself moves during the drag and local positions would shift
    // with it.
    pressX_ = qRound(e->globalPosition().x());
    startWidth_ = dragged_->width();
    // Everything else aligned keeps its width, and what is left for the
    // client stays at least MinSize.
    int others = 0;
    for (QObject* o : parentWidget()->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (w && w != dragged_ && !w->isWindow() && !w->isHidden() && Align(w) == TAlign::alLeft)
            others += w->width();
    }
    // Never below MinSize, since std::clamp needs its lower bound not to exceed the upper.
    maxWidth_ = std::max(MinSize, parentWidget()->contentsRect().width() - others - MinSize);
}

void TSplitter::mouseMoveEvent(QMouseEvent* e)
{
    if (!dragged_ || !(e->buttons() & Qt::LeftButton))
        return;
    // Measured from the press, not the last move: 200 wide, pressed at 500, pointer at 540 gives
    // 240.
    const int width = std::clamp(startWidth_ + qRound(e->globalPosition().x()) - pressX_, MinSize, maxWidth_);
    if (width == dragged_->width())
        return;
    dragged_->resize(width, dragged_->height());
    AlignControls(parentWidget());
}

void TSplitter::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton)
        dragged_ = nullptr;
    QWidget::mouseReleaseEvent(e);
}

// --- TPanel -------------------------------------------------------------------

TPanel::TPanel(QWidget* parent, TComponent* owner) : QFrame(parent), TComponent(owner)
{
    InstallAccessibleControls();
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(1);
    setFocusPolicy(Qt::NoFocus);
}

void TPanel::SetCaption(const TPlainText& caption)
{
    const TPlainText shown = caption.Bounded(kOneLine);
    caption_ = shown.Text();
    SetAccessibleName(this, shown); // what it shows is what it is called
    update();
}

void TPanel::paintEvent(QPaintEvent* e)
{
    QFrame::paintEvent(e);
    if (caption_.isEmpty())
        return;
    QPainter p(this);
    style()->drawItemText(&p, contentsRect(), Qt::AlignCenter | Qt::TextSingleLine, palette(), isEnabled(), caption_,
                          foregroundRole());
}

void TPanel::resizeEvent(QResizeEvent* e)
{
    QFrame::resizeEvent(e);
    AlignControls(this);
}

} // namespace kit

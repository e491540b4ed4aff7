// Aligned controls, the splitter and the panel.
//
// A control aligned alLeft sits against the left edge of its parent's client
// area, or against the previous alLeft control, at the full height, keeping
// its own width; one aligned alClient takes what is left. Containers
// (forms, panels) realign their children whenever they are resized.
#pragma once

#include "kit/core/component.h"
#include "kit/ui/plaintext.h"

#include <QFrame>
#include <QString>
#include <QWidget>

namespace kit {

enum class TAlign { alNone, alLeft, alClient };

void SetAlign(QWidget* control, TAlign align);
TAlign Align(const QWidget* control);
// Lays out container's aligned children; alLeft ones in order of their
// current left edge, as they were placed.
void AlignControls(QWidget* container);

// A thin bar that resizes the alLeft control just before it when dragged,
// keeping that control and what is left for the others at least MinSize wide.
class TSplitter : public QWidget, public TComponent {
    Q_OBJECT
public:
    TSplitter(QWidget* parent, TComponent* owner);

    int MinSize = 30;

    // The control a drag resizes: the aligned sibling whose right edge
    // touches the bar's left edge; none when nothing does.
    QWidget* Control() const;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    QWidget* dragged_ = nullptr;
    int pressX_ = 0; // global
    int startWidth_ = 0;
    int maxWidth_ = 0;
};

// A raised panel with its caption centred, in the button-face colours.
class TPanel : public QFrame, public TComponent {
    Q_OBJECT
public:
    TPanel(QWidget* parent, TComponent* owner);

    QString Caption() const { return caption_; }
    // One line.
    void SetCaption(const TPlainText& caption);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QString caption_;
};

} // namespace kit

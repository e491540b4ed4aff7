#include "kit/ui/progress.h"

#include "kit/ui/plaintext.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <new>

namespace kit {

namespace {
// How often a shown window is brought up to date and takes input: often
// enough to feel live, rarely enough to cost nothing next to the work.
constexpr qint64 kIntervalMs = 40;

// A line of the window (a catalog file's path, say) stays well within a
// screen's width: about 700 pixels at most.
constexpr TBound kLine{1, 100};

// Esc, closing the window and the Cancel button all come to reject(), which
// tells the work and leaves the window up: it goes when the work has
// stopped, and until then says so.
class TProgressDialog : public QDialog {
public:
    std::function<void()> OnReject;
    void reject() override
    {
        if (OnReject)
            OnReject();
    }
};

// Holds a stopping window until the window it gives way to paints.
class THandOver : public QObject {
public:
    THandOver(std::unique_ptr<QDialog> dialog, QWidget* next) : QObject(next), dialog_(std::move(dialog))
    {
        next->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            deleteLater();
        return false;
    }

private:
    std::unique_ptr<QDialog> dialog_;
};
} // namespace

TProgress::TProgress(std::string caption, std::chrono::milliseconds delay)
    : caption_(std::move(caption)), next_(delay.count())
{
    clock_.start();
}

TProgress::~TProgress() = default;

void TProgress::Pressed()
{
    if (cancelled_)
        return;
    cancelled_ = true;
    if (OnCancel)
        OnCancel();
    stopping_->show();
    cancel_->setEnabled(false);
    QCoreApplication::processEvents();
}

void TProgress::HandOver(QWidget* next) noexcept
{
    if (!dialog_ || !cancelled_ || !next || next->isVisible())
        return;
    try {
        new THandOver(std::move(dialog_), next);
    } catch (const std::bad_alloc&) {
        // Then it goes now, as it went before it said it was stopping.
    }
}

void TProgress::Update(const std::vector<std::string>& lines)
{
    if (!dialog_) {
        auto dialog = std::make_unique<TProgressDialog>();
        dialog->OnReject = [this] { Pressed(); };
        dialog_ = std::move(dialog);
        dialog_->setObjectName("Progress");
        SetWindowTitle(dialog_.get(), TPlainText::From(caption_));
        auto* layout = new QVBoxLayout(dialog_.get());
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog_.get());
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog_.get(), &QDialog::reject);
        for (size_t i = 0; i < lines.size(); ++i) {
            auto* label = new QLabel(dialog_.get());
            layout->addWidget(label);
            labels_.push_back(label);
        }
        stopping_ = new QLabel(dialog_.get());
        stopping_->setObjectName("Stopping");
        SetText(stopping_, "Stopping…");
        stopping_->hide();
        layout->addWidget(stopping_);
        cancel_ = buttons->button(QDialogButtonBox::Cancel);
        bar_ = new QProgressBar(dialog_.get());
        bar_->setObjectName("ProgressBar");
        SetAccessibleName(bar_, TPlainText::From(CountName));
        bar_->setFormat("%v of %m");
        layout->addWidget(bar_);
        layout->addWidget(buttons);
        dialog_->setMinimumWidth(360);
        dialog_->show();
    }
    for (size_t i = 0; i < labels_.size() && i < lines.size(); ++i)
        SetText(labels_[i], TPlainText::From(lines[i], kLine));
    // An unknown total: a busy bar.
    bar_->setRange(0, total_ > 0 ? total_ : 0);
    if (total_ > 0)
        bar_->setValue(std::min(done_, total_));
    QCoreApplication::processEvents();
    next_ = clock_.elapsed() + kIntervalMs;
}

} // namespace kit

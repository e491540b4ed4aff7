#include "kit/ui/forms.h"

#include "kit/ui/controls.h"

#include <QCloseEvent>

namespace kit {

TFormHost* FormHost = nullptr;

namespace {
// A creation failure goes to the host, if there is one, and creation
// completes; without one it propagates.
void RunOnCreate(const std::function<void(TObject*)>& onCreate, TObject* sender)
{
    if (!onCreate)
        return;
    try {
        onCreate(sender);
    } catch (...) {
        if (!FormHost)
            throw;
        FormHost->HandleException(sender);
    }
}
} // namespace

void TDataModule::DoCreate() { RunOnCreate(OnCreate, this); }

TForm::TForm(TComponent* owner) : QWidget(nullptr), TComponent(owner) {}

TForm::~TForm()
{
    // Components that are also child widgets go first, while the widget is whole.
    DestroyComponents();
}

void TForm::DoCreate() { RunOnCreate(OnCreate, this); }

void TForm::closeEvent(QCloseEvent* e)
{
    TCloseAction action = TCloseAction::caHide;
    if (OnClose)
        OnClose(this, action);
    if (action == TCloseAction::caNone) {
        e->ignore();
        return;
    }
    QWidget::closeEvent(e);
    if (FormHost)
        FormHost->FormClosed(this);
}

void TForm::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    AlignControls(this);
}

} // namespace kit

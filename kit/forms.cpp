#include "kit/forms.h"

#include "kit/application.h"
#include "kit/controls.h"

#include <QCloseEvent>

namespace kit {

namespace {
// A creation failure goes to the application, if there is one, and
// creation completes; without one it propagates.
void RunOnCreate(const std::function<void(TObject*)>& onCreate, TObject* sender)
{
    if (!onCreate)
        return;
    try {
        onCreate(sender);
    } catch (...) {
        if (!Application)
            throw;
        Application->HandleException(sender);
    }
}
} // namespace

void TDataModule::DoCreate()
{
    RunOnCreate(OnCreate, this);
}

TForm::TForm(TComponent* owner) : QWidget(nullptr), TComponent(owner) {}

TForm::~TForm()
{
    // Components that are also child widgets go first, while the widget is whole.
    DestroyComponents();
}

void TForm::DoCreate()
{
    RunOnCreate(OnCreate, this);
}

void TForm::closeEvent(QCloseEvent* e)
{
    TCloseAction action = TCloseAction::caHide;
    if (OnClose)
        OnClose(this, action);
    if (action == TCloseAction::caNone) {
        e->ignore();
        return;
    }
    if (Application && Application->MainForm() == this) {
        QWidget::closeEvent(e);
        Application->Terminate();
        return;
    }
    QWidget::closeEvent(e);
}

void TForm::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    AlignControls(this);
}

} // namespace kit

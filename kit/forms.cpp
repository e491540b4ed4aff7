#include "kit/forms.h"

#include "kit/application.h"
#include "kit/controls.h"

#include <QCloseEvent>

namespace kit {

namespace {
// A creation failure goes to the application, if there is one; true when it took it.
bool HandleCreateException(TObject* sender)
{
    if (!Application)
        return false;
    Application->HandleException(sender);
    return true;
}
} // namespace

void TDataModule::DoCreate()
{
    if (!OnCreate)
        return;
    try {
        OnCreate(this);
    } catch (...) {
        if (!HandleCreateException(this))
            throw;
    }
}

TForm::TForm(TComponent* owner) : QWidget(nullptr), TComponent(owner) {}

TForm::~TForm()
{
    // Components that are also child widgets go first, while the widget is whole.
    DestroyComponents();
}

void TForm::DoCreate()
{
    if (!OnCreate)
        return;
    try {
        OnCreate(this);
    } catch (...) {
        if (!HandleCreateException(this))
            throw;
    }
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
    switch (action) {
    case TCloseAction::caMinimize:
        e->ignore();
        showMinimized();
        break;
    case TCloseAction::caFree:
        QWidget::closeEvent(e);
        deleteLater();
        break;
    default:
        QWidget::closeEvent(e);
        break;
    }
}

void TForm::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    AlignControls(this);
}

} // namespace kit

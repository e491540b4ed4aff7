#include "kit/forms.h"

#include <QCloseEvent>

namespace kit {

TForm::TForm(TComponent* owner) : QWidget(nullptr), TComponent(owner) {}

TForm::~TForm()
{
    // Components that are also child widgets go first, while the widget is whole.
    DestroyComponents();
}

void TForm::DoCreate()
{
    if (OnCreate)
        OnCreate(this);
}

void TForm::closeEvent(QCloseEvent* e)
{
    TCloseAction action = TCloseAction::caHide;
    if (OnClose)
        OnClose(this, action);
    if (action == TCloseAction::caNone)
        e->ignore();
    else
        QWidget::closeEvent(e);
}

} // namespace kit

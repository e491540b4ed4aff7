// Forms and data modules: components whose creation completes with an
// OnCreate event, and (forms) close with an OnClose event.
#pragma once

#include "kit/core/component.h"

#include <QWidget>

#include <functional>

namespace kit {

enum class TCloseAction { caNone, caHide };

class TForm;

// What runs the forms and data modules, as they see it (the application
// object, which sets itself here; forms know nothing more of it): it takes
// a failure of OnCreate, and hears of each form that closed.
class TFormHost {
public:
    // Call from inside a catch.
    virtual void HandleException(TObject* Sender) = 0;
    virtual void FormClosed(TForm* form) = 0;

protected:
    ~TFormHost() = default;
};
extern TFormHost* FormHost;

class TDataModule : public TComponent {
public:
    explicit TDataModule(TComponent* owner) : TComponent(owner) {}
    ~TDataModule() override { DestroyComponents(); }

    std::function<void(TObject* Sender)> OnCreate;

    // Completes creation, as TForm::DoCreate does.
    void DoCreate();
};

class TForm : public QWidget, public TComponent {
    Q_OBJECT
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    std::function<void(TObject* Sender)> OnCreate;
    // Action starts as caHide; caNone keeps the form open. The main form's
    // closing (unless caNone) ends the program.
    std::function<void(TObject* Sender, TCloseAction& Action)> OnClose;

    // Completes creation: runs OnCreate. A failure in it goes to the
    // host's HandleException and creation completes; without a host it
    // propagates.
    void DoCreate();

protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
};

} // namespace kit

// Forms and data modules: components whose creation completes with an
// OnCreate event, and (forms) close with an OnClose event.
#pragma once

#include "kit/component.h"

#include <QWidget>

#include <functional>

namespace kit {

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

class TDataModule : public TComponent {
public:
    explicit TDataModule(TComponent* owner) : TComponent(owner) {}
    ~TDataModule() override { DestroyComponents(); }
};

class TForm : public QWidget, public TComponent {
    Q_OBJECT
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    std::function<void(TObject* Sender)> OnCreate;
    std::function<void(TObject* Sender, TCloseAction& Action)> OnClose;

    // Completes creation: runs OnCreate. A failure in it propagates.
    void DoCreate();

protected:
    void closeEvent(QCloseEvent* e) override;
};

} // namespace kit

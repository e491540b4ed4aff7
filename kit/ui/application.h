// The application object: owns the forms and data modules the program
// creates, knows which form is the main one, runs the event loop until that
// form closes, and shows failures nobody else handled in the standard box.
#pragma once

#include "kit/core/component.h"
#include "kit/ui/forms.h"
#include "kit/ui/plaintext.h"

#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QApplication;

namespace kit {

class TApplication : public TComponent, public TFormHost {
public:
    // The program's: Initialize makes the Qt application from argc/argv,
    // which Qt strips of its own options (-platform, -qwindowgeometry...).
    TApplication(int& argc, char** argv);
    // Inside a program that already has its Qt application (the tests).
    TApplication();
    ~TApplication() override;

    void Initialize();

    // Constructs a T owned by the application and completes its creation
    // (OnCreate, whose failures go to HandleException). The first form
    // becomes the main form; a data module never does.
    template <class T> void CreateForm(T*& Reference)
    {
        Reference = nullptr;
        T* instance = new T(this);
        Reference = instance;
        Created(instance);
    }

    // Shows the main form, then handles events until it closes.
    void Run();
    void Terminate();
    bool Terminated() const { return terminated_; }

    TForm* MainForm() const;

    // The program file's name up to its first full stop, every character
    // after the first in lower case.
    std::string Title;

    // Replaces the standard box for failures HandleException is given.
    std::function<void(TObject* Sender, std::exception_ptr E)> OnException;

    // Call from inside a catch: the failure being handled goes to
    // OnException, else to ShowException; an EAbort goes nowhere.
    void HandleException(TObject* Sender) override;
    // The standard error box: modal, the title as caption, one OK button,
    // the stop icon. Without a Qt application, the text goes to stderr.
    void ShowException(const std::exception_ptr& E);

    static std::string TitleFromFileName(std::string_view fileName);
    // What a failure says: what() of a standard exception, else a generic text.
    static std::string ExceptionMessage(const std::exception_ptr& E);
    // The box's text for a message: a full stop added unless it is empty or
    // already ends in "." or a character sorting before it.
    static std::string ErrorBoxText(std::string message);
    // What the box shows of a failure: the whole text, or, where what a
    // driver or server said is long (an EFailure's first part, else all of
    // it), its first lines, then how many more, then the program's own
    // lines after it, with the whole in Details.
    struct TBoxText {
        TPlainText Text, Details;
    };
    static TBoxText BoxText(const std::exception_ptr& E);

    // The main form's closing ends the program.
    void FormClosed(TForm* form) override;

private:
    void Created(TComponent* instance);
    int* argc_ = nullptr;
    char** argv_ = nullptr;
    std::unique_ptr<QApplication> app_;
    QPointer<TForm> mainForm_;
    bool terminated_ = false;
};

extern TApplication* Application;

} // namespace kit

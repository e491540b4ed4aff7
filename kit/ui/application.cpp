#include "kit/ui/application.h"

#include "kit/core/abort.h"
#include "kit/core/failure.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/core/winapi.h"

namespace kit {

TApplication* Application = nullptr;

namespace {

// What the error box shows at once of what another program said, and of
// the program's own lines after it: in lines, in their length, and in
// characters in all, since the box wraps long lines into many. With the
// box's own parts, well within a screen of 768 pixels.
constexpr TBound kSaidInBox{10, 1000};
constexpr TBound kOwnInBox{6, 600};
constexpr qsizetype kSaidChars = 1500;
constexpr qsizetype kOwnChars = 1200;

// text within bound, with fewer lines, then shorter ones, until it holds at
// most `chars` characters.
TPlainText Within(std::string_view text, TBound bound, qsizetype chars)
{
    TPlainText shown = TPlainText::From(text, bound);
    while (shown.Text().size() > chars && (bound.Lines > 2 || bound.Columns > 200)) {
        if (bound.Lines > 2)
            --bound.Lines;
        else
            bound.Columns -= 100;
        shown = TPlainText::From(text, bound);
    }
    return shown;
}

// How the process was asked to show its first window. Only Windows passes
// one to a process; elsewhere the window manager decides.
Qt::WindowStates StartupShowState()
{
#ifdef _WIN32
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    if (si.dwFlags & STARTF_USESHOWWINDOW) {
        // Minimised only without activation; minimised and active, as any
        // other, gives the stored place.
        switch (si.wShowWindow) {
        case SW_SHOWMAXIMIZED: // also SW_MAXIMIZE
            return Qt::WindowMaximized;
        case SW_SHOWMINNOACTIVE:
            return Qt::WindowMinimized;
        default:
            break;
        }
    }
#endif
    return Qt::WindowNoState;
}

// While the Qt application is made. Qt ends a process whose X display
// cannot be opened with an abort and advice to reinstall; that is the
// person's DISPLAY, not a broken install, so it is said in one line and the
// start fails. Qt's messages are held back until it is known which it is.
struct HeldMessage {
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};
QtMessageHandler qtHandler = nullptr;
std::vector<HeldMessage> held;
std::string programName;

void ReplayHeld()
{
    for (const HeldMessage& m : held)
        qtHandler(m.type, QMessageLogContext(m.file, m.line, m.function, m.category), m.text);
    held.clear();
}

void WhileStarting(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        held.push_back({type, context.file, context.line, context.function, context.category, text});
        return;
    }
    const QString noDisplay = "could not connect to display";
    for (const HeldMessage& m : held) {
        if (m.category && std::strcmp(m.category, "qt.qpa.xcb") == 0 && m.text.startsWith(noDisplay)) {
            const QString display = m.text.mid(noDisplay.size()).trimmed();
            if (display.isEmpty())
                std::fprintf(stderr, "%s: no display to open: DISPLAY is not set\n", programName.c_str());
            else
                std::fprintf(stderr, "%s: could not open the display %s\n", programName.c_str(),
                             display.toLocal8Bit().constData());
            std::_Exit(EXIT_FAILURE);
        }
    }
    ReplayHeld();
    qtHandler(type, context, text);
}

// Qt's raster engine hands a large fill to the global pool's threads in
// parts and waits for all of them; a part whose thread could not be started
// (memory ran out) is lost, and the paint, with the window, waits forever.
// So the few threads painting may use are started once, while there is
// room, and kept: painting never needs a new thread.
void KeepPaintThreads()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    pool->setMaxThreadCount(std::min(pool->maxThreadCount(), 4));
    const int count = pool->maxThreadCount();
    QSemaphore running, done;
    for (int i = 0; i < count; ++i)
        pool->start([&] {
            running.release();
            done.acquire();
        });
    // All at once, so that each part took a thread of its own.
    running.acquire(count);
    done.release(count);
    while (pool->activeThreadCount() > 0)
        QThread::yieldCurrentThread();
}

} // namespace

TApplication::TApplication(int& argc, char** argv) : TComponent(nullptr), argc_(&argc), argv_(argv)
{
    Application = this;
    FormHost = this;
}

TApplication::TApplication() : TComponent(nullptr)
{
    Application = this;
    FormHost = this;
}

TApplication::~TApplication()
{
    // Forms and data modules go while the Qt application still exists.
    DestroyComponents();
    app_.reset();
    if (Application == this)
        Application = nullptr;
    if (FormHost == this)
        FormHost = nullptr;
}

void TApplication::Initialize()
{
    if (!QCoreApplication::instance() && argc_) {
        programName = *argc_ > 0 ? QFileInfo(QString::fromLocal8Bit(argv_[0])).fileName().toStdString() : "";
        qtHandler = qInstallMessageHandler(WhileStarting);
        app_ = std::make_unique<QApplication>(*argc_, argv_);
        qInstallMessageHandler(qtHandler);
        ReplayHeld();
    }
    // Only the main form's closing ends the program, not the last window's:
    // an error box closing before the main form is shown must not.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        gui->setQuitOnLastWindowClosed(false);
    if (QCoreApplication::instance())
        KeepPaintThreads();
    if (Title.empty() && QCoreApplication::instance())
        Title = TitleFromFileName(QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString());
}

TForm* TApplication::MainForm() const { return mainForm_.data(); }

void TApplication::Created(TComponent* instance)
{
    if (auto* form = dynamic_cast<TForm*>(instance)) {
        if (!mainForm_)
            mainForm_ = form;
        form->DoCreate();
    } else if (auto* module = dynamic_cast<TDataModule*>(instance)) {
        module->DoCreate();
    }
}

void TApplication::Run()
{
    if (!mainForm_ || terminated_)
        return;
    const Qt::WindowStates state = StartupShowState();
    if (state != Qt::WindowNoState)
        mainForm_->setWindowState(mainForm_->windowState() | state);
    mainForm_->show();
    if (!terminated_)
        QApplication::exec();
}

void TApplication::FormClosed(TForm* form)
{
    if (form == MainForm())
        Terminate();
}

void TApplication::Terminate()
{
    terminated_ = true;
    QCoreApplication::quit();
}

void TApplication::HandleException(TObject* Sender)
{
    const std::exception_ptr e = std::current_exception();
    if (!e)
        return;
    try {
        throw;
    } catch (const EAbort&) {
        return; // the person ended it; nothing to tell them
    } catch (...) {
    }
    if (OnException)
        OnException(Sender, e);
    else
        ShowException(e);
}

TApplication::TBoxText TApplication::BoxText(const std::exception_ptr& E)
{
    const std::string message = ExceptionMessage(E);
    std::size_t said = message.size();
    try {
        if (E)
            std::rethrow_exception(E);
    } catch (const EFailure& f) {
        said = std::min(f.SaidLength(), message.size());
    } catch (...) {
    }
    const std::string whole = ErrorBoxText(message);
    const std::string_view all(whole);
    // The full stop goes to the end of the whole, the program's last line
    // where there is one.
    const bool hasOwn = said < message.size();
    const TPlainText saidShown = Within(hasOwn ? all.substr(0, said) : all, kSaidInBox, kSaidChars);
    const TPlainText ownShown = Within(hasOwn ? all.substr(said + 1) : std::string_view(), kOwnInBox, kOwnChars);
    TBoxText box;
    box.Text = TPlainText::From(all);
    if (!saidShown.Cut() && !ownShown.Cut())
        return box;
    box.Details = box.Text;
    box.Text = TPlainText::From(saidShown.Text() + (hasOwn ? "\n" + ownShown.Text() : QString()));
    return box;
}

void TApplication::ShowException(const std::exception_ptr& E)
{
    const TBoxText text = BoxText(E);
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // Shown plain on a terminal too: what a server said may hold escapes.
        std::fprintf(stderr, "%s\n",
                     (text.Details.IsEmpty() ? text.Text : text.Details).Text().toLocal8Bit().constData());
        return;
    }
    QMessageBox box;
    box.setIcon(QMessageBox::Critical);
    box.setStandardButtons(QMessageBox::Ok);
    SetWindowTitle(&box, TPlainText::From(Title));
    SetText(&box, text.Text);
    if (!text.Details.IsEmpty())
        SetDetailedText(&box, text.Details);
    box.exec();
}

std::string TApplication::TitleFromFileName(std::string_view fileName)
{
    const std::string_view stem = fileName.substr(0, fileName.find('.'));
    const QString s = QString::fromUtf8(stem.data(), static_cast<qsizetype>(stem.size()));
    if (s.isEmpty())
        return {};
    // The first character stays as it is, whole even when it is a surrogate pair.
    const qsizetype first = s.at(0).isHighSurrogate() && s.size() > 1 ? 2 : 1;
    return (s.left(first) + s.mid(first).toLower()).toStdString();
}

std::string TApplication::ExceptionMessage(const std::exception_ptr& E)
{
    if (!E)
        return {};
    try {
        std::rethrow_exception(E);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown failure";
    }
}

std::string TApplication::ErrorBoxText(std::string message)
{
    // As bytes, unsigned: a multi-byte UTF-8 character sorts after ".".
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        message += '.';
    return message;
}

} // namespace kit

// The program: the data module, then the main window, whose creation fills
// the tree; the event loop until the window closes.
#include "UDM.h"
#include "UKorvalun.h"
#include "kit/application.h"

using kit::Application;

int main(int argc, char* argv[])
{
    kit::TApplication application(argc, argv);
    try {
        Application->Initialize();
        Application->CreateForm(DM);
        Application->CreateForm(FTreeView);
        Application->Run();
    } catch (...) {
        Application->ShowException(std::current_exception());
    }
    return 0;
}

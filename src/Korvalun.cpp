// The program: the data module, then the main window, whose creation fills
// the tree; the event loop until the window closes. A start that could not
// create them is shown and ends in failure; a failure of the filling is
// shown by the window's creation, which then completes, and is not one.
#include "UDM.h"
#include "UKorvalun.h"
#include "kit/ui/application.h"
#include "kit/sqlserver/freetdsconf.h"

#include <cstdlib>

using kit::Application;

int main(int argc, char* argv[])
{
    // Before the toolkit starts any thread that could read the environment.
    kit::PrepareFreeTdsEnvironment();
    kit::TApplication application(argc, argv);
    try {
        Application->Initialize();
        Application->CreateForm(DM);
        Application->CreateForm(FTreeView);
        Application->Run();
    } catch (...) {
        Application->ShowException(std::current_exception());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

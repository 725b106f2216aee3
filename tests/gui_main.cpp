// Window tests: the real application object and real controls under Xvfb.
// Each test runs in its own process (ctest), with its own HOME.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "Display.h"
#include "KorvaneApp.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The application object is created but its OnInit is not run: tests build
    // the windows they need themselves. GTK is started first, as the program
    // does, with its few tries for a busy X server.
    if (!OpenDisplay(&argc, &argv) || !wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (is DISPLAY set?)\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int result = RUN_ALL_TESTS();
    if (wxTheApp != nullptr)
        wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}

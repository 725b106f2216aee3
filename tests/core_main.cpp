// Engine tests run under the toolkit's base library, without a display.
#include <gtest/gtest.h>

#include <cstdlib>

#include <wx/init.h>
#include <wx/log.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The programs these tests start run without a display too: on one shared
    // with the window tests, a key they send to a window of theirs (Escape)
    // lands in a command line's progress dialog and cancels its repair. A test
    // that wants the dialog names the display itself.
    if (const char* display = std::getenv("DISPLAY"))
        setenv("KORVANE_TEST_DISPLAY", display, 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return 1;
    // Error reports of the engine land on standard error, never in a dialog.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    return RUN_ALL_TESTS();
}

// Entry of the window part, which the program loads when a display is named:
// the main window, and the command line under the GUI toolkit. The version
// script exports this function alone.
#include <type_traits>

#include "KorvaneApp.h"
#include "WindowEntry.h"

extern "C" __attribute__((visibility("default"))) int korvane_window_main(int* argc, char** argv)
{
    return KorvaneMain(argc, argv);
}

static_assert(std::is_same<decltype(korvane_window_main), WindowMain>::value, "the entry the program looks up");

// Entry of the window part, which the program loads when a display is named:
// the main window, and the command line under the GUI toolkit.
#include "KorvaneApp.h"

extern "C" __attribute__((visibility("default"))) int korvane_window_main(int argc, char** argv)
{
    return KorvaneMain(argc, argv);
}

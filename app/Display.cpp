#include "Display.h"

#include <cstdlib>

#include <gtk/gtk.h>

bool DisplayAvailable(int* argc, char*** argv)
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0'))
        return false;
    return gtk_init_check(argc, argv) != FALSE;
}

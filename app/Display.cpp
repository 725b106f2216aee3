#include "Display.h"

#include <cstdlib>

#include <X11/Xlib.h>

bool DisplayAvailable(int* /*argc*/, char*** /*argv*/)
{
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0')
        return true;
    const char* x11 = std::getenv("DISPLAY");
    if (x11 == nullptr || *x11 == '\0')
        return false;
    // Only a look: the toolkit opens its own connection when it starts.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

// The program's pictures, drawn as XPM, at every size a desktop asks for.
#pragma once

#include <wx/bmpbndl.h>
#include <wx/iconbndl.h>

// The program's icon at 16, 32, 48, 64, 128 and 256 pixels: for the window
// list, the task switcher and the title bar of every window and dialog.
wxIconBundle ProgramIcons();

// A picture at its own size and at twice and three times it, each pixel made a
// square of pixels, so that it stays sharp on a display that scales by 2 or 3.
wxBitmapBundle Scaled(const char* const* xpm);

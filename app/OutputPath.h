// The name of a repaired copy, the same for the window and the command line.
#pragma once

#include <wx/string.h>

// "Korvane." + the input's file name: beside the input (a bare file name
// stays bare) when beside, else in folder, taken as it is written (one
// separator between the two, whether folder ends in one or not).
wxString OutputPathFor(const wxString& input, bool beside, const wxString& folder = wxString());

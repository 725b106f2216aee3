// The command line without a display: it runs under a console application
// object, and the GUI toolkit is not even loaded for it.
#pragma once

#include <string>
#include <vector>

#include <wx/chartype.h>

namespace Console {

// In the C locale, file names are still taken as UTF-8 (see Console.cpp).
void UseUtf8ForPlainCLocale();

// True when the environment names a display (X11 or Wayland) at all.
bool DisplayNamed();

// The command line's errors: one plain line each on standard error.
void UseCommandLineLog();

// The command-line job without the GUI toolkit.
int RunWithoutDisplay(int argc, char** argv);

// The toolkit converts char arguments with the encoding it found before main
// ran (C's ASCII, without LANG) and drops what does not convert: it gets wide
// arguments, converted with the locale now in force.
class WideArguments
{
public:
    WideArguments(int argc, char** argv);
    wxChar** argv() { return pointers_.data(); }

private:
    std::vector<std::wstring> strings_;
    std::vector<wxChar*> pointers_;
};

} // namespace Console

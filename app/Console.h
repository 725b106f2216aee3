// The command line without a display: it runs under a console application
// object, and the GUI toolkit is not even loaded for it.
#pragma once

#include <string>
#include <vector>

#include <wx/chartype.h>
#include <wx/string.h>

class wxMBConv;

namespace Console {

// File names are bytes. Arguments are decoded with this converter and every
// name is encoded with it again when a file is opened (it is the toolkit's
// file-name converter once UseByteFileNames has run): valid UTF-8 becomes
// characters, any other byte a private code that converts back to that byte.
// So a name opens exactly the file it was given as, whatever the locale.
wxMBConv& FileNames();
void UseByteFileNames();

// In the C locale, or one that is not installed, the character type is
// C.UTF-8 (see Console.cpp).
void UseUtf8ForPlainCLocale();

// True when the environment names a display (X11 or Wayland) at all.
bool DisplayNamed();

// Writes text to standard output as it is, file names as the bytes they were
// given as; nothing once nobody reads any more.
void PrintToStdout(const wxString& text);

// The command line's errors: one plain line each on standard error.
void UseCommandLineLog();

// Writes an error text to standard error as it is; kept too after KeepErrors.
void WriteError(const wxString& text);
// From now on every error text is also kept, for a user who never sees
// standard error.
void KeepErrors();
// The error texts kept so far, in order.
const wxString& KeptErrors();

// Started from the desktop's menu or file manager: the menu entry's command
// sets KORVANE_DESKTOP=1, so that standard error, which nobody reads then, is
// told apart from a terminal or a script that merely has no terminal.
bool StartedFromDesktop();

// Nobody reads standard error: it is closed, /dev/null, a socket (a desktop
// session's journal) or the X session's error file, as for a program that a
// file manager or a launcher started. A terminal, a pipe or a file of a
// script's choosing is read.
bool NobodyReadsErrors();

// The file the errors kept from now on concern, named before each of them
// ("name: Error: ..."); empty for none.
void ErrorsConcern(const wxString& file_name);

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

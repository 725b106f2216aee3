// Where the engine's log texts and progress go. The engine knows no window:
// the front ends implement this (the main window, the command line's progress
// dialog and its console line); tests read the log through log_hook.
#pragma once

#include <wx/string.h>

class Report
{
public:
    virtual ~Report() = default;

    // One log text, as the engine wrote it. notify marks failures of file
    // operations, which must reach the user even where no log is shown.
    virtual void Log(const wxString& text, bool notify) = 0;
    // The pass has come to percent (0 to 100). Called often, also with an
    // unchanged value: the display decides when to redraw. False when the
    // user cancelled; the engine then stops.
    virtual bool Progress(int percent) = 0;
};

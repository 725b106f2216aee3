// The command line with a display: the repair's progress in a dialog, and,
// started from the desktop, its errors in a message box.
#pragma once

#include <wx/string.h>

#include "CommandLine.h"

namespace CommandLine {

// The DialogRepair of the window part.
bool RepairUnderDialog(const Repair& repair, bool* cancelled, Outcome* outcome);

// Runs the command-line job under the toolkit. Started from the desktop
// (Console::StartedFromDesktop), the errors it wrote to standard error are
// shown in a message box too before it returns.
int RunWithDisplay(int argc, wxChar** argv);

// The dialog's line of remaining time, after elapsed_ms of a repair that is
// percent done; empty while the pace is not known well enough to tell.
wxString RemainingTimeLine(long elapsed_ms, int percent);

// The message box of those errors.
void ShowErrors(const wxString& errors);

} // namespace CommandLine

// The one-shot command-line job.
#pragma once

#include <wx/string.h>

class KorvaneCore;

namespace CommandLine {
enum ExitStatus { kDone = 0, kFailed = 1, kUsage = 2 };

// What the job repairs, and how.
struct Repair
{
    wxString input;
    wxString output;
    bool keep_original = true;
    bool cut_out = true;
    bool key_recovery = true;
    bool verbose = false;
    wxString reference; // the header list for a file whose own is lost
};

// What came of one file.
struct Outcome
{
    bool done = false;  // the pass ran to its end
    bool clean = false; // a check found nothing to repair
    int frames = 0;     // frames kept
    int errors = 0;     // damaged stretches
};

// Runs a repair under a progress dialog: false when it failed, and *cancelled
// set when its Cancel ended it.
using DialogRepair = bool (*)(const Repair& repair, bool* cancelled, Outcome* outcome);

// Runs the job on the main thread. With a display the window part passes
// RepairUnderDialog (the repair shows its progress dialog); without one,
// null: the console progress line.
// The arguments are decoded once, with Console::FileNames.
int Run(int argc, wxChar** argv, DialogRepair under_dialog);
} // namespace CommandLine

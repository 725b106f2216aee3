// The one-shot command-line job.
#pragma once

#include <wx/string.h>

namespace CommandLine {
enum ExitStatus { kDone = 0, kFailed = 1, kUsage = 2 };

// Runs the job on the main thread; with_gui: a display exists and the GUI
// toolkit is up, so the repair may show its progress dialog.
int Run(int argc, char** argv, bool with_gui);

// The output name "Korvane." + file name, in the given folder (or beside the input).
wxString DefaultOutputPath(const wxString& input);
} // namespace CommandLine

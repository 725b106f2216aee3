// The engine's log and progress on the command line.
#pragma once

#include <wx/string.h>

#include "Report.h"

class KorvaneCore;

// Texts logged with notify reach the error log; errors about the file's
// content are logged without it and are written to standard error, so that
// no refusal goes unexplained. With whole_log every text also goes to standard
// output, on a line of its own when the progress line has been drawn since.
// Progress is the console line: the output name and the percentage, redrawn
// over itself.
class ConsoleReport : public Report
{
public:
    ConsoleReport(const KorvaneCore& engine, bool whole_log);

    void Log(const wxString& text, bool notify) override;
    bool Progress(int percent) override;
    // Ends the progress line when one is open, before the next output.
    void EndLine();

protected:
    // A progress line has been drawn since the last log text.
    bool line_open_ = false;

private:
    const KorvaneCore& engine_;
    const bool whole_log_;
    const wxString error_prefix_;
    int last_percent_ = -1;
};

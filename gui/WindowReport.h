// The engine's log and progress in the main window: its log control and gauge.
#pragma once

#include <wx/string.h>

#include "Report.h"

class wxEvtHandler;
class wxGauge;
class wxTextCtrl;

// A worker thread never touches a control: off the main thread each change is
// posted to sink, whose one queue keeps log lines and gauge moves in the order
// they were made, behind or before the window's own.
class WindowReport : public Report
{
public:
    WindowReport(wxEvtHandler* sink, wxGauge* gauge, wxTextCtrl* log);

    void Log(const wxString& text, bool notify) override;
    bool Progress(int percent) override;

    // The gauge is moved on the next Progress call, whatever its value (a job
    // starts, or the gauge was reset by hand).
    void Reset() { last_percent_ = -1; }

    // The first failure logged since BeginEntry, without its "Error: " and
    // its line end: what the list tells of an entry that was not repaired.
    // The job's thread's own, like the engine it reports for.
    void BeginEntry() { first_failure_.clear(); }
    const wxString& FirstFailure() const { return first_failure_; }

private:
    wxEvtHandler* sink_;
    wxGauge* gauge_;
    wxTextCtrl* log_;
    int last_percent_ = -1; // main thread only between jobs, the worker's during one
    wxString first_failure_;
};

/*
 * Appends log text to a control and moves a gauge, directly on the main thread and through the
 * sink's event queue from other threads.
 */
#include "WindowReport.h"

#include <wx/event.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/textctrl.h>
#include <wx/thread.h>

WindowReport::WindowReport(wxEvtHandler* sink, wxGauge* gauge, wxTextCtrl* log)
    : sink_(sink), gauge_(gauge), log_(log)
{
}

void WindowReport::Log(const wxString& text, bool notify)
{
    const wxString error_prefix = _("Error: ");
    // Only the first failure is kept, until BeginEntry clears it: "Error: no index\n" is stored as
    // "no index".
    if (first_failure_.empty() && (notify || text.StartsWith(error_prefix))) {
        wxString reason = text;
        reason.StartsWith(error_prefix, &reason);
        first_failure_ = reason.BeforeFirst('\n');
    }
    // The log is shown: notify adds nothing here.
    wxTextCtrl* target = log_;
    // The posted call holds the control's pointer, not this object, so the control must outlive
    // it.
    if (wxThread::IsMain())
        target->AppendText(text);
    else
        sink_->CallAfter([target, text] { target->AppendText(text); });
}

bool WindowReport::Progress(int percent)
{
    // The gauge is touched only when the percentage changes.
    if (percent == last_percent_)
        return true;
    last_percent_ = percent;
    wxGauge* target = gauge_;
    if (wxThread::IsMain())
        target->SetValue(percent);
    else
        sink_->CallAfter([target, percent] { target->SetValue(percent); });
    return true;
}

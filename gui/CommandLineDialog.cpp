// The command-line repair with a display: its progress shows in a dialog,
// whose Cancel stops it.
#include "CommandLineDialog.h"

#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/msgout.h>
#include <wx/progdlg.h>
#include <wx/time.h>

#include "Console.h"
#include "ConsoleReport.h"
#include "KorvaneCore.h"
#include "Version.h"
#include "Pictures.h"

namespace CommandLine {
namespace {

// The command line's log, with the progress in the dialog instead of the
// console line.
class DialogReport : public ConsoleReport
{
public:
    DialogReport(const KorvaneCore& engine, bool whole_log, wxProgressDialog& dialog, const wxString& heading)
        : ConsoleReport(engine, whole_log), dialog_(dialog), heading_(heading), start_(wxGetLocalTimeMillis())
    {
    }

    bool Progress(int percent) override
    {
        // Updating the dialog runs its event loop, which is also where Cancel is
        // seen: update on a change, and often enough for Cancel to be honoured.
        const wxLongLong now = wxGetLocalTimeMillis();
        if (percent == last_percent_ && now - last_update_ < 100)
            return true;
        last_percent_ = percent;
        last_update_ = now;
        const wxString message = heading_ + "\n" + RemainingTimeLine((now - start_).ToLong(), percent);
        if (message == last_message_)
            return dialog_.Update(percent, wxEmptyString);
        last_message_ = message;
        return dialog_.Update(percent, message);
    }

private:
    wxProgressDialog& dialog_;
    const wxString heading_;
    const wxLongLong start_;
    int last_percent_ = -1;
    wxLongLong last_update_ = 0;
    wxString last_message_;
};

} // namespace

bool RepairUnderDialog(const Repair& repair, bool* cancelled, Outcome* outcome)
{
    // The toolkit's own remaining time guesses from whole seconds and shows a
    // figure from the first second on ("0:00:19" for a job of two): the dialog
    // tells it on a line of its own, kept free until the pace is known.
    const wxString heading = _("Fixing file: ") + repair.input;
    wxProgressDialog dialog(wxString::Format(_("Korvane v%s - Repair in Progress"), kKorvaneVersion),
                            heading + "\n", 100, nullptr, wxPD_CAN_ABORT | wxPD_AUTO_HIDE | wxPD_SMOOTH);
    dialog.SetWindowStyle(dialog.GetWindowStyle() | wxSTAY_ON_TOP | wxMINIMIZE_BOX);
    dialog.SetIcons(ProgramIcons());
    KorvaneCore engine;
    DialogReport report(engine, repair.verbose, dialog, heading);
    engine.report = &report;
    engine.reference_path = repair.reference;
    const bool fixed = engine.Fix(repair.input, repair.output, repair.keep_original, repair.cut_out, false,
                                  repair.key_recovery);
    outcome->frames = engine.frame_count[0] + engine.frame_count[1];
    outcome->errors = engine.error_count;
    *cancelled = !fixed && !dialog.Update(100, wxEmptyString);
    return fixed;
}

int RunWithDisplay(int argc, wxChar** argv)
{
    Console::UseCommandLineLog();
    delete wxMessageOutput::Set(new wxMessageOutputStderr);
    // Errors nobody would read are shown in a box too.
    const bool from_desktop = Console::StartedFromDesktop() || Console::NobodyReadsErrors();
    if (from_desktop)
        Console::KeepErrors();
    const int status = Run(argc, argv, &RepairUnderDialog);
    if (from_desktop && !Console::KeptErrors().empty())
        ShowErrors(Console::KeptErrors());
    return status;
}

wxString RemainingTimeLine(long elapsed_ms, int percent)
{
    // Three seconds and two percent in, the pace is known to within a half.
    if (elapsed_ms < 3000 || percent < 2 || percent >= 100)
        return wxString();
    const long remaining = static_cast<long>((static_cast<double>(elapsed_ms) * (100 - percent) / percent + 999) / 1000);
    return wxString::Format(_("Remaining time: %s"),
                            wxString::Format("%ld:%02ld:%02ld", remaining / 3600, remaining / 60 % 60, remaining % 60));
}

void ShowErrors(const wxString& errors)
{
    wxMessageDialog box(nullptr, errors.Strip(wxString::trailing), _("Korvane"), wxOK | wxICON_ERROR | wxCENTRE);
    box.SetIcons(ProgramIcons());
    box.ShowModal();
}

} // namespace CommandLine

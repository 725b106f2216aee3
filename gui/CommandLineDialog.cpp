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
#include "korvane.xpm"

namespace CommandLine {
namespace {

// The command line's log, with the progress in the dialog instead of the
// console line.
class DialogReport : public ConsoleReport
{
public:
    DialogReport(const KorvaneCore& engine, bool whole_log, wxProgressDialog& dialog)
        : ConsoleReport(engine, whole_log), dialog_(dialog)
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
        return dialog_.Update(percent, wxEmptyString);
    }

private:
    wxProgressDialog& dialog_;
    int last_percent_ = -1;
    wxLongLong last_update_ = 0;
};

} // namespace

bool RepairUnderDialog(const Repair& repair, bool* cancelled, Outcome* outcome)
{
    wxProgressDialog dialog(wxString::Format(_("Korvane v%s - Repair in Progress"), kKorvaneVersion),
                            _("Fixing file: ") + repair.input, 100, nullptr,
                            wxPD_CAN_ABORT | wxPD_AUTO_HIDE | wxPD_SMOOTH | wxPD_REMAINING_TIME);
    dialog.SetWindowStyle(dialog.GetWindowStyle() | wxSTAY_ON_TOP | wxMINIMIZE_BOX);
    dialog.SetIcon(wxIcon(korvane_xpm));
    KorvaneCore engine;
    DialogReport report(engine, repair.verbose, dialog);
    engine.report = &report;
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
    const bool from_desktop = Console::StartedFromDesktop();
    if (from_desktop)
        Console::KeepErrors();
    const int status = Run(argc, argv, &RepairUnderDialog);
    if (from_desktop && !Console::KeptErrors().empty())
        ShowErrors(Console::KeptErrors());
    return status;
}

void ShowErrors(const wxString& errors)
{
    wxMessageDialog box(nullptr, errors.Strip(wxString::trailing), _("Korvane"), wxOK | wxICON_ERROR | wxCENTRE);
    box.SetIcon(wxIcon(korvane_xpm));
    box.ShowModal();
}

} // namespace CommandLine

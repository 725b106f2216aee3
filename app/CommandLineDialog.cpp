// The command-line repair with a display: its progress shows in a dialog,
// whose Cancel stops it.
#include "CommandLine.h"

#include <wx/intl.h>
#include <wx/icon.h>
#include <wx/progdlg.h>

#include "KorvaneCore.h"
#include "Version.h"
#include "korvane.xpm"

namespace CommandLine {

// The return value is the engine's own result, which RunOne stores in outcome->done; the counts
// are filled in here even when the repair fails.
bool RepairUnderDialog(const Repair& repair, bool* cancelled, Outcome* outcome)
{
    wxProgressDialog dialog(wxString("Korvane v") + kKorvaneVersion + _(" on Progress"),
                            _("Fixing file: ") + repair.input, 100, nullptr,
                            wxPD_CAN_ABORT | wxPD_AUTO_HIDE | wxPD_SMOOTH | wxPD_REMAINING_TIME);
    dialog.SetWindowStyle(dialog.GetWindowStyle() | wxSTAY_ON_TOP | wxMINIMIZE_BOX);
    dialog.SetIcon(wxIcon(korvane_xpm));
    // Declared after the dialog, so it is destroyed first and the dialog it points to outlives it.
    KorvaneCore engine(&dialog);
    AttachLog(engine, repair.verbose);
    // The literal false is the check flag: RunOne handles -c before it considers a dialog, so
    // outcome->clean is left untouched here.
    const bool fixed = engine.Fix(repair.input, repair.output, repair.keep_original, repair.cut_out, false,
                                  repair.key_recovery);
    outcome->frames = engine.frame_count[0] + engine.frame_count[1];
    outcome->errors = engine.error_count;
    *cancelled = !fixed && !dialog.Update(100, wxEmptyString);
    return fixed;
}

} // namespace CommandLine

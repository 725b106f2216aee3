/*
 * Puts the caller's texts into the controls the base constructor has made, then sizes the window
 * to them.
 */
#include "ConfirmDialog.h"

#include <wx/intl.h>
#include <wx/sizer.h>

ConfirmDialog::ConfirmDialog(wxWindow* parent, const wxString& question, const wxString& consequence,
                             const wxString& files, const wxString& go_label)
    : ConfirmDialog_Gui(parent, wxID_ANY, _("Korvane"))
{
    m_lblQuestion->SetLabel(question);
    m_lblConsequence->SetLabel(consequence);
    m_lblFiles->SetLabel(files);
    m_btnGo->SetLabel(go_label);
    // Nothing is changed by a key pressed in haste.
    m_btnCancel->SetDefault();
    m_btnCancel->SetFocus();
    SetEscapeId(wxID_CANCEL);

    // Must follow the labels: their present extent gives the window both its size and its minimum.
    GetSizer()->SetSizeHints(this);
    CentreOnParent();
}

// The question before a job changes the user's files: what it does, to which
// files, with Cancel as the answer to Return and Escape.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/stattext.h>

class ConfirmDialog : public wxDialog
{
public:
    // go_label names what the affirmative button does ("Repair in Place").
    ConfirmDialog(wxWindow* parent, const wxString& question, const wxString& consequence,
                  const wxString& files, const wxString& go_label);

    bool DontAskAgain() const { return m_chkDontAsk->GetValue(); }

    wxStaticText* m_lblQuestion;
    wxStaticText* m_lblConsequence;
    wxStaticText* m_lblFiles;
    wxCheckBox* m_chkDontAsk;
    wxButton* m_btnGo;
    wxButton* m_btnCancel;
};

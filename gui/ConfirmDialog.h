// The question before a job changes the user's files: what it does, to which
// files, with Cancel as the answer to Return and Escape.
#pragma once

#include "ConfirmDialog_Gui.h"

class ConfirmDialog : public ConfirmDialog_Gui
{
public:
    // go_label names what the affirmative button does ("Repair in Place").
    ConfirmDialog(wxWindow* parent, const wxString& question, const wxString& consequence,
                  const wxString& files, const wxString& go_label);

    bool DontAskAgain() const { return m_chkDontAsk->GetValue(); }
};

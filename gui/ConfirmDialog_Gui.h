// Layout of the question before a job changes the user's files: a warning
// picture, the question, what follows from it, the files, the box that stops
// the asking, and the two buttons. The behaviour lives in ConfirmDialog.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

class ConfirmDialog_Gui : public wxDialog
{
public:
    ConfirmDialog_Gui(wxWindow* parent, wxWindowID id, const wxString& title,
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(-1, -1),
                      long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

    // Child controls, owned by the dialog.
    wxStaticBitmap* m_bmpWarning;
    wxStaticText* m_lblQuestion;
    wxStaticText* m_lblConsequence;
    wxStaticText* m_lblFiles;
    wxCheckBox* m_chkDontAsk;
    wxButton* m_btnGo;
    wxButton* m_btnCancel;
};

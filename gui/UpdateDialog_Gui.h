// Layout of the update notice: picture, message, download link and the box that
// turns the automatic check off. The behaviour lives in VersionChecker.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

class UpdateDialog_Gui : public wxDialog
{
public:
    UpdateDialog_Gui(wxWindow* parent, wxWindowID id, const wxString& title,
                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(-1, -1),
                     long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);

    // Child controls, owned by the dialog.
    wxStaticBitmap* m_bmpIcon;
    wxStaticText* m_lblMessage;
    wxHyperlinkCtrl* m_lnkDownload;
    wxCheckBox* m_chkDoNotShow;
    wxButton* m_btnClose;

protected:
    virtual void OnChkDisplay(wxCommandEvent& event) { event.Skip(); }
};

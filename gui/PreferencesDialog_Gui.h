// Layout of the preferences dialog: controls, sizers and the handlers they are
// routed to. The behaviour lives in PreferencesDialog.
#pragma once

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

class PreferencesDialog_Gui : public wxDialog
{
public:
    PreferencesDialog_Gui(wxWindow* parent, wxWindowID id, const wxString& title,
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(-1, -1),
                          long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);

    // Child controls, owned by the dialog.
    wxChoice* m_choiceLanguage;
    wxBitmapButton* m_btnPlayer;
    wxTextCtrl* m_txtPlayerPath;
    wxCheckBox* m_chkUpdateCheck;
    wxButton* m_btnClose;

protected:
    virtual void OnClose(wxCloseEvent& event) { event.Skip(); }
    virtual void OnPlayerClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCheckNewVersion(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCloseClick(wxCommandEvent& event) { event.Skip(); }

private:
    void CentreWhenShown(wxShowEvent& event);
    void KeepWhole(wxSizeEvent& event);
};

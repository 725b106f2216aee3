// Layout of the main window: controls, sizers, tooltips and the routing of
// their events to virtual handlers. The behaviour lives in Korvane.
#pragma once

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

// Holds the controls and one virtual method per event. The constructor has made and connected them
// all when it returns, so a derived class overrides the methods it wants and works on the
// protected controls.
class Korvane_Gui : public wxFrame
{
public:
    // The default title is translated at each call, by the locale in force then.
    Korvane_Gui(wxWindow* parent, wxWindowID id = 1, const wxString& title = _("Korvane"),
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(-1, -1),
                long style = wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxRESIZE_BORDER |
                             wxTAB_TRAVERSAL);
    ~Korvane_Gui() override;

protected:
    // Set in the constructor and owned by the frame, which deletes its child windows with itself,
    // so derived code must not delete them. As wxWidgets controls they belong to the main thread;
    // a worker must not touch them directly.
    wxCheckBox* m_chkRelativeOutput;
    wxBitmapButton* m_btnOutputPath;
    wxTextCtrl* m_txtOutputPath;
    wxButton* m_btnAbout;
    wxStaticText* m_lblReference;
    wxBitmapButton* m_btnReference;
    wxTextCtrl* m_txtReference;
    wxStaticText* m_lblSourceFiles;
    wxStaticText* m_lblLogWindow;
    wxListBox* m_lstFiles;
    wxTextCtrl* m_txtLog;
    wxGauge* m_gauge;
    wxButton* m_btnAdd;
    wxButton* m_btnRemove;
    wxButton* m_btnClear;
    wxButton* m_btnPreferences;
    wxButton* m_btnFix;
    wxButton* m_btnStrip;
    wxButton* m_btnCheck;
    wxButton* m_btnStop;
    wxCheckBox* m_chkCutOutBadParts;
    wxCheckBox* m_chkKeepOriginal;
    wxCheckBox* m_chkRecoverKeyFrames;
    wxStatusBar* m_statusBar;

    // The default handlers skip the event, which passes it on: a skipped close event lets wxFrame
    // destroy the window. An override that does not skip ends the handling there.
    virtual void KorvaneClose(wxCloseEvent& event) { event.Skip(); }
    virtual void OnCheck_RelativeOutputFile(wxCommandEvent& event) { event.Skip(); }
    virtual void OnPathClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnOutputPathEnter(wxCommandEvent& event) { event.Skip(); }
    virtual void OnReferenceClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnAboutClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnAddClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnRemoveClick(wxCommandEvent& event) { event.Skip(); }
    // Skipping lets the list act on the key itself, such as an arrow.
    virtual void OnFilesKeyDown(wxKeyEvent& event) { event.Skip(); }
    virtual void OnClearClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnPreferencesClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnFixClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnStripClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCheckClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnStopClick(wxCommandEvent& event) { event.Skip(); }
    virtual void OnCheck_KeepOriginal(wxCommandEvent& event) { event.Skip(); }
};

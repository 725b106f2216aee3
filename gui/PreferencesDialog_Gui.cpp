#include "PreferencesDialog_Gui.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "Pictures.h"

namespace {
// The player button's folder picture.
const char* const folder_xpm[] = {
    "22 18 5 1",
    "  c None",
    ". c #6B4E0E",
    "+ c #F2C94C",
    "@ c #D49A1E",
    "# c #FBE7A1",
    "                      ",
    "                      ",
    "  .......             ",
    " .#######.            ",
    " .#+++++++.........   ",
    " .#++++++++++++++++.  ",
    " .#................@. ",
    " .#.###############@. ",
    " .#.#+++++++++++++++@.",
    " ..#++++++++++++++++@.",
    " ..#+++++++++++++++@. ",
    " .#+++++++++++++++++@.",
    " .#++++++++++++++++@. ",
    " .#++++++++++++++++@. ",
    " .@@@@@@@@@@@@@@@@@@. ",
    "  .................   ",
    "                      ",
    "                      ",
};
} // namespace

PreferencesDialog_Gui::PreferencesDialog_Gui(wxWindow* parent, wxWindowID id, const wxString& title,
                                             const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog")
{
    wxBoxSizer* main_sizer = new wxBoxSizer(wxVERTICAL);

    wxStaticBoxSizer* language_sizer =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Language")), wxVERTICAL);
    m_choiceLanguage =
        new wxChoice(language_sizer->GetStaticBox(), 1009, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0);
    // Bottom alignment has no meaning in a vertical sizer and is left out.
    language_sizer->Add(m_choiceLanguage, 0, wxEXPAND | wxALL, 3);
    main_sizer->Add(language_sizer, 0, wxEXPAND | wxALL, 5);

    wxStaticBoxSizer* player_sizer =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Default Media Player Path")), wxHORIZONTAL);
    m_btnPlayer = new wxBitmapButton(player_sizer->GetStaticBox(), wxID_ANY, Scaled(folder_xpm),
                                     wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW);
    player_sizer->Add(m_btnPlayer, 0, wxALL, 5);
    m_txtPlayerPath = new wxTextCtrl(player_sizer->GetStaticBox(), wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, 0);
    player_sizer->Add(m_txtPlayerPath, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    main_sizer->Add(player_sizer, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

    wxStaticBoxSizer* update_sizer =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Updates")), wxHORIZONTAL);
    m_chkUpdateCheck = new wxCheckBox(update_sizer->GetStaticBox(), wxID_ANY, _("Check for &New Versions"),
                                      wxDefaultPosition, wxDefaultSize, 0);
    m_chkUpdateCheck->SetValue(true);
    update_sizer->Add(m_chkUpdateCheck, 1, wxALL, 5);
    main_sizer->Add(update_sizer, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);

    // Close is the default button and the answer to Escape.
    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer;
    m_btnClose = new wxButton(this, wxID_CLOSE);
    buttons->AddButton(m_btnClose);
    buttons->Realize();
    main_sizer->Add(buttons, 0, wxEXPAND | wxALL, 5);
    m_btnClose->SetDefault();
    // Return closes at once; Tab leads to the settings. (On the drop-down list
    // Return would only open it.)
    m_btnClose->SetFocus();
    SetAffirmativeId(wxID_CLOSE);
    SetEscapeId(wxID_CLOSE);

    // A box is at least as wide as its label, in every language.
    for (wxStaticBoxSizer* box : {language_sizer, player_sizer, update_sizer}) {
        const wxStaticBox* frame = box->GetStaticBox();
        box->SetMinSize(wxSize(frame->GetTextExtent(frame->GetLabelText()).x + 40, -1));
    }

    SetSizer(main_sizer);
    Layout();
    main_sizer->SetSizeHints(this);
    wxSize min_size = GetMinSize();
    min_size.IncTo(wxSize(250, 110));
    SetMinSize(min_size);
    Centre(wxBOTH);
    Bind(wxEVT_SHOW, &PreferencesDialog_Gui::CentreWhenShown, this);
    Bind(wxEVT_SIZE, &PreferencesDialog_Gui::KeepWhole, this);

    Bind(wxEVT_CLOSE_WINDOW, &PreferencesDialog_Gui::OnClose, this);
    m_btnPlayer->Bind(wxEVT_BUTTON, &PreferencesDialog_Gui::OnPlayerClick, this);
    m_chkUpdateCheck->Bind(wxEVT_CHECKBOX, &PreferencesDialog_Gui::OnCheckNewVersion, this);
    m_btnClose->Bind(wxEVT_BUTTON, &PreferencesDialog_Gui::OnCloseClick, this);
}

void PreferencesDialog_Gui::CentreWhenShown(wxShowEvent& event)
{
    event.Skip();
    if (event.IsShown())
        CallAfter([this] { CentreOnParent(wxBOTH); });
}

void PreferencesDialog_Gui::KeepWhole(wxSizeEvent& event)
{
    // Under a window manager the toolkit sizes a dialog before it knows the
    // title bar, which it takes from an earlier dialog; now and then it then
    // takes the title bar out of the client area. The controls are not laid
    // out in too little room (GTK would squash the Close button to a sliver);
    // the dialog gets the room they need instead, and is put over its parent
    // again.
    const wxSize need = GetSizer()->CalcMin();
    const wxSize client = GetClientSize();
    if (client.x >= need.x && client.y >= need.y) {
        event.Skip();
        return;
    }
    CallAfter([this, need] {
        wxSize size = GetClientSize();
        size.IncTo(need);
        SetClientSize(size);
        CentreOnParent(wxBOTH);
    });
}

#include "PreferencesDialog_Gui.h"

#include <wx/bitmap.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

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
    SetSizeHints(wxSize(250, 110), wxDefaultSize);

    wxBoxSizer* main_sizer = new wxBoxSizer(wxVERTICAL);

    wxStaticBoxSizer* language_sizer =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Language")), wxVERTICAL);
    m_choiceLanguage =
        new wxChoice(language_sizer->GetStaticBox(), 1009, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0);
    // Bottom alignment has no meaning in a vertical sizer and is left out.
    language_sizer->Add(m_choiceLanguage, 1, wxEXPAND, 3);
    main_sizer->Add(language_sizer, 0, wxEXPAND, 5);

    wxStaticBoxSizer* player_sizer =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Default Media Player Path")), wxHORIZONTAL);
    m_btnPlayer = new wxBitmapButton(player_sizer->GetStaticBox(), wxID_ANY, wxBitmap(folder_xpm),
                                     wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW);
    player_sizer->Add(m_btnPlayer, 0, wxALL, 5);
    m_txtPlayerPath = new wxTextCtrl(player_sizer->GetStaticBox(), wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, 0);
    player_sizer->Add(m_txtPlayerPath, 1, wxALL, 5);
    main_sizer->Add(player_sizer, 0, wxEXPAND, 5);

    wxStaticBoxSizer* update_sizer =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Updates")), wxHORIZONTAL);
    m_chkUpdateCheck = new wxCheckBox(update_sizer->GetStaticBox(), wxID_ANY, _("Check for New Versions"),
                                      wxDefaultPosition, wxDefaultSize, 0);
    m_chkUpdateCheck->SetValue(true);
    update_sizer->Add(m_chkUpdateCheck, 1, wxALL, 5);
    main_sizer->Add(update_sizer, 0, wxEXPAND, 5);

    SetSizer(main_sizer);
    Layout();
    main_sizer->Fit(this);
    Centre(wxBOTH);

    Bind(wxEVT_CLOSE_WINDOW, &PreferencesDialog_Gui::OnClose, this);
    m_btnPlayer->Bind(wxEVT_BUTTON, &PreferencesDialog_Gui::OnPlayerClick, this);
    m_chkUpdateCheck->Bind(wxEVT_CHECKBOX, &PreferencesDialog_Gui::OnCheckNewVersion, this);
}

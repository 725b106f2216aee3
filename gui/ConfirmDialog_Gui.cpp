/*
 * Builds the controls and nests their sizers: the picture beside a column of texts, with the
 * button row below. The three texts start empty and the window is not fitted here, as the derived
 * constructor sets the labels first.
 */
#include "ConfirmDialog_Gui.h"

#include <wx/artprov.h>
#include <wx/intl.h>
#include <wx/sizer.h>

ConfirmDialog_Gui::ConfirmDialog_Gui(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                     const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog")
{
    wxBoxSizer* main_sizer = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* text_row = new wxBoxSizer(wxHORIZONTAL);
    m_bmpWarning =
        new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX));
    text_row->Add(m_bmpWarning, 0, wxALL, 10);

    wxBoxSizer* texts = new wxBoxSizer(wxVERTICAL);
    m_lblQuestion = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_lblQuestion->SetFont(m_lblQuestion->GetFont().Bold());
    texts->Add(m_lblQuestion, 0, wxBOTTOM, 8);
    m_lblConsequence = new wxStaticText(this, wxID_ANY, wxEmptyString);
    texts->Add(m_lblConsequence, 0, wxBOTTOM, 8);
    m_lblFiles = new wxStaticText(this, wxID_ANY, wxEmptyString);
    texts->Add(m_lblFiles, 0, wxBOTTOM, 8);
    m_chkDontAsk = new wxCheckBox(this, wxID_ANY, _("&Don't ask again"));
    texts->Add(m_chkDontAsk, 0, 0, 0);
    text_row->Add(texts, 1, wxEXPAND | wxTOP | wxRIGHT, 10);
    main_sizer->Add(text_row, 1, wxEXPAND, 0);

    // The behaviour class names what the affirmative button does.
    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer;
    m_btnGo = new wxButton(this, wxID_OK);
    buttons->AddButton(m_btnGo);
    m_btnCancel = new wxButton(this, wxID_CANCEL);
    buttons->AddButton(m_btnCancel);
    // Realize lays the buttons out in the platform's order, going by their ids, so it has to come
    // after both AddButton calls.
    buttons->Realize();
    main_sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);

    // From here the dialog owns main_sizer, which in turn deletes the sizers nested in it.
    SetSizer(main_sizer);
}

#include "ConfirmDialog.h"

#include <wx/artprov.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

ConfirmDialog::ConfirmDialog(wxWindow* parent, const wxString& question, const wxString& consequence,
                             const wxString& files, const wxString& go_label)
    : wxDialog(parent, wxID_ANY, _("Korvane"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog")
{
    wxBoxSizer* main_sizer = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* text_row = new wxBoxSizer(wxHORIZONTAL);
    text_row->Add(
        new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX)), 0,
        wxALL, 10);
    wxBoxSizer* texts = new wxBoxSizer(wxVERTICAL);
    m_lblQuestion = new wxStaticText(this, wxID_ANY, question);
    m_lblQuestion->SetFont(m_lblQuestion->GetFont().Bold());
    texts->Add(m_lblQuestion, 0, wxBOTTOM, 8);
    m_lblConsequence = new wxStaticText(this, wxID_ANY, consequence);
    texts->Add(m_lblConsequence, 0, wxBOTTOM, 8);
    m_lblFiles = new wxStaticText(this, wxID_ANY, files);
    texts->Add(m_lblFiles, 0, wxBOTTOM, 8);
    m_chkDontAsk = new wxCheckBox(this, wxID_ANY, _("&Don't ask again"));
    texts->Add(m_chkDontAsk, 0, 0, 0);
    text_row->Add(texts, 1, wxEXPAND | wxTOP | wxRIGHT, 10);
    main_sizer->Add(text_row, 1, wxEXPAND, 0);

    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer;
    m_btnGo = new wxButton(this, wxID_OK, go_label);
    buttons->AddButton(m_btnGo);
    m_btnCancel = new wxButton(this, wxID_CANCEL);
    buttons->AddButton(m_btnCancel);
    buttons->Realize();
    main_sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);
    // Nothing is changed by a key pressed in haste.
    m_btnCancel->SetDefault();
    m_btnCancel->SetFocus();
    SetEscapeId(wxID_CANCEL);

    SetSizerAndFit(main_sizer);
    CentreOnParent();
}

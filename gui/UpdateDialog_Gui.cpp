/*
 * Builds the update notice: a picture on the left, message, link and opt-out box on the right, and
 * a Close button below. The picture, the version in the message and the link's address are left
 * blank or unformatted here; the derived class sets them before showing the dialog and must then
 * size it again. The tick of the opt-out box is the one event routed to a virtual handler.
 */
#include "UpdateDialog_Gui.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>

UpdateDialog_Gui::UpdateDialog_Gui(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                   const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog")
{
    SetSizeHints(wxDefaultSize, wxDefaultSize);

    wxBoxSizer* outer_sizer = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* main_sizer = new wxBoxSizer(wxHORIZONTAL);
    const int flags = wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL;

    m_bmpIcon = new wxStaticBitmap(this, 5000, wxNullBitmap, wxDefaultPosition, wxDefaultSize, 0);
    main_sizer->Add(m_bmpIcon, 0, flags, 10);

    wxBoxSizer* text_sizer = new wxBoxSizer(wxVERTICAL);
    // TRANSLATORS: %s is the version number found on the web site.
    m_lblMessage = new wxStaticText(this, wxID_ANY, _("New Korvane version %s is available!"),
                                    wxDefaultPosition, wxDefaultSize, 0);
    // A width of -1 turns wrapping off, so the message keeps to one line and the dialog grows with
    // it.
    m_lblMessage->Wrap(-1);
    text_sizer->Add(m_lblMessage, 0, flags, 10);

    // The behaviour class points the link at the site.
    m_lnkDownload = new wxHyperlinkCtrl(this, wxID_ANY, _("Download new Korvane"), wxEmptyString,
                                        wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE);
    text_sizer->Add(m_lnkDownload, 0, flags, 5);

    m_chkDoNotShow =
        new wxCheckBox(this, wxID_ANY, _("&Do not show this again."), wxDefaultPosition, wxDefaultSize, 0);
    text_sizer->Add(m_chkDoNotShow, 0, flags, 10);

    // The text column takes the spare width; the picture keeps its own.
    main_sizer->Add(text_sizer, 1, wxEXPAND, 5);
    outer_sizer->Add(main_sizer, 1, wxEXPAND, 0);

    // Close is the default and the answer to Escape.
    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer;
    m_btnClose = new wxButton(this, wxID_CLOSE);
    buttons->AddButton(m_btnClose);
    buttons->Realize();
    outer_sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);
    m_btnClose->SetDefault();
    SetAffirmativeId(wxID_CLOSE);
    SetEscapeId(wxID_CLOSE);

    SetSizer(outer_sizer);
    Layout();
    // This minimum fits the unformatted message and the empty picture, so it holds only until
    // either is replaced.
    outer_sizer->SetSizeHints(this);

    // Close needs no binding: wxDialog itself ends the modal loop for the affirmative and escape
    // ids.
    m_chkDoNotShow->Bind(wxEVT_CHECKBOX, &UpdateDialog_Gui::OnChkDisplay, this);
}

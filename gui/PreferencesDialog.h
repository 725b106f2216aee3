// The preferences dialog: interface language, media player and update checks.
// Whatever it shows when it is closed is stored.
#pragma once

#include <wx/arrstr.h>
#include <wx/dynarray.h>
#include <wx/intl.h>

#include "PreferencesDialog_Gui.h"

class PreferencesDialog : public PreferencesDialog_Gui
{
public:
    // The locale is the application's; the dialog itself does not use it.
    PreferencesDialog(wxLocale* locale, wxWindow* parent, wxWindowID id);

    // Languages with an installed catalog, from the program's catalog folders.
    void GetInstalledLanguages(wxArrayString& names, wxArrayInt& ids);

    wxArrayString m_languageNames;
    wxArrayInt m_languageIds;

protected:
    void OnClose(wxCloseEvent& event) override;
    void OnPlayerClick(wxCommandEvent& event) override;
    void OnCheckNewVersion(wxCommandEvent& event) override;
};

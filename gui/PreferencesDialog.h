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
    void OnCloseClick(wxCommandEvent& event) override;

private:
    // Whether the system can provide the locale a language needs.
    static bool CanSwitchTo(int language);
    // Turns the list into the languages' own names, sorted, "Default" first;
    // a language the system cannot switch to says what it needs.
    void ShowLanguagesByTheirOwnNames();

    bool m_languageStored = false; // the stored language is among those offered
    int m_initialSelection = wxNOT_FOUND;
};

// Preferences dialog behaviour (placeholder until the dialog lands).
#pragma once

#include <wx/dialog.h>
#include <wx/intl.h>

class PreferencesDialog : public wxDialog
{
public:
    PreferencesDialog(wxLocale* locale, wxWindow* parent, wxWindowID id)
        : wxDialog(parent, id, "Korvane Preferences")
    {
    }
};

// Interface language: locale set-up and catalog loading from the stored setting.
#pragma once

#include <wx/intl.h>
#include <wx/string.h>

// Returns true when the locale was set and the catalog requested.
bool SetUpLanguage(wxLocale& locale, const wxString& program_path);

// Interface language: locale set-up and catalog loading from the stored setting,
// and the list of languages whose catalog is installed.
#pragma once

#include <vector>

#include <wx/arrstr.h>
#include <wx/dynarray.h>
#include <wx/intl.h>
#include <wx/string.h>

// Name of the program's message catalogs: Korvane.mo.
constexpr const char* kCatalogName = "Korvane";

// Returns true when the locale was set and the catalog requested; false when no
// language is stored or the system cannot provide the stored one (reported
// through the error log).
bool SetUpLanguage(wxLocale& locale, const wxString& program_path);

// The folder the program lives in, absolute, without a trailing separator.
wxString ProgramFolder(const wxString& program_path);

// A folder with one sub-folder per language; in the system folders the catalog
// lies in the language's LC_MESSAGES sub-folder.
struct CatalogFolder
{
    wxString path;
    bool lc_messages = false;
};

// The folders scanned for installed catalogs, in order: the two system folders,
// "locale" beside the program and the bundle's "Resources/locale",
// then the folders an install put them in (InstalledCatalogFolders).
std::vector<CatalogFolder> CatalogFolders(const wxString& program_path);

// The configured locale folder of the install, and "share/locale" beside the
// program's own folder; each holds <language>/LC_MESSAGES/Korvane.mo.
std::vector<wxString> InstalledCatalogFolders(const wxString& program_path);

// Empties both arrays, then lists "Default" (when the system's language is
// known), "English", and every language with a catalog in the folders, once
// each, at its first find.
void ListInstalledLanguages(const std::vector<CatalogFolder>& folders, wxArrayString& names, wxArrayInt& ids);

// Update check (placeholder until the check lands).
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

// Address of the version file: "/version.php" on the host of the UpdateHost setting.
inline wxString VersionFileUrl()
{
    return "http://korvane.org/version.php";
}

class VersionChecker : public wxDialog
{
public:
    VersionChecker(const wxString& url, const wxString& version, wxWindow* parent, wxWindowID id) {}
};

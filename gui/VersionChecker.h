// The update check: asks the project's web site for the newest version number
// and, when it is newer than ours, shows the notice with a download link.
#pragma once

#include <wx/string.h>

#include "UpdateDialog_Gui.h"

// Address of the version file: "/version.php" on the host of the UpdateHost setting.
wxString VersionFileUrl();
// The project's home page on the same host, the target of the download link.
wxString HomePageUrl();

class VersionChecker : public UpdateDialog_Gui
{
public:
    // Performs the whole check; when the site names a newer version, shows the
    // notice modally and returns once it is closed. Failures are silent.
    VersionChecker(const wxString& url, const wxString& version, wxWindow* parent, wxWindowID id);

protected:
    void OnChkDisplay(wxCommandEvent& event) override;
};

// The update check: asks the project's web site for the newest version number
// and, when it is newer than ours, shows the notice with a download link.
#pragma once

#include <string>

#include <wx/string.h>
#include <wx/window.h>

#include "UpdateDialog_Gui.h"

// Address of the version file: "/version.php" on the host of the UpdateHost setting.
wxString VersionFileUrl();
// The project's home page on the same host, the target of the download link.
wxString HomePageUrl();

// Longest the whole exchange with the web site may take, connection included.
constexpr int kVersionCheckSeconds = 4;

// The body of the version file, or false when there is none to trust: bad
// address, no answer in time, an error status, no or too large a length.
// Touches no window and no setting, so it may run on any thread.
bool FetchVersionText(const wxString& address, std::string& text);

// Starts a check on a thread of its own and returns at once. The notice, if
// there is news, comes up later on the main thread over owner (or over the top
// window when owner is gone by then). A check the user asked for also says so
// when the answer names no newer version.
void StartVersionCheck(const wxString& url, const wxString& version, wxWindow* owner, bool asked_by_user = false);
// Checks started by StartVersionCheck whose answer the main thread has not handled yet.
int VersionChecksUnderWay();

class VersionChecker : public UpdateDialog_Gui
{
public:
    // Performs the whole check, waiting for the answer (at most the deadline
    // above); when the site names a newer version, shows the notice modally and
    // returns once it is closed. Failures are silent.
    VersionChecker(const wxString& url, const wxString& version, wxWindow* parent, wxWindowID id);

    // Shows the notice for an answer already fetched, when it is newer than
    // version; false when it is not.
    static bool ShowIfNewer(const std::string& fetched, const wxString& version, wxWindow* parent);

protected:
    VersionChecker(wxWindow* parent, wxWindowID id);
    bool Offer(const std::string& fetched, const wxString& version);
    void OnChkDisplay(wxCommandEvent& event) override;
};

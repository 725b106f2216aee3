#include "Settings.h"

#include <vector>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>

namespace Settings {
namespace {

// Removes from the store the values of `group` and its groups that are longer
// than kMaxValueLength, each with a warning.
void DropOverlong(wxConfigBase& config, const wxString& group)
{
    config.SetPath(group);
    std::vector<wxString> entries;
    wxString name;
    long cookie = 0;
    for (bool more = config.GetFirstEntry(name, cookie); more; more = config.GetNextEntry(name, cookie))
        entries.push_back(name);
    std::vector<wxString> groups;
    for (bool more = config.GetFirstGroup(name, cookie); more; more = config.GetNextGroup(name, cookie))
        groups.push_back(name);
    for (const wxString& entry : entries) {
        if (config.Read(entry, wxString()).length() <= kMaxValueLength)
            continue;
        const wxString key = group.EndsWith("/") ? group + entry : group + "/" + entry;
        wxLogWarning(_("The setting %s is longer than 64 KiB and is ignored."), key);
        config.DeleteEntry(entry, false);
    }
    for (const wxString& child : groups)
        DropOverlong(config, group.EndsWith("/") ? group + child : group + "/" + child);
    config.SetPath(group);
}

} // namespace

void ConfigureStore()
{
    // Both front ends must find one store, whatever the executable is called.
    // Without a display the application object is a console one, not a wxApp.
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->SetAppName("Korvane");
    wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
    // A fresh account may have no config folder yet; the store writes its file
    // there but does not make the folder, and would greet the first start with
    // an error box.
    const wxString folder = wxStandardPaths::Get().GetUserConfigDir();
    if (!folder.empty() && !wxDirExists(folder))
        wxFileName::Mkdir(folder, 0700, wxPATH_MKDIR_FULL);
    // A damaged or hostile store: a value of 50 MB put into a field of the
    // window took gigabytes and kept it from showing.
    if (wxConfigBase* config = wxConfigBase::Get()) {
        const wxString path = config->GetPath();
        DropOverlong(*config, "/");
        config->SetPath(path);
    }
}
} // namespace Settings

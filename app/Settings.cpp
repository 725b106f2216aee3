#include "Settings.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/fileconf.h>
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

// The same for the file, before the store reads it: its parse of a value of
// 50 MB alone took a gigabyte. The file is rewritten without those lines.
void DropOverlongLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::vector<std::string> kept;
    std::vector<wxString> dropped;
    std::string group = "/";
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (!line.empty() && line[0] == '[' && line.find(']') != std::string::npos && line.size() <= kMaxValueLength)
            group = "/" + line.substr(1, line.find(']') - 1) + "/";
        const size_t value = equals == std::string::npos ? line.size() : line.size() - equals - 1;
        if (value <= kMaxValueLength) {
            kept.push_back(std::move(line));
            continue;
        }
        const std::string key = line.substr(0, std::min<size_t>(equals, 200));
        dropped.push_back(wxString::FromUTF8(group) + wxString::FromUTF8(key).Trim());
    }
    if (dropped.empty() || in.bad())
        return;
    in.close();
    const std::string fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        for (const std::string& k : kept)
            out << k << '\n';
        out.close();
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            ::chmod(fresh.c_str(), st.st_mode & 07777); // as private as it was
        if (!out || std::rename(fresh.c_str(), path.c_str()) != 0) {
            std::remove(fresh.c_str());
            return; // the store leaves them out once it has read them
        }
    }
    for (const wxString& key : dropped)
        wxLogWarning(_("The setting %s is longer than 64 KiB and is ignored."), key);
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
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        DropOverlongLines(std::string(wxFileConfig::GetLocalFile(app->GetAppName()).GetFullPath().fn_str()));
    if (wxConfigBase* config = wxConfigBase::Get()) {
        const wxString path = config->GetPath();
        DropOverlong(*config, "/");
        config->SetPath(path);
    }
}
} // namespace Settings

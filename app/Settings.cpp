#include "Settings.h"

#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>

namespace Settings {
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
}
} // namespace Settings

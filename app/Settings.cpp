#include "Settings.h"

#include <wx/app.h>
#include <wx/stdpaths.h>

namespace Settings {
void ConfigureStore()
{
    // Both front ends must find one store, whatever the executable is called.
    // Without a display the application object is a console one, not a wxApp.
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->SetAppName("Korvane");
    wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
}
} // namespace Settings

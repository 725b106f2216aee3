#include "Settings.h"

#include <wx/app.h>
#include <wx/stdpaths.h>

namespace Settings {
void ConfigureStore()
{
    // Both front ends must find one store, whatever the executable is called.
    if (wxTheApp != nullptr)
        wxTheApp->SetAppName("Korvane");
    wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
}
} // namespace Settings

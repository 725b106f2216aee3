// The application object: window mode without arguments, a one-shot
// command-line repair with them.
#pragma once

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/intl.h>
#include <wx/string.h>

class KorvaneApp : public wxApp
{
public:
    bool OnInit() override;
    int OnRun() override;

    // Sets the interface language from the stored setting and loads its catalog.
    bool InitLanguage();
    // Builds and shows a new main window (also after a language change), with
    // these files in its list.
    bool CreateMainFrame(const wxArrayString& files = wxArrayString());

    wxLocale* GetLocale() { return &m_locale; }
    const wxString& GetProgramPath() const { return m_programPath; }
    void SetProgramPath(const wxString& path) { m_programPath = path; }

private:
    wxString m_programPath;
    wxLocale m_locale;
    bool m_commandLine = false;
    int m_exitCode = 0;
};

wxDECLARE_APP(KorvaneApp);

// Entry of the window part (the module the program loads when a display is
// named): the window, or the command line under the GUI toolkit; kNoDisplay
// when the display cannot be opened.
int KorvaneMain(int* argc, char** argv);

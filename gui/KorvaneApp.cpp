#include "KorvaneApp.h"

#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>

#include "CommandLineDialog.h"
#include "Console.h"
#include "Display.h"
#include "Instance.h"
#include "Korvane.h"
#include "Language.h"
#include "Settings.h"
#include "WindowEntry.h"

wxIMPLEMENT_APP_NO_MAIN(KorvaneApp);

bool KorvaneApp::OnInit()
{
    // GTK's set-up has chosen a file-name converter of its own.
    Console::UseByteFileNames();
    m_programPath = wxString::Format("%s", argv[0]);
    Settings::ConfigureStore();
    InitLanguage();
    // "--add FILE..." (the desktop's "Open with"): the window, with the files
    // in its list, or the running window's list.
    const bool add = argc > 1 && argv[1] == wxString("--add");
    if (argc == 1 || add) {
        SetVendorName("Brellwick");
        SetAppName("Korvane");
        wxArrayString files;
        for (int i = 2; add && i < argc; ++i) {
            wxFileName name(argv[i]);
            name.MakeAbsolute();
            files.Add(name.GetFullPath());
        }
        if (add && Instance::HandToRunning(files)) {
            // Done: no window of its own, and no event loop.
            m_commandLine = true;
            m_exitCode = 0;
            return true;
        }
        return CreateMainFrame(files);
    }
    // Command line with a display: the job runs here, before any event loop.
    m_commandLine = true;
    // The arguments as decoded for the toolkit, byte-exact (Console::FileNames).
    m_exitCode = CommandLine::RunWithDisplay(argc, argv);
    return true;
}

int KorvaneApp::OnRun()
{
    if (m_commandLine)
        return m_exitCode;
    return wxApp::OnRun();
}

bool KorvaneApp::InitLanguage()
{
    return SetUpLanguage(m_locale, m_programPath);
}

bool KorvaneApp::CreateMainFrame(const wxArrayString& files)
{
    InitLanguage();
    Korvane* frame = new Korvane(&m_locale, nullptr, 1);
    SetTopWindow(frame);
    frame->AddFiles(files);
    frame->Show();
    frame->StartScreenshotHooks();
    return true;
}

int KorvaneMain(int* argc, char** argv)
{
    // A display that is named but cannot be opened: the program runs the
    // command line without it.
    if (*argc > 1 && !OpenDisplay(argc, &argv))
        return kNoDisplay;
    Console::WideArguments wide(*argc, argv);
    int wide_argc = *argc;
    return wxEntry(wide_argc, wide.argv());
}

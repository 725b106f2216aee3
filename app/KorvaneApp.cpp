#include "KorvaneApp.h"

#include <wx/config.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include "CommandLine.h"
#include "Display.h"
#include "Korvane.h"
#include "Language.h"
#include "PlainLog.h"
#include "Settings.h"

wxIMPLEMENT_APP_NO_MAIN(KorvaneApp);

bool KorvaneApp::OnInit()
{
    m_programPath = wxString::Format("%s", argv[0]);
    Settings::ConfigureStore();
    InitLanguage();
    if (argc == 1) {
        SetVendorName("Brellwick");
        SetAppName("Korvane");
        return CreateMainFrame();
    }
    // Command line with a display: the job runs here, before any event loop.
    m_commandLine = true;
    delete wxLog::SetActiveTarget(new PlainStderrLog);
    delete wxMessageOutput::Set(new wxMessageOutputStderr);
    m_exitCode = CommandLine::Run(argc, argv, true);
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

bool KorvaneApp::CreateMainFrame()
{
    InitLanguage();
    Korvane* frame = new Korvane(&m_locale, nullptr, 1);
    SetTopWindow(frame);
    frame->Show();
    return true;
}

int KorvaneMain(int argc, char** argv)
{
    if (argc > 1 && !DisplayAvailable(&argc, &argv)) {
        // No display: the command line runs without the GUI toolkit, under a
        // console application object.
        wxApp::SetInitializerFunction(nullptr);
        wxInitializer initializer(argc, argv);
        if (!initializer.IsOk()) {
            std::fputs("korvane: cannot initialise the toolkit\n", stderr);
            return CommandLine::kFailed;
        }
        delete wxLog::SetActiveTarget(new PlainStderrLog);
        delete wxMessageOutput::Set(new wxMessageOutputStderr);
        Settings::ConfigureStore();
        wxLocale locale;
        SetUpLanguage(locale, wxString::FromUTF8(argv[0]));
        const int status = CommandLine::Run(argc, argv, false);
        delete wxConfigBase::Set(nullptr);
        return status;
    }
    return wxEntry(argc, argv);
}

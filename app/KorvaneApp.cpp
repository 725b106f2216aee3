#include "KorvaneApp.h"

#include <string>
#include <vector>

#include <wx/log.h>
#include <wx/msgout.h>

#include "CommandLine.h"
#include "Console.h"
#include "Display.h"
#include "Korvane.h"
#include "Language.h"
#include "Settings.h"

wxIMPLEMENT_APP_NO_MAIN(KorvaneApp);

bool KorvaneApp::OnInit()
{
    // GTK's set-up has chosen a file-name converter of its own.
    Console::UseByteFileNames();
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
    Console::UseCommandLineLog();
    delete wxMessageOutput::Set(new wxMessageOutputStderr);
    // The arguments as the system gave them: names are bytes.
    int raw_argc = 0;
    char** raw_argv = Console::RawArguments(&raw_argc);
    m_exitCode = raw_argv != nullptr ? CommandLine::Run(raw_argc, raw_argv, &CommandLine::RepairUnderDialog)
                                     : CommandLine::kFailed;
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
    Console::UseUtf8ForPlainCLocale();
    // A display that is named but cannot be opened: the command line still runs.
    if (argc > 1 && !DisplayAvailable(&argc, &argv))
        return Console::RunWithoutDisplay(argc, argv);
    Console::KeepRawArguments(argc, argv);
    Console::WideArguments wide(argc, argv);
    return wxEntry(argc, wide.argv());
}

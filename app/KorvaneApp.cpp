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
    // argv's own char** form is ASCII only (other letters become '_'): convert
    // each argument back the way the command line reads it.
    std::vector<std::string> bytes;
    for (int i = 0; i < argc; ++i) {
        const wxString arg = argv[i];
        const wxScopedCharBuffer converted = arg.mb_str();
        bytes.emplace_back(converted.data() != nullptr ? converted.data() : "");
    }
    std::vector<char*> args;
    for (std::string& b : bytes)
        args.push_back(b.data());
    args.push_back(nullptr);
    m_exitCode = CommandLine::Run(argc, args.data(), &CommandLine::RepairUnderDialog);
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
    Console::WideArguments wide(argc, argv);
    return wxEntry(argc, wide.argv());
}

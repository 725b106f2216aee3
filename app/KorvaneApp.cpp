#include "KorvaneApp.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <langinfo.h>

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

namespace {
void UseCommandLineLog();
}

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
    UseCommandLineLog();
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
    m_exitCode = CommandLine::Run(argc, args.data(), true);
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

namespace {
// The command line's errors are the engine's own, one line each: the toolkit's
// reports of the same failures (a file that cannot be opened) would say it twice.
void UseCommandLineLog()
{
    delete wxLog::SetActiveTarget(new PlainStderrLog);
    wxLog::SetComponentLevel("wx", wxLOG_FatalError);
}

// File names here are UTF-8 bytes whatever the locale says. In the C locale
// (no LANG, as under cron or CI) the toolkit cannot convert a non-ASCII
// argument, and the file would seem not to exist: take the character type from
// C.UTF-8 then. The variable carries the choice through the setlocale() calls
// of GTK and of the language set-up; messages and formats stay those of C.
void UseUtf8ForPlainCLocale()
{
    const char* ctype = std::setlocale(LC_CTYPE, "");
    if (ctype == nullptr || std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") != 0)
        return;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        std::setlocale(LC_CTYPE, "");
        return;
    }
    setenv("LC_CTYPE", "C.UTF-8", 1);
}

// The toolkit converts char arguments with the encoding it found before main
// ran (C's ASCII, without LANG) and drops what does not convert: it gets wide
// arguments, converted here with the locale now in force.
class WideArguments
{
public:
    WideArguments(int argc, char** argv)
    {
        for (int i = 0; i < argc; ++i)
            strings_.push_back(wxString(argv[i]).ToStdWstring());
        for (std::wstring& s : strings_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    wxChar** argv() { return pointers_.data(); }

private:
    std::vector<std::wstring> strings_;
    std::vector<wxChar*> pointers_;
};
} // namespace

int KorvaneMain(int argc, char** argv)
{
    UseUtf8ForPlainCLocale();
    if (argc > 1 && !DisplayAvailable(&argc, &argv)) {
        // No display: the command line runs without the GUI toolkit, under a
        // console application object.
        wxApp::SetInitializerFunction(nullptr);
        WideArguments wide(argc, argv);
        wxInitializer initializer(argc, wide.argv());
        if (!initializer.IsOk()) {
            std::fputs("korvane: cannot initialise the toolkit\n", stderr);
            return CommandLine::kFailed;
        }
        UseCommandLineLog();
        delete wxMessageOutput::Set(new wxMessageOutputStderr);
        Settings::ConfigureStore();
        wxLocale locale;
        SetUpLanguage(locale, wxString::FromUTF8(argv[0]));
        const int status = CommandLine::Run(argc, argv, false);
        delete wxConfigBase::Set(nullptr);
        return status;
    }
    WideArguments wide(argc, argv);
    return wxEntry(argc, wide.argv());
}

#include "Console.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/init.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/strconv.h>

#include "CommandLine.h"
#include "Language.h"
#include "PlainLog.h"
#include "Settings.h"

namespace Console {

// File names here are UTF-8 bytes whatever the locale says. In the C locale
// (no LANG, as under cron or CI) the toolkit cannot convert a non-ASCII
// argument, and the file would seem not to exist: take the character type from
// C.UTF-8 then. The variable carries the choice through the setlocale() calls
// of GTK and of the language set-up; messages and formats stay those of C.
void UseUtf8ForPlainCLocale()
{
    // LANG naming a locale that is not installed (common in containers) leaves
    // the C locale too.
    const char* ctype = std::setlocale(LC_CTYPE, "");
    if (ctype != nullptr && std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") != 0)
        return;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        std::setlocale(LC_CTYPE, "");
        return;
    }
    setenv("LC_CTYPE", "C.UTF-8", 1);
}

wxMBConv& FileNames()
{
    static wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
    return conv;
}

void UseByteFileNames()
{
    wxConvFileName = &FileNames();
}

bool DisplayNamed()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

void PrintToStdout(const wxString& text)
{
    if (std::ferror(stdout))
        return;
    const wxScopedCharBuffer bytes = text.mb_str(FileNames());
    std::fputs(bytes.data() != nullptr ? bytes.data() : "", stdout);
    std::fflush(stdout);
}

namespace {
bool g_keep_errors = false;
wxString g_kept_errors;
wxString g_errors_concern;
} // namespace

void WriteError(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.mb_str(FileNames());
    std::fputs(bytes.data() != nullptr ? bytes.data() : "", stderr);
    std::fflush(stderr);
    if (g_keep_errors)
        g_kept_errors += g_errors_concern.empty() ? text : g_errors_concern + ": " + text;
}

void ErrorsConcern(const wxString& file_name)
{
    g_errors_concern = file_name;
}

bool NobodyReadsErrors()
{
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0)
        return true;
    if (::isatty(STDERR_FILENO))
        return false;
    if (S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))
        return true;
    if (!S_ISREG(st.st_mode))
        return false;
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const std::string path(target);
    const std::string session_log = "/.xsession-errors";
    return path.size() >= session_log.size() &&
           path.compare(path.size() - session_log.size(), session_log.size(), session_log) == 0;
}

void KeepErrors()
{
    g_keep_errors = true;
}

const wxString& KeptErrors()
{
    return g_kept_errors;
}

bool StartedFromDesktop()
{
    const char* desktop = std::getenv("KORVANE_DESKTOP");
    return desktop != nullptr && std::strcmp(desktop, "1") == 0;
}

// The command line's errors are the engine's own, one line each: the toolkit's
// reports of the same failures (a file that cannot be opened) would say it twice.
void UseCommandLineLog()
{
    delete wxLog::SetActiveTarget(new PlainStderrLog);
    wxLog::SetComponentLevel("wx", wxLOG_FatalError);
}

int RunWithoutDisplay(int argc, char** argv)
{
    wxApp::SetInitializerFunction(nullptr);
    WideArguments wide(argc, argv);
    wxInitializer initializer(argc, wide.argv());
    if (!initializer.IsOk()) {
        std::fputs("korvane: cannot initialise the toolkit\n", stderr);
        return CommandLine::kFailed;
    }
    UseByteFileNames();
    UseCommandLineLog();
    delete wxMessageOutput::Set(new wxMessageOutputStderr);
    Settings::ConfigureStore();
    wxLocale locale;
    SetUpLanguage(locale, wxString::FromUTF8(argv[0]));
    const int status = CommandLine::Run(argc, wide.argv(), nullptr);
    delete wxConfigBase::Set(nullptr);
    return status;
}

WideArguments::WideArguments(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        strings_.push_back(wxString(argv[i], FileNames()).ToStdWstring());
    for (std::wstring& s : strings_)
        pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

} // namespace Console

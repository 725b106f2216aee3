#include "CommandLine.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "KorvaneCore.h"
#include "Settings.h"

namespace CommandLine {
namespace {

const char* const kPrefix = "Korvane.";

void BuildTable(wxCmdLineParser& parser)
{
    // Each switch turns its feature off; nothing is mandatory.
    parser.AddOption("i", "input", _("input file"));
    parser.AddOption("o", "output", _("output file or directory"));
    parser.AddSwitch("p", "preview", _("play fixed file and delete after player is closed"));
    parser.AddSwitch("pl", "play", _("play fixed file"));
    parser.AddSwitch("f", "fix_index_only", _("doesn't cut out bad parts of file"));
    parser.AddSwitch("w", "overwrite", _("overwrite original file"));
    parser.AddSwitch("a", "all_frames", _("doesn't skip unwanted frames"));
    parser.AddSwitch("s", "skip_fix", _("skips fix process if index is available "));
    parser.AddOption("m", "media_player", _("path of player"));
    parser.AddSwitch("h", "help", _("shows help"), wxCMD_LINE_OPTION_HELP);
    parser.AddSwitch("c", "check", _("checks the file for errors and writes nothing"));
    parser.AddSwitch("v", "verbose", _("prints the whole repair log"));
    parser.AddParam(wxEmptyString, wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
    parser.SetSwitchChars("-");
}

void ReportError(const wxString& message)
{
    wxLogError("%s", _("Error: ") + message);
}

wxString FileNamePart(const wxString& path)
{
    return path.AfterLast(wxFileName::GetPathSeparator());
}

// The player and the file are separate arguments: blanks in either stay inside.
long LaunchPlayer(const wxString& player, const wxString& file, int flags)
{
    const wxScopedCharBuffer player_arg = player.fn_str();
    const wxScopedCharBuffer file_arg = file.fn_str();
    const char* args[] = {player_arg.data(), file_arg.data(), nullptr};
    return wxExecute(args, flags);
}

wxString StoredPlayer()
{
    return wxConfigBase::Get()->Read(Settings::kPathPlayer, wxString());
}

volatile std::sig_atomic_t g_signalled = 0;

extern "C" void OnStopSignal(int)
{
    g_signalled = 1;
    KorvaneCore::RequestStop();
}

// Closing the terminal, Ctrl-\, a timer or a user signal stop the repair as
// Ctrl-C does: the engine ends at its next stop check and leaves no partial
// output. A reader of standard output that goes away (SIGPIPE) or a file-size
// limit (SIGXFSZ) must not kill the process in the middle of a write: the first
// only silences the progress line, the second fails the write, which is reported.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM};

void HandleSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kStopSignals)
        sigaction(s, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void RestoreSignals()
{
    for (int s : kStopSignals)
        std::signal(s, SIG_DFL);
}

// After a stop by signal: said once, on standard error.
void ReportIfInterrupted()
{
    if (g_signalled) {
        std::fputs("Interrupted\n", stderr);
        std::fflush(stderr);
    }
}

void PrintToStdout(const wxString& text)
{
    if (std::ferror(stdout))
        return; // nobody reads any more
    std::fputs(text.utf8_str().data(), stdout);
    std::fflush(stdout);
}

} // namespace

// Texts logged with notify already reach the error log; errors about the
// file's content are logged without it and are written to standard error
// here, so that no refusal goes unexplained. With `whole_log` every text also
// goes to standard output, on a line of its own when the console progress line
// has been drawn since.
void AttachLog(KorvaneCore& engine, bool whole_log)
{
    const wxString error_prefix = _("Error: ");
    int shown_percent = -1;
    engine.log_hook = [&engine, whole_log, error_prefix, shown_percent](const wxString& text,
                                                                        bool notify) mutable {
        const bool progress_drawn = engine.progress_dialog == nullptr && engine.last_percent != shown_percent;
        shown_percent = engine.last_percent;
        if (progress_drawn && engine.last_percent != -1)
            PrintToStdout("\n");
        if (whole_log)
            PrintToStdout(text);
        if (!notify && text.StartsWith(error_prefix)) {
            std::fputs(text.utf8_str().data(), stderr);
            std::fflush(stderr);
        }
    };
}

wxString DefaultOutputPath(const wxString& input)
{
    const wxChar sep = wxFileName::GetPathSeparator();
    if (input.Find(sep) == wxNOT_FOUND)
        return kPrefix + input;
    return input.BeforeLast(sep) + sep + kPrefix + FileNamePart(input);
}

int Run(int argc, char** argv, DialogRepair under_dialog)
{
    wxCmdLineParser parser(argc, argv);
    BuildTable(parser);
    const int parsed = parser.Parse(false);
    if (parsed == -1) {
        PrintToStdout(parser.GetUsageString());
        return kDone;
    }
    if (parsed != 0) {
        std::fputs(parser.GetUsageString().utf8_str().data(), stderr);
        return kUsage;
    }

    const bool keep_original = !parser.Found("w");
    const bool cut_out = !parser.Found("f");
    const bool key_recovery = !parser.Found("a");
    const bool check = parser.Found("c");
    const bool verbose = parser.Found("v");
    bool preview = parser.Found("p");
    const bool play = parser.Found("pl");

    wxString input;
    wxString output;
    wxString player;
    if (parser.Found("i", &input) && !wxFileExists(input)) {
        ReportError(_("Input file cannot be opened!\n"));
        return kFailed;
    }
    if (argc == 2 && parser.GetParamCount() > 0) {
        const wxString param = parser.GetParam(0);
        if (wxFileExists(param)) {
            // A file handed to the program alone is repaired, played and deleted.
            input = param;
            preview = true;
        } else if (!param.empty()) {
            ReportError(_("Input file cannot be opened!\n"));
            return kFailed;
        }
    }
    if (input.empty() || !wxFileExists(input)) {
        std::fputs(parser.GetUsageString().utf8_str().data(), stderr);
        return kUsage;
    }

    if (parser.Found("o", &output) && !output.empty()) {
        if (output == input && keep_original) {
            ReportError(_("Input and output file are the same while the overwrite option is off!"));
            return kFailed;
        }
        if (wxDirExists(output))
            output = output + wxFileName::GetPathSeparator() + kPrefix + FileNamePart(input);
    }
    if (output.empty())
        output = DefaultOutputPath(input);

    if (check) {
        // Nothing is written: the progress line names the file being checked.
        HandleSignals();
        KorvaneCore engine;
        AttachLog(engine, true);
        const bool checked = engine.Fix(input, input, true, cut_out, true, key_recovery);
        RestoreSignals();
        PrintToStdout("\n");
        ReportIfInterrupted();
        if (!checked)
            return kFailed;
        return engine.check_clean ? kDone : kFailed;
    }

    if (preview || play) {
        if (!parser.Found("m", &player))
            player = StoredPlayer();
        if (player.empty()) {
            ReportError(_("No player defined! Define by \"-m\" option or select from preferences at GUI."));
            return kFailed;
        }
        bool play_unrepaired = false;
        {
            KorvaneCore probe;
            const int kind = probe.IsAvi(input);
            play_unrepaired = kind == 0 || (kind == 1 && parser.Found("s") && probe.HasValidIndex(input));
        }
        if (play_unrepaired) {
            // Nothing to repair: the player gets the input itself.
            if (LaunchPlayer(player, input, wxEXEC_ASYNC) <= 0)
                return kFailed;
            return kDone;
        }
    }

    HandleSignals();

    bool fixed = false;
    bool cancelled = false;
    if (under_dialog != nullptr) {
        Repair repair;
        repair.input = input;
        repair.output = output;
        repair.keep_original = keep_original;
        repair.cut_out = cut_out;
        repair.key_recovery = key_recovery;
        repair.verbose = verbose;
        fixed = under_dialog(repair, &cancelled);
    } else {
        KorvaneCore engine;
        AttachLog(engine, verbose);
        fixed = engine.Fix(input, output, keep_original, cut_out, false, key_recovery);
        PrintToStdout("\n");
    }
    RestoreSignals();
    ReportIfInterrupted();

    if (!fixed) {
        if (cancelled)
            wxLogError("%s", _("Error occurred while fixing file!"));
        return kFailed;
    }

    if (preview || play) {
        if (!parser.Found("m", &player))
            player = StoredPlayer();
        // In place the repaired file is the input: play it, never delete it.
        const wxString played = keep_original ? output : input;
        const long status = LaunchPlayer(player, played, wxEXEC_SYNC);
        if (preview && keep_original)
            wxRemoveFile(output);
        if (status == -1)
            return kFailed;
    }
    return kDone;
}

} // namespace CommandLine

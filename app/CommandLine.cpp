#include "CommandLine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "Console.h"
#include "ConsoleReport.h"
#include "KorvaneCore.h"
#include "OutputPath.h"
#include "Settings.h"
#include "Version.h"

namespace CommandLine {
namespace {

void BuildTable(wxCmdLineParser& parser)
{
    // Each switch turns its feature off; nothing is mandatory.
    parser.AddOption("i", "input", _("input file"));
    parser.AddOption("o", "output", _("output file or directory"));
    parser.AddSwitch("p", "preview", _("play fixed file and delete after player is closed"));
    parser.AddSwitch("pl", "play", _("play fixed file"));
    parser.AddSwitch("f", "fix_index_only", _("does not cut out the bad parts of the file"));
    parser.AddSwitch("w", "overwrite", _("overwrite original file"));
    parser.AddSwitch("a", "all_frames", _("does not skip unwanted frames after a damaged stretch"));
    parser.AddSwitch("s", "skip_fix", _("skips the repair when the file's index is usable"));
    parser.AddOption("m", "media_player", _("path of player"));
    parser.AddSwitch("h", "help", _("shows help"), wxCMD_LINE_OPTION_HELP);
    parser.AddSwitch("c", "check", _("checks the file for errors and writes nothing"));
    parser.AddSwitch("v", "verbose", _("prints the whole repair log"));
    parser.AddLongOption("strip", _("strips the index of the file, in place"));
    parser.AddLongSwitch("version", _("prints the version"));
    parser.AddLongSwitch("add", _("opens the window with the files in its list (the running window takes them)"));
    parser.AddOption("r", "reference", _("a sound file made the same way, whose header list repairs a file whose header is lost"));
    parser.AddParam(wxEmptyString, wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
    parser.SetSwitchChars("-");
}

void ReportError(const wxString& message)
{
    wxLogError("%s", _("Error: ") + message);
}

// Said with the system's reason: missing, a folder, a name too long...
void ReportMissingInput(const wxString& input)
{
    struct stat st;
    int error = ENOENT;
    if (::stat(input.fn_str(), &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    ReportError(KorvaneCore::WithReason(_("Input file cannot be opened!\n"), error));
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
// The last engine run got to its end (a stop that came later stopped nothing).
bool g_finished = false;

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
        std::fputs((wxString(_("Interrupted")) + "\n").mb_str(Console::FileNames()).data(), stderr);
        std::fflush(stderr);
    }
}

using Console::PrintToStdout;

} // namespace

} // namespace CommandLine

wxString OutputPathFor(const wxString& input, bool beside, const wxString& folder)
{
    const wxChar sep = wxFileName::GetPathSeparator();
    const wxString name = "Korvane." + input.AfterLast(sep);
    if (!beside)
        return (folder.EndsWith(wxString(sep)) ? folder : folder + sep) + name;
    if (input.Find(sep) == wxNOT_FOUND)
        return name;
    return input.BeforeLast(sep) + sep + name;
}

namespace CommandLine {

namespace {

// What one command asks of every file it names.
struct Job
{
    bool keep_original = true;
    bool cut_out = true;
    bool key_recovery = true;
    bool check = false;
    bool verbose = false;
    bool preview = false;
    bool play = false;
    bool skip_fix = false;
    wxString player; // -m, else the setting
    wxString reference; // -r: the header list for files whose own is lost
    DialogRepair under_dialog = nullptr;
};

// The one line a file gets at the end of its repair or check.
void PrintSummary(const wxString& input, const Outcome& outcome, const Job& job, const wxString& output)
{
    wxString line = FileNamePart(input) + ": ";
    if (!outcome.done) {
        line += _("not repaired");
    } else {
        wxString kept = _("%d frames kept, %d damaged stretches");
        kept.Replace("%d", wxString::Format("%d", outcome.frames), false);
        kept.Replace("%d", wxString::Format("%d", outcome.errors), false);
        line += kept + ", ";
        if (job.check)
            line += outcome.clean ? _("needs no repair") : _("needs repair");
        else if (job.keep_original)
            line += _("written to ") + output;
        else
            line += _("repaired in place");
    }
    PrintToStdout(line + "\n");
}

// Repairs (or checks) one file; the exit status of that file alone.
int RunOne(const Job& job, const wxString& input, const wxString& output)
{
    if (job.preview || job.play) {
        bool play_unrepaired = false;
        {
            KorvaneCore probe;
            const int kind = probe.IsAvi(input);
            play_unrepaired = kind == 0 || (kind == 1 && job.skip_fix && probe.HasValidIndex(input));
        }
        if (play_unrepaired) {
            // Nothing to repair: the player gets the input itself.
            return LaunchPlayer(job.player, input, wxEXEC_ASYNC) <= 0 ? kFailed : kDone;
        }
    }

    Outcome outcome;
    bool cancelled = false;
    g_finished = false;
    if (job.check) {
        // Nothing is written: the progress line names the file being checked.
        KorvaneCore engine;
        ConsoleReport report(engine, true);
        engine.report = &report;
        engine.reference_path = job.reference;
        outcome.done = engine.Fix(input, input, true, job.cut_out, true, job.key_recovery);
        outcome.frames = engine.frame_count[0] + engine.frame_count[1];
        outcome.errors = engine.error_count;
        outcome.clean = engine.check_clean;
        report.EndLine();
    } else if (job.under_dialog != nullptr) {
        Repair repair;
        repair.input = input;
        repair.output = output;
        repair.keep_original = job.keep_original;
        repair.cut_out = job.cut_out;
        repair.key_recovery = job.key_recovery;
        repair.verbose = job.verbose;
        repair.reference = job.reference;
        outcome.done = job.under_dialog(repair, &cancelled, &outcome);
    } else {
        KorvaneCore engine;
        ConsoleReport report(engine, job.verbose);
        engine.report = &report;
        engine.reference_path = job.reference;
        outcome.done = engine.Fix(input, output, job.keep_original, job.cut_out, false, job.key_recovery);
        outcome.frames = engine.frame_count[0] + engine.frame_count[1];
        outcome.errors = engine.error_count;
        report.EndLine();
    }
    g_finished = outcome.done;
    if (cancelled) {
        // The user's own choice, not a failure: said once, and no error box.
        // In place the frames moved so far stay moved, so only a separate
        // output can say that nothing was written.
        const wxString said = job.keep_original ? _("Repair of %s cancelled; nothing was written.")
                                                : _("Repair of %s cancelled.");
        PrintToStdout(wxString::Format(said, FileNamePart(input)) + "\n");
        return kFailed;
    }
    PrintSummary(input, outcome, job, output);
    if (!outcome.done)
        return kFailed;
    if (job.check)
        return outcome.clean ? kDone : kFailed;

    if (job.preview || job.play) {
        // In place the repaired file is the input: play it, never delete it.
        const wxString played = job.keep_original ? output : input;
        const long status = LaunchPlayer(job.player, played, wxEXEC_SYNC);
        if (job.preview && job.keep_original)
            wxRemoveFile(output);
        if (status == -1)
            return kFailed;
    }
    return kDone;
}

// Strips the index of each file, in place; the engine's refusals are shown.
int RunStrip(const std::vector<wxString>& files)
{
    int status = kDone;
    for (const wxString& path : files) {
        KorvaneCore engine;
        ConsoleReport report(engine, true);
        engine.report = &report;
        PrintToStdout(_("Stripping index at file: ") + FileNamePart(path) + "\n");
        Console::ErrorsConcern(FileNamePart(path));
        const bool stripped = engine.Strip(path);
        Console::ErrorsConcern(wxString());
        PrintToStdout(stripped ? _("Index stripped successfully\n") : _("Error occurred while stripping index\n"));
        if (!stripped)
            status = kFailed;
    }
    return status;
}

void PrintUsage(const wxCmdLineParser& parser, FILE* to)
{
    if (to == stdout)
        PrintToStdout(parser.GetUsageString());
    else
        std::fputs(parser.GetUsageString().utf8_str().data(), to);
}

} // namespace

int Run(int argc, wxChar** argv, DialogRepair under_dialog)
{
    wxCmdLineParser parser(argc, argv);
    BuildTable(parser);
    const int parsed = parser.Parse(false);
    if (parsed == -1) {
        PrintUsage(parser, stdout);
        return kDone;
    }
    if (parsed != 0) {
        PrintUsage(parser, stderr);
        return kUsage;
    }
    if (parser.Found("version")) {
        PrintToStdout(wxString("Korvane ") + kKorvaneVersion + "\n");
        return kDone;
    }
    // With a display the window part takes --add before the command line runs.
    if (parser.Found("add")) {
        ReportError(_("--add opens the window, which needs a display.\n"));
        return kFailed;
    }

    Job job;
    job.keep_original = !parser.Found("w");
    job.cut_out = !parser.Found("f");
    job.key_recovery = !parser.Found("a");
    job.check = parser.Found("c");
    job.verbose = parser.Found("v");
    job.preview = parser.Found("p");
    job.play = parser.Found("pl");
    job.skip_fix = parser.Found("s");
    if (parser.Found("r", &job.reference) && !wxFileExists(job.reference)) {
        ReportError(KorvaneCore::WithReason(_("The reference file cannot be opened.\n"), ENOENT));
        return kFailed;
    }
    job.under_dialog = under_dialog;

    // Every -i, in order, then the parameters: each file gets its own repair.
    std::vector<wxString> inputs;
    wxString strip_file;
    const bool strip = parser.Found("strip", &strip_file);
    if (strip)
        inputs.push_back(strip_file);
    for (const wxCmdLineArg& arg : parser.GetArguments()) {
        if (arg.GetKind() == wxCMD_LINE_OPTION && arg.GetShortName() == "i")
            inputs.push_back(arg.GetStrVal());
    }
    for (size_t i = 0; i < parser.GetParamCount(); ++i)
        inputs.push_back(parser.GetParam(i));

    if (strip) {
        // Stripping rewrites the file itself and is a job of its own.
        if (parser.Found("o") || job.check || job.preview || job.play || !job.keep_original || !job.cut_out) {
            ReportError(_("--strip changes the file itself: it takes no -o, -c, -p, -pl, -w or -f.\n"));
            return kUsage;
        }
        for (const wxString& path : inputs) {
            if (!wxFileExists(path)) {
                Console::ErrorsConcern(FileNamePart(path));
                ReportMissingInput(path);
                Console::ErrorsConcern(wxString());
                return kFailed;
            }
        }
        return RunStrip(inputs);
    }

    // A file handed to the program alone is repaired, played and deleted.
    if (argc == 2 && parser.GetParamCount() == 1 && wxFileExists(inputs.front()))
        job.preview = true;
    if (inputs.empty()) {
        PrintUsage(parser, stderr);
        return kUsage;
    }

    wxString output;
    const bool output_given = parser.Found("o", &output) && !output.empty();
    if (output_given && inputs.size() > 1 && !wxDirExists(output)) {
        ReportError(_("With several files, -o names a folder.\n"));
        return kUsage;
    }

    if ((job.preview || job.play) && !job.check) {
        if (!parser.Found("m", &job.player))
            job.player = StoredPlayer();
        if (job.player.empty()) {
            ReportError(_("No player defined! Name one with the -m option or choose one in the window's Preferences."));
            return kFailed;
        }
    }

    HandleSignals();
    int status = kDone;
    std::vector<wxString> outputs;
    bool stopped = false; // a signal left work undone
    for (const wxString& input : inputs) {
        if (g_signalled) {
            stopped = true;
            break; // a signal ends the whole command
        }
        // A user who sees the errors in a box learns which file each is about.
        Console::ErrorsConcern(FileNamePart(input));
        if (!wxFileExists(input)) {
            ReportMissingInput(input);
            PrintSummary(input, Outcome(), job, wxString());
            status = kFailed;
            continue;
        }
        wxString target;
        if (output_given) {
            if (output == input && job.keep_original) {
                ReportError(_("Input and output file are the same while the overwrite option is off!"));
                status = kFailed;
                continue;
            }
            target = wxDirExists(output) ? OutputPathFor(input, false, output) : output;
        } else {
            target = OutputPathFor(input, true);
        }
        // In place the file written is the input: the progress line names it.
        if (!job.keep_original)
            target = input;
        // Two files of one name into one folder: the second would replace the first.
        if (job.keep_original && !job.check &&
            std::find(outputs.begin(), outputs.end(), target) != outputs.end()) {
            ReportError(_("Output file cannot be opened!\n").BeforeLast('\n') + " " + target + "\n");
            status = kFailed;
            continue;
        }
        outputs.push_back(target);
        if (RunOne(job, input, target) != kDone)
            status = kFailed;
        stopped = stopped || (g_signalled && !g_finished);
    }
    Console::ErrorsConcern(wxString());
    RestoreSignals();
    // A stop that came once the last result stood complete (the engine said
    // so) changes nothing: the status tells what is on disk.
    if (stopped) {
        ReportIfInterrupted();
        status = kFailed;
    }
    return status;
}

} // namespace CommandLine

#include "ConsoleReport.h"

#include <cstdio>
#include <cstdlib>

#include <wx/intl.h>
#include <wx/log.h>

#include "Console.h"
#include "KorvaneCore.h"

ConsoleReport::ConsoleReport(const KorvaneCore& engine, bool whole_log)
    : engine_(engine), whole_log_(whole_log), error_prefix_(_("Error: "))
{
}

void ConsoleReport::EndLine()
{
    if (line_open_)
        Console::PrintToStdout("\n");
    line_open_ = false;
}

void ConsoleReport::Log(const wxString& text, bool notify)
{
    EndLine();
    if (whole_log_)
        Console::PrintToStdout(text);
    if (!notify && text.StartsWith(error_prefix_))
        Console::WriteError(text);
    if (notify)
        wxLogError("%s", text); // literal: a percent sign in the text stays as it is
}

bool ConsoleReport::Progress(int percent)
{
    // A fall back to 0 is the engine clearing the display at the end of a
    // pass: on the console that would be one more piece, "%0", after its statistics.
    if (percent == last_percent_ || (percent == 0 && last_percent_ > 0))
        return true;
    last_percent_ = percent;
    line_open_ = true;
    // Standard output closed (a pipe whose reader left): the repair goes on unseen.
    if (std::ferror(stdout))
        return true;
    const char* columns = std::getenv("COLUMNS");
    wxString line = "\r";
    if (columns != nullptr)
        line += wxString::FromUTF8(columns);
    line += ' ';
    for (wxUniChar c : engine_.output_path)
        line += c.GetValue() >= 128 ? wxUniChar('_') : c;
    line += wxString::Format("\t%%%d", percent);
    std::fputs(line.ToAscii().data(), stdout);
    std::fflush(stdout);
    return true;
}

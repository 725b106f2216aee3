// The command line's error log: each report once, as a plain line on standard
// error (the toolkit's own target adds time stamps and a second "Error: ").
#pragma once

#include <wx/log.h>

#include "Console.h"

class PlainStderrLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        if (level > wxLOG_Message)
            return;
        wxString line = msg;
        if (!line.EndsWith("\n"))
            line += "\n";
        Console::WriteError(line);
    }
};

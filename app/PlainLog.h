// The command line's error log: each report once, as a plain line on standard
// error (the toolkit's own target adds time stamps and a second "Error: ").
#pragma once

#include <cstdio>

#include <wx/log.h>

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
        std::fputs(line.utf8_str().data(), stderr);
        std::fflush(stderr);
    }
};

// Main window behaviour (placeholder until the window lands).
#pragma once

#include <wx/frame.h>
#include <wx/intl.h>

class Korvane : public wxFrame
{
public:
    Korvane(wxLocale* locale, wxWindow* parent, wxWindowID id)
        : wxFrame(parent, id, "Korvane"), m_locale(locale)
    {
    }

private:
    wxLocale* m_locale;
};

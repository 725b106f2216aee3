#include "Language.h"

bool SetUpLanguage(wxLocale& /*locale*/, const wxString& /*program_path*/)
{
    return false;
}

#include "KorvaneCore.h"

bool KorvaneCore::Fix(const wxString&, const wxString&, bool, bool, bool, bool) { return false; }

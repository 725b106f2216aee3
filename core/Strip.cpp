#include "KorvaneCore.h"

bool KorvaneCore::Truncate(const wxString&, uint32_t) { return false; }
bool KorvaneCore::Strip(const wxString&) { return false; }

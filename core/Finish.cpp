#include "KorvaneCore.h"

bool KorvaneCore::AlignWithJunk(uint32_t, bool) { return false; }
bool KorvaneCore::FinishRepair(const wxString&, uint32_t, int32_t, bool, bool, bool) { return false; }

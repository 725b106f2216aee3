#include "KorvaneCore.h"

bool KorvaneCore::HeaderParser(const uint8_t*, int32_t, int64_t) { return false; }
bool KorvaneCore::ListParser() { return false; }

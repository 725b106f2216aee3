#include "KorvaneCore.h"

bool KorvaneCore::is_keyframe(const uint8_t*) { return false; }
bool KorvaneCore::is_keyflag(const uint8_t*) { return false; }
bool KorvaneCore::is_frame(const uint8_t* p, bool)
{
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    return digit(p[0]) && digit(p[1]) &&
           ((p[2] == 'd' && (p[3] == 'c' || p[3] == 'b')) || (p[2] == 'w' && p[3] == 'b'));
}
int32_t KorvaneCore::search_frame(const uint8_t*, int32_t, bool) { return -1; }
bool KorvaneCore::frame_copy(uint64_t, bool, bool, bool) { return false; }

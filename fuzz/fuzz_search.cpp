// The frame search on a copy of the input, sized exactly. Byte 0 picks the key
// demand (bit 7) and the codec whose key-frame rule applies (the rest), byte 1
// the frame count the SVQ3 rule sees.
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "KorvaneCore.h"

namespace {
const char* const kCodecs[] = {"MJPG", "DIV3", "MP43", "MP42", "DIVX", "DX50", "XVID", "SVQ1", "SVQ3",
                               "VP30", "VP31", "VP32", "VP40", "VP50", "VP60", "VP61", "VP62", "H264",
                               "AVC1", "WMV1", "WMV2", "WMV3", "FMP4", "\xff\x00zz"};
constexpr size_t kCodecCount = sizeof kCodecs / sizeof kCodecs[0];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 0x7FFFFFFF)
        return 0;
    KorvaneCore& engine = fuzz::Engine();
    const bool key_recovery = (data[0] & 0x80) != 0;
    std::memcpy(engine.fourcc, kCodecs[(data[0] & 0x7F) % kCodecCount], 4);
    engine.fourcc[4] = 0;
    engine.frame_count[0] = data[1] & 0x1F;
    engine.frame_count[1] = data[1] >> 5;

    const size_t n = size - 2;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n > 0 ? n : 1]);
    if (n > 0)
        std::memcpy(copy.get(), data + 2, n);
    const int32_t found = engine.search_frame(copy.get(), static_cast<int32_t>(n), key_recovery);
    if (found < -1 || (found >= 0 && static_cast<size_t>(found) + 4 > n))
        __builtin_trap(); // a hit must lie inside the buffer
    if (found >= 0 && !engine.is_frame(copy.get() + found, false))
        __builtin_trap(); // and must be a frame id
    return 0;
}

// The header parser and the walk that mends header sizes on a copy of the
// input, sized exactly, so that a read past the range they were given is seen.
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "KorvaneCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x7FFFFFFF)
        return 0;
    KorvaneCore& engine = fuzz::Engine();
    engine.ClearHeaderRecords();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    // 20: where the header list's content starts in a file.
    engine.HeaderParser(copy.get(), static_cast<int32_t>(size), 20);
    // The same bytes as a file's first ones, up to its movi list: the walk
    // that mends their sizes, then the header parser on the mended copy.
    engine.header_mends = KorvaneCore::FindHeaderMends(copy.get(), size);
    engine.ApplyHeaderMends(copy.get(), 0, size);
    engine.ClearHeaderRecords();
    if (size > 20)
        engine.HeaderParser(copy.get() + 20, static_cast<int32_t>(size - 20), 20);
    return 0;
}

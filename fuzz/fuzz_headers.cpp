// The header parser on a copy of the input, sized exactly, so that a read past
// the range it was given is seen.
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
    return 0;
}

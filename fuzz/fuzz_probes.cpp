// The two probes that run before a repair, and the index stripping of the
// window, on a file made from the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "KorvaneCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvaneCore& engine = fuzz::Engine();
    const std::string path = fuzz::ScratchDir() + "/probe.avi";
    if (!fuzz::WriteWhole(path, data, size))
        std::abort();
    const int kind = engine.IsAvi(path);
    if (kind < 0 || kind > 2)
        __builtin_trap();
    engine.HasValidIndex(path);
    if (engine.input_file->IsOpened() || engine.spare_file->IsOpened())
        __builtin_trap(); // probes leave both files closed
    std::string after;
    if (!fuzz::ReadWhole(path, &after) || after.size() != size ||
        (size > 0 && after.compare(0, size, reinterpret_cast<const char*>(data), size) != 0))
        __builtin_trap(); // probes never write

    // Stripping only moves the end of the file, or (a file of several RIFF
    // parts) renames its idx1 to JUNK: every other byte before the cut stays,
    // and a file that grows gets zeros.
    engine.Strip(path);
    if (engine.input_file->IsOpened() || engine.spare_file->IsOpened())
        __builtin_trap();
    if (!fuzz::ReadStart(path, size + 65536, &after)) // a grown file is looked at in part
        __builtin_trap();
    const size_t kept = after.size() < size ? after.size() : size;
    for (size_t i = 0; i < kept;) {
        if (static_cast<uint8_t>(after[i]) == data[i]) {
            ++i;
            continue;
        }
        // The one change allowed inside the file: an idx1 id become JUNK.
        size_t s = i >= 3 ? i - 3 : 0;
        while (s <= i && !(s + 4 <= kept && std::memcmp(data + s, "idx1", 4) == 0 && after.compare(s, 4, "JUNK") == 0))
            ++s;
        if (s > i)
            __builtin_trap();
        i = s + 4;
    }
    if (after.find_first_not_of('\0', kept) != std::string::npos)
        __builtin_trap();
    std::remove(path.c_str());
    return 0;
}

// The whole repair on a file made from the input, in every mode.
//
// Byte 0 picks the mode: bits 0-2 the mode (keep+cut, keep, in place+cut,
// in place, check), bit 3 key recovery. Optional bytes follow, in this order:
// - bit 4: 3 bytes describe a long damaged stretch put into the file (length
//   in 16 KiB units, then where, little-endian), filled with zeros or, with
//   bit 5, with '0' bytes that look like the start of a frame id;
// - bit 6: a control byte: bits 0-3 ask for a stop when the pass logs its
//   n-th line (as a signal or the window's stop would), bit 4 cuts out in a
//   check;
// - bit 7: 2 bytes give a file-size limit in 64-byte units: writes past it
//   fail as on a full disk, and a repair that still reports success must have
//   written exactly what it writes without the limit.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "FuzzSupport.h"
#include "KorvaneCore.h"

namespace {

enum Mode { kKeepCut, kKeep, kInPlaceCut, kInPlace, kCheck, kModes };

[[noreturn]] void Broken(const char* promise)
{
    std::fprintf(stderr, "promise broken: %s\n", promise);
    std::abort();
}

void LimitFileSize(rlim_t bytes)
{
    struct rlimit limit;
    limit.rlim_cur = bytes;
    limit.rlim_max = 256u << 20; // as set at start-up
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::abort();
}

struct Outcome
{
    bool ok = false;
    std::string result; // the output file, or in place the input file
};

struct Control
{
    bool key_recovery = false;
    bool check_cut = false;
    int stop_at_line = 0; // 0: no stop
};

Outcome Repair(const std::string& file, Mode mode, const Control& control, rlim_t limit)
{
    KorvaneCore& engine = fuzz::Engine();
    const std::string& dir = fuzz::ScratchDir();
    const std::string input = dir + "/in.avi";
    const std::string output = dir + "/out.avi";
    if (!fuzz::WriteWhole(input, reinterpret_cast<const uint8_t*>(file.data()), file.size()))
        std::abort();

    // A check must leave a file that is already at the output path alone.
    const std::string bystander = "not written by a check";
    std::remove(output.c_str());
    if (mode == kCheck &&
        !fuzz::WriteWhole(output, reinterpret_cast<const uint8_t*>(bystander.data()), bystander.size()))
        std::abort();

    // Same start for every input: nothing carries over from the previous one.
    std::memset(engine.frame_buffer, 0, KorvaneCore::kFrameBufferSize);
    engine.svq3_type = 0;
    engine.svq3_byte = 0;
    KorvaneCore::ClearStopRequest();

    const bool keep = mode == kKeepCut || mode == kKeep || mode == kCheck;
    const bool cut = mode == kKeepCut || mode == kInPlaceCut || (mode == kCheck && control.check_cut);
    int lines = 0;
    if (control.stop_at_line > 0) {
        engine.log_hook = [&lines, &control](const wxString&, bool) {
            if (++lines == control.stop_at_line)
                KorvaneCore::RequestStop();
        };
    }
    if (limit > 0)
        LimitFileSize(limit);
    Outcome outcome;
    outcome.ok = engine.Fix(input, output, keep, cut, mode == kCheck, control.key_recovery);
    if (limit > 0)
        LimitFileSize(256u << 20);
    engine.log_hook = nullptr;
    KorvaneCore::ClearStopRequest();

    std::string after;
    if (keep) {
        if (!fuzz::ReadWhole(input, &after) || after != file)
            Broken("the input is never written in keep and check modes");
    }
    if (mode == kCheck) {
        if (!fuzz::ReadWhole(output, &after) || after != bystander)
            Broken("a check writes nothing and deletes nothing");
    } else if (keep) {
        if (!outcome.ok && fuzz::Exists(output))
            Broken("a failed repair into a separate file leaves no output");
        if (outcome.ok && !fuzz::ReadWhole(output, &outcome.result))
            Broken("a successful repair into a separate file leaves its output");
    } else if (outcome.ok && !fuzz::ReadWhole(input, &outcome.result)) {
        std::abort();
    }
    if (engine.input_file->IsOpened() || engine.spare_file->IsOpened())
        Broken("both files are closed when Fix returns");
    std::remove(output.c_str());
    std::remove(input.c_str());
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::Engine();
    const uint8_t flags = data[0];
    const Mode mode = static_cast<Mode>((flags & 7) % kModes);
    size_t at = 1;
    size_t gap = 0;
    size_t gap_at = 0;
    if ((flags & 0x10) != 0 && size >= at + 3) {
        gap = static_cast<size_t>(data[at]) * 16384;
        gap_at = data[at + 1] | (data[at + 2] << 8);
        at += 3;
    }
    Control control;
    control.key_recovery = (flags & 8) != 0;
    if ((flags & 0x40) != 0 && size >= at + 1) {
        control.stop_at_line = data[at] & 0x0F;
        control.check_cut = (data[at] & 0x10) != 0;
        at += 1;
    }
    rlim_t limit = 0;
    if ((flags & 0x80) != 0 && size >= at + 2) {
        limit = static_cast<rlim_t>((data[at] | (data[at + 1] << 8)) + 1) * 64;
        at += 2;
    }
    std::string file(reinterpret_cast<const char*>(data + at), size - at);
    if (gap > 0)
        file.insert(gap_at < file.size() ? gap_at : file.size(), gap, (flags & 0x20) != 0 ? '0' : '\0');

    const Outcome limited = Repair(file, mode, control, limit);
    if (limit > 0 && limited.ok && mode != kCheck) {
        const Outcome free = Repair(file, mode, control, 0);
        if (!free.ok || free.result != limited.result)
            Broken("a repair whose writes failed reports success");
    }
    return 0;
}

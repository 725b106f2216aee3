// The whole repair on a file made from the input, in every mode, and what
// the repair decided: every index entry of the result names the chunk at its
// offset, and no chunk the file held intact before its damage is lost.
//
// Byte 0 picks the mode: bits 0-2 the mode (keep+cut, keep, in place+cut,
// in place, check), bit 3 key recovery. Optional bytes follow, in this order:
// - bit 4: 5 bytes describe damage done to the file that follows (the clean
//   file): a kind byte (bits 0-1: overwrite, delete, insert, insert; bits 2-3
//   the fill: zeros, '0' bytes that look like the start of a frame id, 0xFF,
//   spaces; bit 4: length in 64-byte units, at most 64 KiB past one search
//   block), the length and the offset, both 16-bit little-endian. The clean file is repaired too, and every frame
//   that its repair kept and that lies wholly outside the damaged stretch
//   (with the head that follows it, which confirms its size) must be in the
//   repaired damaged file, in order, with its payload; a frame that only the
//   end its list declares confirms is not required once bytes were deleted
//   or inserted before it in that list;
// - bit 5 (no byte): the index keeps 4 entries in memory and writes the
//   rest out as it grows, as a file of millions of chunks makes it do;
// - bit 6: a control byte: bits 0-3 ask for a stop when the pass logs its
//   n-th line (as a signal or the window's stop would), bit 4 cuts out in a
//   check;
// - bit 7: 2 bytes give a file-size limit in 64-byte units: writes past it
//   fail as on a full disk, and a repair that still reports success must have
//   written exactly what it writes without the limit.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    uint64_t movi = 0;  // where the repair found the movi identifier
    bool no_idx1 = false; // the repair said the first of several parts has no room for one
};

struct Control
{
    bool key_recovery = false;
    bool check_cut = false;
    bool small_index = false;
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
    engine.index_capacity = control.small_index ? 64 : KorvaneCore::kIndexBufferSize;

    const bool keep = mode == kKeepCut || mode == kKeep || mode == kCheck;
    const bool cut = mode == kKeepCut || mode == kInPlaceCut || (mode == kCheck && control.check_cut);
    int lines = 0;
    Outcome outcome;
    engine.log_hook = [&lines, &control, &outcome](const wxString& text, bool) {
        if (++lines == control.stop_at_line)
            KorvaneCore::RequestStop();
        if (text.Contains("the part is left without one"))
            outcome.no_idx1 = true;
    };
    if (limit > 0)
        LimitFileSize(limit);
    outcome.ok = engine.Fix(input, output, keep, cut, mode == kCheck, control.key_recovery);
    outcome.movi = engine.movi_start;
    if (limit > 0)
        LimitFileSize(256u << 20);
    engine.log_hook = nullptr;
    KorvaneCore::ClearStopRequest();

    if (keep && !fuzz::Holds(input, file))
        Broken("the input is never written in keep and check modes");
    if (mode == kCheck) {
        if (!fuzz::Holds(output, bystander))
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


uint32_t U32(const std::string& f, size_t at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(f.data() + at);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t U64(const std::string& f, size_t at)
{
    return U32(f, at) | (static_cast<uint64_t>(U32(f, at + 4)) << 32);
}

bool IdAt(const std::string& f, size_t at, const char* id)
{
    return at + 4 <= f.size() && std::memcmp(f.data() + at, id, 4) == 0;
}

bool IsFrameId(const char* p)
{
    return p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' &&
           ((p[2] == 'd' && (p[3] == 'c' || p[3] == 'b')) || (p[2] == 'w' && p[3] == 'b'));
}

// A chunk head that can follow a frame in a movi list, by the rules of the
// engine (which stream numbers the header declares) as its last repair left them.
bool HeadAt(const std::string& f, uint64_t at)
{
    return at + 8 <= f.size() && fuzz::Engine().ValidHead(reinterpret_cast<const uint8_t*>(f.data() + at));
}

// A frame of a file: where its head lies and what it holds.
struct Frame
{
    uint64_t pos = 0;
    uint32_t size = 0;
    uint32_t flags = 0; // from the index that named it
    std::string id;
    std::string payload; // as far as the file holds it
    // Its size is confirmed only by the end its list declares (no head
    // follows): bytes deleted or inserted before it in that list move the
    // frame against that end, and then nothing confirms it.
    bool by_list_end = false;
    uint64_t list_from = 0; // the list's first chunk
};

Frame FrameAt(const std::string& f, uint64_t pos)
{
    Frame fr;
    fr.pos = pos;
    fr.id = f.substr(pos, 4);
    fr.size = U32(f, pos + 4);
    const uint64_t from = pos + 8;
    fr.payload = f.substr(from, static_cast<size_t>(std::min<uint64_t>(fr.size, f.size() - from)));
    return fr;
}

bool SameChunk(const Frame& a, const Frame& b)
{
    return a.id == b.id && a.size == b.size && a.payload == b.payload;
}

// The frames of a clean file, found by following every size exactly: the
// movi list of the RIFF AVI part (rec lists included) and of every RIFF AVIX
// part behind it. `next` of each is where the head that follows it begins.
void WalkMovi(const std::string& f, uint64_t pos, uint64_t end, std::vector<Frame>* frames,
              std::vector<uint64_t>* next)
{
    const uint64_t from = pos;
    while (pos + 8 <= end) {
        const uint32_t size = U32(f, pos + 4);
        const uint64_t chunk_end = pos + 8 + size;
        if (chunk_end > end)
            return; // cut short: nothing behind it is known
        if (IdAt(f, pos, "LIST") && size >= 4 && IdAt(f, pos + 8, "rec ")) {
            WalkMovi(f, pos + 12, chunk_end, frames, next);
        } else if (IsFrameId(f.data() + pos)) {
            // Only a size that leads to the next head, or to the end, checks out.
            const uint64_t behind = chunk_end + (size & 1);
            if (behind >= end || behind + 8 > f.size() || HeadAt(f, behind)) {
                frames->push_back(FrameAt(f, pos));
                frames->back().by_list_end = behind >= end && behind + 8 <= f.size() && !HeadAt(f, behind);
                frames->back().list_from = from;
                next->push_back(behind);
            }
        }
        pos = chunk_end + (size & 1);
    }
}

// The position of the first chunk inside the first movi list; 0 when the
// file has no movi list a strict walk finds.
uint64_t CleanFrames(const std::string& f, std::vector<Frame>* frames, std::vector<uint64_t>* next)
{
    if (!IdAt(f, 0, "RIFF") || !IdAt(f, 8, "AVI "))
        return 0;
    uint64_t first = 0;
    uint64_t pos = 12;
    uint64_t riff_end = std::min<uint64_t>(f.size(), 8 + static_cast<uint64_t>(U32(f, 4)));
    while (pos + 12 <= f.size()) {
        const uint32_t size = U32(f, pos + 4);
        const uint64_t end = pos + 8 + static_cast<uint64_t>(size);
        if (IdAt(f, pos, "RIFF") && IdAt(f, pos + 8, "AVIX") && pos >= riff_end) {
            riff_end = std::min<uint64_t>(f.size(), end);
            pos += 12; // into the part
            continue;
        }
        if (IdAt(f, pos, "LIST") && IdAt(f, pos + 8, "movi")) {
            if (first == 0)
                first = pos + 12;
            WalkMovi(f, pos + 12, std::min<uint64_t>(end, f.size()), frames, next);
        }
        if (end > f.size())
            break;
        pos = end + (size & 1);
    }
    return first;
}

// The frames the index of a repaired file names, in file order, each checked
// against the chunk head at its offset.
std::vector<Frame> IndexedFrames(const std::string& out, uint64_t movi, bool no_idx1)
{
    std::vector<Frame> named;
    auto name = [&](uint64_t pos, const std::string& id, uint32_t size, uint32_t flags, const char* which) {
        if (pos + 8 > out.size() || out.compare(pos, 4, id) != 0 || U32(out, pos + 4) != size) {
            std::fprintf(stderr, "%s entry %s size %u at %llu: the file holds %s\n", which, id.c_str(), size,
                         static_cast<unsigned long long>(pos),
                         pos + 8 > out.size() ? "nothing there" : out.substr(pos, 4).c_str());
            Broken("every index entry names the chunk at its offset");
        }
        Frame fr = FrameAt(out, pos);
        fr.flags = flags;
        named.push_back(fr);
    };

    // The idx1 of the first part: offsets count from the identifier of the
    // movi list the repair used (the header region before it is the input's).
    if (movi < 8 || !IdAt(out, movi - 8, "LIST") || !IdAt(out, movi, "movi"))
        Broken("a repaired file has its movi list where the repair found it");
    const uint64_t movi_end = movi + U32(out, movi - 4);
    uint64_t idx1 = 0;
    for (uint64_t at : {movi_end + (movi_end & 1), movi_end}) {
        if (idx1 == 0 && IdAt(out, at, "idx1"))
            idx1 = at;
    }
    // A file of several RIFF parts whose first part has no room for an idx1
    // before the next part keeps it without one (and says so).
    if (idx1 == 0 && !no_idx1)
        Broken("a repaired file has an idx1 behind its movi list");
    const uint32_t idx1_size = idx1 != 0 ? U32(out, idx1 + 4) : 0;
    // Fewer than 8 bytes left before the RIFF end cannot hold a JUNK chunk:
    // the idx1 may take them in as zeros.
    if (idx1 != 0 && (idx1 + 8 + idx1_size > out.size() ||
                      out.find_first_not_of('\0', idx1 + 8 + idx1_size / 16 * 16) < idx1 + 8 + idx1_size))
        Broken("the idx1 of a repaired file is whole");
    for (uint64_t e = idx1 + 8; idx1 != 0 && e + 16 <= idx1 + 8 + idx1_size; e += 16)
        name(movi + U32(out, e + 8), out.substr(e, 4), U32(out, e + 12), U32(out, e + 4), "idx1");

    // Standard indexes, through the super indexes of the stream lists.
    if (IdAt(out, 12, "LIST") && IdAt(out, 20, "hdrl")) {
        const uint64_t hdrl_end = std::min<uint64_t>(out.size(), 20 + static_cast<uint64_t>(U32(out, 16)));
        for (uint64_t l = 24; l + 12 <= hdrl_end;) {
            const uint32_t size = U32(out, l + 4);
            const uint64_t end = std::min<uint64_t>(hdrl_end, l + 8 + static_cast<uint64_t>(size));
            if (IdAt(out, l, "LIST") && IdAt(out, l + 8, "strl")) {
                for (uint64_t c = l + 12; c + 8 <= end;) {
                    const uint32_t csize = U32(out, c + 4);
                    // A super index: 4 longs per entry, an index of indexes.
                    if (IdAt(out, c, "indx") && csize >= 24 && c + 8 + csize <= end && out[c + 8] == 4 &&
                        out[c + 9] == 0 && out[c + 11] == 0) {
                        const uint32_t used = U32(out, c + 12);
                        for (uint32_t k = 0; k < used && c + 32 + 16 * (k + 1) <= c + 8 + csize; ++k) {
                            const uint64_t ix = U64(out, c + 32 + 16 * k);
                            if (ix + 32 > out.size() || out[ix] != 'i' || out[ix + 1] != 'x' || out[ix + 8] != 2 ||
                                out[ix + 11] != 1)
                                Broken("every super index entry points at a standard index");
                            const uint32_t n = U32(out, ix + 12);
                            const std::string id = out.substr(ix + 16, 4);
                            const uint64_t base = U64(out, ix + 20);
                            if (ix + 32 + 8ull * n > out.size() || 24 + 8ull * n > U32(out, ix + 4))
                                Broken("a standard index holds the entries it counts");
                            for (uint32_t j = 0; j < n; ++j) {
                                const uint64_t e = ix + 32 + 8ull * j;
                                const uint32_t sz = U32(out, e + 4);
                                name(base + U32(out, e) - 8, id, sz & 0x7FFFFFFFu,
                                     (sz & 0x80000000u) != 0 ? 0 : 0x10, "standard index");
                            }
                        }
                    }
                    c += 8 + static_cast<uint64_t>(csize) + (csize & 1);
                }
            }
            l = end + (size & 1);
        }
    }
    std::stable_sort(named.begin(), named.end(), [](const Frame& a, const Frame& b) { return a.pos < b.pos; });
    std::vector<Frame> unique;
    for (Frame& f : named) {
        if (unique.empty() || unique.back().pos != f.pos)
            unique.push_back(std::move(f));
    }
    return unique;
}

// Damage done to a clean file: a stretch overwritten, deleted or inserted.
struct Damage
{
    enum Kind { kOverwrite, kDelete, kInsert } kind = kOverwrite;
    uint64_t at = 0;
    uint64_t length = 0;
    char fill = 0;

    // Fits the stretch to the file; false when nothing is left to damage.
    bool Fit(uint64_t size)
    {
        at = std::min(at, size);
        if (kind != kInsert)
            length = std::min(length, size - at);
        return length > 0;
    }
    std::string Apply(const std::string& clean) const
    {
        std::string f = clean;
        if (kind == kOverwrite)
            f.replace(at, length, length, fill);
        else if (kind == kDelete)
            f.erase(at, length);
        else
            f.insert(at, length, fill);
        return f;
    }
    // True when [from, to) lost or changed bytes, or had bytes put inside it.
    bool Touches(uint64_t from, uint64_t to) const
    {
        if (kind == kInsert)
            return at > from && at < to;
        return at < to && at + length > from;
    }
};

// Every frame the repair of the clean file kept, and that the damage left
// whole together with the head behind it, is in the repair of the damaged file.
void ExpectIntactFramesKept(const std::string& clean, const Damage& damage, const Outcome& of_clean,
                            const Outcome& of_damaged, bool key_recovery)
{
    std::vector<Frame> frames;
    std::vector<uint64_t> next;
    const uint64_t first = CleanFrames(clean, &frames, &next);
    if (first == 0 || damage.at < first)
        return; // damage to the headers may change what every frame is
    // The first of several RIFF parts may have no room left for its idx1: its
    // frames stay in the file, unindexed, and the repair says so.
    if (of_damaged.no_idx1)
        return;
    const std::vector<Frame> kept = IndexedFrames(of_clean.result, of_clean.movi, of_clean.no_idx1);
    std::vector<bool> accepted(frames.size(), false);
    size_t j = 0;
    for (const Frame& k : kept) {
        size_t i = j;
        while (i < frames.size() && !SameChunk(frames[i], k))
            ++i;
        if (i < frames.size()) {
            accepted[i] = true;
            frames[i].flags = k.flags;
            j = i + 1;
        }
    }
    // With key recovery the video behind the damage waits for a key frame.
    bool waiting = key_recovery;
    std::vector<const Frame*> required;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!accepted[i])
            continue;
        const bool moved = frames[i].by_list_end && damage.kind != Damage::kOverwrite &&
                           damage.at >= frames[i].list_from && damage.at < frames[i].pos;
        const bool whole = !moved && !damage.Touches(frames[i].pos, next[i] + 8);
        if (waiting && frames[i].pos >= damage.at && frames[i].id[2] == 'd') {
            if ((frames[i].flags & 0x10) == 0 || !whole)
                continue;
            waiting = false;
        }
        if (whole)
            required.push_back(&frames[i]);
    }
    const std::vector<Frame> got = IndexedFrames(of_damaged.result, of_damaged.movi, of_damaged.no_idx1);
    size_t g = 0;
    for (const Frame* r : required) {
        while (g < got.size() && !SameChunk(got[g], *r))
            ++g;
        if (g == got.size()) {
            std::fprintf(stderr, "frame %s of %u bytes at %llu of the clean file is missing\n", r->id.c_str(),
                         r->size, static_cast<unsigned long long>(r->pos));
            Broken("no frame the file held intact before the damage is missing from the result");
        }
        ++g;
    }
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
    bool damaged = false;
    Damage damage;
    if ((flags & 0x10) != 0 && size >= at + 5) {
        const uint8_t kind = data[at];
        damage.kind = (kind & 3) == 0 ? Damage::kOverwrite : (kind & 3) == 1 ? Damage::kDelete : Damage::kInsert;
        static const char kFills[] = {'\0', '0', '\xFF', ' '};
        damage.fill = kFills[(kind >> 2) & 3];
        damage.length = static_cast<uint64_t>(data[at + 1] | (data[at + 2] << 8)) * ((kind & 0x10) != 0 ? 64 : 1);
        // Past one search block, but no further: each byte is searched in
        // every repair of the input.
        damage.length = std::min<uint64_t>(damage.length, KorvaneCore::kBlockSize + 65536);
        damage.at = data[at + 3] | (data[at + 4] << 8);
        damaged = true;
        at += 5;
    }
    Control control;
    control.key_recovery = (flags & 8) != 0;
    control.small_index = (flags & 0x20) != 0;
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
    const std::string clean(reinterpret_cast<const char*>(data + at), size - at);
    damaged = damaged && damage.Fit(clean.size());
    const std::string file = damaged ? damage.Apply(clean) : clean;

    const Outcome limited = Repair(file, mode, control, limit);
    Outcome unlimited;
    const Outcome* free = &limited;
    if (limit > 0 && limited.ok && mode != kCheck) {
        unlimited = Repair(file, mode, control, 0);
        if (!unlimited.ok || unlimited.result != limited.result)
            Broken("a repair whose writes failed reports success");
        free = &unlimited;
    }
    if (mode == kCheck)
        return 0;
    if (limited.ok)
        IndexedFrames(limited.result, limited.movi, limited.no_idx1);
    if (damaged && limited.ok) {
        Control plain = control;
        plain.stop_at_line = 0;
        const Outcome of_clean = Repair(clean, mode, plain, 0);
        if (of_clean.ok)
            ExpectIntactFramesKept(clean, damage, of_clean, *free, control.key_recovery);
    }
    return 0;
}

/*
 * Reads an AVI file's layout back from its bytes and compares it with what its index claims.
 * ReadView walks the top-level chunks to the movi list and copies the idx1 entries into an
 * AviView; CheckIndex and CountEntries then work on that view. CheckIndex also needs the same
 * bytes the view was read from, since the offsets refer to them. The log readers are separate and
 * work on text only.
 */
#include "e2e/AviCheck.h"

#include <cstdlib>
#include <cstring>

namespace avicheck {

namespace {
uint32_t U32(const avitest::Bytes& b, uint64_t pos)
{
    // A field that would run past the end reads as 0, so callers must check the range where 0
    // could mislead.
    if (pos + 4 > b.size())
        return 0;
    return avitest::U32At(b, static_cast<size_t>(pos));
}

bool IdAt(const avitest::Bytes& b, uint64_t pos, const char* id)
{
    return pos + 4 <= b.size() && std::memcmp(b.data() + pos, id, 4) == 0;
}
} // namespace

AviView ReadView(const avitest::Bytes& file)
{
    AviView v;
    if (file.size() < 16 || !IdAt(file, 8, "AVI ") || !IdAt(file, 12, "LIST")) {
        v.problem = "no RIFF AVI header";
        return v;
    }
    v.riff_size = U32(file, 4);
    if (IdAt(file, 20, "hdrl") && IdAt(file, 24, "avih"))
        v.avih_total_frames = U32(file, 32 + 16);
    // The walk stands on size fields: the identifier lies 4 bytes before p, a list's type 4 bytes
    // behind it. The first list's size is at 16, its type at 20.
    uint64_t p = 16; // a size field
    for (;;) {
        if (p + 8 > file.size()) {
            v.problem = "no movi list";
            return v;
        }
        const int32_t size = static_cast<int32_t>(U32(file, p));
        if (IdAt(file, p + 4, "movi")) {
            v.movi_start = p + 4;
            v.movi_size = static_cast<uint32_t>(size);
            break;
        }
        // A size of -8 would step by 0 and loop forever; a smaller one would walk backwards.
        if (size <= -8) {
            v.problem = "top-level walk stalls";
            return v;
        }
        // The step covers the size field, the body and the next identifier: size 100 at offset 16
        // leads to 16 + 100 + 8 = 124.
        p += static_cast<uint64_t>(static_cast<int64_t>(size) + 8);
    }
    // The list's size counts from the movi identifier itself, so the sum is the first byte behind
    // the list.
    const uint64_t idx1 = v.movi_start + v.movi_size;
    if (!IdAt(file, idx1, "idx1"))
        return v;
    v.has_idx1 = true;
    const uint32_t bytes = U32(file, idx1 + 4);
    if (idx1 + 8 + bytes > file.size()) {
        v.problem = "idx1 runs past the end of the file";
        return v;
    }
    // Entries are 16 bytes each; a shorter remainder is left out.
    for (uint64_t e = idx1 + 8; e + 16 <= idx1 + 8 + bytes; e += 16) {
        IndexEntry entry;
        entry.id.assign(reinterpret_cast<const char*>(file.data() + e), 4);
        entry.flags = U32(file, e + 4);
        entry.offset = U32(file, e + 8);
        entry.size = U32(file, e + 12);
        v.index.push_back(entry);
    }
    return v;
}

std::string CheckIndex(const avitest::Bytes& file, const AviView& view)
{
    if (!view.problem.empty())
        return view.problem;
    if (!view.has_idx1)
        return "no idx1 behind the movi list";
    for (size_t i = 0; i < view.index.size(); ++i) {
        const IndexEntry& e = view.index[i];
        const uint64_t at = view.movi_start + e.offset;
        // The chunk's 8 header bytes must lie in the file before they are read.
        if (at + 8 > file.size())
            return "entry " + std::to_string(i) + " points past the end of the file";
        const std::string id(reinterpret_cast<const char*>(file.data() + at), 4);
        const uint32_t size = U32(file, at + 4);
        if (id != e.id || size != e.size)
            return "entry " + std::to_string(i) + " (" + e.id + ", " + std::to_string(e.size) + ") points at " +
                   id + " of size " + std::to_string(size) + " at offset " + std::to_string(at);
        if ((at & 1) != 0)
            return "entry " + std::to_string(i) + " points at an odd offset";
    }
    return "";
}

int CountEntries(const AviView& view, int stream, bool non_empty_only)
{
    int n = 0;
    for (const IndexEntry& e : view.index) {
        // The first two characters give the stream: 01wb counts for stream 1.
        if (e.id.size() == 4 && std::atoi(e.id.substr(0, 2).c_str()) == stream && (!non_empty_only || e.size > 0))
            ++n;
    }
    return n;
}

std::vector<long long> NumbersAfter(const std::string& log, const std::string& prefix)
{
    std::vector<long long> out;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
        out.push_back(std::atoll(log.c_str() + at + prefix.size()));
    return out;
}

Stats ParseStats(const std::string& log)
{
    Stats s;
    const auto value = [&](const char* label, long long* out) {
        // The last occurrence wins, so a log of several runs yields the latest figures.
        const size_t at = log.rfind(label);
        if (at == std::string::npos)
            return false;
        const size_t colon = log.find(':', at);
        *out = std::atoll(log.c_str() + colon + 1);
        return true;
    };
    long long errors = 0, total = 0, video = 0, audio = 0;
    // A repair's figures, or a check's: it writes nothing and counts damaged stretches.
    const bool repaired = value("New Stream Size", &s.stream_size) && value("Total Error Count", &errors);
    const bool checked = !repaired && value("Damaged Stretches Found", &errors);
    if (checked)
        s.stream_size = -1;
    // One missing label leaves found false.
    s.found = (repaired || checked) && value("Total Frame Count", &total) && value("Video Data Frames", &video) &&
              value("Audio Data Frames", &audio);
    s.errors = static_cast<int>(errors);
    s.total = static_cast<int>(total);
    s.video = static_cast<int>(video);
    s.audio = static_cast<int>(audio);
    return s;
}

} // namespace avicheck

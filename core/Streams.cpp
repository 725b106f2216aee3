// What the input says about itself before the scan: the streams its header
// declares, and the entries of its own idx1. The scan judges chunks by both.
#include "KorvaneCore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "ByteOrder.h"
#include "FileIo.h"
#include "FrameIds.h"
#include "Riff.h"

namespace {

// Copies four id bytes in upper case and adds a closing zero, so the target needs room for five
// chars: "xvid" becomes "XVID".
void CopyCodec(char* to, const uint8_t* from)
{
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>(from[i]);
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 0x20);
        to[i] = c;
    }
    to[4] = 0;
}

} // namespace

int KorvaneCore::ReadStreamFormats(const uint8_t* list, int64_t length)
{
    for (auto& f : streams)
        f = StreamFormat();
    declared_streams = 0;
    video_stream = 0;
    int count = 0;
    bool video_found = false;

    // One stream list: its header and its format.
    auto stream = [&](const uint8_t* strh, int64_t strh_len, const uint8_t* strf, int64_t strf_len) {
        if (count >= kStreams)
            return;
        StreamFormat& f = streams[count];
        if (strh != nullptr && strh_len >= 8) {
            std::memcpy(f.type, strh, 4);
            if (f.Video())
                CopyCodec(f.codec, strh + 4); // the handler, unless a format says more
            // DV type 1: the format is a DVINFO block, the codec is the handler.
            if (f.Interleaved() && !std::all_of(f.codec, f.codec + 4, [](char c) { return c > ' ' && c < 0x7F; }))
                std::memcpy(f.codec, "DVSD", 5);
        }
        if (strh != nullptr && strh_len >= 48) {
            f.scale = get_u32le(strh + 20);
            f.rate = get_u32le(strh + 24);
            f.sample_size = get_u32le(strh + 44);
            f.suggested_buffer = get_u32le(strh + 36);
        }
        if (id_is(reinterpret_cast<const uint8_t*>(f.type), "auds") && strf != nullptr && strf_len >= 14) {
            f.format_tag = static_cast<uint16_t>(strf[0] | strf[1] << 8);
            f.block_align = static_cast<uint16_t>(strf[12] | strf[13] << 8);
        }
        if (f.Video()) {
            if (strf != nullptr && strf_len >= 20 && !f.Interleaved())
                CopyCodec(f.codec, strf + 16);
            f.raw = IsRawFormat(f.codec);
            if (!video_found) {
                video_found = true;
                video_stream = count;
            }
        }
        ++count;
    };

    // The header list's children, by their sizes.
    const MemorySource source(list, length > 0 ? static_cast<size_t>(length) : 0);
    ChunkReader top(source, length >= 4 && id_is(list, "hdrl") ? 4 : 0, length > 0 ? static_cast<uint64_t>(length) : 0);
    ChunkHead head;
    while (top.Next(head) == ChunkReader::Step::kChunk) {
        if (!head.IsList("strl"))
            continue;
        const uint8_t* strh = nullptr;
        const uint8_t* strf = nullptr;
        int64_t strh_len = 0;
        int64_t strf_len = 0;
        ChunkReader children(source, head.pos + 12, head.end);
        ChunkHead child;
        while (children.Next(child) == ChunkReader::Step::kChunk) {
            if (child.id == FourCC("strh") && strh == nullptr) {
                strh = list + child.Body();
                strh_len = child.size;
            } else if (child.id == FourCC("strf") && strf == nullptr) {
                strf = list + child.Body();
                strf_len = child.size;
            }
        }
        stream(strh, strh_len, strf, strf_len);
    }

    // Sizes that lead nowhere: every "strh" then begins a stream.
    if (count == 0) {
        for (int64_t at = 0; at + 8 + 56 <= length; ++at) {
            if (!id_is(list + at, "strh"))
                continue;
            const uint8_t* strf = nullptr;
            int64_t strf_len = 0;
            const int64_t after = at + 8 + 56;
            for (int64_t k = after; k + 8 + 20 <= length && k < after + 64; ++k) {
                if (id_is(list + k, "strf")) {
                    strf = list + k + 8;
                    strf_len = std::min<int64_t>(get_i32le(list + k + 4), length - k - 8);
                    break;
                }
            }
            stream(list + at + 8, 56, strf, strf_len);
            at += 8 + 56 - 1;
        }
    }
    declared_streams = count;
    if (video_found)
        std::memcpy(fourcc, streams[video_stream].codec, 5);
    return count;
}

namespace {
// Writers list their chunks in file order: sorting is then a check.
void Sorted(std::vector<KorvaneCore::IndexHint>& hints)
{
    auto by_pos = [](const KorvaneCore::IndexHint& a, const KorvaneCore::IndexHint& b) { return a.pos < b.pos; };
    if (!std::is_sorted(hints.begin(), hints.end(), by_pos))
        std::stable_sort(hints.begin(), hints.end(), by_pos);
}
} // namespace

void KorvaneCore::LoadInputIndex(uint64_t declared_end, uint64_t length)
{
    input_index.clear();
    input_shift = 0;
    if (input_file == nullptr || !input_file->IsOpened())
        return;
    const int fd = fileno(input_file->fp());
    // The idx1 right behind the movi list, or behind its pad byte.
    const FdSource source(fd);
    ChunkHead head;
    uint64_t at = 0;
    // Bytes inserted into the movi list (or cut out of it) move the idx1 as
    // far as the file's length differs from what its RIFF size declares,
    // unless another RIFF part follows the first.
    uint64_t shifted = 0;
    // Entries may name chunks up to here: where pieces were lost, those behind
    // them stand that much nearer, and their entries still tell what was lost.
    uint64_t reach = length;
    uint8_t riff[8];
    if (PreadFully(fd, 0, riff, sizeof riff) && id_is(riff, "RIFF")) {
        const uint64_t riff_end = 8 + uint64_t{get_u32le(riff + 4)};
        uint8_t behind[4];
        const bool part_follows =
            riff_end + 4 <= length && PreadFully(fd, riff_end, behind, 4) && id_is(behind, "RIFF");
        if (riff_end != length && !part_follows && declared_end + length > riff_end)
            shifted = declared_end + length - riff_end;
        if (!part_follows && riff_end > length)
            reach = riff_end;
        if (!part_follows)
            input_shift = static_cast<int64_t>(length) - static_cast<int64_t>(riff_end);
    }
    for (uint64_t candidate : {declared_end, declared_end + 1, shifted, shifted + 1}) {
        if (candidate == 0 || candidate >= length)
            continue;
        // Any whole head will do: its size is judged below.
        const ChunkReader::Step step = ChunkReader(source, candidate, length).Next(head);
        if (step != ChunkReader::Step::kEnd && step != ChunkReader::Step::kReadError && head.id == FourCC("idx1")) {
            at = candidate;
            break;
        }
    }
    if (at == 0)
        return;
    const int32_t size = static_cast<int32_t>(head.size);
    constexpr size_t kEntry = IndexEntryLayout::kSize;
    if (size < static_cast<int32_t>(kEntry))
        return;
    // The entries are only hints: as many as the movi list holds chunks (eight
    // bytes at least each), and never more than a bounded number, whatever the
    // size field claims. They are read block by block and the reading stops at
    // the first record that cannot be an entry (the zeros of a sparse file, the
    // head of a further RIFF part).
    constexpr uint64_t kMaxHints = uint64_t{1} << 20;
    const uint64_t movi_bytes = declared_end > movi_start ? declared_end - movi_start : 0;
    const uint64_t claimed = std::min<uint64_t>(static_cast<uint64_t>(size), length - at - 8) / kEntry;
    const uint64_t wanted = std::min({claimed, movi_bytes / 8 + 1, kMaxHints});
    if (wanted == 0)
        return;

    uint8_t first[8 * kEntry];
    const size_t first_n = static_cast<size_t>(std::min<uint64_t>(wanted, 8)) * kEntry;
    if (!PreadFully(fd, at + 8, first, first_n))
        return;
    // Offsets count from the "movi" id, or (some writers) from the file start.
    uint64_t base = movi_start;
    bool base_known = false;
    for (size_t i = 0; i + kEntry <= first_n && !base_known; i += kEntry) {
        const uint32_t off = get_u32le(first + i + IndexEntryLayout::kOffset);
        for (uint64_t b : {static_cast<uint64_t>(movi_start), uint64_t{0}}) {
            uint8_t id[4];
            if (b + off + 4 <= length && PreadFully(fd, b + off, id, 4) && std::memcmp(id, first + i + IndexEntryLayout::kChunkId, 4) == 0) {
                base = b;
                base_known = true;
                break;
            }
        }
    }
    if (!base_known)
        return;
    input_index.reserve(static_cast<size_t>(wanted));
    constexpr size_t kBlockEntries = 4096;
    std::vector<uint8_t> block(kBlockEntries * kEntry);
    for (uint64_t done = 0; done < wanted;) {
        // A long index must not hold up a stop: the scan sees it right behind.
        if (done % (16 * kBlockEntries) == 0 && done > 0 && StopRequested()) {
            input_index.clear();
            return;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(wanted - done, kBlockEntries));
        const long got = source.ReadAt(at + 8 + done * kEntry, block.data(), n * kEntry);
        if (got <= 0)
            break;
        const size_t whole = static_cast<size_t>(got) / kEntry;
        for (size_t i = 0; i < whole; ++i) {
            const uint8_t* e = block.data() + i * kEntry;
            IndexHint h;
            h.id = FourCC::At(e + IndexEntryLayout::kChunkId);
            h.flags = get_u32le(e + IndexEntryLayout::kFlags);
            h.pos = base + get_u32le(e + IndexEntryLayout::kOffset);
            h.size = get_i32le(e + IndexEntryLayout::kChunkSize);
            if (!h.id.IsText() || h.pos >= reach || h.size < 0)
                return Sorted(input_index);
            input_index.push_back(h);
        }
        if (whole < n)
            break;
        done += n;
    }
    Sorted(input_index);
}

const KorvaneCore::IndexHint* KorvaneCore::FindHint(uint64_t pos, const uint8_t* id) const
{
    // The first entry at or behind pos: a few steps on from the last one
    // found, where the scan asks next, else searched for.
    const size_t n = input_index.size();
    size_t i = std::min(hint_cursor_, n);
    if (i > 0 && input_index[i - 1].pos >= pos)
        i = n + 1;
    for (int step = 0; i < n && input_index[i].pos < pos && step < 8; ++step)
        ++i;
    if (i > n || (i < n && input_index[i].pos < pos))
        i = static_cast<size_t>(std::lower_bound(input_index.begin(), input_index.end(), pos,
                                                 [](const IndexHint& h, uint64_t p) { return h.pos < p; }) -
                                input_index.begin());
    hint_cursor_ = i;
    auto it = input_index.begin() + static_cast<ptrdiff_t>(i);
    for (; it != input_index.end() && it->pos == pos; ++it) {
        if (it->id.Is(id))
            return &*it;
    }
    return nullptr;
}

bool KorvaneCore::ChunkMayStand(const uint8_t* head, Where where) const
{
    auto at = [where](unsigned places) { return (places >> static_cast<unsigned>(where) & 1u) != 0; };
    constexpr unsigned kBehind = 1u << static_cast<unsigned>(Where::kBehindChunk);
    constexpr unsigned kGoes = 1u << static_cast<unsigned>(Where::kGoesOn);
    constexpr unsigned kFirst = 1u << static_cast<unsigned>(Where::kFirstInList);
    constexpr unsigned kTail = 1u << static_cast<unsigned>(Where::kMoviTail);
    constexpr unsigned kAheadOf = 1u << static_cast<unsigned>(Where::kAhead);
    // A frame of a stream the header declares, whose size the file can hold;
    // the first child of a list is judged by its id alone.
    if (const_cast<KorvaneCore*>(this)->is_frame(head, false))
        return at(kFirst) || (at(kBehind | kGoes | kAheadOf) && get_i32le(head + 4) >= 0);
    // The structure of a movi list and where each kind may stand. JUNK pads,
    // which is no structure that goes on; the look-ahead counts frames and
    // passes lists and padding, and stops at anything else.
    static const struct
    {
        FourCC id;
        unsigned places;
    } kStructure[] = {
        {FourCC("LIST"), kBehind | kGoes | kFirst | kAheadOf},
        {FourCC("RIFF"), kBehind | kGoes},
        {FourCC("idx1"), kBehind | kGoes | kFirst},
        {FourCC("JUNK"), kBehind | kTail | kAheadOf},
    };
    for (const auto& s : kStructure) {
        if (s.id.Is(head))
            return at(s.places);
    }
    // A standard index of the OpenDML extension, "ix" and a stream number;
    // in a list's first child the "ix" alone is looked at.
    if (head[0] != 'i' || head[1] != 'x')
        return false;
    return at(kFirst) || (at(kBehind | kGoes | kTail) && frame_ids::IsDigit(head[2]) && frame_ids::IsDigit(head[3]));
}

// Only reads of up to 4096 bytes may go through head_reader_; larger ones, such as the full pieces
// of SwallowsFrames, use PeekInput.
long KorvaneCore::PeekChunk(uint64_t pos, uint8_t* out, size_t n)
{
    if ((range_writer_.Active() || heads_only_) && n <= 4096)
        return head_reader_.Read(pos, out, n);
    return PeekInput(pos, out, n);
}

uint64_t KorvaneCore::LeadsTo(uint64_t end)
{
    const uint64_t length = InputLength();
    auto ok = [&](uint64_t at, bool head_only = false) {
        if (at > length)
            return false;
        if (at == length || (movi_end != 0 && at == movi_end) || (list_end_ != 0 && at == list_end_))
            return true;
        // Too little is left behind it for any chunk: nothing more can be lost.
        if (length - at < 8)
            return !head_only;
        uint8_t head[8];
        return PeekChunk(at, head, 8) == 8 && ValidHead(head);
    };
    if ((end & 1) != 0 && ok(end + 1))
        return end + 1;
    if (ok(end))
        return end;
    // A chunk of odd size at an odd offset (behind a stretch cut out of the
    // file) ends on an even byte and still has its pad byte.
    if ((end & 1) == 0 && ok(end + 1, true))
        return end + 1;
    return 0;
}

bool KorvaneCore::SwallowsFrames(uint64_t from, uint64_t to)
{
    // Heads one behind the other that all claim the same frame far ahead (a
    // damaged stretch, or a hostile file) find it once, not each again. The
    // bytes from there on stay as they are for the rest of the pass: what it
    // writes lies before the chunk it scans.
    if (swallowed_at_ >= from && swallowed_at_ < to)
        return true;
    constexpr size_t kPiece = 65536;
    std::vector<uint8_t> block(kPiece + 16);
    for (uint64_t at = from; at < to;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - at + 8, kPiece));
        const long got = PeekChunk(at, block.data(), want);
        if (got <= 0)
            return false;
        const size_t n = static_cast<size_t>(got);
        std::memset(block.data() + n, 0, block.size() - n);
        // search_frame leaves the last 16 bytes of what it is given alone.
        for (size_t i = 0; i + 8 <= n;) {
            const int32_t b = search_frame(block.data() + i, static_cast<int32_t>(n - i) + 16, false);
            if (b < 0)
                break;
            const uint64_t candidate = at + i + static_cast<size_t>(b);
            if (candidate >= to)
                break;
            const uint8_t* head = block.data() + i + static_cast<size_t>(b);
            const int32_t size = get_i32le(head + 4);
            if (size >= 0 && LeadsTo(candidate + 8 + static_cast<uint64_t>(size)) != 0) {
                swallowed_at_ = candidate;
                return true;
            }
            i += static_cast<size_t>(b) + 1;
        }
        if (n < want)
            return false;
        at += n > 16 ? n - 16 : n;
    }
    return false;
}

// Frame recognition and the resynchronisation search: which bytes are the
// head of a frame chunk, and where index records stand inside a movi list.
#include "KorvaneCore.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <wx/intl.h>

#include "ByteOrder.h"
#include "FrameIds.h"

using namespace frame_ids;

namespace {

// Which identifier start the byte at a 4-aligned offset can belong to.
enum : uint8_t { kNone = 0, kZero, kOne, kTypeFirst, kTypeSecond, kTypeEither };

struct ByteClasses
{
    uint8_t cls[256] = {};
    constexpr ByteClasses()
    {
        cls[static_cast<uint8_t>('0')] = kZero;
        cls[static_cast<uint8_t>('1')] = kOne;
        cls[static_cast<uint8_t>('d')] = kTypeFirst;
        cls[static_cast<uint8_t>('w')] = kTypeFirst;
        cls[static_cast<uint8_t>('t')] = kTypeFirst;
        cls[static_cast<uint8_t>('p')] = kTypeFirst;
        cls[static_cast<uint8_t>('s')] = kTypeFirst;
        cls[static_cast<uint8_t>('x')] = kTypeSecond;
        cls[static_cast<uint8_t>('b')] = kTypeSecond;
        cls[static_cast<uint8_t>('c')] = kTypeSecond;
        cls[static_cast<uint8_t>('_')] = kTypeEither; // "##__"
    }
};
constexpr ByteClasses kClasses;

} // namespace

bool KorvaneCore::is_frame(const uint8_t* p, bool key_recovery)
{
    if (key_recovery)
        return is_keyframe(p);
    if (!IsDigit(p[0]) || !IsDigit(p[1]))
        return false;
    // A stream number the header does not declare is a damaged id.
    if (declared_streams > 0 && StreamOf(p) >= declared_streams)
        return false;
    // Video, audio, text and subtitles, palette changes: all belong to a stream.
    if ((p[2] == 'd' && (p[3] == 'c' || p[3] == 'b')) || (p[2] == 'w' && p[3] == 'b') ||
        (p[2] == 't' && p[3] == 'x') || (p[2] == 'p' && p[3] == 'c') || (p[2] == 's' && p[3] == 'b'))
        return true;
    // The frames of a DV type-1 stream, only where the header declares one.
    return p[2] == '_' && p[3] == '_' && StreamOf(p) < declared_streams && streams[StreamOf(p)].Interleaved();
}

int32_t KorvaneCore::search_frame(const uint8_t* buffer, int32_t count, bool key_recovery)
{
    const int64_t limit = static_cast<int64_t>(count) - 16;
    const uint8_t* cls = kClasses.cls;
    int64_t i = 0;
    // Most blocks hold no candidate byte at all: look at four offsets at once.
    for (; i + 12 < limit; i += 16) {
        if ((cls[buffer[i]] | cls[buffer[i + 4]] | cls[buffer[i + 8]] | cls[buffer[i + 12]]) != 0)
            break;
    }
    for (; i < limit; i += 4) {
        switch (cls[buffer[i]]) {
        case kNone:
            continue;
        case kZero:
            if (is_frame(buffer + i, key_recovery))
                return static_cast<int32_t>(i);
            if (i > 0 && is_frame(buffer + i - 1, key_recovery))
                return static_cast<int32_t>(i - 1);
            break;
        case kOne:
            if (i > 0 && is_frame(buffer + i - 1, key_recovery))
                return static_cast<int32_t>(i - 1);
            break;
        case kTypeFirst:
            if (i > 0 && is_frame(buffer + i - 2, key_recovery))
                return static_cast<int32_t>(i - 2);
            break;
        case kTypeSecond:
            if (i > 0 && is_frame(buffer + i - 3, key_recovery))
                return static_cast<int32_t>(i - 3);
            break;
        case kTypeEither:
            if (i > 2 && is_frame(buffer + i - 3, key_recovery))
                return static_cast<int32_t>(i - 3);
            if (i > 1 && is_frame(buffer + i - 2, key_recovery))
                return static_cast<int32_t>(i - 2);
            break;
        }
        // Back to the fast skip once past the candidate.
        for (; i + 16 + 12 < limit; i += 16) {
            if ((cls[buffer[i + 4]] | cls[buffer[i + 8]] | cls[buffer[i + 12]] | cls[buffer[i + 16]]) != 0)
                break;
        }
    }
    return -1;
}

uint64_t KorvaneCore::FrameEnd(uint64_t pos, const uint8_t* head, int32_t* size)
{
    *size = get_i32le(head + 4);
    if (!is_frame(head, false) || *size < 0)
        return 0;
    // No fixed limit: an uncompressed HD picture or a high-quality JPEG passes
    // 1 MiB. A size is believed when it leads somewhere: to the head of a
    // chunk, the end of the movi list or of the file, so never past the file.
    const uint64_t claimed_end = pos + 8 + static_cast<uint64_t>(*size);
    uint64_t next = LeadsTo(claimed_end);
    if (next != 0)
        return next;
    // Else the input's own index may know the size.
    const IndexHint* hint = FindHint(pos, head);
    if (hint != nullptr && hint->size >= 0 && hint->size != *size) {
        next = LeadsTo(pos + 8 + static_cast<uint64_t>(hint->size));
        if (next != 0) {
            *size = hint->size;
            return next;
        }
    }
    // A bit flipped in the size field (a bad sector, a bad copy) hides where
    // the frame ends, also for a frame of megabytes.
    const uint64_t length = InputLength();
    int32_t mended = MendedSize(pos, head, claimed_end, &next);
    if (mended >= 0) {
        *size = mended;
        return next;
    }
    // A size that leads into damage is still right when no frame lies in the
    // bytes it claims: the damage only begins behind the chunk.
    if (mended == kClaimStands)
        return claimed_end + ((*size & 1) != 0 && claimed_end < length ? 1 : 0);
    return 0;
}

bool KorvaneCore::GoesOn(uint64_t at)
{
    const uint64_t length = InputLength();
    if (at == movi_end && at + 8 <= length)
        return true;
    uint8_t head[8];
    if (at + 8 > length || PeekChunk(at, head, sizeof head) != static_cast<long>(sizeof head) ||
        !ChunkMayStand(head, Where::kGoesOn))
        return false;
    // A frame's own size leads on; the other structure of a movi list is taken as it is.
    return !is_frame(head, false) || LeadsTo(at + 8 + static_cast<uint64_t>(get_u32le(head + 4))) != 0;
}

int32_t KorvaneCore::MendedSize(uint64_t pos, const uint8_t* head, uint64_t claimed_end, uint64_t* next)
{
    const int32_t claimed = get_i32le(head + 4);
    const uint64_t length = InputLength();
    const bool swallows = claimed_end <= length && SwallowsFrames(pos + 8, claimed_end);
    const int32_t refused = claimed_end <= length && !swallows ? kClaimStands : kNoSize;
    const int stream = StreamOf(head);
    const StreamFormat& format = streams[stream < kStreams ? stream : 0];
    // PCM chunks hold whole blocks of samples.
    const bool pcm = format.format_tag == 1 || format.format_tag == 3 || format.format_tag == 0xFFFE;
    const uint32_t block = pcm && stream < kStreams ? format.block_align : 0;
    // A larger size stays near what the stream's chunks are: bytes inserted
    // into a file (a lost piece filled with zeros or foreign data) can end
    // exactly a power of two behind a chunk, and are no frame of it.
    const uint32_t known = std::max<uint32_t>(
        std::max<uint32_t>(claimed, 0), stream < kStreams ? std::max(format.suggested_buffer, largest_chunk_[stream]) : 0);
    const uint64_t largest = 4 * static_cast<uint64_t>(known) + 65536;
    // The size one bit away that ends where a chunk stands, which goes on in
    // turn, with no frame in the bytes up to it, is the frame's.
    auto possible = [&](int32_t other) {
        const uint32_t flipped = static_cast<uint32_t>(other ^ claimed);
        return other >= 0 && pos + 8 + static_cast<uint64_t>(other) <= length && flipped != 0 &&
               (flipped & (flipped - 1)) == 0 && (block <= 1 || static_cast<uint32_t>(other) % block == 0) &&
               (other < claimed || static_cast<uint64_t>(other) <= largest);
    };
    auto fits = [&](int32_t other) {
        if (!possible(other))
            return false;
        const uint64_t end = pos + 8 + static_cast<uint64_t>(other);
        *next = LeadsTo(end);
        if (*next == 0 || !GoesOn(*next) || SwallowsFrames(pos + 8, end))
            return false;
        // Where the claim itself may stand, only a frame behind the other
        // size outweighs it: an index or list head a few bytes on may as well
        // follow stray bytes behind a whole frame.
        uint8_t behind[8];
        if (refused == kClaimStands &&
            (PeekChunk(*next, behind, sizeof behind) != static_cast<long>(sizeof behind) || !is_frame(behind, false)))
            return false;
        // Entries of an index look like frames: they are no frames to mend.
        uint8_t entry[IndexEntryLayout::kSize];
        return PeekChunk(pos, entry, sizeof entry) != static_cast<long>(sizeof entry) || !IsIndexEntry(entry, length);
    };
    // One byte less and a zero behind it is the same frame with its pad byte.
    auto padded = [&](int32_t other) {
        uint8_t last = 1;
        return (other & 1) != 0 && possible(other) &&
               PeekChunk(pos + 8 + static_cast<uint64_t>(other), &last, 1) == 1 && last == 0;
    };
    if (swallows) {
        // A larger size: the frame ends where the first frame behind it begins.
        const uint64_t first = swallowed_at_;
        if (first < pos + 9)
            return refused;
        const int64_t to_first = static_cast<int64_t>(first - pos - 8);
        if (to_first - 1 <= INT32_MAX && padded(static_cast<int32_t>(to_first - 1)) &&
            fits(static_cast<int32_t>(to_first - 1)))
            return static_cast<int32_t>(to_first - 1);
        if (to_first <= INT32_MAX && fits(static_cast<int32_t>(to_first)))
            return static_cast<int32_t>(to_first);
        // No bit away explains the head inside. Where the input's index, its
        // offsets shifted as behind the last match, names this size and a chunk
        // it lists behind the frame stands where it says, the head inside is
        // payload and the damage begins behind the frame. A stretch lost inside
        // the frame moves every chunk behind it, so that never confirms.
        return ClaimIndexed(pos, head, claimed_end) ? kClaimStands : refused;
    }
    // The claim stands where a chunk of any kind follows it (padding, or a
    // chunk the scan will refuse).
    if (refused == kClaimStands) {
        for (uint64_t at : {claimed_end + (claimed_end & 1), claimed_end}) {
            uint8_t h[8];
            if (at + 8 <= length && PeekChunk(at, h, 8) == 8 &&
                std::all_of(h, h + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; }) &&
                LeadsTo(at + 8 + get_u32le(h + 4)) != 0)
                return refused;
        }
    }
    // A smaller size (its end beyond the file, or inside its own bytes), or a larger one.
    for (int bit = 30; bit >= 0; --bit) {
        const uint64_t step = 1ull << bit;
        if (claimed_end > length ? step < claimed_end - length : step > length - claimed_end)
            continue;
        const int32_t other = claimed ^ static_cast<int32_t>(step);
        if ((other < claimed) != (claimed_end > length))
            continue;
        if (other > 0 && (other & 3) == 2 && padded(other - 1) && fits(other - 1))
            return other - 1;
        if (fits(other))
            return other;
    }
    return refused;
}

bool KorvaneCore::ClaimIndexed(uint64_t pos, const uint8_t* head, uint64_t claimed_end)
{
    const IndexHint* hint = FindHint(static_cast<uint64_t>(static_cast<int64_t>(pos) - sync_.delta), head);
    if (hint == nullptr || hint->size != get_i32le(head + 4))
        return false;
    constexpr size_t kFollowers = 4;
    const size_t n = input_index.size();
    for (size_t j = static_cast<size_t>(hint - input_index.data()) + 1, k = 0; j < n && k < kFollowers; ++j, ++k) {
        const IndexHint& f = input_index[j];
        const int64_t at = static_cast<int64_t>(f.pos) + sync_.delta;
        if (at < static_cast<int64_t>(claimed_end))
            return false; // the index puts a chunk inside the frame
        uint8_t there[8];
        if (PeekChunk(static_cast<uint64_t>(at), there, sizeof there) == static_cast<long>(sizeof there) &&
            f.id.Is(there) && get_i32le(there + 4) == f.size)
            return true;
    }
    return false;
}

bool KorvaneCore::ChunkLeadsOn(uint64_t pos, int32_t size)
{
    const uint64_t length = InputLength();
    uint64_t end = pos + 8 + static_cast<uint64_t>(size);
    end += static_cast<uint64_t>(size) & 1; // the pad byte follows an odd size, at any offset
    if (end >= length)
        return end == length || end == length + 1;
    uint8_t head[8];
    if (PeekInput(end, head, sizeof head) != static_cast<long>(sizeof head))
        return false;
    return ValidHead(head);
}

bool KorvaneCore::IsIndexEntry(const uint8_t* e, uint64_t length)
{
    if (!is_frame(e, false))
        return false;
    // Key frame, list, first and last part, no time, the H.264 marker, compressor bits.
    if ((get_u32le(e + IndexEntryLayout::kFlags) & ~0x0FFF4171u) != 0)
        return false;
    const uint64_t offset = get_u32le(e + IndexEntryLayout::kOffset);
    const uint64_t size = get_u32le(e + IndexEntryLayout::kChunkSize);
    // Offsets count from the movi list or, with some writers, from the file start.
    return size < length && (offset + 8 + size <= length || movi_start + offset + 8 + size <= length);
}

uint64_t KorvaneCore::IndexRecordsAt(uint64_t pos)
{
    const uint64_t length = InputLength();
    uint8_t block[4096];
    uint64_t records = 0;
    for (;;) {
        constexpr long kEntry = IndexEntryLayout::kSize;
        const long got = PeekInput(pos + records * kEntry, block, sizeof block);
        if (got < kEntry)
            return records;
        for (long at = 0; at + kEntry <= got; at += kEntry) {
            if (!IsIndexEntry(block + at, length))
                return records;
            ++records;
        }
        if (got < static_cast<long>(sizeof block))
            return records;
    }
}

void KorvaneCore::NoteKeyWaitEnd()
{
    if (key_wait_dropped > 0)
        MemoLogWriter(_("Info: ") + wxString::Format(_("Video frames left out while waiting for a key frame: %d\n"),
                                                     static_cast<int>(key_wait_dropped)),
                      false);
    key_wait_dropped = 0;
}

bool KorvaneCore::KeyFrameFollows(uint64_t from)
{
    // One walk ahead per stretch at most, and none over ground walked already.
    if (from >= key_ahead_from_ && from <= key_ahead_at_)
        return key_ahead_at_ != UINT64_MAX;
    const uint64_t length = InputLength();
    std::vector<uint8_t> chunk(8 + static_cast<size_t>(kKeyProbeBytes));
    key_ahead_from_ = from;
    key_ahead_at_ = UINT64_MAX;
    uint64_t at = from;
    while (at + 8 <= length) {
        uint8_t* head = chunk.data();
        if (PeekChunk(at, head, 8) != 8)
            break;
        uint64_t next = 0;
        if (is_frame(head, false)) {
            int32_t size = 0;
            next = FrameEnd(at, head, &size);
            if (next == 0)
                break;
            if (StreamOf(head) == video_stream && head[2] == 'd') {
                const size_t want = std::min<size_t>(chunk.size(), 8 + static_cast<size_t>(size));
                const long got = PeekChunk(at, head, want);
                if (got < 8)
                    break;
                std::fill(chunk.begin() + got, chunk.end(), 0);
                put_i32le(head + 4, size);
                key_window = static_cast<int32_t>(want - 8);
                const FrameFlags f = FlagsOf(head, at, size, true);
                key_window = 8;
                if (f.key || !f.key_visible) {
                    key_ahead_at_ = at;
                    return true;
                }
            }
        } else if (id_is(head, "LIST") || id_is(head, "RIFF")) {
            next = at + 12; // into the list, or the next part's
        } else if (ValidHead(head)) {
            next = LeadsTo(at + 8 + get_u32le(head + 4)); // an index, padding
            if (next == 0)
                break;
        } else {
            break;
        }
        at = next;
    }
    if (at + 8 > length)
        return false; // the end of the file, and no key frame before it
    // Damage ahead: a key frame may stand behind it, as far as this walk can tell.
    key_ahead_at_ = UINT64_MAX - 1;
    return true;
}

// Frame recognition and the resynchronisation search: which bytes are the
// head of a frame chunk, and where index records stand inside a movi list.
#include "KorvaneCore.h"

#include <cstring>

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
    // A size that leads into damage is still right when no frame lies in the
    // bytes it claims: the damage only begins behind the chunk.
    const uint64_t length = InputLength();
    if (claimed_end <= length && !SwallowsFrames(pos + 8, claimed_end))
        return claimed_end + ((*size & 1) != 0 && claimed_end < length ? 1 : 0);
    return 0;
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

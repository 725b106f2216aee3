/*
 * Walks the chunk heads of a RIFF file through a ByteSource, so that the same code serves a
 * descriptor and a block of memory. ChunkReader::Next holds the position of a walk and moves it on
 * only when it returns kChunk; after another result the same call would meet the same head again,
 * unless SkipTo goes past it. WalkToMovi trusts the chunk sizes and jumps from head to head, while
 * FindMoviList tries every byte position and so needs no intact sizes before the list.
 */
#include "Riff.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ByteOrder.h"

bool FourCC::IsText() const
{
    return std::all_of(b_, b_ + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

std::string FourCC::Text() const
{
    std::string s;
    for (uint8_t c : b_) {
        // The backslash is escaped too, so an escape cannot be confused with literal text: the
        // bytes 30 30 00 5C become 00\x00\x5C.
        if (c >= 0x20 && c <= 0x7E && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

std::ostream& operator<<(std::ostream& out, const FourCC& code)
{
    return out << '"' << code.Text() << '"';
}

long FdSource::ReadAt(uint64_t pos, uint8_t* out, size_t n) const
{
    size_t done = 0;
    // pread may deliver less than asked, so it is repeated; a result below n therefore means the
    // end of the file. An error discards what was read before it.
    while (done < n) {
        const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

long MemorySource::ReadAt(uint64_t pos, uint8_t* out, size_t n) const
{
    if (pos >= length_)
        return 0;
    const size_t m = static_cast<size_t>(std::min<uint64_t>(n, length_ - pos));
    std::memcpy(out, data_ + pos, m);
    return static_cast<long>(m);
}

ChunkReader::Step ChunkReader::Next(ChunkHead& head)
{
    head = ChunkHead();
    head.pos = pos_;
    // Compared by subtraction: no sum here can wrap.
    if (pos_ >= end_)
        return Step::kEnd;
    uint8_t b[12];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end_ - pos_, sizeof b));
    const long got = source_.ReadAt(pos_, b, want);
    if (got < 0)
        return Step::kReadError;
    if (got >= 4)
        head.id = FourCC::At(b); // a walk may still want to know what stands there
    // With 4 to 7 bytes the id is set although the result is kEnd; with 8 to 11 the head counts,
    // but has no type.
    if (got < 8)
        return Step::kEnd; // no whole head, or the source ends before its parent says
    head.size = get_u32le(b + 4);
    if (got >= 12) {
        head.type = FourCC::At(b + 8);
        head.has_type = true;
    }
    // Set before the size checks, so a caller given kBadSize or kPastEnd still sees the end the
    // head claims.
    head.end = pos_ + 8 + head.size;
    if (head.size > 0x7FFFFFFFu && sizes_ == Sizes::kSigned)
        return Step::kBadSize;
    // At least 8 bytes were read within end_, so the subtraction cannot wrap. With 20 bytes left,
    // size 12 fits and 13 is kPastEnd.
    if (head.size > end_ - pos_ - 8)
        return Step::kPastEnd;
    switch (pad_) {
    case Pad::kWord:
        pos_ = head.Padded();
        break;
    case Pad::kNone:
        pos_ = head.end;
        break;
    // For pos_ 0, size 5 and end_ 13 the next position is 13, not 14.
    case Pad::kOddSize:
        // A pad byte the parent does not hold is not stepped over.
        pos_ = std::min(head.end + (head.size & 1), end_);
        break;
    }
    return Step::kChunk;
}

bool ChunkReader::SkipTo(uint64_t pos)
{
    // Only forward, so a walk cannot loop; a position behind end_ makes Next return kEnd.
    if (pos <= pos_)
        return false;
    pos_ = pos;
    return true;
}

ChunkReader::Step FindMoviList(const ByteSource& source, uint64_t from, uint64_t end, uint8_t* block,
                               size_t block_size, ChunkHead& head)
{
    if (block_size < 12)
        return ChunkReader::Step::kEnd;
    for (uint64_t at = from; at < end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block_size, end - at));
        const long read = source.ReadAt(at, block, want);
        if (read < 0)
            return ChunkReader::Step::kReadError;
        const size_t got = static_cast<size_t>(read);
        // From here got - 11 is at least 1, so the search always advances: a full block of 4096
        // moves it by 4085.
        if (got < 12)
            break;
        for (size_t i = 0; i + 12 <= got; ++i) {
            if (FourCC("LIST").Is(block + i) && FourCC("movi").Is(block + i + 8)) {
                head = ChunkHead();
                head.id = FourCC("LIST");
                // The size is taken as found, not checked against end.
                head.size = get_u32le(block + i + 4);
                head.pos = at + i;
                head.end = head.pos + 8 + head.size;
                head.type = FourCC("movi");
                head.has_type = true;
                return ChunkReader::Step::kChunk;
            }
        }
        // The last 11 bytes are searched again with the next block: a head
        // across the boundary is found there.
        at += got - 11;
    }
    return ChunkReader::Step::kEnd;
}

ChunkReader::Step WalkToMovi(const ByteSource& source, uint64_t length, ChunkHead& head)
{
    ChunkReader walk(source, 12, length, ChunkReader::Pad::kNone);
    for (;;) {
        const ChunkReader::Step step = walk.Next(head);
        const bool movi = head.has_type && head.type == FourCC("movi");
        if (step == ChunkReader::Step::kChunk && !movi)
            continue;
        // A movi list cut off by the end of the source is still accepted, with its head filled in;
        // any other chunk that runs past it ends the walk as kEnd.
        if (step == ChunkReader::Step::kChunk || (step == ChunkReader::Step::kPastEnd && movi))
            return step;
        return step == ChunkReader::Step::kReadError ? step : ChunkReader::Step::kEnd;
    }
}

ChunkReader::Step HeadBehindFirstPart(const ByteSource& source, uint64_t length, ChunkHead& first,
                                      ChunkHead& behind, bool or_padded)
{
    behind = ChunkHead();
    ChunkReader top(source, 0, length, ChunkReader::Pad::kNone, ChunkReader::Sizes::kUnsigned);
    const ChunkReader::Step step = top.Next(first);
    if (step != ChunkReader::Step::kChunk)
        return step;
    // Only the head is wanted: whether its size fits does not matter here.
    ChunkReader(source, first.end, length, ChunkReader::Pad::kNone, ChunkReader::Sizes::kUnsigned).Next(behind);
    // Next clears behind first, so when neither place holds RIFF, the head from the second one
    // remains.
    if (or_padded && behind.id != FourCC("RIFF"))
        ChunkReader(source, first.end + 1, length, ChunkReader::Pad::kNone, ChunkReader::Sizes::kUnsigned)
            .Next(behind);
    return step;
}

// RIFF chunk heads, read through one bounded reader over a file or memory.
//
// A chunk is an identifier, a 32-bit little-endian size and that many bytes,
// followed by a pad byte when the size is odd. The reader knows where its
// parent ends: a size past that end, or one too large to be a signed 32-bit
// number, is refused before the body is touched, and a chunk it hands out
// always moves the walk forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

// A four-character code: four bytes, compared as bytes, never as a number.
class FourCC
{
public:
    constexpr FourCC() : b_{0, 0, 0, 0} {}
    // FourCC("movi"): the literal's four characters.
    constexpr FourCC(const char (&s)[5])
        : b_{static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[2]),
             static_cast<uint8_t>(s[3])}
    {
    }
    static FourCC At(const uint8_t* p)
    {
        FourCC c;
        std::memcpy(c.b_, p, 4);
        return c;
    }

    const uint8_t* data() const { return b_; }
    uint8_t operator[](size_t i) const { return b_[i]; }
    bool operator==(const FourCC& o) const { return std::memcmp(b_, o.b_, 4) == 0; }
    bool operator!=(const FourCC& o) const { return !(*this == o); }
    // True when the four bytes at p are this code.
    bool Is(const uint8_t* p) const { return std::memcmp(b_, p, 4) == 0; }
    // Printable ASCII only, as the identifiers of real chunks are.
    bool IsText() const;
    // As it reads in a log: printable bytes as they are, others as \xNN.
    std::string Text() const;

private:
    uint8_t b_[4];
};

std::ostream& operator<<(std::ostream& out, const FourCC& code);

// The head of one chunk, and where it stands.
struct ChunkHead
{
    FourCC id;
    uint32_t size = 0; // as declared
    uint64_t pos = 0;  // offset of the identifier
    uint64_t end = 0;  // behind the declared body, before any pad byte
    // The four bytes behind the head (a list's type), when they could be read.
    FourCC type;
    bool has_type = false;

    uint64_t Body() const { return pos + 8; }
    uint64_t Padded() const { return end + (end & 1); }
    bool IsList(const FourCC& list_type) const
    {
        return id == FourCC("LIST") && has_type && type == list_type;
    }
    // A RIFF part of this form type ("AVI ", "AVIX").
    bool IsRiff(const FourCC& form) const { return id == FourCC("RIFF") && has_type && type == form; }
};

// Reads at a position without moving anything: pread on a file descriptor, or
// a copy out of memory. Both return the bytes there were (fewer at the end),
// -1 on a read error.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    virtual long ReadAt(uint64_t pos, uint8_t* out, size_t n) const = 0;
};

class FdSource : public ByteSource
{
public:
    explicit FdSource(int fd) : fd_(fd) {}
    long ReadAt(uint64_t pos, uint8_t* out, size_t n) const override;

private:
    int fd_;
};

class MemorySource : public ByteSource
{
public:
    MemorySource(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    long ReadAt(uint64_t pos, uint8_t* out, size_t n) const override;

private:
    const uint8_t* data_;
    size_t length_;
};

// One walk over the chunks of a parent [begin, end).
class ChunkReader
{
public:
    enum class Step
    {
        kChunk,     // a head that fits: the walk now stands behind its chunk
        kEnd,       // no whole chunk head is left before the parent's end
        kPastEnd,   // the head reads, its size reaches past the parent's end
        kBadSize,   // the size is negative as a signed 32-bit number
        kReadError, // the source could not be read
    };
    // Odd sizes: whether the walk goes on behind the pad byte (every real
    // writer pads) or right behind the declared body. kWord pads to an even
    // position; kOddSize adds the pad byte behind every odd size wherever the
    // chunk starts, while the parent holds it, as a header held in memory is
    // walked: Pos() then is where the chunk and its padding end.
    enum class Pad
    {
        kWord,
        kNone,
        kOddSize
    };
    // Sizes past 2 GiB: refused (every chunk inside a part), or taken as
    // unsigned numbers for the RIFF parts of a file's top level, which an
    // OpenDML writer may let pass 2 GiB. Positions are 64-bit either way.
    enum class Sizes
    {
        kSigned,
        kUnsigned
    };

    ChunkReader(const ByteSource& source, uint64_t begin, uint64_t end, Pad pad = Pad::kWord,
                Sizes sizes = Sizes::kSigned)
        : source_(source), pos_(begin), end_(end), pad_(pad), sizes_(sizes)
    {
    }

    // Reads the head at the current position into `head` (also when it is
    // refused, as far as it could be read); the position moves only on kChunk.
    Step Next(ChunkHead& head);
    uint64_t Pos() const { return pos_; }
    uint64_t End() const { return end_; }
    // Moves the walk on to `pos`; never backwards or onto the same place
    // (false, and the walk stays where it is).
    bool SkipTo(uint64_t pos);

private:
    const ByteSource& source_;
    uint64_t pos_;
    uint64_t end_;
    Pad pad_;
    Sizes sizes_;
};

// The first "LIST" whose type is "movi" in [from, end), searched byte by byte
// in blocks of `block_size` bytes read into `block`. Fills `head` (pos on the
// "LIST") and returns kChunk when found, kEnd when not, kReadError.
ChunkReader::Step FindMoviList(const ByteSource& source, uint64_t from, uint64_t end, uint8_t* block,
                               size_t block_size, ChunkHead& head);

// The top-level chunk whose first four bytes say "movi", walked from the head
// behind the RIFF form type with every size taken as it is (no pad bytes).
// kChunk: found, inside the file; kPastEnd: found, its size reaching past the
// end (a download cut short); kEnd: not found (a size that fits nowhere ends
// the walk too); kReadError.
ChunkReader::Step WalkToMovi(const ByteSource& source, uint64_t length, ChunkHead& head);

// The head right behind the first top-level chunk of a file of `length` bytes
// (its first RIFF part, whose size is taken unsigned), as far as it could be
// read; with `or_padded`, the head one byte further when no "RIFF" stands
// right behind (a writer that padded an odd part). kChunk when the first chunk
// fits the file; otherwise what its head said, and `behind` stays empty.
ChunkReader::Step HeadBehindFirstPart(const ByteSource& source, uint64_t length, ChunkHead& first,
                                      ChunkHead& behind, bool or_padded = false);

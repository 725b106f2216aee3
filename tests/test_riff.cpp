// The chunk reader: four-character codes, bounded heads over memory and files,
// the movi search, and the engine's walks driven through it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AviBuilder.h"
#include "ByteOrder.h"
#include "EngineFixture.h"
#include "KorvaneCore.h"
#include "MediaTools.h"
#include "Riff.h"

using namespace avitest;

namespace {

using Step = ChunkReader::Step;

// A chunk: id, declared size, then the body bytes given (a pad byte after an
// odd body when pad is true).
void Put(Bytes& b, const char* id, uint32_t size, const Bytes& body, bool pad = true)
{
    b.insert(b.end(), id, id + 4);
    uint8_t s[4];
    put_u32le(s, size);
    b.insert(b.end(), s, s + 4);
    b.insert(b.end(), body.begin(), body.end());
    if (pad && (body.size() & 1))
        b.push_back(0);
}

Bytes Body(size_t n, uint8_t fill = 0x41)
{
    return Bytes(n, fill);
}

// Every head of a walk over [begin, end), and how it ended.
struct Walked
{
    std::vector<ChunkHead> heads;
    Step last;
    uint64_t stood; // where the walk stood when it ended
};

Walked WalkAll(const ByteSource& source, uint64_t begin, uint64_t end, ChunkReader::Pad pad = ChunkReader::Pad::kWord,
               ChunkReader::Sizes sizes = ChunkReader::Sizes::kSigned)
{
    ChunkReader reader(source, begin, end, pad, sizes);
    Walked w;
    ChunkHead h;
    while ((w.last = reader.Next(h)) == Step::kChunk)
        w.heads.push_back(h);
    w.heads.push_back(h);
    w.stood = reader.Pos();
    return w;
}

// The file-size limit of this process, lowered for the scope of a test that writes.
struct WriteLimit
{
    rlimit saved{};
    explicit WriteLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~WriteLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

} // namespace

TEST(FourCC, ComparesAsBytesAndPrintsItself)
{
    const uint8_t bytes[4] = {'m', 'o', 'v', 'i'};
    EXPECT_EQ(FourCC::At(bytes), FourCC("movi"));
    EXPECT_NE(FourCC::At(bytes), FourCC("MOVI"));
    EXPECT_NE(FourCC::At(bytes), FourCC("movj"));
    EXPECT_TRUE(FourCC("movi").Is(bytes));
    EXPECT_TRUE(FourCC("rec ").IsText());

    const uint8_t odd[4] = {'0', '0', 0x01, 0xFF};
    const FourCC code = FourCC::At(odd);
    EXPECT_FALSE(code.IsText());
    EXPECT_EQ(code.Text(), "00\\x01\\xFF");
    EXPECT_EQ(FourCC("a\\bc").Text(), "a\\x5Cbc") << "a backslash cannot be mistaken for an escape";
    std::ostringstream out;
    out << FourCC("idx1");
    EXPECT_EQ(out.str(), "\"idx1\"");
}

TEST(ChunkReader, WalksHeadsOfMemory)
{
    Bytes b;
    Put(b, "JUNK", 3, Body(3));          // odd: a pad byte follows
    Put(b, "LIST", 4, {'m', 'o', 'v', 'i'});
    Put(b, "idx1", 0, {});
    const MemorySource mem(b.data(), b.size());
    const Walked w = WalkAll(mem, 0, b.size());
    ASSERT_EQ(w.last, Step::kEnd);
    ASSERT_EQ(w.heads.size(), 4u);
    EXPECT_EQ(w.heads[0].id, FourCC("JUNK"));
    EXPECT_EQ(w.heads[0].size, 3u);
    EXPECT_EQ(w.heads[0].pos, 0u);
    EXPECT_EQ(w.heads[0].end, 11u);
    EXPECT_EQ(w.heads[0].Padded(), 12u);
    EXPECT_EQ(w.heads[1].pos, 12u);
    EXPECT_TRUE(w.heads[1].IsList("movi"));
    EXPECT_FALSE(w.heads[1].IsList("hdrl"));
    EXPECT_EQ(w.heads[2].id, FourCC("idx1"));
    EXPECT_FALSE(w.heads[2].has_type) << "nothing stands behind the last head";
    EXPECT_EQ(w.stood, b.size());
}

TEST(ChunkReader, RefusesSizesThatDoNotFitTheParent)
{
    // Each case: one chunk head with this size at 0, a parent of `parent` bytes.
    const struct
    {
        const char* name;
        uint32_t size;
        uint64_t parent;
        Step step;
    } cases[] = {
        {"fits exactly", 8, 16, Step::kChunk},
        {"one byte past the parent", 9, 16, Step::kPastEnd},
        {"far past the parent", 0x7FFFFFFF, 16, Step::kPastEnd},
        {"negative as a signed size", 0x80000000u, 16, Step::kBadSize},
        {"-8, which would stand still", 0xFFFFFFF8u, 16, Step::kBadSize},
        {"-1", 0xFFFFFFFFu, 16, Step::kBadSize},
        {"head cut short", 0, 7, Step::kEnd},
        {"no bytes at all", 0, 0, Step::kEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b;
        Put(b, "abcd", c.size, Body(8));
        const MemorySource mem(b.data(), b.size());
        ChunkReader reader(mem, 0, c.parent);
        ChunkHead h;
        EXPECT_EQ(reader.Next(h), c.step);
        if (c.step == Step::kChunk) {
            EXPECT_EQ(reader.Pos(), 16u);
        } else {
            EXPECT_EQ(reader.Pos(), 0u) << "a refused head leaves the walk where it stood";
        }
        if (c.parent >= 8) {
            EXPECT_EQ(h.size, c.size) << "the refused head is still there to report";
        }
    }
}

TEST(ChunkReader, PadModesAndSkipsOnlyForward)
{
    Bytes b;
    Put(b, "odd1", 1, Body(1), false); // no pad byte written: the next head follows at 9
    Put(b, "next", 0, {});
    const MemorySource mem(b.data(), b.size());
    const Walked plain = WalkAll(mem, 0, b.size(), ChunkReader::Pad::kNone);
    ASSERT_GE(plain.heads.size(), 2u);
    EXPECT_EQ(plain.heads[1].id, FourCC("next"));
    const Walked padded = WalkAll(mem, 0, b.size(), ChunkReader::Pad::kWord);
    ASSERT_GE(padded.heads.size(), 2u);
    EXPECT_EQ(padded.heads[1].pos, 10u);
    EXPECT_NE(padded.heads[1].id, FourCC("next"));

    ChunkReader reader(mem, 4, b.size());
    EXPECT_FALSE(reader.SkipTo(4));
    EXPECT_FALSE(reader.SkipTo(3));
    EXPECT_EQ(reader.Pos(), 4u);
    EXPECT_TRUE(reader.SkipTo(9));
    ChunkHead h;
    EXPECT_EQ(reader.Next(h), Step::kChunk);
    EXPECT_EQ(h.id, FourCC("next"));
}

TEST(ChunkReader, OddSizePadsWhereverTheChunkStarts)
{
    // A chunk of odd size at an odd offset ends at an even one: kWord goes on
    // there, kOddSize behind the pad byte the size asks for.
    Bytes b(1, 0);
    Put(b, "odd3", 3, Body(3), false);
    Put(b, "pad1", 0, {});
    Put(b, "next", 0, {});
    const MemorySource mem(b.data(), b.size());
    const struct
    {
        ChunkReader::Pad pad;
        uint64_t second;
    } cases[] = {
        {ChunkReader::Pad::kWord, 12},
        {ChunkReader::Pad::kNone, 12},
        {ChunkReader::Pad::kOddSize, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pad));
        const Walked w = WalkAll(mem, 1, b.size(), c.pad);
        ASSERT_GE(w.heads.size(), 2u);
        EXPECT_EQ(w.heads[0].id, FourCC("odd3"));
        EXPECT_EQ(w.heads[1].pos, c.second);
    }
    // The pad byte of a chunk that ends its parent lies outside it: the walk
    // stands at the parent's end, where a copy of the chunk ends, and goes no further.
    Bytes last;
    Put(last, "odd1", 1, Body(1), false);
    Put(last, "outs", 0, {});
    const MemorySource tail(last.data(), last.size());
    ChunkReader reader(tail, 0, 9, ChunkReader::Pad::kOddSize);
    ChunkHead h;
    ASSERT_EQ(reader.Next(h), Step::kChunk);
    EXPECT_EQ(reader.Pos(), 9u);
    EXPECT_EQ(reader.Next(h), Step::kEnd);
    ChunkReader padded(tail, 0, 10, ChunkReader::Pad::kOddSize);
    ASSERT_EQ(padded.Next(h), Step::kChunk);
    EXPECT_EQ(padded.Pos(), 10u) << "a pad byte inside the parent is stepped over";
}

namespace {
// A file of `length` bytes, zeros but for the blocks placed in it: RIFF parts
// past 4 GiB without the disk.
class SparseSource : public ByteSource
{
public:
    explicit SparseSource(uint64_t length) : length_(length) {}
    void Place(uint64_t at, const Bytes& bytes) { blocks_.push_back({at, bytes}); }
    long ReadAt(uint64_t pos, uint8_t* out, size_t n) const override
    {
        if (pos >= length_)
            return 0;
        const size_t m = static_cast<size_t>(std::min<uint64_t>(n, length_ - pos));
        std::memset(out, 0, m);
        for (const auto& b : blocks_) {
            for (size_t i = 0; i < b.second.size(); ++i) {
                if (b.first + i >= pos && b.first + i < pos + m)
                    out[b.first + i - pos] = b.second[i];
            }
        }
        return static_cast<long>(m);
    }

private:
    uint64_t length_;
    std::vector<std::pair<uint64_t, Bytes>> blocks_;
};

Bytes PartHead(uint32_t size, const char* form)
{
    Bytes b;
    Put(b, "RIFF", size, {});
    b.insert(b.end(), form, form + 4);
    return b;
}
} // namespace

TEST(ChunkReader, WalksRiffPartsPastFourGiB)
{
    // Three parts of an OpenDML file, the first two of almost 4 GiB each: the
    // top-level walk takes their sizes unsigned and its positions pass 4 GiB.
    const uint32_t big = 0xFFF00000u;
    const uint64_t second = 8ull + big;
    const uint64_t third = second + 8 + big;
    SparseSource file(third + 8 + 1000);
    file.Place(0, PartHead(big, "AVI "));
    file.Place(second, PartHead(big, "AVIX"));
    file.Place(third, PartHead(1000, "AVIX"));

    const Walked parts = WalkAll(file, 0, third + 8 + 1000, ChunkReader::Pad::kNone, ChunkReader::Sizes::kUnsigned);
    ASSERT_EQ(parts.heads.size(), 4u);
    EXPECT_TRUE(parts.heads[0].IsRiff("AVI "));
    EXPECT_EQ(parts.heads[1].pos, second);
    EXPECT_TRUE(parts.heads[1].IsRiff("AVIX"));
    EXPECT_EQ(parts.heads[2].pos, third);
    EXPECT_GT(parts.heads[2].pos, 0xFFFFFFFFull);
    EXPECT_EQ(parts.heads[2].end, third + 8 + 1000);
    EXPECT_EQ(parts.last, Step::kEnd);

    // Inside a part such a size is damage, and the walk stops on it.
    const Walked inside = WalkAll(file, 0, third + 8 + 1000, ChunkReader::Pad::kNone);
    EXPECT_EQ(inside.last, Step::kBadSize);
    EXPECT_EQ(inside.stood, 0u);

    // A part cut short: its size past the file is still refused.
    const Walked cut = WalkAll(file, 0, third + 500, ChunkReader::Pad::kNone, ChunkReader::Sizes::kUnsigned);
    EXPECT_EQ(cut.last, Step::kPastEnd);
    EXPECT_EQ(cut.stood, third);
}

TEST(HeadBehindFirstPart, CasesOfTheTopLevel)
{
    // Each case: the file, whether the first part fits it, and whether an
    // "AVIX" part is found behind it, right there and with its pad byte allowed.
    auto file = [](uint32_t first_size, size_t body, bool pad, const Bytes& behind) {
        Bytes b = PartHead(first_size, "AVI ");
        b.resize(b.size() + body - 4, 0x11);
        if (pad)
            b.push_back(0);
        b.insert(b.end(), behind.begin(), behind.end());
        return b;
    };
    Bytes part2 = PartHead(16, "AVIX");
    part2.resize(part2.size() + 12, 0x22);
    const Bytes part2_past = PartHead(0x7000, "AVIX");
    const Bytes part2_cut(part2.begin(), part2.begin() + 10);
    const Bytes joined = PartHead(16, "AVI ");
    const struct
    {
        const char* name;
        Bytes bytes;
        Step step;
        bool found;
        bool found_padded;
    } cases[] = {
        {"a second part", file(40, 40, false, part2), Step::kChunk, true, true},
        {"a zero size", file(0, 4, false, part2), Step::kChunk, false, false},
        {"an odd size, no pad byte", file(41, 41, false, part2), Step::kChunk, true, true},
        {"an odd size, padded", file(41, 41, true, part2), Step::kChunk, false, true},
        {"a size past the file", file(4000, 40, false, part2), Step::kPastEnd, false, false},
        {"a second part cut short", file(40, 40, false, part2_cut), Step::kChunk, false, false},
        {"a second part reaching past the file", file(40, 40, false, part2_past), Step::kChunk, true, true},
        {"another recording behind", file(40, 40, false, joined), Step::kChunk, false, false},
        {"nothing behind", file(40, 40, false, {}), Step::kChunk, false, false},
        {"a head cut short", Bytes{'R', 'I', 'F', 'F', 0}, Step::kEnd, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MemorySource mem(c.bytes.data(), c.bytes.size());
        for (bool padded : {false, true}) {
            ChunkHead first;
            ChunkHead behind;
            EXPECT_EQ(HeadBehindFirstPart(mem, c.bytes.size(), first, behind, padded), c.step);
            EXPECT_EQ(behind.IsRiff("AVIX"), padded ? c.found_padded : c.found) << padded;
            if (c.step != Step::kChunk) {
                EXPECT_EQ(behind.id, FourCC()) << "nothing is read behind a part that does not fit";
            }
        }
    }
    // A zero size leaves the first part without even a form type: the head
    // behind it stands at 8.
    Bytes zero = PartHead(0, "AVI ");
    zero.resize(8);
    zero.insert(zero.end(), part2.begin(), part2.end());
    const MemorySource mem(zero.data(), zero.size());
    ChunkHead first;
    ChunkHead behind;
    ASSERT_EQ(HeadBehindFirstPart(mem, zero.size(), first, behind), Step::kChunk);
    EXPECT_EQ(behind.pos, 8u);
    EXPECT_TRUE(behind.IsRiff("AVIX"));

    // A first part past 2 GiB, as an OpenDML writer may leave it.
    SparseSource big(0x90000000ull + 8 + 100);
    big.Place(0, PartHead(0x90000000u, "AVI "));
    big.Place(0x90000008ull, PartHead(92, "AVIX"));
    ChunkHead big_first;
    ChunkHead big_behind;
    ASSERT_EQ(HeadBehindFirstPart(big, 0x90000000ull + 8 + 100, big_first, big_behind), Step::kChunk);
    EXPECT_EQ(big_behind.pos, 0x90000008ull);
    EXPECT_TRUE(big_behind.IsRiff("AVIX"));
}

TEST(ChunkReader, AlwaysAdvancesOverRandomBytes)
{
    // Whatever the bytes say, every head handed out moves the walk on by at
    // least a head, and the walk ends inside its parent.
    std::mt19937 rng(20261221);
    for (int round = 0; round < 200; ++round) {
        Bytes b(64 + rng() % 512);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 40 : rng());
        const MemorySource mem(b.data(), b.size());
        for (uint64_t start = 0; start < 16; ++start) {
            ChunkReader reader(mem, start, b.size());
            ChunkHead h;
            uint64_t steps = 0;
            uint64_t before = reader.Pos();
            while (reader.Next(h) == Step::kChunk) {
                ASSERT_GE(reader.Pos(), before + 8);
                ASSERT_LE(h.end, b.size());
                before = reader.Pos();
                ASSERT_LE(++steps, b.size() / 8);
            }
        }
    }
}

TEST(ChunkReader, FileAndMemoryAgreeOnAnFfmpegFile)
{
    media::TempDir dir;
    const std::string path = dir.File("clip.avi");
    {
        WriteLimit limit(64 << 20);
        media::ClipSpec recipe;
        if (!media::HaveEncoder("mpeg4"))
            GTEST_SKIP() << "ffmpeg lacks mpeg4";
        ASSERT_TRUE(media::MakeClip(path, recipe));
    }
    const Bytes b = ReadFile(path);
    const MemorySource mem(b.data(), b.size());
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const FdSource file(fd);
    const Walked a = WalkAll(mem, 12, b.size());
    const Walked f = WalkAll(file, 12, b.size());
    ::close(fd);
    ASSERT_EQ(a.heads.size(), f.heads.size());
    for (size_t i = 0; i < a.heads.size(); ++i) {
        EXPECT_EQ(a.heads[i].id, f.heads[i].id) << i;
        EXPECT_EQ(a.heads[i].pos, f.heads[i].pos) << i;
        EXPECT_EQ(a.heads[i].size, f.heads[i].size) << i;
    }
    // ffmpeg's layout: the header list, padding, the movi list, the index.
    ASSERT_GE(a.heads.size(), 3u);
    EXPECT_TRUE(a.heads[0].IsList("hdrl"));
    bool movi = false;
    for (const ChunkHead& h : a.heads)
        movi = movi || h.IsList("movi");
    EXPECT_TRUE(movi);
    EXPECT_EQ(a.last, Step::kEnd);
    EXPECT_EQ(a.stood, b.size()) << "every chunk fits the file";

    ChunkHead found;
    Bytes block(4096);
    ASSERT_EQ(FindMoviList(mem, 12, b.size(), block.data(), block.size(), found), Step::kChunk);
    ChunkHead walked;
    ASSERT_EQ(WalkToMovi(mem, b.size(), walked), Step::kChunk);
    EXPECT_EQ(found.pos, walked.pos);
    EXPECT_EQ(found.end, walked.end);
}

TEST(FindMoviList, FindsAHeadAcrossEveryBlockBoundary)
{
    // The block is as small as the search allows, so the head straddles a
    // boundary at some offset of every case.
    for (size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        Bytes b(at, 'L'); // near misses: "LIST" must be whole
        Put(b, "LIST", 1234, {'m', 'o', 'v', 'i'});
        b.resize(b.size() + 5, 'x');
        const MemorySource mem(b.data(), b.size());
        for (size_t block_size : {12, 13, 16, 31}) {
            Bytes block(block_size);
            ChunkHead h;
            ASSERT_EQ(FindMoviList(mem, 0, b.size(), block.data(), block.size(), h), Step::kChunk) << block_size;
            EXPECT_EQ(h.pos, at);
            EXPECT_EQ(h.size, 1234u);
        }
    }
    Bytes none;
    Put(none, "LIST", 4, {'m', 'o', 'v', 'j'});
    const MemorySource mem(none.data(), none.size());
    Bytes block(64);
    ChunkHead h;
    EXPECT_EQ(FindMoviList(mem, 0, none.size(), block.data(), block.size(), h), Step::kEnd);
}

TEST(WalkToMovi, CasesOfTheTopLevel)
{
    AviLayout L;
    const Bytes standard = BuildAvi(TypicalAvi(3), &L);
    Bytes truncated(standard.begin(), standard.begin() + static_cast<long>(L.movi_start + 100));
    Bytes negative = standard;
    put_u32le(negative.data() + 16, 0xFFFFFFFFu); // the header list's size
    Bytes past = standard;
    put_u32le(past.data() + 16, 0x10000000u);
    const struct
    {
        const char* name;
        const Bytes& bytes;
        Step step;
    } cases[] = {
        {"standard", standard, Step::kChunk},
        {"download cut short", truncated, Step::kPastEnd},
        {"negative size before it", negative, Step::kEnd},
        {"size past the file before it", past, Step::kEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MemorySource mem(c.bytes.data(), c.bytes.size());
        ChunkHead h;
        ASSERT_EQ(WalkToMovi(mem, c.bytes.size(), h), c.step);
        if (c.step != Step::kEnd) {
            EXPECT_EQ(h.pos + 8, L.movi_start);
            EXPECT_EQ(h.end, L.movi_end);
        }
    }
}

namespace {
// A header list held in a buffer of exactly its size, so that a sanitizer
// build sees any read past it.
std::unique_ptr<uint8_t[]> Exact(const Bytes& b)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.size()]);
    std::memcpy(p.get(), b.data(), b.size());
    return p;
}
} // namespace

struct RiffWalks : EngineFixture
{
};

TEST_F(RiffWalks, HeaderListWalksStayInsideTheirBuffer)
{
    // Every size field of a real header list set to values that do not fit:
    // the stream formats and the header records are read without passing the
    // buffer, and what lies before the damaged chunk is still found.
    AviLayout L;
    AviDesc desc = TypicalAvi(2);
    desc.odml = true;
    const Bytes file = BuildAvi(desc, &L);
    const uint32_t list_size = U32At(file, 16);
    const Bytes list(file.begin() + 20, file.begin() + 20 + list_size);
    // Size fields: walk the list as the test's own reference.
    std::vector<size_t> size_fields;
    for (size_t i = 4; i + 8 <= list.size(); ++i) {
        if (FourCC::At(&list[i]).IsText() && (FourCC::At(&list[i]) == FourCC("LIST") ||
                                              FourCC::At(&list[i]) == FourCC("strh") ||
                                              FourCC::At(&list[i]) == FourCC("strf") ||
                                              FourCC::At(&list[i]) == FourCC("avih") ||
                                              FourCC::At(&list[i]) == FourCC("dmlh")))
            size_fields.push_back(i + 4);
    }
    ASSERT_GE(size_fields.size(), 6u);
    {
        const auto whole = Exact(list);
        EXPECT_EQ(engine.ReadStreamFormats(whole.get(), static_cast<int64_t>(list.size())), 2);
        EXPECT_TRUE(engine.HeaderParser(whole.get(), static_cast<int32_t>(list.size()), 20));
        EXPECT_NE(engine.main_header, nullptr);
        engine.ClearHeaderRecords();
    }
    for (size_t field : size_fields) {
        for (uint32_t size : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, static_cast<uint32_t>(list.size()), 1u}) {
            SCOPED_TRACE(testing::Message() << "size field at " << field << " = " << size);
            Bytes damaged = list;
            put_u32le(damaged.data() + field, size);
            const auto exact = Exact(damaged);
            const int streams = engine.ReadStreamFormats(exact.get(), static_cast<int64_t>(damaged.size()));
            EXPECT_LE(streams, 2);
            engine.HeaderParser(exact.get(), static_cast<int32_t>(damaged.size()), 20);
            // The main header stands before every stream list: a damaged
            // stream list does not lose it.
            if (field > L.main_header_pos - 20) {
                EXPECT_NE(engine.main_header, nullptr);
            }
            engine.ClearHeaderRecords();
        }
    }
}

TEST_F(RiffWalks, OpenDmlHeaderWalksTakeDamagedSizes)
{
    // A file of three parts with super indexes, repaired with and without
    // cutting, each size field of its header list set to values that do not
    // fit: the OpenDML walks over the header (its stream lists, the room for an
    // extended header, the rewritten header of a parted result) stay inside it.
    PartsLayout L;
    PartsDesc desc;
    desc.frames_per_part = {20, 20, 0};
    const Bytes input = BuildParts(BuildAvi(TypicalAvi(60, 5, 900, 300)), desc, &L);
    ASSERT_EQ(L.riff_pos.size(), 3u);
    ASSERT_FALSE(L.super_index_pos.empty());
    const uint32_t list_size = U32At(input, 16);
    std::vector<size_t> size_fields;
    for (size_t i = 12; i + 8 <= 20 + static_cast<size_t>(list_size); ++i) {
        const FourCC id = FourCC::At(&input[i]);
        if (id == FourCC("LIST") || id == FourCC("strh") || id == FourCC("strf") || id == FourCC("indx") ||
            id == FourCC("JUNK") || id == FourCC("avih"))
            size_fields.push_back(i + 4);
    }
    ASSERT_GE(size_fields.size(), 6u);

    WriteLimit limit(16 * input.size());
    engine.odml_part_size = input.size() / 3; // a result of several parts
    const std::string out = dir.File("out.avi");
    auto repair = [&](const Bytes& bytes, bool cut) {
        const std::string in = Put("in.avi", bytes);
        std::remove(out.c_str());
        const bool ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), true, cut, false, true);
        EXPECT_EQ(ReadFile(in), bytes) << "the input is only read";
        return ok;
    };
    // Undamaged: a result of several parts whose header names their indexes.
    ASSERT_TRUE(repair(input, true));
    const Bytes parted = ReadFile(out);
    size_t supers = 0;
    size_t riffs = 0;
    for (size_t i = 0; i + 4 <= parted.size(); ++i) {
        supers += FourCC::At(&parted[i]) == FourCC("indx") && i < L.movi_start[0] ? 1 : 0;
        riffs += FourCC::At(&parted[i]) == FourCC("RIFF") ? 1 : 0;
    }
    EXPECT_EQ(supers, L.super_index_pos.size());
    EXPECT_GE(riffs, 2u);
    ASSERT_TRUE(repair(input, false));

    for (size_t field : size_fields) {
        for (uint32_t size : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, list_size, U32At(input, field) + 1, 1u, 0u}) {
            SCOPED_TRACE(testing::Message() << "size field at " << field << " = " << size);
            Bytes damaged = input;
            put_u32le(damaged.data() + field, size);
            for (bool cut : {true, false})
                repair(damaged, cut);
        }
    }
}

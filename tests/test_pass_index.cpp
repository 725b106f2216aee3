// The index of one pass on its own: the limits an entry meets, entries kept in
// memory and written out, read back and written as a part, in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "MediaTools.h"
#include "PassIndex.h"

namespace {

const uint8_t kVideo[4] = {'0', '0', 'd', 'c'};

// Entry i as the tests add it: its number in the flags, offset and size.
void AddNumbered(PassIndex& index, uint32_t i)
{
    ASSERT_TRUE(index.Add(kVideo, i, 4 + 16 * i, 1000 + i));
}

void ExpectNumbered(const uint8_t* e, uint32_t i)
{
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e), 4), "00dc") << i;
    EXPECT_EQ(get_u32le(e + IndexEntryLayout::kFlags), i);
    EXPECT_EQ(get_u32le(e + IndexEntryLayout::kOffset), 4 + 16 * i);
    EXPECT_EQ(get_u32le(e + IndexEntryLayout::kChunkSize), 1000 + i);
}

// TMPDIR for one test, restored when the object goes.
class TempFolder
{
public:
    explicit TempFolder(const std::string& path)
    {
        if (const char* old = std::getenv("TMPDIR")) {
            old_ = old;
            had_ = true;
        }
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TempFolder()
    {
        if (had_)
            ::setenv("TMPDIR", old_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::string old_;
    bool had_ = false;
};

} // namespace

TEST(PassIndex, TheLimitsOfAnEntry)
{
    using Room = PassIndex::Room;
    constexpr uint64_t kMovi = 1000;
    constexpr uint64_t k4G = 0xFFFFFFFFu;
    // Behind a chunk of `bytes` at `at`: 8 bytes of idx1 head, the entries
    // with its own, and the slack for the padding that ends the file.
    auto end_with = [](uint64_t at, uint64_t bytes, uint64_t entries) {
        return at + bytes + 8 + 16 * (entries + 1) + PassIndex::kEndSlack;
    };
    const struct
    {
        const char* name;
        uint64_t at;
        uint64_t bytes;
        bool reach;
        bool bounded;
        uint64_t limit;
        Room room;
    } cases[] = {
        {"at the movi list", kMovi + 4, 100, true, true, k4G, Room::kFits},
        {"before the movi list", kMovi - 2, 100, true, true, k4G, Room::kBeyondReach},
        {"before it, reach not bound", kMovi - 2, 100, false, false, k4G, Room::kFits},
        {"the last offset an entry holds", kMovi + k4G, 10, true, false, k4G, Room::kFits},
        {"one past it", kMovi + k4G + 1, 10, true, false, k4G, Room::kBeyondReach},
        {"one past it, in parts", kMovi + k4G + 1, 10, false, false, k4G, Room::kFits},
        {"the index ends at the limit", 5000, 100, true, true, end_with(5000, 100, 2), Room::kFits},
        {"one byte past it", 5000, 100, true, true, end_with(5000, 100, 2) - 1, Room::kOutputFull},
        {"past it, not bound", 5000, 100, true, false, end_with(5000, 100, 2) - 1, Room::kFits},
        {"offset first, then the limit", kMovi - 2, 100, true, true, 0, Room::kBeyondReach},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassIndex index;
        ASSERT_TRUE(index.IsReady());
        index.Reset();
        AddNumbered(index, 0);
        AddNumbered(index, 1);
        PassIndex::Place p;
        p.at = c.at;
        p.bytes = c.bytes;
        p.movi_start = kMovi;
        p.reach = c.reach;
        p.bounded = c.bounded;
        p.output_limit = c.limit;
        EXPECT_EQ(index.RoomFor(p), c.room);
        EXPECT_EQ(index.Entries(), 2u) << "a limit adds nothing";
    }
}

TEST(PassIndex, EntriesBeyondTheMemoryAreWrittenOutAndComeBackInOrder)
{
    PassIndex index;
    index.Reset(64); // four entries in memory
    PassIndex::Place p;
    p.at = 4;
    for (uint32_t i = 0; i < 11; ++i) {
        ASSERT_EQ(index.RoomFor(p), PassIndex::Room::kFits) << i;
        AddNumbered(index, i);
    }
    EXPECT_EQ(index.Entries(), 11u);
    EXPECT_EQ(index.SpilledBytes(), 8u * 16) << "twice the four in memory";
    EXPECT_EQ(index.MemoryBytes(), 3u * 16);
    ExpectNumbered(index.Last(), 10);

    // Read back one by one, through a reader in any order, and as parts.
    uint8_t e[16];
    for (uint32_t i = 0; i < 11; ++i) {
        ASSERT_TRUE(index.Read(i, e)) << i;
        ExpectNumbered(e, i);
    }
    EXPECT_FALSE(index.Read(11, e));
    PassIndex::Reader reader(index);
    for (uint32_t i : {10u, 0u, 7u, 3u, 8u, 1u})
        ExpectNumbered(reader.Entry(i), i);
    EXPECT_EQ(reader.Entry(11), nullptr);

    uint8_t scratch[32]; // two entries at a time
    for (uint64_t n : {uint64_t{0}, uint64_t{16}, uint64_t{8 * 16}, uint64_t{9 * 16}, uint64_t{11 * 16},
                       uint64_t{20 * 16}}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> out;
        ASSERT_TRUE(index.WritePart(
            n,
            [&](const uint8_t* data, size_t bytes) {
                out.insert(out.end(), data, data + bytes);
                return true;
            },
            [] { return false; }, scratch, sizeof scratch));
        ASSERT_EQ(out.size(), std::min<uint64_t>(n, 11 * 16));
        for (uint32_t i = 0; i < out.size() / 16; ++i)
            ExpectNumbered(out.data() + 16 * i, i);
    }

    // A failed write, and a stop while entries written out are read back.
    EXPECT_FALSE(index.WritePart(
        11 * 16, [](const uint8_t*, size_t) { return false; }, [] { return false; }, scratch, sizeof scratch));
    EXPECT_FALSE(index.WritePart(
        11 * 16, [](const uint8_t*, size_t) { return true; }, [] { return true; }, scratch, sizeof scratch));

    // A new pass starts empty.
    index.Reset();
    EXPECT_EQ(index.Bytes(), 0u);
    EXPECT_EQ(index.Last(), nullptr);
    EXPECT_FALSE(index.Read(0, e));
    AddNumbered(index, 0);
    ASSERT_TRUE(index.Read(0, e));
    ExpectNumbered(e, 0);
}

TEST(PassIndex, EntriesThatCannotBeWrittenOutFillTheIndex)
{
    media::TempDir dir;
    const TempFolder nowhere(dir.File("missing"));
    PassIndex index;
    index.Reset(32);
    PassIndex::Place p;
    p.at = 4;
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(index.RoomFor(p), PassIndex::Room::kFits);
        AddNumbered(index, i);
    }
    EXPECT_EQ(index.RoomFor(p), PassIndex::Room::kIndexFull);
    EXPECT_EQ(index.Entries(), 2u);
    uint8_t e[16];
    ASSERT_TRUE(index.Read(1, e));
    ExpectNumbered(e, 1);
}

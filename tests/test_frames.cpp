// Frame recognition, the resynchronisation search and the copy of movi chunks
// with their index entries, on real files on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <wx/filefn.h>

#include "AviBuilder.h"
#include "ByteOrder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"

using namespace avitest;
using Copy = KorvaneCore::CopyResult;

namespace {

// Copies exactly four bytes and ends them at index 4, so the literal passed needs no more than its
// four characters. The key decisions below depend on this value: the same payload bytes are judged
// by the codec named here, so a test that asks for key frames sets it first.
void SetFourcc(KorvaneCore& engine, const char* fcc)
{
    std::memcpy(engine.fourcc, fcc, 4);
    engine.fourcc[4] = 0;
}

// Writes the four characters over what is there, without a terminator and without a range check.
// The caller has to keep at + 4 within the buffer.
void Put(Bytes& buf, size_t at, const char* id)
{
    std::memcpy(buf.data() + at, id, 4);
}

} // namespace

// --- Frame identifiers ---------------------------------------------------------

TEST(FrameTest, IdentifierTable)
{
    KorvaneCore engine;
    SetFourcc(engine, "XVID");
    // Six zeros follow each identifier: four are the size field, and the last two already belong
    // to the payload, which thus reads 00 00 01 B0 01 or 00 00 01 B6 50. The B6 50 pair shows that
    // "dc" is judged by its payload while "db" counts as key whatever follows. The literal
    // starting with B0 is split because a hex escape would otherwise swallow the "0dc" behind it
    // as further hex digits.
    const struct
    {
        const char* bytes; // identifier followed by payload bytes 0..4
        bool plain;
        bool key;
    } cases[] = {
        {"00dc\0\0\0\0\0\0\x01\xB0\x01", true, true},
        {"00dc\0\0\0\0\0\0\x01\xB6\x50", true, false},
        {"01wb\0\0\0\0\0\0\x01\xB0\x01", true, false},
        {"99db\0\0\0\0\0\0\x01\xB6\x50", true, true},
        {"0Adc\0\0\0\0\0\0\x01\xB0\x01", false, false},
        {"00pc\0\0\0\0\0\0\x01\xB0\x01", true, false}, // a palette change belongs to its stream
        {"03tx\0\0\0\0\0\0\x01\xB0\x01", true, false},
        {"ix00\0\0\0\0\0\0\x01\xB0\x01", false, false},
        {"00DC\0\0\0\0\0\0\x01\xB0\x01", false, false},
        {"\xB0" "0dc\0\0\0\0\0\0\x01\xB0\x01", false, false},
        {"00wc\0\0\0\0\0\0\x01\xB0\x01", false, false},
    };
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes);
        EXPECT_EQ(engine.is_frame(p, false), c.plain) << std::string(c.bytes, 4);
        // Asking for a key frame only narrows the answer: audio, text and palette chunks pass the
        // plain question but are refused here, so recovery at a key frame never restarts on one of
        // them.
        EXPECT_EQ(engine.is_frame(p, true), c.key) << std::string(c.bytes, 4);
    }
}

// --- search_frame ----------------------------------------------------------------

TEST(SearchFrame, ShortBuffersYieldNothing)
{
    KorvaneCore engine;
    Bytes buf(32, 0);
    Put(buf, 0, "00dc");
    for (int32_t count : {-5, 0, 4, 16})
        EXPECT_EQ(engine.search_frame(buf.data(), count, false), -1) << count;
    // 17 is the smallest count that is searched at all: the search needs more than 16 bytes from
    // the place it looks at to the end, and here that leaves offset 0 as the one candidate.
    EXPECT_EQ(engine.search_frame(buf.data(), 17, false), 0);
}

TEST(SearchFrame, AlignmentsInA64ByteBuffer)
{
    KorvaneCore engine;
    SetFourcc(engine, "XVID");
    // The search looks at every fourth byte and steps back from the character it finds to the
    // start that character implies. For "00wb" at 21 the bytes looked at are 20 and 24; 24 holds
    // the "b", the fourth character, so the start is 24 - 3 = 21. The rows vary which character
    // falls on a multiple of four, and two of them place an identifier where that character
    // implies no start, so it is passed over.
    const struct
    {
        std::vector<std::pair<size_t, const char*>> ids;
        bool key_recovery;
        int32_t expected;
    } cases[] = {
        {{{0, "00dc"}}, false, 0},
        {{{3, "01wb"}}, false, 3},  // through the "1" at 4
        {{{6, "00db"}}, false, 6},  // through the "d" at 8
        {{{9, "00dc"}}, false, 9},  // through the "c" at 12
        {{{7, "10dc"}}, false, 7},  // through the "0" at 8 as a second digit
        {{{5, "37wb"}}, false, 5},  // through the "b" at 8
        {{{8, "12dc"}}, false, -1}, // "1" at 8 is only a second digit
        {{{8, "12dc"}, {21, "00wb"}}, false, 21},
        {{{11, "02dc"}}, false, -1}, // "2" at 12 names no start
        {{{4, "00pc"}}, false, 4},
        {{{4, "00pc"}}, true, -1},
        {{{3, "01wb"}}, true, -1},
        {{{12, "00db"}}, true, 12},
        {{{20, "01wb"}, {33, "00db"}}, false, 20},
        {{{20, "01wb"}, {33, "00db"}}, true, 33},
    };
    for (const auto& c : cases) {
        // A fresh zeroed buffer for each row, so that an identifier from the row before cannot be
        // found again.
        Bytes buf(64, 0);
        for (const auto& id : c.ids)
            Put(buf, id.first, id.second);
        std::string what;
        for (const auto& id : c.ids)
            what += std::string(id.second) + "@" + std::to_string(id.first) + " ";
        EXPECT_EQ(engine.search_frame(buf.data(), 64, c.key_recovery), c.expected)
            << what << (c.key_recovery ? "key" : "");
    }
}

TEST(SearchFrame, KeyRecoveryPassesOverDeltaFrames)
{
    KorvaneCore engine;
    SetFourcc(engine, "XVID");
    Bytes buf(128, 0);
    // The two payloads differ from the third byte's successor on: B6 50 makes an XVID delta frame,
    // B0 01 a key frame. Each is placed eight bytes behind its identifier, after the size field,
    // where the key test reads it.
    const uint8_t delta[] = {0x00, 0x00, 0x01, 0xB6, 0x50};
    const uint8_t key[] = {0x00, 0x00, 0x01, 0xB0, 0x01};
    Put(buf, 10, "00dc");
    std::memcpy(buf.data() + 18, delta, 5);
    Put(buf, 50, "00dc");
    std::memcpy(buf.data() + 58, key, 5);
    EXPECT_EQ(engine.search_frame(buf.data(), 128, false), 10);
    // Both frames are reached in the same way, through the "d" at 12 and at 52, so the different
    // results come from the payload alone.
    EXPECT_EQ(engine.search_frame(buf.data(), 128, true), 50);
}

TEST(SearchFrame, EndOfAOneMegabyteBlock)
{
    KorvaneCore engine;
    const int32_t block = static_cast<int32_t>(KorvaneCore::kBlockSize);
    // The last byte looked at must lie below count - 16 = 1048560, which makes it 1048556. An
    // identifier there is found through its first "0", and one at 1048555 through its second. One
    // at 1048557 would show only through its "b" at 1048560, which is already out of bounds, so a
    // caller reading block by block has to overlap the blocks to see it.
    const struct
    {
        int32_t at;
        int32_t expected;
    } cases[] = {
        {1048556, 1048556}, {1048557, -1}, {1048558, -1}, {1048559, -1}, {1048560, -1}, {1048555, 1048555},
    };
    Bytes buf(KorvaneCore::kBlockSize, 0);
    for (const auto& c : cases) {
        // Clears the identifier of the case before, which could otherwise be the first hit.
        std::fill(buf.begin(), buf.end(), 0);
        Put(buf, static_cast<size_t>(c.at), "00wb");
        EXPECT_EQ(engine.search_frame(buf.data(), block, false), c.expected) << c.at;
    }
}

namespace {
// The search as plainly as it can be said: every fourth byte names the one start
// it could belong to.
int32_t ReferenceSearch(KorvaneCore& engine, const uint8_t* b, int32_t count, bool key)
{
    // Running only while i < count - 16 leaves at least 17 bytes from i on, more than the 13 that
    // an identifier, a size and the first five payload bytes take. With a count of 16 or less the
    // body never runs and the result is -1.
    for (int32_t i = 0; i < count - 16; i += 4) {
        const uint8_t c = b[i];
        // A "0" can be the first digit or the second. The first digit is tried before the second:
        // it needs no step back, and when it fails the same byte still gets its chance as a second
        // digit below.
        if (c == '0' && engine.is_frame(b + i, key))
            return i;
        // At offset 0 a step back would read in front of the buffer.
        if (i == 0)
            continue;
        // The distance from the character to the start of its identifier: 1 for a second digit, 2
        // for the third character, 3 for the fourth. It stays 0 for a byte that names no start,
        // and then is_frame is not asked.
        int back = 0;
        if (c == '0' || c == '1')
            back = 1;
        else if (c == 'd' || c == 'w')
            back = 2;
        else if (c == 'b' || c == 'c')
            back = 3;
        if (back && engine.is_frame(b + i - back, key))
            return i - back;
    }
    return -1;
}
} // namespace

TEST(SearchFrame, AgreesWithThePlainRuleOnRandomData)
{
    KorvaneCore engine;
    SetFourcc(engine, "XVID");
    // The fixed seed gives the same data on each run, and mt19937 is used directly with % because
    // its sequence is laid down by the standard while that of the library's distributions is not.
    // A failing round can therefore be reproduced from its number.
    std::mt19937 rng(12345);
    // Holds a zero byte in the middle, so its length has to come from sizeof, less one for the
    // terminator, and not from strlen. The first six characters are those that make up
    // identifiers, and the sparse rounds draw from these only.
    const char alphabet[] = "01dcwb23\0\x01\xB0\xB6";
    int hits = 0;
    for (int round = 0; round < 400; ++round) {
        // Counts run from 17, where a single offset is looked at, to 3016, with no regard to
        // multiples of four, so the end of the search is met at each alignment.
        const int32_t count = 17 + static_cast<int32_t>(rng() % 3000);
        // The 16 spare bytes give room for an identifier planted at count - 1, whose last three
        // characters lie behind the searched range. The count given to the search does not include
        // them.
        Bytes buf(static_cast<size_t>(count) + 16, 0);
        // Dense rounds are full of near misses, characters that point to a start which is_frame
        // then refuses. Sparse rounds are mostly 0xAA, so the search has to travel further before
        // it meets anything.
        const bool dense = round % 2 == 0;
        for (int32_t i = 0; i < count; ++i)
            buf[static_cast<size_t>(i)] = dense ? static_cast<uint8_t>(alphabet[rng() % (sizeof alphabet - 1)])
                                                : static_cast<uint8_t>(rng() % 7 == 0 ? alphabet[rng() % 6] : 0xAA);
        // A few real identifiers at random places, some far in.
        for (int k = 0; k < 2; ++k) {
            const size_t at = rng() % static_cast<size_t>(count);
            const char* ids[] = {"00dc", "01wb", "42db", "10dc"};
            std::memcpy(buf.data() + at, ids[rng() % 4], 4);
        }
        for (bool key : {false, true}) {
            const int32_t want = ReferenceSearch(engine, buf.data(), count, key);
            // Counts hits of the plain search over both key settings, up to 800 in 400 rounds.
            // Without this count the comparison could pass with -1 on both sides throughout.
            hits += want >= 0;
            ASSERT_EQ(engine.search_frame(buf.data(), count, key), want) << "round " << round << " key " << key;
        }
    }
    EXPECT_GT(hits, 200); // the rounds did exercise hits, not only misses
}

// --- frame_copy ------------------------------------------------------------------

namespace {

// One 16-byte index record taken apart. The offset is counted from the "movi" identifier and not
// from the start of the file, so the first frame behind it has offset 4.
struct Entry
{
    std::string id;
    uint32_t flags;
    uint32_t offset;
    uint32_t size;
};

// The three switches of frame_copy under a name for the failure output. With keep the result goes
// to a second file, otherwise the input file is changed in place; cut closes the gaps between
// frames; check writes nothing in either case.
struct Mode
{
    const char* name;
    bool keep;
    bool cut;
    bool check;
};

struct FrameCopyFixture : ::testing::Test
{
    media::TempDir dir;
    KorvaneCore engine;
    std::vector<std::pair<wxString, bool>> log;
    std::string in_path;
    std::string out_path;
    Bytes input;
    uint64_t length = 0;

    void SetUp() override
    {
        // Keeps the notify flag beside the text, so a test can tell a plain log line from one
        // meant to reach the user.
        engine.log_hook = [this](const wxString& t, bool n) { log.emplace_back(t, n); };
        SetFourcc(engine, "XVID");
        in_path = dir.File("in.avi");
        out_path = dir.File("out.avi");
    }

    // Writes the input and opens the files as a pass in the given mode would.
    void Open(const Bytes& bytes, const Mode& m, uint64_t movi_start)
    {
        input = bytes;
        length = bytes.size();
        WriteFile(in_path, bytes);
        engine.output_file = engine.spare_file;
        if (m.keep) {
            ASSERT_TRUE(engine.input_file->Open(in_path, "rb"));
            if (!m.check) {
                ASSERT_TRUE(engine.output_file->Open(out_path, "wb+"));
            }
        } else {
            ASSERT_TRUE(engine.input_file->Open(in_path, m.check ? "rb" : "rb+"));
            engine.output_file = engine.input_file;
        }
        engine.movi_start = static_cast<uint32_t>(movi_start);
        engine.in_pos = engine.out_pos = movi_start + 4;
        engine.pass_index.Reset();
        engine.scan_errors = 0;
        engine.frame_count[0] = engine.frame_count[1] = 0;
        engine.stream_bytes[0] = engine.stream_bytes[1] = 0;
        engine.index_full = false;
        engine.swallowed_at_ = 0; // found in the last input
        engine.list_end_ = 0;
    }

    // The scan loop of a pass, without recovery: returns the number of chunks
    // handled; stops at the first chunk not accepted.
    int Scan(const Mode& m, bool* failed = nullptr, int limit = INT_MAX)
    {
        int handled = 0;
        if (failed)
            *failed = false;
        // frame_copy moves in_pos itself, and the loop relies on that to end. What is counted are
        // accepted calls, not index entries: a list head, padding or an idx1 chunk can be accepted
        // without adding an entry.
        while (engine.in_pos < length && handled < limit) {
            // Without cutting the pass keeps the input's layout (it copies what
            // lies between the frames, pad bytes too).
            if (!m.cut)
                engine.out_pos = std::max(engine.out_pos, engine.in_pos);
            // The flag tells a refused chunk apart from the other ways out of the loop, which are
            // the end of the file, the limit, and a read or scan error noted after an accepted
            // call.
            if (engine.frame_copy(engine.in_pos, m.keep, m.cut, m.check) != Copy::kAccepted) {
                if (failed)
                    *failed = true;
                break;
            }
            ++handled;
            if (engine.input_file->Eof() || engine.scan_errors > 0)
                break;
        }
        return handled;
    }

    std::vector<Entry> Entries() const
    {
        std::vector<Entry> out;
        uint8_t p[16];
        for (uint64_t i = 0; engine.pass_index.Read(i, p); ++i)
            out.push_back({std::string(reinterpret_cast<const char*>(p), 4), get_u32le(p + 4), get_u32le(p + 8),
                           get_u32le(p + 12)});
        return out;
    }

    // Closes the files; returns what the output (or the repaired input) holds.
    Bytes Result(const Mode& m)
    {
        // Closing comes first so that buffered writes are on disk before the file is read back by
        // name. After this call the engine has no open files and a test must go through Open
        // again.
        engine.CloseFiles(false);
        return ReadFile(m.keep ? out_path : in_path);
    }

    bool Logged(const wxString& text, bool notify) const
    {
        for (const auto& l : log)
            if (l.first == text && l.second == notify)
                return true;
        return false;
    }

    // The chunk at an input offset (head and payload, without pad).
    Bytes InputChunk(size_t pos) const
    {
        // Takes the size from the saved input, so Open must have run, and the size in the file
        // must be the real one: a declared size past the end would lead the iterators out of the
        // buffer.
        const size_t size = U32At(input, pos + 4);
        return Bytes(input.begin() + pos, input.begin() + pos + 8 + size);
    }
};

// Keeps the headers of a typical file and replaces its frames. The idx1 chunk is left out by
// default, so that a scan ends right behind the last frame.
AviDesc Frames(std::vector<FrameDesc> frames, bool with_idx1 = false)
{
    AviDesc d = TypicalAvi(0);
    d.frames = std::move(frames);
    d.with_idx1 = with_idx1;
    return d;
}

// With declared left at -1 the head carries the payload's own size; another value gives a head
// that disagrees with the bytes behind it.
FrameDesc F(const char* id, Bytes payload, int64_t declared = -1)
{
    FrameDesc f;
    f.id = id;
    f.payload = std::move(payload);
    f.declared_size = declared;
    return f;
}

// Checking is not combined with cutting: a check leaves no output in which gaps could be closed.
const Mode kModes[] = {
    {"keep", true, false, false},        {"keep_cut", true, true, false},
    {"inplace_cut", false, true, false}, {"inplace", false, false, false},
    {"keep_check", true, false, true},   {"inplace_check", false, false, true},
};

} // namespace

TEST_F(FrameCopyFixture, EveryModeIndexesTheSameFramesAndWritesOnlyWhereItShould)
{
    AviLayout layout;
    // Twelve video and twelve audio chunks in turn make 24 entries. Every fifth picture is a key
    // frame, so entries 0, 10 and 20 carry the flag among the video ones.
    const Bytes bytes = BuildAvi(TypicalAvi(12, 5, 301, 400), &layout);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        log.clear();
        Open(bytes, m, layout.movi_start);
        bool failed = false;
        Scan(m, &failed);
        EXPECT_FALSE(failed);
        const std::vector<Entry> entries = Entries();
        ASSERT_EQ(entries.size(), 24u);
        uint64_t bytes_per_stream[2] = {0, 0};
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t pos = layout.frame_pos[i];
            const Entry& e = entries[i];
            EXPECT_EQ(e.id, i % 2 == 0 ? "00dc" : "01wb");
            EXPECT_EQ(e.offset, pos - layout.movi_start) << i;
            EXPECT_EQ(e.size, U32At(bytes, pos + 4)) << i;
            // Odd entries are audio and are always flagged as key. Entry 10 is picture 5, and 5 %
            // 5 = 0 makes it key; entry 2 is picture 1 and stays without the flag.
            const bool key = i % 2 == 1 || (i / 2) % 5 == 0;
            EXPECT_EQ(e.flags, key ? 0x10u : 0u) << i;
            bytes_per_stream[i % 2] += e.size;
        }
        EXPECT_EQ(engine.frame_count[0], 12);
        EXPECT_EQ(engine.frame_count[1], 12);
        EXPECT_EQ(engine.stream_bytes[0], bytes_per_stream[0]);
        EXPECT_EQ(engine.stream_bytes[1], bytes_per_stream[1]);
        EXPECT_TRUE(Logged("Info: Original index chunk found at " + std::to_string(layout.idx1_pos) + "\n", false));

        const Bytes result = Result(m);
        if (m.keep && m.check) {
            EXPECT_FALSE(wxFileExists(out_path));
        } else if (m.keep) {
            // The output is as long as the movi data reaches in the input, because each frame
            // keeps its position. Only the frames are compared: frame_copy writes neither the file
            // header in front nor the pad bytes, so those places do not hold the input's bytes.
            ASSERT_EQ(result.size(), layout.movi_end);
            for (size_t i = 0; i < entries.size(); ++i) {
                const Bytes chunk = InputChunk(layout.frame_pos[i]);
                EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), result.begin() + layout.frame_pos[i])) << i;
            }
        } else {
            EXPECT_EQ(result, bytes) << "in place, frames stay where they are";
        }
        // The output of a keep mode must be gone before keep_check runs, or the test that a check
        // creates no file would find the old one.
        if (wxFileExists(out_path))
            wxRemoveFile(out_path);
    }
}

TEST_F(FrameCopyFixture, OddOutputPositionIsPaddedByMode)
{
    AviLayout layout;
    const Bytes bytes = BuildAvi(Frames({F("00dc", Mpeg4Payload(40, true)), F("01wb", AudioPayload(6))}), &layout);
    // The second chunk is sent to an odd position inside the first one. It takes 14 bytes there
    // and ends well before b, so the source of the copy is not overwritten while it is compared.
    const size_t a = layout.frame_pos[0];
    const size_t b = layout.frame_pos[1];
    ASSERT_EQ(a % 2, 0u);
    const struct
    {
        Mode mode;
        bool padded;      // out_pos moves to even
        bool zero_written; // the pad byte is written as zero
        bool frame_written;
    } cases[] = {
        // Without cutting the result keeps the input's layout: nothing moves to even.
        {{"keep", true, false, false}, false, false, true},
        {{"keep_cut", true, true, false}, true, false, true},
        {{"inplace_cut", false, true, false}, true, true, true},
        {{"keep_check", true, false, true}, false, false, false},
        {{"inplace", false, false, false}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.name);
        Open(bytes, c.mode, layout.movi_start);
        if (c.mode.keep && !c.mode.check) {
            // The fill covers everything up to b, so the byte at a + 1 and the place of the frame
            // exist and have a known value before the call.
            const Bytes fill(b, 0xEE); // shows what the pass left unwritten
            engine.output_file->Write(fill.data(), fill.size());
        }
        engine.in_pos = b;
        engine.out_pos = a + 1;
        ASSERT_EQ(engine.frame_copy(engine.in_pos, c.mode.keep, c.mode.cut, c.mode.check), Copy::kAccepted);
        // When padding applies the frame starts one byte later, at a + 2, and its offset in the
        // index must follow, since the index has to point at the identifier and not at the pad
        // byte.
        const uint64_t at = c.padded ? a + 2 : a + 1;
        const std::vector<Entry> entries = Entries();
        ASSERT_EQ(entries.size(), 1u);
        // A check indexes the frame where it lies in the input, which it judges as it stands.
        EXPECT_EQ(entries[0].offset, (c.mode.check ? b : at) - layout.movi_start);
        // Both positions advance by head and payload, 8 + 6 = 14, in a check too, where nothing is
        // written. out_pos is bookkeeping and no proof that bytes reached the file.
        EXPECT_EQ(engine.out_pos, at + 8 + 6);
        EXPECT_EQ(engine.in_pos, b + 8 + 6);

        const Bytes result = Result(c.mode);
        if (c.mode.check)
            continue;
        // What stood at a + 1 before the pass. Cutting into a new file steps over that byte and
        // leaves it at 0xEE, while cutting in place overwrites it with zero, since old frame data
        // would otherwise remain between two chunks.
        const uint8_t before = c.mode.keep ? 0xEE : bytes[a + 1];
        if (c.padded) {
            EXPECT_EQ(result[a + 1], c.zero_written ? 0 : before);
        }
        const Bytes chunk = InputChunk(b);
        EXPECT_EQ(std::equal(chunk.begin(), chunk.end(), result.begin() + at), c.frame_written);
        if (wxFileExists(out_path))
            wxRemoveFile(out_path);
    }
}

TEST_F(FrameCopyFixture, FrameSizes)
{
    const Mode keep{"keep", true, false, false};
    const struct
    {
        int64_t payload;
        int64_t declared; // -1: the payload's size
        bool accepted;
    } cases[] = {
        {0, -1, true},
        {1, -1, true},
        {7, -1, true},
        {8, -1, true},
        {9, -1, true},
        {1048575, -1, true},
        // No fixed limit: a frame that ends inside the file where a chunk follows.
        {1048576, -1, true},
        {1244160, -1, true}, // an uncompressed PAL picture
        {3 * 1048576 + 1, -1, true},
        // A size that leads past the end of the file, or into the middle of the
        // next chunk, is not believed (one a single bit away from the true one
        // is mended, see test_damage.cpp).
        {40, 5000, false},
        {40, 46, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        log.clear();
        AviLayout layout;
        Bytes payload(static_cast<size_t>(c.payload));
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(0x80 | (i * 7)); // never an identifier
        FrameDesc frame = F("00dc", payload);
        frame.declared_size = c.declared;
        AviDesc desc = Frames({frame, F("01wb", AudioPayload(20))});
        desc.with_idx1 = false;
        const Bytes bytes = BuildAvi(desc, &layout);
        Open(bytes, keep, layout.movi_start);
        const uint64_t start = engine.in_pos;
        EXPECT_EQ(engine.frame_copy(start, true, false, false) == Copy::kAccepted, c.accepted);
        if (c.accepted) {
            ASSERT_EQ(Entries().size(), 1u);
            EXPECT_EQ(Entries()[0].size, static_cast<uint32_t>(c.payload));
            // The pad byte of an odd size is passed over.
            EXPECT_EQ(engine.in_pos, start + 8 + c.payload + (c.payload & 1));
            EXPECT_EQ(engine.out_pos, start + 8 + c.payload);
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_TRUE(Entries().empty());
            EXPECT_EQ(engine.in_pos, start + 8) << "the scan looks for frames inside the chunk";
            EXPECT_EQ(engine.out_pos, start);
        }
        const Bytes result = Result(keep);
        if (c.accepted) {
            const Bytes chunk = InputChunk(layout.frame_pos[0]);
            ASSERT_EQ(result.size(), start + chunk.size());
            EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), result.begin() + start));
        } else {
            EXPECT_EQ(result.size(), 0u);
        }
    }
}

TEST_F(FrameCopyFixture, NegativeSizeIsRefused)
{
    const Mode keep{"keep", true, false, false};
    RiffWriter w;
    const size_t riff = w.BeginList("RIFF", "AVI ");
    const size_t movi = w.BeginList("LIST", "movi");
    const size_t at = w.Pos();
    // The head declares -5 while 40 bytes follow. The size has to be judged as signed: taken as
    // unsigned it would be close to 4 GiB.
    w.ChunkDeclared("00dc", -5, Bytes(40, 0x41));
    w.EndList(movi);
    w.EndList(riff);
    // The first chunk lies 8 bytes behind the position BeginList returned, four for the list's
    // size and four for its type, so adding 4 gives the "movi" identifier that Open expects.
    Open(w.bytes, keep, movi + 4);
    EXPECT_EQ(engine.frame_copy(at, true, false, false), Copy::kDamaged);
    EXPECT_TRUE(Logged("Warning: Negative frame size detected!\n", false));
    EXPECT_EQ(engine.in_pos, at + 8);
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(Result(keep).size(), 0u);
}

TEST_F(FrameCopyFixture, OnlyARunOfRealIndexEntriesIsIndexData)
{
    const Mode keep{"keep", true, false, false};
    const uint8_t stale_id[] = {'0', '0', 'd', 'c'};
    // idx1 records met as chunks: "00dc" with flags 0x10 or 0 reads as a frame of
    // size 16 or 0, and the next record's identifier follows at offset 16.
    auto records = [](uint32_t flags, int n, uint32_t size = 100) {
        // Each record is identifier, flags, offset and size, 16 bytes in all. Read as a chunk, the
        // flags stand where a chunk has its size, which is why a record and a frame head can be
        // mistaken for each other.
        RiffWriter w;
        for (int i = 0; i < n; ++i) {
            w.Id(i % 2 ? "01wb" : "00dc");
            w.U32(flags);
            w.U32(4 + 100 * static_cast<uint32_t>(i));
            w.U32(size);
        }
        return w.bytes;
    };
    // Room behind, so that the records' offsets and sizes fit the file.
    auto then_room = [](Bytes b) {
        RiffWriter w;
        w.bytes = std::move(b);
        // With 40 records the last offset is 4 + 100 * 39 = 3904, and with its size of 100 it ends
        // at 4004, inside the 6000 bytes of padding. The records are thus believable as an index
        // of this file.
        w.Chunk("JUNK", Bytes(6000, 0));
        return w.bytes;
    };
    auto look_alike = [](bool more) {
        // Eight bytes of head and eight of payload put "00dc" exactly 16 bytes behind the start of
        // the chunk, where the identifier of a second record would be. The chunk's size of 16
        // equals the key flag 0x10, so the first 16 bytes pass for a record as well.
        Bytes p(16, 0x41);
        std::memcpy(p.data() + 8, "00dc", 4);
        RiffWriter w;
        w.Chunk("01wb", p);
        if (more)
            w.Chunk("00dc", Mpeg4Payload(40, true));
        return w.bytes;
    };
    const struct
    {
        const char* name;
        Bytes movi; // chunk bytes behind "movi"
        bool stale; // frame_buffer[16..19] holds an identifier from an earlier use
        size_t records; // index records passed over (0: none met)
        int handled;
    } cases[] = {
        {"records with key flags", then_room(records(0x10, 3)), false, 3, 0},
        {"records without flags", then_room(records(0, 40)), false, 40, 0},
        // Entries whose sizes do not fit the file are no index.
        {"records that point outside", records(0x10, 3, 1u << 30), false, 0, 1},
        // Fewer than a run: a frame of size 16 that happens to hold an identifier.
        {"two records", then_room(records(0x10, 2)), false, 0, 1},
        // A size-0 frame followed by a frame whose payload is not an identifier.
        {"size 0 then audio", [] {
             RiffWriter w;
             w.Chunk("00dc", {});
             w.Chunk("01wb", AudioPayload(24));
             return w.bytes;
         }(), true, 0, 2},
        // A size-0 frame and a last size-0 frame that ends the file 16 bytes later.
        {"size 0 at the end", [] {
             RiffWriter w;
             w.Chunk("00dc", {});
             w.Chunk("01wb", {});
             return w.bytes;
         }(), true, 0, 2},
        // A 16-byte audio chunk whose payload holds an identifier at its 8th byte.
        {"look-alike at the end", look_alike(false), false, 0, 1},
        {"look-alike then a frame", look_alike(true), false, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // A bare RIFF with a movi list: the test cares about the chunks only.
        RiffWriter w;
        const size_t riff = w.BeginList("RIFF", "AVI ");
        const size_t movi = w.BeginList("LIST", "movi");
        w.Raw(c.movi.data(), c.movi.size());
        w.EndList(movi);
        w.EndList(riff);
        Open(w.bytes, keep, movi + 4);
        // Done after Open and before the scan. A short frame fills only the beginning of the
        // buffer, and a test of bytes 16 to 19 that does not ask how much was read would take this
        // leftover for a second record.
        if (c.stale)
            std::memcpy(engine.frame_buffer + 16, stale_id, 4);
        bool failed = false;
        const int handled = Scan(keep, &failed);
        if (c.records == 0 && handled == c.handled && engine.in_pos < length) {
            // Whatever the scan stopped at lies behind the frames taken.
            EXPECT_TRUE(failed);
        }
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(Logged("Index frames detected.\n", false), c.records > 0);
        EXPECT_EQ(engine.scan_errors, 0) << "index data ends no scan";
        EXPECT_EQ(Entries().size(), static_cast<size_t>(c.handled));
        if (c.records > 0) {
            // Index data is reported as a refusal even though it is recognised, so the caller
            // looks for the next frame from in_pos. For 3 records that is 48 bytes behind the
            // first chunk position, for 40 it is 640.
            EXPECT_TRUE(failed);
            EXPECT_EQ(engine.in_pos, movi + 8 + 16 * c.records) << "the records are passed over";
        }
        // Called for closing the files only; the bytes do not matter here, but the next case opens
        // the same paths again.
        Result(keep);
    }
}

TEST_F(FrameCopyFixture, ShortLastFrameIsNotTakenForAFrame)
{
    const Mode keep{"keep", true, false, false};
    const struct
    {
        uint32_t declared;
        size_t present;
    } cases[] = {{1000, 300}, {1000, 0}, {6, 2}, {20, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        AviLayout layout;
        // The frame is built complete and the file is cut afterwards, so the frame's head and the
        // list sizes still promise the full length, as in a file whose end was lost.
        Bytes bytes = BuildAvi(Frames({F("01wb", AudioPayload(50)), F("00dc", Mpeg4Payload(c.declared, true))}),
                               &layout);
        const size_t pos = layout.frame_pos[1];
        bytes.resize(pos + 8 + c.present); // the download stopped here
        Open(bytes, keep, layout.movi_start);
        bool failed = false;
        // Only the whole audio chunk counts. The scan then stands eight bytes into the short
        // frame, behind its head, just as with a size that is not believed.
        EXPECT_EQ(Scan(keep, &failed), 1);
        EXPECT_TRUE(failed) << "a frame the file ends inside is damage for the scan to judge";
        const std::vector<Entry> entries = Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].id, "01wb");
        EXPECT_EQ(engine.in_pos, pos + 8);
        const Bytes result = Result(keep);
        // The audio chunk has an even size and ends exactly at pos, so a result of that length
        // proves that not even the head of the short frame was written.
        EXPECT_EQ(result.size(), pos) << "nothing of the short frame is written, and no zeros";
    }
}

TEST_F(FrameCopyFixture, RecListsLeadToTheirFirstFrame)
{
    // Cutting: without it the pass keeps the input's layout, list heads too.
    const Mode keep{"keep_cut", true, true, false};
    AviDesc desc = TypicalAvi(5, 2, 121, 33);
    desc.rec_lists = true;
    AviLayout layout;
    const Bytes bytes = BuildAvi(desc, &layout);
    Open(bytes, keep, layout.movi_start);
    bool failed = false;
    // The number of handled calls is not compared with the number of frames, because a list head
    // is taken in a call of its own and adds no entry.
    Scan(keep, &failed);
    EXPECT_FALSE(failed);
    const std::vector<Entry> entries = Entries();
    ASSERT_EQ(entries.size(), desc.frames.size());
    const Bytes result = Result(keep);
    // The list heads are not copied: frames follow each other in the result.
    uint64_t expected = 4;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].offset, expected) << i;
        const Bytes chunk = InputChunk(layout.frame_pos[i]);
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), result.begin() + layout.movi_start + expected)) << i;
        // Rounds up to even, as cutting does: a chunk of 41 bytes takes 42, and the next offset
        // counts from there. Without the rounding the offsets would drift by one behind each odd
        // chunk.
        expected += (chunk.size() + 1) & ~size_t{1};
    }
}

TEST_F(FrameCopyFixture, ListHeadsWithDamagedSizes)
{
    const Mode keep{"keep", true, false, false};
    // An advance of 12 passes "LIST", the size and the type; without a type it is 8. It grows by
    // 14 when a padding chunk of 8 + 6 bytes stands before the first frame, and in_pos then lies
    // on that frame. If no frame is found inside, the step stays at 12 and the content is left to
    // the next calls. The declared size is never used as the step.
    const struct
    {
        const char* name;
        int32_t size;
        Bytes content;     // bytes behind the size field
        int64_t advance;   // in_pos moves by this
    } cases[] = {
        {"negative", -100, Bytes{'r', 'e', 'c', ' '}, 12},
        {"larger than the buffer", 0x7FFFFFF0, Bytes{'r', 'e', 'c', ' '}, 12},
        {"no frame inside", 4 + 8 + 6, Bytes{'r', 'e', 'c', ' ', 'J', 'U', 'N', 'K', 6, 0, 0, 0, 1, 2, 3, 4, 5, 6}, 12},
        {"no type", 0, Bytes{}, 8},
        {"frame inside", 4 + 16, Bytes{'r', 'e', 'c', ' ', '0', '0', 'w', 'b', 8, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, 12},
        {"frame not at the start", 4 + 40, [] {
             Bytes b{'r', 'e', 'c', ' '};
             RiffWriter w;
             w.Chunk("JUNK", Bytes(6, 0));
             w.Chunk("01wb", Bytes(18, 0x55));
             b.insert(b.end(), w.bytes.begin(), w.bytes.end());
             return b;
         }(), 12 + 14},
        // A list cut short by the end of the file still leads to its frame, and
        // the end of the file is left for the next read to find.
        {"cut short", 5000, Bytes{'r', 'e', 'c', ' ', 'J', 'U', 'N', 'K', 6, 0, 0, 0, 1, 2, 3, 4, 5, 6,
                                   '0', '1', 'w', 'b', 8, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, 12 + 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RiffWriter w;
        const size_t riff = w.BeginList("RIFF", "AVI ");
        const size_t movi = w.BeginList("LIST", "movi");
        const size_t list = w.Pos();
        w.Id("LIST");
        w.I32(c.size);
        w.Raw(c.content.data(), c.content.size());
        // Bytes behind the content keep it from ending the file at once, and in the row without a
        // type they make sure that what follows the size field is not one.
        w.Zeros(64);
        w.EndList(movi);
        w.EndList(riff);
        Open(w.bytes, keep, movi + 4);
        EXPECT_EQ(engine.frame_copy(list, true, false, false), Copy::kAccepted);
        EXPECT_EQ(engine.in_pos, list + c.advance);
        // A list head moves only in_pos. When cutting, this is what makes the heads vanish from
        // the result, since the next frame is written where the head would have gone.
        EXPECT_EQ(engine.out_pos, list);
        EXPECT_TRUE(Entries().empty());
        // Scan stops as soon as this flag is set, even after an accepted call. A look ahead that
        // hit the end and left the flag on would lose the frame it had just found.
        EXPECT_FALSE(engine.input_file->Eof());
        Result(keep);
    }
}

TEST_F(FrameCopyFixture, Idx1IsPassedAndOpenDmlPartContinuesInTheSameCall)
{
    // Cutting joins the parts: without it the pass keeps each part's head.
    const Mode keep{"keep_cut", true, true, false};
    AviDesc desc = TypicalAvi(3, 2, 200, 50);
    desc.with_idx1 = true;
    // The extension has two pictures and one audio chunk. The 77-byte picture needs a pad byte,
    // which tests both the step of in_pos and the offsets of the frames behind it.
    desc.avix_frames = {F("00dc", Mpeg4Payload(77, true)), F("01wb", AudioPayload(50)),
                        F("00dc", Mpeg4Payload(90, false))};
    AviLayout layout;
    const Bytes bytes = BuildAvi(desc, &layout);
    Open(bytes, keep, layout.movi_start);
    // The limit stops the scan after the three pictures and three audio chunks of the first part,
    // so the call that meets idx1 can be looked at alone.
    ASSERT_EQ(Scan(keep, nullptr, 6), 6);
    ASSERT_EQ(engine.in_pos, layout.idx1_pos);
    // The idx1 step: passed over, then the first frame of the extension in this call.
    ASSERT_EQ(engine.frame_copy(engine.in_pos, true, true, false), Copy::kAccepted);
    EXPECT_TRUE(Logged("Info: Original index chunk found at " + std::to_string(layout.idx1_pos) + "\n", false));
    // One entry more than before: the same call that passed idx1 and the heads of the second part
    // also took a frame. A caller cannot assume that an accepted call covers just the chunk at the
    // position it gave.
    EXPECT_EQ(Entries().size(), 7u);
    EXPECT_EQ(engine.in_pos, layout.frame_pos[6] + 8 + 78); // behind its pad byte
    Scan(keep);
    const std::vector<Entry> entries = Entries();
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_EQ(engine.frame_count[0], 5);
    EXPECT_EQ(engine.frame_count[1], 4);
    const Bytes result = Result(keep);
    // The extension's frames join the first movi list, behind its last frame.
    uint64_t expected = layout.movi_end - layout.movi_start;
    for (size_t i = 6; i < 9; ++i) {
        EXPECT_EQ(entries[i].offset, expected) << i;
        const Bytes chunk = InputChunk(layout.frame_pos[i]);
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), result.begin() + layout.movi_start + expected)) << i;
        expected += (chunk.size() + 1) & ~size_t{1};
    }
}

TEST_F(FrameCopyFixture, IndexChunksWithSizesThatDoNotAdvance)
{
    const Mode keep{"keep", true, false, false};
    // The step is 8 + size and has to be positive. A size of -4 still gives 4 and is taken; -8
    // gives 0 and would have the scan read the same chunk forever, so it is refused with in_pos
    // unchanged. Refusal comes before the log line, so these rows log nothing.
    const struct
    {
        const char* id;
        int32_t size;
        bool accepted;
        int64_t advance;
        const char* info; // start of the logged line
    } cases[] = {
        {"idx1", 32, true, 40, "Info: Original index chunk found at "},
        {"idx1", -4, true, 4, "Info: Original index chunk found at "},
        {"idx1", -8, false, 0, nullptr},
        {"idx1", -1000, false, 0, nullptr},
        {"ix00", 24, true, 32, "Info: Standard index chunk found at "},
        {"ix01", -8, false, 0, nullptr},
        {"ix01", -9, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.size));
        log.clear();
        RiffWriter w;
        const size_t riff = w.BeginList("RIFF", "AVI ");
        const size_t movi = w.BeginList("LIST", "movi");
        const size_t at = w.Pos();
        w.Id(c.id);
        w.I32(c.size);
        w.Zeros(100);
        w.EndList(movi);
        w.EndList(riff);
        Open(w.bytes, keep, movi + 4);
        EXPECT_EQ(engine.frame_copy(at, true, false, false) == Copy::kAccepted, c.accepted);
        EXPECT_EQ(engine.in_pos, at + c.advance);
        if (c.info) {
            EXPECT_TRUE(Logged(wxString(c.info) + std::to_string(at) + "\n", false));
        } else {
            EXPECT_TRUE(log.empty());
        }
        EXPECT_TRUE(engine.input_file->IsOpened()) << "a short read behind an index is no failure";
        Result(keep);
    }
}

TEST_F(FrameCopyFixture, AFullIndexBufferIsWrittenOutAndTheIndexGrows)
{
    const Mode keep{"keep", true, false, false};
    AviLayout layout;
    const Bytes bytes = BuildAvi(TypicalAvi(3, 1, 100, 60), &layout);
    Open(bytes, keep, layout.movi_start);
    engine.pass_index.Reset();
    // Room for exactly one more entry in the buffer.
    const size_t before = KorvaneCore::kIndexBufferSize - 16;
    const uint8_t marked[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    for (size_t i = 0; i < before / 16; ++i)
        ASSERT_TRUE(engine.pass_index.Add(marked, 0xABABABABu, 0xABABABABu, 0xABABABABu));
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(engine.frame_copy(engine.in_pos, true, false, false), Copy::kAccepted) << frame;
        EXPECT_FALSE(engine.index_full);
    }
    EXPECT_EQ(engine.pass_index.Bytes(), before + 3 * 16);
    EXPECT_EQ(engine.frame_count[0], 2);
    EXPECT_EQ(engine.frame_count[1], 1);
    EXPECT_EQ(engine.pass_index.MemoryBytes(), 32u) << "two entries behind the ones written out";
    // The whole index comes back in order: the old entries, then the three new.
    ASSERT_TRUE(engine.output_file->Seek(0));
    ASSERT_TRUE(engine.WriteIndexPart(engine.pass_index.Bytes()));
    // Then the first part of it behind (an idx1 of the first RIFF part): the
    // entries written out and the first one still in memory.
    ASSERT_TRUE(engine.WriteIndexPart(before + 16));
    const Bytes both = Result(keep);
    ASSERT_EQ(both.size(), 2 * before + 4 * 16);
    EXPECT_TRUE(std::equal(both.begin(), both.begin() + static_cast<long>(before + 16),
                           both.begin() + static_cast<long>(before + 3 * 16)));
    const Bytes result(both.begin(), both.begin() + static_cast<long>(before + 3 * 16));
    EXPECT_TRUE(std::all_of(result.begin(), result.begin() + static_cast<long>(before),
                            [](uint8_t b) { return b == 0xAB; }));
    const char* ids[] = {"00dc", "01wb", "00dc"};
    for (int i = 0; i < 3; ++i) {
        const size_t at = before + 16 * static_cast<size_t>(i);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&result[at]), 4), ids[i]);
        EXPECT_EQ(get_u32le(&result[at + 8]) + layout.movi_start, layout.frame_pos[static_cast<size_t>(i)]);
    }
    engine.pass_index.Reset();
    EXPECT_EQ(engine.pass_index.Bytes(), 0u);
}

TEST_F(FrameCopyFixture, PositionsBeyondFourGigabytes)
{
    // A sparse input with one frame 4 GiB into the file.
    const uint64_t far = (uint64_t{1} << 32) + 100;
    const std::string path = dir.File("big.avi");
    {
        RiffWriter w;
        w.Chunk("00dc", Mpeg4Payload(30, true));
        w.Chunk("01wb", AudioPayload(30));
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseeko(f, static_cast<off_t>(far), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(w.bytes.data(), 1, w.bytes.size(), f), w.bytes.size());
        std::fclose(f);
    }
    const uint32_t movi_start = 1000;
    const struct
    {
        uint64_t out_offset; // out_pos - movi_start
        bool accepted;
        bool next_accepted; // the chunk behind it, 38 bytes further out
    } cases[] = {{4, true, true},
                 {0xFFFFFFF0u - 38, true, true},
                 {0xFFFFFFF0u, true, false},
                 {uint64_t{1} << 32, false, false},
                 {(uint64_t{1} << 32) + 8, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_offset);
        log.clear();
        // In place without cutting (nothing is written): a repair's index
        // cannot reach that far. A check reads on (test_odml_big).
        ASSERT_TRUE(engine.input_file->Open(path, "rb"));
        engine.output_file = engine.input_file;
        engine.movi_start = movi_start;
        engine.in_pos = far;
        engine.out_pos = movi_start + c.out_offset;
        engine.pass_index.Reset();
        engine.index_full = false;
        EXPECT_EQ(engine.frame_copy(far, false, false, false) == Copy::kAccepted, c.accepted);
        EXPECT_EQ(engine.index_full, !c.accepted);
        if (c.accepted) {
            ASSERT_EQ(Entries().size(), 1u);
            EXPECT_EQ(Entries()[0].offset, static_cast<uint32_t>(c.out_offset));
            EXPECT_EQ(Entries()[0].flags, 0x10u);
            EXPECT_EQ(engine.in_pos, far + 38);
            // The next chunk is read from beyond 4 GiB as well.
            EXPECT_EQ(engine.frame_copy(engine.in_pos, false, false, false) == Copy::kAccepted, c.next_accepted);
            EXPECT_EQ(Entries().size(), c.next_accepted ? 2u : 1u);
            EXPECT_EQ(engine.index_full, !c.next_accepted);
        } else {
            EXPECT_TRUE(Entries().empty());
            ASSERT_EQ(log.size(), 1u);
            EXPECT_TRUE(log[0].second);
            EXPECT_TRUE(log[0].first.StartsWith("Error: "));
        }
        engine.CloseFiles(false);
    }
}

TEST_F(FrameCopyFixture, FlagsByTypeAndCodec)
{
    const Mode check{"keep_check", true, false, true};
    // In the H.264 row the first and third frames have the same payload but get 0x10 and 0, so
    // position decides for the first. The bytes 0x01 and 0x06 behind the start code, in its
    // four-byte and three-byte form, give 0x4000. In the AVC1 row audio comes first and the
    // picture is still key, so it is the first picture that counts and not the first chunk. For
    // XVID a delta payload is key under "db".
    const struct
    {
        const char* fourcc;
        std::vector<FrameDesc> frames;
        std::vector<uint32_t> flags;
    } cases[] = {
        // The first H.264 frame is key even without a parameter set in front.
        {"H264",
         {F("00dc", {0, 0, 0, 1, 0x41, 9, 9, 9}), F("00dc", {0, 0, 0, 1, 0x67, 9, 9, 9}),
          F("00dc", {0, 0, 0, 1, 0x41, 9, 9, 9}), F("00dc", {0, 0, 0, 1, 0x01, 9, 9, 9}),
          F("00dc", {0, 0, 1, 0x06, 0x41, 9, 9, 9}), F("01wb", {1, 2, 3, 4})},
         {0x10, 0x10, 0, 0x4000, 0x4000, 0x10}},
        {"AVC1", {F("01wb", {1, 2}), F("00dc", {0, 0, 0, 1, 0x41, 9})}, {0x10, 0x10}},
        {"XVID",
         {F("00dc", Mpeg4Payload(20, false)), F("00dc", Mpeg4Payload(20, true)), F("00db", Mpeg4Payload(20, false)),
          F("01wb", AudioPayload(20))},
         {0, 0x10, 0x10, 0x10}},
        {"MJPG", {F("00dc", {1, 2, 3}), F("00dc", {4, 5, 6})}, {0x10, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fourcc);
        AviLayout layout;
        const Bytes bytes = BuildAvi(Frames(c.frames), &layout);
        Open(bytes, check, layout.movi_start);
        // Set after Open, which leaves the codec alone, and before the scan, since the flags are
        // worked out while the frames are read.
        SetFourcc(engine, c.fourcc);
        Scan(check);
        const std::vector<Entry> entries = Entries();
        ASSERT_EQ(entries.size(), c.flags.size());
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].flags, c.flags[i]) << i;
        engine.CloseFiles(false);
    }
    SetFourcc(engine, "XVID");
}

TEST_F(FrameCopyFixture, HigherStreamNumbersAreIndexedButNotCounted)
{
    const Mode keep{"keep", true, false, false};
    AviLayout layout;
    const Bytes bytes = BuildAvi(
        Frames({F("00dc", Mpeg4Payload(30, true)), F("02wb", AudioPayload(44)), F("99dc", Mpeg4Payload(12, true)),
                F("01wb", AudioPayload(10))}),
        &layout);
    Open(bytes, keep, layout.movi_start);
    // Four accepted calls for four chunks: a stream number above 1 is no reason to refuse a frame,
    // and its entry keeps the identifier as found.
    EXPECT_EQ(Scan(keep), 4);
    const std::vector<Entry> entries = Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].id, "02wb");
    EXPECT_EQ(entries[2].id, "99dc");
    EXPECT_EQ(entries[2].offset, layout.frame_pos[2] - layout.movi_start);
    EXPECT_EQ(engine.frame_count[0], 1);
    EXPECT_EQ(engine.frame_count[1], 1);
    // The 12 bytes of stream 99 are in neither sum. The counters serve streams 0 and 1 only, so a
    // stream number taken from the file must be tested before it is used as an index.
    EXPECT_EQ(engine.stream_bytes[0], 30u);
    EXPECT_EQ(engine.stream_bytes[1], 10u);
    const Bytes result = Result(keep);
    const Bytes chunk = InputChunk(layout.frame_pos[2]);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), result.begin() + layout.frame_pos[2]));
}

TEST_F(FrameCopyFixture, UnknownChunksAndRecTypes)
{
    const Mode keep{"keep", true, false, false};
    RiffWriter w;
    const size_t riff = w.BeginList("RIFF", "AVI ");
    const size_t movi = w.BeginList("LIST", "movi");
    const size_t rec = w.Pos();
    // The type stands here without "LIST" and a size in front, so only its four bytes are passed
    // and in_pos lands on the padding chunk right behind it.
    w.Id("rec ");
    const size_t junk = w.Pos();
    w.Chunk("JUNK", Bytes(8, 0));
    const size_t unknown = w.Pos();
    w.Chunk("IDIT", Bytes(8, 0));
    w.EndList(movi);
    w.EndList(riff);
    Open(w.bytes, keep, movi + 4);
    EXPECT_EQ(engine.frame_copy(rec, true, false, false), Copy::kAccepted);
    EXPECT_EQ(engine.in_pos, junk);
    // Padding is passed over; anything else unknown is refused where it stands.
    EXPECT_EQ(engine.frame_copy(junk, true, false, false), Copy::kAccepted);
    EXPECT_EQ(engine.in_pos, unknown);
    EXPECT_EQ(engine.frame_copy(unknown, true, false, false), Copy::kDamaged);
    // Unlike a frame with a size that is not believed, an unknown chunk leaves in_pos untouched.
    // Calling again with the same position would give the same answer, so it is up to the caller
    // to move on.
    EXPECT_EQ(engine.in_pos, unknown);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(engine.scan_errors, 0);
    Result(keep);
}

// The one rule of which chunk may stand where: the walk behind a chunk, the
// look for structure behind a mended size, a list's first child, the tail of
// the movi list and the look-ahead behind a stretch ask the same function.
TEST(ChunkRule, WhichChunkMayStandWhere)
{
    using Where = KorvaneCore::Where;
    KorvaneCore engine;
    const struct
    {
        const char* id;
        int32_t size;
        bool behind, goes_on, first_in_list, movi_tail, ahead;
    } cases[] = {
        {"00dc", 100, true, true, true, false, true},
        {"01wb", 0, true, true, true, false, true},
        {"00dc", -4, false, false, true, false, false}, // a size no file holds
        {"LIST", 100, true, true, true, false, true},
        {"RIFF", 100, true, true, false, false, false},
        {"idx1", 100, true, true, true, false, false},
        {"JUNK", 100, true, false, false, true, true},
        {"ix00", 100, true, true, true, true, false},
        {"ixab", 100, false, false, true, false, false}, // "ix" alone: only where a list's head shows it
        {"strh", 100, false, false, false, false, false},
        {"0Xdc", 100, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.size));
        uint8_t head[8];
        std::memcpy(head, c.id, 4);
        put_i32le(head + 4, c.size);
        EXPECT_EQ(engine.ChunkMayStand(head, Where::kBehindChunk), c.behind);
        EXPECT_EQ(engine.ValidHead(head), c.behind);
        EXPECT_EQ(engine.ChunkMayStand(head, Where::kGoesOn), c.goes_on);
        EXPECT_EQ(engine.ChunkMayStand(head, Where::kFirstInList), c.first_in_list);
        EXPECT_EQ(engine.ChunkMayStand(head, Where::kMoviTail), c.movi_tail);
        EXPECT_EQ(engine.ChunkMayStand(head, Where::kAhead), c.ahead);
    }
}

// Cutting files to length and stripping the index behind the movi list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AviBuilder.h"
#include "EngineFixture.h"
#include "ByteOrder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"

using namespace avitest;

namespace {

// End of the movi list, found by the test's own walk of the top-level chunks.
size_t MoviEnd(const Bytes& b)
{
    // Byte 12 is the first chunk, behind the RIFF id, its size and the form type. The loop needs
    // 12 readable bytes because it looks at a chunk's id, its size and, for a list, the list type
    // behind them.
    size_t pos = 12;
    while (pos + 12 <= b.size()) {
        const uint32_t size = U32At(b, pos + 4);
        // The list type counts as part of the list's size, so the end lies at pos + 8 + size: a
        // list head at 200 with size 1000 ends at 1208.
        if (std::memcmp(&b[pos], "LIST", 4) == 0 && std::memcmp(&b[pos + 8], "movi", 4) == 0)
            return pos + 8 + size;
        // A chunk of odd size is followed by a pad byte that its size leaves out. Size 7 moves the
        // walk on by 8 + 7 + 1 = 16.
        pos += 8 + size + (size & 1);
    }
    // A list that is found ends behind byte 12, so 0 is free to mean "no movi list"; callers
    // assert that the result is greater than 0.
    return 0;
}

// Adds nothing to EngineFixture. GoogleTest names a suite after its fixture, so the separate type
// gives these tests a suite of their own.
struct StripFixture : EngineFixture
{
};

// Overwrites four bytes in place, lowest byte first as RIFF stores numbers: 0x7FFFFFF0 becomes F0
// FF FF 7F. A position outside the buffer throws through at(); the buffer never grows.
void SetU32(Bytes& b, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(pos + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Takes the length without reading the content, which matters for the sparse files of several GiB
// below. It throws when the file does not exist.
uint64_t FileSize(const std::string& path)
{
    return std::filesystem::file_size(path);
}

// Frames of `built` (at the layout's positions) that `after` still holds
// byte for byte, chunk head and payload.
size_t FramesHeld(const Bytes& after, const Bytes& built, const AviLayout& L)
{
    // A frame counts when it stands at its old position, so one that survived but moved is missed
    // on purpose. Callers compare the result with the number of frames built.
    size_t n = 0;
    for (const size_t pos : L.frame_pos) {
        // The frame's length comes from `built`, because `after` may be cut inside this very
        // frame. The pad byte of an odd frame is not included.
        const size_t end = pos + 8 + U32At(built, pos + 4);
        const auto from = built.begin() + static_cast<long>(pos);
        // The length test must stay first: it keeps std::equal from reading past the end of a
        // shortened `after`.
        if (end <= after.size() && std::equal(from, built.begin() + static_cast<long>(end),
                                              after.begin() + static_cast<long>(pos)))
            ++n;
    }
    return n;
}

// Logged texts are compared whole, line break included. The tests expect this one where no usable
// end of a movi list is found, and the next one where the list is intact but no index follows it.
const char kNoIdx1Found[] = "Error: Input's idx1 section not found!\n";
const char kNothingToStrip[] = "Error: No index stands behind the movi list: there is nothing to strip.\n";
// The refusal of a movi size that ends the list before its last frame, at byte `end`.
std::string ShortMovi(size_t end)
{
    return "Error: The movi list's size makes it end at byte " + std::to_string(end) +
           ", before its last frame: the file is left as it is. A repair mends the size.\n";
}

} // namespace

// Runs Strip on a file from a real muxer. MoviEnd supplies the expected cut independently of the
// engine's own walk.
TEST_F(StripFixture, FfmpegFileIsCutAtTheEndOfItsMovi)
{
    if (!media::HaveEncoder("mpeg4"))
        GTEST_SKIP() << "ffmpeg lacks mpeg4";
    media::ClipSpec recipe;
    recipe.acodec = media::HaveEncoder("libmp3lame") ? "libmp3lame" : "pcm_s16le";
    const std::string path = dir.File("clip.avi");
    ASSERT_TRUE(media::MakeClip(path, recipe));
    const Bytes before = ReadFile(path);
    const size_t end = MoviEnd(before);
    ASSERT_GT(end, 0u);
    // Without something behind the movi list the cut would change nothing, and the length check
    // below would pass without proving a thing.
    ASSERT_LT(end, before.size()) << "ffmpeg writes an idx1 behind the movi list";
    // Counted now, since Strip changes the file in place and the first state is gone afterwards.
    const size_t packets_before = media::Probe(path).size();

    EXPECT_TRUE(engine.Strip(wxString::FromUTF8(path)));
    const Bytes after = ReadFile(path);
    ASSERT_EQ(after.size(), end);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
    EXPECT_EQ(U32At(after, 4), U32At(before, 4)) << "the RIFF size is left as it was";
    // Strip must let go of its input when it is done; the other Strip tests check the same after a
    // refusal too.
    EXPECT_FALSE(engine.input_file->IsOpened());

    std::string out;
    EXPECT_EQ(media::Run("ffprobe -v error -show_entries format=nb_streams -of csv=p=0 " + media::Quote(path), &out),
              0);
    EXPECT_EQ(media::Probe(path).size(), packets_before) << "every packet is still found without the index";
}

// Feeds Strip small variants of one built file, most of them with a single field changed, and
// checks the result, the length left and the one text logged for each.
TEST_F(StripFixture, CasesOfTheWalk)
{
    AviLayout L;
    const Bytes standard = BuildAvi(TypicalAvi(5), &L);
    AviDesc no_index_desc = TypicalAvi(5);
    no_index_desc.with_idx1 = false;
    const Bytes no_index = BuildAvi(no_index_desc);
    Bytes not_riff = standard;
    std::memcpy(not_riff.data(), "GARBAGE!GARBAGE!", 16); // the walk starts at 16 anyway
    // movi_start is the position of the list type "movi"; the "LIST" id stands 8 bytes before it
    // and the size 4 bytes before it. Cutting at movi_start - 8 therefore drops the list with its
    // head.
    const Bytes no_movi(standard.begin(), standard.begin() + static_cast<long>(L.movi_start - 8));
    AviDesc junk_desc = TypicalAvi(5);
    junk_desc.junk_before_movi = true;
    Bytes minus8 = BuildAvi(junk_desc);
    // The first chunk has its size at 16 and its payload at 20, so the chunk behind it starts at
    // 20 plus that size. The assert below confirms that it is the JUNK chunk.
    const size_t junk = 20 + U32At(minus8, 16);
    ASSERT_EQ(std::memcmp(&minus8[junk], "JUNK", 4), 0);
    // Stored as 0xFFFFFFF8. Adding the 8 bytes of the head in 32 bits gives 0, so a walk that
    // wrapped around would stand on this chunk for ever.
    SetU32(minus8, junk + 4, static_cast<uint32_t>(-8));
    Bytes minus100 = minus8;
    // Here a wrapped step would be -92, sending the walk back to bytes it has already passed.
    SetU32(minus100, junk + 4, static_cast<uint32_t>(-100));
    Bytes minus1 = minus8;
    // An odd size also takes a pad byte: 0xFFFFFFFF + 8 + 1 wraps to 8, a plausible step that
    // lands just behind the chunk's head.
    SetU32(minus1, junk + 4, static_cast<uint32_t>(-1));
    Bytes minus7 = minus8;
    // With head and pad byte this wraps to 2, a small step forward into the middle of the chunk's
    // own head.
    SetU32(minus7, junk + 4, static_cast<uint32_t>(-7));
    // A recording stopped while it was written: its movi size was never set.
    auto movi_size = [&](uint32_t size) {
        // Works on a copy of the file without an index, using positions from the layout of the
        // standard one. That relies on both having the same bytes up to the movi list.
        Bytes b = no_index;
        SetU32(b, L.movi_start - 4, size);
        return b;
    };
    // A download cut short inside the movi list: no index behind it to remove.
    const Bytes truncated(standard.begin(), standard.begin() + static_cast<long>(L.movi_start + 100));
    const std::string text = "This is a plain text file, not a video at all.\n";
    const Bytes plain(text.begin(), text.end());

    const struct
    {
        const char* name;
        Bytes bytes;
        bool result;
        size_t length;       // expected length afterwards
        const char* refusal; // the one text logged, when refused
    } cases[] = {
        {"standard", standard, true, L.movi_end, nullptr},
        {"no index", no_index, false, no_index.size(), kNothingToStrip},
        {"not RIFF at the start", not_riff, true, L.movi_end, nullptr},
        {"no movi", no_movi, false, no_movi.size(), kNoIdx1Found},
        {"size -8", minus8, false, minus8.size(), kNoIdx1Found},
        {"size -100", minus100, false, minus100.size(), kNoIdx1Found},
        {"size -7", minus7, false, minus7.size(), kNoIdx1Found},
        {"size -1", minus1, false, minus1.size(), kNoIdx1Found},
        {"movi size -1", movi_size(0xFFFFFFFFu), false, no_index.size(), kNoIdx1Found},
        {"movi size -7", movi_size(0xFFFFFFF9u), false, no_index.size(), kNoIdx1Found},
        {"movi size 0", movi_size(0), false, no_index.size(), kNoIdx1Found},
        {"plain text", plain, false, plain.size(), kNoIdx1Found},
        {"truncated download", truncated, false, truncated.size(), kNothingToStrip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put writes to the same name in every round, and the log would carry over as well; the
        // check for exactly one message needs it empty here.
        log.clear();
        const std::string path = Put("strip.avi", c.bytes);
        EXPECT_EQ(engine.Strip(wxString::FromUTF8(path)), c.result);
        const Bytes after = ReadFile(path);
        EXPECT_EQ(after.size(), c.length);
        // Compares the remaining bytes with the start of the input: Strip may shorten these files
        // but not alter what it leaves, the RIFF size included.
        EXPECT_TRUE(std::equal(after.begin(), after.end(), c.bytes.begin()));
        if (c.refusal != nullptr) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].text, c.refusal);
        } else {
            EXPECT_TRUE(log.empty());
        }
        EXPECT_FALSE(engine.input_file->IsOpened());
    }
}

// Strip removes the idx1 and nothing else: a movi size that ends the list
// short of its frames (a bit flip, a writer's bug) leaves the file as it is,
// with the reason; without an idx1 there is nothing to strip.
TEST_F(StripFixture, NoFrameIsCutWhateverTheMoviSize)
{
    // Crosses four layouts with and without an index and with six movi sizes. The frames must
    // survive in every combination, whatever Strip answers.
    const struct
    {
        const char* name;
        AviDesc desc;
        bool damaged; // the id of the second chunk overwritten: the list cannot be walked
    } layouts[] = {
        {"audio chunk last", TypicalAvi(6), false},
        {"video frame of odd size last", TypicalAvi(5, 10, 1200, 0), false},
        {"damaged, audio chunk last", TypicalAvi(6), true},
        {"damaged, video frame of odd size last", TypicalAvi(5, 10, 1200, 0), true},
    };
    enum class Says
    {
        kNoIdx1Found,
        kShortMovi,
        kNothingToStrip
    };
    const struct
    {
        const char* name;
        // A function rather than a number, because the size depends on the layout being tested.
        // The lambdas capture nothing and so convert to a plain function pointer.
        uint32_t (*size)(uint32_t real, const AviLayout& L);
        bool stripped_with_index; // cut at the movi end when the idx1 is there
        Says refused;             // what a refusal says, with and without idx1
    } sizes[] = {
        {"0", [](uint32_t, const AviLayout&) { return 0u; }, false, Says::kNoIdx1Found},
        {"a third", [](uint32_t real, const AviLayout&) { return real / 3; }, false, Says::kShortMovi},
        {"one byte short", [](uint32_t real, const AviLayout&) { return real - 1; }, false, Says::kShortMovi},
        {"ending at a frame's head",
         [](uint32_t, const AviLayout& L) {
             // Ends the list exactly between two chunks, at the head of the middle frame. The
             // chunks up to there are whole, so the short size shows only in the frames that
             // follow the stated end.
             return static_cast<uint32_t>(L.frame_pos[L.frame_pos.size() / 2] - L.movi_start);
         },
         false, Says::kShortMovi},
        {"0xFFFFFFFF", [](uint32_t, const AviLayout&) { return 0xFFFFFFFFu; }, false, Says::kNoIdx1Found},
        {"as written", [](uint32_t real, const AviLayout&) { return real; }, true, Says::kNothingToStrip},
    };
    for (const auto& layout : layouts) {
        for (const bool with_idx1 : {true, false}) {
            AviDesc desc = layout.desc;
            desc.with_idx1 = with_idx1;
            AviLayout L;
            Bytes built = BuildAvi(desc, &L);
            // FramesHeld walks frame_pos, so its count can be compared with desc.frames only when
            // the two agree here.
            ASSERT_EQ(L.frame_pos.size(), desc.frames.size());
            if (layout.damaged)
                std::memset(&built[L.frame_pos[1]], 0xFF, 4);
            const size_t idx1_bytes = with_idx1 ? built.size() - L.movi_end : 0;
            // The index has to start right at the movi end; otherwise idx1_bytes, measured from
            // there to the end of the file, would include something else.
            ASSERT_EQ(with_idx1, L.idx1_pos == L.movi_end);
            // Read after the optional damage, which touches a chunk id inside the list and leaves
            // the list's size field alone.
            const uint32_t real = U32At(built, L.movi_start - 4);
            for (const auto& size : sizes) {
                SCOPED_TRACE(std::string(layout.name) + (with_idx1 ? ", idx1" : ", no idx1") + ", movi size " +
                             size.name);
                log.clear();
                Bytes before = built;
                const uint32_t declared = size.size(real, L);
                SetU32(before, L.movi_start - 4, declared);
                const std::string path = Put("strip.avi", before);
                // A cut needs both an index to remove and a movi size that is right. Either one
                // missing means a refusal with the file unchanged.
                const bool stripped = with_idx1 && size.stripped_with_index;
                EXPECT_EQ(engine.Strip(wxString::FromUTF8(path)), stripped);
                const Bytes after = ReadFile(path);
                EXPECT_EQ(after.size(), stripped ? L.movi_end : before.size());
                EXPECT_GE(after.size() + idx1_bytes, before.size()) << "no more than the idx1 goes";
                EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
                // Compared with `before`, which already carries the damaged id and the changed
                // size, so that only what Strip did can lower the count.
                EXPECT_EQ(FramesHeld(after, before, L), desc.frames.size());
                std::string said;
                switch (size.refused) {
                case Says::kNoIdx1Found:
                    said = kNoIdx1Found;
                    break;
                case Says::kShortMovi:
                    // The size counts from the list type at movi_start, so the sum is the byte
                    // where the list claims to end.
                    said = ShortMovi(L.movi_start + declared);
                    break;
                case Says::kNothingToStrip:
                    said = kNothingToStrip;
                    break;
                }
                if (stripped) {
                    EXPECT_TRUE(log.empty());
                } else {
                    ASSERT_EQ(log.size(), 1u);
                    EXPECT_EQ(log[0].text, wxString::FromUTF8(said));
                    // These refusals are logged without the notify mark, unlike the failure to
                    // open a missing file further down.
                    EXPECT_FALSE(log[0].notify);
                }
                EXPECT_FALSE(engine.input_file->IsOpened());
            }
        }
    }
}

// What stands around the idx1 decides how it goes: padding goes with it,
// anything else stays and the index becomes padding in its place.
TEST_F(StripFixture, ChunksBehindTheIndexStay)
{
    AviLayout L;
    const Bytes standard = BuildAvi(TypicalAvi(5), &L);
    ASSERT_EQ(L.idx1_pos, L.movi_end);
    const Bytes movi_only(standard.begin(), standard.begin() + static_cast<long>(L.movi_end));
    const Bytes idx1(standard.begin() + static_cast<long>(L.movi_end), standard.end());
    // Appends the parts from left to right through a fold over the comma operator. The parts may
    // be of different container types, as long as their elements convert to bytes.
    auto join = [](const auto&... parts) {
        Bytes b;
        (b.insert(b.end(), parts.begin(), parts.end()), ...);
        return b;
    };
    // The size field holds the size without padding while the payload gets the pad byte: junk(7)
    // takes 8 + 7 + 1 = 16 bytes, junk(30) takes 38.
    auto junk = [&join](uint32_t size) { return join(Head("JUNK", size), Bytes(size + (size & 1), 0)); };
    // The list size is 18: 4 for "INFO", 8 for the head of ISFT and 6 for its text. With the
    // list's own 8-byte head the whole is 26 bytes long.
    const Bytes info = join(Head("LIST", 4 + 8 + 6, "INFO"), Head("ISFT", 6), Bytes{'t', 'o', 'o', 'l', 0, 0});
    // The index loses its last 10 bytes while its head still states the full size. Strip is
    // expected to take it for an index all the same.
    const Bytes idx1_cut(idx1.begin(), idx1.end() - 10);

    const struct
    {
        const char* name;
        Bytes bytes;
        bool result;
        // Where the index is turned into padding the file keeps its full length, so these cases
        // add up their parts: the standard file, 38 bytes of padding and the 26-byte list, for
        // example.
        size_t length;
        size_t junk_at; // where "idx1" turns into "JUNK" (0: cut off)
    } cases[] = {
        {"padding behind the index", join(standard, junk(2000), junk(7)), true, L.movi_end, 0},
        {"padding before the index", join(movi_only, junk(100), idx1), true, L.movi_end, 0},
        {"index cut short", join(movi_only, idx1_cut), true, L.movi_end, 0},
        {"a list behind the index", join(standard, info), true, standard.size() + info.size(), L.movi_end},
        {"a list behind padding", join(standard, junk(30), info), true, standard.size() + 38 + info.size(),
         L.movi_end},
        {"padding cut short behind the index", join(standard, Head("JUNK", 500), Bytes(100, 0)), true, L.movi_end,
         0},
        {"stray bytes behind the index", join(standard, Bytes(5, 0)), true, standard.size() + 5, L.movi_end},
        {"a list, no index", join(movi_only, info), false, movi_only.size() + info.size(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string path = Put("strip.avi", c.bytes);
        EXPECT_EQ(engine.Strip(wxString::FromUTF8(path)), c.result);
        Bytes after = ReadFile(path);
        ASSERT_EQ(after.size(), c.length);
        // Both ways of removing the index must leave the frames where they were; frame positions
        // from the standard build hold, as the additions all stand behind the movi list.
        EXPECT_EQ(FramesHeld(after, c.bytes, L), L.frame_pos.size());
        if (c.junk_at != 0) {
            EXPECT_EQ(std::memcmp(&after[c.junk_at], "JUNK", 4), 0);
            // Puts the old id back in memory, so that the comparison below proves those four bytes
            // to be the sole change.
            std::memcpy(&after[c.junk_at], "idx1", 4);
        }
        EXPECT_TRUE(std::equal(after.begin(), after.end(), c.bytes.begin())) << "nothing else changes";
        EXPECT_EQ(log.size(), c.result ? 0u : 1u);
    }
}

// A real writer's file whose movi size was damaged keeps every packet.
TEST_F(StripFixture, FfmpegFileKeepsEveryPacketWhateverItsMoviSize)
{
    if (!media::HaveEncoder("mpeg4"))
        GTEST_SKIP() << "ffmpeg lacks mpeg4";
    media::ClipSpec recipe;
    recipe.acodec = "pcm_s16le";
    // A few seconds of sound and picture give the more than 100 packets asserted below, enough for
    // a list cut to a third to lose a visible share.
    recipe.seconds = 4;
    const std::string clip = dir.File("clip.avi");
    ASSERT_TRUE(media::MakeClip(clip, recipe));
    const Bytes written = ReadFile(clip);
    const size_t end = MoviEnd(written);
    ASSERT_GT(end, 0u);
    ASSERT_LT(end, written.size()) << "ffmpeg writes an idx1 behind the movi list";
    const size_t packets = media::Probe(clip).size();
    ASSERT_GT(packets, 100u);
    size_t movi = 12;
    while (std::memcmp(&written[movi], "LIST", 4) != 0 || std::memcmp(&written[movi + 8], "movi", 4) != 0)
        movi += 8 + U32At(written, movi + 4);
    // Here `movi` is the position of the "LIST" id, so the size is 4 bytes further on, whereas
    // L.movi_start in the other tests lies behind the size field.
    const uint32_t real = U32At(written, movi + 4);

    const struct
    {
        const char* name;
        uint32_t size;
        bool stripped;
    } cases[] = {{"as written", real, true}, {"a third", real / 3, false}, {"one byte short", real - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Bytes before = written;
        SetU32(before, movi + 4, c.size);
        const std::string path = Put("strip.avi", before);
        EXPECT_EQ(engine.Strip(wxString::FromUTF8(path)), c.stripped);
        // A refusal must leave the length untouched, even where the stated movi size points to an
        // earlier byte.
        EXPECT_EQ(FileSize(path), c.stripped ? end : before.size());
        // The size as written again: every packet is still there to be found.
        Bytes after = ReadFile(path);
        SetU32(after, movi + 4, real);
        WriteFile(path, after);
        EXPECT_EQ(media::Probe(path).size(), packets);
    }
}

// A file that cannot be opened is logged with the system's reason and with notify set, which sets
// it apart from the refusals above.
TEST_F(StripFixture, MissingFileIsReported)
{
    EXPECT_FALSE(engine.Strip(wxString::FromUTF8(dir.File("missing.avi"))));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Error: Input file cannot be opened! (No such file or directory)\n");
    EXPECT_TRUE(log[0].notify);
}

namespace {
// A sparse file with two JUNK chunks that carry the movi list up to and past
// 4 GiB; only the chunk heads hold data. With `idx1`, an index of one entry
// stands behind the movi list.
std::string SparseAvi(const std::string& path, bool two_junks, uint64_t movi_size_pos,
                      uint32_t movi_size, bool idx1)
{
    // The file must exist already: resize_file throws otherwise, and opening a stream for both
    // reading and writing does not create one. The caller makes it empty first.
    std::filesystem::resize_file(path, 0);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Writing beyond the current end leaves a gap that reads as zeros, which many file systems do
    // not store. This is how a few short writes make a file of over 4 GiB.
    auto put = [&](uint64_t at, const void* data, size_t n) {
        f.seekp(static_cast<std::streamoff>(at));
        f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    };
    auto put32 = [&](uint64_t at, uint32_t v) {
        uint8_t b[4];
        put_u32le(b, v);
        put(at, b, 4);
    };
    put(0, "RIFF", 4);
    put32(4, 0xFFFFFFF0);
    put(8, "AVI ", 4);
    // Chunks whose size fields sit at 16 and at 0x80000008.
    put(12, "JUNK", 4);
    put32(16, 0x7FFFFFF0);
    // `next` is the position of the following chunk's size field, not of its id: 4 bytes of size,
    // the payload and 4 bytes of id further on. 16 + 0x7FFFFFF0 + 8 = 0x80000008; the second JUNK
    // brings it to 0x100000000, exactly 4 GiB.
    uint64_t next = 16 + 0x7FFFFFF0ull + 8;
    if (two_junks) {
        put(next - 4, "JUNK", 4);
        put32(next, 0x7FFFFFF0);
        next += 0x7FFFFFF0ull + 8;
    }
    // Ties the position written in the caller's table to the one computed here, since the expected
    // movi ends are worked out from the table's value.
    EXPECT_EQ(next, movi_size_pos);
    put(next - 4, "LIST", 4);
    put32(next, movi_size);
    // Writes the list type and the id of a first chunk in one go. Without an index the file ends
    // right here, short of the end its movi size states.
    put(next + 4, "movi00dc", 8);
    if (idx1) {
        // The payload starts 4 bytes behind the size field. The sum is 64 bits wide, so it does
        // not wrap at 4 GiB.
        const uint64_t end = next + 4 + movi_size;
        put(end, "idx1", 4);
        put32(end + 4, 16);
        put(end + 8, "00dc", 4);
        // Fills the last 4 bytes of the 16-byte entry, which fixes the end of the file at `end` +
        // 24: 8 bytes of head and the entry.
        put32(end + 20, 0);
    }
    // Flushes what is still buffered, so that the caller measures the finished length.
    f.close();
    return path;
}
} // namespace

// Checks both sides of the border where a movi end stops fitting into 32 bits. At 0xFFFFFFFC the
// file is cut; at 0x100000000 and beyond it is refused, and the text names the end.
TEST_F(StripFixture, MoviEndingAtOrBeyondFourGibIsRefused)
{
    const uint64_t second = 0x80000008ull; // size field of the second chunk
    const struct
    {
        const char* name;
        bool two_junks;
        uint64_t size_pos;
        // The list ends at size_pos + 4 + movi_size: 0x80000008 + 4 + 0x7FFFFFF4 = 0x100000000,
        // and a size 4 smaller gives 0xFFFFFFFC.
        uint32_t movi_size;
        uint64_t movi_end;
    } cases[] = {
        {"ends at 4 GiB", false, second, 0x7FFFFFF4, 0x100000000ull},
        {"ends past 4 GiB", true, 0x100000000ull, 100, 0x100000000ull + 104},
        {"ends below 4 GiB", false, second, 0x7FFFFFF0, 0xFFFFFFFCull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string path = dir.File("big.avi");
        { std::ofstream(path, std::ios::binary); }
        // Decides two things at once: whether an index is written for Strip to remove, and whether
        // Strip should succeed.
        const bool below = c.movi_end <= 0xFFFFFFFFull;
        SparseAvi(path, c.two_junks, c.size_pos, c.movi_size, below);
        const uint64_t size_before = FileSize(path);
        EXPECT_EQ(engine.Strip(wxString::FromUTF8(path)), below);
        if (below) {
            EXPECT_EQ(size_before, c.movi_end + 24);
            EXPECT_EQ(FileSize(path), c.movi_end) << "cut where the movi list ends";
        } else {
            EXPECT_EQ(FileSize(path), size_before) << "the file is not cut anywhere else";
            ASSERT_EQ(log.size(), 1u);
            EXPECT_TRUE(log[0].text.Contains("4 GiB"));
            EXPECT_TRUE(log[0].text.Contains(wxString::Format("%llu", static_cast<unsigned long long>(c.movi_end))));
        }
        // Removed in each round, since the file can take up real gigabytes where the file system
        // does not support gaps.
        std::filesystem::remove(path);
    }
}

// Truncate sets a length in either direction, so it can lengthen a file as well as cut it, and
// says nothing when it succeeds.
TEST_F(StripFixture, TruncateSetsTheLength)
{
    const Bytes content(5000, 0x42);
    const struct
    {
        const char* name;
        uint32_t length;
    } cases[] = {{"shorter", 1234}, {"same", 5000}, {"longer", 9000}, {"empty", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string path = Put("t.bin", content);
        // GoogleTest allows one capture of standard output at a time, so each round has to end its
        // own with GetCapturedStdout before the next begins.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(engine.Truncate(wxString::FromUTF8(path), c.length));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing to report on success";
        const Bytes after = ReadFile(path);
        ASSERT_EQ(after.size(), c.length);
        // Bytes up to 5000 keep their value and those added behind must be zero: the case of
        // length 9000 checks 4000 such bytes.
        for (size_t i = 0; i < after.size(); ++i)
            ASSERT_EQ(after[i], i < content.size() ? 0x42 : 0) << i;
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(StripFixture, TruncateOnANonAsciiName)
{
    const std::string path = dir.File("vid\xc3\xa9o \xc3\xbc\xe2\x82\xac.avi");
    WriteFile(path, Bytes(3000, 1));
    // A neighbour with a plain ASCII name like the first one's. Its unchanged length shows that
    // the name was not simplified on its way to the system.
    const std::string other = dir.File("video ue.avi");
    WriteFile(other, Bytes(3000, 1));
    EXPECT_TRUE(engine.Truncate(wxString::FromUTF8(path), 1000));
    EXPECT_EQ(FileSize(path), 1000u);
    EXPECT_EQ(FileSize(other), 3000u);
}

TEST_F(StripFixture, TruncateOnAMissingFile)
{
    testing::internal::CaptureStdout();
    // The length lies above the largest signed 32-bit number, 2147483647. The message must show it
    // as 4000000000, not as the negative -294967296.
    EXPECT_FALSE(engine.Truncate(wxString::FromUTF8(dir.File("missing.avi")), 4000000000u));
    const std::string printed = testing::internal::GetCapturedStdout();
    // The system's reason goes to standard output while the log gets the message with the length,
    // so the two are checked separately.
    EXPECT_EQ(printed, std::string(std::strerror(ENOENT)) + "\n");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Error: File cannot be truncated at 4000000000\n");
    EXPECT_FALSE(log[0].notify);
    // A failed Truncate must not leave a new empty file behind under the missing name.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.avi")));
}

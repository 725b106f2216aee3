// The AVI test and the index probe, on built fixtures and on ffmpeg's files.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AviBuilder.h"
#include "EngineFixture.h"
#include "ByteOrder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"

using namespace avitest;

namespace {
// Checks how the engine classifies a file as AVI, Matroska or neither, and when it accepts an
// AVI's index. The tests build byte images in memory, damage single fields at positions reported
// by the builder, write them out with Put and hand the path to IsAvi or HasValidIndex. Messages
// collect in the shared log, so checks on its size or last entry depend on what ran before them in
// the same test. The last test repeats both probes on files made by ffmpeg. ProbeFixture adds
// nothing to EngineFixture but its own suite name.
struct ProbeFixture : EngineFixture
{
};
} // namespace

TEST_F(ProbeFixture, IsAviTellsAviMatroskaAndOthers)
{
    Bytes not_riff = BuildAvi(TypicalAvi(3));
    std::memcpy(not_riff.data(), "XXXX", 4); // only bytes 8..15 decide
    const struct
    {
        const char* name;
        Bytes bytes;
        // 1 means AVI, 2 Matroska and 0 neither. The reversed EBML signature must give 0, which
        // catches a comparison in the wrong byte order, and ten bytes are too few to hold bytes
        // 8..15.
        int expected;
    } cases[] = {
        {"typical.avi", BuildAvi(TypicalAvi(3)), 1},
        {"notriff.avi", not_riff, 1},
        {"ebml.mkv", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
        {"reversed.bin", Bytes{0xA3, 0xDF, 0x45, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"empty.avi", Bytes{}, 0},
        {"ten.avi", Bytes(10, 'A'), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine.IsAvi(Put(c.name, c.bytes)), c.expected) << c.name;
    // Checked before the missing file is probed, so that the single message expected below can
    // only come from that probe.
    EXPECT_TRUE(log.empty()) << "readable files are probed silently";

    EXPECT_EQ(engine.IsAvi(dir.File("missing.avi")), 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].notify);
    // The same words as the fix pass's own open failure, with the reason when one is known.
    EXPECT_TRUE(log[0].text.StartsWith("Error: Input file cannot be opened!")) << log[0].text;
    EXPECT_TRUE(log[0].text.EndsWith("!\n") || log[0].text.EndsWith(")\n")) << log[0].text;
    EXPECT_EQ(log[0].text.Find("IsAvi"), wxNOT_FOUND) << log[0].text;
}

TEST_F(ProbeFixture, HasValidIndexOnBuiltFiles)
{
    AviDesc no_index = TypicalAvi(4);
    no_index.with_idx1 = false;
    AviLayout layout;
    // Each BuildAvi call given the layout fills it anew, so a position must be used before the
    // next such build.
    Bytes junk_first = BuildAvi(TypicalAvi(4), &layout);
    // JUNK right behind the movi list, idx1 after it: the index must follow movi directly.
    Bytes junk_then_idx1(junk_first.begin(), junk_first.begin() + layout.movi_end);
    {
        RiffWriter w;
        w.Chunk("JUNK", Bytes(8, 0));
        junk_then_idx1.insert(junk_then_idx1.end(), w.bytes.begin(), w.bytes.end());
        junk_then_idx1.insert(junk_then_idx1.end(), junk_first.begin() + layout.movi_end, junk_first.end());
    }
    Bytes ix_entry = BuildAvi(TypicalAvi(4), &layout);
    // Skips the 8-byte chunk head and one 16-byte entry, so the id of the second index entry is
    // replaced while the first stays valid.
    std::memcpy(ix_entry.data() + layout.idx1_pos + 8 + 16, "ix00", 4);
    AviDesc empty_index;
    empty_index.streams = TypicalAvi(1).streams;
    Bytes stalls = BuildAvi(TypicalAvi(2), &layout);
    // With the 8-byte head counted, a size of -8 gives a step of 8 - 8 = 0, so a walk that trusted
    // it would never advance.
    put_u32le(stalls.data() + 16, static_cast<uint32_t>(-8)); // header list size -8
    // Sizes of -1 to -7 fit nowhere either: not a step of a few bytes.
    Bytes minus1 = BuildAvi(TypicalAvi(2), &layout);
    put_u32le(minus1.data() + 16, static_cast<uint32_t>(-1));
    Bytes idx1_minus1 = BuildAvi(TypicalAvi(2), &layout);
    put_u32le(idx1_minus1.data() + layout.idx1_pos + 4, static_cast<uint32_t>(-1));

    const struct
    {
        const char* name;
        Bytes bytes;
        bool expected;
    } cases[] = {
        {"typical.avi", BuildAvi(TypicalAvi(4)), true},
        {"noindex.avi", BuildAvi(no_index), false},
        {"junk-then-idx1.avi", junk_then_idx1, false},
        {"ix-entry.avi", ix_entry, false},
        {"empty-index.avi", BuildAvi(empty_index), true},
        {"stalling-size.avi", stalls, false},
        {"size-minus-one.avi", minus1, false},
        {"idx1-size-minus-one.avi", idx1_minus1, false},
        {"not-avi.bin", Bytes(64, 'z'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine.HasValidIndex(Put(c.name, c.bytes)), c.expected) << c.name;
}

TEST_F(ProbeFixture, MissingIndexIsReportedWithoutNotify)
{
    AviDesc d = TypicalAvi(2);
    d.with_idx1 = false;
    EXPECT_FALSE(engine.HasValidIndex(Put("a.avi", BuildAvi(d))));
    // Stops the test here if nothing was logged, since back() on an empty log is undefined.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().text, "Error: Input's idx1 section not found!\n");
    EXPECT_FALSE(log.back().notify);
}

TEST_F(ProbeFixture, FfmpegFilesHaveASoundIndexAndMatroskaIsRecognised)
{
    media::ClipSpec recipe;
    recipe.acodec = "pcm_s16le";
    recipe.seconds = 1;
    const std::string avi = dir.File("clip.avi");
    std::string ffmpeg_log;
    ASSERT_TRUE(media::MakeClip(avi, recipe, &ffmpeg_log)) << ffmpeg_log;
    EXPECT_EQ(engine.IsAvi(avi), 1);
    EXPECT_TRUE(engine.HasValidIndex(avi));

    const std::string mkv = dir.File("clip.mkv");
    // Stream copy changes the container but not the encoded data, so the differing results below
    // come from the container alone.
    ASSERT_EQ(media::Run("ffmpeg -nostdin -v error -y -i " + media::Quote(avi) + " -c copy " + media::Quote(mkv)), 0);
    EXPECT_EQ(engine.IsAvi(mkv), 2);
    EXPECT_FALSE(engine.HasValidIndex(mkv));
}

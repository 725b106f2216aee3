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
    // The first 12 bytes are the RIFF head: id, size and the type "AVI ". The first chunk starts
    // right behind it.
    size_t pos = 12;
    // A chunk is looked at only if its id, its size and the list type behind them (4 + 4 + 4
    // bytes) all fit, so neither memcmp reads past the buffer.
    while (pos + 12 <= b.size()) {
        const uint32_t size = U32At(b, pos + 4);
        // A list's size counts from its type field, so the end is 8 bytes of head plus the size: a
        // list at 300 with size 1000 ends at 1308.
        if (std::memcmp(&b[pos], "LIST", 4) == 0 && std::memcmp(&b[pos + 8], "movi", 4) == 0)
            return pos + 8 + size;
        // Chunks are padded to an even length and the size leaves the pad byte out: size 5 takes 8
        // + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    // Zero can stand for "no movi list", since a real end is at least 12 + 8 = 20.
    return 0;
}

struct StripFixture : EngineFixture
{
};

// Writes v low byte first, as RIFF stores its sizes: 0x12345678 becomes 78 56 34 12. A position
// outside the buffer throws from at() instead of spoiling memory.
void SetU32(Bytes& b, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(pos + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Asks the file system instead of reading the file, which matters for the sparse files of several
// GiB below.
uint64_t FileSize(const std::string& path)
{
    return std::filesystem::file_size(path);
}

} // namespace

TEST_F(StripFixture, FfmpegFileIsCutAtTheEndOfItsMovi)
{
    if (!media::HaveEncoder("mpeg4"))
        GTEST_SKIP() << "ffmpeg lacks mpeg4";
    media::ClipSpec recipe;
    // Only mpeg4 is required for this test; without libmp3lame the clip gets PCM sound and the
    // test still runs.
    recipe.acodec = media::HaveEncoder("libmp3lame") ? "libmp3lame" : "pcm_s16le";
    const std::string path = dir.File("clip.avi");
    ASSERT_TRUE(media::MakeClip(path, recipe));
    // Strip works on the file in place, so the content and the packet count are taken before it.
    const Bytes before = ReadFile(path);
    const size_t end = MoviEnd(before);
    ASSERT_GT(end, 0u);
    // If the file ended with its movi list, there would be nothing to cut and the checks below
    // would prove nothing.
    ASSERT_LT(end, before.size()) << "ffmpeg writes an idx1 behind the movi list";
    const size_t packets_before = media::Probe(path).size();

    EXPECT_TRUE(engine.Strip(wxString::FromUTF8(path)));
    const Bytes after = ReadFile(path);
    ASSERT_EQ(after.size(), end);
    // The cut file must be a plain prefix of the old one. The size check above keeps this
    // comparison inside both buffers.
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
    EXPECT_EQ(U32At(after, 4), U32At(before, 4)) << "the RIFF size is left as it was";
    EXPECT_FALSE(engine.input_file->IsOpened());

    std::string out;
    EXPECT_EQ(media::Run("ffprobe -v error -show_entries format=nb_streams -of csv=p=0 " + media::Quote(path), &out),
              0);
    EXPECT_EQ(media::Probe(path).size(), packets_before) << "every packet is still found without the index";
}

TEST_F(StripFixture, CasesOfTheWalk)
{
    // L.movi_start points at the list type "movi", so the list's size field is at movi_start - 4
    // and its "LIST" id at movi_start - 8.
    AviLayout L;
    const Bytes standard = BuildAvi(TypicalAvi(5), &L);
    AviDesc no_index_desc = TypicalAvi(5);
    no_index_desc.with_idx1 = false;
    const Bytes no_index = BuildAvi(no_index_desc);
    Bytes not_riff = standard;
    // Overwrites the RIFF head and the id of the first chunk, but not that chunk's size at offset
    // 16. Strip must still find the same movi end.
    std::memcpy(not_riff.data(), "GARBAGE!GARBAGE!", 16); // the walk starts at 16 anyway
    const Bytes no_movi(standard.begin(), standard.begin() + static_cast<long>(L.movi_start - 8));
    AviDesc junk_desc = TypicalAvi(5);
    junk_desc.junk_before_movi = true;
    Bytes minus8 = BuildAvi(junk_desc);
    // The first chunk starts at 12 and its data at 20, so this is where the next chunk's head
    // stands: with a size of 200 it is 220. The assertion below confirms that it is the JUNK
    // chunk.
    const size_t junk = 20 + U32At(minus8, 16);
    ASSERT_EQ(std::memcmp(&minus8[junk], "JUNK", 4), 0);
    // In 32-bit arithmetic this size cancels the 8-byte chunk head: the step to the next chunk
    // becomes 0, and a walk that trusts it would stay on the spot for ever.
    SetU32(minus8, junk + 4, static_cast<uint32_t>(-8));
    Bytes minus100 = minus8;
    // Here the step wraps to 8 - 100 = -92, which would lead a walk back to chunks it has already
    // passed.
    SetU32(minus100, junk + 4, static_cast<uint32_t>(-100));
    Bytes minus1 = minus8;
    // -1 and -7 wrap to steps of 7 and 1 before padding: forward, but into the middle of the
    // chunk's own head or just behind it.
    SetU32(minus1, junk + 4, static_cast<uint32_t>(-1));
    Bytes minus7 = minus8;
    SetU32(minus7, junk + 4, static_cast<uint32_t>(-7));
    // A recording stopped while it was written: its movi size was never set.
    auto movi_size = [&](uint32_t size) {
        // Works on a copy, so each size is tried on an otherwise intact file. The offset from the
        // standard layout serves here too, as the index lies behind the movi list.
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
        size_t length; // expected length afterwards
    } cases[] = {
        {"standard", standard, true, L.movi_end},
        {"no index", no_index, true, no_index.size()},
        {"not RIFF at the start", not_riff, true, L.movi_end},
        {"no movi", no_movi, false, no_movi.size()},
        {"size -8", minus8, false, minus8.size()},
        {"size -100", minus100, false, minus100.size()},
        {"size -7", minus7, false, minus7.size()},
        {"size -1", minus1, false, minus1.size()},
        {"movi size -1", movi_size(0xFFFFFFFFu), false, no_index.size()},
        {"movi size -7", movi_size(0xFFFFFFF9u), false, no_index.size()},
        {"movi size 0", movi_size(0), false, no_index.size()},
        {"plain text", plain, false, plain.size()},
        {"truncated download", truncated, true, truncated.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An error left over from an earlier case would otherwise satisfy HasLogged below.
        log.clear();
        const std::string path = Put("strip.avi", c.bytes);
        EXPECT_EQ(engine.Strip(wxString::FromUTF8(path)), c.result);
        const Bytes after = ReadFile(path);
        EXPECT_EQ(after.size(), c.length);
        EXPECT_TRUE(std::equal(after.begin(), after.end(), c.bytes.begin()));
        // A missing movi list and a broken size give the same message, and a successful strip must
        // not give it.
        EXPECT_EQ(HasLogged("Error: Input's idx1 section not found!\n"), !c.result);
        EXPECT_FALSE(engine.input_file->IsOpened());
    }
}

TEST_F(StripFixture, MissingFileIsReported)
{
    EXPECT_FALSE(engine.Strip(wxString::FromUTF8(dir.File("missing.avi"))));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Error: Input file cannot be opened! (No such file or directory)\n");
    // A missing input asks for the user's attention, unlike the failed Truncate further down,
    // whose entry has notify unset.
    EXPECT_TRUE(log[0].notify);
}

namespace {
// A sparse file with two JUNK chunks that carry the movi list up to and past
// 4 GiB; only the chunk heads hold data.
std::string SparseAvi(const std::string& path, bool two_junks, uint64_t movi_size_pos,
                      uint32_t movi_size)
{
    // The file must exist already, as resize_file and the in|out mode below do not create it.
    // Emptying it drops the chunk heads of an earlier layout.
    std::filesystem::resize_file(path, 0);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Seeking past the end and writing leaves a hole that reads as zeros, so gigabytes of JUNK
    // need hardly any disk space where the file system supports holes.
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
    // next is the position of a size field, not of a chunk. From 16, a step over the field (4),
    // the data (0x7FFFFFF0) and the next id (4) gives 0x80000008; a second JUNK chunk leads to
    // 0x100000000.
    uint64_t next = 16 + 0x7FFFFFF0ull + 8;
    if (two_junks) {
        put(next - 4, "JUNK", 4);
        put32(next, 0x7FFFFFF0);
        next += 0x7FFFFFF0ull + 8;
    }
    // Keeps the case table and the file in step: the expected ends are worked out from this
    // position.
    EXPECT_EQ(next, movi_size_pos);
    put(next - 4, "LIST", 4);
    put32(next, movi_size);
    // The file stops right behind these 8 bytes, far short of most of the movi sizes written
    // above.
    put(next + 4, "movi00dc", 8);
    f.close();
    return path;
}
} // namespace

TEST_F(StripFixture, MoviEndingAtOrBeyondFourGibIsRefused)
{
    // The list ends at its size field's position + 4 + its size. In the first case that is
    // 0x80000008 + 4 + 0x7FFFFFF4 = 0x100000000, one more than 32 bits can hold; the last case
    // stays 4 bytes below that.
    const uint64_t second = 0x80000008ull; // size field of the second chunk
    const struct
    {
        const char* name;
        bool two_junks;
        uint64_t size_pos;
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
        SparseAvi(path, c.two_junks, c.size_pos, c.movi_size);
        const uint64_t size_before = FileSize(path);
        const bool below = c.movi_end <= 0xFFFFFFFFull;
        EXPECT_EQ(engine.Strip(wxString::FromUTF8(path)), below);
        if (below) {
            // Cut at the movi end, or left alone when the file ends before it:
            // stripping never makes a file longer.
            EXPECT_EQ(FileSize(path), std::min<uint64_t>(c.movi_end, size_before));
        } else {
            EXPECT_EQ(FileSize(path), size_before) << "the file is not cut anywhere else";
            ASSERT_EQ(log.size(), 1u);
            EXPECT_TRUE(log[0].text.Contains("4 GiB"));
            // The message must carry the full 64-bit end. A wrapped value would read 0 or 104 in
            // the two refused cases.
            EXPECT_TRUE(log[0].text.Contains(wxString::Format("%llu", static_cast<unsigned long long>(c.movi_end))));
        }
        std::filesystem::remove(path);
    }
}

TEST_F(StripFixture, TruncateSetsTheLength)
{
    // The filler is not zero, so bytes added by lengthening can be told from the old content.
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
        // A failing Truncate prints its reason to standard output, so a silent one is part of
        // success. The capture has to be fetched before the next case starts another.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(engine.Truncate(wxString::FromUTF8(path), c.length));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing to report on success";
        const Bytes after = ReadFile(path);
        ASSERT_EQ(after.size(), c.length);
        // With length 9000, bytes 0 to 4999 keep the filler and 5000 to 8999 must read as zero.
        for (size_t i = 0; i < after.size(); ++i)
            ASSERT_EQ(after[i], i < content.size() ? 0x42 : 0) << i;
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(StripFixture, TruncateOnANonAsciiName)
{
    // The name holds UTF-8 characters of two and three bytes. A similar plain ASCII name lies
    // beside it and must keep its 3000 bytes, so a name simplified on its way to the system would
    // be noticed.
    const std::string path = dir.File("vid\xc3\xa9o \xc3\xbc\xe2\x82\xac.avi");
    WriteFile(path, Bytes(3000, 1));
    const std::string other = dir.File("video ue.avi");
    WriteFile(other, Bytes(3000, 1));
    EXPECT_TRUE(engine.Truncate(wxString::FromUTF8(path), 1000));
    EXPECT_EQ(FileSize(path), 1000u);
    EXPECT_EQ(FileSize(other), 3000u);
}

TEST_F(StripFixture, TruncateOnAMissingFile)
{
    testing::internal::CaptureStdout();
    // 4000000000 is above the largest signed 32-bit number, 2147483647; printed as signed it would
    // show as -294967296 in the log text checked below.
    EXPECT_FALSE(engine.Truncate(wxString::FromUTF8(dir.File("missing.avi")), 4000000000u));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, std::string(std::strerror(ENOENT)) + "\n");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Error: File cannot be truncated at 4000000000\n");
    EXPECT_FALSE(log[0].notify);
    // A failed Truncate must not leave a new file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.avi")));
}

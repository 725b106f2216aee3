// Header and list parsing: counts written into the headers of built files and
// of ffmpeg's files, the odd layouts of real files, and damaged header lists.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AviBuilder.h"
#include "EngineFixture.h"
#include "ByteOrder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"

using namespace avitest;

namespace {

// A chunk found by walking a file's bytes (lists are entered, movi is not).
struct ChunkRef
{
    // Points at the chunk head, so the payload starts at pos + 8 and, for a list, the first child
    // chunk at pos + 12.
    size_t pos;       // offset of the identifier
    std::string id;
    // The value of the size field: without the 8-byte head and without the pad byte that follows
    // an odd payload.
    uint32_t size;
    std::string type; // list type, for RIFF and LIST
    // Type of the list directly around this chunk, empty at the top level of a file. It tells
    // chunks of the same identifier in different lists apart.
    std::string parent_type;
};

// Appends the chunks of [pos, end) to out, each list before its own children, so the result is in
// file order. It calls itself for nested lists and passes the list's type down as the parent.
void WalkChunks(const Bytes& b, size_t pos, size_t end, const std::string& parent, std::vector<ChunkRef>* out)
{
    // Both limits are needed: in a nested call, end comes from a size field and may lie behind the
    // last byte of the file. A rest shorter than a chunk head ends the walk.
    while (pos + 8 <= end && pos + 8 <= b.size()) {
        ChunkRef c;
        c.pos = pos;
        c.id.assign(reinterpret_cast<const char*>(&b[pos]), 4);
        c.size = U32At(b, pos + 4);
        c.parent_type = parent;
        const bool is_list = c.id == "RIFF" || c.id == "LIST";
        if (is_list && pos + 12 <= b.size())
            c.type.assign(reinterpret_cast<const char*>(&b[pos + 8]), 4);
        out->push_back(c);
        // The children begin behind the 12-byte list head, but the size counts from the type
        // field, hence 12 for the start and 8 for the end. The frames inside movi are left to
        // CountMovi.
        if (is_list && c.type != "movi")
            WalkChunks(b, pos + 12, pos + 8 + c.size, c.type, out);
        // Chunks start at even offsets, so an odd size is followed by one pad byte: a size of 25
        // moves on by 8 + 25 + 1 = 34.
        pos += 8 + c.size + (c.size & 1);
    }
}

// Walks a whole file from offset 0, where the RIFF head is expected, with an empty parent type for
// the top level.
std::vector<ChunkRef> Chunks(const Bytes& b)
{
    std::vector<ChunkRef> out;
    WalkChunks(b, 0, b.size(), "", &out);
    return out;
}

// Frame chunks of the movi list: count and payload bytes per stream.
struct MoviCounts
{
    // Indexed by stream number. Only streams 0 and 1 are kept, which is enough for the two-stream
    // clips it is used on.
    int chunks[2] = {0, 0};
    uint64_t bytes[2] = {0, 0};
};

// Adds up the frame chunks of each movi list that Chunks finds. The results serve as the scan's
// counts when a test runs the header pass alone on a file made by ffmpeg.
MoviCounts CountMovi(const Bytes& b)
{
    MoviCounts counts;
    for (const ChunkRef& c : Chunks(b)) {
        if (c.id != "LIST" || c.type != "movi")
            continue;
        size_t pos = c.pos + 12;
        const size_t end = c.pos + 8 + c.size;
        while (pos + 8 <= end) {
            const std::string id(reinterpret_cast<const char*>(&b[pos]), 4);
            const uint32_t size = U32At(b, pos + 4);
            if (id == "LIST") {
                pos += 12; // rec lists: their chunks follow
                continue;
            }
            // The first two characters of a frame chunk are its stream number in decimal, so
            // "01wb" gives 1. Other identifiers fall outside 0 to 1 and are skipped: "JUNK" gives
            // 26 * 10 + 37 = 297.
            const int stream = (id[0] - '0') * 10 + (id[1] - '0');
            if (stream >= 0 && stream < 2) {
                counts.chunks[stream] += 1;
                // Payload only, without head and padding, because sample counts are derived from
                // this sum.
                counts.bytes[stream] += size;
            }
            pos += 8 + size + (size & 1);
        }
    }
    return counts;
}

// Byte ranges a test allows to differ.
using Changes = std::map<size_t, size_t>; // position -> length

// Compares two files of equal length byte by byte. An allowed range may differ but need not, so
// callers check the new values themselves; an empty map demands identical files. The size
// assertion ends only this helper, not the test that calls it.
void ExpectSameExcept(const Bytes& before, const Bytes& after, const Changes& allowed)
{
    ASSERT_EQ(before.size(), after.size());
    size_t differing = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i])
            continue;
        bool ok = false;
        for (const auto& [pos, len] : allowed)
            ok = ok || (i >= pos && i < pos + len);
        // Counts just the differences outside the allowed ranges and reports the first five, so
        // that a shifted file does not flood the output.
        if (!ok && ++differing <= 5)
            ADD_FAILURE() << "byte " << i << " changed from " << int(before[i]) << " to " << int(after[i]);
    }
}

// Stores the value in little-endian order as RIFF demands: 0x138 becomes 38 01 00 00. A position
// outside the buffer throws through at().
void SetU32(Bytes& b, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(pos + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Runs the header pass without a frame scan before it: the counts a scan would leave in the engine
// are set by hand, so each test chooses them freely and can tell them from what the file holds.
struct HeaderFixture : EngineFixture
{

    // The file as the fix pass leaves it for the header pass: open for
    // reading and writing as the output, with the counts of the scan.
    bool RunListParser(const std::string& path, int video, int audio, uint64_t audio_bytes = 0,
                       uint64_t video_bytes = 0)
    {
        // The engine reads and writes through output_file, so the pointer has to be set before the
        // file is opened through it.
        engine.output_file = engine.spare_file;
        EXPECT_TRUE(engine.output_file->Open(path, "rb+"));
        // Only streams 0 and 1 are set here. A test with more streams fills the further entries of
        // frame_count itself before the call.
        engine.frame_count[0] = video;
        engine.frame_count[1] = audio;
        engine.stream_bytes[0] = video_bytes;
        engine.stream_bytes[1] = audio_bytes;
        // The result is kept while the files are closed. Closing comes before the return because
        // the tests read the same path back right afterwards.
        const bool result = engine.ListParser();
        engine.CloseFiles(false);
        return result;
    }

    bool LoggedContaining(const wxString& part) const
    {
        for (const Logged& l : log)
            if (l.text.Contains(part))
                return true;
        return false;
    }
};

// A two-stream file whose header claims counts of the undamaged original.
AviDesc DamagedCounts(int n, uint32_t audio_sample_size)
{
    // The three false counts differ from each other and from the small counts the tests pass in,
    // so a field that was not rewritten, or got another field's value, shows up.
    AviDesc d = TypicalAvi(n);
    d.total_frames = 999;
    d.streams[0].length = 777;
    d.streams[1].length = 555;
    // Zero makes the audio length a number of chunks; any other value is the size of one sample in
    // bytes and makes the length a number of samples.
    d.streams[1].sample_size = audio_sample_size;
    return d;
}

} // namespace

TEST_F(HeaderFixture, CountsOfBothStreamsAndNothingElse)
{
    // Stream lengths count chunks, or samples for a sample-sized stream.
    const struct
    {
        uint32_t sample_size;
        bool odml;
        uint64_t audio_bytes;
        // With a sample size the length is bytes divided by that size: 3600 / 2 = 1800 and 3600 /
        // 4 = 900. With sample size 0 the 3600 bytes play no part and the 9 chunks count.
        uint32_t expected_audio_length;
    } cases[] = {
        {0, false, 3600, 9},  // compressed audio: chunks
        {2, false, 3600, 1800},
        {4, true, 3600, 900},
        {0, true, 3600, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "sample size " << c.sample_size << " odml " << c.odml);
        // The log collects over all cases of the loop, and the checks below expect exactly one
        // dmlh line or none.
        log.clear();
        AviDesc d = DamagedCounts(12, c.sample_size);
        d.odml = c.odml;
        AviLayout L;
        const Bytes before = BuildAvi(d, &L);
        const std::string path = Put("counts.avi", before);

        // 123456 video bytes are passed as a decoy: the video length must come out as the 10
        // chunks, not as anything derived from bytes.
        EXPECT_TRUE(RunListParser(path, 10, 9, c.audio_bytes, 123456));
        const Bytes after = ReadFile(path);
        // Within their payloads, the total frame count lies at offset 16 of avih and the length at
        // offset 32 of strh. The layout positions point at the payloads, so these offsets are
        // added directly.
        EXPECT_EQ(U32At(after, L.main_header_pos + 16), 10u);
        EXPECT_EQ(U32At(after, L.stream_header_pos[0] + 32), 10u);
        EXPECT_EQ(U32At(after, L.stream_header_pos[1] + 32), c.expected_audio_length);
        Changes allowed{{L.main_header_pos + 16, 4}, {L.stream_header_pos[0] + 32, 4},
                        {L.stream_header_pos[1] + 32, 4}};
        if (c.odml) {
            EXPECT_EQ(U32At(after, L.dmlh_pos), 10u);
            allowed[L.dmlh_pos] = 4;
            EXPECT_EQ(CountLogged("DMLH found: 10\n"), 1);
        }
        // Counts by prefix, so that a dmlh line with a wrong number, or one logged for a file
        // without dmlh, is noticed too.
        int dmlh_lines = 0;
        for (const Logged& l : log)
            dmlh_lines += l.text.StartsWith("DMLH found: ") ? 1 : 0;
        EXPECT_EQ(dmlh_lines, c.odml ? 1 : 0);
        ExpectSameExcept(before, after, allowed);
    }
}

TEST_F(HeaderFixture, FfmpegFileWithPcmAudioGetsItsOwnCountsBack)
{
    if (!media::HaveEncoder("mpeg4") || !media::HaveEncoder("pcm_s16le"))
        GTEST_SKIP() << "ffmpeg lacks mpeg4 or pcm_s16le";
    media::ClipSpec recipe;
    recipe.acodec = "pcm_s16le";
    recipe.seconds = 2.0;
    const std::string original = dir.File("ffmpeg.avi");
    ASSERT_TRUE(media::MakeClip(original, recipe));
    const Bytes made = ReadFile(original);

    // Where ffmpeg put the counts.
    size_t avih = 0;
    std::vector<size_t> strh;
    for (const ChunkRef& c : Chunks(made)) {
        // Stores payload positions, 8 bytes behind the chunk head, to match the field offsets used
        // below.
        if (c.id == "avih")
            avih = c.pos + 8;
        if (c.id == "strh")
            strh.push_back(c.pos + 8);
    }
    ASSERT_NE(avih, 0u);
    ASSERT_EQ(strh.size(), 2u);
    ASSERT_EQ(U32At(made, strh[1] + 44), 2u) << "mono 16-bit PCM has 2-byte samples";

    const MoviCounts counts = CountMovi(made);
    ASSERT_GT(counts.chunks[0], 0);
    ASSERT_GT(counts.chunks[1], 0);
    // If the clip had as many samples as chunks, the test could not tell which of the two was
    // written.
    ASSERT_NE(counts.bytes[1] / 2, static_cast<uint64_t>(counts.chunks[1]));

    // Damage the counts, then let the header pass restore them.
    Bytes damaged = made;
    SetU32(damaged, avih + 16, 0);
    SetU32(damaged, strh[0] + 32, 0);
    SetU32(damaged, strh[1] + 32, 0);
    const std::string path = Put("damaged.avi", damaged);
    EXPECT_TRUE(RunListParser(path, counts.chunks[0], counts.chunks[1], counts.bytes[1], counts.bytes[0]));
    const Bytes after = ReadFile(path);
    EXPECT_EQ(U32At(after, strh[1] + 32), counts.bytes[1] / 2);
    // No range is allowed to differ: the three zeroed fields must hold ffmpeg's own numbers again
    // and no other byte may have moved.
    ExpectSameExcept(made, after, {});
}

TEST_F(HeaderFixture, EveryDeclaredStreamGetsItsCount)
{
    // A second audio track and a fourth stream: their counts are kept too.
    AviDesc d = DamagedCounts(6, 0);
    // Copies the audio stream with its sample size of 0, so the lengths of both added streams are
    // chunk counts.
    StreamDesc third = d.streams[1];
    third.length = 444;
    d.streams.push_back(third);
    d.streams.push_back(third);
    AviLayout L;
    const Bytes before = BuildAvi(d, &L);
    const std::string path = Put("three.avi", before);

    // RunListParser leaves these two entries alone. Stream 3 has a count of zero, which must still
    // replace the 444 in its header.
    engine.frame_count[2] = 7;
    engine.frame_count[3] = 0;
    RunListParser(path, 6, 5);
    EXPECT_FALSE(LoggedContaining("More than"));
    const Bytes after = ReadFile(path);
    EXPECT_EQ(U32At(after, L.stream_header_pos[0] + 32), 6u);
    EXPECT_EQ(U32At(after, L.stream_header_pos[1] + 32), 5u);
    EXPECT_EQ(U32At(after, L.stream_header_pos[2] + 32), 7u);
    EXPECT_EQ(U32At(after, L.stream_header_pos[3] + 32), 0u);
    ExpectSameExcept(before, after,
                     {{L.main_header_pos + 16, 4},
                      {L.stream_header_pos[0] + 32, 4},
                      {L.stream_header_pos[1] + 32, 4},
                      {L.stream_header_pos[2] + 32, 4},
                      {L.stream_header_pos[3] + 32, 4}});
}

TEST_F(HeaderFixture, StreamListWithStrnAfterStrf)
{
    // Extra chunks make the stream lists longer and of different lengths, so the second strh is
    // found only if each list is stepped over by its real size.
    AviDesc d = DamagedCounts(6, 0);
    d.streams[0].extra_chunks = {"strn"};
    d.streams[1].extra_chunks = {"strd", "strn"};
    AviLayout L;
    const Bytes before = BuildAvi(d, &L);
    const std::string path = Put("strn.avi", before);

    RunListParser(path, 6, 4);
    const Bytes after = ReadFile(path);
    EXPECT_EQ(U32At(after, L.main_header_pos + 16), 6u);
    EXPECT_EQ(U32At(after, L.stream_header_pos[0] + 32), 6u);
    EXPECT_EQ(U32At(after, L.stream_header_pos[1] + 32), 4u);
    ExpectSameExcept(before, after,
                     {{L.main_header_pos + 16, 4}, {L.stream_header_pos[0] + 32, 4}, {L.stream_header_pos[1] + 32, 4}});
}

TEST_F(HeaderFixture, MainHeaderSizeIsJudgedByItsLowByte)
{
    const struct
    {
        // 56 is 0x38, and 0x138 ends in the same low byte, so both pass. 0x39 and 0x100 end in
        // 0x39 and 0x00 and are refused.
        uint32_t avih_size;
        bool accepted;
    } cases[] = {{56, true}, {0x138, true}, {0x39, false}, {0x100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "avih size " << c.avih_size);
        log.clear();
        AviDesc d = DamagedCounts(5, 0);
        d.avih_size = c.avih_size;
        AviLayout L;
        const Bytes before = BuildAvi(d, &L);
        const std::string path = Put("avih.avi", before);
        RunListParser(path, 5, 5);
        const Bytes after = ReadFile(path);
        if (c.accepted) {
            EXPECT_EQ(U32At(after, L.main_header_pos + 16), 5u);
            EXPECT_EQ(U32At(after, L.stream_header_pos[1] + 32), 5u);
        } else {
            // Nothing of the header list is trusted then: no header is written.
            ExpectSameExcept(before, after, {});
            // The message shows the low byte as a signed number, not the whole size: 57 for 0x39
            // and 0 for 0x100.
            const int low = static_cast<int8_t>(c.avih_size & 0xFF);
            EXPECT_EQ(CountLogged(wxString::Format("Error: Header chunk size is wrong: %d\n", low)), 1);
        }
    }
}

TEST_F(HeaderFixture, ChunksBetweenHeaderListAndMovi)
{
    const struct
    {
        const char* name;
        bool junk;
        bool info;
        const char* other;
        // Expected result of ListParser, and with it whether the counts reach the headers or the
        // file stays as it was.
        bool written;
    } cases[] = {
        {"junk", true, false, "", true},
        {"info", false, true, "", true},
        {"junk and info", true, true, "", true},
        // Any other chunk there (a date, an odd size) is passed over by its size.
        {"IDIT", false, false, "IDIT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        AviDesc d = DamagedCounts(5, 0);
        d.junk_before_movi = c.junk;
        d.info_before_movi = c.info;
        d.chunk_before_movi = c.other;
        AviLayout L;
        const Bytes before = BuildAvi(d, &L);
        const std::string path = Put("between.avi", before);
        // Different counts for the two streams, so that a swap of the two would show.
        const bool result = RunListParser(path, 4, 3);
        const Bytes after = ReadFile(path);
        EXPECT_EQ(result, c.written);
        if (c.written) {
            EXPECT_EQ(U32At(after, L.main_header_pos + 16), 4u);
            EXPECT_EQ(U32At(after, L.stream_header_pos[0] + 32), 4u);
            EXPECT_EQ(U32At(after, L.stream_header_pos[1] + 32), 3u);
            EXPECT_FALSE(LoggedContaining("Unknown identifier"));
        } else {
            ExpectSameExcept(before, after, {});
            EXPECT_EQ(CountLogged("Error: Unknown identifier in the header lists: IDIT\n"), 1);
        }
    }
}

TEST_F(HeaderFixture, TwoPassesInOneEngineKeepTheirRecordsApart)
{
    AviDesc first = DamagedCounts(8, 0);
    first.odml = true;
    AviLayout L1;
    const std::string path1 = Put("first.avi", BuildAvi(first, &L1));
    EXPECT_TRUE(RunListParser(path1, 8, 8));
    EXPECT_EQ(U32At(ReadFile(path1), L1.dmlh_pos), 8u);

    // The second file has no dmlh; something else lies where the first had it.
    log.clear();
    AviDesc second = DamagedCounts(3, 0);
    second.info_before_movi = true;
    AviLayout L2;
    const Bytes before = BuildAvi(second, &L2);
    // The old dmlh position has to lie inside the second file. A record left over from the first
    // pass would then overwrite a byte that the comparison below covers.
    ASSERT_LT(L1.dmlh_pos, before.size());
    const std::string path2 = Put("second.avi", before);
    EXPECT_TRUE(RunListParser(path2, 3, 2));
    const Bytes after = ReadFile(path2);
    ExpectSameExcept(before, after,
                     {{L2.main_header_pos + 16, 4}, {L2.stream_header_pos[0] + 32, 4}, {L2.stream_header_pos[1] + 32, 4}});
    EXPECT_FALSE(LoggedContaining("DMLH found"));
}

TEST_F(HeaderFixture, SuperIndexesBecomeJunk)
{
    AviDesc d = DamagedCounts(6, 0);
    d.odml = true;
    // An OpenDML super index holds absolute file positions of further index chunks. Renamed to
    // JUNK it is passed over by readers, and since its size stays, the chunks behind it keep their
    // places.
    d.streams[0].extra_chunks = {"indx"};
    d.streams[1].extra_chunks = {"strn", "indx"};
    AviLayout L;
    const Bytes before = BuildAvi(d, &L);
    std::vector<size_t> indx;
    for (const ChunkRef& c : Chunks(before))
        if (c.id == "indx" && c.parent_type == "strl")
            indx.push_back(c.pos);
    // Without this check a builder that wrote no indx chunks would leave the loop below empty and
    // the test would pass without testing the renaming.
    ASSERT_EQ(indx.size(), 2u);
    const std::string path = Put("indx.avi", before);

    EXPECT_TRUE(RunListParser(path, 6, 6));
    const Bytes after = ReadFile(path);
    Changes allowed{{L.main_header_pos + 16, 4},
                    {L.stream_header_pos[0] + 32, 4},
                    {L.stream_header_pos[1] + 32, 4},
                    {L.dmlh_pos, 4}};
    for (size_t pos : indx) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[pos]), 4), "JUNK");
        allowed[pos] = 4; // the size field stays
    }
    ExpectSameExcept(before, after, allowed);
    EXPECT_EQ(U32At(after, L.stream_header_pos[1] + 32), 6u);
}

TEST_F(HeaderFixture, UnknownChunkInHeaderListIsSteppedOver)
{
    // An IDIT chunk between avih and the stream lists.
    AviDesc d = DamagedCounts(4, 0);
    AviLayout L;
    Bytes bytes = BuildAvi(d, &L);
    RiffWriter idit;
    idit.Chunk("IDIT", Bytes(25, 'd')); // odd: padded
    // The end of the 56-byte avih payload, which is where the next chunk of the header list
    // starts.
    const size_t at = L.main_header_pos + 56;
    bytes.insert(bytes.begin() + static_cast<long>(at), idit.bytes.begin(), idit.bytes.end());
    // Offset 16 is the size of the header list and offset 4 that of the RIFF chunk. Both enclose
    // the new chunk, so both grow by its full 34 bytes: 8 of head, 25 of data and 1 of padding.
    SetU32(bytes, 16, U32At(bytes, 16) + static_cast<uint32_t>(idit.bytes.size()));
    SetU32(bytes, 4, U32At(bytes, 4) + static_cast<uint32_t>(idit.bytes.size()));
    // Only what lies behind the inserted chunk has moved: the stream headers need the shift, the
    // main header does not.
    const size_t shift = idit.bytes.size();
    const std::string path = Put("idit.avi", bytes);

    EXPECT_TRUE(RunListParser(path, 4, 4));
    const Bytes after = ReadFile(path);
    EXPECT_EQ(U32At(after, L.main_header_pos + 16), 4u);
    EXPECT_EQ(U32At(after, L.stream_header_pos[0] + shift + 32), 4u);
    EXPECT_EQ(U32At(after, L.stream_header_pos[1] + shift + 32), 4u);
}

// --- Damaged header lists ------------------------------------------------

namespace {
// The header list's content (from "hdrl" on) of a built file.
Bytes HeaderList(const Bytes& file)
{
    // The file starts with the 12-byte RIFF head, then "LIST" at 12 and its size at 16. That size
    // counts from the list type at 20, so the copy begins with "hdrl".
    const uint32_t size = U32At(file, 16);
    return Bytes(file.begin() + 20, file.begin() + 20 + size);
}
} // namespace

TEST_F(HeaderFixture, SizesPointingOutsideTheRangeAreRefused)
{
    AviDesc d = DamagedCounts(3, 2);
    d.odml = true;
    d.streams[0].extra_chunks = {"indx"};
    const Bytes list = HeaderList(BuildAvi(d));
    const int64_t len = static_cast<int64_t>(list.size());

    // Whatever was recorded lies inside the range it came from.
    auto expect_records_inside = [this](int64_t end) {
        // Recorded positions are file offsets, because the parser is told that its range starts at
        // offset 20; end is given in the same terms. 56 bytes is the full payload of avih and
        // likewise of strh.
        if (engine.main_header) {
            EXPECT_LE(engine.main_header_pos + 56, end);
        }
        for (const auto& r : engine.stream_header) {
            if (r.header) {
                EXPECT_LE(r.pos + 56, end);
            }
        }
        if (engine.odml_header) {
            EXPECT_LE(engine.odml_header_pos + engine.odml_header_size, end);
        }
    };

    // Every 4-byte window of the list gets sizes that reach before, just past,
    // or far past the end of the range, and small sizes that end a list inside
    // the header it should hold.
    int parsed = 0;
    // Moves on by single bytes, so the window also covers identifiers, header fields and places
    // across two fields, not just the real size fields.
    for (int64_t p = 0; p + 4 <= len; ++p) {
        // The bytes left behind the window. Where the window is a size field, this value is the
        // largest that still fits.
        const int64_t to_end = len - (p + 4);
        std::vector<int64_t> values = {-8, -1, INT32_MIN, INT32_MAX, to_end, to_end + 1, to_end + 2, to_end - 1};
        // 0 to 72 lies on both sides of the 56 bytes of a header, so a chunk or list may end
        // before, at or after the header's end.
        for (int64_t small = 0; small <= 72; ++small)
            values.push_back(small);
        for (int64_t v : values) {
            Bytes bad = list; // exactly the range: a read past it is an overflow
            put_i32le(bad.data() + p, static_cast<int32_t>(v));
            // Records of the previous round must go first, or the check would judge positions that
            // belong to another buffer.
            engine.ClearHeaderRecords();
            engine.HeaderParser(bad.data(), static_cast<int32_t>(bad.size()), 20);
            ++parsed;
            expect_records_inside(20 + len);
        }
    }
    // Guards against an empty list, with which the loops would check nothing. Each window tries 81
    // values, so 13 windows are already enough.
    EXPECT_GT(parsed, 1000);

    // Every shortened copy of the list, once as it is and once with the lists
    // around the cut ending exactly there, so that a nested range ends where
    // the memory ends.
    std::vector<size_t> lists; // positions of the LIST heads inside the list
    {
        std::vector<ChunkRef> inner;
        // Starts at 4 to pass over the "hdrl" type. The positions found are relative to the list,
        // not to the file.
        WalkChunks(list, 4, list.size(), "hdrl", &inner);
        for (const ChunkRef& c : inner)
            if (c.id == "LIST")
                lists.push_back(c.pos);
    }
    // Two stream lists and the odml list are expected.
    ASSERT_GE(lists.size(), 3u);
    // Runs from the empty range to the complete list, both included.
    for (int64_t cut = 0; cut <= len; ++cut) {
        for (bool consistent : {false, true}) {
            Bytes shorter(list.begin(), list.begin() + cut);
            if (consistent) {
                for (size_t at : lists) {
                    // Changes only lists whose head survived the cut and whose content reached
                    // beyond it. The old size is read from the uncut list. For a list at 68 and a
                    // cut at 100 the new size is 100 - 76 = 24.
                    if (static_cast<int64_t>(at + 8) <= cut && at + 8 + U32At(list, at + 4) > static_cast<size_t>(cut))
                        put_u32le(shorter.data() + at + 4, static_cast<uint32_t>(cut - static_cast<int64_t>(at + 8)));
                }
            }
            engine.ClearHeaderRecords();
            engine.HeaderParser(shorter.data(), static_cast<int32_t>(shorter.size()), 20);
            expect_records_inside(20 + cut);
        }
    }
}

TEST_F(HeaderFixture, ResultTellsWhetherTheRangeWasUnderstood)
{
    AviDesc d = DamagedCounts(3, 0);
    d.odml = true;
    Bytes list = HeaderList(BuildAvi(d));
    engine.ClearHeaderRecords();
    EXPECT_TRUE(engine.HeaderParser(list.data(), static_cast<int32_t>(list.size()), 20));
    EXPECT_NE(engine.main_header, nullptr);
    EXPECT_NE(engine.stream_header[1].header, nullptr);
    EXPECT_NE(engine.odml_header, nullptr);
    EXPECT_EQ(engine.odml_header_size, 248);

    // The first stream list's size reaches one byte past the header list.
    const size_t strl = 4 + 8 + 56; // behind "hdrl" and avih
    ASSERT_EQ(std::memcmp(&list[strl], "LIST", 4), 0);
    // list.size() - (strl + 8) would end the stream list exactly with the header list; one more
    // byte makes it reach outside.
    put_i32le(&list[strl + 4], static_cast<int32_t>(list.size() - (strl + 8) + 1));
    engine.ClearHeaderRecords();
    EXPECT_FALSE(engine.HeaderParser(list.data(), static_cast<int32_t>(list.size()), 20));
    EXPECT_NE(engine.main_header, nullptr) << "what came before stays recorded";
    // A list that does not fit is refused as a whole: its strh is not recorded, although that
    // header itself lies inside the range.
    EXPECT_EQ(engine.stream_header[0].header, nullptr);
}

TEST_F(HeaderFixture, DeepNestingAndLongListsAreBounded)
{
    // 100,000 record lists inside each other.
    const int depth = 100000;
    // Each level adds a 12-byte list head, and the last 4 bytes give the innermost list some
    // content.
    Bytes nested(static_cast<size_t>(depth) * 12 + 4, 0);
    for (int i = 0; i < depth; ++i) {
        uint8_t* p = nested.data() + static_cast<size_t>(i) * 12;
        std::memcpy(p, "LIST", 4);
        // Every list ends with the buffer, so all sizes are consistent and only the depth is
        // unusual. The innermost list has size 8: its type and "tail".
        put_u32le(p + 4, static_cast<uint32_t>(nested.size() - static_cast<size_t>(i) * 12 - 8));
        std::memcpy(p + 8, "rec ", 4);
    }
    std::memcpy(nested.data() + nested.size() - 4, "tail", 4);
    // The parser has to give up at some depth, since one nested call per level could use up the
    // stack.
    EXPECT_FALSE(engine.HeaderParser(nested.data(), static_cast<int32_t>(nested.size()), 0));

    // 100,000 JUNK chunks side by side are walked one after the other.
    RiffWriter w;
    // Chunks next to each other must not count as depth: the same number as above has to be
    // accepted here.
    for (int i = 0; i < 100000; ++i)
        w.Chunk("JUNK", Bytes(2, 0));
    EXPECT_TRUE(engine.HeaderParser(w.bytes.data(), static_cast<int32_t>(w.bytes.size()), 0));
}

// --- Header lists and lists the buffer cannot hold -------------------------

namespace {
// A copy of a built file with a chunk put right before its movi list.
Bytes WithChunkBeforeMovi(const Bytes& file, const AviLayout& L, const Bytes& chunk)
{
    Bytes out = file;
    // movi_start is the offset of the list type "movi", which follows the identifier and the size,
    // 4 bytes each.
    const size_t at = L.movi_start - 8; // the movi list's "LIST"
    out.insert(out.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
    // The RIFF chunk is the only one around the insertion, so only its size changes. The header
    // list lies before it, and its positions in L stay valid.
    SetU32(out, 4, U32At(out, 4) + static_cast<uint32_t>(chunk.size()));
    return out;
}
} // namespace

TEST_F(HeaderFixture, ListsTooBigForTheBuffer)
{
    AviLayout L;
    const Bytes base = BuildAvi(DamagedCounts(4, 0), &L);
    const size_t big = 2 * 1048576;

    {
        SCOPED_TRACE("LIST INFO of 2 MiB before movi");
        log.clear();
        RiffWriter w;
        const size_t list = w.BeginList("LIST", "INFO");
        w.Chunk("ISFT", Bytes(big, 'i'));
        w.EndList(list);
        const std::string path = Put("biglist.avi", WithChunkBeforeMovi(base, L, w.bytes));
        // The header list comes first in the file, so its counts are written even though the later
        // list is too big to read.
        EXPECT_TRUE(RunListParser(path, 4, 4));
        EXPECT_TRUE(LoggedContaining("cannot be read whole"));
        EXPECT_EQ(U32At(ReadFile(path), L.main_header_pos + 16), 4u);
    }
    {
        SCOPED_TRACE("JUNK of 2 MiB before movi");
        log.clear();
        RiffWriter w;
        w.Chunk("JUNK", Bytes(big, 0));
        const std::string path = Put("bigjunk.avi", WithChunkBeforeMovi(base, L, w.bytes));
        EXPECT_TRUE(RunListParser(path, 4, 4));
        // A JUNK chunk of the same size brings no message, because it is passed over by its size
        // and its content is not needed.
        EXPECT_FALSE(LoggedContaining("cannot be read whole"));
        EXPECT_EQ(U32At(ReadFile(path), L.stream_header_pos[1] + 32), 4u);
    }
    const struct
    {
        const char* name;
        int32_t size;
    } header_sizes[] = {{"negative", -100}, {"huge", 0x7FFFFFF0}, {"beyond buffer", 1048576 + 2048}};
    for (const auto& c : header_sizes) {
        SCOPED_TRACE(c.name);
        log.clear();
        Bytes bytes = base;
        SetU32(bytes, 16, static_cast<uint32_t>(c.size));
        const std::string path = Put("bighdrl.avi", bytes);
        // Here the header list itself has the impossible size. No header can be located without
        // it, so the pass fails and the file keeps every byte.
        EXPECT_FALSE(RunListParser(path, 4, 4));
        EXPECT_TRUE(LoggedContaining("cannot be read whole"));
        ExpectSameExcept(bytes, ReadFile(path), {});
    }
}

TEST_F(HeaderFixture, WalkToMoviEndsOnBadSizesAndAtFileEnd)
{
    AviDesc d = DamagedCounts(4, 0);
    d.junk_before_movi = true;
    AviLayout L;
    const Bytes base = BuildAvi(d, &L);
    // First byte behind the header list: its content starts at 20 and its size is at 16. The
    // assertion below confirms that the JUNK chunk really lies there.
    const size_t junk = 20 + U32At(base, 16);
    ASSERT_EQ(std::memcmp(&base[junk], "JUNK", 4), 0);

    const struct
    {
        const char* name;
        const char* id;
        // A step is 8 plus the size, so -8 would stay on the same chunk for ever and -100 would go
        // back 92 bytes. The walk has to end in both cases.
        int32_t size;
    } cases[] = {{"JUNK -8", "JUNK", -8}, {"JUNK -100", "JUNK", -100}, {"LIST -8", "LIST", -8},
                 {"JUNK past the end", "JUNK", 0x7FFFFFF0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Bytes bytes = base;
        std::memcpy(&bytes[junk], c.id, 4);
        SetU32(bytes, junk + 4, static_cast<uint32_t>(c.size));
        const std::string path = Put("walk.avi", bytes);
        // The result is left open here. What matters is that the call returns and that the counts
        // are in the file.
        RunListParser(path, 4, 2);
        // The headers of the header list are still trusted.
        EXPECT_EQ(U32At(ReadFile(path), L.stream_header_pos[1] + 32), 2u);
    }

    // The file ends before any movi list.
    log.clear();
    const Bytes cut(base.begin(), base.begin() + static_cast<long>(junk + 50));
    const std::string path = Put("short.avi", cut);
    RunListParser(path, 4, 2);
    EXPECT_EQ(CountLogged("End of the output file reached.\n"), 1);
}

TEST_F(HeaderFixture, ClosedOutputIsReported)
{
    // The file object is set but not opened, so ListParser is called directly; RunListParser would
    // open it first.
    engine.output_file = engine.spare_file;
    EXPECT_FALSE(engine.ListParser());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Error: Input file cannot be opened!\n");
    EXPECT_FALSE(log[0].notify);
}

// --- Through the fix pass --------------------------------------------------

namespace {
// One way of calling Fix. With keep the result is read from the output path, without it from the
// input path, which was then changed in place.
struct FixMode
{
    const char* name;
    bool keep;
    bool cut;
};
// All four combinations of the two flags, since the header counts must come out the same in each.
const FixMode kFixModes[] = {
    {"keep, cut", true, true},
    {"keep, no cut", true, false},
    {"in place, cut", false, true},
    {"in place, no cut", false, false},
};

// Offset of the movi list's "LIST" in a file.
size_t MoviListPos(const Bytes& b)
{
    for (const ChunkRef& c : Chunks(b))
        if (c.id == "LIST" && c.type == "movi")
            return c.pos;
    // 0 means that there is no movi list. It cannot be a real position, because a file starts with
    // its RIFF head.
    return 0;
}
} // namespace

TEST_F(HeaderFixture, FixWritesTheCountsAndNothingElseOfTheHeaderRegion)
{
    AviDesc d = DamagedCounts(12, 2); // 400-byte audio chunks of 2-byte samples
    d.odml = true;
    d.streams[0].extra_chunks = {"indx"};
    d.streams[1].extra_chunks = {"strn", "indx"};
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    std::vector<size_t> indx;
    for (const ChunkRef& c : Chunks(input))
        if (c.id == "indx")
            indx.push_back(c.pos);
    ASSERT_EQ(indx.size(), 2u);

    for (const FixMode& m : kFixModes) {
        SCOPED_TRACE(m.name);
        log.clear();
        // The input is written anew for each mode, because the modes that work in place change it.
        const std::string in = Put("fix-in.avi", input);
        const std::string out = dir.File("fix-out.avi");
        // Removes the output of the mode before, so that an old result cannot be taken for a new
        // one.
        std::remove(out.c_str());
        ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), m.keep, m.cut, false, false));
        const Bytes result = ReadFile(m.keep ? out : in);
        ASSERT_GT(result.size(), L.movi_start);
        // Stops behind the movi list's "LIST" and before its size field, which may change along
        // with the frames. The bytes compared are those a repair must leave alone except for the
        // counts.
        const Bytes before(input.begin(), input.begin() + static_cast<long>(L.movi_start - 4));
        const Bytes after(result.begin(), result.begin() + static_cast<long>(L.movi_start - 4));
        EXPECT_EQ(U32At(after, L.main_header_pos + 16), 12u);
        EXPECT_EQ(U32At(after, L.stream_header_pos[0] + 32), 12u);
        // The header demands samples: 12 chunks of 400 bytes are 4800 bytes, or 2400 samples of 2
        // bytes.
        EXPECT_EQ(U32At(after, L.stream_header_pos[1] + 32), 12u * 400 / 2) << "samples";
        EXPECT_EQ(U32At(after, L.dmlh_pos), 12u);
        // Offset 4 holds the RIFF size, which depends on the total length of the result and so may
        // differ from the input.
        Changes allowed{{4, 4},
                        {L.main_header_pos + 16, 4},
                        {L.stream_header_pos[0] + 32, 4},
                        {L.stream_header_pos[1] + 32, 4},
                        {L.dmlh_pos, 4}};
        for (size_t pos : indx) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[pos]), 4), "JUNK");
            allowed[pos] = 4;
        }
        ExpectSameExcept(before, after, allowed);
        EXPECT_EQ(CountLogged("DMLH found: 12\n"), 1);
    }
}

TEST_F(HeaderFixture, FixRestoresTheCountsOfAnFfmpegFile)
{
    if (!media::HaveEncoder("mpeg4") || !media::HaveEncoder("pcm_s16le"))
        GTEST_SKIP() << "ffmpeg lacks mpeg4 or pcm_s16le";
    media::ClipSpec recipe;
    recipe.acodec = "pcm_s16le";
    const std::string original = dir.File("ffmpeg.avi");
    ASSERT_TRUE(media::MakeClip(original, recipe));
    const Bytes made = ReadFile(original);
    const size_t movi = MoviListPos(made);
    ASSERT_GT(movi, 0u);
    Bytes damaged = made;
    // Positions are taken from the unchanged file while the copy is edited. Both have the same
    // layout, so they fit.
    for (const ChunkRef& c : Chunks(made)) {
        if (c.id == "avih")
            SetU32(damaged, c.pos + 8 + 16, 0);
        if (c.id == "strh")
            SetU32(damaged, c.pos + 8 + 32, 0);
    }

    for (const FixMode& m : kFixModes) {
        SCOPED_TRACE(m.name);
        const std::string in = Put("damaged.avi", damaged);
        const std::string out = dir.File("repaired.avi");
        std::remove(out.c_str());
        ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), m.keep, m.cut, false, false));
        const Bytes result = ReadFile(m.keep ? out : in);
        // Must hold before the slices below are taken, as they would otherwise reach past the end
        // of a result that is too short.
        ASSERT_GT(result.size(), movi);
        // ffmpeg's own counts come back, PCM audio in samples; the RIFF size may differ.
        const Bytes before(made.begin(), made.begin() + static_cast<long>(movi));
        const Bytes after(result.begin(), result.begin() + static_cast<long>(movi));
        ExpectSameExcept(before, after, {{4, 4}});
    }
}

TEST_F(HeaderFixture, TwoFixPassesInOneEngine)
{
    AviDesc first = DamagedCounts(8, 0);
    first.odml = true;
    AviLayout L1;
    const std::string in1 = Put("first.avi", BuildAvi(first, &L1));
    // Both calls write to separate outputs, so the first result stays on disk, and anything
    // carried over can only come from the engine's own state.
    ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in1), wxString::FromUTF8(dir.File("out1.avi")), true, true, false,
                           false));
    EXPECT_EQ(U32At(ReadFile(dir.File("out1.avi")), L1.dmlh_pos), 8u);
    EXPECT_EQ(CountLogged("DMLH found: 8\n"), 1);

    log.clear();
    AviDesc second = DamagedCounts(3, 0);
    second.info_before_movi = true;
    AviLayout L2;
    const Bytes input = BuildAvi(second, &L2);
    const std::string in2 = Put("second.avi", input);
    const std::string out2 = dir.File("out2.avi");
    ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in2), wxString::FromUTF8(out2), true, true, false, false));
    const Bytes result = ReadFile(out2);
    // The comparison covers the place where the first file had its dmlh as far as it lies before
    // movi, so a count written there by mistake would be reported.
    const Bytes before(input.begin(), input.begin() + static_cast<long>(L2.movi_start - 4));
    const Bytes after(result.begin(), result.begin() + static_cast<long>(L2.movi_start - 4));
    ExpectSameExcept(before, after,
                     {{4, 4}, {L2.main_header_pos + 16, 4}, {L2.stream_header_pos[0] + 32, 4},
                      {L2.stream_header_pos[1] + 32, 4}});
    EXPECT_EQ(U32At(after, L2.main_header_pos + 16), 3u);
    EXPECT_FALSE(LoggedContaining("DMLH found"));
}

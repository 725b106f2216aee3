// Finishing a repaired file: the engine is set up as a scan leaves it (files
// open, positions, index entries, counts), then the finishing steps run.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AviBuilder.h"
#include "EngineFixture.h"
#include "ByteOrder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"

#include <sys/resource.h>

using namespace avitest;

namespace {

// One idx1 record as the tests expect it. The fields stand in the order of the record on disk
// (identifier, flags, offset, size), 16 bytes in all, and Scan fills them by position, so the
// order must not change.
struct Entry
{
    std::string id;
    uint32_t flags;
    uint32_t offset; // from the "movi" identifier
    uint32_t size;
};

// What a scan leaves behind.
struct ScanResult
{
    Bytes moved;       // cut mode: the compacted frames from movi_start + 4 on
    // The end of the scanned data. In cut mode it lies right behind the last moved chunk and may
    // be odd; without cut it is the end of the movi list.
    uint64_t out_pos = 0;
    std::vector<Entry> entries;
    // Indexed by the stream digit of the chunk identifier: "00dc" counts in [0], the video, and
    // "01wb" in [1], the audio.
    int counts[2] = {0, 0};
    // Payload bytes only, without the 8-byte chunk heads and the pad bytes.
    uint64_t bytes[2] = {0, 0};
};

// The frames not dropped are indexed; with cut they move down, without it
// they keep their offsets (and the scan passes the whole movi list).
ScanResult Scan(const AviDesc& d, const AviLayout& L, const Bytes& file, const std::set<size_t>& dropped, bool cut)
{
    ScanResult r;
    // The first chunk lies right behind the four letters "movi", so its index offset is 4.
    uint64_t pos = L.movi_start + 4;
    for (size_t i = 0; i < d.frames.size(); ++i) {
        // The numbers in dropped are positions in d.frames across both streams, not frame numbers
        // within one stream.
        if (dropped.count(i))
            continue;
        const FrameDesc& f = d.frames[i];
        const size_t src = L.frame_pos[i];
        const size_t chunk = 8 + f.payload.size();
        // Without cut a dropped frame leaves a gap: the next one still gets its place in the
        // input.
        if (!cut)
            pos = src;
        // Chunks start at even offsets. The pad byte is counted in front of the next chunk, not
        // behind the current one, so an odd last chunk leaves out_pos odd and the finishing step
        // has to round it up.
        if (pos & 1)
            pos += 1;
        if (cut) {
            const size_t at = static_cast<size_t>(pos - (L.movi_start + 4));
            // When the chunk before had an odd size, moved is one byte short of the new position;
            // the resize adds that pad byte as a zero.
            if (r.moved.size() < at)
                r.moved.resize(at, 0);
            r.moved.insert(r.moved.end(), file.begin() + static_cast<long>(src),
                           file.begin() + static_cast<long>(src + chunk));
        }
        // The second letter of the identifier is the stream digit. It must be '0' or '1', as
        // counts and bytes hold two elements.
        const int stream = f.id[1] - '0';
        // Audio chunks are all flagged key. A video frame is key when its fourth payload byte is
        // 0xB0; the size test in front keeps the read inside short payloads.
        const bool key = f.id[2] == 'w' || (f.payload.size() > 3 && f.payload[3] == 0xB0);
        r.entries.push_back({f.id, key ? 0x10u : 0u, static_cast<uint32_t>(pos - L.movi_start),
                             static_cast<uint32_t>(f.payload.size())});
        r.counts[stream] += 1;
        r.bytes[stream] += f.payload.size();
        pos += chunk;
    }
    // The cut position is handed over unrounded. The tests work out the even end themselves as
    // out_pos + (out_pos & 1).
    r.out_pos = cut ? pos : L.movi_end;
    return r;
}

// Gives the end of the padding that brings pos to a 2048-byte boundary. For 4196 the remainder is
// 100 and the pad 1948, so the end is 6144; an aligned pos is its own end.
uint64_t JunkEnd(uint64_t pos)
{
    const uint64_t r = pos % 2048;
    if (r == 0)
        return pos;
    uint64_t pad = 2048 - r;
    // A JUNK chunk needs 8 bytes for its head. From 6137 the next boundary is 7 bytes away, so the
    // pad grows to 2055 and the end is 8192.
    if (pad < 8)
        pad += 2048;
    return pos + pad;
}

// Checks the padding chunk at pos: its identifier, its size and its zero content. It does not
// check that the file ends there; callers compare the file size with JunkEnd themselves.
void ExpectJunkAt(const Bytes& b, uint64_t pos)
{
    const uint64_t end = JunkEnd(pos);
    if (end == pos)
        return;
    // This must stop the helper, because the reads below would otherwise run past the buffer.
    ASSERT_GE(b.size(), end);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[pos]), 4), "JUNK") << "at " << pos;
    // The size field leaves out the 8-byte head: padding from 4196 to 6144 holds 1940.
    EXPECT_EQ(U32At(b, pos + 4), end - pos - 8);
    for (uint64_t i = pos + 8; i < end; ++i)
        ASSERT_EQ(b[i], 0) << "JUNK byte " << i;
}

// The idx1 chunk at pos holds exactly the entries; returns its end.
uint64_t ExpectIndexAt(const Bytes& b, uint64_t pos, const std::vector<Entry>& entries)
{
    // A gtest ASSERT needs a function that returns void. This one returns a position, so the
    // failure is recorded here and the test below leaves by hand before anything is read out of
    // range.
    EXPECT_GE(b.size(), pos + 8 + 16 * entries.size());
    if (b.size() < pos + 8 + 16 * entries.size())
        return pos;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[pos]), 4), "idx1");
    EXPECT_EQ(U32At(b, pos + 4), 16 * entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint64_t e = pos + 8 + 16 * i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[e]), 4), entries[i].id) << i;
        EXPECT_EQ(U32At(b, e + 4), entries[i].flags) << i;
        EXPECT_EQ(U32At(b, e + 8), entries[i].offset) << i;
        EXPECT_EQ(U32At(b, e + 12), entries[i].size) << i;
    }
    // Callers take this end as the place where the padding begins, or compare it with the end of
    // the RIFF chunk.
    return pos + 8 + 16 * entries.size();
}

// Every indexed chunk of the result holds the bytes of that chunk in the input.
void ExpectFramesIndexed(const Bytes& result, uint64_t movi_start, const std::vector<Entry>& entries,
                         const AviDesc& d)
{
    // The search goes on behind the last match, so the entries must follow the order of the input
    // and two entries cannot both be matched by one input frame.
    size_t next = 0;
    for (const Entry& e : entries) {
        const uint64_t at = movi_start + e.offset;
        // Stops on an entry that points outside the file; the reads and the payload comparison
        // below depend on it.
        ASSERT_LE(at + 8 + e.size, result.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&result[at]), 4), e.id);
        EXPECT_EQ(U32At(result, at + 4), e.size);
        // The payload matches some frame of the input with that identifier and size.
        bool found = false;
        for (size_t i = next; i < d.frames.size() && !found; ++i) {
            const FrameDesc& f = d.frames[i];
            if (f.id == e.id && f.payload.size() == e.size &&
                std::equal(f.payload.begin(), f.payload.end(), result.begin() + static_cast<long>(at + 8))) {
                found = true;
                // It moves on a match only. After an entry without one, the following entries are
                // still searched from the same place, so one wrong chunk does not fail all those
                // behind it.
                next = i + 1;
            }
        }
        EXPECT_TRUE(found) << "chunk at " << at;
    }
}

// Writes v with the low byte first, as RIFF fields are stored: 0x01020304 becomes 04 03 02 01. A
// position outside the buffer throws instead of writing past it.
void SetU32(Bytes& b, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(pos + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Builds the whole closing block as one string, since Count compares complete log texts: a change
// of one tab or space in the engine's message makes these tests fail.
wxString Statistics(uint32_t movi_size, int errors, int video, int audio)
{
    return wxString::Format("\nNew Stream Size \t: %d\nTotal Error Count \t: %d\nTotal Frame Count \t: %d\n"
                            "Video Data Frames \t: %d\nAudio Data Frames \t: %d\n",
                            static_cast<int>(movi_size), errors, video + audio, video, audio);
}

// A two-stream file with wrong counts in its headers; its last video frame
// has an odd size.
AviDesc Damaged(int n)
{
    // The three counts set below differ from what the small clips hold, so a header that shows the
    // right count afterwards must have been rewritten.
    AviDesc d = TypicalAvi(n);
    d.total_frames = 999;
    d.streams[0].length = 777;
    d.streams[1].length = 555;
    FrameDesc odd;
    odd.id = "00dc";
    // With its 8-byte head the chunk takes 309 bytes. Starting at an even offset it ends at an odd
    // one, which makes the finishing step round the end of the movi list up.
    odd.payload = Mpeg4Payload(301, false, 0x77);
    d.frames.push_back(odd);
    return d;
}

// The tests go through it in a fixed order: write the input (and, in keep mode, the first part of
// the output), work out the scan's result with Scan, hand it to the engine with Arm, run Finish,
// then compare the files and the log.
struct FinishFixture : EngineFixture
{
    // The file to repair; in place it is also the result.
    std::string in;
    // The result in keep mode. Tests that work in place or only check expect it not to exist.
    std::string out;

    void SetUp() override
    {
        EngineFixture::SetUp();
        in = dir.File("input.avi");
        out = dir.File("output.avi");
    }

    // Opens the files the way the fix pass has them open after its scan and
    // stores the scan's positions, index and counts.
    void Arm(bool keep, bool check, const ScanResult& r, const AviLayout& L, const char* output_mode = "rb+")
    {
        // A check counts as not keeping the original even when keep is set, because it makes no
        // output.
        engine.keep_original = keep && !check;
        engine.output_path = wxString::FromUTF8(out);
        if (keep) {
            ASSERT_TRUE(engine.input_file->Open(wxString::FromUTF8(in), "rb"));
            // output_file is a second pointer to one of the two file objects: spare_file here,
            // input_file when the repair works in place. During a check spare_file stays closed.
            engine.output_file = engine.spare_file;
            if (!check) {
                // The engine writes into a temporary file of its own beside `out`,
                // which takes the place of `out` when the repair is done: here it
                // starts with what the test put under that name.
                const Bytes prior = std::filesystem::exists(out) ? ReadFile(out) : Bytes();
                // With this name free, a file found under it after Finish was put there by the
                // engine, and its absence after a failure means something.
                std::filesystem::remove(out);
                // The engine picks the temporary name and opens the file. It is then closed,
                // filled with the prior bytes and opened again, so that a test can choose the
                // mode.
                ASSERT_TRUE(engine.OpenOutput(wxString::FromUTF8(in)));
                const wxString temp = engine.spare_file->GetName();
                engine.spare_file->Close();
                WriteFile(std::string(temp.fn_str()), prior);
                // A test passes "rb" here to make the engine's writes fail; the default "rb+"
                // keeps the bytes just stored.
                ASSERT_TRUE(engine.output_file->Open(temp, output_mode));
            }
        } else {
            // In place, one open file is both read and written, so it needs "rb+".
            ASSERT_TRUE(engine.input_file->Open(wxString::FromUTF8(in), "rb+"));
            engine.output_file = engine.input_file;
        }
        engine.movi_start = static_cast<uint32_t>(L.movi_start);
        engine.out_pos = r.out_pos;
        engine.in_pos = 0;
        // Cleared first because several tests arm the same engine more than once, and entries of
        // an earlier case would add to the new index.
        engine.pass_index.Reset();
        for (const Entry& e : r.entries)
            engine.pass_index.Add(reinterpret_cast<const uint8_t*>(e.id.data()), e.flags, e.offset, e.size);
        engine.frame_count[0] = r.counts[0];
        engine.frame_count[1] = r.counts[1];
        engine.stream_bytes[0] = r.bytes[0];
        engine.stream_bytes[1] = r.bytes[1];
        engine.ClearHeaderRecords();
    }

    // Runs the finishing steps on `in` and checks what must hold on success and on failure alike:
    // both files are closed and the error count is the one handed in.
    bool Finish(uint32_t declared_movi_size, int errors, bool keep, bool cut, bool check)
    {
        const bool result =
            engine.FinishRepair(wxString::FromUTF8(in), declared_movi_size, errors, keep, cut, check);
        EXPECT_FALSE(engine.input_file->IsOpened());
        EXPECT_FALSE(engine.spare_file->IsOpened());
        EXPECT_EQ(engine.error_count, errors);
        return result;
    }

    // Counts log entries equal to the whole text. Tests use it to show that a message came exactly
    // once, or not at all.
    int Count(const wxString& text) const
    {
        int n = 0;
        for (const auto& l : log)
            n += l.text == text ? 1 : 0;
        return n;
    }
    // Gives the first entry with this text, or nullptr. It points into the log, so it must not be
    // used after the log is cleared.
    const Logged* Find(const wxString& text) const
    {
        for (const auto& l : log)
            if (l.text == text)
                return &l;
        return nullptr;
    }
};

// The positions are those of the header contents: the frame total lies at +16 in the main header
// and the length at +32 in a stream header. The main header repeats the video count, and the audio
// length is expected as a number of chunks.
void ExpectCounts(const Bytes& b, const AviLayout& L, const ScanResult& r)
{
    EXPECT_EQ(U32At(b, L.main_header_pos + 16), static_cast<uint32_t>(r.counts[0]));
    EXPECT_EQ(U32At(b, L.stream_header_pos[0] + 32), static_cast<uint32_t>(r.counts[0]));
    EXPECT_EQ(U32At(b, L.stream_header_pos[1] + 32), static_cast<uint32_t>(r.counts[1]));
}

} // namespace

TEST_F(FinishFixture, KeepWithCut)
{
    const AviDesc d = Damaged(6);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    WriteFile(in, input);
    const ScanResult r = Scan(d, L, input, {3, 4}, true);
    // Guards the premise of the test: the expected movi end below is out_pos + 1, which holds only
    // for an odd out_pos.
    ASSERT_TRUE(r.out_pos & 1) << "the last frame ends on an odd offset";
    // The output as a cutting scan leaves it: the headers up to and including "movi", then the
    // frames moved together.
    Bytes before(input.begin(), input.begin() + static_cast<long>(L.movi_start + 4));
    before.insert(before.end(), r.moved.begin(), r.moved.end());
    WriteFile(out, before);
    Arm(true, false, r, L);

    // The size field of the movi list is the four bytes right in front of its "movi" identifier.
    const uint32_t declared = U32At(input, L.movi_start - 4);
    EXPECT_TRUE(Finish(declared, 2, true, true, false));
    const Bytes result = ReadFile(out);
    const uint64_t movi_end = r.out_pos + 1;
    // The list size counts from the identifier and takes in the pad byte behind the odd last
    // chunk.
    EXPECT_EQ(U32At(result, L.movi_start - 4), movi_end - L.movi_start);
    const uint64_t idx1_end = ExpectIndexAt(result, movi_end, r.entries);
    EXPECT_EQ(U32At(result, 4) + 8ull, result.size()) << "the RIFF chunk covers the index and the padding behind it";
    EXPECT_EQ(result.size(), JunkEnd(idx1_end));
    ExpectJunkAt(result, idx1_end);
    ExpectFramesIndexed(result, L.movi_start, r.entries, d);
    ExpectCounts(result, L, r);
    EXPECT_EQ(ReadFile(in), input) << "keep mode never writes the input";
    EXPECT_EQ(Count(Statistics(static_cast<uint32_t>(movi_end - L.movi_start), 2, r.counts[0], r.counts[1])), 1);
}

// Without cutting, the new index goes behind the movi list and the rest of the
// RIFF chunk becomes one JUNK chunk: never bytes of the older index.
TEST_F(FinishFixture, KeepWithoutCutFillsTheRiffChunkBehindTheNewIndex)
{
    const AviDesc d = Damaged(6);
    AviLayout L;
    const Bytes full = BuildAvi(d, &L);
    // The same file without its old index, so the input ends with the movi list.
    AviDesc without_desc = d;
    without_desc.with_idx1 = false;
    const Bytes without = BuildAvi(without_desc);
    Bytes small_room = without;
    {
        // A 24-byte JUNK chunk stands where the old index was. That is less than the new index
        // needs, so the result must grow beyond the old RIFF end.
        RiffWriter w;
        w.Chunk("JUNK", Bytes(16, 0xAB));
        small_room.insert(small_room.end(), w.bytes.begin(), w.bytes.end());
        SetU32(small_room, 4, static_cast<uint32_t>(small_room.size() - 8));
    }
    Bytes riff_at_movi_end = full;
    SetU32(riff_at_movi_end, 4, static_cast<uint32_t>(L.movi_end - 8));
    // The declared end lies 100 bytes inside the movi list. The engine must not take it for the
    // place where the index may start.
    Bytes riff_before_movi_end = full;
    SetU32(riff_before_movi_end, 4, static_cast<uint32_t>(L.movi_end - 8 - 100));
    const ScanResult r = Scan(d, L, full, {2}, false); // a shorter index than the old one
    // One 8-byte head and 16 bytes per entry behind the movi list. In most cases below the RIFF
    // chunk ends here before its padding.
    const uint64_t idx1_end = L.movi_end + 8 + 16 * r.entries.size();
    Bytes four_bytes_left = full;
    SetU32(four_bytes_left, 4, static_cast<uint32_t>(idx1_end + 4 - 8));
    Bytes riff_minus_one = full;
    SetU32(riff_minus_one, 4, 0xFFFFFFFFu);

    const struct
    {
        const char* name;
        Bytes input;
        uint64_t riff_end; // where the RIFF chunk of the result ends before its padding
    } cases[] = {
        {"old index longer", full, full.size()},
        {"four bytes left behind the new index", four_bytes_left, idx1_end + 4},
        {"input ends inside the declared tail", Bytes(full.begin(), full.begin() + static_cast<long>(L.movi_end + 40)),
         idx1_end},
        {"RIFF ends at the movi end", riff_at_movi_end, idx1_end},
        {"RIFF ends before the movi end", riff_before_movi_end, idx1_end},
        {"RIFF size -1", riff_minus_one, idx1_end},
        {"no old index", without, idx1_end},
        {"too little room for the new index", small_room, idx1_end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The messages are counted per case, so those of the case before must be gone.
        log.clear();
        WriteFile(in, c.input);
        // The scan without cut has carried over everything up to the end of the movi list; the
        // finishing step has to supply what comes behind it.
        WriteFile(out, Bytes(c.input.begin(), c.input.begin() + static_cast<long>(L.movi_end)));
        Arm(true, false, r, L);
        std::memset(engine.frame_buffer, 0xEE, KorvaneCore::kFrameBufferSize); // leftovers must not show up

        // Without cut the movi list keeps its declared size although a frame was dropped from the
        // index.
        const uint32_t declared = U32At(full, L.movi_start - 4);
        EXPECT_TRUE(Finish(declared, 1, true, false, false));
        const Bytes result = ReadFile(out);
        EXPECT_EQ(U32At(result, L.movi_start - 4), declared);
        ASSERT_GE(result.size(), c.riff_end);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(&result[L.movi_end]), 4), "idx1");
        // Fewer than 8 bytes cannot hold a JUNK chunk: the index takes them in, as zeros.
        const uint64_t left = c.riff_end - idx1_end;
        // With 4 bytes left the index size is 16 times the number of entries plus 4; with none
        // left, or with 8 and more, it is the plain size.
        EXPECT_EQ(U32At(result, L.movi_end + 4), 16 * r.entries.size() + (left < 8 ? left : 0));
        for (size_t i = 0; i < r.entries.size(); ++i)
            EXPECT_EQ(U32At(result, L.movi_end + 8 + 16 * i + 8), r.entries[i].offset) << i;
        // One entry fewer than in the old index leaves 16 bytes: a JUNK head and a size field of
        // 8.
        if (left >= 8) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&result[idx1_end]), 4), "JUNK");
            EXPECT_EQ(U32At(result, idx1_end + 4), left - 8);
            for (uint64_t i = idx1_end + 8; i < c.riff_end; ++i)
                ASSERT_EQ(result[i], 0) << "byte " << i;
        } else {
            for (uint64_t i = idx1_end; i < c.riff_end; ++i)
                ASSERT_EQ(result[i], 0) << "byte " << i;
        }
        ExpectJunkAt(result, c.riff_end);
        EXPECT_EQ(result.size(), JunkEnd(c.riff_end));
        EXPECT_EQ(U32At(result, 4) + 8ull, result.size()) << "the RIFF chunk takes in the padding";
        ExpectFramesIndexed(result, L.movi_start, r.entries, d);
        ExpectCounts(result, L, r);
        EXPECT_EQ(Count(Statistics(declared, 1, r.counts[0], r.counts[1])), 1);
    }
}

TEST_F(FinishFixture, InPlaceWithCutTruncates)
{
    const AviDesc d = Damaged(8);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    const ScanResult r = Scan(d, L, input, {0, 1, 6}, true);
    // The input after the scan has moved its frames down: the file keeps its old length, and
    // behind out_pos the old bytes are still there.
    Bytes compacted = input;
    std::copy(r.moved.begin(), r.moved.end(), compacted.begin() + static_cast<long>(L.movi_start + 4));
    WriteFile(in, compacted);
    Arm(false, false, r, L);

    EXPECT_TRUE(Finish(U32At(input, L.movi_start - 4), 3, false, true, false));
    const Bytes result = ReadFile(in);
    const uint64_t movi_end = r.out_pos + (r.out_pos & 1);
    const uint64_t idx1_end = ExpectIndexAt(result, movi_end, r.entries);
    EXPECT_EQ(U32At(result, L.movi_start - 4), movi_end - L.movi_start);
    EXPECT_EQ(U32At(result, 4) + 8ull, result.size());
    // The file must be cut behind the new index and then padded; without the cut the remains of
    // the old frames and index would follow it.
    EXPECT_EQ(result.size(), JunkEnd(idx1_end));
    ExpectJunkAt(result, idx1_end);
    ExpectFramesIndexed(result, L.movi_start, r.entries, d);
    ExpectCounts(result, L, r);
    EXPECT_EQ(Count("File size decreased.\n"), 1);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(FinishFixture, InPlaceReopenFailureStillFinishes)
{
    const AviDesc d = Damaged(8);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    const ScanResult r = Scan(d, L, input, {2}, true);
    Bytes compacted = input;
    std::copy(r.moved.begin(), r.moved.end(), compacted.begin() + static_cast<long>(L.movi_start + 4));
    WriteFile(in, compacted);
    Arm(false, false, r, L);

    // The path handed over names no file: it can be neither cut nor reopened.
    const std::string gone = dir.File("gone.avi");
    // FinishRepair is called directly here because Finish hands over `in`, and this test needs a
    // different path.
    testing::internal::CaptureStdout();
    const bool result =
        engine.FinishRepair(wxString::FromUTF8(gone), U32At(input, L.movi_start - 4), 1, false, true, false);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result);
    const uint64_t movi_end = r.out_pos + (r.out_pos & 1);
    const Bytes after = ReadFile(in);
    // The index went through the file that was still open under its real name, before the failed
    // attempt to cut.
    const uint64_t idx1_end = ExpectIndexAt(after, movi_end, r.entries);
    // The RIFF chunk ends with the index: no padding is counted, as none could be added after the
    // reopening failed.
    EXPECT_EQ(U32At(after, 4), idx1_end - 8);
    EXPECT_EQ(after.size(), compacted.size()) << "not cut";
    EXPECT_EQ(U32At(after, L.main_header_pos + 16), 999u) << "no header written after the failed reopen";

    const Logged* reopen = Find("Error: Output file cannot be reopened after truncation.\n");
    ASSERT_NE(reopen, nullptr);
    EXPECT_TRUE(reopen->notify);
    EXPECT_EQ(Count(wxString::Format("Error: File cannot be truncated at %llu\n",
                                     static_cast<unsigned long long>(idx1_end))),
              1);
    EXPECT_EQ(Count("Error: Input file cannot be opened!\n"), 1);
    EXPECT_EQ(Count("File size decreased.\n"), 0);
    EXPECT_EQ(Count(Statistics(static_cast<uint32_t>(movi_end - L.movi_start), 1, r.counts[0], r.counts[1])), 1);
}

TEST_F(FinishFixture, InPlaceWithoutCut)
{
    const AviDesc d = Damaged(6);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    WriteFile(in, input);
    // No frame is dropped, so the new index is as long as the old one and ends exactly at the old
    // RIFF end. That leaves no gap to fill inside the chunk.
    const ScanResult r = Scan(d, L, input, {}, false);
    Arm(false, false, r, L);

    const uint32_t declared = U32At(input, L.movi_start - 4);
    EXPECT_TRUE(Finish(declared, 0, false, false, false));
    const Bytes result = ReadFile(in);
    const uint64_t riff_end = input.size();
    EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(L.movi_start),
                           input.begin() + static_cast<long>(L.movi_end), result.begin() + static_cast<long>(L.movi_start)))
        << "the frames stay where they are";
    EXPECT_EQ(U32At(result, L.movi_start - 4), declared);
    EXPECT_EQ(U32At(result, 4) + 8ull, result.size());
    EXPECT_EQ(ExpectIndexAt(result, L.movi_end, r.entries), riff_end);
    ExpectJunkAt(result, riff_end);
    EXPECT_EQ(result.size(), JunkEnd(riff_end));
    ExpectCounts(result, L, r);
}

TEST_F(FinishFixture, InPlaceWithoutCutLeavesAFurtherRiffPartAlone)
{
    AviDesc d = Damaged(4);
    for (int i = 0; i < 3; ++i) {
        FrameDesc f;
        f.id = "00dc";
        f.payload = Mpeg4Payload(500, i == 0, static_cast<uint8_t>(0x90 + i));
        d.avix_frames.push_back(f);
    }
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    WriteFile(in, input);
    // The end of the first RIFF chunk alone; the frames in avix_frames lie in a second one behind
    // it.
    const uint64_t riff_end = U32At(input, 4) + 8ull;
    ASSERT_LT(riff_end, input.size());
    const ScanResult r = Scan(d, L, input, {}, false); // the frames of the first part
    Arm(false, false, r, L);

    EXPECT_TRUE(Finish(U32At(input, L.movi_start - 4), 0, false, false, false));
    const Bytes result = ReadFile(in);
    ExpectIndexAt(result, L.movi_end, r.entries);
    ASSERT_GE(result.size(), input.size());
    // The second part must stay byte for byte, its size field included, so the padding comes
    // behind the whole file and not behind the first part.
    EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(riff_end), input.end(),
                           result.begin() + static_cast<long>(riff_end)));
    ExpectJunkAt(result, input.size());
    EXPECT_EQ(result.size(), JunkEnd(input.size()));
}

TEST_F(FinishFixture, CheckWritesNothing)
{
    const AviDesc d = Damaged(6);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    const uint32_t declared = U32At(input, L.movi_start - 4);
    // Both modes are run because they arrive at different movi sizes, and neither may reach a file
    // or the log.
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "no cut");
        log.clear();
        WriteFile(in, input);
        const ScanResult r = Scan(d, L, input, {1}, cut);
        Arm(true, true, r, L);
        EXPECT_TRUE(Finish(declared, 4, true, cut, true));
        EXPECT_EQ(ReadFile(in), input);
        EXPECT_FALSE(std::filesystem::exists(out));
        // The size a real repair would report, worked out just to show that no such block is
        // logged.
        const uint32_t shown = cut ? static_cast<uint32_t>(r.out_pos + (r.out_pos & 1) - L.movi_start) : declared;
        // A check names no new size: nothing is written.
        EXPECT_EQ(Count(Statistics(shown, 4, r.counts[0], r.counts[1])), 0);
        EXPECT_EQ(Count(wxString::Format("\nDamaged Stretches Found \t: 4\nTotal Frame Count \t: %d\n"
                                         "Video Data Frames \t: %d\nAudio Data Frames \t: %d\n",
                                         r.counts[0] + r.counts[1], r.counts[0], r.counts[1])),
                  1);
        // The summary is the only message: a check must not log file errors or a size change
        // either.
        EXPECT_EQ(log.size(), 1u);
    }
}

TEST_F(FinishFixture, EmptyIndexStillGetsAnIdx1)
{
    AviDesc d = Damaged(3);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    WriteFile(in, input);
    // Damaged(3) has seven chunks, six typical ones and the odd one, and all of them are dropped.
    const ScanResult r = Scan(d, L, input, {0, 1, 2, 3, 4, 5, 6}, true);
    ASSERT_TRUE(r.entries.empty());
    WriteFile(out, Bytes(input.begin(), input.begin() + static_cast<long>(L.movi_start + 4)));
    Arm(true, false, r, L);
    EXPECT_TRUE(Finish(U32At(input, L.movi_start - 4), 1, true, true, false));
    const Bytes result = ReadFile(out);
    // Just the "movi" identifier is left in the list.
    EXPECT_EQ(U32At(result, L.movi_start - 4), 4u);
    // The index is an 8-byte head with size 0, directly behind the identifier.
    const uint64_t idx1_end = ExpectIndexAt(result, L.movi_start + 4, {});
    EXPECT_EQ(U32At(result, 4) + 8ull, result.size());
    EXPECT_EQ(result.size(), JunkEnd(idx1_end));
    EXPECT_EQ(Count(Statistics(4, 1, 0, 0)), 1);
}

TEST_F(FinishFixture, FileErrorsFailAndRemoveTheOutput)
{
    const AviDesc d = Damaged(4);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);

    {
        SCOPED_TRACE("output cannot be written");
        log.clear();
        WriteFile(in, input);
        const ScanResult r = Scan(d, L, input, {}, true);
        WriteFile(out, Bytes(input.begin(), input.begin() + static_cast<long>(L.movi_start + 4)));
        // The output is open for reading only, so the first write of the finishing step fails.
        Arm(true, false, r, L, "rb");
        EXPECT_FALSE(Finish(U32At(input, L.movi_start - 4), 0, true, true, false));
        const Logged* l = Find("Error: Output file write error.\n");
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(l->notify);
        // Arm removed this name beforehand, so the check shows that the unfinished temporary file
        // was not moved into its place.
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(ReadFile(in), input);
    }
    {
        SCOPED_TRACE("input ends before its movi list");
        log.clear();
        const ScanResult r = Scan(d, L, input, {}, false);
        WriteFile(out, Bytes(input.begin(), input.begin() + static_cast<long>(L.movi_end)));
        // The input is shortened to 100 bytes after the scan's result was taken from the full
        // file, so the positions the engine holds lie behind its end.
        WriteFile(in, Bytes(input.begin(), input.begin() + 100));
        Arm(true, false, r, L);
        EXPECT_FALSE(Finish(U32At(input, L.movi_start - 4), 0, true, false, false));
        const Logged* l = Find("Error: Input file read error.\n");
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(l->notify);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    {
        SCOPED_TRACE("in place: nothing is deleted");
        log.clear();
        Bytes bytes = input;
        const ScanResult r = Scan(d, L, input, {}, true);
        WriteFile(in, bytes);
        // Set up by hand because Arm opens the input with "rb+" in this mode, and the writes here
        // must fail.
        engine.keep_original = false;
        engine.output_path = wxString::FromUTF8(in);
        ASSERT_TRUE(engine.input_file->Open(wxString::FromUTF8(in), "rb")); // writes fail
        engine.output_file = engine.input_file;
        engine.movi_start = static_cast<uint32_t>(L.movi_start);
        engine.out_pos = r.out_pos;
        engine.pass_index.Reset();
        EXPECT_FALSE(Finish(U32At(input, L.movi_start - 4), 0, false, true, false));
        EXPECT_NE(Find("Error: Output file write error.\n"), nullptr);
        // In place the only copy is the user's file: a failed repair must leave it there, unlike
        // the output of keep mode.
        EXPECT_EQ(ReadFile(in), input);
    }
}

TEST_F(FinishFixture, LateWriteErrorsFailTheRepair)
{
    const AviDesc d = Damaged(6);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    WriteFile(in, input);
    const ScanResult r = Scan(d, L, input, {}, true);
    // Worked out by hand because the limit must be set before the repair has written anything.
    const uint64_t idx1_end = r.out_pos + (r.out_pos & 1) + 8 + 16 * r.entries.size();
    // The padding must be longer than the 10 bytes the limit allows, or no write would fail.
    ASSERT_GT(JunkEnd(idx1_end) - idx1_end, 10u);
    Bytes before(input.begin(), input.begin() + static_cast<long>(L.movi_start + 4));
    before.insert(before.end(), r.moved.begin(), r.moved.end());
    WriteFile(out, before);
    Arm(true, false, r, L);

    // Only the closing JUNK chunk lies beyond what the file may grow to.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ ends the process by default. When it is ignored, a write beyond the limit returns an
    // error that the engine can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Room for the index, the 8-byte JUNK head and two zeros. Only the soft limit is lowered, so
    // the process may raise it again afterwards.
    limited.rlim_cur = static_cast<rlim_t>(idx1_end + 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool result = engine.FinishRepair(wxString::FromUTF8(in), U32At(input, L.movi_start - 4), 0, true, true,
                                            false);
    // Limit and handler are put back before any result is checked, so a failing check cannot leave
    // them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(result);
    const Logged* l = Find("Error: Output file write error.\n");
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->notify);
    EXPECT_FALSE(std::filesystem::exists(out)) << "no partial result stays";
    // The closing statistics must not appear for a repair that failed, however late the error
    // came.
    EXPECT_EQ(Count(Statistics(static_cast<uint32_t>(r.out_pos + (r.out_pos & 1) - L.movi_start), 0, r.counts[0],
                               r.counts[1])),
              0);
}

TEST_F(FinishFixture, AlignWithJunkPadsToTheBoundary)
{
    const struct
    {
        uint64_t pos;
        // Written out by hand, so the table also tests JunkEnd, which the other tests rely on.
        uint64_t end;
    } cases[] = {
        {4096, 4096},              // aligned: nothing written
        {4096 + 100, 6144},        // room for the head
        {6144 - 8, 6144},          // just the head
        {6144 - 7, 8192},          // no room for the head: the following boundary
        {6144 - 1, 8192},
        {1, 2048},
    };
    for (bool at_out_pos : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.pos << (at_out_pos ? " at out_pos" : " at the end"));
            // The filler is not zero, so a change to the old bytes, or filler left in the padding,
            // would show.
            WriteFile(out, Bytes(static_cast<size_t>(c.pos), 0x61));
            engine.output_file = engine.spare_file;
            ASSERT_TRUE(engine.output_file->Open(wxString::FromUTF8(out), "rb+"));
            // When padding is asked for at the end of the file, out_pos is set to 0. An engine
            // that used it by mistake would find it aligned and add nothing.
            engine.out_pos = at_out_pos ? c.pos : 0;
            EXPECT_TRUE(engine.AlignWithJunk(2048, at_out_pos));
            // The file is closed before it is read back, so that buffered writes have reached it.
            engine.CloseFiles(false);
            const Bytes result = ReadFile(out);
            EXPECT_EQ(result.size(), c.end);
            EXPECT_EQ(JunkEnd(c.pos), c.end);
            ExpectJunkAt(result, c.pos);
            for (uint64_t i = 0; i < c.pos; ++i)
                ASSERT_EQ(result[i], 0x61);
        }
    }
}

// Every RIFF chunk of a result gets its size at the end; the last one takes in
// padding only when a JUNK chunk reaches from its end exactly to the file's end.
TEST_F(FinishFixture, RiffSizesAreWrittenLastAndTakeInTrailingPadding)
{
    const struct
    {
        const char* name;
        uint64_t length;
        uint32_t junk_size; // of a JUNK chunk at 4096 (the last chunk's end); 0: none
        bool take_in;
        uint64_t last_end; // the end its size field must give
    } cases[] = {
        {"padding to the end", 6144, 2040, true, 6144},
        {"padding not asked for", 6144, 2040, false, 4096},
        {"JUNK short of the end", 6144, 2000, true, 4096},
        {"JUNK past the end", 6144, 2048, true, 4096},
        {"no JUNK behind it", 6144, 0, true, 4096},
        {"file ends with the chunk", 4096, 0, true, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler also stands at 4096, where the case without JUNK must not mistake it for
        // padding.
        Bytes b(static_cast<size_t>(c.length), 0x61);
        for (size_t riff : {0u, 1024u, 3072u})
            std::memcpy(&b[riff], "RIFF", 4);
        if (c.junk_size > 0) {
            std::memcpy(&b[4096], "JUNK", 4);
            // The size leaves out the head: 2040 ends at 4096 + 8 + 2040 = 6144, the end of the
            // file, while 2000 ends at 6104 and 2048 at 6152.
            put_u32le(&b[4100], c.junk_size);
        }
        WriteFile(out, b);
        engine.output_file = engine.spare_file;
        ASSERT_TRUE(engine.output_file->Open(wxString::FromUTF8(out), "rb+"));
        // Start and end of the three chunks. The last one may grow, and only when take_in is set.
        EXPECT_TRUE(engine.WriteRiffSizes({{0, 1024}, {1024, 3072}, {3072, 4096}}, c.take_in));
        engine.CloseFiles(false);
        // Only the three size fields change; a chunk followed by another ends where that one begins.
        Bytes expected = b;
        put_u32le(&expected[4], 1024 - 8);
        put_u32le(&expected[1024 + 4], 2048 - 8);
        // 3064 when the padding is taken in, 1016 when it is not.
        put_u32le(&expected[3072 + 4], static_cast<uint32_t>(c.last_end - 3072 - 8));
        const Bytes result = ReadFile(out);
        ASSERT_EQ(result.size(), expected.size()) << "nothing appended";
        EXPECT_EQ(U32At(result, 3072 + 4), c.last_end - 3072 - 8);
        // Comparing the whole file shows that the chunks' contents and the JUNK chunk were not
        // touched.
        EXPECT_TRUE(result == expected);
    }
}

// Sizes and counts of the statistics are unsigned: a movi list of more than
// 2 GiB is not shown as a negative number.
TEST_F(FinishFixture, StatisticsAreUnsigned)
{
    const AviDesc d = Damaged(3);
    AviLayout L;
    const Bytes input = BuildAvi(d, &L);
    WriteFile(in, input);
    ScanResult r = Scan(d, L, input, {}, true);
    // 0x90000000 is 2415919104; printed as a signed 32-bit number it would be -1879048192. The
    // real file is far smaller, which is possible here because the run is a check.
    r.out_pos = L.movi_start + 0x90000000ull; // as a scan of a 2.4 GB movi list leaves it
    Arm(true, true, r, L);
    EXPECT_TRUE(Finish(U32At(input, L.movi_start - 4), 0, true, true, true));
    // A check names no size (it writes nothing); its counts are shown unsigned too.
    bool found = false;
    for (const auto& l : log) {
        EXPECT_FALSE(l.text.Contains("New Stream Size")) << l.text;
        // No minus sign may appear in any message, so a negative number shows up wherever it is
        // printed.
        EXPECT_FALSE(l.text.Contains("-")) << l.text;
        found = found || l.text.StartsWith("\nDamaged Stretches Found \t: 0\nTotal Frame Count \t: ");
    }
    EXPECT_TRUE(found);
}

// The output of a pass, class by class: each way a frame reaches the result
// (moved, behind a pad byte, a placeholder, a mended size, larger than the
// work buffer, cut short by the end of the input, staying where it is) run
// through the class of each mode on real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ByteOrder.h"
#include "EngineFixture.h"
#include "KorvaneCore.h"
#include "PassOutput.h"

using namespace avitest;

// The copy thread of a separate output, as a pass starts and finishes it.
struct CopyThreadAccess
{
    static bool Start(KorvaneCore& e)
    {
        return e.range_writer_.Start(fileno(e.input_file->fp()), fileno(e.output_file->fp()));
    }
    static bool Finish(KorvaneCore& e) { return e.range_writer_.Finish(); }
    // The chunk heads read from a mapping, as a pass reads them.
    static void ReadHeads(KorvaneCore& e, uint64_t length)
    {
        e.head_reader_.Reset(fileno(e.input_file->fp()), length, true);
    }
    static void StopReadingHeads(KorvaneCore& e) { e.head_reader_.Reset(-1); }
};

namespace {

using Mode = PassOutput::Mode;

constexpr size_t kLarge = KorvaneCore::kFrameBufferSize + 100;
constexpr size_t kInputSize = KorvaneCore::kFrameBufferSize + (128 << 10);

struct Route
{
    const char* name;
    uint64_t in_at;
    uint64_t out_at;
    size_t bytes; // as the result holds the chunk
    bool placeholder;
    bool size_mended;
    bool pad_before;
};

const Route kRoutes[] = {
    {"moved", 6000, 1000, 300, false, false, false},
    {"behind a pad byte", 6001, 1002, 301, false, false, true},
    {"placeholder", 6000, 1000, 8, true, false, false},
    {"size mended", 6000, 1000, 200, false, true, false},
    {"larger than the work buffer", 100000, 2000, kLarge, false, false, false},
    {"larger, size mended", 100000, 2000, kLarge, false, true, false},
    {"cut short by the end of the input", kInputSize - 100, 1000, 300, false, false, false},
    {"stays, size mended", 6000, 6000, 200, false, true, false},
};

struct PassOutputRoutes : EngineFixture
{
    Bytes input;
    std::string in_path;
    std::string out_path;

    void SetUp() override
    {
        EngineFixture::SetUp();
        input = Bytes(kInputSize);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
        in_path = dir.File("in.avi");
        out_path = dir.File("out.avi");
    }

    // The chunk as the result must hold it: the head the scan decided on, the
    // payload from the input, zeros behind the input's end.
    Bytes Chunk(const Route& r) const
    {
        Bytes c(r.bytes, 0);
        for (size_t i = 0; i < r.bytes && r.in_at + i < input.size(); ++i)
            c[i] = input[r.in_at + i];
        std::memcpy(c.data(), "00dc", 4);
        put_u32le(c.data() + 4, static_cast<uint32_t>(r.bytes - 8));
        return c;
    }

    // As the frame copy leaves it: the head and the bytes behind it in the
    // frame buffer, the whole chunk only where the output asks for it; what
    // it did not ask for is noise, so that a route writing it shows.
    PassOutput::Frame Prepare(PassOutput& out, const Route& r)
    {
        const Bytes chunk = Chunk(r);
        PassOutput::Frame f;
        f.in_at = r.in_at;
        f.out_at = r.out_at;
        f.bytes = r.bytes;
        f.held = engine.frame_buffer;
        f.in_input = r.in_at + r.bytes <= input.size();
        f.placeholder = r.placeholder;
        f.size_mended = r.size_mended;
        // Set as the frame copy sets it, by the output's own rule.
        f.pad_before = r.pad_before && out.PadsBefore(r.out_at - 1, r.in_at);
        std::memset(engine.frame_buffer, 0xEE, KorvaneCore::kFrameBufferSize);
        const size_t have = std::min<size_t>(r.bytes, 16);
        std::memcpy(engine.frame_buffer, chunk.data(), have);
        f.held_bytes = have;
        if (out.NeedsPayload(f)) {
            std::memcpy(engine.frame_buffer, chunk.data(), r.bytes);
            f.held_bytes = std::min<size_t>(r.bytes, input.size() - r.in_at);
        }
        return f;
    }

    // The input as the chunk heads stand in it: unmended ones, without placeholders.
    void WriteInput(const Route& r)
    {
        Bytes b = input;
        std::memcpy(&b[r.in_at], "00dc", 4);
        const uint32_t in_size = r.size_mended ? 0x7FFF0000u : static_cast<uint32_t>(r.bytes - 8);
        if (!r.placeholder)
            put_u32le(&b[r.in_at + 4], in_size);
        WriteFile(in_path, b);
        input = b;
    }
};

} // namespace

TEST_F(PassOutputRoutes, ASeparateFileGetsEveryFrameWhole)
{
    for (Mode mode : {Mode::kSeparate, Mode::kBuffered}) {
        for (const Route& r : kRoutes) {
            SCOPED_TRACE(std::string(mode == Mode::kSeparate ? "copy thread, " : "memory, ") + r.name);
            WriteInput(r);
            ASSERT_TRUE(engine.input_file->Open(in_path, "rb"));
            engine.output_file = engine.spare_file;
            ASSERT_TRUE(engine.output_file->Open(out_path, "wb+"));
            if (mode == Mode::kSeparate) {
                ASSERT_TRUE(CopyThreadAccess::Start(engine));
            }
            const auto out = PassOutput::Make(mode, true, engine);
            const PassOutput::Frame f = Prepare(*out, r);
            EXPECT_TRUE(out->WriteFrame(f));
            if (mode == Mode::kSeparate) {
                EXPECT_TRUE(CopyThreadAccess::Finish(engine));
            }
            engine.CloseFiles(false);

            // A new file: what lies before the frame, pad byte included, is zero.
            Bytes expected(r.out_at, 0);
            const Bytes chunk = Chunk(r);
            expected.insert(expected.end(), chunk.begin(), chunk.end());
            const Bytes result = ReadFile(out_path);
            ASSERT_EQ(result.size(), expected.size());
            EXPECT_TRUE(result == expected);
            EXPECT_TRUE(ReadFile(in_path) == input) << "the input is never written";
            EXPECT_TRUE(log.empty()) << log.front().text;
        }
    }
}

// Frame after frame into a separate file, cutting: behind an odd-sized frame
// the next one moves on by a pad byte, which the result holds as zero whatever
// the input holds there, also where the copy takes the two frames as one range.
TEST_F(PassOutputRoutes, ThePadByteBetweenCopiedFramesIsZeroWhateverTheInputHolds)
{
    struct Case
    {
        const char* name;
        uint8_t input_pad;
        uint64_t left_out; // bytes between the pad byte and the second frame that the result leaves out
    };
    const Case cases[] = {
        {"zero in the input, frames keep their distance", 0, 0},
        {"garbage in the input, frames keep their distance", 0xAA, 0},
        {"zero in the input, the second frame comes nearer", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Route first{"first", 6000, 1000, 301, false, false, false};
        const Route second{"second", 6000 + 301 + 1 + c.left_out, 1000 + 302, 501, false, false, true};
        Bytes b = input;
        for (const Route* r : {&first, &second}) {
            std::memcpy(&b[r->in_at], "00dc", 4);
            put_u32le(&b[r->in_at + 4], static_cast<uint32_t>(r->bytes - 8));
        }
        b[first.in_at + first.bytes] = c.input_pad;
        WriteFile(in_path, b);
        input = b;
        ASSERT_TRUE(engine.input_file->Open(in_path, "rb"));
        engine.output_file = engine.spare_file;
        ASSERT_TRUE(engine.output_file->Open(out_path, "wb+"));
        CopyThreadAccess::ReadHeads(engine, input.size());
        ASSERT_TRUE(CopyThreadAccess::Start(engine));
        const auto out = PassOutput::Make(Mode::kSeparate, true, engine);
        for (const Route* r : {&first, &second}) {
            const PassOutput::Frame f = Prepare(*out, *r);
            ASSERT_EQ(f.pad_before, r == &second);
            EXPECT_TRUE(out->WriteFrame(f));
        }
        EXPECT_TRUE(CopyThreadAccess::Finish(engine));
        CopyThreadAccess::StopReadingHeads(engine);
        engine.CloseFiles(false);

        Bytes expected(first.out_at, 0);
        const Bytes one = Chunk(first);
        const Bytes two = Chunk(second);
        expected.insert(expected.end(), one.begin(), one.end());
        expected.push_back(0);
        expected.insert(expected.end(), two.begin(), two.end());
        const Bytes result = ReadFile(out_path);
        ASSERT_EQ(result.size(), expected.size());
        EXPECT_TRUE(result == expected);
        EXPECT_TRUE(log.empty()) << log.front().text;
    }
}

TEST_F(PassOutputRoutes, InPlaceAFrameMovesDownOrStaysAndNothingElseChanges)
{
    for (bool cut : {true, false}) {
        for (const Route& r : kRoutes) {
            SCOPED_TRACE(std::string(cut ? "cut, " : "no cut, ") + r.name);
            WriteInput(r);
            ASSERT_TRUE(engine.input_file->Open(in_path, "rb+"));
            engine.output_file = engine.input_file;
            const auto out = PassOutput::Make(Mode::kInPlace, cut, engine);
            const PassOutput::Frame f = Prepare(*out, r);
            EXPECT_TRUE(out->WriteFrame(f));
            engine.CloseFiles(false);

            Bytes expected = input;
            const Bytes chunk = Chunk(r);
            if (!cut || r.out_at == r.in_at) {
                // Without cutting nothing moves: only a mended size goes into the head.
                if (r.size_mended)
                    std::copy(chunk.begin() + 4, chunk.begin() + 8,
                              expected.begin() + static_cast<long>(r.in_at + 4));
            } else {
                std::copy(chunk.begin(), chunk.end(), expected.begin() + static_cast<long>(r.out_at));
                if (r.pad_before)
                    expected[r.out_at - 1] = 0;
            }
            const Bytes result = ReadFile(in_path);
            ASSERT_EQ(result.size(), expected.size()) << "in place the file keeps its length";
            EXPECT_TRUE(result == expected);
            EXPECT_TRUE(log.empty()) << log.front().text;
        }
    }
}

TEST_F(PassOutputRoutes, ACheckWritesNothingAndReadsNoPayload)
{
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(r.name);
        WriteInput(r);
        ASSERT_TRUE(engine.input_file->Open(in_path, "rb"));
        engine.output_file = engine.input_file;
        const auto out = PassOutput::Make(Mode::kCheck, true, engine);
        const PassOutput::Frame f = Prepare(*out, r);
        EXPECT_FALSE(out->NeedsPayload(f));
        EXPECT_TRUE(out->WriteFrame(f));
        engine.CloseFiles(false);
        EXPECT_TRUE(ReadFile(in_path) == input);
    }
}

// Cutting, a chunk at an odd place moves on behind a pad byte; in place only
// where the cut moved it back, else its pad byte would overwrite what stands
// before it. Without cutting the result keeps the input's offsets.
TEST_F(PassOutputRoutes, PadBytesByMode)
{
    const struct
    {
        Mode mode;
        bool cut;
        uint64_t out_at;
        uint64_t in_at;
        bool pads;
    } cases[] = {
        {Mode::kSeparate, true, 1001, 5001, true}, {Mode::kSeparate, true, 1000, 5001, false},
        {Mode::kSeparate, false, 1001, 1001, false}, {Mode::kBuffered, true, 1001, 1001, true},
        {Mode::kBuffered, false, 1001, 5001, false}, {Mode::kCheck, true, 1001, 1001, true},
        {Mode::kCheck, false, 1001, 5001, false},   {Mode::kInPlace, true, 1001, 5001, true},
        {Mode::kInPlace, true, 1001, 1001, false},  {Mode::kInPlace, false, 1001, 5001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << (c.cut ? ", cut, " : ", no cut, ")
                                        << c.out_at << " from " << c.in_at);
        EXPECT_EQ(PassOutput::Make(c.mode, c.cut, engine)->PadsBefore(c.out_at, c.in_at), c.pads);
    }
}

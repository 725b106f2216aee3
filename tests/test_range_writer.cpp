// The writer of separate outputs: input ranges and literal bytes must land
// exactly where they were queued, however the kernel copies them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "AviBuilder.h"
#include "MediaTools.h"
#include "RangeWriter.h"

using avitest::Bytes;

namespace {

Bytes RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

struct Op
{
    bool literal;
    uint64_t in_pos; // ranges only
    uint64_t out_pos;
    uint64_t n;
};

struct Plan
{
    const char* name;
    std::vector<Op> ops;
};

constexpr uint64_t MiB = 1u << 20;

std::vector<Plan> Plans()
{
    std::vector<Plan> plans;
    // One range longer than a piece: handed over in pieces cut at boundaries.
    plans.push_back({"one long range", {{false, 0, 0, 19 * MiB + 12345}}});
    // Frames behind a cut-out stretch: the output lies 101 bytes off in its pages.
    plans.push_back({"shifted", {{false, 0, 0, 3 * MiB}, {false, 3 * MiB + 101, 3 * MiB, 10 * MiB + 7}}});
    // Frame after frame, with pad bytes and a literal between them.
    Plan frames{"frames and literals", {}};
    uint64_t in = 4096;
    uint64_t out = 4096;
    for (int i = 0; i < 3000; ++i) {
        const uint64_t n = 999 + static_cast<uint64_t>(i % 7) * 1001;
        frames.ops.push_back({false, in, out, n});
        in += n;
        out += n;
        if (i % 5 == 0) {
            frames.ops.push_back({true, 0, out, 1});
            out += 1;
        }
        if (i % 11 == 0)
            in += 13; // a stretch left out
    }
    plans.push_back(frames);
    // Ranges that follow each other in the input but not in the output (pad
    // bytes before frames of a cut result): they must not be joined.
    plans.push_back({"touching in the input only",
                     {{false, 0, 0, 5000},
                      {false, 5000, 5001, 7000},
                      {false, 12000, 12010, 3 * MiB},
                      {false, 12000 + 3 * MiB, 12000 + 3 * MiB + 11, 999},
                      {false, 12999 + 3 * MiB, 12999 + 3 * MiB + 8, 5 * MiB}}});
    // The first piece goes over sooner than the rest: cut inside the first
    // range, whose start lies inside a folio, and joined on behind it.
    plans.push_back({"first piece cut early",
                     {{false, MiB + 3, MiB + 3, 3 * MiB}, {false, 4 * MiB + 3, 4 * MiB + 3, 9 * MiB}}});
    // Starts behind the file's start and leaves a gap that stays zero.
    plans.push_back({"gap", {{false, 100, 5000, 4000}, {true, 0, 20000, 3}, {false, 9000, 30000, 2 * MiB}}});
    return plans;
}

Bytes Expected(const Plan& plan, const Bytes& input, const Bytes& literal)
{
    Bytes out;
    for (const Op& op : plan.ops) {
        if (out.size() < op.out_pos + op.n)
            out.resize(op.out_pos + op.n, 0);
        for (uint64_t i = 0; i < op.n; ++i)
            out[op.out_pos + i] = op.literal ? literal[i] : input[op.in_pos + i];
    }
    return out;
}

bool RunPlan(const Plan& plan, const std::string& in_path, const std::string& out_path, const Bytes& literal,
             RangeWriter::Failure* failure)
{
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    RangeWriter writer;
    bool ok = in >= 0 && out >= 0 && writer.Start(in, out);
    for (const Op& op : plan.ops) {
        if (!ok)
            break;
        ok = op.literal ? writer.Write(op.out_pos, literal.data(), op.n)
                        : writer.Copy(op.in_pos, op.out_pos, op.n);
    }
    ok = writer.Finish() && ok;
    *failure = writer.Failed();
    ::close(in);
    ::close(out);
    return ok;
}

} // namespace

TEST(RangeWriter, PutsEveryRangeAndLiteralInPlace)
{
    media::TempDir dir;
    const Bytes input = RandomBytes(30 * MiB, 7);
    const Bytes literal = RandomBytes(16, 8);
    const std::string in_path = dir.File("in.bin");
    avitest::WriteFile(in_path, input);
    // The kernel copies between files of one file system; from the disk to
    // memory (tmpfs) it refuses, and the copy goes through memory.
    std::vector<std::string> outputs = {dir.File("out.bin")};
    if (::access("/dev/shm", W_OK) == 0)
        outputs.push_back("/dev/shm/korvane-range-" + std::to_string(::getpid()) + ".bin");
    for (const Plan& plan : Plans()) {
        const Bytes expected = Expected(plan, input, literal);
        for (const std::string& out_path : outputs) {
            SCOPED_TRACE(std::string(plan.name) + " into " + out_path);
            RangeWriter::Failure failure = RangeWriter::Failure::kRead;
            EXPECT_TRUE(RunPlan(plan, in_path, out_path, literal, &failure));
            EXPECT_EQ(failure, RangeWriter::Failure::kNone);
            EXPECT_TRUE(avitest::ReadFile(out_path) == expected);
            ::unlink(out_path.c_str());
        }
    }
}

TEST(RangeWriter, TellsWhichSideFailed)
{
    media::TempDir dir;
    const Bytes input = RandomBytes(3 * MiB, 9);
    const std::string in_path = dir.File("in.bin");
    avitest::WriteFile(in_path, input);
    const Bytes literal(16, 0);

    for (const uint64_t shift : {0u, 101u}) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        // A range reaching past the input's end: the input is shorter than it was.
        RangeWriter::Failure failure = RangeWriter::Failure::kNone;
        const Plan past_end{"past the end", {{false, 2 * MiB + shift, 2 * MiB, 2 * MiB}}};
        EXPECT_FALSE(RunPlan(past_end, in_path, dir.File("out.bin"), literal, &failure));
        EXPECT_EQ(failure, RangeWriter::Failure::kRead);

        // An output that cannot be written.
        avitest::WriteFile(dir.File("ro.bin"), Bytes());
        const int in = ::open(in_path.c_str(), O_RDONLY);
        const int out = ::open(dir.File("ro.bin").c_str(), O_RDONLY);
        RangeWriter writer;
        ASSERT_TRUE(writer.Start(in, out));
        // Queued until the failure is seen; later work is refused.
        bool accepted = true;
        for (int i = 0; i < 200 && accepted; ++i)
            accepted = writer.Copy(shift + i * 10000u, i * 10000u, 10000);
        EXPECT_FALSE(writer.Finish());
        EXPECT_EQ(writer.Failed(), RangeWriter::Failure::kWrite);
        EXPECT_FALSE(writer.Copy(0, 0, 10));
        ::close(in);
        ::close(out);
    }
}

// The holes of a sparse input stay holes in the output, which reads back the
// same bytes, up to the same length, also when it ends in a hole.
TEST(RangeWriter, HolesOfTheInputStayHoles)
{
    media::TempDir dir;
    const std::string in_path = dir.File("sparse.bin");
    const Bytes data = RandomBytes(3 * MiB + 17, 21);
    const uint64_t hole = 64 * MiB;
    const int in = ::open(in_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    // Data, a hole, data, a hole up to the end.
    ASSERT_EQ(::pwrite(in, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::pwrite(in, data.data(), data.size(), static_cast<off_t>(data.size() + hole)),
              static_cast<ssize_t>(data.size()));
    const uint64_t length = 2 * data.size() + 2 * hole;
    ASSERT_EQ(::ftruncate(in, static_cast<off_t>(length)), 0);

    for (const uint64_t shift : {0u, 101u}) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        const std::string out_path = dir.File("out.bin");
        const int out = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        RangeWriter writer;
        ASSERT_TRUE(writer.Start(in, out));
        // A literal first, then the whole input behind it, in two ranges.
        const Bytes literal(shift, 0x77);
        ASSERT_TRUE(writer.Write(0, literal.data(), literal.size()));
        ASSERT_TRUE(writer.Copy(0, shift, length / 2));
        ASSERT_TRUE(writer.Copy(length / 2, shift + length / 2, length - length / 2));
        ASSERT_TRUE(writer.Finish());
        struct stat st;
        ASSERT_EQ(::fstat(out, &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), shift + length);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16 * MiB) << "the holes are not written";
        Bytes back(static_cast<size_t>(length));
        ASSERT_EQ(::pread(out, back.data(), back.size(), static_cast<off_t>(shift)), static_cast<ssize_t>(back.size()));
        Bytes want(static_cast<size_t>(length), 0);
        std::copy(data.begin(), data.end(), want.begin());
        std::copy(data.begin(), data.end(), want.begin() + static_cast<long>(data.size() + hole));
        EXPECT_TRUE(back == want);
        ::close(out);
    }
    ::close(in);
}

TEST(WindowReader, ReadsAnyPositionAndStopsAtTheEnd)
{
    media::TempDir dir;
    const Bytes input = RandomBytes(10000, 11);
    const std::string path = dir.File("in.bin");
    avitest::WriteFile(path, input);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    WindowReader reader;
    reader.Reset(fd);
    // In the window, before it, behind it, across its end, at the file's end.
    const struct
    {
        uint64_t pos;
        size_t n;
        long expected;
    } cases[] = {{0, 20, 20},    {17, 20, 20},   {4090, 20, 20}, {3, 1, 1},      {8000, 20, 20},
                 {9990, 20, 10}, {10000, 20, 0}, {12000, 4, 0},  {4000, 20, 20}, {9999, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.pos));
        uint8_t out[20] = {};
        ASSERT_EQ(reader.Read(c.pos, out, c.n), c.expected);
        for (long i = 0; i < c.expected; ++i)
            EXPECT_EQ(out[i], input[c.pos + static_cast<uint64_t>(i)]);
    }
    ::close(fd);
    reader.Reset(-1);
    uint8_t out[4];
    EXPECT_EQ(reader.Read(0, out, 4), -1);
}

TEST(WindowReader, AMappedReaderReadsWhatTheFileHolds)
{
    // Longer than two slices of the mapping: reads in, across and between them.
    media::TempDir dir;
    const Bytes input = RandomBytes(20 * MiB + 12345, 12);
    const std::string path = dir.File("in.bin");
    avitest::WriteFile(path, input);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    WindowReader reader;
    reader.Reset(fd, input.size(), true);
    std::vector<uint64_t> positions = {0,           17,          8 * MiB - 20, 8 * MiB - 1, 8 * MiB,
                                       3 * MiB,     16 * MiB + 4090, 16 * MiB - 4096, 5,      input.size() - 20,
                                       input.size() - 7, input.size(), input.size() + 100};
    std::mt19937 rng(13);
    for (int i = 0; i < 2000; ++i)
        positions.push_back(rng() % (input.size() + 50));
    for (const uint64_t pos : positions) {
        SCOPED_TRACE("at " + std::to_string(pos));
        uint8_t out[20] = {};
        const long expected = pos >= input.size() ? 0 : static_cast<long>(std::min<uint64_t>(20, input.size() - pos));
        ASSERT_EQ(reader.Read(pos, out, 20), expected);
        for (long i = 0; i < expected; ++i)
            ASSERT_EQ(out[i], input[pos + static_cast<uint64_t>(i)]);
    }
    ::close(fd);
}

TEST(WindowReader, AFileCutShortUnderTheMappingIsReadNotACrash)
{
    media::TempDir dir;
    const Bytes input = RandomBytes(3 * MiB, 14);
    const std::string path = dir.File("in.bin");
    avitest::WriteFile(path, input);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    WindowReader reader;
    reader.Reset(fd, input.size(), true);
    uint8_t out[20] = {};
    ASSERT_EQ(reader.Read(100, out, 20), 20);
    // Someone else shortens the file: its pages behind the new end are gone.
    ASSERT_EQ(::ftruncate(fd, 1 * MiB), 0);
    EXPECT_EQ(reader.Read(2 * MiB, out, 20), 0);
    ASSERT_EQ(reader.Read(1 * MiB - 10, out, 20), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], input[1 * MiB - 10 + static_cast<uint64_t>(i)]);
    ::close(fd);
}

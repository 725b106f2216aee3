// The scan runs to the end of every input, in every mode: more chunks than the
// index buffer holds, chunks that look like index records, index records left
// inside the movi list, unreadable stretches and hostile patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AviBuilder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"
#include "e2e/AviCheck.h"

using namespace avitest;

namespace {

struct Mode
{
    const char* name;
    bool keep;
    bool cut;
    bool check;
};

const Mode kModes[] = {
    {"keep_cut", true, true, false},   {"keep", true, false, false},  {"inplace_cut", false, true, false},
    {"inplace", false, false, false}, {"keep_check", true, false, true}, {"inplace_check", false, true, true},
};

// Files written while this lives are bounded: a runaway write fails with EFBIG
// instead of filling the disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = std::min<rlim_t>(bytes, saved_.rlim_max);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_;
    void (*old_handler_)(int);
};

struct Chunk
{
    std::string id;
    uint32_t size;
};

struct ScanTest : ::testing::Test
{
    media::TempDir dir;
    KorvaneCore engine;
    std::string log;
    std::string errors; // texts logged with notify: stderr on the command line
    std::chrono::steady_clock::time_point returned; // when the last Fix returned

    void SetUp() override
    {
        engine.log_hook = [this](const wxString& text, bool notify) {
            const std::string s(text.utf8_str());
            log += s;
            if (notify)
                errors += s;
        };
    }
    void TearDown() override { KorvaneCore::ClearStopRequest(); }

    // Repairs a fresh copy of input in the mode; *result is the output, the
    // repaired input, or (check) the input as it is afterwards.
    bool Run(const Bytes& input, const Mode& m, Bytes* result, bool key = false)
    {
        const std::string in = dir.File("in.avi");
        const std::string out = dir.File("out.avi");
        ::unlink(out.c_str());
        WriteFile(in, input);
        log.clear();
        errors.clear();
        bool ok;
        {
            FileSizeLimit limit(4 * input.size() + (64u << 20));
            ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), m.keep, m.cut, m.check, key);
            returned = std::chrono::steady_clock::now();
        }
        struct stat st;
        *result = m.keep && !m.check ? (::stat(out.c_str(), &st) == 0 ? ReadFile(out) : Bytes()) : ReadFile(in);
        return ok;
    }
};

std::vector<Chunk> Indexed(const avicheck::AviView& view)
{
    std::vector<Chunk> chunks;
    for (const auto& e : view.index)
        chunks.push_back({e.id, e.size});
    return chunks;
}

bool operator==(const Chunk& a, const Chunk& b)
{
    return a.id == b.id && a.size == b.size;
}

// Every chunk of `expected` is in the result, indexed in order and named by
// its entry; a check leaves the input as it was and counts every chunk.
void ExpectEveryChunkKept(const Bytes& input, const Bytes& result, const Mode& m,
                          const std::vector<Chunk>& expected, const std::string& log)
{
    const avicheck::Stats stats = avicheck::ParseStats(log);
    ASSERT_TRUE(stats.found) << log.substr(0, 3000);
    int counted = 0;
    for (const Chunk& c : expected)
        counted += c.id[1] == '0' || c.id[1] == '1' ? 1 : 0;
    EXPECT_EQ(stats.total, counted);
    if (m.check) {
        EXPECT_TRUE(result == input) << "a check writes nothing";
        return;
    }
    const avicheck::AviView view = avicheck::ReadView(result);
    ASSERT_EQ(view.problem, "");
    EXPECT_EQ(avicheck::CheckIndex(result, view), "");
    const std::vector<Chunk> indexed = Indexed(view);
    ASSERT_EQ(indexed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (!(indexed[i] == expected[i])) {
            ADD_FAILURE() << "entry " << i << ": " << indexed[i].id << "/" << indexed[i].size << " instead of "
                          << expected[i].id << "/" << expected[i].size;
            break;
        }
    }
}

// A clean file of n small chunks (video and audio in turn), without an index.
Bytes ManyChunks(size_t n, std::vector<Chunk>* chunks)
{
    AviDesc d = TypicalAvi(0);
    d.with_idx1 = false;
    AviLayout layout;
    Bytes head = BuildAvi(d, &layout);
    RiffWriter w;
    w.bytes.assign(head.begin(), head.begin() + static_cast<long>(layout.movi_end));
    w.bytes.reserve(w.bytes.size() + n * 12);
    for (size_t i = 0; i < n; ++i) {
        const bool video = i % 3 != 2;
        const Bytes payload(video ? 2 + i % 3 : 4, static_cast<uint8_t>(i));
        w.Chunk(video ? "00dc" : "01wb", payload);
        chunks->push_back({video ? "00dc" : "01wb", static_cast<uint32_t>(payload.size())});
    }
    w.SetU32(layout.movi_start - 4, static_cast<uint32_t>(w.Pos() - layout.movi_start));
    w.SetU32(4, static_cast<uint32_t>(w.Pos() - 8));
    return w.bytes;
}

} // namespace

TEST_F(ScanTest, MoreChunksThanTheIndexBufferHoldsAreAllKeptInEveryMode)
{
    // 1.5 million chunks: more entries than the 20 MiB buffer takes.
    std::vector<Chunk> chunks;
    const Bytes input = ManyChunks(1500000, &chunks);
    ASSERT_GT(chunks.size() * 16, KorvaneCore::kIndexBufferSize);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        Bytes result;
        ASSERT_TRUE(Run(input, m, &result)) << errors;
        EXPECT_EQ(errors, "");
        ExpectEveryChunkKept(input, result, m, chunks, log);
    }
}

namespace {

// Every chunk of the movi list as built, in order.
std::vector<Chunk> BuiltChunks(const AviDesc& d)
{
    std::vector<Chunk> chunks;
    for (const FrameDesc& f : d.frames)
        chunks.push_back({f.id, static_cast<uint32_t>(f.payload.size())});
    return chunks;
}

} // namespace

TEST_F(ScanTest, AChunkThatHoldsAnIdentifierIsNoIndexInAnyMode)
{
    // A clean file with one 16-byte audio chunk whose payload bytes 8 to 11
    // read "00dc", as an encoder may well write.
    AviDesc d = TypicalAvi(200, 10, 1200, 400);
    d.with_idx1 = true;
    FrameDesc& audio = d.frames[41];
    ASSERT_EQ(audio.id, "01wb");
    audio.payload.assign(16, 0x21);
    std::memcpy(audio.payload.data() + 8, "00dc", 4);
    const Bytes input = BuildAvi(d);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        Bytes result;
        ASSERT_TRUE(Run(input, m, &result)) << errors;
        EXPECT_EQ(log.find("Index frames detected."), std::string::npos) << log.substr(0, 3000);
        EXPECT_EQ(avicheck::ParseStats(log).errors, 0);
        ExpectEveryChunkKept(input, result, m, BuiltChunks(d), log);
    }
}

TEST_F(ScanTest, IndexRecordsLeftInsideTheMoviListArePassedOverInEveryMode)
{
    // 640 bytes of this file's own index records inside its movi list, as
    // cross-linked clusters of a damaged card leave them.
    AviDesc d = TypicalAvi(200, 10, 1200, 400);
    AviLayout layout;
    const Bytes clean = BuildAvi(d, &layout);
    RiffWriter records;
    for (int i = 0; i < 40; ++i) {
        const size_t pos = layout.frame_pos[static_cast<size_t>(i)];
        records.Raw(&clean[pos], 4);
        records.U32(0x10);
        records.U32(static_cast<uint32_t>(pos - layout.movi_start));
        records.U32(U32At(clean, pos + 4));
    }
    ASSERT_EQ(records.bytes.size(), 640u);
    const size_t at = layout.frame_pos[150];
    Bytes input(clean.begin(), clean.begin() + static_cast<long>(at));
    input.insert(input.end(), records.bytes.begin(), records.bytes.end());
    input.insert(input.end(), clean.begin() + static_cast<long>(at), clean.end());
    // The movi list and the RIFF chunk take the records in.
    const auto grow = [&](size_t pos) {
        const uint32_t v = U32At(input, pos) + 640;
        for (int i = 0; i < 4; ++i)
            input[pos + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    grow(4);
    grow(layout.movi_start - 4);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        Bytes result;
        ASSERT_TRUE(Run(input, m, &result)) << errors;
        EXPECT_NE(log.find("Index frames detected."), std::string::npos) << log.substr(0, 3000);
        EXPECT_EQ(avicheck::ParseStats(log).errors, 1);
        ExpectEveryChunkKept(input, result, m, BuiltChunks(d), log);
    }
}

namespace {

// A clean header (BuildAvi's, without frames) with `movi` as the content of
// its movi list, and `before` as top-level chunks in front of the list.
Bytes WithMovi(const Bytes& movi, const Bytes& before = {}, const std::string& codec = "XVID")
{
    AviDesc d = TypicalAvi(0);
    d.streams[0].handler = d.streams[0].compression = codec;
    d.with_idx1 = false;
    AviLayout layout;
    const Bytes head = BuildAvi(d, &layout);
    RiffWriter w;
    const size_t list_head = layout.movi_start - 8; // "LIST" of the movi list
    w.bytes.assign(head.begin(), head.begin() + static_cast<long>(list_head));
    w.Raw(before.data(), before.size());
    const size_t list = w.BeginList("LIST", "movi");
    w.Raw(movi.data(), movi.size());
    w.EndList(list);
    w.SetU32(4, static_cast<uint32_t>(w.Pos() - 8));
    return w.bytes;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

// Hostile patterns cost about what a real file of their size costs (bench/
// measures it; the bound here only makes a relapse fail fast).
TEST_F(ScanTest, HostilePatternsAreRepairedAtTheSpeedOfRealFiles)
{
    constexpr size_t kSize = 4 << 20;
    RiffWriter frame;
    frame.Chunk("00dc", Mpeg4Payload(3000, true));
    // The pattern, then one real frame the scan must still reach.
    const auto then_frame = [&](Bytes b) {
        b.insert(b.end(), frame.bytes.begin(), frame.bytes.end());
        return b;
    };
    const auto padded = [&](Bytes b) {
        const Bytes junk = Head("JUNK", kSize);
        b.insert(b.end(), junk.begin(), junk.end());
        b.resize(b.size() + kSize, 0);
        return b;
    };
    const struct
    {
        const char* name;
        Bytes file;
        bool key;
    } cases[] = {
        // Lists that claim 1 MiB each and hold only the next list head.
        {"list heads", WithMovi(then_frame(Repeat(Head("LIST", 1 << 20, "rec "), kSize))), false},
        // Frame heads of sizes that cannot be, one behind the other.
        {"00dc heads, all frames", WithMovi(then_frame(Repeat(Head("00dc", 0x7FFFFFF0), kSize))), false},
        {"00dc heads, MJPG key frames", WithMovi(then_frame(Repeat(Head("00dc", 0x7FFFFFF0), kSize)), {}, "MJPG"),
         true},
        // Frame heads that all claim the frame behind them, and padding that
        // the claims end in: sizes the file can hold.
        {"00dc heads claiming one far frame",
         WithMovi(padded(then_frame(Repeat(Head("00dc", kSize + static_cast<uint32_t>(frame.bytes.size()) - 12),
                                           kSize)))),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Mode& m : {kModes[0], kModes[3], kModes[4]}) {
            SCOPED_TRACE(m.name);
            Bytes result;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(Run(c.file, m, &result, c.key)) << errors;
            const double took = Seconds(start);
            EXPECT_LT(took, 5.0) << "a real 4 MB file takes a few milliseconds";
            RecordProperty(std::string(c.name) + " " + m.name, std::to_string(took));
            const avicheck::Stats stats = avicheck::ParseStats(log);
            EXPECT_EQ(stats.video, 1) << "the frame behind the pattern";
            if (!m.check) {
                const avicheck::AviView view = avicheck::ReadView(result);
                EXPECT_EQ(avicheck::CheckIndex(result, view), "");
                EXPECT_EQ(view.index.size(), 1u);
            }
        }
    }
}

TEST_F(ScanTest, AStopEndsLongRunsOfTinyChunksAtOnce)
{
    constexpr size_t kSize = 48 << 20;
    RiffWriter frame;
    frame.Chunk("00dc", Mpeg4Payload(100, true));
    // Empty idx1 chunks, each followed by an OpenDML part with an empty movi list.
    RiffWriter pair;
    pair.Raw(Head("idx1", 0).data(), 8);
    pair.Raw(Head("RIFF", 16, "AVIX").data(), 12);
    pair.Raw(Head("LIST", 4, "movi").data(), 12);
    Bytes avix = frame.bytes;
    const Bytes pairs = Repeat(pair.bytes, kSize);
    avix.insert(avix.end(), pairs.begin(), pairs.end());
    const struct
    {
        const char* name;
        Bytes file;
        const char* when; // the stop is requested as this line is logged
    } cases[] = {
        {"idx1 and RIFF AVIX pairs", WithMovi(avix), "Info: Original index chunk found at "},
        {"JUNK before the movi list", WithMovi(frame.bytes, Repeat(Head("JUNK", 0), kSize)), "Codec FourCC: "},
    };
    for (const auto& c : cases) {
        for (const Mode& m : {kModes[0], kModes[3], kModes[5]}) {
            SCOPED_TRACE(std::string(c.name) + " " + m.name);
            std::chrono::steady_clock::time_point requested;
            bool stop_sent = false;
            engine.log_hook = [&](const wxString& text, bool notify) {
                if (notify)
                    errors += std::string(text.utf8_str());
                if (!stop_sent && text.StartsWith(c.when)) {
                    stop_sent = true;
                    requested = std::chrono::steady_clock::now();
                    KorvaneCore::RequestStop();
                }
                if (text.StartsWith("Operation "))
                    log += std::string(text.utf8_str());
            };
            Bytes result;
            EXPECT_FALSE(Run(c.file, m, &result));
            ASSERT_TRUE(stop_sent);
            const double took = std::chrono::duration<double>(returned - requested).count();
            KorvaneCore::ClearStopRequest();
            EXPECT_LT(took, 1.0) << "the stop waited for the whole run";
            RecordProperty(std::string(c.name) + " " + m.name, std::to_string(took));
            EXPECT_NE(log.find("Operation stopped by user."), std::string::npos) << log;
            if (m.keep && !m.check) {
                EXPECT_TRUE(result.empty()) << "no partial output";
            } else {
                EXPECT_TRUE(result == c.file) << "the input is as it was";
            }
        }
    }
    SetUp();
}

TEST_F(ScanTest, AnUnreadableStretchIsDamageAndTheRepairGoesOn)
{
    // Reads of the input fail with EIO over a byte range, through a library
    // preloaded into the program (built here from the tests' sources).
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own read interceptors come first: the preloaded library sees no read";
#endif
    const std::string shim = dir.File("eio.so");
    std::string built;
    ASSERT_TRUE(media::BuildPreload(std::string(KORVANE_SOURCE_DIR) + "/tests/EioShim.c", shim, &built)) << built;

    AviDesc d = TypicalAvi(300, 10, 3000, 500);
    AviLayout layout;
    const Bytes input = BuildAvi(d, &layout);
    const uint64_t bad = (layout.frame_pos[150] + 4095) / 4096 * 4096;
    const uint64_t bad_length = 65536;
    // Every chunk that lies wholly outside the stretch must be kept.
    std::vector<Chunk> outside;
    for (size_t i = 0; i < d.frames.size(); ++i) {
        const uint64_t pos = layout.frame_pos[i];
        const uint64_t end = pos + 8 + d.frames[i].payload.size();
        if (end <= bad || pos >= bad + bad_length)
            outside.push_back({d.frames[i].id, static_cast<uint32_t>(d.frames[i].payload.size())});
    }
    ASSERT_LT(outside.size(), d.frames.size());

    const struct
    {
        const char* name;
        const char* options;
        bool keep;
        bool check;
    } cases[] = {
        {"keep, cut", "-a", true, false},
        {"keep, whole", "-a -f", true, false},
        {"in place, cut", "-a -w", false, false},
        {"in place, whole", "-a -w -f", false, false},
        {"check", "-a -c", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.File("in.avi");
        const std::string out = dir.File("out.avi");
        ::unlink(out.c_str());
        WriteFile(in, input);
        // Written files are bounded (ulimit -f counts 1024-byte blocks).
        const std::string command =
            "ulimit -f " + std::to_string(4 * input.size() / 1024 + 1024) + "; cd " + media::Quote(dir.path()) +
            " && env -u DISPLAY HOME=" + media::Quote(dir.path()) +
            " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 LD_PRELOAD=" + media::Quote(shim) +
            " KORVANE_EIO_FILE=" + media::Quote(in) + " KORVANE_EIO_START=" + std::to_string(bad) +
            " KORVANE_EIO_LENGTH=" + std::to_string(bad_length) + " " + media::Quote(KORVANE_BINARY) + " " +
            c.options + " -i " + media::Quote(in) + (c.keep ? " -o " + media::Quote(out) : "") +
            " 2>&1 >/dev/null";
        std::string messages;
        const int status = media::Run(command, &messages);
        // A check finds damage: it says so with its exit status.
        EXPECT_EQ(status, c.check ? 1 : 0) << messages;
        // Said where it is, as a warning: a repair that succeeds has no error lines.
        EXPECT_NE(messages.find("Warning: Unreadable stretch at byte " + std::to_string(bad) + ", " +
                                std::to_string(bad_length) + " bytes long."),
                  std::string::npos)
            << messages;
        if (status == 0) {
            EXPECT_EQ(messages.find("Error:"), std::string::npos) << messages;
        }
        const Bytes result = ReadFile(c.keep ? out : in);
        if (c.check) {
            EXPECT_TRUE(result == input);
            continue;
        }
        const avicheck::AviView view = avicheck::ReadView(result);
        ASSERT_EQ(view.problem, "");
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        // The chunks outside the stretch, in order, among those indexed.
        const std::vector<Chunk> indexed = Indexed(view);
        size_t found = 0;
        for (const Chunk& e : indexed) {
            if (found < outside.size() && e == outside[found])
                ++found;
        }
        EXPECT_EQ(found, outside.size()) << "packets outside the stretch are lost";
        // Besides the empty chunks that keep the streams in step.
        const auto frames = std::count_if(indexed.begin(), indexed.end(), [](const Chunk& e) { return e.size > 0; });
        EXPECT_LE(static_cast<size_t>(frames), outside.size() + 2) << "at most the frames the stretch cuts into";
    }
}

// An input that another program cuts short during the run: every mode fails
// with the reason on standard error, a check too (it judged a false end), and
// leaves no output.
TEST_F(ScanTest, AnInputCutShortDuringTheRunFailsWithTheReason)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own read interceptors come first: the preloaded library sees no read";
#endif
    const std::string shim = dir.File("eio.so");
    std::string built;
    ASSERT_TRUE(media::BuildPreload(std::string(KORVANE_SOURCE_DIR) + "/tests/EioShim.c", shim, &built)) << built;
    AviDesc d = TypicalAvi(300, 10, 3000, 500);
    AviLayout layout;
    const Bytes input = BuildAvi(d, &layout);
    const uint64_t cut = layout.frame_pos[200] + 100; // inside a frame, well before the end
    const struct
    {
        const char* name;
        const char* options;
        bool keep;
        const char* reason;
    } cases[] = {
        {"check", "-a -c", false, "The input file became shorter during the check"},
        {"check, cut", "-a -c -f", false, "The input file became shorter during the check"},
        {"keep, cut", "-a", true, "The input file became shorter during the repair"},
        {"keep, whole", "-a -f", true, "The input file became shorter during the repair"},
        {"in place, cut", "-a -w", false, "The input file became shorter during the repair"},
        {"in place, whole", "-a -w -f", false, "The input file became shorter during the repair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.File("in.avi");
        const std::string out = dir.File("out.avi");
        ::unlink(out.c_str());
        WriteFile(in, input);
        const std::string command =
            "ulimit -f " + std::to_string(4 * input.size() / 1024 + 1024) + "; cd " + media::Quote(dir.path()) +
            " && env -u DISPLAY HOME=" + media::Quote(dir.path()) + " LD_PRELOAD=" + media::Quote(shim) +
            " KORVANE_EIO_SHRINK=1 KORVANE_EIO_FILE=" + media::Quote(in) + " KORVANE_EIO_START=" +
            std::to_string(cut) + " KORVANE_EIO_LENGTH=" + std::to_string(input.size() - cut) + " " +
            media::Quote(KORVANE_BINARY) + " " + c.options + " -i " + media::Quote(in) +
            (c.keep ? " -o " + media::Quote(out) : "") + " 2>&1 >/dev/null";
        std::string messages;
        EXPECT_EQ(media::Run(command, &messages), 1) << messages;
        EXPECT_NE(messages.find(std::string("Error: ") + c.reason), std::string::npos) << messages;
        EXPECT_EQ(ReadFile(in).size(), cut) << "the shim cut the file";
        struct stat st;
        EXPECT_NE(::stat(out.c_str(), &st), 0) << "no output";
    }
}

// In place an index that cannot be written whole (here a file-size limit just
// above the file's length) is undone: the file keeps its length, the error
// gives the reason, and a repair without the limit then succeeds.
TEST_F(ScanTest, InPlaceAFailedIndexWriteIsUndoneAndSaysWhy)
{
    AviDesc d = TypicalAvi(300, 10, 3000, 500);
    d.with_idx1 = false; // every mode writes an index
    const Bytes input = BuildAvi(d);
    const uint64_t blocks = (input.size() + 511) / 512; // the shell's ulimit -f counts 512-byte blocks
    ASSERT_GT(300 * 16, static_cast<int>(blocks * 512 - input.size())) << "the index must pass the limit";
    for (const char* options : {"-a -w", "-a -w -f"}) {
        SCOPED_TRACE(options);
        const std::string in = dir.File("in.avi");
        WriteFile(in, input);
        const std::string run = "cd " + media::Quote(dir.path()) + " && env -u DISPLAY HOME=" +
                                media::Quote(dir.path()) + " " + media::Quote(KORVANE_BINARY) + " " + options +
                                " -i " + media::Quote(in) + " 2>&1 >/dev/null";
        std::string messages;
        EXPECT_EQ(media::Run("ulimit -f " + std::to_string(blocks) + "; " + run, &messages), 1) << messages;
        EXPECT_NE(messages.find("Error: Output file write error. ("), std::string::npos) << messages;
        EXPECT_EQ(ReadFile(in).size(), input.size()) << "no part of an index is left behind the data";
        // Bounded as well: the repair writes the index it could not write before.
        EXPECT_EQ(media::Run("ulimit -f " + std::to_string(2 * blocks) + "; " + run, &messages), 0) << messages;
        const Bytes result = ReadFile(in);
        const avicheck::AviView view = avicheck::ReadView(result);
        EXPECT_EQ(view.problem, "");
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        EXPECT_EQ(Indexed(view).size(), d.frames.size());
    }
}

// In place the file is the only copy: a repair is done only once the file is
// on the disk, and a flush that fails fails it. A separate result is renamed
// into place without waiting for the disk (the input is as it was).
TEST_F(ScanTest, InPlaceTheRepairIsOnTheDiskBeforeItIsDone)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own interceptors come first: the preloaded library is not reached";
#endif
    const std::string shim = dir.File("eio.so");
    std::string built;
    ASSERT_TRUE(media::BuildPreload(std::string(KORVANE_SOURCE_DIR) + "/tests/EioShim.c", shim, &built)) << built;
    AviDesc d = TypicalAvi(120, 10, 3000, 500);
    d.with_idx1 = false; // every mode writes an index
    const Bytes input = BuildAvi(d);
    const struct
    {
        const char* name;
        const char* options;
        bool keep;
    } cases[] = {
        {"in place, cut", "-a -w", false},
        {"in place, whole", "-a -w -f", false},
        {"keep, cut", "-a", true},
        {"keep, whole", "-a -f", true},
    };
    for (const auto& c : cases) {
        for (bool flush_fails : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (flush_fails ? ", the flush fails" : ""));
            const std::string in = dir.File("in.avi");
            const std::string out = dir.File("out.avi");
            ::unlink(out.c_str());
            WriteFile(in, input);
            const std::string command =
                "ulimit -f " + std::to_string(4 * input.size() / 1024 + 1024) + "; cd " + media::Quote(dir.path()) +
                " && env -u DISPLAY HOME=" + media::Quote(dir.path()) + " LD_PRELOAD=" + media::Quote(shim) +
                (flush_fails ? " KORVANE_EIO_SYNC=1 " : " ") + media::Quote(KORVANE_BINARY) + " " + c.options +
                " -i " + media::Quote(in) + (c.keep ? " -o " + media::Quote(out) : "") + " 2>&1 >/dev/null";
            std::string messages;
            const int status = media::Run(command, &messages);
            const bool fails = flush_fails && !c.keep;
            EXPECT_EQ(status, fails ? 1 : 0) << messages;
            EXPECT_EQ(messages.find("Error: Output file write error.") != std::string::npos, fails) << messages;
            if (c.keep) {
                const Bytes result = ReadFile(out);
                const avicheck::AviView view = avicheck::ReadView(result);
                EXPECT_EQ(view.problem, "");
                EXPECT_EQ(avicheck::CheckIndex(result, view), "");
                EXPECT_TRUE(ReadFile(in) == input) << "the input is never written";
            }
        }
    }
}

// Found by the fuzzer: a head the search takes for a frame (at an odd offset)
// that the copy refuses held the scan at one place for ever.
TEST_F(ScanTest, AHeadTheCopyRefusesDoesNotHoldTheScanInPlace)
{
    const Bytes input = ReadFile(std::string(KORVANE_SOURCE_DIR) + "/tests/data/stuck-head.avi");
    ASSERT_FALSE(input.empty());
    for (const Mode& m : kModes) {
        for (bool key : {false, true}) {
            SCOPED_TRACE(std::string(m.name) + (key ? " key recovery" : ""));
            Bytes result;
            Run(input, m, &result, key); // before the mend this never returned
            EXPECT_LT(log.size(), 100000u); // a scan held in place logs the same error without end
        }
    }
}

// Found by the fuzzer: a frame whose size only the input's index knew kept,
// in place without cutting, the wrong size in its head while its new index
// entry gave the right one.
TEST_F(ScanTest, AFrameWhoseSizeTheOldIndexMendsSaysSoInItsHeadInEveryMode)
{
    const Bytes input = ReadFile(std::string(KORVANE_SOURCE_DIR) + "/tests/data/mended-size.avi");
    ASSERT_FALSE(input.empty());
    for (const Mode& m : kModes) {
        if (m.check)
            continue;
        SCOPED_TRACE(m.name);
        Bytes result;
        ASSERT_TRUE(Run(input, m, &result)) << errors;
        EXPECT_NE(log.find("Error detected at byte: "), std::string::npos) << "the file is damaged";
        const avicheck::AviView view = avicheck::ReadView(result);
        ASSERT_EQ(view.problem, "");
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        // The mended frame: the old index gives it 64 bytes, its head 0x7FFFFFF0.
        bool mended = false;
        for (const auto& e : view.index)
            mended = mended || (e.id == "01wb" && e.size == 64 && U32At(result, view.movi_start + e.offset + 4) == 64);
        EXPECT_TRUE(mended);
    }
}

// Found by the fuzzer: 77 bytes lost inside a frame put the frames behind it
// at odd offsets. The damaged frame's size then ended on an even offset where
// the next head had its pad byte, so the frame it claimed looked as if it led
// nowhere, and the damaged frame took it in.
TEST_F(ScanTest, FramesThatALostStretchMovedToOddOffsetsAreKept)
{
    const Bytes input = ReadFile(std::string(KORVANE_SOURCE_DIR) + "/tests/data/odd-shift.avi");
    ASSERT_FALSE(input.empty());
    // Behind the damage: 00dc of 101 bytes (odd, so a pad byte), then three
    // more, every one at an odd offset.
    const std::vector<Chunk> behind = {{"00dc", 101}, {"01wb", 50}, {"00dc", 102}, {"01wb", 50}};
    for (const Mode& m : kModes) {
        if (m.check)
            continue;
        SCOPED_TRACE(m.name);
        Bytes result;
        ASSERT_TRUE(Run(input, m, &result)) << errors;
        const avicheck::AviView view = avicheck::ReadView(result);
        ASSERT_EQ(view.problem, "");
        EXPECT_EQ(Indexed(view), behind);
        for (const auto& e : view.index) {
            const uint64_t at = view.movi_start + e.offset;
            ASSERT_LE(at + 8, result.size());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.data() + at), 4), e.id);
            EXPECT_EQ(U32At(result, at + 4), e.size);
        }
    }
}

// Found by the fuzzer: in place with cutting, a frame that a lost byte left at
// an odd offset, with nothing cut before it, was moved up by one byte to an
// even one, over the first byte of the chunk behind it; the search, which had
// read that head before, then found it again and again without end.
TEST_F(ScanTest, InPlaceAFrameAtAnOddOffsetStaysWhereItIs)
{
    const Bytes input = ReadFile(std::string(KORVANE_SOURCE_DIR) + "/tests/data/odd-in-place.avi");
    ASSERT_FALSE(input.empty());
    for (const Mode& m : kModes) {
        if (m.check)
            continue;
        SCOPED_TRACE(m.name);
        Bytes result;
        ASSERT_TRUE(Run(input, m, &result)) << errors; // before the mend, in place with cutting never returned
        const avicheck::Stats stats = avicheck::ParseStats(log);
        EXPECT_EQ(stats.errors, 0) << log.substr(0, 3000);
        EXPECT_EQ(stats.total, 6);
        // Every frame indexed is a chunk of the input, byte for byte. The lost
        // bytes lie in the header list, so no player's walk finds the movi list:
        // the index is read where the repair put it.
        const size_t movi = engine.movi_start;
        ASSERT_LE(movi + 4, result.size());
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(result.data() + movi), 4), "movi");
        size_t idx1 = movi + U32At(result, movi - 4);
        idx1 += idx1 + 8 <= result.size() && std::memcmp(result.data() + idx1, "idx1", 4) == 0 ? 0 : idx1 & 1;
        ASSERT_LE(idx1 + 8, result.size());
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(result.data() + idx1), 4), "idx1");
        ASSERT_EQ(U32At(result, idx1 + 4), 6u * 16);
        for (size_t e = idx1 + 8; e < idx1 + 8 + 6 * 16; e += 16) {
            const size_t at = movi + U32At(result, e + 8);
            const size_t size = U32At(result, e + 12);
            ASSERT_LE(at + 8 + size, result.size());
            const Bytes chunk(result.begin() + static_cast<long>(at), result.begin() + static_cast<long>(at + 8 + size));
            EXPECT_EQ(std::memcmp(chunk.data(), result.data() + e, 4), 0) << "entry at " << e;
            EXPECT_NE(std::search(input.begin(), input.end(), chunk.begin(), chunk.end()), input.end())
                << "the chunk at " << at;
        }
    }
}

// The search behind a damaged stretch takes a frame by the test the walk
// takes it by: a frame of 1 MiB or more (an uncompressed HD picture, a
// high-quality JPEG) is found again, also one larger than the 1 MiB blocks
// searched, and one whose head only the input's index gives the right size.
TEST_F(ScanTest, AFrameOfAnySizeBehindADamagedStretchIsKeptInEveryMode)
{
    const struct
    {
        const char* name;
        size_t payload;
        int64_t declared; // -1: the payload's size
    } frames[] = {
        {"just under 1 MiB", 1048575, -1},
        {"1 MiB", 1048576, -1},
        {"larger than a searched block, odd", 2 * 1048576 + 3, -1},
        {"a size only the index knows", 1500000, 0x7FFFFFF0},
    };
    // Video frames 0, 1, 2, the large one (3) and two behind it. The damage
    // wipes out the head of the frame in front of the large one, or a stretch
    // from inside the frame before that up to the large one's head.
    const struct
    {
        const char* name;
        size_t lost;      // the frame the damage takes
        size_t from_frame; // the damage starts in this frame's chunk ...
        bool at_head;      // ... at its head (64 bytes), or in its middle up to the large frame
    } damages[] = {
        {"64 zeroed bytes at a head", 2, 2, true},
        {"a zeroed stretch up to the large frame", 2, 1, false},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.name);
        AviDesc d = TypicalAvi(0);
        d.streams.resize(1); // video alone: nothing of another stream is lost with it
        for (size_t i = 0; i < 6; ++i) {
            FrameDesc v;
            v.payload = Mpeg4Payload(i == 3 ? f.payload : 1200 + i, i == 0 || i == 3);
            if (i == 3)
                v.declared_size = f.declared;
            d.frames.push_back(v);
        }
        d.with_idx1 = f.declared >= 0;
        AviLayout layout;
        const Bytes clean = BuildAvi(d, &layout);
        for (const auto& damage : damages) {
            SCOPED_TRACE(damage.name);
            Bytes input = clean;
            const size_t from = damage.at_head ? layout.frame_pos[damage.from_frame]
                                               : (layout.frame_pos[damage.from_frame] + layout.frame_pos[2]) / 2;
            const size_t to = damage.at_head ? from + 64 : layout.frame_pos[3];
            std::fill(input.begin() + static_cast<long>(from), input.begin() + static_cast<long>(to), 0);
            std::vector<Chunk> kept;
            for (size_t i = 0; i < d.frames.size(); ++i) {
                if (i != damage.lost)
                    kept.push_back({"00dc", static_cast<uint32_t>(d.frames[i].payload.size())});
            }
            for (const Mode& m : kModes) {
                for (bool key : {false, true}) {
                    SCOPED_TRACE(std::string(m.name) + (key ? ", key recovery" : ""));
                    Bytes result;
                    ASSERT_TRUE(Run(input, m, &result, key)) << errors;
                    EXPECT_EQ(avicheck::ParseStats(log).errors, 1) << log.substr(0, 3000);
                    ExpectEveryChunkKept(input, result, m, kept, log);
                }
            }
        }
    }
}

// The fix pass on built files: resynchronisation behind damaged stretches,
// what is kept and what is cut, refusals, stops and the limits of the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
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

// One call of the engine's log hook. The notify flag is kept beside the text because Logged
// compares both, so a message that arrives with the wrong flag counts as absent.
struct Line
{
    std::string text;
    bool notify;
};

// Googletest builds a new fixture for each test, so every test starts with its own folder, engine
// and empty log. The log is held twice: as one string for searching and for ParseStats, and as
// separate lines for exact matches together with their notify flag.
struct FixPass : ::testing::Test
{
    media::TempDir dir;
    KorvaneCore engine;
    std::string log;
    std::vector<Line> lines;
    // Runs inside the log hook, on the call that delivers the line and after the line is recorded.
    // A test can therefore act in the middle of a pass, at a point it picks by the text being
    // logged.
    std::function<void(const std::string&)> on_line;

    void SetUp() override
    {
        engine.log_hook = [this](const wxString& text, bool notify) {
            const std::string s(text.utf8_str());
            log += s;
            lines.push_back({s, notify});
            if (on_line)
                on_line(s);
        };
    }
    // The stop request is set and cleared through static calls and not on the engine object, so
    // one left behind by a test that ended early at an ASSERT would outlive this fixture and could
    // reach the next test.
    void TearDown() override { KorvaneCore::ClearStopRequest(); }

    // Returns the full path for handing to Fix. Tests that run the pass in place call this again
    // with the same name to put the original bytes back before the next round.
    std::string Put(const std::string& name, const Bytes& bytes)
    {
        const std::string path = dir.File(name);
        WriteFile(path, bytes);
        return path;
    }
    // Clears the log first, so log and lines describe only the latest pass. A test that compares
    // two passes has to copy the log or parse its stats before calling this again. The flags go to
    // the engine in the order keep, cut, check, key.
    bool Fix(const std::string& in, const std::string& out, bool keep, bool cut, bool check = false,
             bool key = false)
    {
        log.clear();
        lines.clear();
        return engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), keep, cut, check, key);
    }
    // The text must match a whole logged message, including its closing newline; a part of a
    // message does not count.
    bool Logged(const std::string& text, bool notify) const
    {
        for (const Line& l : lines) {
            if (l.text == text && l.notify == notify)
                return true;
        }
        return false;
    }
    static bool Exists(const std::string& path)
    {
        struct stat st;
        // lstat looks at the name itself and does not follow a symbolic link, so a link counts as
        // existing whatever has become of its target.
        return ::lstat(path.c_str(), &st) == 0;
    }
};

// Bytes that can hold no frame identifier (no decimal digits at all).
Bytes Noise(size_t n, unsigned seed)
{
    // A fixed seed makes the generator repeat the same sequence, so equal arguments give equal
    // bytes and a failing case can be run again unchanged.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) {
        c = static_cast<uint8_t>(rng());
        if (c >= '0' && c <= '9')
            c = 'X';
    }
    return b;
}

// A declared size lets the size field disagree with the payload: 92 bytes declared as 5000 make a
// chunk that claims to run on past its real end. Left at -1, nothing is declared and the payload
// stands for itself.
FrameDesc Chunk(const std::string& id, Bytes payload, int64_t declared = -1)
{
    FrameDesc f;
    f.id = id;
    f.payload = std::move(payload);
    f.declared_size = declared;
    return f;
}

// Only the frames are taken over; settings such as rec_lists or with_idx1 stay those of d. The two
// descriptions must be different objects, because a vector cannot insert a range of its own
// elements.
void Append(AviDesc& d, const AviDesc& more)
{
    d.frames.insert(d.frames.end(), more.frames.begin(), more.frames.end());
}

// Typical frames, a stretch that frame copy refuses (an identifier it does not
// know, `distance` bytes up to the next frame), then typical frames again.
Bytes StretchBetweenFrames(size_t distance, AviLayout* layout, size_t* stretch_pos)
{
    // The next frame begins exactly `distance` bytes behind the start of the stretch: 8 bytes of
    // chunk head plus distance - 8 of payload, so 1048530 gives a payload of 1048522. The distance
    // must be at least 8, or the subtraction wraps around, and even, or a pad byte would move the
    // next frame by one.
    AviDesc d = TypicalAvi(4);
    // The count before the push is the index the stretch will have among the frames, which finds
    // its position in the layout once the file is built.
    const size_t before = d.frames.size();
    d.frames.push_back(Chunk("XXXX", Bytes(distance - 8, 0)));
    Append(d, TypicalAvi(4));
    const Bytes file = BuildAvi(d, layout);
    *stretch_pos = layout->frame_pos[before];
    return file;
}

} // namespace

TEST_F(FixPass, FindsTheNextFrameWhereverItStartsBehindABlockBoundary)
{
    // Chunks start at even offsets; sweep the ends of the first and second
    // 1 MiB search block.
    std::vector<size_t> distances;
    // These 31 distances run from 46 bytes below 1 MiB (1048576) to 14 above it, so the identifier
    // of the next frame falls before, across and behind the end of the first block.
    for (size_t d = 1048530; d <= 1048590; d += 2)
        distances.push_back(d);
    for (size_t d = 2097090; d <= 2097140; d += 2)
        distances.push_back(d);
    for (const size_t distance : distances) {
        AviLayout layout;
        size_t stretch = 0;
        const std::string in = Put("in.avi", StretchBetweenFrames(distance, &layout, &stretch));
        const std::string out = dir.File("out.avi");
        ASSERT_TRUE(Fix(in, out, true, true)) << distance << "\n" << log;
        const avicheck::Stats stats = avicheck::ParseStats(log);
        EXPECT_EQ(stats.video, 8) << "distance " << distance << "\n" << log;
        EXPECT_EQ(stats.audio, 8) << "distance " << distance;
        // Comparing with a list of one element checks two things: the stretch was passed in a
        // single skip, and the number reported counts its 8-byte head as well as its payload.
        EXPECT_EQ(avicheck::NumbersAfter(log, "Skipped "), std::vector<long long>{static_cast<long long>(distance)})
            << "distance " << distance;
        EXPECT_EQ(avicheck::NumbersAfter(log, "Error detected at byte: "),
                  std::vector<long long>{static_cast<long long>(stretch)});
        const Bytes result = ReadFile(out);
        // CheckIndex answers with an empty string when it has nothing to object to; otherwise
        // gtest prints the objection it returned.
        EXPECT_EQ(avicheck::CheckIndex(result, avicheck::ReadView(result)), "") << distance;
    }
}

// Bytes left over from an earlier, larger read must not be searched as if they belonged to the
// short rest of the file. A hit there would invent a frame that the end of the file does not hold.
TEST_F(FixPass, NearTheEndSearchesOnlyTheBytesRead)
{
    // A large frame leaves a frame identifier deep in the work buffer; the file
    // then ends 100 bytes into a damaged chunk.
    AviDesc d = TypicalAvi(2);
    Bytes big = Mpeg4Payload(900000, true);
    // A complete chunk head in the middle of the payload: the identifier 00dc and a little-endian
    // size of 100 (0x64). It is the bait that a search running past the bytes read would take.
    std::memcpy(&big[500000], "00dc\x64\0\0\0", 8);
    d.frames.push_back(Chunk("00dc", big));
    const size_t bad_index = d.frames.size();
    // On disk the chunk has 8 + 92 = 100 bytes while its head declares 5000, so it claims to reach
    // far past the end of the file.
    d.frames.push_back(Chunk("XXXX", Noise(92, 5), 5000));
    // An index behind the movi list would add bytes after the damaged chunk, and the file would no
    // longer end inside it.
    d.with_idx1 = false;
    AviLayout layout;
    const Bytes input = BuildAvi(d, &layout);
    const size_t stretch = layout.frame_pos[bad_index];
    // Guards the setup: if the builder put anything behind the damaged chunk, the rest of the test
    // would not examine the end of a file.
    ASSERT_EQ(input.size(), stretch + 100);
    const std::string in = Put("in.avi", input);

    for (const bool cut : {true, false}) {
        const std::string out = dir.File(cut ? "cut.avi" : "kept.avi");
        ASSERT_TRUE(Fix(in, out, true, cut)) << log;
        // No frame follows the stretch, so there is no distance to report and no skip may be
        // logged.
        EXPECT_EQ(log.find("Skipped "), std::string::npos) << log;
        const avicheck::Stats stats = avicheck::ParseStats(log);
        EXPECT_EQ(stats.video, 3);
        EXPECT_EQ(stats.audio, 2);
        const Bytes result = ReadFile(out);
        const avicheck::AviView view = avicheck::ReadView(result);
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        // The size is asserted before the comparison because std::equal with three iterators does
        // not know where the result ends and would read past it.
        if (!cut) {
            // The stretch stays as it was, and nothing of the buffer follows it.
            ASSERT_GE(result.size(), input.size());
            EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(stretch), input.end(),
                                   result.begin() + static_cast<long>(stretch)));
            // The start and size of the movi list add up to its end. Kept, the list reaches to
            // where the input ended, and the new index comes only after that; cut, it stops where
            // the stretch began.
            EXPECT_EQ(view.movi_start + view.movi_size, input.size());
        } else {
            EXPECT_EQ(view.movi_start + view.movi_size, stretch) << "the stretch is cut out";
        }
        EXPECT_EQ(ReadFile(in), input);
    }
}

// Each kind of damage runs both into a separate file and in place. Without cutting, both must
// leave every byte of the movi list at its old offset and differ from the input only outside it.
TEST_F(FixPass, KeepsADamagedStretchWholeWhenNotCutting)
{
    const struct
    {
        const char* name;
        const char* id;
        // Wider than the 32-bit size field so that -1 can mean \"nothing declared\" while
        // 4294967291, which is 2^32 - 5, can still be given as a real value.
        int64_t declared;
    } heads[] = {
        {"unknown chunk", "XXXX", -1},
        {"negative frame size", "00dc", 4294967291}, // -5 as the size field reads it
        {"size past the end of the file", "00dc", 40000000},
    };
    for (const auto& head : heads) {
        for (const bool keep : {true, false}) {
            SCOPED_TRACE(std::string(head.name) + (keep ? ", keep" : ", in place"));
            AviDesc d = TypicalAvi(3);
            // The payload of 2600000 bytes is longer than two search blocks of 1 MiB, so the pass
            // has to carry on through several blocks before it meets the next frame.
            d.frames.push_back(Chunk(head.id, Noise(2600000, 11), head.declared));
            Append(d, TypicalAvi(3));
            d.with_idx1 = false; // no index that knows the size either
            AviLayout layout;
            const Bytes input = BuildAvi(d, &layout);
            const std::string in = Put("in.avi", input);
            const std::string out = keep ? dir.File("out.avi") : in;
            ASSERT_TRUE(Fix(in, out, keep, false)) << log;
            const avicheck::Stats stats = avicheck::ParseStats(log);
            EXPECT_EQ(stats.video, 6);
            EXPECT_EQ(stats.audio, 6);
            // The stretch counts as one error however many blocks the search needed.
            EXPECT_EQ(stats.errors, 1);
            const Bytes result = ReadFile(out);
            ASSERT_GE(result.size(), layout.movi_end);
            // Frames and stretch at the offsets they had, byte for byte.
            EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(layout.movi_start),
                                   input.begin() + static_cast<long>(layout.movi_end),
                                   result.begin() + static_cast<long>(layout.movi_start)));
            const avicheck::AviView view = avicheck::ReadView(result);
            EXPECT_EQ(avicheck::CheckIndex(result, view), "");
            ASSERT_EQ(view.index.size(), 12u);
            for (size_t i = 0; i < 12; ++i) {
                // Entries 0 to 5 match frames 0 to 5. The stretch holds position 6 in the layout
                // but has no entry, so entry 6 belongs to frame 7, and so on up to entry 11 and
                // frame 12.
                const size_t frame = i < 6 ? i : i + 1; // the stretch is no frame
                EXPECT_EQ(view.movi_start + view.index[i].offset, layout.frame_pos[frame]) << i;
            }
        }
    }
}

// The same file can be reached by another spelling of its path, a hard link, a symbolic link or a
// relative name. A comparison of the two path strings would miss all of these, and writing the
// output would then destroy the input.
TEST_F(FixPass, RefusesAnOutputThatIsTheInputUnderAnotherName)
{
    const Bytes input = BuildAvi(TypicalAvi(5));
    const std::string in = Put("a.avi", input);
    // The folder has to exist for the path through sub/../ to resolve to the file at all.
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
    ASSERT_EQ(::link(in.c_str(), dir.File("hard.avi").c_str()), 0);
    ASSERT_EQ(::symlink(in.c_str(), dir.File("soft.avi").c_str()), 0);

    char cwd[4096];
    // The working directory belongs to the whole process, so it is remembered here and restored
    // after the case with relative names.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const struct
    {
        std::string in;
        std::string out;
        bool relative; // run from the folder of the file
    } cases[] = {
        {in, dir.path() + "/./a.avi", false},
        {in, dir.path() + "/sub/../a.avi", false},
        {in, dir.File("hard.avi"), false},
        {in, dir.File("soft.avi"), false},
        {"a.avi", "./a.avi", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        if (c.relative) {
            ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        }
        // The result is stored and not checked at once, so that the directory is changed back
        // before any expectation is evaluated.
        const bool fixed = Fix(c.in, c.out, true, true);
        if (c.relative) {
            ASSERT_EQ(::chdir(cwd), 0);
        }
        EXPECT_FALSE(fixed);
        EXPECT_TRUE(Logged("Error: Input and output are the same file!\n", true)) << log;
        // Catches an output that was opened for writing, and thereby emptied, before the two names
        // were found to be one file.
        EXPECT_EQ(ReadFile(in), input);
        // Both links must survive the refusal too; a clean-up that removed the output after a
        // failure would have taken them away.
        EXPECT_TRUE(Exists(dir.File("hard.avi")));
        EXPECT_TRUE(Exists(dir.File("soft.avi")));
    }
    // Another file is no trouble.
    EXPECT_TRUE(Fix(in, dir.File("b.avi"), true, true)) << log;
    EXPECT_EQ(ReadFile(in), input);
}

// A refusal must come before anything is written: no output appears, and the input keeps its
// length and its first bytes. The two modes that do not cut get the same message, while cutting in
// place has one of its own.
TEST_F(FixPass, RefusesAFileTooLongForA32BitIndex)
{
    const Bytes head = BuildAvi(TypicalAvi(5));
    const std::string in = Put("big.avi", head);
    // 4 GiB and 4096 bytes more, 4294971392 in all, which is just past what a 32-bit offset can
    // reach.
    const off_t length = static_cast<off_t>(0x100000000LL + 4096);
    ASSERT_EQ(::truncate(in.c_str(), length), 0); // sparse: costs no disk space
    // Cut into a separate file, such a file gives an OpenDML result, and a
    // check reads it whole; without cutting only a file of RIFF parts can be
    // described (test_odml_big). One RIFF part past 4 GiB is refused up front.
    const struct
    {
        bool keep, cut, check;
        const char* said;
    } modes[] = {
        {true, false, false, "Error: The repaired file would pass 4 GiB, which its sizes cannot describe; no result "
                             "is written.\n"},
        {false, true, false, "Error: Input file is larger than 4 GiB: cut out in place, the repaired layout would "
                             "overwrite frames not yet read. Repair it into a separate file, or in place without "
                             "cutting.\n"},
        {false, false, false, "Error: The repaired file would pass 4 GiB, which its sizes cannot describe; no result "
                              "is written.\n"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(::testing::Message() << "keep " << m.keep << " cut " << m.cut << " check " << m.check);
        const std::string out = m.keep ? dir.File("out.avi") : in;
        EXPECT_FALSE(Fix(in, out, m.keep, m.cut, m.check));
        EXPECT_TRUE(Logged(m.said, true)) << log;
        EXPECT_FALSE(Exists(dir.File("out.avi")));
        struct stat st;
        ASSERT_EQ(::stat(in.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, length);
        // Only the part that was really written is read back and compared; loading the whole
        // sparse file would take more than 4 GiB of memory.
        Bytes start(head.size());
        FILE* f = std::fopen(in.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fread(start.data(), 1, start.size(), f), start.size());
        std::fclose(f);
        EXPECT_EQ(start, head);
    }
}

TEST_F(FixPass, AMoviListBehindASizeThatLeadsNowhereIsFoundByItsHead)
{
    AviDesc d = TypicalAvi(3);
    d.chunk_before_movi = "IDIT";
    AviLayout layout;
    const Bytes good = BuildAvi(d, &layout);
    // The IDIT chunk (26 bytes) stands right before the movi list.
    const size_t idit_size = layout.movi_start - 8 - 26 - 4;
    ASSERT_EQ(std::string(good.begin() + static_cast<long>(idit_size) - 4, good.begin() + static_cast<long>(idit_size)),
              "IDIT");
    const struct
    {
        const char* name;
        int64_t size; // new size field of the IDIT chunk, or none
        bool rename_movi;
    } cases[] = {
        {"size -1", -1, false},
        {"size -7", -7, false},
        {"size -8", -8, false},
        {"size -9", -9, false},
        {"size -1000", -1000, false},
        {"size INT_MIN", INT_MIN, false},
        {"no movi list", 26, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(c.size));
        for (int i = 0; i < 4; ++i)
            bytes[idit_size + i] = static_cast<uint8_t>(v >> (8 * i));
        if (c.rename_movi)
            bytes[layout.movi_start + 3] = 'j';
        const std::string in = Put("in.avi", bytes);
        const std::string out = dir.File("out.avi");
        std::remove(out.c_str());
        if (c.rename_movi) {
            EXPECT_FALSE(Fix(in, out, true, true));
            EXPECT_TRUE(Logged("Error: Input's movi section not found!\n", true)) << log;
            EXPECT_FALSE(Exists(out));
        } else {
            // A size that leads nowhere: the movi list is found by its head.
            ASSERT_TRUE(Fix(in, out, true, true)) << log;
            const avicheck::Stats stats = avicheck::ParseStats(log);
            EXPECT_EQ(stats.video, 3) << log;
            EXPECT_EQ(stats.audio, 3);
            EXPECT_EQ(stats.errors, 0);
        }
        EXPECT_EQ(ReadFile(in), bytes);
    }
    // Files that end before a single chunk head fits: nothing to walk at all.
    for (const Bytes& bare : {Bytes(good.begin(), good.begin() + 16), Bytes(good.begin(), good.begin() + 20)}) {
        SCOPED_TRACE(bare.size());
        const std::string in = Put("bare.avi", bare);
        std::remove(dir.File("out.avi").c_str());
        for (bool check : {false, true}) {
            EXPECT_FALSE(Fix(in, dir.File("out.avi"), true, true, check));
            EXPECT_TRUE(Logged("Error: Input's movi section not found!\n", true)) << log;
            EXPECT_FALSE(Exists(dir.File("out.avi")));
        }
    }
}

// The region before the movi list is copied whole even when it takes several rounds of the buffer.
// The inserted chunk is noise without digits, so nothing in it can pass for a frame identifier.
TEST_F(FixPass, CopiesAHeaderRegionLongerThanTheWorkBuffer)
{
    AviLayout layout;
    const Bytes plain = BuildAvi(TypicalAvi(6), &layout);
    // A 3 MiB JUNK chunk before the movi list.
    const size_t junk_pos = layout.movi_start - 8;
    Bytes junk;
    RiffWriter w;
    w.Chunk("JUNK", Noise(3 * 1048576, 3));
    Bytes input(plain.begin(), plain.begin() + static_cast<long>(junk_pos));
    input.insert(input.end(), w.bytes.begin(), w.bytes.end());
    input.insert(input.end(), plain.begin() + static_cast<long>(junk_pos), plain.end());
    // The RIFF size counts everything behind its own 8-byte head, so it has to grow with the
    // inserted chunk. It is stored little-endian in bytes 4 to 7.
    const uint32_t riff = static_cast<uint32_t>(input.size() - 8);
    for (int i = 0; i < 4; ++i)
        input[4 + i] = static_cast<uint8_t>(riff >> (8 * i));

    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keep" : "in place");
        // Written anew in each round, since the pass in place changes the file.
        const std::string in = Put("in.avi", input);
        const std::string out = keep ? dir.File("out.avi") : in;
        ASSERT_TRUE(Fix(in, out, keep, true)) << log;
        const Bytes result = ReadFile(out);
        ASSERT_GE(result.size(), junk_pos + w.bytes.size());
        EXPECT_TRUE(std::equal(w.bytes.begin(), w.bytes.end(), result.begin() + static_cast<long>(junk_pos)));
        const avicheck::AviView view = avicheck::ReadView(result);
        // The list must have moved by the full inserted chunk, head included, which shows that
        // none of it was dropped or written twice.
        EXPECT_EQ(view.movi_start, layout.movi_start + w.bytes.size());
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        EXPECT_EQ(view.index.size(), 12u);
        if (keep) {
            EXPECT_EQ(ReadFile(in), input);
        }
    }
}

// The stop is asked for at two points: before the frames, and as the damage is reported. The
// damaged chunk of 3 MiB spans several search blocks, so in the later cases the pass must give up
// during the search and not only after it.
TEST_F(FixPass, AStopRequestEndsThePassAndLeavesNoOutput)
{
    AviDesc d = TypicalAvi(5);
    d.frames.push_back(Chunk("XXXX", Bytes(3 * 1048576, 0)));
    Append(d, TypicalAvi(5));
    const std::string in = Put("in.avi", BuildAvi(d));
    const Bytes input = ReadFile(in);
    const struct
    {
        const char* when; // the stop is requested as this line is logged
        bool check;
    } cases[] = {
        {"Codec FourCC: ", false},
        {"Error detected at byte: ", false},
        {"Error detected at byte: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.when) + (c.check ? " (check)" : ""));
        const std::string out = dir.File("out.avi");
        // A check owns no output, so a file that already stands under that name must come through
        // the stop unchanged, whereas a repair has to leave nothing there.
        if (c.check)
            WriteFile(out, Bytes{'k', 'e', 'e', 'p'});
        on_line = [&](const std::string& text) {
            // rfind with start position 0 tests for a prefix: it can match only at the beginning
            // of the line.
            if (text.rfind(c.when, 0) == 0)
                KorvaneCore::RequestStop();
        };
        EXPECT_FALSE(Fix(in, out, true, true, c.check));
        // Cleared, and the hook emptied, before the next case; otherwise the old request or the
        // old trigger would carry over into its pass.
        KorvaneCore::ClearStopRequest();
        on_line = nullptr;
        EXPECT_TRUE(Logged("Operation stopped by user.\n", false)) << log;
        EXPECT_EQ(log.find("Skipped "), std::string::npos) << "stopped before the stretch was passed";
        if (c.check) {
            EXPECT_EQ(ReadFile(out), (Bytes{'k', 'e', 'e', 'p'}));
        } else {
            EXPECT_FALSE(Exists(out));
        }
        EXPECT_EQ(ReadFile(in), input);
        ::unlink(out.c_str());
    }
}

TEST_F(FixPass, ACheckWritesNothingAndCountsLikeARepair)
{
    AviDesc d = TypicalAvi(8);
    d.frames.push_back(Chunk("XXXX", Noise(70000, 9)));
    Append(d, TypicalAvi(8));
    const std::string in = Put("in.avi", BuildAvi(d));
    const Bytes input = ReadFile(in);
    const std::string out = dir.File("Korvane.in.avi");
    WriteFile(out, Bytes{'o', 'l', 'd'});

    for (const bool keep : {true, false}) {
        ASSERT_TRUE(Fix(in, out, keep, true, true)) << log;
        const avicheck::Stats checked = avicheck::ParseStats(log);
        EXPECT_EQ(ReadFile(out), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(ReadFile(in), input);

        const std::string repaired = dir.File("repaired.avi");
        ASSERT_TRUE(Fix(in, repaired, true, true)) << log;
        const avicheck::Stats fixed = avicheck::ParseStats(log);
        EXPECT_TRUE(checked.found);
        EXPECT_EQ(checked.errors, 1);
        EXPECT_EQ(checked.errors, fixed.errors);
        EXPECT_EQ(checked.video, fixed.video);
        EXPECT_EQ(checked.audio, fixed.audio);
        EXPECT_EQ(checked.stream_size, -1) << "a check has no new size: it writes nothing";
        EXPECT_GT(fixed.stream_size, 0);
    }
}

TEST_F(FixPass, RefusesFilesThatAreNoAvi)
{
    // Starts with the four-byte EBML signature that opens Matroska files, so the pass can name the
    // format instead of just calling the file no AVI.
    const std::string mkv = Put("a.mkv", Bytes{0x1A, 0x45, 0xDF, 0xA3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const std::string text = Put("a.txt", Bytes(300, 't'));
    const std::string out = dir.File("out.avi");

    EXPECT_FALSE(Fix(mkv, out, true, true));
    // Asserted first because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Input file is a Matroska (MKV) file, which Korvane does not repair.\n"
                                 "For MKV files, see the home page of the Tarnholt project: "
                                 "http://tarnholt.korvane.org/\n");
    EXPECT_TRUE(lines.back().notify);
    EXPECT_FALSE(Exists(out));

    EXPECT_FALSE(Fix(text, out, true, true));
    // Unlike the Matroska message above, this one is logged without a notification, and the flag
    // is part of what is tested.
    EXPECT_TRUE(Logged("Error: Input file is not an AVI file!\n", false)) << log;
    EXPECT_FALSE(Exists(out));
}

TEST_F(FixPass, ThePadByteOfAnOddChunkIsLeftAsItIsInPlace)
{
    AviLayout layout;
    Bytes input = BuildAvi(TypicalAvi(4), &layout);
    // Video frame 1 has 1201 bytes; mark its pad byte.
    const size_t pad = layout.frame_pos[2] + 8 + 1201;
    ASSERT_EQ(U32At(input, layout.frame_pos[2] + 4), 1201u);
    // Pad bytes are normally zero, so one that was written again as zero would show up against
    // this value.
    input[pad] = 0xEE;
    const std::string in = Put("in.avi", input);
    ASSERT_TRUE(Fix(in, in, false, false)) << log;
    const Bytes result = ReadFile(in);
    // In place without cutting the frames stay where they are: nothing in the
    // movi list is written, not even a pad byte.
    EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(layout.movi_start),
                           input.begin() + static_cast<long>(layout.movi_end),
                           result.begin() + static_cast<long>(layout.movi_start)));
    EXPECT_EQ(avicheck::CheckIndex(result, avicheck::ReadView(result)), "");
    EXPECT_EQ(avicheck::ParseStats(log).errors, 0);
}

TEST_F(FixPass, KeyRecoveryKeepsTheOtherStreamsAndTheirPlaces)
{
    AviDesc d = TypicalAvi(0);
    const auto video = [](bool key, uint8_t fill) { return Chunk("00dc", Mpeg4Payload(900, key, fill)); };
    const auto audio = [](uint8_t fill) { return Chunk("01wb", AudioPayload(300, fill)); };
    d.frames = {video(true, 1), audio(2), video(false, 3), audio(4), Chunk("XXXX", Noise(5000, 1)),
                audio(5), video(false, 6), audio(7), video(false, 8), audio(9), video(true, 10),
                audio(11), video(false, 12)};
    AviLayout layout;
    const Bytes input = BuildAvi(d, &layout);
    const std::string in = Put("in.avi", input);
    const size_t stretch = layout.frame_pos[4];
    struct Run
    {
        bool key;
        bool keep;
        bool cut;
    };
    std::vector<Run> runs;
    for (const bool key : {false, true})
        for (const bool keep : {true, false})
            for (const bool cut : {true, false})
                runs.push_back({key, keep, cut});
    for (const Run& r : runs) {
        SCOPED_TRACE(std::string(r.key ? "key recovery" : "any frame") + (r.keep ? ", keep" : ", in place") +
                     (r.cut ? ", cut" : ", whole"));
        Put("in.avi", input);
        const std::string out = r.keep ? dir.File("out.avi") : in;
        ASSERT_TRUE(Fix(in, out, r.keep, r.cut, false, r.key)) << log;
        const avicheck::Stats stats = avicheck::ParseStats(log);
        // Audio never waits for the video's key frame.
        EXPECT_EQ(stats.audio, 6);
        // Cutting, a frame left out keeps its place as an empty chunk; without
        // cutting it stays whole, and is indexed and counted as the delta
        // frame it is.
        EXPECT_EQ(stats.video, 6);
        EXPECT_EQ(avicheck::NumbersAfter(log, "Skipped ").back(),
                  static_cast<long long>(layout.frame_pos[5] - stretch));
        const Bytes result = ReadFile(out);
        const avicheck::AviView view = avicheck::ReadView(result);
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        ASSERT_EQ(view.index.size(), 12u);
        EXPECT_EQ(view.avih_total_frames, 6u);
        EXPECT_EQ(view.index[4].id, "01wb");
        for (size_t i : {5u, 7u}) {
            EXPECT_EQ(view.index[i].id, "00dc");
            EXPECT_EQ(view.index[i].size, r.key && r.cut ? 0u : 900u) << i;
            EXPECT_EQ(view.index[i].flags & 0x10, 0u) << i;
        }
        EXPECT_EQ(view.index[9].size, 900u);
        EXPECT_EQ(view.index[9].flags & 0x10, 0x10u);
    }
}

// Cutting, key-frame recovery leaves the video frames out up to the next key
// frame and says how many; where none comes before the end, the video would
// stop at the damage while the sound goes on, so it goes on at the next frame.
TEST_F(FixPass, KeyRecoveryWaitsOnlyForAKeyFrameThatComes)
{
    const auto video = [](bool key, uint8_t fill) { return Chunk("00dc", Mpeg4Payload(900, key, fill)); };
    const auto audio = [](uint8_t fill) { return Chunk("01wb", AudioPayload(300, fill)); };
    const struct
    {
        const char* name;
        bool key_behind; // a key frame comes behind the damage
        bool idx1;
    } cases[] = {
        {"a key frame follows", true, true},
        {"a key frame follows, no idx1", true, false},
        {"none follows", false, true},
        {"none follows, no idx1", false, false},
    };
    for (const auto& c : cases) {
        AviDesc d = TypicalAvi(0);
        d.with_idx1 = c.idx1;
        d.frames = {video(true, 1), audio(2), video(false, 3), audio(4), Chunk("XXXX", Noise(5000, 1)),
                    audio(5), video(false, 6), audio(7), video(false, 8), audio(9), video(c.key_behind, 10),
                    audio(11), video(false, 12)};
        const Bytes input = BuildAvi(d);
        for (const bool keep : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? ", keep" : ", in place"));
            const std::string in = Put("in.avi", input);
            const std::string out = keep ? dir.File("out.avi") : in;
            ASSERT_TRUE(Fix(in, out, keep, true, false, true)) << log;
            const Bytes result = ReadFile(out);
            const avicheck::AviView view = avicheck::ReadView(result);
            EXPECT_EQ(avicheck::CheckIndex(result, view), "");
            ASSERT_EQ(view.index.size(), 12u);
            // The two delta frames behind the damage: left out (empty chunks in
            // their places) only where a key frame ends the wait.
            for (size_t i : {5u, 7u})
                EXPECT_EQ(view.index[i].size, c.key_behind ? 0u : 900u) << i;
            EXPECT_EQ(view.index[9].size, 900u);
            EXPECT_EQ(log.find("Info: Video frames left out while waiting for a key frame: 2\n") != std::string::npos,
                      c.key_behind)
                << log;
            EXPECT_EQ(log.find("Info: No key frame of the video follows the damage") != std::string::npos,
                      !c.key_behind)
                << log;
        }
    }
}

// Every record begins with a valid frame identifier, so a search for the next frame would stop at
// the first one. The records must be recognised as index data and passed over; taken as frames,
// the 20 of them would add 10 to each stream.
TEST_F(FixPass, PassesOverTheRecordsOfABrokenIndex)
{
    AviDesc d = TypicalAvi(3);
    const size_t stretch_index = d.frames.size();
    d.frames.push_back(Chunk("XXXX", Noise(3000, 4)));
    // Records of an index that lost its head: each starts with a frame identifier.
    RiffWriter records;
    for (int i = 0; i < 20; ++i) {
        // A record has 16 bytes: identifier, flags, offset and size, 4 bytes each. Twenty of them
        // make 320 bytes.
        records.Id(i % 2 ? "01wb" : "00dc");
        records.U32(0x10);
        records.U32(static_cast<uint32_t>(4 + 100 * i));
        records.U32(1200);
    }
    // Raw bytes inside the movi list: a chunk head whose size covers the records.
    const size_t records_index = d.frames.size();
    d.frames.push_back(Chunk("JUNK", records.bytes));
    d.frames.push_back(Chunk("JUNK", Bytes(8, 0))); // no frame: the records end here
    Append(d, TypicalAvi(3));
    AviLayout layout;
    Bytes input = BuildAvi(d, &layout);
    // Overwrite the JUNK head so the records follow the stretch directly, and
    // let the movi list end where the damage begins, as a recorder that died
    // before it wrote the sizes would leave it.
    const size_t junk = layout.frame_pos[records_index];
    const size_t stretch = layout.frame_pos[stretch_index];
    // Wipes out the identifier and size of the JUNK chunk that carried the records into the file.
    // The first record then starts 8 bytes behind this position, which is where the log has to
    // report the index.
    std::memcpy(&input[junk], "xxxxxxxx", 8);
    // The size of a list counts from its type identifier, so this value makes the movi list end
    // exactly at the stretch. The frames behind it then lie outside the declared list and must be
    // found all the same.
    const uint32_t declared = static_cast<uint32_t>(stretch - layout.movi_start);
    for (int i = 0; i < 4; ++i)
        input[layout.movi_start - 4 + i] = static_cast<uint8_t>(declared >> (8 * i));
    const std::string in = Put("in.avi", input);

    ASSERT_TRUE(Fix(in, dir.File("out.avi"), true, true)) << log;
    EXPECT_EQ(avicheck::NumbersAfter(log, "Broken index chunk found at byte: "),
              std::vector<long long>{static_cast<long long>(junk + 8)})
        << log;
    const avicheck::Stats stats = avicheck::ParseStats(log);
    // Three frames from before the damage and three from behind the declared end of the list.
    EXPECT_EQ(stats.video, 6) << log;
    EXPECT_EQ(stats.audio, 6);
    const Bytes result = ReadFile(dir.File("out.avi"));
    EXPECT_EQ(avicheck::CheckIndex(result, avicheck::ReadView(result)), "");
}

// A rec list only groups frames. Its heads get no entry in the index, which is why the number of
// entries must equal the number of frames in the layout.
TEST_F(FixPass, InPlaceWithoutCuttingIndexesTheFramesWhereTheyStand)
{
    // rec lists: their heads are passed over, the frames do not move.
    AviDesc d = TypicalAvi(6);
    d.rec_lists = true;
    AviLayout layout;
    const Bytes input = BuildAvi(d, &layout);
    const std::string in = Put("in.avi", input);
    ASSERT_TRUE(Fix(in, in, false, false)) << log;
    const Bytes result = ReadFile(in);
    const avicheck::AviView view = avicheck::ReadView(result);
    EXPECT_EQ(avicheck::CheckIndex(result, view), "");
    ASSERT_EQ(view.index.size(), layout.frame_pos.size());
    for (size_t i = 0; i < view.index.size(); ++i)
        EXPECT_EQ(view.movi_start + view.index[i].offset, layout.frame_pos[i]) << i;
    EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(layout.movi_start),
                           input.begin() + static_cast<long>(layout.movi_end),
                           result.begin() + static_cast<long>(layout.movi_start)));
}

TEST_F(FixPass, RunsOfEmptyChunksAreFramesNotIndexEntries)
{
    // Encoders write runs of empty audio chunks (MP3 behind B-frames).
    AviDesc d = TypicalAvi(3);
    // Each empty chunk is a bare 8-byte head, so the first and third identifiers of the run stand
    // 16 bytes apart, just as in the records of an index. The pass must not take the run for one.
    for (int i = 0; i < 3; ++i)
        d.frames.push_back(Chunk("01wb", {}));
    Append(d, TypicalAvi(3));
    // Two more empty chunks end the list, so the totals are 3 + 3 + 1 = 7 video and 3 + 3 + 3 + 1
    // = 10 audio.
    d.frames.push_back(Chunk("01wb", {}));
    d.frames.push_back(Chunk("00dc", {}));
    const std::string in = Put("in.avi", BuildAvi(d));
    ASSERT_TRUE(Fix(in, dir.File("out.avi"), true, true)) << log;
    EXPECT_EQ(log.find("Index frames detected."), std::string::npos) << log;
    const avicheck::Stats stats = avicheck::ParseStats(log);
    EXPECT_EQ(stats.errors, 0);
    EXPECT_EQ(stats.video, 7);
    EXPECT_EQ(stats.audio, 10);
    const Bytes result = ReadFile(dir.File("out.avi"));
    EXPECT_EQ(avicheck::CheckIndex(result, avicheck::ReadView(result)), "");
}

namespace {

// Bytes this process has read and written through system calls so far.
struct IoCounts
{
    // Stays at -1 when the counters cannot be read, which the test uses as the sign to skip
    // itself.
    long long read = -1;
    long long written = -1;
};
IoCounts ProcessIo()
{
    IoCounts c;
    FILE* f = std::fopen("/proc/self/io", "r");
    if (f == nullptr)
        return c;
    char key[64];
    long long value = 0;
    // Reads pairs of name and number until one does not parse or the file ends. rchar and wchar
    // count bytes passed through read and write calls, including those served from the page cache,
    // so a cached file does not hide unneeded reads. The width 63 leaves room for the closing zero
    // in key.
    while (std::fscanf(f, "%63s %lld", key, &value) == 2) {
        if (std::strcmp(key, "rchar:") == 0)
            c.read = value;
        else if (std::strcmp(key, "wchar:") == 0)
            c.written = value;
    }
    std::fclose(f);
    return c;
}

// Files of a test grow to a few MiB; a fault that writes on fails instead.
struct FileSizeLimit
{
    struct rlimit saved;
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limited = saved;
        // Only the soft limit is lowered, and a process may raise that again up to its hard limit
        // without privileges, which the destructor relies on. A soft limit above the hard one
        // would be rejected, hence the minimum.
        limited.rlim_cur = std::min(bytes, saved.rlim_max);
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // The limit applies to the whole process, so it must be restored even when a test returns
    // early from an ASSERT.
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

} // namespace

// Measures the work of a pass by the bytes it moves through system calls. With about 30 MB of
// frames and a read limit of 4 MiB, a pass that read the payloads would go over the limit at once.
TEST_F(FixPass, ACheckAndARepairInPlaceReadOnlyTheChunkHeads)
{
    if (ProcessIo().read < 0)
        GTEST_SKIP() << "no /proc/self/io";
    FileSizeLimit limit(64u << 20);
    // 30 MB of frames of 200 kB, then the same with a damaged stretch in the middle.
    const AviDesc clean = TypicalAvi(150, 10, 200000, 600);
    AviDesc damaged = TypicalAvi(75, 10, 200000, 600);
    const size_t before = damaged.frames.size();
    damaged.frames.push_back(Chunk("XXXX", Noise(100000, 21)));
    Append(damaged, TypicalAvi(75, 10, 200000, 600));
    AviLayout clean_layout;
    AviLayout damaged_layout;
    const Bytes clean_bytes = BuildAvi(clean, &clean_layout);
    const Bytes damaged_bytes = BuildAvi(damaged, &damaged_layout);
    // From the first frame behind the stretch to the end of the movi list, about half of the
    // frames. Cutting in place has to move just these bytes, so the last case is allowed them on
    // top of its fixed allowance.
    const long long behind_damage =
        static_cast<long long>(damaged_layout.movi_end - damaged_layout.frame_pos[before + 1]);

    struct Case
    {
        const char* name;
        const Bytes* input;
        bool cut;
        bool check;
        long long max_read;
        long long max_written;
    } cases[] = {
        // Heads, the search of the damaged stretch in blocks of 1 MiB, the
        // header lists; written: the progress.
        {"check", &clean_bytes, true, true, 4 << 20, 16 << 10},
        {"check, damaged", &damaged_bytes, true, true, 4 << 20, 16 << 10},
        // Only the index is written; the frames stay, unread.
        {"in place", &clean_bytes, true, false, 4 << 20, 80 << 10},
        {"in place, no cut", &damaged_bytes, false, false, 4 << 20, 80 << 10},
        // The frames behind the stretch move: they alone are read and written.
        {"in place, cut", &damaged_bytes, true, false, behind_damage + (4 << 20), behind_damage + (80 << 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Put("in.avi", *c.input);
        // Taken after the input is written and again right after the pass, so the test's own
        // reading and writing of files stays out of the difference.
        const IoCounts start = ProcessIo();
        // The input is not to be kept, so the result goes into the input itself, and the different
        // output name given here must not appear on disk.
        ASSERT_TRUE(Fix(in, dir.File("Korvane.in.avi"), false, c.cut, c.check)) << log;
        const IoCounts end = ProcessIo();
        EXPECT_LT(end.read - start.read, c.max_read);
        EXPECT_LE(end.written - start.written, c.max_written);
        EXPECT_FALSE(Exists(dir.File("Korvane.in.avi")));
        const avicheck::Stats stats = avicheck::ParseStats(log);
        EXPECT_EQ(stats.video, 150) << log;
        EXPECT_EQ(stats.audio, 150);
        if (!c.check) {
            const Bytes result = ReadFile(in);
            EXPECT_EQ(avicheck::CheckIndex(result, avicheck::ReadView(result)), "");
        } else {
            EXPECT_EQ(ReadFile(in), *c.input);
        }
    }
}

TEST_F(FixPass, WithoutTheCopyThreadASeparateOutputIsTheSame)
{
    // A separate output is written by the copy thread; where no thread can be
    // started, the pass writes it through memory. Both routes give one result.
    if (!media::HaveEncoder("mpeg4"))
        GTEST_SKIP() << "ffmpeg lacks mpeg4";
    FileSizeLimit limit(64u << 20);
    media::ClipSpec recipe;
    recipe.acodec = "pcm_s16le";
    recipe.seconds = 3.0;
    const std::string clip = dir.File("clip.avi");
    ASSERT_TRUE(media::MakeClip(clip, recipe));
    Bytes damaged = ReadFile(clip);
    // Keeps the two damaged places apart. At 40000 bytes the zeros run from 13333 to 15333 and the
    // noise begins at 20000; the distance only grows with the file.
    ASSERT_GT(damaged.size(), 40000u);
    const Bytes noise = Noise(3000, 11);
    std::copy(noise.begin(), noise.end(), damaged.begin() + static_cast<long>(damaged.size() / 2));
    std::fill_n(damaged.begin() + static_cast<long>(damaged.size() / 3), 2000, uint8_t{0});
    const std::string in = Put("damaged.avi", damaged);
    for (bool cut : {true, false}) {
        for (bool key : {false, true}) {
            SCOPED_TRACE(std::string(cut ? "cut" : "no cut") + (key ? ", key recovery" : ""));
            engine.use_copy_thread = true;
            ASSERT_TRUE(Fix(in, dir.File("thread.avi"), true, cut, false, key)) << log;
            // Copied because the second pass clears the log. The two logs must agree in full, so
            // neither may depend on the route taken or on the name of the output.
            const std::string thread_log = log;
            engine.use_copy_thread = false;
            ASSERT_TRUE(Fix(in, dir.File("memory.avi"), true, cut, false, key)) << log;
            EXPECT_EQ(log, thread_log);
            // Makes sure the damage was really noticed; two plain copies of frames would agree
            // without testing how either route deals with a stretch.
            EXPECT_NE(log.find("Error detected at byte: "), std::string::npos) << "the damage was met";
            EXPECT_TRUE(ReadFile(dir.File("memory.avi")) == ReadFile(dir.File("thread.avi")));
        }
    }
    engine.use_copy_thread = true;
}

TEST_F(FixPass, AChunkThatEndsWithItsRecListKeepsItsSizeWhereDamageFollows)
{
    // The audio chunk that closes a rec list holds bytes that look like a chunk
    // head whose size leads on to a frame; the head of the next rec list is
    // damaged. The chunk's size still leads somewhere: to the end of its list.
    AviDesc d = TypicalAvi(8, 2, 300, 60);
    d.rec_lists = true;
    const size_t closing = 7; // the audio chunk of the fourth rec list
    ASSERT_EQ(d.frames[closing].id, "01wb");
    Bytes& payload = d.frames[closing].payload;
    std::memcpy(&payload[24], "01wb", 4);
    // Up to the video frame of the next rec list: 36 bytes of this payload,
    // the 12 of that list's head.
    payload[28] = 36 - 8 + 12;
    payload[29] = payload[30] = payload[31] = 0;
    AviLayout layout;
    Bytes input = BuildAvi(d, &layout);
    const size_t chunk = layout.frame_pos[closing];
    const size_t next_list = chunk + 8 + 60;
    ASSERT_TRUE(std::memcmp(&input[next_list], "LIST", 4) == 0);
    ASSERT_EQ(layout.frame_pos[closing + 1], next_list + 12);
    std::memset(&input[next_list], 0xEE, 12);
    const Bytes kept(input.begin() + static_cast<long>(chunk), input.begin() + static_cast<long>(next_list));

    const struct
    {
        const char* name;
        bool keep;
        bool cut;
    } modes[] = {{"keep, cut", true, true}, {"keep", true, false}, {"in place, cut", false, true}, {"in place", false, false}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        const std::string in = Put("in.avi", input);
        const std::string out = m.keep ? dir.File("out.avi") : in;
        ASSERT_TRUE(Fix(in, out, m.keep, m.cut)) << log;
        const avicheck::Stats stats = avicheck::ParseStats(log);
        EXPECT_EQ(stats.video, 8) << log;
        EXPECT_EQ(stats.audio, 8) << log;
        const Bytes result = ReadFile(out);
        const avicheck::AviView view = avicheck::ReadView(result);
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        // The chunk is indexed whole, with its own size.
        bool found = false;
        for (const avicheck::IndexEntry& e : view.index) {
            const size_t at = static_cast<size_t>(view.movi_start + e.offset);
            found = found || (e.size == 60 && at + kept.size() <= result.size() &&
                              std::equal(kept.begin(), kept.end(), result.begin() + static_cast<long>(at)));
        }
        EXPECT_TRUE(found) << log;
    }
}

TEST_F(FixPass, AListHeadWhereTheFirstPartsIndexGoesLeavesThatIndexWhole)
{
    // Without cutting, the idx1 of the first of two RIFF parts goes behind its
    // movi list, where this input holds a list head whose size reaches past the
    // end of the file: that list is no list the end of the file cuts short.
    AviDesc d = TypicalAvi(6);
    for (int i = 0; i < 3; ++i)
        d.avix_frames.push_back(Chunk("00dc", Mpeg4Payload(500, i == 0, static_cast<uint8_t>(0x90 + i))));
    AviLayout layout;
    Bytes input = BuildAvi(d, &layout);
    ASSERT_GT(layout.idx1_pos, 0u);
    // In the room of its idx1: rec list heads one inside the other, each
    // claiming 1 MiB, and an empty idx1.
    const size_t first_part_frames = d.frames.size();
    const size_t room = 8 + 16 * first_part_frames;
    ASSERT_EQ(room % 12, 8u);
    for (size_t at = 0; at + 8 < room; at += 12)
        std::memcpy(&input[layout.idx1_pos + at], "LIST\0\0\x10\0rec ", 12);
    std::memcpy(&input[layout.idx1_pos + room - 8], "idx1\0\0\0\0", 8);

    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "into a separate file");
        const std::string in = Put("in.avi", input);
        const std::string out = in_place ? in : dir.File("out.avi");
        ASSERT_TRUE(Fix(in, out, !in_place, false)) << log;
        const Bytes result = ReadFile(out);
        ASSERT_GE(result.size(), input.size());
        ASSERT_TRUE(std::memcmp(&result[layout.idx1_pos], "idx1", 4) == 0) << log;
        const uint32_t size = U32At(result, layout.idx1_pos + 4);
        EXPECT_EQ(size, 16 * first_part_frames) << log;
        for (size_t i = 0; i < first_part_frames && layout.idx1_pos + 8 + 16 * (i + 1) <= result.size(); ++i) {
            const size_t e = layout.idx1_pos + 8 + 16 * i;
            EXPECT_EQ(layout.movi_start + U32At(result, e + 8), layout.frame_pos[i]) << i;
            EXPECT_EQ(U32At(result, e + 12), d.frames[i].payload.size()) << i;
        }
        // The second part is the input's.
        const size_t second = U32At(input, 4) + 8;
        EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(second) + 8, input.end(),
                               result.begin() + static_cast<long>(second) + 8));
    }
}

TEST_F(FixPass, AFirstPartWithoutRoomForItsIndexKeepsNoOlderIndexBehindItsFrames)
{
    // Without cutting, the first of two RIFF parts has room behind its movi
    // list for an idx1 of one entry, not of its twelve frames: the part is
    // left without an index. The one there names no chunk of the file (its
    // offsets count from elsewhere) and must not stay where players read the
    // result's index.
    FileSizeLimit limit(16u << 20);
    AviDesc d = TypicalAvi(6);
    d.with_idx1 = false;
    for (int i = 0; i < 3; ++i)
        d.avix_frames.push_back(Chunk("00dc", Mpeg4Payload(500, i == 0, static_cast<uint8_t>(0x90 + i))));
    AviLayout layout;
    Bytes input = BuildAvi(d, &layout);
    RiffWriter old;
    old.Id("00dc");
    old.U32(0x10);
    old.U32(static_cast<uint32_t>(layout.frame_pos[1] - layout.movi_start)); // a sound chunk stands there
    old.U32(100);
    RiffWriter idx1;
    idx1.Chunk("idx1", old.bytes);
    input.insert(input.begin() + static_cast<long>(layout.movi_end), idx1.bytes.begin(), idx1.bytes.end());
    const size_t second = layout.movi_end + idx1.bytes.size();
    ASSERT_TRUE(std::memcmp(&input[second], "RIFF", 4) == 0);
    // The first part ends where the second begins.
    for (int i = 0; i < 4; ++i)
        input[4 + i] = static_cast<uint8_t>((second - 8) >> (8 * i));

    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "into a separate file");
        const std::string in = Put("in.avi", input);
        const std::string out = in_place ? in : dir.File("out.avi");
        ASSERT_TRUE(Fix(in, out, !in_place, false)) << log;
        EXPECT_TRUE(Logged("Warning: The index of the first RIFF part does not fit before the next part; "
                           "the part is left without one.\n",
                           false))
            << log;
        const Bytes result = ReadFile(out);
        ASSERT_GE(result.size(), input.size());
        EXPECT_EQ(U32At(result, layout.movi_start - 4), layout.movi_end - layout.movi_start);
        // One chunk of padding, up to the second part, which is the input's.
        EXPECT_TRUE(std::memcmp(&result[layout.movi_end], "JUNK", 4) == 0) << log;
        EXPECT_EQ(U32At(result, layout.movi_end + 4), second - layout.movi_end - 8);
        EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(second) + 8, input.end(),
                               result.begin() + static_cast<long>(second) + 8));
        // The frames stay where they were.
        EXPECT_TRUE(std::equal(input.begin() + static_cast<long>(layout.movi_start),
                               input.begin() + static_cast<long>(layout.movi_end),
                               result.begin() + static_cast<long>(layout.movi_start)));
    }
}

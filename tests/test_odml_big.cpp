// Files past 4 GiB: OpenDML files of several RIFF parts whose movi lists hold
// large JUNK chunks, written as holes (a 6 GiB file costs a few megabytes).
// Cut into a separate file they become OpenDML results with standard indexes
// per part and super indexes; without cutting their frames stay where they
// are and the standard indexes are rebuilt around them; cutting in place is
// refused before writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AviBuilder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"
#include "e2e/AviCheck.h"
#include "e2e/Clips.h"

using namespace avitest;

namespace {

// Each hole is below 4 GiB, so one part's 32-bit size fields can still hold it, while three of
// them put the start of the fourth part at 4.8e9, past 4294967296.
constexpr uint32_t kHole = 1600u * 1000 * 1000; // JUNK per part: four parts pass 6 GiB
// Passed to the engine as its part size by BigFile::Fix. The part-count checks divide the result's
// size by it, so both must use the same value.
constexpr uint64_t kPartSize = 64 * 1024;       // parts of the result, lowered to make several

enum class Damage { None, Garbage, Zeros, CutOff };

// The rows of kCases fill these fields by position, so reordering the fields silently changes the
// cases.
struct Case
{
    const char* name;
    Damage damage;
    // Goes to the engine as the last argument of Fix. It also loosens the packet counts, because
    // intact video before the next key frame may then be missing from the result.
    bool key_recovery;
    bool index_chunks = true; // false: no ix## chunks, no super indexes in the input
};

// The names become suffixes of the test names, so they may hold letters, digits and underscores
// but no blanks. The last row gives a fourth value, which turns the index chunks of the input off.
const Case kCases[] = {
    {"undamaged", Damage::None, false},
    {"undamaged_key", Damage::None, true},
    {"garbage", Damage::Garbage, false},
    {"garbage_key", Damage::Garbage, true},
    {"zeros", Damage::Zeros, false},
    {"cut_off", Damage::CutOff, false},
    {"no_indexes", Damage::None, false, false},
};

// Found by gtest through the namespace of Case, so it has to stay in the same namespace. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Built once, on the first call, and shared by all tests of the document, so they work from the
// same base clip.
const e2e::ClipKind& BigClip()
{
    static const e2e::ClipKind clip = [] {
        e2e::ClipKind k;
        k.name = "odml_big_base";
        k.recipe.vcodec = "mpeg4";
        k.recipe.vtag = "XVID";
        // A key frame comes at the latest every 12 frames. The key recovery checks rely on this
        // number when they allow 12 video frames to be missing; change both together.
        k.recipe.vopts = "-g 12 -bf 0";
        k.recipe.acodec = media::HaveEncoder("libmp3lame") ? "libmp3lame" : "mp2";
        k.recipe.seconds = 4;
        k.encoders = {"mpeg4", k.recipe.acodec};
        return k;
    }();
    return clip;
}

uint32_t Le32(const Bytes& b, uint64_t at)
{
    return U32At(b, static_cast<size_t>(at));
}
// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Le64(const Bytes& b, uint64_t at)
{
    return Le32(b, at) | static_cast<uint64_t>(Le32(b, at + 4)) << 32;
}
// Gives an empty string when fewer than four bytes are left, so a comparison with an identifier
// fails instead of reading past the buffer.
std::string IdAt(const Bytes& b, uint64_t at)
{
    return at + 4 <= b.size() ? std::string(reinterpret_cast<const char*>(&b[static_cast<size_t>(at)]), 4) : "";
}

// A short read counts as a failure, so a range reaching past the end of the file gives false.
// pread leaves the file offset alone, which lets callers jump about freely.
bool ReadAt(int fd, uint64_t at, void* out, size_t n)
{
    return ::pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// The size leaves out the 8-byte head: a frame at 1000 with size 500 ends at 1508. Standard
// indexes point at the data, 8 bytes behind pos, while the idx1 points at pos itself.
struct Frame
{
    uint64_t pos; // of its identifier
    std::string id;
    uint32_t size;
};

// What an OpenDML result holds, read back and checked piece by piece.
struct OdmlView
{
    // Empty when every check passed. Otherwise it holds the first failure, and the fields filled
    // after that point are incomplete.
    std::string problem;
    size_t parts = 0;
    std::vector<std::vector<Frame>> frames; // per part, in file order
    // Counted through the super indexes, while chunks is counted by walking the movi lists. Equal
    // maps therefore mean that no frame was left out and no standard index was listed twice.
    std::map<int, long> indexed;            // per stream: standard index entries
    std::map<int, long> chunks;             // per stream: frame chunks in the movi lists
    uint32_t avih_frames = 0;
    uint32_t dmlh_frames = 0;
    std::vector<uint32_t> strh_length;
    size_t idx1_entries = 0;
};

// Works in an order that later steps depend on: parts and movi lists first, then the frames in
// them, then the header with its indexes, and last the idx1, which is compared with the frames
// found. It needs the whole file in memory, so it suits results without the large JUNK.
OdmlView Inspect(const Bytes& f)
{
    OdmlView v;
    // Returns a copy of the view, so that a failed check can leave Inspect in one statement.
    auto fail = [&v](const std::string& why) {
        if (v.problem.empty())
            v.problem = why;
        return v;
    };
    // The parts follow each other up to the end of the file.
    std::vector<std::pair<uint64_t, uint64_t>> movi; // movi identifier, end of the list
    uint64_t riff = 0;
    uint64_t idx1 = 0;
    while (riff + 12 <= f.size()) {
        // The first part is of type "AVI " and the later ones are "AVIX". A part that starts
        // anywhere but right behind its predecessor fails here, as the walk jumps from end to end.
        if (IdAt(f, riff) != "RIFF" || IdAt(f, riff + 8) != (riff == 0 ? "AVI " : "AVIX"))
            return fail("no RIFF part at " + std::to_string(riff));
        const uint64_t end = riff + 8 + Le32(f, riff + 4);
        if (end > f.size())
            return fail("RIFF part past the end at " + std::to_string(riff));
        // Asks for 12 bytes because a list's type stands at c + 8, behind its identifier and size.
        for (uint64_t c = riff + 12; c + 12 <= end;) {
            if (IdAt(f, c) == "LIST" && IdAt(f, c + 8) == "movi")
                movi.emplace_back(c + 8, c + 8 + Le32(f, c + 4));
            if (riff == 0 && IdAt(f, c) == "idx1")
                idx1 = c;
            c += 8 + Le32(f, c + 4);
            // Chunks start on even offsets, and the padding byte is not part of the stored size. A
            // chunk at 100 with size 5 ends at 113, so the next one starts at 114.
            c += c & 1;
        }
        // Tested after every part, so a part with no movi list or with two is caught at once. The
        // later code relies on movi[p] being the list of part p.
        if (movi.size() != v.parts + 1)
            return fail("part without one movi list at " + std::to_string(riff));
        ++v.parts;
        riff = end;
    }
    // The loop stops when fewer than 12 bytes are left; this catches such a short remainder.
    if (riff != f.size())
        return fail("bytes behind the last part");

    // The frames and standard indexes of every movi list.
    std::map<std::pair<int, size_t>, uint64_t> ix_at; // (stream, part) -> position
    v.frames.resize(v.parts);
    for (size_t p = 0; p < v.parts; ++p) {
        // Starts 4 bytes in, behind the "movi" identifier, where the first chunk stands.
        for (uint64_t c = movi[p].first + 4; c + 8 <= movi[p].second;) {
            const std::string id = IdAt(f, c);
            const uint32_t size = Le32(f, c + 8 - 4);
            if (id.compare(0, 2, "ix") == 0) {
                ix_at[{std::atoi(id.substr(2).c_str()), p}] = c;
            } else if (id != "JUNK") {
                // Whatever is neither a standard index nor padding counts as a frame, so a stray
                // chunk shows up later as a mismatch with the indexes or the idx1.
                v.frames[p].push_back({c, id, size});
                // Frame identifiers begin with the stream number in two digits, so "01wb" counts
                // for stream 1.
                v.chunks[std::atoi(id.substr(0, 2).c_str())] += 1;
            }
            c += 8 + size;
            c += c & 1;
        }
    }

    // Super indexes in the stream lists, avih, strh and dmlh.
    std::vector<uint64_t> supers;
    // The header list stands at offset 12, so its size field is at 16 and its content begins at
    // 20. Skipping the four bytes of its type gives the 24 where the walk starts.
    const uint64_t hdrl_end = 20 + Le32(f, 16);
    for (uint64_t c = 24; c + 8 <= hdrl_end;) {
        const uint32_t size = Le32(f, c + 4);
        if (IdAt(f, c) == "avih")
            v.avih_frames = Le32(f, c + 8 + 16);
        if (IdAt(f, c) == "LIST") {
            // Goes one level down into every list of the header, the stream lists as well as the
            // one that holds dmlh. The 12 skips identifier, size and list type.
            for (uint64_t s = c + 12; s + 8 <= c + 8 + size;) {
                const uint32_t ss = Le32(f, s + 4);
                if (IdAt(f, s) == "strh")
                    v.strh_length.push_back(Le32(f, s + 8 + 32));
                if (IdAt(f, s) == "dmlh")
                    v.dmlh_frames = Le32(f, s + 8);
                if (IdAt(f, s) == "indx")
                    supers.push_back(s);
                s += 8 + ss + (ss & 1);
            }
        }
        c += 8 + size + (size & 1);
    }
    // The loop below takes the position in supers as the stream number, which needs as many super
    // indexes as there are stream headers.
    if (supers.size() != v.strh_length.size())
        return fail("not one super index per stream");
    for (size_t s = 0; s < supers.size(); ++s) {
        const uint64_t h = supers[s] + 8;
        // An index of indexes has entries of four 32-bit words and type 0. The standard indexes
        // tested further down have two words per entry and type 1.
        if (f[h] != 4 || f[h + 3] != 0)
            return fail("super index is no index of indexes");
        const uint32_t used = Le32(f, h + 4);
        // Marks the parts this stream's super index leads into, for the coverage check behind the
        // loop.
        std::vector<bool> reached(v.parts, false);
        for (uint32_t k = 0; k < used; ++k) {
            // Entries follow a 24-byte header and take 16 bytes each: a 64-bit file position, the
            // size of the index chunk and a duration. Entry 2 begins at h + 56.
            const uint64_t e = h + 24 + 16 * static_cast<uint64_t>(k);
            const uint64_t at = Le64(f, e);
            size_t part = 0;
            // Finds the movi list that the target lies in. Running past the last list means the
            // position points outside all of them.
            while (part < v.parts && !(at > movi[part].first && at < movi[part].second))
                ++part;
            if (part == v.parts || IdAt(f, at).compare(0, 2, "ix") != 0)
                return fail("super index entry leads to no standard index");
            reached[part] = true;
            // The size in a super index entry counts the 8-byte head of the standard index; the
            // chunk's own size field does not.
            if (Le32(f, e + 8) != 8 + Le32(f, at + 4))
                return fail("super index entry with a wrong size");
            // The standard index: chunks of this stream, with their sizes.
            const uint64_t x = at + 8;
            if (f[x] != 2 || f[x + 3] != 1 || IdAt(f, x + 8) != IdAt(f, h + 8))
                return fail("standard index of the wrong kind or stream");
            const uint64_t base = Le64(f, x + 12);
            const uint32_t count = Le32(f, x + 4);
            for (uint32_t j = 0; j < count; ++j) {
                // Offsets are 32 bits and count from the 64-bit base of their index. That is how
                // an index can describe chunks past 4 GiB.
                const uint64_t data = base + Le32(f, x + 24 + 8 * static_cast<uint64_t>(j));
                // The top bit marks a frame that is no key frame, so it is masked off before the
                // size is compared.
                const uint32_t size = Le32(f, x + 28 + 8 * static_cast<uint64_t>(j)) & 0x7FFFFFFFu;
                // The entry points at the data, so the identifier is 8 bytes before it and the
                // size 4 bytes before it. The test for data < 8 comes first, because data - 8
                // would otherwise wrap around. Both ends of the data must lie in the same movi
                // list as the index itself.
                if (data < 8 || data > f.size() || IdAt(f, data - 8) != IdAt(f, h + 8) || Le32(f, data - 4) != size ||
                    data < movi[part].first || data + size > movi[part].second)
                    return fail("standard index entry leads to no chunk of its stream and size");
            }
            v.indexed[static_cast<int>(s)] += count;
        }
        for (size_t p = 0; p < v.parts; ++p) {
            // A part without frames of this stream needs no index for it, so coverage is demanded
            // just where frames exist.
            const bool has = std::any_of(v.frames[p].begin(), v.frames[p].end(),
                                         [&](const Frame& fr) { return std::atoi(fr.id.substr(0, 2).c_str()) == static_cast<int>(s); });
            if (has && !reached[p])
                return fail("super index does not reach part " + std::to_string(p));
        }
    }

    // idx1 behind the first movi list, listing exactly its frames.
    if (idx1 != movi[0].second + (movi[0].second & 1))
        return fail("no idx1 right behind the first movi list");
    v.idx1_entries = Le32(f, idx1 + 4) / 16;
    if (v.idx1_entries != v.frames[0].size())
        return fail("idx1 does not list the first part's frames");
    for (size_t i = 0; i < v.idx1_entries; ++i) {
        const uint64_t e = idx1 + 8 + 16 * i;
        // Offsets in the idx1 count from the "movi" identifier, so a frame right behind it has
        // offset 4. Identifier, position and size must agree with the frame at the same place in
        // file order, which makes the order of the entries part of the check.
        if (IdAt(f, e) != v.frames[0][i].id || movi[0].first + Le32(f, e + 8) != v.frames[0][i].pos ||
            Le32(f, e + 12) != v.frames[0][i].size)
            return fail("idx1 entry " + std::to_string(i) + " does not name its frame");
    }
    return v;
}

// A stream without packets gets no key at all, so comparing two such maps also catches a stream
// that vanished.
std::map<int, long> CountPerStream(const std::vector<e2e::Packet>& packets)
{
    std::map<int, long> n;
    for (const e2e::Packet& p : packets)
        n[p.stream] += 1;
    return n;
}

// Runs the engine in a child whose writes may not reach past `limit` bytes of
// any file, so a fault fails the test instead of filling the disk. The log
// lands in `log`, ending in "[ok]" when the repair says it succeeded.
bool FixInChild(const media::TempDir& dir, const std::string& in, const std::string& out, uint64_t part_size,
                bool keep, bool cut, bool check, bool key, rlim_t limit, std::string* log)
{
    // The child shares no memory with the test after the fork, so the log has to travel through a
    // file.
    const std::string log_path = dir.File("engine.log");
    const pid_t child = ::fork();
    if (child == 0) {
        // The limit is set in the child, so the test process keeps its own. With SIGXFSZ ignored,
        // a write past the limit fails with an error that the engine can report, instead of
        // killing the child.
        struct rlimit r = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        ::signal(SIGXFSZ, SIG_IGN);
        std::string text;
        {
            // The inner block ends the engine's life before the log is written: _exit runs no
            // destructors of locals, and the hook holds a reference to text.
            KorvaneCore engine;
            // A part size of 0 leaves the engine's own setting in place.
            if (part_size != 0)
                engine.odml_part_size = part_size;
            engine.log_hook = [&text](const wxString& t, bool) { text += std::string(t.utf8_str()); };
            const bool ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), keep, cut, check, key);
            text += ok ? "\n[ok]" : "\n[failed]";
        }
        // The log is small: the bound does not reach it.
        WriteFile(log_path, Bytes(text.begin(), text.end()));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const Bytes text = ReadFile(log_path);
    log->assign(text.begin(), text.end());
    // The length is tested first, as log->size() - 4 would wrap around on a shorter log. A child
    // that was killed fails at WIFEXITED, whatever its log says.
    return WIFEXITED(status) && log->size() >= 4 && log->compare(log->size() - 4, 4, "[ok]") == 0;
}

// A new fixture is made for each case, so each has its own directory, and the log starts empty.
struct BigFile : ::testing::TestWithParam<Case>
{
    media::TempDir dir;
    std::string log;

    bool Fix(const std::string& in, const std::string& out, bool keep, bool cut, bool check, bool key)
    {
        // 64 MiB is far below the 6.4e9 bytes of the input, so an engine that copied the holes
        // would run into the limit. The input is written by the parent, which is not bound by it.
        return FixInChild(dir, in, out, kPartSize, keep, cut, check, key, 64 * 1024 * 1024, &log);
    }
};

} // namespace

TEST_P(BigFile, CutIntoASeparateFileGivesAnOpenDmlResult)
{
    const Case& c = GetParam();
    std::string why;
    const std::string base = e2e::ClipPath(BigClip(), &why);
    // An empty path means there is no clip to work on, so the test is skipped with the reason and
    // does not fail.
    if (base.empty())
        GTEST_SKIP() << why;

    PartsDesc desc;
    desc.frames_per_part = {60, 60, 60, 0};
    desc.junk_per_part = kHole;
    desc.index_chunks = c.index_chunks;
    PartsLayout L;
    const std::string in = dir.File("big.avi");
    WriteSparseParts(in, ReadFile(base), desc, &L);
    struct stat st;
    ASSERT_EQ(::stat(in.c_str(), &st), 0);
    ASSERT_GT(static_cast<uint64_t>(st.st_size), 6000000000ull);
    // st_blocks counts units of 512 bytes, so this measures the space really taken. On a file
    // system that stores the holes as data the test stops here.
    ASSERT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64ull << 20) << "the input is sparse";
    ASSERT_EQ(L.riff_pos.size(), 4u);
    ASSERT_GT(L.riff_pos[3], 4ull << 30) << "the last part lies past 4 GiB";

    // The frames of the input, and the damage done to them.
    const int fd = ::open(in.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<Frame> frames;
    for (size_t pos : L.frame_pos) {
        uint8_t head[8];
        ASSERT_TRUE(ReadAt(fd, pos, head, 8));
        // The head is four bytes of identifier and a little-endian size. It is read before any
        // damage is done, because the intact frames are worked out from this list.
        frames.push_back({pos, std::string(reinterpret_cast<char*>(head), 4),
                          static_cast<uint32_t>(head[4] | head[5] << 8 | head[6] << 16 | head[7] << 24)});
    }
    // Both ends at the maximum mean no damage: every frame ends before damage_from. When the file
    // is cut off, damage_to keeps this value, so nothing from the cut onwards counts as intact.
    uint64_t damage_from = UINT64_MAX;
    uint64_t damage_to = UINT64_MAX;
    const size_t victim = frames.size() * 3 / 4 + 5; // in the last part, past 4 GiB
    if (c.damage == Damage::Garbage || c.damage == Damage::Zeros) {
        damage_from = frames[victim].pos;
        // The stretch starts exactly at a frame's identifier. How many frames it covers depends on
        // their sizes and is worked out below.
        damage_to = damage_from + 20000;
        std::vector<uint8_t> bytes(static_cast<size_t>(damage_to - damage_from), 0);
        // The fixed seed gives the same garbage in each run, so a failure can be repeated.
        std::mt19937 rng(14);
        if (c.damage == Damage::Garbage)
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(rng());
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(damage_from)),
                  static_cast<ssize_t>(bytes.size()));
    } else if (c.damage == Damage::CutOff) {
        // Ends the file halfway through the data of a frame: with size 1000 the file keeps its
        // 8-byte head and 500 bytes.
        damage_from = frames[victim].pos + 8 + frames[victim].size / 2;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(damage_from)), 0);
    }
    ::close(fd);

    // Intact frames: ffprobe leaves out empty chunks. A last frame cut short
    // is damage, left out of a cut result.
    std::map<int, long> intact;
    for (const Frame& fr : frames) {
        const uint64_t end = fr.pos + 8 + fr.size;
        // A frame is intact when it does not overlap the damage. One that ends at 1508 survives
        // damage starting at 1508, but not damage starting at 1507.
        if (fr.size > 0 && (end <= damage_from || fr.pos >= damage_to))
            intact[std::atoi(fr.id.substr(0, 2).c_str())] += 1;
    }

    const std::string out = dir.File("Korvane.big.avi");
    // Keeps the input, cuts and does not merely check. The start of the log is shown on failure,
    // since a damaged file can produce a long one.
    ASSERT_TRUE(Fix(in, out, true, true, false, c.key_recovery)) << log.substr(0, 4000);
    const avicheck::Stats stats = avicheck::ParseStats(log);
    ASSERT_TRUE(stats.found) << log;
    // Works in both directions: damage must be counted as an error, and an input that just lacks
    // its index chunks must not be.
    EXPECT_EQ(stats.errors > 0, c.damage != Damage::None) << log;
    // Positions past 4 GiB are logged whole.
    if (c.damage == Damage::None && c.index_chunks) {
        // A position cut down to 32 bits could never exceed 4 GiB, so one larger number in the log
        // shows that full positions are printed.
        const std::vector<long long> at = avicheck::NumbersAfter(log, "Info: Standard index chunk found at ");
        EXPECT_TRUE(std::any_of(at.begin(), at.end(), [](long long p) { return p > (4ll << 30); })) << log;
    }

    const Bytes result = ReadFile(out);
    ASSERT_LT(result.size(), 8u << 20) << "the JUNK is not copied";
    OdmlView view = Inspect(result);
    ASSERT_EQ(view.problem, "");
    // With 400000 bytes the division gives 6, so 6 or 7 parts pass. The one above the quotient is
    // the last, partly filled part.
    EXPECT_GE(view.parts, result.size() / kPartSize) << "parts close near their size";
    EXPECT_LE(view.parts, result.size() / kPartSize + 1) << "parts close near their size";
    // Every frame is listed once, in its part's standard index.
    EXPECT_EQ(view.indexed, view.chunks);
    // Compares the engine's own statistics with the chunks really found in its result, so a wrong
    // count in the log is noticed as well.
    EXPECT_EQ(view.chunks[0], stats.video);
    EXPECT_EQ(view.chunks[1], stats.audio);
    // avih counts the video frames of the first part alone, while dmlh and the video stream's
    // length count those of all parts.
    EXPECT_EQ(view.avih_frames, view.frames[0].empty() ? 0u : static_cast<uint32_t>(std::count_if(
                                    view.frames[0].begin(), view.frames[0].end(),
                                    [](const Frame& fr) { return fr.id.compare(0, 2, "00") == 0; })));
    EXPECT_EQ(view.dmlh_frames, static_cast<uint32_t>(stats.video));
    ASSERT_EQ(view.strh_length.size(), 2u);
    EXPECT_EQ(view.strh_length[0], static_cast<uint32_t>(stats.video));

    // ffmpeg finds every intact packet, read front to back and by the indexes.
    if (c.key_recovery) {
        // Behind damage the video resumes at a key frame.
        const std::map<int, long> got = CountPerStream(e2e::ProbePackets(out, false));
        EXPECT_LE(got.at(0), intact.at(0));
        // The loss of up to 12 frames is allowed for damaged input; for undamaged input both
        // bounds together demand equality.
        EXPECT_GE(got.at(0), intact.at(0) - (c.damage == Damage::None ? 0 : 12));
    } else {
        EXPECT_EQ(CountPerStream(e2e::ProbePackets(out, false)), intact);
    }
    // Both ways of reading have to agree, so a wrong index cannot hide behind a clean
    // front-to-back read.
    EXPECT_EQ(CountPerStream(e2e::ProbePackets(out, true)), CountPerStream(e2e::ProbePackets(out, false)));
    std::string decode;
    media::Run("ffmpeg -nostdin -hide_banner -v warning -i " + media::Quote(out) + " -map 0 -f null -", &decode, true);
    // "ndex" matches both "Index" and "index", and "[avi @" is the prefix of the demuxer's own
    // messages. Decoder warnings without these words are tolerated, as damage may cause them.
    for (const char* word : {"ndex", "[avi @", "RIFF"})
        EXPECT_EQ(decode.find(word), std::string::npos) << decode.substr(0, 3000);

    // A seek to the middle lands within a second of it.
    std::string seek;
    // The interval seeks to 2 seconds and reads a single packet, so the output is the time at
    // which the seek landed.
    ASSERT_EQ(media::Run("ffprobe -v error -read_intervals 2%+#1 -select_streams v -show_entries packet=pts_time "
                         "-of csv=p=0 " + media::Quote(out),
                         &seek),
              0);
    ASSERT_FALSE(seek.empty());
    const double landed = std::atof(seek.c_str());
    // A seek goes back to a key frame, so landing before 2 seconds is normal. Landing near 0 would
    // mean that the index did not help.
    EXPECT_GT(landed, 1.0) << seek;
    EXPECT_LT(landed, 2.6) << seek;
}

// The generator returns the name of the case, so a failure shows up under it and not under a
// number.
INSTANTIATE_TEST_SUITE_P(Damages, BigFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Cutting in place refuses such a file before writing anything.
TEST(BigFileRefusal, CuttingInPlaceRefusesBeforeWriting)
{
    std::string why;
    const std::string base = e2e::ClipPath(BigClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    media::TempDir dir;
    PartsDesc desc;
    desc.frames_per_part = {60, 60, 60, 0};
    desc.junk_per_part = kHole;
    const std::string in = dir.File("big.avi");
    WriteSparseParts(in, ReadFile(base), desc);
    struct stat before;
    ASSERT_EQ(::stat(in.c_str(), &before), 0);
    // The beginning of the file, with its header, is kept for a byte comparison at the end.
    // Comparing all of it would mean reading 6.4e9 bytes.
    uint8_t head[4096];
    const int fd = ::open(in.c_str(), O_RDONLY);
    ASSERT_TRUE(ReadAt(fd, 0, head, sizeof head));
    ::close(fd);

    // The three flags are passed to Fix in this order. A further mode needs just another element
    // in the loop below.
    struct Mode
    {
        const char* name;
        bool keep, cut, check;
    };
    for (const Mode m : {Mode{"inplace_cut", false, true, false}}) {
        SCOPED_TRACE(m.name);
        const std::string out = dir.File("Korvane.big.avi");
        const pid_t child = ::fork();
        if (child == 0) {
            // SIGXFSZ keeps its default here, so a write past 1 MiB kills the child and fails the
            // WIFEXITED check.
            const rlim_t limit = 1024 * 1024;
            struct rlimit r = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &r);
            std::string text;
            bool ok;
            {
                KorvaneCore engine;
                engine.log_hook = [&text](const wxString& t, bool) { text += std::string(t.utf8_str()); };
                ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), m.keep, m.cut, m.check, false);
            }
            // Refusing is not enough: the log must give the file size as the reason. The exit code
            // carries both answers to the parent, with 0 for a refusal that says why.
            const bool said =
                text.find("Error: Input file is larger than 4 GiB: cut out in place") != std::string::npos;
            ::_exit(ok ? 3 : said ? 0 : 4);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not refused, 4: refused without the reason";
        struct stat after;
        ASSERT_EQ(::stat(in.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        // The nanoseconds are compared as well, so a write within the same second that leaves the
        // size alone is still noticed.
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        struct stat o;
        EXPECT_NE(::stat(out.c_str(), &o), 0) << "no output";
        uint8_t now[4096];
        const int f = ::open(in.c_str(), O_RDONLY);
        ASSERT_TRUE(ReadAt(f, 0, now, sizeof now));
        ::close(f);
        EXPECT_EQ(std::memcmp(now, head, sizeof head), 0);
    }
}

// A check reads a file of any size and writes nothing.
TEST(BigFileCheck, ACheckReadsTheWholeFile)
{
    std::string why;
    const std::string base = e2e::ClipPath(BigClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    media::TempDir dir;
    PartsDesc desc;
    desc.frames_per_part = {60, 60, 60, 0};
    desc.junk_per_part = kHole;
    PartsLayout L;
    const std::string in = dir.File("big.avi");
    WriteSparseParts(in, ReadFile(base), desc, &L);
    struct stat before;
    ASSERT_EQ(::stat(in.c_str(), &before), 0);
    // The undamaged round has to come first, because the damage of the second round is written
    // into the same file.
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "undamaged");
        if (damaged) {
            // A frame head past 4 GiB overwritten.
            const int fd = ::open(in.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            // Overwrites the identifier and the size of the tenth frame from the end and leaves
            // its data alone. One frame is lost that way, which is why one error and one frame
            // fewer are expected below.
            ASSERT_EQ(::pwrite(fd, "garbage!", 8, static_cast<off_t>(L.frame_pos[L.frame_pos.size() - 10])), 8);
            ::close(fd);
            // The damage itself changed the modification time, so the reference is taken again
            // before the check runs.
            ASSERT_EQ(::stat(in.c_str(), &before), 0);
        }
        const std::string log_path = dir.File("check.log");
        const pid_t child = ::fork();
        if (child == 0) {
            // The check should write nothing but the small log, so 1 MiB is ample. Output of any
            // real size would kill the child.
            const rlim_t limit = 1024 * 1024;
            struct rlimit r = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &r);
            std::string text;
            bool ok;
            {
                KorvaneCore engine;
                engine.log_hook = [&text](const wxString& t, bool) { text += std::string(t.utf8_str()); };
                // Without cutting: the JUNK inside the movi lists stays where it is.
                ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(dir.File("out.avi")), true, false, true,
                                false);
            }
            WriteFile(log_path, Bytes(text.begin(), text.end()));
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        const Bytes text = ReadFile(log_path);
        const std::string log(text.begin(), text.end());
        EXPECT_EQ(WEXITSTATUS(status), 0) << log;
        // Compares two truth values, so the sentence must be there for the undamaged file and must
        // be absent for the damaged one.
        EXPECT_EQ(log.find("The file needs no repair.\n") != std::string::npos, !damaged) << log;
        const avicheck::Stats stats = avicheck::ParseStats(log);
        ASSERT_TRUE(stats.found) << log;
        EXPECT_EQ(stats.errors, damaged ? 1 : 0) << log;
        EXPECT_EQ(static_cast<size_t>(stats.total), L.frame_pos.size() - (damaged ? 1 : 0)) << log;
        // The damage is reported where it is, past 4 GiB.
        const std::vector<long long> at = avicheck::NumbersAfter(log, "Error detected at byte: ");
        if (damaged) {
            ASSERT_EQ(at.size(), 1u) << log;
            // The lower bound is enough to show that the position was not cut down to 32 bits.
            EXPECT_GT(at[0], 4ll << 30);
        }
        struct stat after;
        ASSERT_EQ(::stat(in.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        struct stat o;
        // An output name was passed in, so it matters that no file of that name exists afterwards,
        // not even an empty one.
        EXPECT_NE(::stat(dir.File("out.avi").c_str(), &o), 0) << "a check writes nothing";
    }
}

// Strip on a file of several RIFF parts removes the idx1 and keeps every part.
TEST(BigFileStrip, TheIdx1BecomesPaddingAndThePartsStay)
{
    std::string why;
    const std::string base = e2e::ClipPath(BigClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    // Taken from the base clip, since splitting it into parts must not change the number of
    // packets per stream.
    const std::map<int, long> source = CountPerStream(e2e::ProbePackets(base, false));
    media::TempDir dir;
    // The same steps run on a small file, so a failure in the large round alone points to
    // positions past 4 GiB.
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "past 4 GiB" : "small");
        PartsDesc desc;
        desc.frames_per_part = {60, 60, 60, 0};
        desc.junk_per_part = big ? kHole : 0;
        PartsLayout L;
        const std::string path = dir.File(big ? "big.avi" : "small.avi");
        WriteSparseParts(path, ReadFile(base), desc, &L);
        ASSERT_NE(L.idx1_pos, 0u);
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        // Holds 32 bytes before the idx1 and 32 from its identifier on, so the identifier stands
        // at index 32 and its size at 36.
        uint8_t around[64];
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_TRUE(ReadAt(fd, L.idx1_pos - 32, around, sizeof around));
        ::close(fd);

        bool ok = false;
        const pid_t child = ::fork();
        if (child == 0) {
            // The bound counts write offsets: the file may not grow by more than 1 MiB.
            const rlim_t limit = static_cast<rlim_t>(before.st_size) + 1024 * 1024;
            struct rlimit r = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &r);
            std::string text;
            bool stripped;
            {
                KorvaneCore engine;
                engine.log_hook = [&text](const wxString& t, bool) { text += std::string(t.utf8_str()); };
                stripped = engine.Strip(wxString::FromUTF8(path));
            }
            WriteFile(dir.File("strip.log"), Bytes(text.begin(), text.end()));
            ::_exit(stripped ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const Bytes text = ReadFile(dir.File("strip.log"));
        EXPECT_TRUE(ok) << std::string(text.begin(), text.end());

        struct stat after;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // The idx1 belongs to the first part, so cutting the file off behind it would lose the
        // other three parts.
        EXPECT_EQ(after.st_size, before.st_size) << "no part is cut off";
        uint8_t now[64];
        fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_TRUE(ReadAt(fd, L.idx1_pos - 32, now, sizeof now));
        // Reads at the positions noted when the file was built, so a part that was moved fails as
        // well as one that was lost.
        for (size_t r : L.riff_pos) {
            uint8_t head[12];
            ASSERT_TRUE(ReadAt(fd, r, head, sizeof head));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "RIFF");
        }
        ::close(fd);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(now + 32), 4), "JUNK");
        EXPECT_EQ(std::memcmp(now, around, 32), 0);
        // Together with the line above, this leaves four bytes that may differ: the identifier.
        // Keeping the size unchanged is what makes the old idx1 a padding chunk of the same
        // length, so the chunks behind it stay reachable.
        EXPECT_EQ(std::memcmp(now + 36, around + 36, sizeof now - 36), 0);
        // Readers find every frame through the standard indexes.
        EXPECT_EQ(CountPerStream(e2e::ProbePackets(path, false)), source);
    }
}

// --- Without cutting: the frames stay, their indexes are rebuilt ------------

namespace {

// The buffer starts as zeros, so reading past the end of the file gives 0. The top byte is widened
// before its shift, since as an int it could be shifted into the sign bit.
uint32_t FdU32(int fd, uint64_t at)
{
    uint8_t b[4] = {0, 0, 0, 0};
    ReadAt(fd, at, b, 4);
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}
uint64_t FdU64(int fd, uint64_t at)
{
    return FdU32(fd, at) | static_cast<uint64_t>(FdU32(fd, at + 4)) << 32;
}
// A failed read gives an empty string, which matches no identifier, so a position past the end
// fails the comparison that uses it.
std::string FdId(int fd, uint64_t at)
{
    char b[4] = {0, 0, 0, 0};
    return ReadAt(fd, at, b, 4) ? std::string(b, 4) : "";
}

// A result whose frames stayed where they were, read back through its indexes.
struct KeptView
{
    // As in OdmlView, empty means that all checks passed; the other fields are to be used only
    // then.
    std::string problem;
    std::vector<uint64_t> riff;                        // each part's "RIFF"
    std::vector<std::pair<uint64_t, uint64_t>> movi;   // "movi" identifier, end of the list
    // Holds the position of each chunk's identifier, 8 bytes before the data the index points at,
    // so it can be compared directly with the positions of the input's frames. A stream without a
    // super index has no key here.
    std::map<int, std::vector<uint64_t>> indexed;      // per stream: chunks its standard indexes name
    std::vector<uint64_t> idx1;                        // chunks the idx1 names
    uint32_t avih_frames = 0;
    uint32_t dmlh_frames = 0;
    std::vector<uint32_t> strh_length;
};

// Reads through the descriptor piece by piece, because the kept holes make the file far too large
// for memory. The walk over the parts goes from chunk head to chunk head and jumps over the JUNK.
KeptView InspectKept(const std::string& path)
{
    KeptView v;
    auto fail = [&v](const std::string& why) {
        if (v.problem.empty())
            v.problem = why;
        return v;
    };
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return fail("cannot open");
    // Closes the descriptor on every way out, as the many failed checks return from the middle of
    // the function.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    ::fstat(fd, &st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    // The parts follow each other up to the end of the file, each with one movi list.
    uint64_t idx1 = 0;
    for (uint64_t riff = 0; riff < size;) {
        if (FdId(fd, riff) != "RIFF" || FdId(fd, riff + 8) != (riff == 0 ? "AVI " : "AVIX"))
            return fail("no RIFF part at " + std::to_string(riff));
        const uint64_t end = riff + 8 + FdU32(fd, riff + 4);
        if (end > size)
            return fail("RIFF part past the end at " + std::to_string(riff));
        v.riff.push_back(riff);
        for (uint64_t c = riff + 12; c + 12 <= end;) {
            if (FdId(fd, c) == "LIST" && FdId(fd, c + 8) == "movi")
                v.movi.emplace_back(c + 8, c + 8 + FdU32(fd, c + 4));
            if (riff == 0 && FdId(fd, c) == "idx1")
                idx1 = c;
            // Widened before the addition, so a size close to 4 GiB cannot wrap around and send
            // the walk backwards.
            c += 8 + static_cast<uint64_t>(FdU32(fd, c + 4));
            c += c & 1;
        }
        if (v.movi.size() != v.riff.size())
            return fail("part without one movi list at " + std::to_string(riff));
        // The list must end inside its part, or a chunk could be accepted that really belongs to
        // the next one.
        if (v.movi.back().second > end)
            return fail("movi list past its part at " + std::to_string(riff));
        riff = end;
    }
    if (v.riff.empty())
        return fail("no part");
    // The whole range from `from` up to `to` has to lie in one list, behind its "movi" identifier.
    // A range that begins in one list and ends in another is refused.
    auto in_movi = [&](uint64_t from, uint64_t to) {
        for (const auto& m : v.movi)
            if (from >= m.first + 4 && to <= m.second)
                return true;
        return false;
    };

    // The header: avih, strh, dmlh, and each stream list's super index.
    const uint32_t hdrl_size = FdU32(fd, 16);
    // Read from offset 0, so offsets in this buffer are the same as offsets in the file.
    std::vector<uint8_t> h(20 + hdrl_size);
    if (!ReadAt(fd, 0, h.data(), h.size()))
        return fail("header unreadable");
    const Bytes hb(h.begin(), h.end());
    int stream = -1;
    for (uint64_t c = 24; c + 8 <= h.size();) {
        const uint32_t csize = Le32(hb, c + 4);
        if (IdAt(hb, c) == "avih")
            v.avih_frames = Le32(hb, c + 8 + 16);
        if (IdAt(hb, c) == "LIST") {
            // Counts stream lists alone, starting from -1, so the first one gives stream 0. The
            // list with dmlh does not move the number.
            if (IdAt(hb, c + 8) == "strl")
                ++stream;
            for (uint64_t s = c + 12; s + 8 <= c + 8 + csize;) {
                const uint32_t ss = Le32(hb, s + 4);
                if (IdAt(hb, s) == "strh")
                    v.strh_length.push_back(Le32(hb, s + 8 + 32));
                if (IdAt(hb, s) == "dmlh")
                    v.dmlh_frames = Le32(hb, s + 8);
                if (IdAt(hb, s) == "indx") {
                    const uint64_t x = s + 8;
                    if (hb[x] != 4 || hb[x + 3] != 0)
                        return fail("super index is no index of indexes");
                    const std::string chunk_id = IdAt(hb, x + 8);
                    const uint32_t used = Le32(hb, x + 4);
                    // Checks that the entries fit before they are read: four entries need 24 + 64
                    // = 88 bytes of the chunk.
                    if (24 + 16 * static_cast<uint64_t>(used) > ss)
                        return fail("super index entries past its chunk");
                    std::vector<uint64_t>& mine = v.indexed[stream];
                    for (uint32_t k = 0; k < used; ++k) {
                        const uint64_t e = x + 24 + 16 * static_cast<uint64_t>(k);
                        const uint64_t at = Le64(hb, e);
                        // The name of a standard index is made from the stream digits, so chunks
                        // called "00dc" are listed by "ix00".
                        if (FdId(fd, at) != "ix" + chunk_id.substr(0, 2))
                            return fail("super index entry leads to no standard index of its stream");
                        const uint32_t ix_size = FdU32(fd, at + 4);
                        if (Le32(hb, e + 8) != 8 + ix_size)
                            return fail("super index entry with a wrong size");
                        // The whole index has to lie in a movi list, including indexes that the
                        // repair added.
                        if (!in_movi(at, at + 8 + ix_size))
                            return fail("standard index outside the movi lists");
                        uint8_t ix[24];
                        ReadAt(fd, at + 8, ix, sizeof ix);
                        if (ix[0] != 2 || ix[3] != 1 || std::string(reinterpret_cast<char*>(ix + 8), 4) != chunk_id)
                            return fail("standard index of the wrong kind or stream");
                        // The count stands 4 bytes and the base 12 bytes into the data, which
                        // starts at at + 8. The entries follow the 24-byte header, hence at + 32
                        // below.
                        const uint32_t count = FdU32(fd, at + 12);
                        const uint64_t base = FdU64(fd, at + 20);
                        // Tested before the buffer is allocated, so a wrong count cannot ask for
                        // more entries than the chunk has room for.
                        if (24 + 8 * static_cast<uint64_t>(count) > ix_size)
                            return fail("standard index entries past its chunk");
                        std::vector<uint8_t> entries(8 * static_cast<size_t>(count));
                        ReadAt(fd, at + 32, entries.data(), entries.size());
                        const Bytes eb(entries.begin(), entries.end());
                        for (uint32_t j = 0; j < count; ++j) {
                            const uint64_t data = base + Le32(eb, 8 * j);
                            const uint32_t fsize = Le32(eb, 8 * j + 4) & 0x7FFFFFFFu;
                            // Compares just the two stream digits, so chunks of one stream with
                            // different type letters are accepted under one index. Inspect is
                            // stricter and wants the full identifier.
                            if (data < 8 || FdId(fd, data - 8).compare(0, 2, chunk_id.substr(0, 2)) != 0 ||
                                FdU32(fd, data - 4) != fsize || !in_movi(data - 8, data + fsize))
                                return fail("standard index entry leads to no chunk of its stream and size");
                            mine.push_back(data - 8);
                        }
                    }
                }
                s += 8 + ss + (ss & 1);
            }
        }
        c += 8 + csize + (csize & 1);
    }

    // idx1 behind the first movi list, naming chunks of the first part.
    if (idx1 == 0)
        return fail("no idx1 in the first part");
    const uint32_t n = FdU32(fd, idx1 + 4) / 16;
    std::vector<uint8_t> entries(16 * static_cast<size_t>(n));
    ReadAt(fd, idx1 + 8, entries.data(), entries.size());
    const Bytes eb(entries.begin(), entries.end());
    for (uint32_t i = 0; i < n; ++i) {
        // Counts from the first part's "movi" identifier. The test below also demands that the
        // position lies before the end of that list, as the idx1 covers the first part alone.
        const uint64_t at = v.movi[0].first + Le32(eb, 16 * i + 8);
        if (FdId(fd, at) != IdAt(eb, 16 * i) || FdU32(fd, at + 4) != Le32(eb, 16 * i + 12) ||
            !in_movi(at, at + 8) || at >= v.movi[0].second)
            return fail("idx1 entry " + std::to_string(i) + " does not name a frame of the first part");
        v.idx1.push_back(at);
    }
    return v;
}

// The bytes of every data extent of a file (holes left out), for comparing.
std::vector<std::pair<uint64_t, std::string>> DataExtents(const std::string& path)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    for (off_t at = 0;;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        // No data at or behind this offset, so the rest of the file is a hole or the end is
        // reached.
        if (data < 0)
            break;
        // The end of a file counts as a hole, so data that reaches up to it also gets an end.
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        std::string bytes(static_cast<size_t>(hole - data), '\0');
        ReadAt(fd, static_cast<uint64_t>(data), &bytes[0], bytes.size());
        out.emplace_back(static_cast<uint64_t>(data), std::move(bytes));
        at = hole;
    }
    ::close(fd);
    return out;
}

struct KeptCase
{
    const char* name;
    Damage damage;
    bool in_place;
    bool key_recovery = false;
    CutOff stopped = CutOff::None; // the last part of a recording stopped before its indexes
    bool index_chunks = true;
    // Not empty: a file below 4 GiB (no holes) of parts of these many chunks.
    std::vector<size_t> small_parts = {};
    bool junk_between = false;
};

const KeptCase kKeptCases[] = {
    {"keep_undamaged", Damage::None, false},
    {"inplace_undamaged", Damage::None, true},
    {"keep_garbage_in_part_3", Damage::Garbage, false},
    {"inplace_garbage_in_part_3", Damage::Garbage, true},
    {"inplace_zeros_in_part_3_key", Damage::Zeros, true, true},
    {"keep_cut_off", Damage::CutOff, false},
    {"inplace_cut_off", Damage::CutOff, true},
    {"keep_stopped_size_0", Damage::None, false, false, CutOff::Zero},
    {"inplace_stopped_size_minus_1", Damage::None, true, false, CutOff::MinusOne},
    {"inplace_no_indexes", Damage::None, true, false, CutOff::None, false},
    // The layouts of files of parts below 4 GiB, damaged in the middle part:
    // their standard indexes are rebuilt the same way.
    {"small_three_parts_zeros", Damage::Zeros, false, false, CutOff::None, true, {45, 45, 0}},
    {"small_three_parts_zeros_inplace_key", Damage::Zeros, true, true, CutOff::None, true, {45, 45, 0}},
    {"small_five_parts_garbage", Damage::Garbage, false, false, CutOff::None, true, {25, 25, 25, 25, 0}},
    {"small_five_parts_garbage_inplace", Damage::Garbage, true, false, CutOff::None, true, {25, 25, 25, 25, 0}},
    {"small_junk_between_garbage_key", Damage::Garbage, false, true, CutOff::None, true, {45, 45, 0}, true},
    {"small_junk_between_zeros_inplace", Damage::Zeros, true, false, CutOff::None, true, {45, 45, 0}, true},
    {"small_stopped_garbage", Damage::Garbage, false, false, CutOff::Zero, true, {45, 45, 0}},
    {"small_stopped_zeros_inplace", Damage::Zeros, true, false, CutOff::MinusOne, true, {45, 45, 0}},
    {"small_undamaged_inplace", Damage::None, true, false, CutOff::None, true, {45, 45, 0}},
};

void PrintTo(const KeptCase& c, std::ostream* os)
{
    *os << c.name;
}

struct BigKept : ::testing::TestWithParam<KeptCase>
{
    media::TempDir dir;
    std::string log;

    bool Fix(const std::string& in, const std::string& out, bool keep, bool key, rlim_t limit)
    {
        // Never cuts and never merely checks. The 0 leaves the engine's own part size, since the
        // parts of the input are to stay.
        return FixInChild(dir, in, out, 0, keep, false, false, key, limit, &log);
    }
};

} // namespace

TEST_P(BigKept, FramesStayAndTheirIndexesAreRebuilt)
{
    const KeptCase& c = GetParam();
    std::string why;
    const std::string base = e2e::ClipPath(BigClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;

    const bool small = !c.small_parts.empty();
    PartsDesc desc;
    desc.frames_per_part = small ? c.small_parts : std::vector<size_t>{60, 60, 60, 0};
    desc.junk_per_part = small ? 0 : kHole;
    desc.index_chunks = c.index_chunks;
    desc.cut_off = c.stopped;
    desc.junk_between = c.junk_between;
    PartsLayout L;
    const std::string in = dir.File("big.avi");
    WriteSparseParts(in, ReadFile(base), desc, &L);
    ASSERT_EQ(L.riff_pos.size(), desc.frames_per_part.size());
    if (small) {
        ASSERT_LT(L.riff_pos.back(), 4ull << 30);
    } else {
        ASSERT_GT(L.riff_pos[3], 4ull << 30) << "the last part lies past 4 GiB";
    }

    // The frames, their bytes, and the damage done.
    int fd = ::open(in.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct Kept
    {
        Frame frame;
        std::string bytes;
    };
    std::vector<Kept> frames;
    for (size_t pos : L.frame_pos) {
        Kept k;
        k.frame.pos = pos;
        k.frame.id = FdId(fd, pos);
        k.frame.size = FdU32(fd, pos + 4);
        k.bytes.resize(8 + k.frame.size);
        ASSERT_TRUE(ReadAt(fd, pos, &k.bytes[0], k.bytes.size()));
        frames.push_back(std::move(k));
    }
    uint64_t damage_from = UINT64_MAX;
    uint64_t damage_to = UINT64_MAX;
    // A stretch in the middle part, or the end of the last part with its indexes.
    size_t victim = 0;
    while (victim < frames.size() && frames[victim].frame.pos < L.riff_pos[L.riff_pos.size() / 2])
        ++victim;
    victim += 10;
    if (c.damage == Damage::Garbage || c.damage == Damage::Zeros) {
        damage_from = frames[victim].frame.pos;
        damage_to = damage_from + 6000; // ends before the part's JUNK
        std::vector<uint8_t> bytes(static_cast<size_t>(damage_to - damage_from), 0);
        std::mt19937 rng(14);
        if (c.damage == Damage::Garbage)
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(rng());
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(damage_from)),
                  static_cast<ssize_t>(bytes.size()));
    } else if (c.damage == Damage::CutOff) {
        const Frame& f = frames[frames.size() - 20].frame;
        damage_from = f.pos + 8 + f.size / 2;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(damage_from)), 0);
    }
    ::close(fd);
    struct stat before;
    ASSERT_EQ(::stat(in.c_str(), &before), 0);

    // Intact chunks per stream (ffprobe leaves out the empty ones).
    std::map<int, std::vector<uint64_t>> intact;
    std::map<int, long> intact_packets;
    for (const Kept& k : frames) {
        const uint64_t end = k.frame.pos + 8 + k.frame.size;
        const int s = std::atoi(k.frame.id.substr(0, 2).c_str());
        if (end <= damage_from || k.frame.pos >= damage_to) {
            intact[s].push_back(k.frame.pos);
            if (k.frame.size > 0)
                intact_packets[s] += 1;
        }
    }

    // The writes may reach a little past the end of the input, no further.
    const std::string out = c.in_place ? in : dir.File("Korvane.big.avi");
    const rlim_t limit = static_cast<rlim_t>(before.st_size) + (16 << 20);
    ASSERT_TRUE(Fix(in, out, !c.in_place, c.key_recovery, limit)) << log.substr(0, 4000);
    const avicheck::Stats stats = avicheck::ParseStats(log);
    ASSERT_TRUE(stats.found) << log;
    EXPECT_EQ(stats.errors > 0, c.damage != Damage::None) << log;

    struct stat after;
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_GE(after.st_size, before.st_size);
    EXPECT_LT(after.st_size, before.st_size + (4 << 20)) << "only indexes are appended";
    EXPECT_LT(static_cast<uint64_t>(after.st_blocks) * 512, 96ull << 20) << "the holes stay holes";

    // No byte of a frame is written over: every intact frame is where it was.
    fd = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const Kept& k : frames) {
        if (k.frame.pos + 8 + k.frame.size > damage_from && k.frame.pos < damage_to)
            continue;
        std::string now(k.bytes.size(), '\0');
        ASSERT_TRUE(ReadAt(fd, k.frame.pos, &now[0], now.size()));
        ASSERT_EQ(now, k.bytes) << "frame at " << k.frame.pos;
    }
    // The frame the end cut short keeps its bytes, as padding up to the
    // appended indexes: no reader takes it for a frame, nor them for its rest.
    if (c.damage == Damage::CutOff) {
        const Frame* cut = nullptr;
        for (const Kept& k : frames)
            if (k.frame.pos < damage_from && k.frame.pos + 8 + k.frame.size > damage_from)
                cut = &k.frame;
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(FdId(fd, cut->pos), "JUNK");
        EXPECT_EQ(FdU32(fd, cut->pos + 4), damage_from - cut->pos - 8);
    }
    ::close(fd);

    const KeptView view = InspectKept(out);
    ASSERT_EQ(view.problem, "") << log.substr(0, 3000);
    EXPECT_EQ(view.riff.size(), L.riff_pos.size());
    const uint64_t second_part = view.riff.size() > 1 ? view.riff[1] : UINT64_MAX;
    std::vector<uint64_t> first_part_frames;
    for (uint64_t p : intact[0])
        if (p < second_part)
            first_part_frames.push_back(p);
    for (uint64_t p : intact[1])
        if (p < second_part)
            first_part_frames.push_back(p);
    std::sort(first_part_frames.begin(), first_part_frames.end());
    EXPECT_EQ(view.idx1, first_part_frames) << "the idx1 names exactly the first part's frames";
    EXPECT_EQ(view.avih_frames, static_cast<uint32_t>(std::count_if(
                                    first_part_frames.begin(), first_part_frames.end(),
                                    [&](uint64_t p) { return std::binary_search(intact[0].begin(), intact[0].end(), p); })));
    // A file below 4 GiB whose indexes still lead to every frame is left as
    // its writer made it, also where it has no extended header.
    const bool as_written = small && c.damage == Damage::None && c.stopped == CutOff::None;
    if (!as_written) {
        EXPECT_EQ(view.dmlh_frames, static_cast<uint32_t>(stats.video));
    }
    ASSERT_EQ(view.strh_length.size(), 2u);
    EXPECT_EQ(view.strh_length[0], static_cast<uint32_t>(stats.video));

    {
        // Every intact chunk is named once, by its stream's standard indexes
        // (without ix## in the input, through the padding kept for the super
        // indexes).
        for (int s : {0, 1}) {
            std::vector<uint64_t> named = view.indexed.count(s) ? view.indexed.at(s) : std::vector<uint64_t>();
            std::sort(named.begin(), named.end());
            EXPECT_EQ(std::adjacent_find(named.begin(), named.end()), named.end()) << "named twice";
            // Also the video frames key-frame recovery waits through: they stay.
            EXPECT_EQ(named, intact[s]) << "stream " << s;
        }
        // The extended header counts the video frames of every part.
        if (!as_written) {
            EXPECT_EQ(view.dmlh_frames, view.indexed.count(0) ? view.indexed.at(0).size() : 0u);
        }
        // The standard indexes of parts whose own fit where they stood are
        // rebuilt there; the missing ones are appended behind the last part.
        if (c.damage == Damage::None && c.stopped == CutOff::None && c.index_chunks) {
            const std::vector<long long> at = avicheck::NumbersAfter(log, "Info: Standard index chunk found at ");
            EXPECT_EQ(after.st_size, before.st_size + (2048 - before.st_size % 2048) % 2048) << "nothing appended";
            EXPECT_EQ(at.size(), 2 * L.riff_pos.size()) << log;
        }
    }

    // ffmpeg reads every intact packet by the indexes, without complaint.
    EXPECT_EQ(CountPerStream(e2e::ProbePackets(out, false)), intact_packets);
    std::string decode;
    media::Run("ffmpeg -nostdin -hide_banner -v warning -i " + media::Quote(out) + " -map 0 -f null -", &decode, true);
    if (c.damage == Damage::None || c.damage == Damage::CutOff) {
        EXPECT_EQ(e2e::DemuxerErrors(decode), "") << decode.substr(0, 3000);
    }

    // A seek to the middle lands within a second; one near the end finds a frame.
    std::string seek;
    ASSERT_EQ(media::Run("ffprobe -v error -read_intervals 2%+#1 -select_streams v -show_entries packet=pts_time "
                         "-of csv=p=0 " + media::Quote(out),
                         &seek),
              0);
    ASSERT_FALSE(seek.empty());
    const double landed = std::atof(seek.c_str());
    EXPECT_GT(landed, 1.0) << seek;
    EXPECT_LT(landed, 3.0) << seek;
    std::string tail;
    EXPECT_EQ(media::Run("ffmpeg -nostdin -v error -ss 3.3 -i " + media::Quote(out) +
                             " -map 0:v -frames:v 1 -f framemd5 -",
                         &tail),
              0);
    EXPECT_NE(tail.find("0,"), std::string::npos) << tail;
    // A seek into the last part lands within a second of its target.
    std::string last;
    ASSERT_EQ(media::Run("ffprobe -v error -read_intervals 3.3%+#1 -select_streams v -show_entries packet=pts_time "
                         "-of csv=p=0 " + media::Quote(out),
                         &last),
              0);
    ASSERT_FALSE(last.empty());
    EXPECT_LT(std::abs(std::atof(last.c_str()) - 3.3), 1.0) << last;
}

INSTANTIATE_TEST_SUITE_P(Damages, BigKept, ::testing::ValuesIn(kKeptCases),
                         [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// In place, a repair that cannot finish leaves the file as it was: here the
// indexes of the stopped last part cannot be appended.
TEST(BigKeptFailure, AnAppendThatFailsLeavesTheFileAsItWas)
{
    std::string why;
    const std::string base = e2e::ClipPath(BigClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    media::TempDir dir;
    PartsDesc desc;
    desc.frames_per_part = {60, 60, 60, 0};
    desc.junk_per_part = kHole;
    desc.cut_off = CutOff::MinusOne;
    const std::string in = dir.File("big.avi");
    WriteSparseParts(in, ReadFile(base), desc);
    struct stat before;
    ASSERT_EQ(::stat(in.c_str(), &before), 0);
    // Taken before the repair, as the comparison at the end needs both the bytes and the holes of
    // the untouched input.
    const auto extents = DataExtents(in);
    // Without any extent the final comparison would hold two empty lists and prove nothing.
    ASSERT_FALSE(extents.empty());

    const pid_t child = ::fork();
    if (child == 0) {
        // Not one byte past the end of the input.
        const rlim_t limit = static_cast<rlim_t>(before.st_size);
        struct rlimit r = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        ::signal(SIGXFSZ, SIG_IGN);
        std::string text;
        bool ok;
        {
            KorvaneCore engine;
            engine.log_hook = [&text](const wxString& t, bool) { text += std::string(t.utf8_str()); };
            ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(in), false, false, false, false);
        }
        ::_exit(ok ? 3 : text.find("Error: Output file write error.") != std::string::npos ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not failed, 4: failed without saying so";
    struct stat after;
    ASSERT_EQ(::stat(in.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    // Size alone would miss changes made in place, so the data and its layout are compared as
    // well.
    EXPECT_TRUE(DataExtents(in) == extents) << "the file is as it was";
}

// A super index with too few entries for the parts: grown into the padding
// right behind it, else neighbouring parts share standard indexes, else it
// becomes padding (and says so) while every frame stays readable.
TEST(BigKeptSuperIndexRoom, TooFewEntriesAreMadeUpForOrSaid)
{
    std::string why;
    const std::string base = e2e::ClipPath(BigClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    const std::map<int, long> source = CountPerStream(e2e::ProbePackets(base, false));
    // A standard index reaches 4 GiB from its base, but the frames stretch from the first part to
    // beyond 4.8e9. Sharing can therefore bring four indexes down to two and no further, which is
    // why two entries suffice and one does not.
    struct Room
    {
        const char* name;
        uint32_t entries;   // what the video stream's super index holds
        bool junk_behind;   // the rest of its room is padding behind it
        size_t listed;      // entries of the result's super index (0: it became padding)
    };
    for (const Room r : {Room{"grown into padding", 2, true, 4}, Room{"parts share indexes", 2, false, 2},
                         Room{"too few", 1, false, 0}}) {
        SCOPED_TRACE(r.name);
        media::TempDir dir;
        PartsDesc desc;
        desc.frames_per_part = {60, 60, 60, 0};
        desc.junk_per_part = kHole;
        PartsLayout L;
        const std::string in = dir.File("big.avi");
        WriteSparseParts(in, ReadFile(base), desc, &L);
        ASSERT_EQ(L.super_index_pos.size(), 2u);
        int fd = ::open(in.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint64_t at = L.super_index_pos[0];
        // The full extent of the super index chunk, head included. The two chunks that replace it
        // must fill exactly this much, or everything behind them in the header would be misread.
        const uint32_t total = 8 + FdU32(fd, at + 4);
        const uint32_t size = 24 + 16 * r.entries;
        ASSERT_GT(total, 8 + size + 8);
        uint8_t head[8];
        // "abcd" is no padding, so the engine finds no free room behind the super index and has to
        // manage with the entries it has.
        std::memcpy(head, r.junk_behind ? "JUNK" : "abcd", 4);
        // With 288 bytes in total and two entries, size is 56 and rest is 216: 8 + 56 + 8 + 216
        // gives 288 again.
        const uint32_t rest = total - 8 - size - 8;
        std::memcpy(head + 4, &rest, 4);
        ASSERT_EQ(::pwrite(fd, &size, 4, static_cast<off_t>(at + 4)), 4);
        ASSERT_EQ(::pwrite(fd, head, 8, static_cast<off_t>(at + 8 + size)), 8);
        ::close(fd);
        struct stat before;
        ASSERT_EQ(::stat(in.c_str(), &before), 0);

        std::string log;
        const pid_t child = ::fork();
        if (child == 0) {
            const rlim_t limit = static_cast<rlim_t>(before.st_size) + (16 << 20);
            struct rlimit lim = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            std::string text;
            bool ok;
            {
                KorvaneCore engine;
                engine.log_hook = [&text](const wxString& t, bool) { text += std::string(t.utf8_str()); };
                ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(in), false, false, false, false);
            }
            WriteFile(dir.File("log.txt"), Bytes(text.begin(), text.end()));
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const Bytes text = ReadFile(dir.File("log.txt"));
        log.assign(text.begin(), text.end());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
        // The warning has to appear exactly when the super index is given up, so a repair that
        // drops it silently fails, and so does a needless warning.
        EXPECT_EQ(log.find("Warning: The super index of stream 0 has room for 1 of its 2 standard indexes") !=
                      std::string::npos,
                  r.listed == 0)
            << log;

        fd = ::open(in.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(FdId(fd, at), r.listed == 0 ? "JUNK" : "indx");
        if (r.listed > 0) {
            // The number of entries in use stands 4 bytes into the data, at offset 12 of the
            // chunk.
            EXPECT_EQ(FdU32(fd, at + 12), r.listed);
        }
        ::close(fd);
        const KeptView view = InspectKept(in);
        ASSERT_EQ(view.problem, "");
        const avicheck::Stats stats = avicheck::ParseStats(log);
        ASSERT_TRUE(stats.found) << log;
        // A super index turned into padding leaves stream 0 without a key, which counts as 0 named
        // frames. In the other two rooms every video frame must be named.
        EXPECT_EQ(view.indexed.count(0) ? view.indexed.at(0).size() : 0u,
                  r.listed == 0 ? 0u : static_cast<size_t>(stats.video));
        // The audio stream's super index was not shrunk, so it must list every audio chunk in all
        // three rounds.
        EXPECT_EQ(view.indexed.at(1).size(), static_cast<size_t>(stats.audio));
        // Holds in the "too few" round as well: readers still find all video packets without that
        // stream's super index.
        EXPECT_EQ(CountPerStream(e2e::ProbePackets(in, false)), source);
    }
}

namespace {

// ffprobe's packets of a file by stream, in order: size, key flag and hash.
std::map<int, std::vector<std::string>> PacketsByStream(const std::vector<e2e::Packet>& packets)
{
    std::map<int, std::vector<std::string>> by;
    for (const e2e::Packet& p : packets)
        by[p.stream].push_back(std::to_string(p.size) + (p.key ? " K " : " _ ") + p.hash);
    return by;
}

} // namespace

// dvgrab's OpenDML file past 1 GiB (two RIFF parts), from a short DV stream
// fed to it again and again: clean, it checks clean and every mode keeps every
// packet with its key flag; with 16 KiB zeroed across a chunk head in the
// second part, every packet the damage left whole is kept, and every frame of
// the result is named by the standard index of its part, the extended header
// counting them all.
TEST(BigDvgrab, PastOneGiBEveryIntactPacketIsKeptAndIndexedInEveryMode)
{
    if (media::Run("command -v dvgrab >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dvgrab is not installed";
    media::TempDir dir;
    // 1.5 GB (sh counts blocks of 512 bytes): the fixture and each result stay below it.
    const std::string limit = "ulimit -f 3000000; ";
    const std::string clean = dir.File("dvgrab.avi");
    ASSERT_EQ(media::Run(limit + "cd " + media::Quote(dir.path()) +
                         " && ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                         "sine=f=440:r=48000 -t 2 -target pal-dv src.dv && for try in 1 2 3; do rm -f dvgrab-001.avi; "
                         "for i in $(seq 150); do cat src.dv; done | timeout 300 dvgrab -input - -format dv2 -opendml "
                         "-size 0 dvgrab- >/dev/null 2>&1; [ \"$(stat -c %s dvgrab-001.avi)\" -gt 1073741824 ] && "
                         "break; done; rm -f src.dv; mv dvgrab-001.avi " +
                         media::Quote(clean)),
              0);
    struct stat st;
    ASSERT_EQ(::stat(clean.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 1ll << 30);
    const std::vector<e2e::Packet> source = e2e::ProbePackets(clean, true);
    ASSERT_GT(source.size(), 7000u);
    // Where the second RIFF part begins: behind the first.
    const int clean_fd = ::open(clean.c_str(), O_RDONLY);
    ASSERT_GE(clean_fd, 0);
    const uint64_t second_part = 8 + static_cast<uint64_t>(FdU32(clean_fd, 4));
    const std::string second_id = FdId(clean_fd, second_part) + FdId(clean_fd, second_part + 8);
    ::close(clean_fd);
    ASSERT_EQ(second_id, "RIFFAVIX");

    auto korvane = [&](const std::string& args, std::string* log) {
        return media::Run(limit + media::Quote(std::string(KORVANE_BUILD_DIR) + "/korvane") + " -v " + args, log,
                          true);
    };
    std::string log;
    EXPECT_EQ(korvane("-c -i " + media::Quote(clean), &log), 0) << log.substr(0, 3000);

    // 16 KiB zeroed from about 8 KiB before a chunk head in the middle of the second part.
    std::vector<uint64_t> heads;
    for (const e2e::Packet& p : source)
        heads.push_back(static_cast<uint64_t>(p.pos) - 8);
    std::sort(heads.begin(), heads.end());
    const uint64_t middle = (second_part + static_cast<uint64_t>(st.st_size)) / 2;
    const uint64_t head = *std::lower_bound(heads.begin(), heads.end(), middle);
    const uint64_t from = (head - 8192) / 1024 * 1024;
    const uint64_t to = from + 16384;
    const std::string damaged = dir.File("damaged.avi");
    ASSERT_EQ(media::Run(limit + "cp " + media::Quote(clean) + " " + media::Quote(damaged) +
                         " && dd if=/dev/zero of=" + media::Quote(damaged) + " bs=1024 seek=" +
                         std::to_string(from / 1024) + " count=16 conv=notrunc status=none"),
              0);
    std::map<int, std::vector<std::string>> intact;
    for (const e2e::Packet& p : source) {
        const uint64_t at = static_cast<uint64_t>(p.pos) - 8;
        if (at + 8 + static_cast<uint64_t>(p.size) <= from || at >= to)
            intact[p.stream].push_back(std::to_string(p.size) + (p.key ? " K " : " _ ") + p.hash);
    }

    const std::map<int, std::vector<std::string>> want = PacketsByStream(source);
    const struct
    {
        const char* args;
        bool in_place;
    } modes[] = {{"-a", false}, {"-f -a", false}, {"-w -a", true}, {"-w -f -a", true}};
    for (const bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "16 KiB zeroed in the second part" : "clean");
        const std::string in = damage ? damaged : clean;
        for (const auto& m : modes) {
            SCOPED_TRACE(m.args);
            std::string result = dir.File("out/Korvane." + in.substr(in.rfind('/') + 1));
            std::string args = std::string(m.args) + " -i ";
            if (m.in_place) {
                result = dir.File("inplace.avi");
                ASSERT_EQ(media::Run(limit + "cp " + media::Quote(in) + " " + media::Quote(result)), 0);
                args += media::Quote(result);
            } else {
                ::mkdir(dir.File("out").c_str(), 0755);
                args += media::Quote(in) + " -o " + media::Quote(dir.File("out"));
            }
            ASSERT_EQ(korvane(args, &log), 0) << log.substr(0, 3000);
            const KeptView view = InspectKept(result);
            ASSERT_EQ(view.problem, "") << log.substr(0, 3000);
            const avicheck::Stats stats = avicheck::ParseStats(log);
            ASSERT_TRUE(stats.found) << log.substr(0, 3000);
            EXPECT_EQ(stats.errors > 0, damage) << log.substr(0, 3000);
            // Every frame of the result indexed, and counted by the extended
            // header: by the standard index of its part where the result has
            // parts, else by the idx1 (cut in place, the frames move together
            // into one part).
            if (view.riff.size() > 1) {
                EXPECT_EQ(view.indexed.count(0) ? view.indexed.at(0).size() : 0u, static_cast<size_t>(stats.video));
                EXPECT_EQ(view.indexed.count(1) ? view.indexed.at(1).size() : 0u, static_cast<size_t>(stats.audio));
            } else {
                EXPECT_EQ(view.idx1.size(), static_cast<size_t>(stats.video + stats.audio));
            }
            EXPECT_EQ(view.dmlh_frames, static_cast<uint32_t>(stats.video));
            const std::map<int, std::vector<std::string>> got = PacketsByStream(e2e::ProbePackets(result, true));
            if (!damage) {
                EXPECT_EQ(got, want) << "every packet, its key flag and its bytes";
            } else {
                for (const auto& s : intact) {
                    SCOPED_TRACE("stream " + std::to_string(s.first));
                    ASSERT_EQ(got.count(s.first), 1u);
                    std::map<std::string, int> left;
                    for (const std::string& p : got.at(s.first))
                        ++left[p];
                    int missing = 0;
                    for (const std::string& p : s.second)
                        missing += left[p]-- > 0 ? 0 : 1;
                    EXPECT_EQ(missing, 0) << "intact packets lost\n" << log.substr(0, 3000);
                }
            }
            std::remove(result.c_str());
        }
    }
}

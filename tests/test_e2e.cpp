// End to end: real clips made by ffmpeg, damaged the ways files really break,
// repaired in every mode, and judged by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AviBuilder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"
#include "e2e/AviCheck.h"
#include "e2e/Clips.h"

using namespace avitest;

namespace {

// Crosses each clip kind with a damage and a mode, and runs the repair in process on every
// combination. Apply damages a clean clip's bytes and records where, Repair::Fix runs the engine
// and collects its log, and the big test then holds log, index and packets against each other. The
// record from Apply goes on to Intact, which decides which source packets must come back, matched
// by payload hash. A second test covers passes that are stopped or fail.
enum class Damage { Cut40, NoIdx1, Zero200K, Random3M };
enum class Mode { KeepCut, KeepWhole, InPlaceCut, InPlaceWhole, Check };

struct Case
{
    std::string clip;
    Damage damage;
    Mode mode;
    bool key_recovery;
};

// These strings end up in CaseName, and so in the seed for Random3M: renaming one changes the
// random bytes of its cases.
const char* DamageName(Damage d)
{
    switch (d) {
    case Damage::Cut40: return "cut40";
    case Damage::NoIdx1: return "noidx1";
    case Damage::Zero200K: return "zero200k";
    case Damage::Random3M: return "random3m";
    }
    return "";
}

const char* ModeName(Mode m)
{
    switch (m) {
    case Mode::KeepCut: return "keep_cut";
    case Mode::KeepWhole: return "keep_whole";
    case Mode::InPlaceCut: return "inplace_cut";
    case Mode::InPlaceWhole: return "inplace_whole";
    case Mode::Check: return "check";
    }
    return "";
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.clip << ", " << DamageName(c.damage) << ", " << ModeName(c.mode)
        << (c.key_recovery ? ", key recovery" : "");
}

// gtest wants these names unique and made of letters, digits and underscores only, which binds the
// clip names too.
std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    const Case& c = info.param;
    return c.clip + "_" + DamageName(c.damage) + "_" + ModeName(c.mode) + (c.key_recovery ? "_key" : "");
}

// Gives 28 cases a clip: 4 damages by 5 modes, and 2 damages by 4 modes with key recovery.
std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const e2e::ClipKind& clip : e2e::ClipKinds()) {
        for (Damage d : {Damage::Cut40, Damage::NoIdx1, Damage::Zero200K, Damage::Random3M}) {
            for (Mode m : {Mode::KeepCut, Mode::KeepWhole, Mode::InPlaceCut, Mode::InPlaceWhole, Mode::Check})
                cases.push_back({clip.name, d, m, false});
            // Key recovery matters only where the scan has to resynchronise.
            if (d == Damage::Zero200K || d == Damage::Random3M) {
                // InPlaceWhole is left out here, so key recovery without cutting is covered by
                // KeepWhole alone.
                for (Mode m : {Mode::KeepCut, Mode::KeepWhole, Mode::InPlaceCut, Mode::Check})
                    cases.push_back({clip.name, d, m, true});
            }
        }
    }
    return cases;
}

// What was done to a clean clip: the bytes, a cut, an overwritten range.
struct Damaged
{
    Bytes bytes;
    // Offsets into the clean file, -1 where that kind of damage was not done. The overwritten
    // range is half open: from is hit, to is not.
    long long cut_at = -1;
    long long from = -1;
    long long to = -1;
};

// Works on a copy of the clean bytes. Empty bytes in the result mean the clip could not take the
// damage; callers have to test for that.
Damaged Apply(const Bytes& clean, Damage damage, const std::string& seed)
{
    const avicheck::AviView view = avicheck::ReadView(clean);
    // Skips the four letters "movi", so the range starts at the first chunk.
    const long long movi_first = static_cast<long long>(view.movi_start) + 4;
    const long long movi_end = static_cast<long long>(view.movi_start + view.movi_size);
    Damaged d;
    d.bytes = clean;
    switch (damage) {
    case Damage::Cut40:
        d.cut_at = static_cast<long long>(clean.size()) * 40 / 100;
        break;
    case Damage::NoIdx1:
        // Everything behind the movi list goes, the idx1 with it, while each frame stays whole.
        // That is why the test expects no errors and a silent decode for this damage.
        d.cut_at = movi_end;
        break;
    case Damage::Zero200K:
    case Damage::Random3M: {
        const long long length = damage == Damage::Zero200K ? 200 * 1024 : 3 * 1024 * 1024;
        const long long margin = (movi_end - movi_first) / 20;
        // Centres the stretch, then keeps a twentieth of the list free at either end. The end
        // margin is applied last and wins: once length exceeds 95% of the list, a falls before the
        // first chunk and the clip is refused. For 3 MiB (3145728 bytes) the list must hold about
        // 3.31 million bytes.
        long long a = (movi_first + movi_end) / 2 - length / 2;
        a = std::max(a, movi_first + margin);
        a = std::min(a, movi_end - margin - length);
        if (a < movi_first)
            return Damaged{}; // the clip is too small for this damage
        // Both seed_seq and mt19937 are fixed by the standard, so the same seed string gives the
        // same damage in every run.
        std::seed_seq seq(seed.begin(), seed.end());
        std::mt19937 rng(seq);
        for (long long i = a; i < a + length; ++i)
            d.bytes[static_cast<size_t>(i)] = damage == Damage::Zero200K ? 0 : static_cast<uint8_t>(rng());
        d.from = a;
        d.to = a + length;
        break;
    }
    }
    if (d.cut_at >= 0)
        d.bytes.resize(static_cast<size_t>(d.cut_at));
    return d;
}

// The chunk of a source packet (head and payload) is untouched by the damage.
bool Intact(const e2e::Packet& p, const Damaged& d)
{
    // pos is where the payload starts; the 8 bytes before it are the chunk's id and size. With pos
    // 1008 and size 500 the chunk spans 1000 to 1508: a cut at 1508 leaves it intact, one at 1507
    // does not.
    const long long start = p.pos - 8;
    const long long end = p.pos + p.size;
    if (d.cut_at >= 0 && end > d.cut_at)
        return false;
    return d.from < 0 || end <= d.from || start >= d.to;
}

const std::vector<e2e::Packet>& SourcePackets(const std::string& path)
{
    // Many cases share a clip, so each path is probed once per process. References into a std::map
    // survive later insertions, so the returned one stays valid.
    static std::map<std::string, std::vector<e2e::Packet>> cache;
    auto it = cache.find(path);
    if (it == cache.end())
        it = cache.emplace(path, e2e::ProbePackets(path, false)).first;
    return it->second;
}

struct Repair : ::testing::TestWithParam<Case>
{
    media::TempDir dir;
    std::string log;

    // Clears the log first, so it only ever holds the latest run; whoever needs an earlier one
    // must copy it before calling again.
    bool Fix(const std::string& in, const std::string& out, bool keep, bool cut, bool check, bool key)
    {
        KorvaneCore engine;
        log.clear();
        engine.log_hook = [this](const wxString& text, bool) { log += std::string(text.utf8_str()); };
        return engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), keep, cut, check, key);
    }
};

} // namespace

TEST_P(Repair, GivesAFileThatPlaysAndIndexesWhatItHolds)
{
    const Case& c = GetParam();
    const e2e::ClipKind* clip = e2e::FindClip(c.clip);
    ASSERT_NE(clip, nullptr);
    std::string why;
    const std::string source = e2e::ClipPath(*clip, &why);
    if (source.empty())
        GTEST_SKIP() << why;

    // The case name is the seed; the 0 is a test index that CaseName does not read.
    const Damaged damaged = Apply(ReadFile(source), c.damage, CaseName({c, 0}));
    ASSERT_FALSE(damaged.bytes.empty()) << "clip too small for the damage";
    const std::string in = dir.File("broken.avi");
    WriteFile(in, damaged.bytes);

    // A check also runs with keep and cut set: it gets an output path of its own, where no file
    // may appear, and the same flags as the repair it is compared with below.
    const bool keep = c.mode == Mode::KeepCut || c.mode == Mode::KeepWhole || c.mode == Mode::Check;
    const bool cut = c.mode != Mode::KeepWhole && c.mode != Mode::InPlaceWhole;
    const bool check = c.mode == Mode::Check;
    const std::string out = keep ? dir.File("Korvane.broken.avi") : in;
    ASSERT_TRUE(Fix(in, out, keep, cut, check, c.key_recovery)) << log;
    const avicheck::Stats stats = avicheck::ParseStats(log);
    ASSERT_TRUE(stats.found) << log;
    if (keep) {
        EXPECT_EQ(ReadFile(in), damaged.bytes) << "the input is only read";
    }

    if (check) {
        struct stat st;
        EXPECT_NE(::stat(out.c_str(), &st), 0) << "a check writes nothing";
        const std::string repaired = dir.File("repaired.avi");
        // Saved because the next Fix empties log.
        const std::string check_log = log;
        ASSERT_TRUE(Fix(in, repaired, true, true, false, c.key_recovery)) << log;
        const avicheck::Stats fixed = avicheck::ParseStats(log);
        EXPECT_EQ(stats.errors, fixed.errors);
        EXPECT_EQ(stats.video, fixed.video);
        EXPECT_EQ(stats.audio, fixed.audio);
        EXPECT_EQ(stats.stream_size, -1) << "a check has no new size: it writes nothing";
        EXPECT_GT(fixed.stream_size, 0);
        // A cut leaves its last frame short: that frame is damage too.
        const bool damaged_stretch =
            c.damage == Damage::Zero200K || c.damage == Damage::Random3M || c.damage == Damage::Cut40;
        EXPECT_EQ(stats.errors > 0, damaged_stretch) << check_log;
        return;
    }

    // The index names the chunks it points at, and counts what the log says.
    const Bytes result = ReadFile(out);
    const avicheck::AviView view = avicheck::ReadView(result);
    // Fatal, as the counts below mean nothing if the index points at the wrong places.
    ASSERT_EQ(avicheck::CheckIndex(result, view), "");
    EXPECT_EQ(avicheck::CountEntries(view, 0), stats.video);
    EXPECT_EQ(avicheck::CountEntries(view, 1), stats.audio);
    EXPECT_EQ(static_cast<int>(view.index.size()), stats.total);
    EXPECT_EQ(static_cast<int>(view.avih_total_frames), stats.video);

    // ffprobe finds as many packets as the index holds (empty chunks aside);
    // read front to back, a result without kept damage holds nothing else.
    const std::vector<e2e::Packet> packets = e2e::ProbePackets(out, true);
    // Without cutting, damaged bytes stay in the file and a front-to-back read may meet them, so
    // only the indexed packets are counted then.
    const std::vector<e2e::Packet> walked = cut ? e2e::ProbePackets(out, false) : packets;
    const bool with_audio = !clip->recipe.acodec.empty();
    for (int s = 0; s < (with_audio ? 2 : 1); ++s) {
        const auto in_stream = [s](const e2e::Packet& p) { return p.stream == s; };
        const long indexed = avicheck::CountEntries(view, s, true);
        EXPECT_EQ(std::count_if(packets.begin(), packets.end(), in_stream), indexed) << "stream " << s;
        EXPECT_EQ(std::count_if(walked.begin(), walked.end(), in_stream), indexed) << "stream " << s;
    }

    // Damaged frames may upset the decoder, but the container itself must read without complaint.
    const std::string decode = media::DecodeErrors(out);
    EXPECT_EQ(e2e::DemuxerErrors(decode), "") << decode.substr(0, 3000);
    if (c.damage == Damage::NoIdx1) {
        EXPECT_EQ(decode, "") << "nothing was lost";
    }

    // Every intact packet is back, in order; with key recovery, cutting, video
    // resumes only at a key frame (without cutting the frames before it stay).
    const std::vector<e2e::Packet>& src = SourcePackets(source);
    for (int s = 0; s < (with_audio ? 2 : 1); ++s) {
        // A multimap, because identical payloads share a hash.
        std::multimap<std::string, size_t> where; // hash -> source packet number
        std::vector<const e2e::Packet*> stream;
        for (const e2e::Packet& p : src) {
            if (p.stream == s) {
                where.emplace(p.hash, stream.size());
                // Pushed after the size was used above as this packet's number.
                stream.push_back(&p);
            }
        }
        std::vector<bool> recovered(stream.size(), false);
        long long last = -1;
        long unknown = 0;
        int late_resumes = 0;
        for (const e2e::Packet& p : packets) {
            if (p.stream != s)
                continue;
            long long found = -1;
            // Takes the lowest source number behind the last match. For a hash at 3, 7 and 9 with
            // last at 5 that is 7, so repeated payloads are matched one by one and never
            // backwards.
            for (auto r = where.equal_range(p.hash); r.first != r.second; ++r.first) {
                const long long i = static_cast<long long>(r.first->second);
                if (i > last && (found < 0 || i < found))
                    found = i;
            }
            if (found < 0) {
                // A damaged frame that was kept; it must not be a source packet out of order.
                EXPECT_EQ(where.count(p.hash), 0u) << "stream " << s << ": packet out of order or repeated";
                ++unknown;
                continue;
            }
            // Source packets skipped, less the damaged ones kept in their place. With last 10, two
            // unknown and found 13, the gap is 0; with found 16 it is 3, and under key recovery
            // the packet must be a key frame.
            const long long gap = found - last - 1 - unknown;
            if (c.key_recovery && cut && s == 0 && gap > 0 && !stream[static_cast<size_t>(found)]->key)
                ++late_resumes;
            recovered[static_cast<size_t>(found)] = true;
            last = found;
            unknown = 0;
        }
        EXPECT_EQ(late_resumes, 0) << "video resumed at a frame that is no key frame";

        // Without key recovery, or without cutting, nothing intact is lost; with
        // it, video loses only what lies before the next intact key frame.
        if (c.key_recovery && s != 0)
            continue;
        int missing = 0;
        bool waiting = false;
        // Each damaged packet starts the wait anew, even if it is a key frame. With 40 to 43 hit
        // and the next key frame at 50, packets 44 to 49 are excused and 50 onwards must be back.
        for (size_t i = 0; i < stream.size(); ++i) {
            const bool intact = Intact(*stream[i], damaged);
            if (!intact) {
                waiting = c.key_recovery && cut;
                continue;
            }
            if (waiting && !stream[i]->key)
                continue;
            waiting = false;
            if (!recovered[i])
                ++missing;
        }
        EXPECT_EQ(missing, 0) << "stream " << s << ": intact packets lost\n" << log.substr(0, 3000);
    }
}

// AllCases runs while the tests are being registered, before any of them starts.
INSTANTIATE_TEST_SUITE_P(Clips, Repair, ::testing::ValuesIn(AllCases()), CaseName);

// A pass that does not finish leaves nothing behind in keep mode.
TEST(RepairAbandoned, LeavesNoOutputAfterAStopOrAFailure)
{
    const e2e::ClipKind* clip = e2e::FindClip("xvid_mp3");
    ASSERT_NE(clip, nullptr);
    std::string why;
    const std::string source = e2e::ClipPath(*clip, &why);
    if (source.empty())
        GTEST_SKIP() << why;
    media::TempDir dir;
    const Damaged damaged = Apply(ReadFile(source), Damage::Random3M, "stop");
    ASSERT_FALSE(damaged.bytes.empty());
    const std::string in = dir.File("broken.avi");
    WriteFile(in, damaged.bytes);
    const std::string out = dir.File("Korvane.broken.avi");

    KorvaneCore engine;
    std::string log;
    // Asks for the stop from inside the pass, at the first error reported, so the engine is
    // interrupted midway. This hangs on the wording of that log line.
    engine.log_hook = [&](const wxString& text, bool) {
        log += std::string(text.utf8_str());
        if (text.StartsWith("Error detected at byte: "))
            KorvaneCore::RequestStop();
    };
    EXPECT_FALSE(engine.Fix(in, out, true, true, false, false));
    // The request is made on the class, not on this engine, so it is withdrawn before the second
    // pass.
    KorvaneCore::ClearStopRequest();
    EXPECT_NE(log.find("Operation stopped by user.\n"), std::string::npos) << log;
    struct stat st;
    EXPECT_NE(::stat(out.c_str(), &st), 0) << "stopped: no output";

    // A header region cut short: the movi list is never found.
    const std::string stub = dir.File("stub.avi");
    // The random stretch lies inside the movi list, so these 3000 bytes are undamaged header; the
    // case needs the list to start behind them.
    WriteFile(stub, Bytes(damaged.bytes.begin(), damaged.bytes.begin() + 3000));
    const std::string stub_out = dir.File("Korvane.stub.avi");
    log.clear();
    // Replaces the hook that asks for a stop, so this pass can end only by its own failure.
    engine.log_hook = [&](const wxString& text, bool) { log += std::string(text.utf8_str()); };
    EXPECT_FALSE(engine.Fix(stub, stub_out, true, true, false, false));
    EXPECT_NE(log.find("Input's movi section not found!\n"), std::string::npos) << log;
    EXPECT_NE(::stat(stub_out.c_str(), &st), 0) << "failed: no output";
    EXPECT_EQ(ReadFile(in), damaged.bytes);
}

// Files of several RIFF parts and recordings stopped while they were written:
// the frames of a real ffmpeg clip laid out the way ffmpeg lays out a file past
// its part size, repaired in every mode and judged by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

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

enum class Mode { KeepCut, KeepWhole, InPlaceCut, InPlaceWhole, Check };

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

struct Layout
{
    std::string name;
    PartsDesc desc;
};

PartsDesc Parts(std::vector<size_t> frames, bool idx1_between = true, CutOff cut = CutOff::None, bool joined = false)
{
    PartsDesc d;
    d.frames_per_part = std::move(frames);
    d.idx1_between = idx1_between;
    d.cut_off = cut;
    d.joined = joined;
    return d;
}

const std::vector<Layout>& Layouts()
{
    static const std::vector<Layout> layouts = {
        // One part with standard index chunks as well as an idx1.
        {"one_part", Parts({0})},
        {"two_parts", Parts({70, 0})},
        {"three_parts", Parts({45, 45, 0})},
        {"five_parts", Parts({25, 25, 25, 25, 0})},
        {"three_parts_no_idx1", Parts({45, 45, 0}, false)},
        {"five_parts_no_idx1", Parts({25, 25, 25, 25, 0}, false)},
        {"joined", Parts({70, 0}, true, CutOff::None, true)},
        // The next part right behind a frame, or behind padding.
        {"three_parts_no_indexes", [] {
             PartsDesc d = Parts({45, 45, 0}, false);
             d.index_chunks = false;
             return d;
         }()},
        {"three_parts_junk", [] {
             PartsDesc d = Parts({45, 45, 0});
             d.junk_between = true;
             return d;
         }()},
        {"cut_off_zero", Parts({0}, true, CutOff::Zero)},
        {"cut_off_minus_one", Parts({0}, true, CutOff::MinusOne)},
        {"three_parts_cut_off_zero", Parts({45, 45, 0}, true, CutOff::Zero)},
        {"three_parts_cut_off_minus_one", Parts({45, 45, 0}, true, CutOff::MinusOne)},
    };
    return layouts;
}

struct Case
{
    size_t layout;
    Mode mode;
    bool key_recovery;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    const Case& c = info.param;
    return Layouts()[c.layout].name + "_" + ModeName(c.mode) + (c.key_recovery ? "_key" : "");
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << Layouts()[c.layout].name << ", " << ModeName(c.mode) << (c.key_recovery ? ", key recovery" : "");
}

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (size_t l = 0; l < Layouts().size(); ++l) {
        for (Mode m : {Mode::KeepCut, Mode::KeepWhole, Mode::InPlaceCut, Mode::InPlaceWhole, Mode::Check}) {
            for (bool key : {false, true})
                cases.push_back({l, m, key});
        }
    }
    return cases;
}

// A short real clip: MPEG-4 video with MP3 (or MP2) audio, a key frame every 12.
const e2e::ClipKind& BaseClip()
{
    static const e2e::ClipKind clip = [] {
        e2e::ClipKind k;
        k.name = "odml_base";
        k.recipe.vcodec = "mpeg4";
        k.recipe.vtag = "XVID";
        k.recipe.vopts = "-g 12 -bf 0";
        k.recipe.acodec = media::HaveEncoder("libmp3lame") ? "libmp3lame" : "mp2";
        k.recipe.seconds = 3;
        k.encoders = {"mpeg4", k.recipe.acodec};
        return k;
    }();
    return clip;
}

std::map<int, long> CountPerStream(const std::vector<e2e::Packet>& packets)
{
    std::map<int, long> n;
    for (const e2e::Packet& p : packets)
        n[p.stream] += 1;
    return n;
}

struct MultiPart : ::testing::TestWithParam<Case>
{
    media::TempDir dir;
    std::string log;

    // The repair runs in a child whose writes are bounded, so a fault that
    // writes without end fails the test instead of filling the disk.
    bool Fix(const std::string& in, const std::string& out, bool keep, bool cut, bool check, bool key,
             rlim_t limit)
    {
        const std::string log_path = dir.File("engine.log");
        const pid_t child = ::fork();
        if (child == 0) {
            struct rlimit r = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &r);
            std::string text;
            KorvaneCore engine;
            engine.log_hook = [&text](const wxString& t, bool) { text += std::string(t.utf8_str()); };
            const bool ok =
                engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), keep, cut, check, key);
            WriteFile(log_path, Bytes(text.begin(), text.end()));
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const Bytes text = ReadFile(log_path);
        log.assign(text.begin(), text.end());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

} // namespace

TEST_P(MultiPart, EveryPartIsRecognisedAndNoFrameIsOverwritten)
{
    const Case& c = GetParam();
    const Layout& layout = Layouts()[c.layout];
    std::string why;
    const std::string base = e2e::ClipPath(BaseClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    const std::map<int, long> source = CountPerStream(e2e::ProbePackets(base, false));
    ASSERT_EQ(source.size(), 2u);

    // The scan counts chunks, empty ones too; ffmpeg leaves empty ones out.
    const Bytes base_bytes = ReadFile(base);
    const avicheck::AviView base_view = avicheck::ReadView(base_bytes);
    const int chunks[2] = {avicheck::CountEntries(base_view, 0), avicheck::CountEntries(base_view, 1)};

    PartsLayout L;
    const Bytes input = BuildParts(base_bytes, layout.desc, &L);
    const size_t parts = L.riff_pos.size();
    ASSERT_EQ(parts, std::max<size_t>(1, layout.desc.frames_per_part.size()));
    const std::string in = dir.File("input.avi");
    WriteFile(in, input);
    const std::string in_copy = dir.File("source.avi");
    WriteFile(in_copy, input);

    const bool keep = c.mode == Mode::KeepCut || c.mode == Mode::KeepWhole || c.mode == Mode::Check;
    const bool cut = c.mode == Mode::KeepCut || c.mode == Mode::InPlaceCut;
    const bool check = c.mode == Mode::Check;
    const std::string out = keep ? dir.File("Korvane.input.avi") : in;
    // The result is never much larger than the input: a longer index and padding.
    ASSERT_TRUE(Fix(in, out, keep, cut, check, c.key_recovery, input.size() * 2 + 65536)) << log;

    // Nothing here is damage: every part is passed over as structure.
    const avicheck::Stats stats = avicheck::ParseStats(log);
    ASSERT_TRUE(stats.found) << log;
    EXPECT_EQ(stats.errors, 0) << log;
    EXPECT_EQ(log.find("Error detected at byte"), std::string::npos) << log;
    EXPECT_EQ(log.find("Index frames detected"), std::string::npos) << log;
    EXPECT_EQ(log.find("Info: Joined recording found at " + std::to_string(parts > 1 ? L.riff_pos[1] : 0)) !=
                  std::string::npos,
              layout.desc.joined)
        << log;
    EXPECT_EQ(stats.video, chunks[0]);
    EXPECT_EQ(stats.audio, chunks[1]);
    if (keep) {
        EXPECT_EQ(ReadFile(in), input) << "the input is only read";
    }
    if (check) {
        // Nothing a repair would change: parts, sizes and indexes are right,
        // except where a recording stopped before writing them.
        // A joined recording's headers count its first half only; parts
        // without any index are reached only by reading front to back.
        EXPECT_EQ(log.find("The file needs no repair.\n") != std::string::npos,
                  layout.desc.cut_off == CutOff::None && !layout.desc.joined &&
                      (layout.desc.index_chunks || layout.desc.idx1_between))
            << log;
        struct stat st;
        EXPECT_NE(::stat(out.c_str(), &st), 0) << "a check writes nothing";
        return;
    }

    // ffmpeg finds every packet of the source, and its demuxer has nothing to say.
    const Bytes result = ReadFile(out);
    EXPECT_EQ(CountPerStream(e2e::ProbePackets(out, false)), source);
    // Fetched by the indexes: without cutting, a joined recording keeps its own
    // idx1, so its frames are reached as in the input, by reading front to
    // back; the last part of a stopped recording gets standard indexes.
    const bool part_without_index = !cut && parts > 1 && layout.desc.joined;
    EXPECT_EQ(CountPerStream(e2e::ProbePackets(out, true)),
              part_without_index ? CountPerStream(e2e::ProbePackets(in_copy, true)) : source);
    const std::string decode = media::DecodeErrors(out);
    EXPECT_EQ(e2e::DemuxerErrors(decode), "") << decode.substr(0, 3000);

    // Every RIFF part is whole: the parts follow each other up to the end of
    // the file (the padding behind the last one included).
    const avicheck::AviView view = avicheck::ReadView(result);
    ASSERT_EQ(view.problem, "");
    size_t riff = 0;
    size_t result_parts = 0;
    while (riff + 12 <= result.size()) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(&result[riff]), 4), "RIFF") << "at " << riff;
        riff += 8 + U32At(result, riff + 4);
        ++result_parts;
    }
    EXPECT_EQ(riff, result.size());
    // Cutting joins the parts into one movi list; without cutting they stay.
    EXPECT_EQ(result_parts, cut ? 1u : parts);

    // The idx1 names the chunks it points at. Without cutting, the first part
    // of a file without an idx1 between its parts has no room for one.
    const bool room = cut || parts == 1 || layout.desc.idx1_between || layout.desc.joined;
    EXPECT_EQ(view.has_idx1, room);
    EXPECT_EQ(log.find("Warning: The index of the first RIFF part does not fit") == std::string::npos, room) << log;
    if (view.has_idx1) {
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
    }
    if (cut || parts == 1) {
        EXPECT_TRUE(view.has_idx1);
        EXPECT_EQ(view.index.size(), static_cast<size_t>(stats.total));
    }

    // The main header counts the video frames of the result's first part.
    size_t first_part_video = 0;
    for (size_t f : L.frame_pos)
        first_part_video += (cut || parts == 1 || f < L.riff_pos[1]) && result[f] == '0' && result[f + 1] == '0' &&
                                    result[f + 2] == 'd'
                                ? 1
                                : 0;
    EXPECT_EQ(view.avih_total_frames, cut ? static_cast<uint32_t>(stats.video) : first_part_video);

    // Super indexes stay where their index chunks still lead to the frames;
    // cutting moves the frames, and they become padding.
    for (size_t at : L.super_index_pos)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&result[at]), 4), cut ? "JUNK" : "indx") << at;

    // In place without cutting, every byte before the new index is the
    // input's own, apart from the header fields the repair corrects and the
    // indexes, where a part lacks its own.
    if (c.mode == Mode::InPlaceWhole) {
        std::set<size_t> fields;
        for (size_t f : L.header_fields)
            for (size_t i = 0; i < 4; ++i)
                fields.insert(f + i);
        for (size_t f : L.super_index_pos)
            for (size_t i = 0; i < 4; ++i)
                fields.insert(f + i);
        if (layout.desc.cut_off != CutOff::None) {
            for (const auto& chunk : L.index_chunks)
                for (size_t i = chunk.first; i < chunk.second; ++i)
                    fields.insert(i);
            // The padding ffmpeg keeps for the extended header becomes one.
            const char junk_odml[] = "JUNK";
            for (size_t at = 12; at + 12 < L.movi_start[0]; ++at) {
                if (std::equal(junk_odml, junk_odml + 4, input.begin() + static_cast<long>(at)) &&
                    std::equal(input.begin() + static_cast<long>(at + 8), input.begin() + static_cast<long>(at + 12),
                               "odml") &&
                    std::equal(result.begin() + static_cast<long>(at), result.begin() + static_cast<long>(at + 4),
                               "LIST")) {
                    for (size_t i = at; i < at + 8 + U32At(input, at + 4); ++i)
                        fields.insert(i);
                }
            }
        }
        const size_t index_from = view.has_idx1 ? view.movi_start + view.movi_size : result.size();
        const size_t index_to = parts > 1 ? L.riff_pos[1] : result.size();
        ASSERT_GE(result.size(), index_from);
        size_t changed = 0;
        for (size_t i = 0; i < std::min(input.size(), result.size()); ++i) {
            if ((i >= index_from && i < index_to) || fields.count(i))
                continue;
            if (result[i] != input[i] && changed++ < 5)
                ADD_FAILURE() << "byte " << i << " changed";
        }
        EXPECT_EQ(changed, 0u);
        for (size_t f : L.frame_pos)
            EXPECT_FALSE(f >= index_from && f < index_to) << "a frame under the new index at " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MultiPart, ::testing::ValuesIn(AllCases()), CaseName);

// A result whose sizes would pass what 32 bits hold: cutting, it ends with the
// last frame that fits; without cutting (frames stay where they are, the index
// cannot be made room for) nothing is written.
TEST(OutputLimit, EndsAtTheLastFrameThatFitsOrRefuses)
{
    AviLayout L;
    const Bytes input = BuildAvi(TypicalAvi(40, 5, 900, 300), &L);
    const uint64_t limit = input.size() - 6000;
    for (Mode m : {Mode::KeepCut, Mode::InPlaceCut, Mode::KeepWhole, Mode::InPlaceWhole, Mode::Check}) {
        SCOPED_TRACE(ModeName(m));
        media::TempDir dir;
        const std::string in = dir.File("input.avi");
        WriteFile(in, input);
        const bool keep = m == Mode::KeepCut || m == Mode::KeepWhole || m == Mode::Check;
        const bool cut = m == Mode::KeepCut || m == Mode::InPlaceCut;
        const std::string out = keep ? dir.File("Korvane.input.avi") : in;
        KorvaneCore engine;
        engine.output_limit = limit;
        std::string log;
        engine.log_hook = [&log](const wxString& t, bool) { log += std::string(t.utf8_str()); };
        const bool ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), keep, cut, m == Mode::Check, false);
        struct stat st;
        if (m == Mode::Check) {
            EXPECT_TRUE(ok) << log;
            EXPECT_EQ(ReadFile(in), input);
            continue;
        }
        if (!cut) {
            EXPECT_FALSE(ok);
            EXPECT_NE(log.find("Error: The repaired file would pass 4 GiB"), std::string::npos) << log;
            EXPECT_EQ(ReadFile(in), input) << "nothing is changed";
            if (keep) {
                EXPECT_NE(::stat(out.c_str(), &st), 0) << "no output";
            }
            continue;
        }
        ASSERT_TRUE(ok) << log;
        EXPECT_NE(log.find("Warning: The repaired file would pass 4 GiB: it ends with the frames before byte "),
                  std::string::npos)
            << log;
        const Bytes result = ReadFile(out);
        EXPECT_LE(result.size(), limit);
        EXPECT_EQ(U32At(result, 4) + 8ull, result.size());
        const avicheck::AviView view = avicheck::ReadView(result);
        ASSERT_EQ(view.problem, "");
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        const avicheck::Stats stats = avicheck::ParseStats(log);
        EXPECT_EQ(view.index.size(), static_cast<size_t>(stats.total));
        EXPECT_GT(stats.total, 40);
        EXPECT_LT(stats.total, 80);
        if (keep) {
            EXPECT_EQ(ReadFile(in), input);
        }
    }
}

// A super index whose index chunks name a frame the scan did not accept (it
// was damaged) no longer leads to the frames: without cutting, the standard
// indexes are rebuilt around the frames that stay, and the super indexes
// point at them.
TEST(SuperIndex, NamingADamagedFrameLeadsToRebuiltIndexes)
{
    std::string why;
    const std::string base = e2e::ClipPath(BaseClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    PartsLayout L;
    Bytes input = BuildParts(ReadFile(base), Parts({45, 45, 0}), &L);
    ASSERT_EQ(L.super_index_pos.size(), 2u);
    // A frame in the middle part is overwritten.
    const size_t victim = L.frame_pos[60];
    std::fill(input.begin() + static_cast<long>(victim), input.begin() + static_cast<long>(victim + 16), 0xEE);
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keep" : "in place");
        media::TempDir dir;
        const std::string in = dir.File("input.avi");
        WriteFile(in, input);
        const std::string out = keep ? dir.File("Korvane.input.avi") : in;
        KorvaneCore engine;
        std::string log;
        engine.log_hook = [&log](const wxString& t, bool) { log += std::string(t.utf8_str()); };
        ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), keep, false, false, false)) << log;
        EXPECT_EQ(avicheck::ParseStats(log).errors, 1) << log;
        const Bytes result = ReadFile(out);
        for (size_t at : L.super_index_pos)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&result[at]), 4), "indx");
        const std::string decode = media::DecodeErrors(out);
        EXPECT_EQ(e2e::DemuxerErrors(decode), "") << decode.substr(0, 3000);
        // Every intact frame is still found, also through the indexes.
        const std::map<int, long> source = CountPerStream(e2e::ProbePackets(base, false));
        for (bool by_index : {false, true}) {
            const std::map<int, long> found = CountPerStream(e2e::ProbePackets(out, by_index));
            EXPECT_GE(found.at(0) + found.at(1), source.at(0) + source.at(1) - 1) << by_index;
        }
    }
}

// ffmpeg writes empty audio chunks (where a stream loops) with no key flag in
// its idx1, a repair with one: an empty chunk holds nothing to start at, so a
// check does not count that as something to repair.
TEST(CheckOfEmptyChunks, TheirKeyFlagDoesNotMatter)
{
    AviDesc d = TypicalAvi(6, 3, 300, 100);
    d.frames[3].payload.clear(); // an empty audio chunk
    d.streams[0].length = 6;
    d.streams[1].length = 6;
    ASSERT_EQ(d.frames[3].id, "01wb");
    AviLayout L;
    Bytes bytes = BuildAvi(d, &L);
    for (size_t i = 0; i < d.frames.size(); ++i) {
        const size_t flags = L.idx1_pos + 8 + 16 * i + 4;
        const bool key = d.frames[i].id == "01wb" ? !d.frames[i].payload.empty() : (i / 2) % 3 == 0;
        for (int b = 0; b < 4; ++b)
            bytes[flags + b] = b == 0 && key ? 0x10 : 0;
    }
    media::TempDir dir;
    const std::string in = dir.File("input.avi");
    WriteFile(in, bytes);
    KorvaneCore engine;
    std::string log;
    engine.log_hook = [&log](const wxString& t, bool) { log += std::string(t.utf8_str()); };
    ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(dir.File("out.avi")), true, true, true, false));
    EXPECT_NE(log.find("The file needs no repair.\n"), std::string::npos) << log;
    // A key flag missing on a video frame that holds something still counts
    // (audio flags do not: GStreamer sets none).
    ASSERT_EQ(d.frames[0].id, "00dc");
    bytes[L.idx1_pos + 8 + 16 * 0 + 4] = 0;
    WriteFile(in, bytes);
    log.clear();
    ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(dir.File("out.avi")), true, true, true, false));
    EXPECT_NE(log.find("Warning: the idx1 index does not list the frames as they are.\n"), std::string::npos) << log;
}

// Without cutting, frames stay where they are: the new index goes where it
// overwrites none of them, whatever the header declares, and the sizes that do
// not fit are set from what the scan found.
TEST(DeclaredSizes, TheIndexNeverLandsOnAFrame)
{
    AviLayout L;
    const Bytes clean = BuildAvi(TypicalAvi(30, 5, 700, 200), &L);
    const size_t movi_size_at = L.movi_start - 4;
    auto with = [&](size_t at, uint32_t value) {
        Bytes b = clean;
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return b;
    };
    const uint32_t movi_size = U32At(clean, movi_size_at);
    const struct
    {
        const char* name;
        Bytes input;
    } cases[] = {
        {"movi size too small", with(movi_size_at, movi_size - 5000)},
        {"movi size 0", with(movi_size_at, 0)},
        {"movi size -1", with(movi_size_at, 0xFFFFFFFFu)},
        {"movi size past the end", with(movi_size_at, movi_size + 100000)},
        {"RIFF size -1", with(4, 0xFFFFFFFFu)},
        {"RIFF size 0x7FFFFFFF", with(4, 0x7FFFFFFFu)},
        {"RIFF size 0", with(4, 0)},
    };
    for (const auto& c : cases) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? ", keep" : ", in place"));
            media::TempDir dir;
            const std::string in = dir.File("input.avi");
            WriteFile(in, c.input);
            const std::string out = keep ? dir.File("Korvane.input.avi") : in;
            KorvaneCore engine;
            std::string log;
            engine.log_hook = [&log](const wxString& t, bool) { log += std::string(t.utf8_str()); };
            ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), keep, false, false, false)) << log;
            const Bytes result = ReadFile(out);
            EXPECT_LT(result.size(), clean.size() + 4096) << "no output of gigabytes";
            // Every frame is where it was, whole.
            for (size_t i = 0; i < L.frame_pos.size(); ++i) {
                const size_t at = L.frame_pos[i];
                const size_t n = 8 + U32At(clean, at + 4);
                ASSERT_LE(at + n, result.size());
                EXPECT_TRUE(std::equal(clean.begin() + static_cast<long>(at), clean.begin() + static_cast<long>(at + n),
                                       result.begin() + static_cast<long>(at)))
                    << "frame " << i;
            }
            const avicheck::AviView view = avicheck::ReadView(result);
            ASSERT_EQ(view.problem, "");
            ASSERT_TRUE(view.has_idx1);
            EXPECT_GE(view.movi_start + view.movi_size, L.frame_pos.back() + 8 + U32At(clean, L.frame_pos.back() + 4));
            EXPECT_EQ(avicheck::CheckIndex(result, view), "");
            EXPECT_EQ(view.index.size(), L.frame_pos.size());
            EXPECT_EQ(U32At(result, 4) + 8ull, result.size()) << "the RIFF chunk holds the file";
        }
    }
}

// Key-frame recovery waits for a key frame only where the damage may have
// taken a frame of the video: a part head wiped out between two parts costs no
// picture, a video frame's head does.
TEST(DamagedStretch, VideoWaitsForAKeyFrameOnlyWhereAFrameMayHaveBeenLost)
{
    std::string why;
    const std::string base = e2e::ClipPath(BaseClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    const std::map<int, long> source = CountPerStream(e2e::ProbePackets(base, false));
    PartsLayout L;
    const Bytes whole = BuildParts(ReadFile(base), Parts({45, 45, 0}), &L);
    ASSERT_EQ(L.riff_pos.size(), 3u);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&whole[L.riff_pos[1] + 12]), 4), "LIST");

    // The second video frame of the second part: no key frame (one every 12).
    size_t video_frame = 0;
    int seen = 0;
    for (size_t f : L.frame_pos) {
        if (f > L.riff_pos[1] && whole[f + 2] == 'd' && U32At(whole, f + 4) > 0 && ++seen == 2) {
            video_frame = f;
            break;
        }
    }
    ASSERT_NE(video_frame, 0u);

    struct Row
    {
        const char* name;
        size_t at;
        size_t length;
        bool key_recovery;
        long video_lost_at_least; // packets of the video the result lacks
        long video_lost_at_most;
    } rows[] = {
        {"part head, key recovery", L.riff_pos[1], 24, true, 0, 0},
        {"part head, all frames", L.riff_pos[1], 24, false, 0, 0},
        // The frame itself, then the others up to the next key frame.
        {"video frame head, key recovery", video_frame, 8, true, 2, 12},
        {"video frame head, all frames", video_frame, 8, false, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        media::TempDir dir;
        Bytes damaged = whole;
        std::fill(damaged.begin() + static_cast<long>(r.at), damaged.begin() + static_cast<long>(r.at + r.length), 0);
        const std::string in = dir.File("input.avi");
        const std::string out = dir.File("Korvane.input.avi");
        WriteFile(in, damaged);
        std::string log;
        const pid_t child = ::fork();
        if (child == 0) {
            const rlim_t limit = damaged.size() * 2 + 65536;
            struct rlimit lim = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            KorvaneCore engine;
            const bool ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), true, true, false,
                                       r.key_recovery);
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::map<int, long> got = CountPerStream(e2e::ProbePackets(out, false));
        EXPECT_EQ(got.at(1), source.at(1)) << "the sound never waits";
        const long lost = source.at(0) - got.at(0);
        EXPECT_GE(lost, r.video_lost_at_least);
        EXPECT_LE(lost, r.video_lost_at_most);
    }
}

namespace {

struct IndexedChunk
{
    std::string id;
    uint64_t pos; // of its head in the file
    uint32_t size;
    bool key;
};

// The entries of every standard index (ix##) of a file, walked part by part.
std::vector<IndexedChunk> StdIndexEntries(const Bytes& b)
{
    std::vector<IndexedChunk> entries;
    auto walk = [&](auto&& self, size_t from, size_t to) -> void {
        for (size_t at = from; at + 8 <= to;) {
            const std::string id(reinterpret_cast<const char*>(&b[at]), 4);
            const uint32_t size = U32At(b, at + 4);
            if (id == "RIFF" || id == "LIST") {
                self(self, at + 12, std::min<size_t>(to, at + 8 + size));
            } else if (id[0] == 'i' && id[1] == 'x' && size >= 24 && at + 8 + size <= b.size()) {
                const uint32_t count = U32At(b, at + 12);
                const std::string chunk_id(reinterpret_cast<const char*>(&b[at + 16]), 4);
                const uint64_t base = U32At(b, at + 20) | static_cast<uint64_t>(U32At(b, at + 24)) << 32;
                for (uint32_t i = 0; i < count && 32 + 8 * (i + 1) <= size + 8; ++i) {
                    const uint32_t offset = U32At(b, at + 32 + 8 * i);
                    const uint32_t length = U32At(b, at + 36 + 8 * i);
                    entries.push_back({chunk_id, base + offset - 8, length & 0x7FFFFFFFu, (length & 0x80000000u) == 0});
                }
            }
            at += 8 + size + (size & 1);
        }
    };
    walk(walk, 0, b.size());
    return entries;
}

} // namespace

// The empty video chunks a repair writes for lost frames (the frame a
// stretch took, the frames left out while the video waits for a key frame)
// repeat the picture before them: no index marks one as a key frame, so a
// player seeking by the index never starts at one.
TEST(EmptyFrames, AreNeverKeyFramesInAnyIndex)
{
    std::string why;
    const std::string base = e2e::ClipPath(BaseClip(), &why);
    if (base.empty())
        GTEST_SKIP() << why;
    PartsLayout L;
    Bytes damaged = BuildParts(ReadFile(base), Parts({45, 45, 0}), &L);
    ASSERT_EQ(L.riff_pos.size(), 3u);
    // In each of the first two parts, the head of its second video frame
    // (no key frame: one every 12) is wiped out.
    for (size_t part = 0; part < 2; ++part) {
        int seen = 0;
        for (size_t f : L.frame_pos) {
            if (f > L.riff_pos[part] && f < L.riff_pos[part + 1] && damaged[f + 2] == 'd' && U32At(damaged, f + 4) > 0 &&
                ++seen == 2) {
                std::fill(damaged.begin() + static_cast<long>(f), damaged.begin() + static_cast<long>(f + 8), 0);
                break;
            }
        }
        ASSERT_EQ(seen, 2);
    }

    for (bool parted : {false, true}) {
        for (bool key_recovery : {false, true}) {
            SCOPED_TRACE(std::string(parted ? "in parts" : "one part") + (key_recovery ? ", key recovery" : ""));
            media::TempDir dir;
            const std::string in = dir.File("input.avi");
            const std::string out = dir.File("Korvane.input.avi");
            WriteFile(in, damaged);
            const pid_t child = ::fork();
            if (child == 0) {
                const rlim_t limit = damaged.size() * 2 + 65536;
                struct rlimit lim = {limit, limit};
                ::setrlimit(RLIMIT_FSIZE, &lim);
                KorvaneCore engine;
                if (parted)
                    engine.odml_part_size = damaged.size() / 3;
                const bool ok =
                    engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), true, true, false, key_recovery);
                ::_exit(ok ? 0 : 1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            const Bytes result = ReadFile(out);

            // Every index entry of an empty video chunk: in the idx1, and in
            // the standard indexes of a result in parts.
            std::vector<IndexedChunk> entries;
            const avicheck::AviView view = avicheck::ReadView(result);
            ASSERT_EQ(view.problem, "");
            ASSERT_TRUE(view.has_idx1);
            ASSERT_EQ(avicheck::CheckIndex(result, view), "");
            for (const avicheck::IndexEntry& e : view.index)
                entries.push_back({e.id, view.movi_start + e.offset, e.size, (e.flags & 0x10) != 0});
            const std::vector<IndexedChunk> standard = StdIndexEntries(result);
            EXPECT_EQ(!standard.empty(), parted);
            entries.insert(entries.end(), standard.begin(), standard.end());
            size_t empty_in_idx1 = 0;
            size_t empty_in_ix = 0;
            for (size_t i = 0; i < entries.size(); ++i) {
                const IndexedChunk& e = entries[i];
                if (e.id.substr(0, 2) != "00" || e.id[2] != 'd' || e.size != 0)
                    continue;
                (i < view.index.size() ? empty_in_idx1 : empty_in_ix) += 1;
                ASSERT_LE(e.pos + 8, result.size());
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(&result[e.pos]), 4), e.id) << "at " << e.pos;
                EXPECT_EQ(U32At(result, e.pos + 4), 0u) << "at " << e.pos;
                EXPECT_FALSE(e.key) << (i < view.index.size() ? "idx1" : "ix##") << " entry of the empty frame at "
                                    << e.pos;
            }
            // One for each lost frame, and the frames up to the next key
            // frame; in parts the idx1 holds the first part's alone.
            const size_t per_damage = key_recovery ? 2 : 1;
            EXPECT_GE(empty_in_idx1, per_damage * (parted ? 1 : 2));
            EXPECT_GE(empty_in_ix, parted ? per_damage * 2 : 0);
        }
    }
}

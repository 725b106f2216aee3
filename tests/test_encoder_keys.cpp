// Key flags of the rebuilt index against ffprobe's packet flags, for every video
// encoder this machine's ffmpeg can put into AVI: a clean clip in cut and keep
// modes, the same clip without its idx1 (the rule alone decides), and the clip
// with one stretch cut out under key-frame recovery (playback must resume at a
// true key frame, and at the first one behind the damage).
#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AviBuilder.h"
#include "MediaTools.h"
#include "e2e/AviCheck.h"
#include "e2e/Clips.h"

using avitest::Bytes;

namespace {

// Every write of ffmpeg and of the program under test is bounded (1024-byte blocks).
const char* const kLimit = "ulimit -f 200000; ";

// What the key flag of a codec's frame is taken from.
enum class Signal {
    kBitstream, // a rule reads it from the frame's first bytes
    kAlways,    // intra-only: every frame
    kIndex,     // nothing in the bytes tells: the input's idx1, if it has the frame
};

struct EncoderCase
{
    const char* name;
    const char* encoder;
    const char* options; // B-frames where the encoder has them
    const char* size;
    Signal signal;
    // ffprobe's AVI reader marks every packet of these key, whatever the
    // index says; the encoder's own flags (the same stream in NUT) are the truth.
    bool reference_from_nut = false;
};

void PrintTo(const EncoderCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<EncoderCase>& Cases()
{
    static const std::vector<EncoderCase> cases = {
        {"mpeg4", "mpeg4", "-bf 2", "176x144", Signal::kBitstream},
        {"mpeg4_no_b", "mpeg4", "", "176x144", Signal::kBitstream},
        {"libxvid", "libxvid", "-bf 2", "176x144", Signal::kBitstream},
        {"msmpeg4v2", "msmpeg4v2", "", "176x144", Signal::kBitstream},
        {"msmpeg4v3", "msmpeg4", "", "176x144", Signal::kBitstream},
        {"wmv1", "wmv1", "", "176x144", Signal::kBitstream},
        {"wmv2", "wmv2", "", "176x144", Signal::kBitstream},
        {"libx264", "libx264", "-bf 2", "176x144", Signal::kBitstream},
        {"libx264_aud", "libx264", "-bf 3 -x264opts aud=1", "176x144", Signal::kBitstream},
        {"mpeg1video", "mpeg1video", "-bf 2", "176x144", Signal::kBitstream},
        {"mpeg2video", "mpeg2video", "-bf 2", "176x144", Signal::kBitstream},
        {"libvpx", "libvpx", "", "176x144", Signal::kBitstream},
        {"libvpx_vp9", "libvpx-vp9", "", "176x144", Signal::kBitstream},
        {"libaom_av1", "libaom-av1", "-cpu-used 8", "176x144", Signal::kBitstream},
        {"h263", "h263", "", "352x288", Signal::kBitstream, true},
        {"h263p", "h263p", "", "352x288", Signal::kBitstream, true},
        {"flv1", "flv", "", "176x144", Signal::kBitstream},
        {"svq1", "svq1", "", "176x144", Signal::kBitstream},
        {"cinepak", "cinepak", "", "176x144", Signal::kBitstream},
        {"zmbv", "zmbv", "", "176x144", Signal::kBitstream},
        {"libtheora", "libtheora", "", "176x144", Signal::kBitstream},
        {"ffv1", "ffv1", "", "176x144", Signal::kBitstream},
        {"ffv1_v3", "ffv1", "-level 3 -slices 4 -slicecrc 1", "176x144", Signal::kBitstream},
        {"snow", "snow", "", "176x144", Signal::kBitstream},
        {"mjpeg", "mjpeg", "", "176x144", Signal::kAlways},
        {"huffyuv", "huffyuv", "", "176x144", Signal::kAlways},
        {"ffvhuff", "ffvhuff", "", "176x144", Signal::kAlways},
        {"rawvideo", "rawvideo", "-pix_fmt yuv420p", "176x144", Signal::kAlways},
        {"utvideo", "utvideo", "", "176x144", Signal::kAlways},
        {"magicyuv", "magicyuv", "", "176x144", Signal::kAlways},
        {"png", "png", "", "176x144", Signal::kAlways},
        {"dvvideo", "dvvideo", "-pix_fmt yuv420p", "720x576", Signal::kAlways},
        {"asv1", "asv1", "", "176x144", Signal::kAlways},
        {"asv2", "asv2", "", "176x144", Signal::kAlways},
        {"jpegls", "jpegls", "", "176x144", Signal::kAlways},
        {"jpeg2000", "jpeg2000", "", "176x144", Signal::kAlways},
        {"cljr", "cljr", "", "176x144", Signal::kAlways},
        {"zlib", "zlib", "", "176x144", Signal::kAlways},
        {"prores", "prores", "", "176x144", Signal::kAlways},
        {"v210", "v210", "", "176x144", Signal::kAlways},
        {"r210", "r210", "", "176x144", Signal::kAlways},
        {"yuv4", "yuv4", "", "176x144", Signal::kAlways},
        {"speedhq", "speedhq", "", "176x144", Signal::kAlways},
        {"cfhd", "cfhd", "", "176x144", Signal::kAlways},
        {"hap", "hap", "", "176x144", Signal::kAlways},
        // A key frame is one without skipped blocks: only the whole frame tells.
        {"msvideo1", "msvideo1", "", "176x144", Signal::kIndex},
        // H.261 has no picture type at all.
        {"h261", "h261", "", "352x288", Signal::kIndex, true},
    };
    return cases;
}

std::string Korvane()
{
    return std::string(KORVANE_BUILD_DIR) + "/korvane";
}

struct Frame
{
    bool key = false;
};

// The non-empty video packets of a file as ffprobe reads them, in file order.
std::vector<Frame> VideoFrames(const std::string& path)
{
    std::vector<Frame> frames;
    for (const e2e::Packet& p : e2e::ProbePackets(path, false)) {
        if (p.stream == 0 && p.size > 0)
            frames.push_back({p.key});
    }
    return frames;
}

struct IndexedFrame
{
    Bytes payload;
    bool key = false;
};

// The non-empty video entries of a result's idx1, with the bytes they point at, in order.
std::vector<IndexedFrame> IndexFrames(const std::string& path, std::string* problem)
{
    const Bytes file = avitest::ReadFile(path);
    const avicheck::AviView view = avicheck::ReadView(file);
    *problem = avicheck::CheckIndex(file, view);
    std::vector<IndexedFrame> frames;
    if (!problem->empty())
        return frames;
    for (const avicheck::IndexEntry& e : view.index) {
        if (e.id.compare(0, 2, "00") == 0 && e.id[2] == 'd' && e.size > 0) {
            const auto at = file.begin() + static_cast<long>(view.movi_start + e.offset + 8);
            frames.push_back({Bytes(at, at + e.size), (e.flags & 0x10) != 0});
        }
    }
    return frames;
}

std::vector<bool> IndexFlags(const std::string& path, std::string* problem)
{
    std::vector<bool> flags;
    for (const IndexedFrame& f : IndexFrames(path, problem))
        flags.push_back(f.key);
    return flags;
}

// "#3(K) #7(-)": frames whose flag in `got` is not ffprobe's, ffprobe's flag in brackets.
std::string Differences(const std::vector<Frame>& want, const std::vector<bool>& got)
{
    std::string out;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        if (want[i].key != got[i] && out.size() < 160)
            out += " #" + std::to_string(i) + (want[i].key ? "(K)" : "(-)");
    }
    return out;
}

int Keys(const std::vector<Frame>& frames)
{
    int n = 0;
    for (const Frame& f : frames)
        n += f.key;
    return n;
}

class EncoderKeys : public ::testing::TestWithParam<EncoderCase>
{
protected:
    media::TempDir dir;

    int Repair(const std::string& args, const std::string& in, const std::string& outdir, std::string* log)
    {
        ::mkdir(outdir.c_str(), 0755);
        log->clear();
        return media::Run(std::string(kLimit) + media::Quote(Korvane()) + " -v " + args + " -i " +
                              media::Quote(in) + " -o " + media::Quote(outdir),
                          log, true);
    }
};

} // namespace

TEST_P(EncoderKeys, IndexFlagsAgreeWithFfprobe)
{
    const EncoderCase& c = GetParam();
    if (!media::HaveEncoder(c.encoder))
        GTEST_SKIP() << "this machine's ffmpeg has no " << c.encoder << " encoder";

    // One encode into NUT keeps the encoder's own flags; the AVI is the same stream.
    const std::string nut = dir.File("clip.nut");
    const std::string clip = dir.File("clip.avi");
    std::string log;
    const std::string encode = std::string(kLimit) + "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + c.size +
                               ":rate=25:duration=1.6 -c:v " + c.encoder + " -g 5 " + c.options + " -threads 1 -f nut " +
                               media::Quote(nut) + " && ffmpeg -nostdin -v error -y -i " + media::Quote(nut) +
                               " -c copy -f avi " + media::Quote(clip);
    if (media::Run(encode, &log, true) != 0)
        GTEST_SKIP() << "ffmpeg cannot write " << c.encoder << " into AVI here: " << log;

    std::vector<Frame> want = VideoFrames(clip);
    ASSERT_GE(want.size(), 38u);
    if (c.reference_from_nut) {
        const std::vector<Frame> own = VideoFrames(nut);
        ASSERT_EQ(own.size(), want.size());
        EXPECT_EQ(Keys(want), static_cast<int>(want.size())) << "ffprobe reads this codec's AVI flags now";
        want = own;
    }
    const int keys = Keys(want);
    if (c.signal != Signal::kAlways) {
        ASSERT_GE(keys, 2) << "the clip should hold several key frames";
        ASSERT_LT(keys, static_cast<int>(want.size())) << "and frames that are not key";
    }

    // Clean, with its idx1: cut and keep modes.
    std::string summary;
    for (const char* mode : {"-a", "-a -f"}) {
        SCOPED_TRACE(mode);
        const bool cut = mode[2] == 0;
        const std::string outdir = dir.File(cut ? "cut" : "keep");
        ASSERT_EQ(Repair(mode, clip, outdir, &log), 0) << log;
        std::string problem;
        const std::vector<bool> got = IndexFlags(outdir + "/Korvane.clip.avi", &problem);
        EXPECT_EQ(problem, "");
        ASSERT_EQ(got.size(), want.size());
        const std::string differ = Differences(want, got);
        EXPECT_EQ(differ, "") << "key flags differ from ffprobe's";
        summary += std::string(" ") + (cut ? "cut" : "keep") + (differ.empty() ? " agree" : " differ" + differ);
    }

    // Without its idx1 (a recording cut off before the index): the rule alone.
    {
        const Bytes bytes = avitest::ReadFile(clip);
        const avicheck::AviView view = avicheck::ReadView(bytes);
        ASSERT_TRUE(view.has_idx1);
        const std::string bare = dir.File("bare.avi");
        avitest::WriteFile(bare, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(view.movi_start + view.movi_size)));
        ASSERT_EQ(Repair("-a", bare, dir.File("bare"), &log), 0) << log;
        std::string problem;
        const std::vector<bool> got = IndexFlags(dir.File("bare") + "/Korvane.bare.avi", &problem);
        EXPECT_EQ(problem, "");
        ASSERT_EQ(got.size(), want.size());
        const std::string differ = Differences(want, got);
        if (c.signal == Signal::kIndex) {
            // Nothing to read: only the first frame is known to be key.
            EXPECT_TRUE(got[0]);
            for (size_t i = 1; i < got.size(); ++i)
                EXPECT_FALSE(got[i]) << "frame " << i << " is guessed key";
            summary += " no-idx1 first only";
        } else {
            EXPECT_EQ(differ, "") << "the rule's flags differ from ffprobe's";
            summary += differ.empty() ? " no-idx1 agree" : " no-idx1 differ" + differ;
        }
    }

    // One stretch cut out of the middle, key-frame recovery on (the default).
    {
        const Bytes bytes = avitest::ReadFile(clip);
        const avicheck::AviView view = avicheck::ReadView(bytes);
        const size_t from = view.movi_start + view.movi_size * 2 / 5;
        // An odd length: every chunk behind the stretch lies at an odd offset.
        const size_t length = std::max<size_t>(3000, view.movi_size / 10) | 1;
        Bytes broken(bytes.begin(), bytes.begin() + static_cast<long>(from));
        broken.insert(broken.end(), bytes.begin() + static_cast<long>(from + length), bytes.end());
        const std::string in = dir.File("cut.avi");
        avitest::WriteFile(in, broken);

        // Frames wholly before and wholly behind the stretch, by payload position.
        std::vector<e2e::Packet> source;
        for (const e2e::Packet& p : e2e::ProbePackets(clip, false)) {
            if (p.stream == 0 && p.size > 0)
                source.push_back(p);
        }
        ASSERT_EQ(source.size(), want.size());
        size_t last_before = 0; // the last frame the stretch leaves whole in front of it
        size_t first_behind = source.size();
        for (size_t i = 0; i < source.size(); ++i) {
            if (static_cast<size_t>(source[i].pos + source[i].size) <= from)
                last_before = i;
            if (first_behind == source.size() && static_cast<size_t>(source[i].pos) - 8 >= from + length)
                first_behind = i;
        }
        ASSERT_LT(first_behind, source.size());
        size_t first_key_behind = first_behind;
        while (first_key_behind < source.size() && !want[first_key_behind].key)
            ++first_key_behind;

        ASSERT_EQ(Repair("", in, dir.File("key"), &log), 0) << log;
        const std::string repaired = dir.File("key") + "/Korvane.cut.avi";
        std::string problem;
        const std::vector<IndexedFrame> got = IndexFrames(repaired, &problem);
        EXPECT_EQ(problem, "");
        // Each frame of the result found in the source, in order; a frame the
        // damage reached is in the result (its bytes are kept, the decoder
        // judges them) but not in the source.
        const size_t kDamaged = source.size();
        std::vector<size_t> at;
        std::string trail;
        size_t next = 0;
        for (const IndexedFrame& f : got) {
            size_t i = next;
            while (i < source.size() &&
                   !(static_cast<size_t>(source[i].size) == f.payload.size() &&
                     std::equal(f.payload.begin(), f.payload.end(), bytes.begin() + source[i].pos)))
                ++i;
            at.push_back(i);
            trail += " " + (i == kDamaged ? std::string("?") : std::to_string(i));
            if (i != kDamaged)
                next = i + 1;
        }
        SCOPED_TRACE("source frames in the result:" + trail + "; stretch cuts frames " +
                     std::to_string(last_before + 1) + ".." + std::to_string(first_behind - 1));
        ASSERT_GT(at.size(), last_before);
        for (size_t k = 0; k <= last_before; ++k)
            ASSERT_EQ(at[k], k) << "every frame in front of the damage is kept";
        size_t resumed = last_before + 1;
        while (resumed < at.size() && at[resumed] == kDamaged)
            ++resumed;
        ASSERT_LT(resumed, at.size()) << "the result goes on behind the damage\n" << log;
        const size_t frame = at[resumed];
        for (size_t k = 0; k < got.size(); ++k) {
            if (at[k] != kDamaged && (c.signal != Signal::kIndex || at[k] <= last_before)) {
                EXPECT_EQ(got[k].key, want[at[k]].key) << "key flag of source frame " << at[k];
            }
        }
        if (c.signal == Signal::kIndex) {
            // The rule cannot wait for what it cannot see: it says so and goes on
            // at the first whole frame.
            EXPECT_EQ(frame, first_behind) << log;
            EXPECT_NE(log.find("key frames cannot be told apart"), std::string::npos) << log;
            summary += " cut-out resumes at #" + std::to_string(frame) + " (next frame)";
        } else {
            EXPECT_TRUE(want[frame].key) << "playback resumes at frame " << frame << ", not a key frame\n" << log;
            EXPECT_EQ(frame, first_key_behind) << "a key frame behind the damage is passed over\n" << log;
            summary += " cut-out resumes at #" + std::to_string(frame) + (want[frame].key ? " (key)" : " (NOT key)");
        }
        // Nothing behind the resumption is lost.
        EXPECT_EQ(at.back(), source.size() - 1);
        EXPECT_EQ(at.size() - resumed, source.size() - frame);
    }

    const Bytes head = avitest::ReadFile(clip);
    std::cout << "[keys] " << std::left << std::setw(12) << c.name << " "
              << std::string(reinterpret_cast<const char*>(head.data() + 188), 4) << " ffprobe keys " << keys << "/"
              << want.size() << ":" << summary << "\n";
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderKeys, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EncoderCase>& info) { return std::string(info.param.name); });

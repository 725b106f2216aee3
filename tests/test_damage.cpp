// Damage real files meet. A bit flipped in one chunk's size field (a bad
// sector, a bad copy): the size then leads nowhere, and the frame with it must
// not take its neighbours along; built files with frames of every size, and
// ffmpeg's large JPEGs, 24-bit sound and two video streams, repaired in every
// mode. Pieces lost from a file whose key frames stand seconds apart: key-frame
// recovery keeps the streams ending together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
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

// Every write of the tools and of the program under test is bounded (1024-byte blocks).
const char* const kLimit = "ulimit -f 300000; ";

struct EngineMode
{
    const char* name;
    bool keep;
    bool cut;
};

const EngineMode kEngineModes[] = {
    {"keep, cut", true, true},
    {"keep, no cut", true, false},
    {"in place, cut", false, true},
    {"in place, no cut", false, false},
};

// The frames of a built file: small video and sound chunks around one frame
// of 1.5 MB, in that order.
AviDesc WithLargeFrame()
{
    AviDesc d = TypicalAvi(8, 4, 3000, 700);
    d.frames[6].payload = Mpeg4Payload(1500000, false, 0x77); // video frame 3
    return d;
}

} // namespace

// Whatever bit of the size flipped, with or without the input's own index to
// tell the size, the frame keeps its own bytes and every chunk around it stays.
TEST(FlippedSizeBit, BuiltFramesOfEverySizeAreAllKeptInEveryMode)
{
    media::TempDir dir;
    const AviDesc d = WithLargeFrame();
    const struct
    {
        const char* name;
        size_t chunk; // in the movi list
    } targets[] = {
        {"the large frame", 6},
        {"a sound chunk in front of it", 5},
        {"a small video frame behind it", 8},
    };
    for (bool idx1 : {true, false}) {
        AviDesc desc = d;
        desc.with_idx1 = idx1;
        AviLayout layout;
        const Bytes clean = BuildAvi(desc, &layout);
        for (const auto& t : targets) {
            for (int bit : {0, 1, 5, 12, 17, 20, 21, 24, 29}) {
                SCOPED_TRACE(std::string(t.name) + ", bit " + std::to_string(bit) + (idx1 ? "" : ", no idx1"));
                Bytes input = clean;
                const size_t field = layout.frame_pos[t.chunk] + 4;
                const uint32_t size = U32At(input, field) ^ (1u << bit);
                for (int i = 0; i < 4; ++i)
                    input[field + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
                for (const EngineMode& m : kEngineModes) {
                    for (bool key : {false, true}) {
                        SCOPED_TRACE(std::string(m.name) + (key ? ", key recovery" : ""));
                        const std::string in = dir.File("in.avi");
                        const std::string out = m.keep ? dir.File("out.avi") : in;
                        WriteFile(in, input);
                        ::unlink(dir.File("out.avi").c_str());
                        KorvaneCore engine;
                        std::string log;
                        engine.log_hook = [&log](const wxString& text, bool) { log += std::string(text.utf8_str()); };
                        bool ok;
                        {
                            struct rlimit saved;
                            ::getrlimit(RLIMIT_FSIZE, &saved);
                            struct rlimit bounded = saved;
                            bounded.rlim_cur = std::min<rlim_t>(4 * input.size(), saved.rlim_max);
                            ::setrlimit(RLIMIT_FSIZE, &bounded);
                            ok = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), m.keep, m.cut, false,
                                            key);
                            ::setrlimit(RLIMIT_FSIZE, &saved);
                        }
                        ASSERT_TRUE(ok) << log;
                        // The size one bit away leads on: the frame is taken whole, as no damage.
                        EXPECT_EQ(avicheck::ParseStats(log).errors, 0) << log.substr(0, 3000);
                        const Bytes result = ReadFile(out);
                        const avicheck::AviView view = avicheck::ReadView(result);
                        ASSERT_EQ(view.problem, "");
                        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
                        ASSERT_EQ(view.index.size(), desc.frames.size());
                        for (size_t i = 0; i < desc.frames.size(); ++i) {
                            const auto& e = view.index[i];
                            ASSERT_EQ(e.size, desc.frames[i].payload.size()) << "entry " << i;
                            const size_t at = view.movi_start + e.offset + 8;
                            ASSERT_LE(at + e.size, result.size());
                            EXPECT_TRUE(std::equal(desc.frames[i].payload.begin(), desc.frames[i].payload.end(),
                                                   result.begin() + static_cast<long>(at)))
                                << "payload of entry " << i;
                        }
                    }
                }
            }
        }
    }
}

namespace {

struct Pkt
{
    int stream;
    std::string hash;
};

// ffprobe's packets: stream and payload hash, in file order.
std::vector<Pkt> Packets(const std::string& path)
{
    std::string out;
    media::Run("ffprobe -v error -show_entries packet=stream_index,data_hash -show_data_hash MD5 -of csv=p=0 " +
                   media::Quote(path),
               &out);
    std::vector<Pkt> packets;
    size_t from = 0;
    for (size_t nl = out.find('\n'); nl != std::string::npos; from = nl + 1, nl = out.find('\n', from)) {
        const std::string line = out.substr(from, nl - from);
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
            packets.push_back({std::atoi(line.c_str()), line.substr(comma + 1)});
    }
    return packets;
}

// How many of `want` (stream and hash) are not among `have`.
int Missing(const std::vector<Pkt>& want, const std::vector<Pkt>& have)
{
    std::map<std::pair<int, std::string>, int> left;
    for (const Pkt& p : have)
        left[{p.stream, p.hash}] += 1;
    int missing = 0;
    for (const Pkt& p : want) {
        int& n = left[{p.stream, p.hash}];
        if (n > 0)
            --n;
        else
            ++missing;
    }
    return missing;
}

} // namespace

// Real files: a flipped size bit (with and without the file's idx1) and a
// zeroed 16 KiB stretch; every packet the damage left whole is kept.
TEST(FlippedSizeBit, RealFilesKeepEveryIntactPacketInEveryMode)
{
    media::TempDir dir;
    const struct
    {
        const char* name;
        const char* command; // writes OUT
        size_t chunk;        // the chunk (in the movi list) whose size takes the hit
    } sources[] = {
        {"MJPEG 1080p, frames of 1.5 MB",
         "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=10,noise=alls=60:allf=t -f lavfi -i "
         "sine=f=440:r=44100 -t 0.8 -c:v mjpeg -q:v 1 -pix_fmt yuvj420p -c:a pcm_s16le OUT",
         6},
        {"MPEG-4 with 24-bit sound",
         "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=440:r=48000 -t 3 "
         "-c:v mpeg4 -g 25 -bf 0 -c:a pcm_s24le OUT",
         41},
        {"two video streams",
         "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i mandelbrot=size=160x120:rate=25 "
         "-t 3 -map 0 -map 1 -c:v mpeg4 -g 25 -bf 0 OUT",
         40},
    };
    enum class Damage { kFlippedBit, kFlippedBitNoIdx1, kZeroed16K };
    const struct
    {
        const char* name;
        Damage damage;
        int bit;
    } damages[] = {
        {"bit 3 flipped", Damage::kFlippedBit, 3},
        {"bit 20 flipped, no idx1", Damage::kFlippedBitNoIdx1, 20},
        {"bit 9 flipped, no idx1", Damage::kFlippedBitNoIdx1, 9},
        {"bit 2 flipped, no idx1", Damage::kFlippedBitNoIdx1, 2},
        {"16 KiB zeroed", Damage::kZeroed16K, 0},
    };
    const struct
    {
        const char* args;
        bool in_place;
    } modes[] = {
        {"-a", false}, {"-f -a", false}, {"-w -a", true}, {"-w -f -a", true},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string clean = dir.File("clean.avi");
        std::string command = s.command;
        command.replace(command.find("OUT"), 3, media::Quote(clean));
        ASSERT_EQ(media::Run(std::string(kLimit) + command), 0);
        const Bytes bytes = ReadFile(clean);
        const avicheck::AviView clean_view = avicheck::ReadView(bytes);
        ASSERT_EQ(clean_view.problem, "");
        ASSERT_GT(clean_view.index.size(), s.chunk);
        const std::vector<Pkt> packets = Packets(clean);
        std::vector<media::Packet> placed = media::Probe(clean);
        ASSERT_EQ(placed.size(), packets.size());

        for (const auto& d : damages) {
            SCOPED_TRACE(d.name);
            Bytes broken = bytes;
            uint64_t from = 0;
            uint64_t to = 0;
            if (d.damage == Damage::kZeroed16K) {
                from = bytes.size() / 2 + 1;
                to = from + 16384;
                std::fill(broken.begin() + static_cast<long>(from), broken.begin() + static_cast<long>(to), 0);
            } else {
                const size_t field = clean_view.movi_start + clean_view.index[s.chunk].offset + 4;
                broken[field + static_cast<size_t>(d.bit / 8)] ^= static_cast<uint8_t>(1u << (d.bit % 8));
                if (d.damage == Damage::kFlippedBitNoIdx1)
                    broken.resize(clean_view.movi_start + clean_view.movi_size);
            }
            // The packets whose chunks, heads included, the damage left alone
            // (a flipped size bit leaves the payload whole).
            std::vector<Pkt> intact;
            for (size_t i = 0; i < packets.size(); ++i) {
                const uint64_t head = static_cast<uint64_t>(placed[i].pos) - 8;
                if (placed[i].size > 0 && (head + 8 + static_cast<uint64_t>(placed[i].size) <= from || head >= to))
                    intact.push_back(packets[i]);
            }
            const std::string in = dir.File("broken.avi");
            WriteFile(in, broken);
            for (const auto& m : modes) {
                SCOPED_TRACE(m.args);
                std::string result = dir.File("out/Korvane.broken.avi");
                std::string args = std::string(m.args) + " -i ";
                if (m.in_place) {
                    result = dir.File("inplace.avi");
                    WriteFile(result, broken);
                    args += media::Quote(result);
                } else {
                    ::mkdir(dir.File("out").c_str(), 0755);
                    std::remove(result.c_str());
                    args += media::Quote(in) + " -o " + media::Quote(dir.File("out"));
                }
                std::string log;
                ASSERT_EQ(media::Run(std::string(kLimit) + media::Quote(std::string(KORVANE_BUILD_DIR) + "/korvane") +
                                         " -v " + args,
                                     &log, true),
                          0)
                    << log;
                const Bytes out = ReadFile(result);
                const avicheck::AviView view = avicheck::ReadView(out);
                ASSERT_EQ(view.problem, "");
                EXPECT_EQ(avicheck::CheckIndex(out, view), "");
                EXPECT_EQ(Missing(intact, Packets(result)), 0) << log.substr(0, 3000);
            }
        }
        std::remove(clean.c_str());
    }
}

namespace {

// Where each stream of `out` ends against the source: the time shift of its
// last packet that the source has too (by payload), per stream.
std::map<int, double> EndShifts(const std::string& source, const std::string& out)
{
    auto timed = [](const std::string& path) {
        std::string text;
        media::Run("ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time,data_hash -show_data_hash "
                   "MD5 -of compact=p=0:nk=0 " + media::Quote(path),
                   &text);
        std::vector<std::pair<Pkt, double>> packets;
        size_t from = 0;
        for (size_t nl = text.find('\n'); nl != std::string::npos; from = nl + 1, nl = text.find('\n', from)) {
            std::map<std::string, std::string> f;
            const std::string line = text.substr(from, nl - from);
            for (size_t a = 0, b; a < line.size(); a = b + 1) {
                b = line.find('|', a);
                if (b == std::string::npos)
                    b = line.size();
                const std::string kv = line.substr(a, b - a);
                const size_t eq = kv.find('=');
                if (eq != std::string::npos)
                    f[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            const std::string t = f["pts_time"] != "N/A" ? f["pts_time"] : f["dts_time"];
            if (!f["stream_index"].empty() && t != "N/A" && !t.empty())
                packets.push_back({{std::atoi(f["stream_index"].c_str()), f["data_hash"]}, std::atof(t.c_str())});
        }
        return packets;
    };
    std::map<std::pair<int, std::string>, std::vector<double>> in_source;
    for (const auto& p : timed(source))
        in_source[{p.first.stream, p.first.hash}].push_back(p.second);
    std::map<int, double> shift;
    for (const auto& p : timed(out)) {
        std::vector<double>& times = in_source[{p.first.stream, p.first.hash}];
        if (!times.empty()) {
            shift[p.first.stream] = p.second - times.front();
            times.erase(times.begin());
        }
    }
    return shift;
}

} // namespace

// Key frames 5 s apart and pieces lost: the video frames left out while the
// repair waits for a key frame keep their places, and where no key frame
// comes before the end, the video goes on at the next frame; either way both
// streams end together.
TEST(SparseKeyFrames, KeyRecoveryKeepsTheStreamsEndingTogether)
{
    if (!media::HaveEncoder("libx264") || !media::HaveEncoder("libmp3lame"))
        GTEST_SKIP() << "this machine's ffmpeg has no libx264 or libmp3lame";
    media::TempDir dir;
    const std::string clean = dir.File("clean.avi");
    ASSERT_EQ(media::Run(std::string(kLimit) +
                         "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                         "sine=f=440:r=44100 -t 12 -c:v libx264 -g 125 -keyint_min 125 -sc_threshold 0 -bf 0 "
                         "-c:a libmp3lame -b:a 128k " +
                         media::Quote(clean)),
              0);
    const Bytes bytes = ReadFile(clean);
    const struct
    {
        const char* name;
        double at;     // fraction of the file
        size_t length; // bytes
        bool lost;     // the piece is gone (else zeroed)
    } damages[] = {
        {"a piece lost, a key frame behind", 0.3, 60000, true},
        {"a piece lost, no key frame behind", 0.9, 20000, true},
        {"16 KiB zeroed, a key frame behind", 0.5, 16384, false},
        {"16 KiB zeroed, no key frame behind", 0.92, 16384, false},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        Bytes broken = bytes;
        const size_t at = static_cast<size_t>(static_cast<double>(bytes.size()) * d.at);
        if (d.lost)
            broken.erase(broken.begin() + static_cast<long>(at), broken.begin() + static_cast<long>(at + d.length));
        else
            std::fill(broken.begin() + static_cast<long>(at), broken.begin() + static_cast<long>(at + d.length), 0);
        const std::string in = dir.File("broken.avi");
        WriteFile(in, broken);
        for (const char* args : {"", "-w"}) {
            SCOPED_TRACE(args);
            std::string result = dir.File("out/Korvane.broken.avi");
            std::string cmd = std::string(kLimit) + media::Quote(std::string(KORVANE_BUILD_DIR) + "/korvane") + " -v " +
                              args + " -i ";
            if (args[0] != 0) {
                result = dir.File("inplace.avi");
                WriteFile(result, broken);
                cmd += media::Quote(result);
            } else {
                ::mkdir(dir.File("out").c_str(), 0755);
                std::remove(result.c_str());
                cmd += media::Quote(in) + " -o " + media::Quote(dir.File("out"));
            }
            std::string log;
            ASSERT_EQ(media::Run(cmd, &log, true), 0) << log;
            const std::map<int, double> shift = EndShifts(clean, result);
            ASSERT_EQ(shift.size(), 2u) << log;
            EXPECT_LT(std::abs(shift.at(0) - shift.at(1)), 0.1) << "the streams end apart\n" << log;
        }
    }
}

// A last frame whose size leads to stray bytes, where the size one bit away
// would reach the idx1 behind them (a file whose movi size no longer fits,
// as after a piece cut out of it): its own size stands, and the stray bytes
// stay outside it.
TEST(FlippedSizeBit, AnIndexHeadOneBitAwayDoesNotOutweighAWholeFrame)
{
    media::TempDir dir;
    AviDesc d = TypicalAvi(6, 3, 700, 300);
    d.frames.push_back(FrameDesc{"00dc", Mpeg4Payload(51, false, 0x44)});
    AviLayout layout;
    const Bytes built = BuildAvi(d, &layout);
    // Four stray bytes between the last frame's pad byte and the idx1: 51 and
    // its pad byte end 4 bytes short of it, 55 (one bit away) reaches it.
    ASSERT_EQ(layout.frame_pos.back() + 8 + 52, layout.idx1_pos);
    Bytes input(built.begin(), built.begin() + static_cast<long>(layout.idx1_pos));
    for (uint8_t b : {0x09, 0x09, 0x09, 0x00})
        input.push_back(b);
    input.insert(input.end(), built.begin() + static_cast<long>(layout.idx1_pos), built.end());
    // The movi list and the file claim 4 bytes more, as the stray bytes were inside.
    auto grow = [&input](size_t field) {
        const uint32_t v = U32At(input, field) + 4;
        for (int i = 0; i < 4; ++i)
            input[field + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    grow(4);
    grow(layout.movi_start - 4);
    for (const EngineMode& m : kEngineModes) {
        SCOPED_TRACE(m.name);
        const std::string in = dir.File("in.avi");
        const std::string out = m.keep ? dir.File("out.avi") : in;
        WriteFile(in, input);
        ::unlink(dir.File("out.avi").c_str());
        KorvaneCore engine;
        std::string log;
        engine.log_hook = [&log](const wxString& text, bool) { log += std::string(text.utf8_str()); };
        ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), m.keep, m.cut, false, false)) << log;
        const Bytes result = ReadFile(out);
        const avicheck::AviView view = avicheck::ReadView(result);
        ASSERT_EQ(view.problem, "");
        EXPECT_EQ(avicheck::CheckIndex(result, view), "");
        ASSERT_EQ(view.index.size(), d.frames.size());
        EXPECT_EQ(view.index.back().size, 51u) << log;
    }
}

// A frame whose payload holds a frame head that leads on to a chunk, with
// damage right behind the frame itself: where the input's index names the
// frame's size and the chunks behind it stand where it says (also shifted, as
// behind a piece lost before), the frame keeps its size, the head inside stays
// payload, and every other frame the damage left is kept, in every mode.
TEST(FalseHeadInPayload, TheFrameTheIndexConfirmsKeepsItsSizeInEveryMode)
{
    media::TempDir dir;
    AviDesc d = TypicalAvi(8, 4, 700, 300);
    const size_t frame = 6;   // video frame 3
    const size_t behind = 7;  // the sound chunk right behind it, whose head the damage takes
    const size_t inner = 100; // where in the payload the false head stands
    AviLayout layout;
    BuildAvi(d, &layout);
    // The false head leads to the chunk behind the damaged one.
    const size_t false_head = layout.frame_pos[frame] + 8 + inner;
    const uint32_t false_size = static_cast<uint32_t>(layout.frame_pos[behind + 1] - false_head - 8);
    Bytes& payload = d.frames[frame].payload;
    std::memcpy(payload.data() + inner, "00dc", 4);
    for (int i = 0; i < 4; ++i)
        payload[inner + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(false_size >> (8 * i));
    const Bytes built = BuildAvi(d, &layout);
    auto chunk = [&built, &layout](size_t i) {
        const size_t at = layout.frame_pos[i];
        return Bytes(built.begin() + static_cast<long>(at), built.begin() + static_cast<long>(at + 8 + U32At(built, at + 4)));
    };
    const struct
    {
        const char* name;
        size_t lost_before; // bytes lost from the payload of frame 2, which moves the rest
    } cases[] = {{"nothing lost before", 0}, {"78 bytes lost before", 78}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = built;
        std::fill(input.begin() + static_cast<long>(layout.frame_pos[behind]),
                  input.begin() + static_cast<long>(layout.frame_pos[behind] + 32), 0);
        if (c.lost_before > 0) {
            const auto from = input.begin() + static_cast<long>(layout.frame_pos[2] + 200);
            input.erase(from, from + static_cast<long>(c.lost_before));
        }
        for (const EngineMode& m : kEngineModes) {
            SCOPED_TRACE(m.name);
            const std::string in = dir.File("in.avi");
            const std::string out = m.keep ? dir.File("out.avi") : in;
            WriteFile(in, input);
            ::unlink(dir.File("out.avi").c_str());
            KorvaneCore engine;
            std::string log;
            engine.log_hook = [&log](const wxString& text, bool) { log += std::string(text.utf8_str()); };
            ASSERT_TRUE(engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(out), m.keep, m.cut, false, false))
                << log;
            const Bytes result = ReadFile(out);
            const avicheck::AviView view = avicheck::ReadView(result);
            ASSERT_EQ(view.problem, "");
            EXPECT_EQ(avicheck::CheckIndex(result, view), "");
            std::vector<Bytes> indexed;
            for (const avicheck::IndexEntry& e : view.index) {
                const size_t at = static_cast<size_t>(view.movi_start + e.offset);
                indexed.emplace_back(result.begin() + static_cast<long>(at),
                                     result.begin() + static_cast<long>(at + 8 + e.size));
                EXPECT_NE(e.size, false_size) << "the head inside the payload was taken for a frame";
            }
            for (size_t i = 0; i < d.frames.size(); ++i) {
                if (i != behind && !(i == 2 && c.lost_before > 0)) {
                    EXPECT_NE(std::find(indexed.begin(), indexed.end(), chunk(i)), indexed.end())
                        << "frame " << i << " lost\n" << log;
                }
            }
        }
    }
}

// An idx1 entry of a lost sound chunk that claims about 2 GiB, where the next
// entry stands a chunk's length behind it: its stand-ins stand for what its
// place in the file held, not for what it claims. ffmpeg's PCM (timed by
// bytes: silence) and MP3 (timed by blocks: a chunk per block), repaired under
// a file-size limit of twice the input, which a stand-in of the claimed size
// exceeds a thousandfold.
TEST(ClaimedSizes, AnEntryOfALostChunkStandsForNoMoreThanItsPlaceHeld)
{
    const struct
    {
        const char* name;
        const char* codec;
    } sounds[] = {{"PCM", "pcm_s16le"}, {"MP3", "libmp3lame"}};
    media::TempDir dir;
    for (const auto& s : sounds) {
        SCOPED_TRACE(s.name);
        if (!media::HaveEncoder(s.codec))
            continue;
        const std::string clean = dir.File("clean.avi");
        ASSERT_EQ(media::Run(std::string(kLimit) +
                             "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                             "sine=f=440:r=44100 -t 4 -c:v mpeg4 -c:a " + s.codec + " " + media::Quote(clean)),
                  0);
        Bytes broken = ReadFile(clean);
        const avicheck::AviView view = avicheck::ReadView(broken);
        ASSERT_EQ(view.problem, "");
        ASSERT_TRUE(view.has_idx1);
        // The sound entry halfway through, found in the idx1 by its offset.
        std::vector<size_t> sound;
        for (size_t i = 0; i + 1 < view.index.size(); ++i) {
            if (view.index[i].id == "01wb")
                sound.push_back(i);
        }
        ASSERT_GT(sound.size(), 10u);
        const avicheck::IndexEntry& lost = view.index[sound[sound.size() / 2]];
        const size_t head = static_cast<size_t>(view.movi_start + lost.offset);
        size_t entry = broken.size() - 16;
        while (entry > head && !(std::memcmp(&broken[entry], "01wb", 4) == 0 && U32At(broken, entry + 8) == lost.offset))
            --entry;
        ASSERT_GT(entry, head);
        const uint32_t claimed = 0x7FFFFF00u;
        for (int i = 0; i < 4; ++i)
            broken[entry + 12 + static_cast<size_t>(i)] = static_cast<uint8_t>(claimed >> (8 * i));
        // Its head zeroed: the chunk is lost, its entry names it.
        std::fill(broken.begin() + static_cast<long>(head), broken.begin() + static_cast<long>(head + 8), 0);
        const std::string in = dir.File("broken.avi");
        WriteFile(in, broken);
        const std::string limit = "ulimit -f " + std::to_string(2 * broken.size() / 512) + "; ";
        for (const char* args : {"-a", ""}) {
            SCOPED_TRACE(args);
            const std::string out = dir.File("out.avi");
            std::remove(out.c_str());
            std::string log;
            ASSERT_EQ(media::Run(limit + media::Quote(std::string(KORVANE_BUILD_DIR) + "/korvane") + " -v " + args +
                                     " -i " + media::Quote(in) + " -o " + media::Quote(out),
                                 &log, true),
                      0)
                << log;
            const Bytes result = ReadFile(out);
            const avicheck::AviView got = avicheck::ReadView(result);
            ASSERT_EQ(got.problem, "");
            EXPECT_EQ(avicheck::CheckIndex(result, got), "");
            // What the chunk held comes back as stand-ins, and no more.
            uint64_t before = 0;
            uint64_t after = 0;
            for (const avicheck::IndexEntry& e : view.index)
                before += e.id == "01wb" ? e.size + 8 : 0;
            for (const avicheck::IndexEntry& e : got.index)
                after += e.id == "01wb" ? e.size + 8 : 0;
            EXPECT_LE(after, before + 2 * lost.size + 64) << log;
        }
    }
}

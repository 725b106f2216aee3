// Recordings stopped while they were written and downloads cut short, repaired
// without cutting, into a separate file (-f) and in place (-w -f): the chunk
// the end of the file cuts short keeps its bytes as padding, the new index
// goes behind the file's last byte, and no chunk of a movi list reaches into
// it. ffmpeg then reads exactly the frames the input holds whole, where they
// lie, and the result checks clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AviBuilder.h"
#include "MediaTools.h"
#include "e2e/AviCheck.h"
#include "e2e/Clips.h"

using avitest::Bytes;

namespace {

// Every write of the tools and of the program under test is bounded (512-byte blocks).
const char* const kLimit = "ulimit -f 100000; ";

std::string Korvane()
{
    return std::string(KORVANE_BUILD_DIR) + "/korvane";
}

bool Have(const std::string& program)
{
    return media::Run("command -v " + program + " >/dev/null 2>&1") == 0;
}

uint32_t U32(const Bytes& b, size_t pos)
{
    return avitest::U32At(b, pos);
}

void PutU32(Bytes& b, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[pos + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

bool IdIs(const Bytes& b, size_t pos, const char* id)
{
    return pos + 4 <= b.size() && std::memcmp(&b[pos], id, 4) == 0;
}

bool FrameId(const Bytes& b, size_t pos)
{
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    auto lower = [](uint8_t c) { return c >= 'a' && c <= 'z'; };
    return pos + 4 <= b.size() && digit(b[pos]) && digit(b[pos + 1]) && lower(b[pos + 2]) && lower(b[pos + 3]);
}

struct Chunk
{
    size_t pos = 0; // of its head
    std::string id;
    uint32_t size = 0;
    bool operator==(const Chunk& o) const { return pos == o.pos && id == o.id && size == o.size; }
};

std::ostream& operator<<(std::ostream& os, const Chunk& c)
{
    return os << c.id << "@" << c.pos << "+" << c.size;
}

// What a file holds, read front to back whatever its sizes say (a recording
// stopped while it was written leaves them 0 or -1): lists and RIFF parts are
// entered, chunks passed by their sizes, and the walk ends at the end of the
// file or at the chunk that end cuts short.
struct Held
{
    std::vector<Chunk> frames; // the frames it holds whole
    Chunk cut;                 // the chunk the end cuts short (size 0, id "" when none)
    bool head_cut = false;     // the end falls inside a chunk head
};

Held Read(const Bytes& b)
{
    Held h;
    size_t pos = 12;
    while (pos < b.size()) {
        if (b.size() - pos < 8) {
            h.head_cut = true;
            h.cut.pos = pos;
            break;
        }
        const uint32_t size = U32(b, pos + 4);
        if (IdIs(b, pos, "RIFF") || IdIs(b, pos, "LIST")) {
            if (b.size() - pos < 12) {
                h.head_cut = true;
                h.cut.pos = pos;
                break;
            }
            pos += 12;
            continue;
        }
        const std::string id(reinterpret_cast<const char*>(&b[pos]), 4);
        if (pos + 8 + static_cast<uint64_t>(size) > b.size()) {
            h.cut = {pos, id, size};
            break;
        }
        if (FrameId(b, pos))
            h.frames.push_back({pos, id, size});
        pos += 8 + size + (size & 1);
    }
    return h;
}

// The result as a player walking its chunks by their sizes sees it: RIFF
// parts one behind the other up to the end of the file, every chunk inside
// its list. `problem` names the first chunk that reaches past its parent.
struct Walked
{
    std::string problem;
    std::vector<Chunk> frames;
    std::vector<Chunk> padding; // JUNK inside movi lists
    size_t first_movi_end = 0;  // behind the first movi list
    size_t idx1 = 0;            // the first idx1 chunk's head (0: none)
};

void WalkList(const Bytes& b, size_t from, size_t end, bool in_movi, int depth, Walked& w)
{
    size_t pos = from;
    while (w.problem.empty() && pos < end) {
        if (end - pos < 8) {
            w.problem = std::to_string(end - pos) + " stray bytes at " + std::to_string(pos);
            return;
        }
        const uint32_t size = U32(b, pos + 4);
        const uint64_t chunk_end = pos + 8 + static_cast<uint64_t>(size);
        const std::string id(reinterpret_cast<const char*>(&b[pos]), 4);
        if (chunk_end > end) {
            w.problem = id + " at " + std::to_string(pos) + " reaches " + std::to_string(chunk_end - end) +
                        " bytes past the end of its parent at " + std::to_string(end);
            return;
        }
        if ((id == "RIFF" || id == "LIST") && size >= 4 && depth < 8) {
            const bool movi = IdIs(b, pos + 8, "movi");
            WalkList(b, pos + 12, static_cast<size_t>(chunk_end), in_movi || movi, depth + 1, w);
            if (movi && w.first_movi_end == 0)
                w.first_movi_end = static_cast<size_t>(chunk_end);
        } else if (in_movi && FrameId(b, pos)) {
            w.frames.push_back({pos, id, size});
        } else if (in_movi && id == "JUNK") {
            w.padding.push_back({pos, id, size});
        } else if (id == "idx1" && w.idx1 == 0) {
            w.idx1 = pos;
        }
        pos = static_cast<size_t>(chunk_end) + ((size & 1) != 0 && chunk_end < end ? 1 : 0);
    }
}

Walked Walk(const Bytes& b)
{
    Walked w;
    size_t pos = 0;
    while (w.problem.empty() && pos < b.size()) {
        if (b.size() - pos < 12 || !IdIs(b, pos, "RIFF")) {
            w.problem = "no RIFF part at " + std::to_string(pos);
            break;
        }
        const uint64_t end = pos + 8 + static_cast<uint64_t>(U32(b, pos + 4));
        if (end > b.size()) {
            w.problem = "the RIFF part at " + std::to_string(pos) + " reaches past the end of the file";
            break;
        }
        WalkList(b, pos + 12, static_cast<size_t>(end), false, 1, w);
        pos = static_cast<size_t>(end);
    }
    return w;
}

struct Packet
{
    int stream;
    long long pos; // of the payload
    long size;
    bool operator==(const Packet& o) const { return stream == o.stream && pos == o.pos && size == o.size; }
};

std::ostream& operator<<(std::ostream& os, const Packet& p)
{
    return os << p.stream << ":" << p.pos << "+" << p.size;
}

// The packets ffmpeg reads front to back, by chunk (it hands out a long PCM
// chunk in pieces), and those the frames are (it leaves empty chunks out).
std::vector<Packet> Packets(const std::string& path)
{
    std::vector<Packet> out;
    for (const e2e::Packet& p : e2e::ProbePackets(path, false)) {
        if (!out.empty() && out.back().stream == p.stream && out.back().pos + out.back().size == p.pos)
            out.back().size += p.size;
        else
            out.push_back({p.stream, p.pos, p.size});
    }
    return out;
}

std::vector<Packet> PacketsOf(const std::vector<Chunk>& frames)
{
    std::vector<Packet> out;
    for (const Chunk& c : frames) {
        if (c.size > 0)
            out.push_back({(c.id[0] - '0') * 10 + (c.id[1] - '0'), static_cast<long long>(c.pos) + 8,
                           static_cast<long>(c.size)});
    }
    return out;
}

bool Same(const Bytes& a, const Bytes& b, size_t from, size_t to)
{
    return to <= a.size() && to <= b.size() && std::equal(a.begin() + static_cast<long>(from),
                                                          a.begin() + static_cast<long>(to),
                                                          b.begin() + static_cast<long>(from));
}

struct Mode
{
    const char* name;
    const char* args;
    bool in_place;
};
const Mode kModes[] = {{"-f", "-f", false}, {"-w -f", "-w -f", true}};

// Repairs `input` in the mode; the result, or "" (and the log) when that failed.
std::string Repair(const media::TempDir& dir, const Bytes& input, const Mode& m, std::string* log)
{
    const std::string in = dir.File("cut.avi");
    avitest::WriteFile(in, input);
    std::string cmd = std::string(kLimit) + media::Quote(Korvane()) + " -v " + m.args + " -i " + media::Quote(in);
    std::string result = in;
    if (!m.in_place) {
        result = dir.File("repaired.avi");
        std::remove(result.c_str());
        cmd += " -o " + media::Quote(result);
    }
    return media::Run(cmd, log, true) == 0 ? result : "";
}

int Check(const std::string& path, std::string* log)
{
    return media::Run(std::string(kLimit) + media::Quote(Korvane()) + " -c -i " + media::Quote(path), log, true);
}

// Everything a repair without cutting owes a cut-off input. `decodes`: the
// frames are real ones, which ffmpeg decodes without a word.
void ExpectMended(const media::TempDir& dir, const Bytes& input, bool decodes)
{
    const Held held = Read(input);
    ASSERT_FALSE(held.frames.empty());
    // A chunk with bytes behind its head that the end cut short: they stay, as padding.
    const bool cut_payload = !held.head_cut && !held.cut.id.empty() && held.cut.id != "idx1";
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        std::string log;
        const std::string out = Repair(dir, input, m, &log);
        ASSERT_NE(out, "") << log;
        const Bytes result = avitest::ReadFile(out);
        if (!m.in_place) {
            EXPECT_TRUE(avitest::ReadFile(dir.File("cut.avi")) == input) << "the input is only read";
        }

        // No chunk reaches past its list, nor into the new index.
        const Walked w = Walk(result);
        ASSERT_EQ(w.problem, "") << log;
        EXPECT_EQ(w.frames, held.frames) << "the frames held whole, each where it was";
        for (const Chunk& f : held.frames)
            ASSERT_TRUE(Same(input, result, f.pos, f.pos + 8 + f.size)) << "frame " << f << " changed";
        if (cut_payload) {
            // Indexes appended behind the file's last byte may follow it.
            const auto junk = std::find_if(w.padding.begin(), w.padding.end(),
                                           [&](const Chunk& p) { return p.pos == held.cut.pos; });
            ASSERT_NE(junk, w.padding.end()) << "the chunk cut short becomes padding";
            EXPECT_EQ(junk->size, input.size() - held.cut.pos - 8) << "the bytes the chunk has";
            EXPECT_TRUE(Same(input, result, held.cut.pos + 8, input.size())) << "and they stay as they were";
        }
        if (w.idx1 != 0 && held.frames.back().pos < w.first_movi_end) {
            // The first part's index follows its movi list, behind the last byte
            // of the input that holds anything of a chunk.
            EXPECT_EQ(w.idx1, w.first_movi_end);
            if (cut_payload && w.first_movi_end > held.cut.pos) {
                EXPECT_GE(w.idx1, input.size()) << "the index lies behind the input's last byte";
            }
        }

        // ffmpeg reads exactly those frames, and has nothing to say.
        EXPECT_EQ(Packets(out), PacketsOf(held.frames));
        const std::string decode = media::DecodeErrors(out);
        EXPECT_EQ(decodes ? decode : e2e::DemuxerErrors(decode), "");
        if (Have("gst-launch-1.0")) {
            EXPECT_EQ(media::Run("timeout 60 gst-launch-1.0 -q filesrc location=" + media::Quote(out) +
                                 " ! avidemux ! fakesink >/dev/null 2>&1"),
                      0)
                << "GStreamer opens it";
        }
        std::string check;
        EXPECT_EQ(Check(out, &check), 0) << "the result checks clean\n" << check << "\nrepair:\n" << log;
    }
}

// The sizes and counts a recorder fills in only when it closes the file, as
// one stopped before then leaves them (ffmpeg: -1 and 0).
void AsStopped(Bytes& b, uint32_t size)
{
    PutU32(b, 4, size);
    for (size_t pos = 12; pos + 12 <= b.size();) {
        if (IdIs(b, pos, "LIST") && IdIs(b, pos + 8, "movi")) {
            PutU32(b, pos + 4, size);
            break;
        }
        if (IdIs(b, pos, "LIST")) {
            pos += 12;
            continue;
        }
        if (IdIs(b, pos, "avih"))
            PutU32(b, pos + 8 + 16, 0);
        if (IdIs(b, pos, "strh"))
            PutU32(b, pos + 8 + 32, 0);
        if (IdIs(b, pos, "dmlh"))
            PutU32(b, pos + 8, 0);
        const uint32_t s = U32(b, pos + 4);
        pos += 8 + s + (s & 1);
    }
}

// Where a cut falls, in a whole file.
enum class Cut { kVideoPayload, kAudioPayload, kChunkHead, kIndex };

const char* CutName(Cut c)
{
    switch (c) {
    case Cut::kVideoPayload: return "inside a video frame";
    case Cut::kAudioPayload: return "inside an audio chunk";
    case Cut::kChunkHead: return "inside a chunk head";
    case Cut::kIndex: return "inside the idx1";
    }
    return "";
}

// The length of the file cut at such a place, behind 60 % of its frames; 0 when it has none.
size_t CutAt(const Bytes& whole, Cut c)
{
    const Held h = Read(whole);
    const size_t from = h.frames.size() * 6 / 10;
    // Behind that, or before it where sound comes in few long chunks (mencoder's PCM).
    const size_t n = h.frames.size();
    for (size_t k = 0; k < n - n / 3; ++k) {
        const Chunk& f = h.frames[from + k < n ? from + k : from + k - n + n / 3];
        if (c == Cut::kChunkHead)
            return f.pos + 5;
        const bool video = f.id[2] == 'd';
        if (f.size >= 64 && ((c == Cut::kVideoPayload && video) || (c == Cut::kAudioPayload && !video))) {
            // An odd number of bytes of the one, an even number of the other.
            return f.pos + 8 + (video ? ((f.size / 2) | 1) : ((f.size / 2) & ~1u));
        }
    }
    if (c == Cut::kIndex) {
        for (size_t pos = h.frames.back().pos; pos + 8 < whole.size(); ++pos)
            if (IdIs(whole, pos, "idx1"))
                return pos + 8 + 16 * 7 + 5;
    }
    return 0;
}

struct Writer
{
    const char* name;
    const char* program;  // needed on the machine
    const char* encoders; // ffmpeg's encoders it needs, space-separated
    const char* command;  // makes OUT (from SRC, a raw clip, where it needs one)
};

void PrintTo(const Writer& w, std::ostream* os)
{
    *os << w.name;
}

const Writer kWriters[] = {
    {"ffmpeg_mjpeg_pcm", "ffmpeg", "mjpeg pcm_s16le",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
     "sine=f=440:r=44100:d=2 -c:v mjpeg -q:v 5 -c:a pcm_s16le OUT"},
    {"ffmpeg_mpeg4_mp3", "ffmpeg", "mpeg4 libmp3lame",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
     "sine=f=440:r=44100:d=2 -c:v mpeg4 -vtag XVID -g 12 -bf 0 -threads 1 -c:a libmp3lame OUT"},
    {"ffmpeg_h264_mp3", "ffmpeg", "libx264 libmp3lame",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
     "sine=f=440:r=44100:d=2 -c:v libx264 -preset veryfast -g 25 -bf 2 -c:a libmp3lame OUT"},
    {"ffmpeg_raw_pcm", "ffmpeg", "rawvideo pcm_s16le",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
     "sine=f=440:r=44100:d=2 -c:v rawvideo -pix_fmt yuv420p -c:a pcm_s16le OUT"},
    {"mencoder_mpeg4_pcm", "mencoder", "rawvideo pcm_s16le",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
     "sine=f=440:r=44100:d=2 -c:v rawvideo -pix_fmt yuv420p -c:a pcm_s16le -f nut SRC && "
     "mencoder -really-quiet SRC -o OUT -ovc lavc -lavcopts vcodec=mpeg4:keyint=25 -oac pcm"},
};

class CutOffRecording : public ::testing::TestWithParam<Writer>
{
protected:
    media::TempDir dir;

    // The writer's whole file; empty (and *why) when it cannot be made here.
    Bytes Make(std::string* why)
    {
        const Writer& w = GetParam();
        if (!Have(w.program)) {
            *why = std::string(w.program) + " is not installed";
            return Bytes();
        }
        std::istringstream encoders(w.encoders);
        for (std::string e; encoders >> e;) {
            if (!media::HaveEncoder(e)) {
                *why = "ffmpeg has no encoder " + e;
                return Bytes();
            }
        }
        std::string cmd = w.command;
        const std::string out = dir.File("whole.avi");
        for (const auto& r : {std::make_pair(std::string("SRC"), dir.File("src.nut")), std::make_pair(std::string("OUT"), out)}) {
            for (size_t at = cmd.find(r.first); at != std::string::npos; at = cmd.find(r.first, at + 1))
                cmd.replace(at, r.first.size(), media::Quote(r.second));
        }
        std::string log;
        if (media::Run(std::string(kLimit) + cmd, &log, true) != 0) {
            *why = "the writer failed: " + log;
            return Bytes();
        }
        return avitest::ReadFile(out);
    }
};

} // namespace

TEST_P(CutOffRecording, KeepsTheFramesItHoldsWholeAndPlays)
{
    std::string why;
    const Bytes whole = Make(&why);
    if (whole.empty())
        GTEST_SKIP() << why;
    for (Cut c : {Cut::kVideoPayload, Cut::kAudioPayload, Cut::kChunkHead, Cut::kIndex}) {
        // A download cut short keeps the sizes its writer wrote; a recording
        // stopped while it was written has none yet, and no index.
        for (bool stopped : {false, true}) {
            if (stopped && c == Cut::kIndex)
                continue;
            SCOPED_TRACE(std::string(CutName(c)) + (stopped ? ", a stopped recording" : ", a download"));
            const size_t at = CutAt(whole, c);
            ASSERT_GT(at, 0u);
            Bytes input(whole.begin(), whole.begin() + static_cast<long>(at));
            if (stopped)
                AsStopped(input, 0xFFFFFFFFu);
            ExpectMended(dir, input, true);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, CutOffRecording, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

// A real recording: ffmpeg killed while it writes.
TEST(CutOffRecordings, FfmpegKilledWhileItWrites)
{
    if (!media::HaveEncoder("mjpeg"))
        GTEST_SKIP() << "ffmpeg has no encoder mjpeg";
    media::TempDir dir;
    const std::string out = dir.File("killed.avi");
    // The source has no end; the recorder is killed once it has written some
    // 600 kB (its file-size limit ends it, should the kill not come).
    const std::string record =
        std::string(kLimit) + "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                              "sine=f=440:r=44100 -c:v mjpeg -q:v 3 -c:a pcm_s16le " +
        media::Quote(out) + " & p=$!; while kill -0 $p 2>/dev/null && [ $(stat -c %s " + media::Quote(out) +
        " 2>/dev/null || echo 0) -lt 600000 ]; do sleep 0.02; done; kill -9 $p 2>/dev/null; wait $p; true";
    ASSERT_EQ(media::Run(record), 0);
    const Bytes input = avitest::ReadFile(out);
    ASSERT_GE(input.size(), 600000u);
    EXPECT_EQ(U32(input, 4), 0xFFFFFFFFu) << "ffmpeg did not close the file";
    ExpectMended(dir, input, true);
}

// Layouts made here: uncompressed video, LIST rec groups, JUNK behind every
// chunk, a last chunk without its pad byte; stopped with sizes of 0 and -1.
TEST(CutOffRecordings, HandMadeLayouts)
{
    using avitest::AviDesc;
    using avitest::FrameDesc;
    auto raw = [] {
        AviDesc d;
        avitest::StreamDesc v;
        v.handler = "DIB ";
        v.compression = std::string("\0\0\0\0", 4);
        avitest::StreamDesc a;
        a.fcc_type = "auds";
        a.handler = std::string("\0\0\0\0", 4);
        a.rate = 8000;
        a.sample_size = 2;
        d.streams = {v, a};
        for (int i = 0; i < 40; ++i) {
            d.frames.push_back({"00db", Bytes(160 * 120 * 3, static_cast<uint8_t>(i)), -1});
            d.frames.push_back({"01wb", avitest::AudioPayload(640), -1});
        }
        d.total_frames = 40;
        return d;
    };
    auto with = [](AviDesc d, void (*change)(AviDesc&)) {
        change(d);
        return d;
    };
    auto junk_behind_every_chunk = [](AviDesc& d) {
        std::vector<FrameDesc> f;
        for (const FrameDesc& x : d.frames) {
            f.push_back(x);
            f.push_back({"JUNK", Bytes(301, 0), -1});
        }
        d.frames = f;
        d.with_idx1 = false;
    };
    auto rec_lists = [](AviDesc& d) { d.rec_lists = true; };
    // PCM sound, whose chunks ffmpeg hands out as they are.
    auto pcm = [](AviDesc d) {
        d.streams[1].sample_size = 2;
        return d;
    };
    constexpr long kMiddle = -1;
    constexpr long kBehind = -2;
    struct Case
    {
        const char* name;
        AviDesc desc;
        const char* chunk; // the cut falls in the first chunk of this id behind 70 % of the file
        long offset;       // this many bytes behind its head; kMiddle, kBehind: of its payload
        uint32_t sizes;    // RIFF and movi sizes as the recorder left them (1: as written)
        bool odd = false;  // the chunk is one of odd size
    } cases[] = {
        {"raw video, stopped with sizes of -1", raw(), "00db", kMiddle, 0xFFFFFFFFu},
        {"raw video, stopped with sizes of 0", raw(), "00db", kMiddle, 0},
        {"raw video, cut in an audio chunk", raw(), "01wb", 8 + 301, 1},
        {"LIST rec groups", with(pcm(avitest::TypicalAvi(60, 10, 1201, 400)), rec_lists), "00dc", kMiddle, 0xFFFFFFFFu},
        {"LIST rec groups, cut right behind a list head", with(pcm(avitest::TypicalAvi(60, 10, 1201, 400)), rec_lists),
         "00dc", 0, 1},
        {"JUNK behind every chunk, cut in a JUNK", with(pcm(avitest::TypicalAvi(60, 10, 1200, 400)), junk_behind_every_chunk),
         "JUNK", 8 + 100, 0},
        {"a last chunk of odd size without its pad byte", pcm(avitest::TypicalAvi(60, 10, 1200, 400)), "00dc", kBehind, 1,
         true},
        {"cut right behind a whole chunk", pcm(avitest::TypicalAvi(60, 10, 1200, 400)), "00dc", kBehind, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::TempDir dir;
        avitest::AviLayout L;
        const Bytes whole = avitest::BuildAvi(c.desc, &L);
        size_t head = 0;
        for (size_t pos : L.frame_pos) {
            if (pos >= whole.size() * 7 / 10 && IdIs(whole, pos, c.chunk) && (!c.odd || (U32(whole, pos + 4) & 1) != 0)) {
                head = pos;
                break;
            }
        }
        ASSERT_GT(head, 0u);
        const uint32_t size = U32(whole, head + 4);
        const size_t at = c.offset == kMiddle   ? head + 8 + size / 2
                          : c.offset == kBehind ? head + 8 + size
                                                : head + static_cast<size_t>(c.offset);
        ASSERT_LT(at, whole.size());
        Bytes input(whole.begin(), whole.begin() + static_cast<long>(at));
        if (c.sizes != 1)
            AsStopped(input, c.sizes);
        ExpectMended(dir, input, false);
    }
}

// Another file's chunks behind the index, at odd offsets (a copy that went on
// into foreign bytes), the last one cut short by the end: the chunk keeps its
// bytes as padding without a pad byte over the new index, and every entry of
// the index names a chunk of its id and size.
TEST(CutOffRecordings, AForeignTailAtOddOffsets)
{
    const Bytes own = avitest::BuildAvi(avitest::TypicalAvi(30, 10, 1200, 400));
    avitest::AviLayout foreign_layout;
    const Bytes foreign = avitest::BuildAvi(avitest::TypicalAvi(20, 5, 1001, 301), &foreign_layout);
    for (size_t cut_in : {size_t{10}, size_t{11}}) {
        SCOPED_TRACE("cut in foreign chunk " + std::to_string(cut_in));
        Bytes input = own;
        input.push_back(0x55); // the tail begins at an odd offset
        const size_t from = foreign_layout.frame_pos[0];
        const size_t to = foreign_layout.frame_pos[cut_in] + 8 + U32(foreign, foreign_layout.frame_pos[cut_in] + 4) / 2;
        input.insert(input.end(), foreign.begin() + static_cast<long>(from), foreign.begin() + static_cast<long>(to));
        for (const Mode& m : kModes) {
            SCOPED_TRACE(m.name);
            media::TempDir dir;
            std::string log;
            const std::string out = Repair(dir, input, m, &log);
            ASSERT_NE(out, "") << log;
            const Bytes result = avitest::ReadFile(out);
            const avicheck::AviView view = avicheck::ReadView(result);
            ASSERT_EQ(view.problem, "") << log;
            ASSERT_TRUE(view.has_idx1) << log;
            // Every entry names a chunk of its id and size, at even offsets or
            // (the foreign chunks) odd ones.
            for (size_t i = 0; i < view.index.size(); ++i) {
                const auto& e = view.index[i];
                const size_t at = view.movi_start + e.offset;
                ASSERT_LE(at + 8 + e.size, result.size()) << "entry " << i;
                EXPECT_TRUE(IdIs(result, at, e.id.c_str()) && U32(result, at + 4) == e.size) << "entry " << i;
            }
            // The file's own 60 chunks and the foreign ones that are whole.
            EXPECT_EQ(view.index.size(), 60u + cut_in) << log;
        }
    }
}

// A file of several RIFF parts (as ffmpeg writes past its part size) cut off
// in its last part, with the sizes as written or as a stopped recorder left them.
TEST(CutOffRecordings, FilesOfSeveralParts)
{
    if (!media::HaveEncoder("mpeg4"))
        GTEST_SKIP() << "ffmpeg has no encoder mpeg4";
    media::TempDir dir;
    const std::string clip = dir.File("clip.avi");
    ASSERT_EQ(media::Run(std::string(kLimit) +
                         "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=3 -f lavfi "
                         "-i sine=f=440:r=44100:d=3 -c:v mpeg4 -vtag XVID -g 12 -bf 0 -threads 1 -c:a pcm_s16le " +
                         media::Quote(clip)),
              0);
    for (avitest::CutOff stopped : {avitest::CutOff::None, avitest::CutOff::MinusOne, avitest::CutOff::Zero}) {
        for (Cut c : {Cut::kVideoPayload, Cut::kAudioPayload, Cut::kChunkHead}) {
            SCOPED_TRACE(std::string(CutName(c)) + ", sizes " +
                         (stopped == avitest::CutOff::None ? "as written"
                          : stopped == avitest::CutOff::Zero ? "0"
                                                              : "-1"));
            avitest::PartsDesc desc;
            desc.frames_per_part = {50, 50, 0};
            desc.cut_off = stopped;
            avitest::PartsLayout L;
            const Bytes whole = avitest::BuildParts(avitest::ReadFile(clip), desc, &L);
            ASSERT_EQ(L.riff_pos.size(), 3u);
            const size_t at = CutAt(whole, c);
            ASSERT_GT(at, L.movi_start[2]) << "the cut falls in the last part";
            ExpectMended(dir, Bytes(whole.begin(), whole.begin() + static_cast<long>(at)), true);
        }
    }
}

// A writer that left out the pad byte of a chunk of odd size puts every chunk
// behind it at an odd offset; cut off in one of them with an odd number of its
// bytes left, the file ends on an even offset. The padding the cut chunk
// becomes then ends where the new index begins, and its pad byte would be the
// first byte of that index: it is not written over it.
TEST(CutOffRecordings, ChunksAtOddOffsets)
{
    for (uint32_t sizes : {1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(sizes == 1 ? "a download" : "a stopped recording");
        media::TempDir dir;
        avitest::AviDesc desc = avitest::TypicalAvi(40, 10, 1200, 400);
        desc.streams[1].sample_size = 2; // PCM, whose chunks ffmpeg hands out as they are
        desc.with_idx1 = false;
        avitest::AviLayout L;
        Bytes input = avitest::BuildAvi(desc, &L);
        // An early video frame of even size one byte shorter, without a pad byte.
        const size_t shortened = L.frame_pos[4];
        const uint32_t size = U32(input, shortened + 4);
        ASSERT_TRUE(IdIs(input, shortened, "00dc") && size % 2 == 0);
        PutU32(input, shortened + 4, size - 1);
        input.erase(input.begin() + static_cast<long>(shortened + 8 + size - 1));
        std::vector<Chunk> frames;
        for (size_t pos : L.frame_pos) {
            const size_t at = pos > shortened ? pos - 1 : pos;
            frames.push_back({at, std::string(reinterpret_cast<const char*>(&input[at]), 4), U32(input, at + 4)});
        }
        // The cut falls in the first video frame behind 70 % of the file, an odd number of bytes into it.
        size_t k = 0;
        while (frames[k].pos < input.size() * 7 / 10 || frames[k].id != "00dc")
            ++k;
        const size_t head = frames[k].pos;
        ASSERT_EQ(head % 2, 1u);
        input.resize(head + 8 + 101);
        frames.resize(k);
        PutU32(input, 4, static_cast<uint32_t>(input.size() - 8));
        PutU32(input, L.movi_start - 4, static_cast<uint32_t>(input.size() - L.movi_start));
        if (sizes != 1)
            AsStopped(input, sizes);

        for (const Mode& m : kModes) {
            SCOPED_TRACE(m.name);
            std::string log;
            const std::string out = Repair(dir, input, m, &log);
            ASSERT_NE(out, "") << log;
            const Bytes result = avitest::ReadFile(out);
            for (const Chunk& f : frames)
                ASSERT_TRUE(Same(input, result, f.pos, f.pos + 8 + f.size)) << "frame " << f << " changed";
            // The cut chunk keeps its bytes as padding, the movi list ends
            // with them, and the index stands whole right behind.
            ASSERT_TRUE(IdIs(result, head, "JUNK")) << log;
            EXPECT_EQ(U32(result, head + 4), 101u);
            EXPECT_TRUE(Same(input, result, head + 8, input.size()));
            const size_t movi_end = L.movi_start + U32(result, L.movi_start - 4);
            EXPECT_EQ(movi_end, input.size());
            ASSERT_TRUE(IdIs(result, movi_end, "idx1")) << log;
            const size_t idx1_size = U32(result, movi_end + 4);
            EXPECT_EQ(idx1_size, 16 * frames.size());
            ASSERT_LE(movi_end + 8 + idx1_size, result.size());
            for (size_t e = 0; e < frames.size(); ++e) {
                const size_t entry = movi_end + 8 + 16 * e;
                EXPECT_TRUE(IdIs(result, entry, frames[e].id.c_str()));
                EXPECT_EQ(U32(result, entry + 8) + L.movi_start, frames[e].pos);
                EXPECT_EQ(U32(result, entry + 12), frames[e].size);
            }

            EXPECT_EQ(Packets(out), PacketsOf(frames));
            std::string check;
            EXPECT_EQ(Check(out, &check), 0) << "the result checks clean\n" << check << "\nrepair:\n" << log;
        }
    }
}

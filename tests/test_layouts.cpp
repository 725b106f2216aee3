// Layouts that capture programs and odd writers produce, and small damages,
// built here from the frames of a real ffmpeg clip: each file repaired in every
// mode, the result read back by its index and judged by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AviBuilder.h"
#include "MediaTools.h"
#include "e2e/Clips.h"

using avitest::Bytes;
using avitest::RiffWriter;

namespace {

// Every write of ffmpeg and of the program under test is bounded (1024-byte blocks).
const char* const kLimit = "ulimit -f 300000; ";

enum class Source { kMpeg4Mp3, kH264AudMp3, kRawPalPcm, kXvidBFramesMp3, kH264BFramesMp3 };
enum class Damage { kNone, kDeletedByte, kFlippedSizeBit, kFlippedSizeBitNoIdx1 };

struct LayoutCase
{
    const char* name;
    Source source = Source::kMpeg4Mp3;
    bool rec_lists = false;       // each video frame with the audio behind it in a LIST rec
    bool junk_after_each = false; // a JUNK chunk of odd size behind every chunk
    bool no_pad = false;          // odd sizes without their pad byte (every chunk behind at odd offsets)
    bool extra_streams = false;   // a second audio stream and a text stream
    bool palette = false;         // palette changes (00pc) among the frames
    bool audio_first = false;     // stream 0 is the audio
    bool odd_before_movi = false; // a top-level chunk of odd size in front of the movi list
    Damage damage = Damage::kNone;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

LayoutCase Case(const char* name)
{
    LayoutCase c;
    c.name = name;
    return c;
}

const std::vector<LayoutCase>& Cases()
{
    static const std::vector<LayoutCase> cases = [] {
        std::vector<LayoutCase> v;
        v.push_back(Case("as_ffmpeg_lays_it"));
        v.push_back(Case("rec_lists"));
        v.back().rec_lists = true;
        v.push_back(Case("junk_after_every_chunk"));
        v.back().junk_after_each = true;
        v.push_back(Case("odd_sizes_without_pad"));
        v.back().no_pad = true;
        v.push_back(Case("text_and_second_audio"));
        v.back().extra_streams = true;
        v.push_back(Case("palette_changes"));
        v.back().palette = true;
        v.push_back(Case("audio_first"));
        v.back().audio_first = true;
        v.push_back(Case("odd_chunk_before_movi"));
        v.back().odd_before_movi = true;
        v.push_back(Case("aud_before_sps"));
        v.back().source = Source::kH264AudMp3;
        v.push_back(Case("uncompressed_pal_frames"));
        v.back().source = Source::kRawPalPcm;
        v.push_back(Case("xvid_b_frame_placeholders"));
        v.back().source = Source::kXvidBFramesMp3;
        v.push_back(Case("one_deleted_byte"));
        v.back().damage = Damage::kDeletedByte;
        v.push_back(Case("one_flipped_size_bit"));
        v.back().damage = Damage::kFlippedSizeBit;
        v.push_back(Case("one_flipped_size_bit_no_idx1"));
        v.back().damage = Damage::kFlippedSizeBitNoIdx1;
        v.push_back(Case("audio_first_rec_lists_deleted_byte"));
        v.back().audio_first = true;
        v.back().rec_lists = true;
        v.back().damage = Damage::kDeletedByte;
        v.push_back(Case("extra_streams_no_pad_flipped_size_bit"));
        v.back().extra_streams = true;
        v.back().no_pad = true;
        v.back().damage = Damage::kFlippedSizeBit;
        return v;
    }();
    return cases;
}

// The video encoder a source needs beyond ffmpeg's own.
const char* VideoEncoder(Source s)
{
    switch (s) {
    case Source::kH264AudMp3:
    case Source::kH264BFramesMp3: return "libx264";
    case Source::kXvidBFramesMp3: return "libxvid";
    default: return nullptr;
    }
}

std::string Korvane()
{
    return std::string(KORVANE_BUILD_DIR) + "/korvane";
}

uint32_t U32(const Bytes& b, size_t at)
{
    return at + 4 <= b.size() ? avitest::U32At(b, at) : 0;
}

bool IdAt(const Bytes& b, size_t at, const char* id)
{
    return at + 4 <= b.size() && std::memcmp(b.data() + at, id, 4) == 0;
}

struct Chunk
{
    std::string id;
    Bytes payload;
    bool key = true;
};

// What the layouts are made of: the header lists of a clip and its frames in file order.
struct Parts
{
    Bytes avih;              // payload of avih
    std::vector<Bytes> strl; // each stream list, whole
    std::vector<Chunk> chunks;
};

Parts Dismantle(const Bytes& b)
{
    Parts p;
    size_t movi = 0, movi_end = 0, idx1 = 0;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const uint32_t size = U32(b, pos + 4);
        if (IdAt(b, pos, "LIST") && IdAt(b, pos + 8, "hdrl")) {
            for (size_t c = pos + 12; c + 8 <= pos + 8 + size;) {
                const uint32_t cs = U32(b, c + 4);
                if (IdAt(b, c, "avih"))
                    p.avih.assign(b.begin() + static_cast<long>(c + 8), b.begin() + static_cast<long>(c + 8 + cs));
                if (IdAt(b, c, "LIST") && IdAt(b, c + 8, "strl"))
                    p.strl.emplace_back(b.begin() + static_cast<long>(c), b.begin() + static_cast<long>(c + 8 + cs));
                c += 8 + cs + (cs & 1);
            }
        }
        if (IdAt(b, pos, "LIST") && IdAt(b, pos + 8, "movi")) {
            movi = pos + 8;
            movi_end = pos + 8 + size;
        }
        if (IdAt(b, pos, "idx1"))
            idx1 = pos;
        pos += 8 + size + (size & 1);
    }
    std::map<size_t, bool> key_at; // by offset from "movi"
    if (idx1 != 0) {
        for (size_t e = idx1 + 8; e + 16 <= idx1 + 8 + U32(b, idx1 + 4); e += 16)
            key_at[U32(b, e + 8)] = (U32(b, e + 4) & 0x10) != 0;
    }
    for (size_t pos = movi + 4; pos + 8 <= movi_end;) {
        if (IdAt(b, pos, "LIST")) {
            pos += 12;
            continue;
        }
        const uint32_t size = U32(b, pos + 4);
        if (!IdAt(b, pos, "JUNK")) {
            Chunk c;
            c.id.assign(reinterpret_cast<const char*>(b.data() + pos), 4);
            c.payload.assign(b.begin() + static_cast<long>(pos + 8), b.begin() + static_cast<long>(pos + 8 + size));
            const auto k = key_at.find(pos - movi);
            c.key = k == key_at.end() || k->second;
            p.chunks.push_back(std::move(c));
        }
        pos += 8 + size + (size & 1);
    }
    return p;
}

Bytes TextStreamList(uint32_t length)
{
    RiffWriter w;
    const size_t list = w.BeginList("LIST", "strl");
    w.Id("strh");
    w.U32(56);
    w.Id("txts");
    w.Zeros(4);  // handler
    w.Zeros(12); // flags, priority, language, initial frames
    w.U32(1);    // scale
    w.U32(25);   // rate
    w.U32(0);    // start
    w.U32(length); // length: the text chunks, as a writer counts them
    w.Zeros(20); // buffer size, quality, sample size, frame rectangle
    w.Chunk("strf", Bytes{});
    w.EndList(list);
    return w.bytes;
}

std::string Id(int stream, const char* type)
{
    return std::string(1, static_cast<char>('0' + stream / 10)) + static_cast<char>('0' + stream % 10) + type;
}

// Where each chunk of the built file lies, and what it is.
struct Placed
{
    int stream;
    bool video;
    bool key;
    Bytes payload;
    size_t head;
    size_t end; // behind the payload (without pad)
};

struct Built
{
    Bytes file;
    std::vector<Placed> chunks;
    int streams = 0;
    int video_stream = 0;
    size_t damage_from = 0, damage_to = 0; // stretch of the built file the damage touches
};

Built Build(const Parts& src, const LayoutCase& c)
{
    Built out;
    // Stream order and numbers; the clip has the video as stream 0 and the audio as 1.
    const int video = c.audio_first ? 1 : 0;
    const int audio = c.audio_first ? 0 : 1;
    const int audio2 = c.extra_streams ? 2 : -1;
    const int text = c.extra_streams ? 3 : -1;
    out.streams = c.extra_streams ? 4 : 2;
    out.video_stream = video;

    RiffWriter w;
    const size_t riff = w.BeginList("RIFF", "AVI ");
    const size_t hdrl = w.BeginList("LIST", "hdrl");
    Bytes avih = src.avih;
    for (int i = 0; i < 4; ++i)
        avih[24 + i] = static_cast<uint8_t>(out.streams >> (8 * i));
    w.Chunk("avih", avih);
    std::vector<Bytes> lists(static_cast<size_t>(out.streams));
    lists[static_cast<size_t>(video)] = src.strl[0];
    lists[static_cast<size_t>(audio)] = src.strl[1];
    if (c.extra_streams) {
        lists[static_cast<size_t>(audio2)] = src.strl[1];
        uint32_t lines = 0; // one behind every tenth video frame, from the sixth on
        int seen = 0;
        for (const Chunk& k : src.chunks) {
            if (k.id[2] == 'd' && seen++ % 10 == 5)
                ++lines;
        }
        lists[static_cast<size_t>(text)] = TextStreamList(lines);
    }
    for (const Bytes& l : lists)
        w.Raw(l.data(), l.size());
    w.EndList(hdrl);
    if (c.odd_before_movi)
        w.Chunk("IDIT", Bytes(27, 'x')); // odd: a pad byte follows
    const size_t movi = w.BeginList("LIST", "movi");
    const size_t movi_id = movi + 4;

    auto put = [&](int stream, const char* type, const Bytes& payload, bool key, bool is_video) {
        const size_t head = w.Pos();
        w.Chunk(Id(stream, type).c_str(), payload, !c.no_pad);
        out.chunks.push_back({stream, is_video, key, payload, head, head + 8 + payload.size()});
        if (c.junk_after_each)
            w.Chunk("JUNK", Bytes(5, 0), !c.no_pad);
    };
    size_t rec = 0;
    bool in_rec = false;
    int frames = 0;
    for (const Chunk& k : src.chunks) {
        const bool is_video = k.id[2] == 'd';
        if (c.rec_lists && is_video) {
            if (in_rec)
                w.EndList(rec);
            rec = w.BeginList("LIST", "rec ");
            in_rec = true;
        }
        if (is_video) {
            if (c.palette && frames % 10 == 0) {
                // AVIPALCHANGE: first entry 0, one entry, flags, the entry.
                put(video, "pc", Bytes{0, 1, 0, 0, 0x10, 0x20, 0x30, 0}, true, false);
            }
            put(video, k.id[3] == 'b' ? "db" : "dc", k.payload, k.key, true);
            if (c.extra_streams && frames % 10 == 5) {
                const std::string t = "line " + std::to_string(frames) + "!"; // odd and even sizes
                put(text, "tx", Bytes(t.begin(), t.end()), true, false);
            }
            ++frames;
        } else {
            put(audio, "wb", k.payload, true, false);
            if (c.extra_streams)
                put(audio2, "wb", k.payload, true, false);
        }
    }
    if (in_rec)
        w.EndList(rec);
    w.EndList(movi);
    if (c.damage != Damage::kFlippedSizeBitNoIdx1) {
        RiffWriter idx;
        for (const Placed& p : out.chunks) {
            idx.Raw(w.bytes.data() + p.head, 4);
            idx.U32(p.key ? 0x10 : 0);
            idx.U32(static_cast<uint32_t>(p.head - movi_id));
            idx.U32(static_cast<uint32_t>(p.payload.size()));
        }
        w.Chunk("idx1", idx.bytes);
    }
    w.EndList(riff);
    out.file = w.bytes;

    if (c.damage == Damage::kNone)
        return out;
    // The damage, on a video frame in the middle that is not key.
    size_t victim = out.chunks.size() / 2;
    while (victim < out.chunks.size() && !(out.chunks[victim].video && !out.chunks[victim].key))
        ++victim;
    Placed& v = out.chunks.at(victim);
    if (c.damage == Damage::kDeletedByte) {
        const size_t at = v.head + 8 + v.payload.size() / 2;
        out.file.erase(out.file.begin() + static_cast<long>(at));
        for (Placed& p : out.chunks) {
            if (p.head > at) {
                --p.head;
                --p.end;
            }
        }
        out.damage_from = v.head;
        out.damage_to = v.end;
    } else if (c.damage != Damage::kNone) {
        out.file[v.head + 5] ^= 0x40; // bit 14 of the size
        out.damage_from = v.head;
        out.damage_to = v.end;
    }
    return out;
}

// One chunk of a result, read through its idx1.
struct Entry
{
    int stream;
    char type[2];
    bool key;
    Bytes payload;
};

std::vector<Entry> ReadBack(const Bytes& b, std::string* problem)
{
    std::vector<Entry> entries;
    size_t movi = 0, idx1 = 0;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const uint32_t size = U32(b, pos + 4);
        if (IdAt(b, pos, "LIST") && IdAt(b, pos + 8, "movi"))
            movi = pos + 8;
        if (IdAt(b, pos, "idx1")) {
            idx1 = pos;
            break;
        }
        if (static_cast<uint64_t>(pos) + 8 + size > b.size())
            break;
        pos += 8 + size + (size & 1);
    }
    if (movi == 0 || idx1 == 0) {
        *problem = "no movi list or no idx1 behind it";
        return entries;
    }
    const uint32_t n = U32(b, idx1 + 4);
    for (size_t e = idx1 + 8; e + 16 <= idx1 + 8 + n && e + 16 <= b.size(); e += 16) {
        const size_t at = movi + U32(b, e + 8);
        const uint32_t size = U32(b, e + 12);
        if (at + 8 + size > b.size() || std::memcmp(b.data() + at, b.data() + e, 4) != 0 || U32(b, at + 4) != size) {
            *problem = "entry " + std::to_string((e - idx1 - 8) / 16) + " names no chunk of its size";
            return entries;
        }
        Entry x;
        x.stream = (b[e] - '0') * 10 + (b[e + 1] - '0');
        x.type[0] = static_cast<char>(b[e + 2]);
        x.type[1] = static_cast<char>(b[e + 3]);
        x.key = (U32(b, e + 4) & 0x10) != 0;
        x.payload.assign(b.begin() + static_cast<long>(at + 8), b.begin() + static_cast<long>(at + 8 + size));
        entries.push_back(std::move(x));
    }
    return entries;
}

struct Mode
{
    const char* name;
    const char* args;
    bool in_place;
    bool key_recovery;
};

const Mode kModes[] = {
    {"keep, cut", "-a", false, false},          {"keep, no cut", "-a -f", false, false},
    {"in place, cut", "-a -w", true, false},    {"in place, no cut", "-a -w -f", true, false},
    {"keep, cut, key", "", false, true},        {"keep, no cut, key", "-f", false, true},
    {"in place, cut, key", "-w", true, true},   {"in place, no cut, key", "-w -f", true, true},
};

class LayoutTest : public ::testing::Test
{
protected:
    media::TempDir dir;

    std::string MakeClip(Source s, std::string* log)
    {
        const std::string path = dir.File("clip.avi");
        std::string cmd = std::string(kLimit) + "ffmpeg -nostdin -v error -y ";
        switch (s) {
        case Source::kMpeg4Mp3:
            cmd += "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=f=440:r=44100:d=2 "
                   "-c:v mpeg4 -g 12 -c:a libmp3lame -ac 1";
            break;
        case Source::kH264AudMp3:
            cmd += "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=f=440:r=44100:d=2 "
                   "-c:v libx264 -g 12 -bf 0 -x264opts aud=1 -c:a libmp3lame -ac 1";
            break;
        case Source::kXvidBFramesMp3:
            // libxvid writes a placeholder VOP behind each packed B-frame.
            cmd += "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=f=440:r=44100:d=2 "
                   "-c:v libxvid -g 12 -bf 2 -c:a libmp3lame -ac 1";
            break;
        case Source::kH264BFramesMp3:
            cmd += "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=f=440:r=44100:d=2 "
                   "-c:v libx264 -g 12 -bf 2 -c:a libmp3lame -ac 1";
            break;
        case Source::kRawPalPcm:
            // 720x576 RGB: 1,244,160 bytes a frame.
            cmd += "-f lavfi -i testsrc2=size=720x576:rate=25:duration=0.4 -f lavfi -i sine=f=440:r=48000:d=0.4 "
                   "-c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le -ac 1";
            break;
        }
        cmd += " -threads 1 -f avi " + media::Quote(path);
        return media::Run(cmd, log, true) == 0 ? path : "";
    }

    int Repair(const Mode& m, const std::string& in, std::string* result, std::string* log)
    {
        std::string args = std::string(m.args) + " -i " + media::Quote(in);
        if (m.in_place) {
            *result = in;
        } else {
            const std::string outdir = dir.File("out");
            ::mkdir(outdir.c_str(), 0755);
            *result = outdir + "/Korvane." + in.substr(in.rfind('/') + 1);
            std::remove(result->c_str());
            args += " -o " + media::Quote(outdir);
        }
        log->clear();
        return media::Run(std::string(kLimit) + media::Quote(Korvane()) + " -v " + args, log, true);
    }

    int Check(const std::string& path, std::string* log, const char* flags = "-c")
    {
        log->clear();
        return media::Run(std::string(kLimit) + media::Quote(Korvane()) + " -v " + flags + " -i " +
                              media::Quote(path),
                          log, true);
    }

    // A layout built from the frames of a fresh clip.
    Built BuildLayout(const LayoutCase& c)
    {
        std::string log;
        const std::string clip = MakeClip(c.source, &log);
        EXPECT_FALSE(clip.empty()) << log;
        const Parts parts = Dismantle(avitest::ReadFile(clip));
        EXPECT_EQ(parts.strl.size(), 2u);
        EXPECT_GT(parts.chunks.size(), 15u);
        if (parts.strl.size() != 2 || parts.chunks.size() <= 15)
            return Built();
        return Build(parts, c);
    }
};

class Layouts : public LayoutTest, public ::testing::WithParamInterface<LayoutCase>
{
};

// ffmpeg's complaints while it decodes every stream, the subtitles left out
// (their decoder has nothing to say about the container).
std::string DecodeErrors(const std::string& path)
{
    std::string out;
    media::Run("ffmpeg -nostdin -hide_banner -v error -i " + media::Quote(path) + " -map 0:v -map 0:a -f null -", &out,
               true);
    return out;
}

std::map<int, int> ProbeCounts(const std::string& path)
{
    std::map<int, int> counts;
    for (const e2e::Packet& p : e2e::ProbePackets(path, false)) {
        if (p.size > 0)
            counts[p.stream] += 1;
    }
    return counts;
}

} // namespace

TEST_P(Layouts, EveryModeKeepsWhatTheDamageLeftAndPlays)
{
    const LayoutCase& c = GetParam();
    if (VideoEncoder(c.source) != nullptr && !media::HaveEncoder(VideoEncoder(c.source)))
        GTEST_SKIP() << "this machine's ffmpeg has no " << VideoEncoder(c.source);
    if (!media::HaveEncoder("libmp3lame"))
        GTEST_SKIP() << "this machine's ffmpeg has no libmp3lame";
    std::string log;
    const Built built = BuildLayout(c);
    ASSERT_FALSE(built.file.empty());
    const std::string input = dir.File("layout.avi");
    avitest::WriteFile(input, built.file);

    // What the layout holds, as ffmpeg reads it, and what the damage left whole.
    const std::map<int, int> probe_in = ProbeCounts(input);
    if (c.damage == Damage::kNone) {
        EXPECT_EQ(DecodeErrors(input), "") << "the layout itself plays";
        // The check finds no damage, and judges the file as it stands: LIST
        // rec, JUNK, odd sizes without pad bytes, text and palette chunks are
        // the writer's layout, which no repair needs to change.
        EXPECT_EQ(Check(input, &log), 0) << log;
        EXPECT_EQ(log.find("Error detected"), std::string::npos) << log;
        EXPECT_NE(log.find("Damaged Stretches Found \t: 0"), std::string::npos) << log;
    } else {
        EXPECT_EQ(Check(input, &log), 1) << "the damage is real\n" << log;
        EXPECT_NE(log.find("The file needs repair.\n"), std::string::npos) << log;
    }
    std::vector<const Placed*> intact;
    for (const Placed& p : built.chunks) {
        // An empty chunk (a dropped frame) holds nothing to lose.
        if (p.payload.empty() && c.damage != Damage::kNone)
            continue;
        if (p.end <= built.damage_from || p.head >= built.damage_to)
            intact.push_back(&p);
        // The idx1 knows the true size of the chunk whose size field took the
        // hit; without it, the size one bit away leads to the next chunk.
        else if (c.damage == Damage::kFlippedSizeBit || c.damage == Damage::kFlippedSizeBitNoIdx1)
            intact.push_back(&p);
    }

    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string in = m.in_place ? dir.File("inplace.avi") : input;
        if (m.in_place)
            avitest::WriteFile(in, built.file);
        std::string result;
        ASSERT_EQ(Repair(m, in, &result, &log), 0) << log;
        const Bytes out = avitest::ReadFile(result);
        // What the repair made needs no repair, unless it kept damaged bytes.
        if (c.damage == Damage::kNone || std::strstr(m.args, "-f") == nullptr) {
            std::string checked;
            EXPECT_EQ(Check(result, &checked), 0) << checked;
        }
        std::string problem;
        const std::vector<Entry> entries = ReadBack(out, &problem);
        ASSERT_EQ(problem, "") << log;

        // Each intact chunk is in the result, in order, under its stream; with
        // key-frame recovery the video behind the damage may wait for a key
        // frame where the damage is cut out. Kept, the frames while it waits
        // stay in the result and every one of them is indexed.
        const bool cuts = std::strstr(m.args, "-f") == nullptr;
        std::map<int, std::vector<const Entry*>> by_stream;
        for (const Entry& e : entries) {
            if (!e.payload.empty() || c.damage == Damage::kNone)
                by_stream[e.stream].push_back(&e);
        }
        std::map<int, size_t> next;
        int lost = 0;
        std::string lost_at;
        for (const Placed* p : intact) {
            const std::vector<const Entry*>& mine = by_stream[p->stream];
            size_t& i = next[p->stream];
            size_t j = i;
            while (j < mine.size() && mine[j]->payload != p->payload)
                ++j;
            if (j < mine.size()) {
                i = j + 1;
                continue;
            }
            const bool may_wait =
                m.key_recovery && cuts && p->video && p->head >= built.damage_to && built.damage_to != 0;
            if (!may_wait) {
                ++lost;
                if (lost_at.size() < 120)
                    lost_at += " " + std::to_string(p->head);
            }
        }
        EXPECT_EQ(lost, 0) << "intact chunks lost, at" << lost_at << "\n" << log;

        // With key-frame recovery, cutting, the video goes on at a key frame:
        // the first frame the result holds behind the damage is one.
        if (c.damage == Damage::kFlippedSizeBit || c.damage == Damage::kFlippedSizeBitNoIdx1) {
            // The idx1's size for that offset, or the size one bit away, leads
            // to the next chunk: believed, the chunk is taken whole and nothing
            // counts as damage.
            EXPECT_EQ(log.find("Error detected"), std::string::npos) << log;
        } else if (m.key_recovery && cuts && built.damage_to != 0) {
            for (const Placed* p : intact) {
                if (!p->video || p->head < built.damage_to)
                    continue;
                bool found = false;
                for (const Entry* e : by_stream[p->stream])
                    found = found || e->payload == p->payload;
                if (found) {
                    EXPECT_TRUE(p->key) << "the video goes on at a frame that is not key, at " << p->head;
                    break;
                }
            }
        } else if (m.key_recovery && built.damage_to != 0) {
            // Kept, the frames before the next key frame are indexed as the
            // delta frames they are.
            for (const Placed* p : intact) {
                if (!p->video || p->head < built.damage_to)
                    continue;
                for (const Entry* e : by_stream[p->stream]) {
                    if (e->payload == p->payload) {
                        EXPECT_EQ(e->key, p->key) << "key flag of the frame at " << p->head;
                        break;
                    }
                }
            }
        }

        // Nothing but the chunks of the declared streams, and all of them as ffmpeg counts them.
        for (const auto& s : by_stream)
            EXPECT_LT(s.first, built.streams);
        if (c.damage == Damage::kNone) {
            const std::map<int, int> probe_out = ProbeCounts(result);
            EXPECT_EQ(probe_out, probe_in) << "packets per stream";
            // Every chunk, and the key flag of every video frame as the clip's writer set it.
            std::map<int, std::vector<const Placed*>> want;
            for (const Placed& p : built.chunks)
                want[p.stream].push_back(&p);
            for (const auto& s : want) {
                const auto& mine = by_stream[s.first];
                ASSERT_EQ(mine.size(), s.second.size()) << "stream " << s.first;
                for (size_t i = 0; i < mine.size(); ++i) {
                    if (s.second[i]->video) {
                        EXPECT_EQ(mine[i]->key, s.second[i]->key) << "stream " << s.first << " frame " << i;
                    }
                }
            }
            EXPECT_EQ(DecodeErrors(result), "") << log;
        } else {
            const std::string errors = DecodeErrors(result);
            EXPECT_EQ(e2e::DemuxerErrors(errors), "") << errors;
            // Resumed at a key frame, nothing refers to what the damage took
            // (without cutting, the damaged bytes and the frames left out stay
            // in the file, and ffmpeg reads them in file order).
            if (m.key_recovery && std::strstr(m.args, "-f") == nullptr) {
                EXPECT_EQ(errors, "") << log;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Built, Layouts, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

namespace {

size_t FindId(const Bytes& b, const char* id, size_t from = 0)
{
    const auto at = std::search(b.begin() + static_cast<long>(from), b.end(), id, id + 4);
    return at == b.end() ? std::string::npos : static_cast<size_t>(at - b.begin());
}

void PutU32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The movi list's size field and its "movi", the idx1 chunk, and the strh of a stream.
size_t MoviAt(const Bytes& b)
{
    return FindId(b, "movi", FindId(b, "LIST", 12 + 12));
}

size_t Idx1At(const Bytes& b)
{
    const size_t movi = MoviAt(b);
    size_t at = movi + U32(b, movi - 4);
    if (!IdAt(b, at, "idx1"))
        ++at; // behind the pad byte
    return at;
}

size_t StrhAt(const Bytes& b, int stream)
{
    size_t at = 0;
    for (int s = 0; s <= stream; ++s)
        at = FindId(b, "strh", at + 4);
    return at;
}

// The idx1 entries, edited, written back in place of the old ones (the file's
// last chunk); the RIFF size follows.
void EditIndex(Bytes& b, const std::function<void(std::vector<Bytes>&)>& edit)
{
    const size_t idx1 = Idx1At(b);
    std::vector<Bytes> entries;
    for (size_t e = idx1 + 8; e + 16 <= idx1 + 8 + U32(b, idx1 + 4); e += 16)
        entries.emplace_back(b.begin() + static_cast<long>(e), b.begin() + static_cast<long>(e + 16));
    edit(entries);
    b.resize(idx1 + 8);
    for (const Bytes& e : entries)
        b.insert(b.end(), e.begin(), e.end());
    PutU32(b, idx1 + 4, static_cast<uint32_t>(16 * entries.size()));
    PutU32(b, 4, static_cast<uint32_t>(b.size() - 8));
}

// The LIST heads inside the movi list (rec groups), by offset from "movi".
std::vector<std::pair<uint32_t, uint32_t>> RecLists(const Bytes& b)
{
    std::vector<std::pair<uint32_t, uint32_t>> lists;
    const size_t movi = MoviAt(b);
    for (size_t at = movi + 4; at + 12 <= movi + U32(b, movi - 4);) {
        const uint32_t size = U32(b, at + 4);
        if (IdAt(b, at, "LIST")) {
            lists.push_back({static_cast<uint32_t>(at - movi), size});
            at += 12;
        } else {
            at += 8 + size + (size & 1);
        }
    }
    return lists;
}

struct NearMiss
{
    const char* name;
    LayoutCase layout;
    std::function<void(Bytes&)> change;
    int status;
    const char* reason; // a line of the log
};

LayoutCase With(void (*set)(LayoutCase&))
{
    LayoutCase c = Case("near miss");
    set(c);
    return c;
}

} // namespace

TEST_F(LayoutTest, CheckJudgesTheLayoutAsItStandsAndStillFindsEveryDamage)
{
    if (!media::HaveEncoder("libmp3lame"))
        GTEST_SKIP() << "this machine's ffmpeg has no libmp3lame";
    const LayoutCase rec = With([](LayoutCase& c) { c.rec_lists = true; });
    const LayoutCase junk = With([](LayoutCase& c) { c.junk_after_each = true; });
    const LayoutCase no_pad = With([](LayoutCase& c) { c.no_pad = true; });
    const LayoutCase extra = With([](LayoutCase& c) { c.extra_streams = true; });
    const LayoutCase palette = With([](LayoutCase& c) { c.palette = true; });
    // An entry of a video frame in the middle of the index.
    auto video_entry = [](const std::vector<Bytes>& entries) {
        size_t i = entries.size() / 2;
        while (i < entries.size() && entries[i][2] != 'd')
            ++i;
        return i;
    };
    const char* const kIndex = "Warning: the idx1 index does not list the frames as they are.\n";
    const char* const kMovi = "Warning: the movi list's size in the header does not match its frames.\n";
    const char* const kCounts = "Warning: the frame counts in the headers are wrong.\n";
    const std::vector<NearMiss> cases = {
        // Writers of rec groups may index the lists too, and count offsets from the file's start.
        {"rec lists indexed", rec,
         [](Bytes& b) {
             const auto lists = RecLists(b);
             EditIndex(b, [&](std::vector<Bytes>& entries) {
                 std::vector<Bytes> with;
                 size_t l = 0;
                 for (const Bytes& e : entries) {
                     for (; l < lists.size() && lists[l].first < U32(e, 8); ++l) {
                         Bytes r = {'r', 'e', 'c', ' ', 1, 0, 0, 0};
                         r.resize(16);
                         PutU32(r, 8, lists[l].first);
                         PutU32(r, 12, lists[l].second);
                         with.push_back(r);
                     }
                     with.push_back(e);
                 }
                 entries = with;
             });
         },
         0, "The file needs no repair.\n"},
        {"offsets from the file's start", junk,
         [](Bytes& b) {
             const uint32_t movi = static_cast<uint32_t>(MoviAt(b));
             EditIndex(b, [&](std::vector<Bytes>& entries) {
                 for (Bytes& e : entries)
                     PutU32(e, 8, U32(e, 8) + movi);
             });
         },
         0, "The file needs no repair.\n"},
        {"rec lists, a frame missing from the idx1", rec,
         [&](Bytes& b) {
             EditIndex(b, [&](std::vector<Bytes>& e) { e.erase(e.begin() + static_cast<long>(video_entry(e))); });
         },
         1, kIndex},
        {"rec lists, movi size 2 too large", rec, [](Bytes& b) { PutU32(b, MoviAt(b) - 4, U32(b, MoviAt(b) - 4) + 2); },
         1, kMovi},
        {"rec lists, movi size 2 too small", rec, [](Bytes& b) { PutU32(b, MoviAt(b) - 4, U32(b, MoviAt(b) - 4) - 2); },
         1, kMovi},
        {"JUNK, movi size one JUNK too large", junk,
         [](Bytes& b) { PutU32(b, MoviAt(b) - 4, U32(b, MoviAt(b) - 4) + 14); }, 1, kMovi},
        {"JUNK, an entry at the JUNK behind its frame", junk,
         [&](Bytes& b) {
             EditIndex(b, [&](std::vector<Bytes>& e) {
                 Bytes& x = e[video_entry(e)];
                 PutU32(x, 8, U32(x, 8) + 8 + U32(x, 12) + (U32(x, 12) & 1));
             });
         },
         1, kIndex},
        {"odd sizes, an entry one byte off", no_pad,
         [&](Bytes& b) {
             EditIndex(b, [&](std::vector<Bytes>& e) {
                 Bytes& x = e[video_entry(e)];
                 PutU32(x, 8, U32(x, 8) + 1);
             });
         },
         1, kIndex},
        {"odd sizes, an entry's size one short", no_pad,
         [&](Bytes& b) {
             EditIndex(b, [&](std::vector<Bytes>& e) {
                 Bytes& x = e[video_entry(e)];
                 PutU32(x, 12, U32(x, 12) - 1);
             });
         },
         1, kIndex},
        {"odd sizes, a frame's size two short (the idx1 knows it)", no_pad,
         [&](Bytes& b) {
             const size_t idx1 = Idx1At(b);
             size_t e = idx1 + 8 + 16 * (U32(b, idx1 + 4) / 32);
             while (b[e + 2] != 'd')
                 e += 16;
             const size_t head = MoviAt(b) + U32(b, e + 8);
             PutU32(b, head + 4, U32(b, head + 4) - 2);
         },
         1, "Warning: a chunk's size in the movi list is wrong.\n"},
        {"odd sizes, RIFF size 2 too large", no_pad, [](Bytes& b) { PutU32(b, 4, U32(b, 4) + 2); }, 1,
         "Warning: the RIFF size in the header is wrong.\n"},
        {"odd sizes, cut short", no_pad, [](Bytes& b) { b.resize(b.size() * 6 / 10); }, 1, kMovi},
        {"palette changes counted as frames", palette,
         [](Bytes& b) {
             const size_t strh = StrhAt(b, 0);
             PutU32(b, strh + 8 + 32, U32(b, strh + 8 + 32) + 6);
         },
         1, kCounts},
        {"text stream without its length", extra, [](Bytes& b) { PutU32(b, StrhAt(b, 3) + 8 + 32, 0); }, 1, kCounts},
        {"second audio stream's length short", extra,
         [](Bytes& b) {
             const size_t strh = StrhAt(b, 2);
             PutU32(b, strh + 8 + 32, U32(b, strh + 8 + 32) / 2);
         },
         1, kCounts},
        {"text chunk missing from the idx1", extra,
         [](Bytes& b) {
             EditIndex(b, [](std::vector<Bytes>& e) {
                 e.erase(std::find_if(e.begin(), e.end(), [](const Bytes& x) { return x[2] == 't'; }));
             });
         },
         1, kIndex},
    };
    std::map<std::string, Bytes> built;
    for (const NearMiss& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = c.layout.rec_lists ? "rec" : c.layout.junk_after_each ? "junk" : c.layout.no_pad ? "no_pad"
                                : c.layout.extra_streams ? "extra" : "palette";
        if (built.count(key) == 0) {
            built[key] = BuildLayout(c.layout).file;
            ASSERT_FALSE(built[key].empty());
            // Untouched, each layout checks clean.
            const std::string path = dir.File(key + ".avi");
            avitest::WriteFile(path, built[key]);
            std::string log;
            EXPECT_EQ(Check(path, &log), 0) << key << "\n" << log;
        }
        Bytes b = built[key];
        c.change(b);
        const std::string path = dir.File("near-miss.avi");
        avitest::WriteFile(path, b);
        // Whether a repair would cut or keep damage, the file is the same.
        for (const char* flags : {"-c", "-c -f -a"}) {
            std::string log;
            EXPECT_EQ(Check(path, &log, flags), c.status) << flags << "\n" << log;
            EXPECT_NE(log.find(c.reason), std::string::npos) << flags << "\n" << log;
        }
        EXPECT_TRUE(avitest::ReadFile(path) == b) << "a check wrote";
    }
}

namespace {

// A video frame of libxvid's that holds only a VOP header of coding type I:
// the placeholder it writes behind a packed B-frame.
bool IsIVopPlaceholder(const Bytes& b, size_t head)
{
    const uint32_t size = U32(b, head + 4);
    const uint8_t vop[] = {0x00, 0x00, 0x01, 0xB6};
    return b[head + 2] == 'd' && size >= 5 && size <= 8 && std::memcmp(b.data() + head + 8, vop, 4) == 0 &&
           (b[head + 12] >> 6) == 0;
}

// Where the chunks of a single part's movi list lie, in order.
std::vector<size_t> MoviChunks(const Bytes& b)
{
    std::vector<size_t> heads;
    const size_t movi = MoviAt(b);
    for (size_t at = movi + 4; at + 8 <= movi + U32(b, movi - 4); at += 8 + U32(b, at + 4) + (U32(b, at + 4) & 1))
        heads.push_back(at);
    return heads;
}

// The chunks a single part's movi list holds behind its last frame.
std::vector<std::string> TailOfMovi(const Bytes& b)
{
    std::vector<std::string> tail;
    for (size_t at : MoviChunks(b)) {
        const std::string id(reinterpret_cast<const char*>(b.data() + at), 4);
        if (id[0] >= '0' && id[0] <= '9')
            tail.clear();
        else
            tail.push_back(id);
    }
    return tail;
}

struct WriterLayout
{
    const char* name;
    Source source;
    std::function<Bytes(const Bytes& clip)> make; // the file, from the clip's bytes
    int status;
    const char* reason; // a line of the log
};

} // namespace

// Layouts other writers leave in files that play everywhere, and near misses
// of each, which still need a repair.
TEST_F(LayoutTest, CheckTakesOtherWritersLayoutsAsTheyAreAndStillFindsTheirNearMisses)
{
    if (!media::HaveEncoder("libmp3lame"))
        GTEST_SKIP() << "this machine's ffmpeg has no libmp3lame";
    const char* const kClean = "The file needs no repair.\n";
    const char* const kIndex = "Warning: the idx1 index does not list the frames as they are.\n";
    const char* const kMovi = "Warning: the movi list's size in the header does not match its frames.\n";
    const char* const kCounts = "Warning: the frame counts in the headers are wrong.\n";

    // The file with the key flag of one video frame's idx1 entry set or
    // cleared: the first that pick takes, the stream's first frame excepted.
    using Pick = std::function<bool(const Bytes& file, size_t head, const Bytes& entry)>;
    auto flag_entry = [](Bytes b, const Pick& pick, bool key) {
        const Bytes file = b;
        const size_t movi = MoviAt(b);
        bool done = false;
        EditIndex(b, [&](std::vector<Bytes>& entries) {
            for (size_t i = 1; i < entries.size() && !done; ++i) {
                if (entries[i][2] == 'd' && pick(file, movi + U32(entries[i], 8), entries[i])) {
                    PutU32(entries[i], 4, key ? 0x10 : 0);
                    done = true;
                }
            }
        });
        EXPECT_TRUE(done) << "no such frame";
        return b;
    };
    // A file of one part, with the standard index chunks OpenDML writers put
    // at the end of each part's movi list, and an idx1.
    auto one_part = [](const Bytes& clip) {
        avitest::PartsDesc d;
        d.frames_per_part = {0};
        Bytes b = avitest::BuildParts(clip, d);
        EXPECT_EQ(TailOfMovi(b), (std::vector<std::string>{"ix00", "ix01"}));
        EXPECT_TRUE(IdAt(b, Idx1At(b), "idx1"));
        return b;
    };
    // Three parts laid out as ffmpeg's writer does past its part size; the
    // next part opens with a video frame or with audio, and the main header
    // counts the first part's video frames and `more`.
    auto three_parts = [](bool video_opens, int more) {
        return [video_opens, more](const Bytes& clip) {
            for (size_t first = 40; first < 60; ++first) {
                avitest::PartsDesc d;
                d.frames_per_part = {first, first, 0};
                avitest::PartsLayout L;
                Bytes b = avitest::BuildParts(clip, d, &L);
                if (L.riff_pos.size() != 3 || (b[L.movi_start[1] + 4 + 2] == 'd') != video_opens)
                    continue;
                const size_t total = FindId(b, "avih") + 8 + 16;
                PutU32(b, total, static_cast<uint32_t>(static_cast<int64_t>(U32(b, total)) + more));
                return b;
            }
            ADD_FAILURE() << "no part opens as wanted";
            return Bytes();
        };
    };
    // The idx1 opened with an entry of no stream, as dvgrab writes one
    // (offset and size 0), or naming the first chunk.
    auto dummy_entry = [](bool names_a_chunk) {
        return [names_a_chunk](const Bytes& clip) {
            Bytes b = clip;
            EditIndex(b, [&](std::vector<Bytes>& entries) {
                Bytes dummy = {'7', 'F', 'x', 'x'};
                dummy.resize(16);
                if (names_a_chunk) {
                    PutU32(dummy, 8, U32(entries[0], 8));
                    PutU32(dummy, 12, U32(entries[0], 12));
                }
                entries.insert(entries.begin(), dummy);
            });
            return b;
        };
    };
    // The length of the PCM stream (1) set to its chunk count and `more`, as
    // VLC writes it.
    auto audio_length_in_chunks = [](int more) {
        return [more](const Bytes& clip) {
            Bytes b = clip;
            uint32_t chunks = 0;
            for (size_t at : MoviChunks(b))
                chunks += IdAt(b, at, "01wb") ? 1 : 0;
            const size_t strh = StrhAt(b, 1);
            EXPECT_NE(U32(b, strh + 8 + 44), 0u) << "the PCM stream has a sample size";
            EXPECT_NE(U32(b, strh + 8 + 32), chunks) << "ffmpeg counts samples there";
            PutU32(b, strh + 8 + 32, static_cast<uint32_t>(static_cast<int64_t>(chunks) + more));
            return b;
        };
    };
    const std::vector<WriterLayout> cases = {
        {"an empty idx1 entry of no stream first, as dvgrab writes it", Source::kMpeg4Mp3, dummy_entry(false), 0,
         kClean},
        {"an idx1 entry of no stream naming the first chunk", Source::kMpeg4Mp3, dummy_entry(true), 1, kIndex},
        {"PCM length in chunks, as VLC writes it", Source::kRawPalPcm, audio_length_in_chunks(0), 0, kClean},
        {"PCM length one past its chunks", Source::kRawPalPcm, audio_length_in_chunks(1), 1, kCounts},
        // libxvid's placeholders are not key frames for ffmpeg, whatever their coding type.
        {"libxvid with B-frames, as ffmpeg writes it", Source::kXvidBFramesMp3,
         [](const Bytes& clip) {
             size_t placeholders = 0;
             for (size_t at : MoviChunks(clip))
                 placeholders += IsIVopPlaceholder(clip, at) ? 1 : 0;
             EXPECT_GE(placeholders, 2u) << "the clip should hold placeholders of coding type I";
             return clip;
         },
         0, kClean},
        {"libxvid, a placeholder indexed key", Source::kXvidBFramesMp3,
         [flag_entry](const Bytes& clip) {
             return flag_entry(clip, [](const Bytes& b, size_t head, const Bytes&) { return IsIVopPlaceholder(b, head); },
                               true);
         },
         1, kIndex},
        {"libxvid, a picture indexed not key", Source::kXvidBFramesMp3,
         [flag_entry](const Bytes& clip) {
             return flag_entry(clip, [](const Bytes&, size_t, const Bytes& e) { return (U32(e, 4) & 0x10) != 0; },
                               false);
         },
         1, kIndex},
        {"one part with standard index chunks and an idx1", Source::kMpeg4Mp3, one_part, 0, kClean},
        {"one part, movi size short of its last index chunk", Source::kMpeg4Mp3,
         [one_part](const Bytes& clip) {
             Bytes b = one_part(clip);
             PutU32(b, MoviAt(b) - 4, U32(b, MoviAt(b) - 4) - 8);
             return b;
         },
         1, kMovi},
        {"one part, movi size past its last index chunk", Source::kMpeg4Mp3,
         [one_part](const Bytes& clip) {
             Bytes b = one_part(clip);
             PutU32(b, MoviAt(b) - 4, U32(b, MoviAt(b) - 4) + 8);
             return b;
         },
         1, kMovi},
        {"three H.264 parts, the main header counting the video frame that opens the next",
         Source::kH264BFramesMp3, three_parts(true, 1), 0, kClean},
        {"three H.264 parts, the same count where audio opens the next", Source::kH264BFramesMp3,
         three_parts(false, 1), 1, kCounts},
        {"three H.264 parts, the main header two frames over", Source::kH264BFramesMp3, three_parts(true, 2), 1,
         kCounts},
        {"three H.264 parts, the main header one frame short", Source::kH264BFramesMp3, three_parts(true, -1), 1,
         kCounts},
    };
    std::map<Source, Bytes> clips;
    for (const WriterLayout& c : cases) {
        SCOPED_TRACE(c.name);
        const char* encoder = VideoEncoder(c.source);
        if (encoder != nullptr && !media::HaveEncoder(encoder)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this machine's ffmpeg has no " << encoder << "\n";
            continue;
        }
        if (clips.count(c.source) == 0) {
            std::string log;
            const std::string clip = MakeClip(c.source, &log);
            ASSERT_FALSE(clip.empty()) << log;
            clips[c.source] = avitest::ReadFile(clip);
        }
        const Bytes b = c.make(clips[c.source]);
        ASSERT_FALSE(b.empty());
        const std::string path = dir.File("writer.avi");
        avitest::WriteFile(path, b);
        if (c.status == 0) {
            EXPECT_EQ(DecodeErrors(path), "") << "the layout plays";
        }
        // Whether a repair would cut or keep damage, the file is the same.
        for (const char* flags : {"-c", "-c -f -a"}) {
            std::string log;
            EXPECT_EQ(Check(path, &log, flags), c.status) << flags << "\n" << log;
            EXPECT_NE(log.find(c.reason), std::string::npos) << flags << "\n" << log;
        }
        EXPECT_TRUE(avitest::ReadFile(path) == b) << "a check wrote";
    }
}

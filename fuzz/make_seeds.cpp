// Writes the seed corpora of the fuzz targets: small AVI files described in
// code, and any AVI files named on the command line (clips made by ffmpeg).
//   make_seeds OUTDIR [FILE.avi...]   ->   OUTDIR/{fix,headers,search,probes}/
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AviBuilder.h"

using namespace avitest;

namespace {

std::string g_out;
int g_count = 0;

void Put(const std::string& target, const std::string& name, const Bytes& bytes)
{
    WriteFile(g_out + "/" + target + "/" + name, bytes);
    ++g_count;
}

Bytes Prefixed(const Bytes& head, const Bytes& body)
{
    Bytes b(head);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Adds n to the 32-bit size at pos.
void Grow(Bytes& b, size_t pos, size_t n)
{
    const uint32_t v = U32At(b, pos) + static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i)
        b[pos + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A clean header without frames, `movi` as the content of its movi list and
// `before` as top-level chunks in front of the list.
Bytes WithMovi(const Bytes& movi, const Bytes& before = {}, const std::string& codec = "XVID")
{
    AviDesc d = TypicalAvi(0);
    d.streams[0].handler = d.streams[0].compression = codec;
    d.with_idx1 = false;
    AviLayout layout;
    const Bytes head = BuildAvi(d, &layout);
    RiffWriter w;
    w.bytes.assign(head.begin(), head.begin() + static_cast<long>(layout.movi_start - 8));
    w.Raw(before.data(), before.size());
    const size_t list = w.BeginList("LIST", "movi");
    w.Raw(movi.data(), movi.size());
    w.EndList(list);
    w.SetU32(4, static_cast<uint32_t>(w.Pos() - 8));
    return w.bytes;
}

// The seeds of every target from one file.
void Seed(const std::string& name, const Bytes& avi, int variant)
{
    Put("probes", name, avi);
    // Fix: each file in a few of the modes and conditions the target knows.
    const std::vector<Bytes> heads = {
        {0x00},             {0x01},             {0x02},       {0x03},       {0x04},
        {0x08},             {0x09},             {0x0A},       {0x0B},       {0x4C, 0x10}, // check, cut
        {0x40, 0x03},       {0x41, 0x05},       {0x4A, 0x04}, // stop at the n-th log line
    };
    const size_t v = static_cast<size_t>(variant);
    for (size_t k : {v % heads.size(), (v + 5) % heads.size(), (v + 10) % heads.size()}) {
        Put("fix", name + "." + std::to_string(k), heads[k] + avi);
    }
    // Damage done to the file, so that the target knows which frames were
    // whole before it: zeros over a stretch, a stretch gone, a long stretch
    // of '0' bytes put in, 0xFF with key recovery.
    if (avi.size() > 400) {
        const auto damage = [&](uint8_t mode, uint8_t kind, size_t length, size_t at) {
            return Prefixed({static_cast<uint8_t>(0x10 | mode), kind, static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8)},
                            avi);
        };
        const size_t mid = std::min<size_t>(avi.size() / 2, 0xFFFF);
        Put("fix", name + ".overwrite", damage(static_cast<uint8_t>(v % 4), 0x00, 300, mid));
        Put("fix", name + ".delete", damage(static_cast<uint8_t>((v + 1) % 4), 0x01, 77, mid));
        // Past one search block (17000 units of 64 bytes) for the first file
        // only: a repair of such a file takes a hundred times one of the rest.
        const bool past_block = variant == 0;
        Put("fix", name + ".insert",
            damage(static_cast<uint8_t>((v + 2) % 4), 0x02 | 0x04 | (past_block ? 0x10 : 0), past_block ? 17000 : 900,
                   mid));
        Put("fix", name + ".keys", damage(static_cast<uint8_t>(0x08 | (v + 3) % 4), 0x08, 500, mid / 2 + 40));
    }
    // Writes failing three quarters into the output.
    const size_t limit = avi.size() * 3 / 4 / 64;
    Put("fix", name + ".limit",
        Prefixed({static_cast<uint8_t>(0x80 | (variant % 4)), static_cast<uint8_t>(limit),
                  static_cast<uint8_t>(limit >> 8)},
                 avi));
    if (avi.size() < 20)
        return;
    const uint32_t hdrl_size = U32At(avi, 16);
    if (hdrl_size >= 4 && 20 + static_cast<size_t>(hdrl_size) <= avi.size())
        Put("headers", name, Bytes(avi.begin() + 20, avi.begin() + 20 + hdrl_size));
    // Search: the bytes behind the header list, up to 64 KiB, with a codec byte.
    const size_t from = 20 + static_cast<size_t>(hdrl_size);
    if (from < avi.size()) {
        const size_t to = std::min(avi.size(), from + 65536);
        Put("search", name,
            Prefixed({static_cast<uint8_t>(variant * 37 & 0xFF), 1}, Bytes(avi.begin() + from, avi.begin() + to)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: make_seeds OUTDIR [FILE.avi...]\n", stderr);
        return 2;
    }
    g_out = argv[1];
    mkdir(g_out.c_str(), 0755);
    for (const char* t : {"fix", "headers", "search", "probes"})
        mkdir((g_out + "/" + t).c_str(), 0755);

    int v = 0;
    Seed("typical", BuildAvi(TypicalAvi(6, 3, 200, 80)), v++);
    Seed("video_only", BuildAvi(TypicalAvi(5, 2, 150, 0)), v++);
    {
        AviDesc d = TypicalAvi(4, 2, 120, 60);
        d.odml = true;
        d.junk_before_movi = true;
        Seed("odml_junk", BuildAvi(d), v++);
    }
    {
        AviDesc d = TypicalAvi(4, 2, 120, 60);
        d.rec_lists = true;
        d.info_before_movi = true;
        Seed("rec_info", BuildAvi(d), v++);
    }
    {
        AviDesc d = TypicalAvi(3, 2, 100, 50);
        d.chunk_before_movi = "IDIT";
        d.avih_size = 0x138;
        d.with_idx1 = false;
        Seed("idit_noidx", BuildAvi(d), v++);
    }
    {
        AviDesc d = TypicalAvi(3, 2, 100, 50);
        d.avix_frames = TypicalAvi(3, 2, 90, 40).frames;
        Seed("avix", BuildAvi(d), v++);
    }
    {
        AviDesc d = TypicalAvi(3, 2, 101, 51); // odd sizes: pad bytes
        d.streams[0].extra_chunks = {"strn", "indx"};
        d.streams.push_back(d.streams[1]);
        Seed("three_streams", BuildAvi(d), v++);
    }
    {
        // Damage: a zeroed stretch, a negative and an oversized size, an index
        // entry inside the movi list.
        AviLayout L;
        AviDesc d = TypicalAvi(8, 3, 160, 64);
        d.frames[5].declared_size = -20;
        d.frames[9].declared_size = 0x7FFFFFF0;
        Bytes b = BuildAvi(d, &L);
        for (size_t i = L.frame_pos[2]; i < L.frame_pos[4]; ++i)
            b[i] = 0;
        Seed("damaged", b, v++);
        Bytes cut(b.begin(), b.begin() + b.size() * 6 / 10);
        Seed("truncated", cut, v++);
    }
    {
        AviDesc d = TypicalAvi(3, 2, 100, 40);
        FrameDesc f;
        f.id = "00dc";
        f.payload = {'0', '1', 'w', 'b', 0x10, 0, 0, 0, 4, 0, 0, 0, 100, 0, 0, 0};
        f.declared_size = 16;
        d.frames.insert(d.frames.begin() + 2, f);
        Seed("index_in_movi", BuildAvi(d), v++);
    }
    {
        // The look-alike: a 16-byte audio chunk whose payload bytes 8-11
        // read like a frame id, as an index entry's offset field would.
        AviDesc d = TypicalAvi(8, 3, 200, 80);
        FrameDesc f;
        f.id = "01wb";
        f.payload = {1, 2, 3, 4, 5, 6, 7, 8, '0', '0', 'd', 'c', 9, 10, 11, 12};
        d.frames.insert(d.frames.begin() + 5, f);
        Seed("look_alike", BuildAvi(d), v++);
    }
    {
        // Index records left inside the movi list between two frames: a copy
        // of the start of the file's own idx1, as cross-linked clusters leave it.
        AviLayout L;
        AviDesc d = TypicalAvi(30, 5, 160, 50);
        Bytes b = BuildAvi(d, &L);
        const size_t records = std::min<size_t>(640, U32At(b, L.idx1_pos + 4));
        const Bytes copy(b.begin() + static_cast<long>(L.idx1_pos + 8),
                         b.begin() + static_cast<long>(L.idx1_pos + 8 + records));
        b.insert(b.begin() + static_cast<long>(L.frame_pos[20]), copy.begin(), copy.end());
        Grow(b, 4, copy.size());
        Grow(b, L.movi_start - 4, copy.size());
        Seed("records_in_movi", b, v++);
    }
    {
        // A file of many tiny chunks, with the index made to spill to disk at
        // once (bit 5 of the mode byte) in most modes.
        AviDesc d = TypicalAvi(0);
        for (int i = 0; i < 600; ++i) {
            FrameDesc f;
            f.id = i % 3 == 0 ? "00dc" : "01wb";
            f.payload = i % 3 == 0 ? Mpeg4Payload(16, i % 30 == 0) : AudioPayload(4);
            d.frames.push_back(f);
        }
        const Bytes b = BuildAvi(d);
        for (uint8_t mode : {0x20, 0x21, 0x22, 0x23, 0x24, 0x2A, 0x00})
            Put("fix", "many_chunks." + std::to_string(mode), Bytes{mode} + b);
        Put("probes", "many_chunks", b);
    }
    // Hostile patterns, long enough that a walk of more than linear cost shows.
    constexpr size_t kHostile = 12 * 1024;
    const Bytes frame = [] {
        RiffWriter w;
        w.Chunk("00dc", Mpeg4Payload(300, true));
        return w.bytes;
    }();
    Seed("list_heads", WithMovi(Repeat(Head("LIST", 1 << 20, "rec "), kHostile) + frame), v++);
    Seed("dc_heads", WithMovi(Repeat(Head("00dc", 0x7FFFFFF0), kHostile) + frame), v++);
    Seed("dc_heads_mjpg", WithMovi(Repeat(Head("00dc", 0x7FFFFFF0), kHostile) + frame, {}, "MJPG"), v++);
    Seed("avix_pairs",
         WithMovi(frame + Repeat(Head("idx1", 0) + Head("RIFF", 16, "AVIX") + Head("LIST", 4, "movi"), kHostile)),
         v++);
    Seed("junk_before_movi", WithMovi(frame, Repeat(Head("JUNK", 0), kHostile)), v++);
    for (int i = 2; i < argc; ++i) {
        const Bytes clip = ReadFile(argv[i]);
        if (clip.empty() || clip.size() > 32768)
            continue;
        std::string base = argv[i];
        base = base.substr(base.find_last_of('/') + 1);
        Seed("clip_" + base, clip, v++);
    }
    std::printf("%d seed files in %s\n", g_count, g_out.c_str());
    return 0;
}

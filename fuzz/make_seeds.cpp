// Writes the seed corpora of the fuzz targets: small AVI files described in
// code, and any AVI files named on the command line (clips made by ffmpeg).
//   make_seeds OUTDIR [FILE.avi...]   ->   OUTDIR/{fix,headers,search,probes}/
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
    for (int i = 2; i < argc; ++i) {
        const Bytes clip = ReadFile(argv[i]);
        if (clip.empty() || clip.size() > 200000)
            continue;
        std::string base = argv[i];
        base = base.substr(base.find_last_of('/') + 1);
        Seed("clip_" + base, clip, v++);
    }
    std::printf("%d seed files in %s\n", g_count, g_out.c_str());
    return 0;
}

// Sizes in the header lists that lead nowhere: every size field of built and
// of real headers, damaged in the ways files show (0, 1, odd, -1...-9, 2^31-1,
// -2^31, past the end, a few bytes or 4 KiB too large), is found and given
// back; real files so damaged repair in every mode into results that ffmpeg
// and GStreamer read with every stream and every packet, and their check fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AviBuilder.h"
#include "ByteOrder.h"
#include "EngineFixture.h"
#include "KorvaneCore.h"
#include "MediaTools.h"
#include "e2e/Clips.h"

using namespace avitest;

namespace {

// Every write of the tools and of the program under test is bounded (512-byte blocks).
const char* const kLimit = "ulimit -f 200000; ";

// A chunk of the header region: where its head stands, its size, and the
// list it belongs to.
struct HeaderChunk
{
    size_t pos;
    std::string id;
    uint32_t size;
    std::string parent; // "" for the top level, else the list type
};

bool At(const Bytes& b, size_t pos, const char* id)
{
    return pos + 4 <= b.size() && std::memcmp(&b[pos], id, 4) == 0;
}

// The movi list's "LIST": the end of the header region.
size_t MoviList(const Bytes& b)
{
    for (size_t i = 12; i + 12 <= b.size(); ++i)
        if (At(b, i, "LIST") && At(b, i + 8, "movi"))
            return i;
    return 0;
}

void Walk(const Bytes& b, size_t pos, size_t end, const std::string& parent, std::vector<HeaderChunk>* out)
{
    while (pos + 8 <= end) {
        HeaderChunk c{pos, std::string(reinterpret_cast<const char*>(&b[pos]), 4), U32At(b, pos + 4), parent};
        out->push_back(c);
        if (c.id == "LIST" && pos + 12 <= end) {
            const std::string type(reinterpret_cast<const char*>(&b[pos + 8]), 4);
            if (type == "hdrl" || type == "strl" || type == "odml" || type == "INFO")
                Walk(b, pos + 12, pos + 8 + c.size, type, out);
        }
        pos += 8 + c.size + (c.size & 1);
    }
}

std::vector<HeaderChunk> HeaderChunks(const Bytes& b)
{
    std::vector<HeaderChunk> out;
    Walk(b, 12, MoviList(b), "", &out);
    return out;
}

// The header region of a file as FindHeaderMends gives it back, mended.
Bytes Mended(KorvaneCore& engine, const Bytes& file)
{
    const size_t movi = MoviList(file);
    Bytes region(file.begin(), file.begin() + static_cast<long>(movi));
    engine.header_mends = KorvaneCore::FindHeaderMends(region.data(), region.size());
    engine.ApplyHeaderMends(region.data(), 0, region.size());
    return region;
}

// Where two byte strings first differ, as a test failure reads it ("same" when they do not).
std::string Difference(const Bytes& a, const Bytes& b)
{
    if (a == b)
        return "same";
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return "first difference at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" +
           std::to_string(b.size());
}

void SetSize(Bytes& b, size_t chunk, uint32_t v)
{
    put_u32le(b.data() + chunk + 4, v);
}

// Wrong sizes as damaged files hold them, for a chunk of `size` bytes in a
// file of `length`.
std::vector<std::pair<std::string, uint32_t>> WrongSizes(uint32_t size, size_t length)
{
    std::vector<std::pair<std::string, uint32_t>> v = {
        {"0", 0},
        {"1", 1},
        {"odd", size + 1},
        {"+3", size + 3},
        {"+4096", size + 4096},
        {"2^31-1", 0x7FFFFFFFu},
        {"-2^31", 0x80000000u},
        {"past the end", static_cast<uint32_t>(length)},
        {"a third", size / 3},
    };
    for (int k = 1; k <= 9; ++k)
        v.push_back({std::to_string(-k), static_cast<uint32_t>(-k)});
    return v;
}

// Header layouts of built files: the usual one, one with everything a header
// region may hold around the stream lists, four streams, and one whose
// header fields read like chunk heads.
std::vector<std::pair<std::string, Bytes>> BuiltLayouts()
{
    std::vector<std::pair<std::string, Bytes>> layouts;
    layouts.push_back({"typical", BuildAvi(TypicalAvi(4))});
    AviDesc full = TypicalAvi(4);
    full.odml = true;
    full.junk_before_movi = true;
    full.info_before_movi = true;
    full.chunk_before_movi = "IDIT";
    full.streams[0].extra_chunks = {"strn", "indx", "JUNK"};
    full.streams[1].extra_chunks = {"strd", "vprp"};
    layouts.push_back({"odml, junk, info, IDIT, strn, indx, strd", BuildAvi(full)});
    AviDesc four = TypicalAvi(4);
    four.streams.push_back(four.streams[1]);
    four.streams.push_back(four.streams[1]);
    four.info_before_movi = true;
    layouts.push_back({"four streams", BuildAvi(four)});
    // Header fields whose bytes read like a chunk that may follow there (the
    // main header's reserved words, the frame rectangle, the pixels per
    // metre): the sizes the format gives those headers tell where they end.
    AviLayout L;
    Bytes ids = BuildAvi(TypicalAvi(4), &L);
    for (size_t at : {L.main_header_pos + 40, L.stream_header_pos[0] + 48, L.stream_header_pos[0] + 56 + 8 + 24})
        std::memcpy(&ids[at], "JUNK\x04\0\0\0", 8);
    layouts.push_back({"fields that read JUNK", ids});
    return layouts;
}

// The chunk heads of a header region as a player walks it by the sizes: where
// each stands, its id, and the list it is in. Padding may be taken into the
// list before it where that list's own size is lost: its parent is not told.
std::vector<std::string> Heads(const Bytes& region)
{
    std::vector<std::string> heads;
    std::vector<HeaderChunk> chunks;
    Walk(region, 12, region.size(), "", &chunks);
    for (const HeaderChunk& c : chunks)
        heads.push_back(std::to_string(c.pos) + " " + c.id + (c.id == "JUNK" ? "" : " in '" + c.parent + "'"));
    return heads;
}

// Every size field of the header region, damaged one at a time, is given
// back: the mended region walks as the clean one does, and only the damaged
// size changed (a size one pad byte longer, or padding behind a list taken
// into it, are the same to every reader).
void ExpectEverySizeGivenBack(KorvaneCore& engine, const std::string& name, const Bytes& file)
{
    SCOPED_TRACE(name);
    const Bytes clean(file.begin(), file.begin() + static_cast<long>(MoviList(file)));
    ASSERT_GT(clean.size(), 100u);
    EXPECT_EQ(Difference(Mended(engine, file), clean), "same") << "a clean header is left alone";
    EXPECT_TRUE(engine.header_mends.empty());
    int damaged = 0;
    int lists_grown = 0;
    for (const HeaderChunk& c : HeaderChunks(file)) {
        for (const auto& [what, wrong] : WrongSizes(c.size, file.size())) {
            if (wrong == c.size)
                continue;
            SCOPED_TRACE(testing::Message() << c.id << " in '" << c.parent << "' at " << c.pos << ", size " << what);
            Bytes bad = file;
            SetSize(bad, c.pos, wrong);
            const Bytes mended = Mended(engine, bad);
            EXPECT_EQ(Heads(mended), Heads(clean));
            for (const KorvaneCore::HeaderMend& m : engine.header_mends) {
                EXPECT_EQ(m.pos, c.pos);
                EXPECT_EQ(m.was, wrong);
            }
            // A size other than its own reads the same: one that takes in the
            // pad byte of an odd chunk, or a list's that takes in the padding
            // behind it.
            const uint32_t now = U32At(mended, c.pos + 4);
            if (now != c.size && !(now == c.size + 1 && (c.size & 1))) {
                EXPECT_EQ(c.id, "LIST") << "given " << now << " for " << c.size;
                ++lists_grown;
            }
            ++damaged;
        }
    }
    EXPECT_GT(damaged, 100);
    EXPECT_LT(lists_grown, damaged / 4);
}

} // namespace

using HeaderSizes = EngineFixture;

TEST_F(HeaderSizes, EverySizeOfBuiltHeadersIsGivenBack)
{
    for (const auto& [name, file] : BuiltLayouts())
        ExpectEverySizeGivenBack(engine, name, file);
}

TEST_F(HeaderSizes, EverySizeOfFfmpegHeadersIsGivenBack)
{
    // Video stream formats with extra data (H.264), a palette (8-bit raw),
    // audio formats of 16 bytes (PCM), with extra bytes (MP3, ADPCM), an
    // information list of several entries.
    struct Kind
    {
        const char* name;
        const char* vcodec;
        const char* vopts;
        const char* acodec;
    } kinds[] = {
        {"h264 mp3", "libx264", "-metadata title=odd-length", "libmp3lame"},
        {"pal8 adpcm", "rawvideo", "-pix_fmt pal8", "adpcm_ms"},
        {"mjpeg pcm", "mjpeg", "", "pcm_s16le"},
    };
    for (const Kind& k : kinds) {
        if (!media::HaveEncoder(k.vcodec) || !media::HaveEncoder(k.acodec)) {
            ADD_FAILURE() << "ffmpeg lacks " << k.vcodec << " or " << k.acodec;
            continue;
        }
        media::ClipSpec recipe;
        recipe.vcodec = k.vcodec;
        recipe.vopts = k.vopts;
        recipe.acodec = k.acodec;
        recipe.seconds = 0.4;
        const std::string path = dir.File("clip.avi");
        ASSERT_TRUE(media::MakeClip(path, recipe)) << k.name;
        ExpectEverySizeGivenBack(engine, k.name, ReadFile(path));
    }
}

TEST_F(HeaderSizes, StreamHeadersOfOlderWritersAreNoDamage)
{
    // Stream headers of 48 and 64 bytes, as older writers made them.
    for (uint32_t strh : {48u, 64u}) {
        SCOPED_TRACE(strh);
        AviLayout L;
        Bytes file = BuildAvi(TypicalAvi(4), &L);
        const size_t head = L.stream_header_pos[1] - 8;
        Bytes resized(file.begin(), file.begin() + static_cast<long>(head + 8));
        resized.insert(resized.end(), file.begin() + static_cast<long>(head + 8),
                       file.begin() + static_cast<long>(head + 8 + std::min<uint32_t>(strh, 56)));
        resized.insert(resized.end(), strh > 56 ? strh - 56 : 0, 0);
        resized.insert(resized.end(), file.begin() + static_cast<long>(head + 8 + 56), file.end());
        SetSize(resized, head, strh);
        const int32_t grown = static_cast<int32_t>(strh) - 56;
        for (size_t list : {size_t{4}, size_t{16}, L.stream_header_pos[1] - 16})
            put_u32le(resized.data() + list, U32At(resized, list) + static_cast<uint32_t>(grown));
        ExpectEverySizeGivenBack(engine, "strh " + std::to_string(strh), resized);

        // The header pass finds the stream header and gives it its count.
        const std::string path = Put("older.avi", resized);
        engine.output_file = engine.spare_file;
        ASSERT_TRUE(engine.output_file->Open(path, "rb+"));
        engine.frame_count[0] = 4;
        engine.frame_count[1] = 3;
        log.clear();
        EXPECT_TRUE(engine.ListParser());
        engine.CloseFiles(false);
        const Bytes after = ReadFile(path);
        EXPECT_EQ(U32At(after, L.stream_header_pos[1] + 32), 3u);
        EXPECT_EQ(after.size(), resized.size());
        for (const Logged& l : log)
            EXPECT_FALSE(l.text.StartsWith("Error: ")) << l.text;
    }
}

// --- Real files with a wrong header size, through the command line -----------

namespace {

const std::vector<e2e::ClipKind>& Sources()
{
    auto recipe = [](const char* vcodec, const char* vtag, const char* vopts, const char* acodec, int w, int h) {
        media::ClipSpec s;
        s.vcodec = vcodec;
        s.vtag = vtag;
        s.vopts = vopts;
        s.acodec = acodec;
        s.seconds = 1;
        s.width = w;
        s.height = h;
        return s;
    };
    static const std::vector<e2e::ClipKind> kinds = {
        {"sizes_mjpeg_pcm", recipe("mjpeg", "", "-q:v 5", "pcm_s16le", 320, 240), {"mjpeg", "pcm_s16le"}},
        {"sizes_raw_pcm", recipe("rawvideo", "", "-pix_fmt yuv420p", "pcm_s16le", 160, 120), {"rawvideo", "pcm_s16le"}},
        {"sizes_dv_pcm", recipe("dvvideo", "", "-pix_fmt yuv420p", "pcm_s16le", 720, 576), {"dvvideo", "pcm_s16le"}},
        {"sizes_h264_mp3", recipe("libx264", "", "-g 10", "libmp3lame", 320, 240), {"libx264", "libmp3lame"}},
        {"sizes_xvid_mp3", recipe("mpeg4", "XVID", "-g 10", "libmp3lame", 320, 240), {"mpeg4", "libmp3lame"}},
    };
    return kinds;
}

// Where a damage lands: the n-th chunk of an id (a list by its type), and
// what its size becomes.
struct Damage
{
    const char* name;
    const char* id; // "avih", "strh", "strf", or a list type: "hdrl", "strl", "INFO"
    int nth;
    enum How
    {
        kAdd,
        kSet,
        kPastTheEnd
    } how;
    int64_t value;
};

struct Case
{
    Damage damage;
    const char* source;
    const char* mode; // korvane's options
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.damage.name << " " << c.source << " '" << c.mode << "'";
}

// Every source, every damage, each mode several times.
const Case kCases[] = {
    {{"strl +4096", "strl", 0, Damage::kAdd, 4096}, "sizes_mjpeg_pcm", ""},
    {{"strl +4096", "strl", 0, Damage::kAdd, 4096}, "sizes_raw_pcm", "-a"},
    {{"strl +4096", "strl", 0, Damage::kAdd, 4096}, "sizes_dv_pcm", "-w"},
    {{"strl +4096", "strl", 0, Damage::kAdd, 4096}, "sizes_h264_mp3", "-f"},
    {{"strl +4096", "strl", 0, Damage::kAdd, 4096}, "sizes_xvid_mp3", "-w -f"},
    {{"second strl +4096", "strl", 1, Damage::kAdd, 4096}, "sizes_mjpeg_pcm", "-a -f"},
    {{"strh +4096", "strh", 0, Damage::kAdd, 4096}, "sizes_mjpeg_pcm", "-a"},
    {{"strh +4096", "strh", 0, Damage::kAdd, 4096}, "sizes_xvid_mp3", "-f"},
    {{"audio strh +4096", "strh", 1, Damage::kAdd, 4096}, "sizes_h264_mp3", ""},
    {{"strf +4096", "strf", 0, Damage::kAdd, 4096}, "sizes_raw_pcm", "-w"},
    {{"strf 0", "strf", 0, Damage::kSet, 0}, "sizes_dv_pcm", "-a"},
    {{"audio strf 0", "strf", 1, Damage::kSet, 0}, "sizes_xvid_mp3", ""},
    {{"audio strf +1", "strf", 1, Damage::kAdd, 1}, "sizes_h264_mp3", "-w"},
    {{"avih +3", "avih", 0, Damage::kAdd, 3}, "sizes_mjpeg_pcm", "-f"},
    {{"avih +3", "avih", 0, Damage::kAdd, 3}, "sizes_h264_mp3", "-w"},
    {{"avih +3", "avih", 0, Damage::kAdd, 3}, "sizes_dv_pcm", ""},
    {{"hdrl 16", "hdrl", 0, Damage::kSet, 16}, "sizes_raw_pcm", "-f"},
    {{"hdrl +4096", "hdrl", 0, Damage::kAdd, 4096}, "sizes_xvid_mp3", "-a"},
    {{"INFO 0", "INFO", 0, Damage::kSet, 0}, "sizes_mjpeg_pcm", "-w"},
    {{"INFO 1", "INFO", 0, Damage::kSet, 1}, "sizes_raw_pcm", ""},
    {{"INFO odd", "INFO", 0, Damage::kAdd, 1}, "sizes_dv_pcm", "-f"},
    {{"INFO -1", "INFO", 0, Damage::kSet, -1}, "sizes_h264_mp3", "-a"},
    {{"INFO -9", "INFO", 0, Damage::kSet, -9}, "sizes_raw_pcm", "-w -f"},
    {{"INFO 2^31-1", "INFO", 0, Damage::kSet, INT32_MAX}, "sizes_xvid_mp3", "-w"},
    {{"INFO -2^31", "INFO", 0, Damage::kSet, INT32_MIN}, "sizes_mjpeg_pcm", "-w -f"},
    {{"INFO past the end", "INFO", 0, Damage::kPastTheEnd, 0}, "sizes_h264_mp3", "-f"},
};

// The size field of the damaged chunk.
size_t Target(const Bytes& file, const Damage& d)
{
    int seen = 0;
    for (const HeaderChunk& c : HeaderChunks(file)) {
        const bool list = c.id == "LIST" && c.pos + 12 <= file.size();
        const std::string name = list ? std::string(reinterpret_cast<const char*>(&file[c.pos + 8]), 4) : c.id;
        if (name == d.id && seen++ == d.nth)
            return c.pos;
    }
    return 0;
}

// What GStreamer's demuxer gives of each stream: its payload bytes, or -1
// where the stream did not come out (or the pipeline failed).
std::vector<long> GstBytes(const std::string& path, const std::string& scratch)
{
    const char* pads[] = {"video_0", "audio_0"};
    std::string cmd = std::string(kLimit) + "timeout 60 gst-launch-1.0 -q filesrc location=" + media::Quote(path) +
                      " ! avidemux name=d";
    for (const char* pad : pads) {
        const std::string out = scratch + "." + pad;
        std::remove(out.c_str());
        cmd += std::string(" d.") + pad + " ! queue ! filesink location=" + media::Quote(out);
    }
    const int status = media::Run(cmd + " >/dev/null 2>&1");
    std::vector<long> bytes;
    for (const char* pad : pads) {
        const std::string out = scratch + "." + pad;
        struct stat st;
        bytes.push_back(status == 0 && ::stat(out.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1);
        std::remove(out.c_str());
    }
    return bytes;
}

// Each stream's packets, by payload hash, in order.
std::map<int, std::vector<std::string>> Payloads(const std::string& path)
{
    std::map<int, std::vector<std::string>> m;
    for (const e2e::Packet& p : e2e::ProbePackets(path, false))
        m[p.stream].push_back(p.hash);
    return m;
}

// korvane with `args`; its standard error in *err, the rest in *out.
int Korvane(const media::TempDir& dir, const std::string& args, std::string* out, std::string* err)
{
    const std::string err_file = dir.File("stderr");
    const int status = media::Run(std::string(kLimit) + media::Quote(KORVANE_BINARY) + " " + args + " 2>" +
                                      media::Quote(err_file),
                                  out);
    std::ifstream in(err_file);
    err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status;
}

class WrongHeaderSize : public ::testing::TestWithParam<Case>
{
protected:
    media::TempDir dir;

    int Korvane(const std::string& args, std::string* out, std::string* err)
    {
        return ::Korvane(dir, args, out, err);
    }
};

} // namespace

TEST_P(WrongHeaderSize, RepairsWithEveryStreamAndPacketAndTheCheckFails)
{
    const Case& c = GetParam();
    if (media::Run("command -v gst-launch-1.0 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GStreamer's gst-launch-1.0 is not installed";
    const e2e::ClipKind* kind = nullptr;
    for (const e2e::ClipKind& k : Sources())
        kind = k.name == c.source ? &k : kind;
    ASSERT_NE(kind, nullptr);
    std::string why;
    const std::string clean = e2e::ClipPath(*kind, &why);
    ASSERT_FALSE(clean.empty()) << why;

    const Bytes source = ReadFile(clean);
    const size_t at = Target(source, c.damage);
    ASSERT_GT(at, 0u) << "the source has no " << c.damage.id;
    Bytes damaged = source;
    const uint32_t size = U32At(source, at + 4);
    SetSize(damaged, at,
            c.damage.how == Damage::kAdd   ? size + static_cast<uint32_t>(c.damage.value)
            : c.damage.how == Damage::kSet ? static_cast<uint32_t>(c.damage.value)
                                           : static_cast<uint32_t>(source.size()));
    const std::string in = dir.File("in.avi");
    WriteFile(in, damaged);

    const auto want = Payloads(clean);
    ASSERT_EQ(want.size(), 2u);
    const std::vector<long> gst_want = GstBytes(clean, dir.File("gst"));
    ASSERT_GT(gst_want[0], 0);
    ASSERT_GT(gst_want[1], 0);

    // The check names the size and fails; it writes nothing.
    std::string out;
    std::string err;
    EXPECT_EQ(Korvane("-c -i " + media::Quote(in), &out, &err), 1) << out;
    EXPECT_NE(out.find("Warning: the size of the "), std::string::npos) << out;
    EXPECT_EQ(Difference(ReadFile(in), damaged), "same");

    // The repair: every stream with every packet, for ffmpeg and GStreamer.
    const bool in_place = std::string(c.mode).find("-w") != std::string::npos;
    const std::string result = in_place ? in : dir.File("out/Korvane.in.avi");
    ::mkdir(dir.File("out").c_str(), 0755);
    const std::string args =
        std::string(c.mode) + " -i " + media::Quote(in) + (in_place ? "" : " -o " + media::Quote(dir.File("out")));
    ASSERT_EQ(Korvane(args, &out, &err), 0) << err;
    EXPECT_EQ(err, "") << "no error line on success";
    EXPECT_EQ(Payloads(result), want);
    EXPECT_EQ(GstBytes(result, dir.File("gst")), gst_want);
    EXPECT_EQ(Korvane("-c -i " + media::Quote(result), &out, &err), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongHeaderSize, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = std::to_string(info.index) + "_" + info.param.damage.name + "_" +
                                                info.param.source + "_" + info.param.mode;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(HeaderSizesCli, AStreamListThatCannotBeMendedIsRefusedWithTheReason)
{
    // The first stream list's size is lost, and so is the head of its format:
    // nothing says where that list ends, and the stream header would have to
    // take in everything up to the next list.
    media::TempDir dir;
    AviLayout L;
    Bytes file = BuildAvi(TypicalAvi(12), &L);
    const size_t strl = L.stream_header_pos[0] - 20;
    const size_t strf = L.stream_header_pos[0] + 56;
    ASSERT_TRUE(At(file, strl + 8, "strl") && At(file, strf, "strf"));
    SetSize(file, strl, U32At(file, strl + 4) + 4096);
    std::fill(file.begin() + static_cast<long>(strf), file.begin() + static_cast<long>(strf + 8), 0xFF);
    const std::string in = dir.File("lost.avi");
    WriteFile(in, file);

    const char* const reason = "Error: The header lists cannot be mended: 1 of their 2 stream lists would be lost.\n";
    for (const char* mode : {"-a", "-w -f", "-c"}) {
        SCOPED_TRACE(mode);
        std::string out;
        std::string err;
        const bool in_place = std::string(mode).find("-w") != std::string::npos;
        EXPECT_EQ(::Korvane(dir, std::string(mode) + " -i " + media::Quote(in) +
                                     (in_place ? "" : " -o " + media::Quote(dir.path())),
                            &out, &err),
                  1);
        EXPECT_NE((err + out).find(reason), std::string::npos) << err << out;
        EXPECT_EQ(Difference(ReadFile(in), file), "same") << "the input is left as it was";
        struct stat st;
        EXPECT_NE(::stat(dir.File("Korvane.lost.avi").c_str(), &st), 0) << "no result";
    }
}

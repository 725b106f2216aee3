// Key-frame rules per codec: payload tables, the SVQ3 state, and agreement with
// ffprobe's key flags on clips that ffmpeg writes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "AviBuilder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"

using avitest::Bytes;

namespace {

// A chunk in memory: identifier, size, payload, and a tail so that the rules may
// look at up to five payload bytes of short chunks.
Bytes Chunk(const char* id, const Bytes& payload)
{
    Bytes c(id, id + 4);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        c.push_back(static_cast<uint8_t>(n >> (8 * i)));
    c.insert(c.end(), payload.begin(), payload.end());
    c.resize(std::max<size_t>(c.size(), 16), 0);
    return c;
}

void SetFourcc(KorvaneCore& engine, const char* fcc)
{
    std::memcpy(engine.fourcc, fcc, 4);
    engine.fourcc[4] = 0;
}

} // namespace

TEST(KeyframeRules, PayloadTablePerCodec)
{
    const struct
    {
        const char* fourcc;
        const char* id;
        Bytes payload;
        bool key;
    } cases[] = {
        // Motion JPEG: every frame stands alone.
        {"MJPG", "00dc", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {"MJPG", "00dc", {0x00, 0x00, 0x00, 0x00, 0x00}, true},
        // Uncompressed video is key with any codec; audio never here.
        {"XVID", "00db", {0x00, 0x00, 0x01, 0xB6, 0x50}, true},
        {"H264", "01db", {0x00, 0x00, 0x00, 0x01, 0x41}, true},
        {"MJPG", "01wb", {0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {"XVID", "01wb", {0x00, 0x00, 0x01, 0xB0, 0x01}, false},
        // Not a frame identifier at all.
        {"MJPG", "0Adc", {0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {"MJPG", "00pc", {0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {"MJPG", "00DC", {0x00, 0x00, 0x00, 0x00, 0x00}, false},
        // MS MPEG-4 family: picture type 00 and the I-frame slice code 0x17.
        {"DIV3", "00dc", {0x01, 0x70, 0x00, 0x00, 0x00}, true},
        {"DIV3", "00dc", {0x41, 0x70, 0x00, 0x00, 0x00}, false},
        {"DIV3", "00dc", {0x01, 0xF0, 0x00, 0x00, 0x00}, false},
        {"MP43", "00dc", {0x3F, 0x7F, 0x00, 0x00, 0x00}, true},
        {"MP42", "00dc", {0x01, 0x70, 0x00, 0x00, 0x00}, true},
        {"MP42", "00dc", {0x81, 0x70, 0x00, 0x00, 0x00}, false},
        // MPEG-4 part 2: bits 1-2 of the fourth byte (start code B0 vs B6).
        {"XVID", "00dc", {0x00, 0x00, 0x01, 0xB0, 0x01}, true},
        {"XVID", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x50}, false},
        {"DIVX", "00dc", {0x00, 0x00, 0x01, 0xB0, 0x01}, true},
        {"DX50", "00dc", {0x00, 0x00, 0x01, 0xB2, 0x01}, false},
        {"FMP4", "00dc", {0x00, 0x00, 0x01, 0xB0, 0x01}, true},
        {"FMP4", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x50}, false},
        // An I-VOP that is not coded, its header alone (libxvid's placeholder
        // behind a packed B-frame): no picture to start at, for any width of
        // the time increment, seconds of time base, or zero bytes behind it.
        {"XVID", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x10, 0x4F}, false},
        {"XVID", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x16, 0x07, 0x33}, false},
        {"XVID", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x34, 0xF3}, false},
        {"XVID", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x1C}, false},
        {"FMP4", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x10, 0x4F, 0x00, 0x00}, false},
        // Coded: vop_coded set, or more than a header behind the start code.
        {"XVID", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x10, 0x6F}, true},
        {"XVID", "00dc", {0x00, 0x00, 0x01, 0xB6, 0x10, 0x61, 0x0F, 0x85, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                          0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, true},
        // The codec must match exactly: a lower-case MJPG falls to the default rule.
        {"mjpg", "00dc", {0x00, 0x00, 0x00, 0x06, 0x00}, false},
        {"SVQ1", "00dc", {0x00, 0x00, 0x00, 0x02, 0x00}, true},
        {"SVQ1", "00dc", {0x00, 0x00, 0x00, 0x01, 0x00}, false},
        {"VP31", "00dc", {0x7F, 0x00, 0x00, 0x06, 0x00}, true},
        {"VP62", "00dc", {0x80, 0x00, 0x00, 0x00, 0x00}, false},
        {"VP50", "00dc", {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        // H.264: a sequence parameter set right behind the start code.
        {"H264", "00dc", {0x00, 0x00, 0x00, 0x01, 0x67}, true},
        {"H264", "00dc", {0x00, 0x00, 0x00, 0x01, 0x65}, true}, // an IDR slice
        {"H264", "00dc", {0x00, 0x00, 0x00, 0x01, 0x41}, false},
        {"H264", "00dc", {0x00, 0x00, 0x01, 0x67, 0x42}, true}, // behind a 3-byte start code
        {"AVC1", "00dc", {0x00, 0x00, 0x00, 0x01, 0x27}, true},
        {"AVC1", "00dc", {0x00, 0x00, 0x01, 0x06, 0x05}, false},
        {"AVC1", "00dc", {0x00, 0x00, 0x00, 0x00, 0x67}, false},
        {"WMV1", "00dc", {0xBF, 0x00, 0x00, 0x06, 0x00}, true},
        {"WMV1", "00dc", {0x40, 0x00, 0x00, 0x00, 0x00}, false},
        {"WMV2", "00dc", {0x7F, 0x00, 0x00, 0x06, 0x00}, true},
        {"WMV2", "00dc", {0x80, 0x00, 0x00, 0x00, 0x00}, false},
        {"WMV3", "00dc", {0x20, 0x00, 0x00, 0x00, 0x00}, false},
        {"WMV3", "00dc", {0x00, 0x00, 0x00, 0x06, 0x00}, true},
        // FFV1 and Snow: the range coder's first bit, at half its range.
        {"FFV1", "00dc", {0xF4, 0xC7, 0x57, 0x31, 0xA9}, true},
        {"FFV1", "00dc", {0x7F, 0x80, 0x00, 0x00, 0x00}, true},
        {"FFV1", "00dc", {0x7F, 0x7F, 0xFF, 0xFF, 0xFF}, false},
        {"SNOW", "00dc", {0xD8, 0xA7, 0xCF, 0x9D, 0x09}, true},
        {"SNOW", "00dc", {0x74, 0x1E, 0x65, 0x0D, 0xFC}, false},
        // AV1: a temporal delimiter, then a sequence header or straight a frame.
        {"AV01", "00dc", {0x12, 0x00, 0x0A, 0x0B, 0x00}, true},
        {"AV01", "00dc", {0x12, 0x00, 0x32, 0xE8, 0x08}, false},
        {"AV01", "00dc", {0x12, 0x00, 0x1A, 0x01, 0xA8}, false},
    };
    KorvaneCore engine;
    for (const auto& c : cases) {
        SetFourcc(engine, c.fourcc);
        const Bytes chunk = Chunk(c.id, c.payload);
        EXPECT_EQ(engine.is_keyframe(chunk.data()), c.key) << c.fourcc << " " << c.id;
    }
}

TEST(KeyframeRules, VopHeaderAloneOnlyWhenTheChunkEndsThere)
{
    KorvaneCore engine;
    SetFourcc(engine, "XVID");
    // A placeholder's bytes at the start of a larger chunk.
    Bytes payload = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x4F};
    payload.resize(40, 0x5A);
    const Bytes chunk = Chunk("00dc", payload);
    // The caller holds the head and the first bytes only: the VOP goes on.
    EXPECT_TRUE(engine.is_keyframe(chunk.data()));
    // The whole chunk at hand: a picture follows the header.
    engine.key_window = 40;
    EXPECT_TRUE(engine.is_keyframe(chunk.data()));
    // The next start code ends the header, whatever follows it in the chunk.
    Bytes two = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x4F, 0x00, 0x00, 0x01, 0xB6, 0x51, 0xCF};
    two.resize(40, 0x5A);
    EXPECT_FALSE(engine.is_keyframe(Chunk("00dc", two).data()));
}

TEST(KeyframeRules, ShortPayloadReadsTheBytesBehindIt)
{
    KorvaneCore engine;
    SetFourcc(engine, "H264");
    // A 4-byte payload: b4 is the first byte of whatever follows in the buffer.
    Bytes chunk = Chunk("00dc", {0x00, 0x00, 0x00, 0x01});
    chunk[12] = 0x67;
    EXPECT_TRUE(engine.is_keyframe(chunk.data()));
    chunk[12] = 0x41;
    EXPECT_FALSE(engine.is_keyframe(chunk.data()));
}

TEST(KeyframeRules, Svq3StateFollowsTheStream)
{
    KorvaneCore engine;
    SetFourcc(engine, "SVQ3");
    auto frame = [&](int n, Bytes payload) {
        engine.frame_count[0] = n;
        const Bytes chunk = Chunk("00dc", payload);
        return engine.is_keyflag(chunk.data());
    };

    // First frame: always key; both bits set pick the 0x08 position (type 1).
    engine.svq3_type = 2;
    engine.svq3_byte = 0xFF;
    EXPECT_TRUE(frame(1, {0x00, 0x00, 0x00, 0x18, 0x00}));
    EXPECT_EQ(engine.svq3_type, 1);
    EXPECT_EQ(engine.svq3_byte, 0);
    // Type 1 tests bit 0x10 of b3.
    EXPECT_TRUE(frame(2, {0x41, 0x00, 0x00, 0x08, 0x41}));
    EXPECT_FALSE(frame(3, {0x41, 0x00, 0x00, 0x10, 0x41}));

    // First frame with only 0x10: type 2, which tests bit 0x08.
    EXPECT_TRUE(frame(1, {0x00, 0x00, 0x00, 0x10, 0x00}));
    EXPECT_EQ(engine.svq3_type, 2);
    EXPECT_FALSE(frame(2, {0x41, 0x00, 0x00, 0x08, 0x41}));
    EXPECT_TRUE(frame(3, {0x41, 0x00, 0x00, 0x10, 0x41}));

    // b0 = 0x61 with the pattern is key, and settles an unknown type (0x10 wins).
    EXPECT_TRUE(frame(1, {0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(engine.svq3_type, 0);
    EXPECT_TRUE(frame(2, {0x61, 0x00, 0x00, 0x18, 0x41}));
    EXPECT_EQ(engine.svq3_type, 2);

    // Without the pattern: never key; b4 is collected and decides at frame 16.
    for (uint8_t high : {uint8_t{0x08}, uint8_t{0x00}}) {
        EXPECT_TRUE(frame(1, {0x00, 0x00, 0x00, 0x00, 0x00}));
        for (int n = 2; n <= 16; ++n) {
            const uint8_t b4 = n == 9 ? high : 0x01;
            EXPECT_FALSE(frame(n, {0x40, 0x00, 0x00, 0x00, b4})) << n;
            if (n < 16) {
                EXPECT_EQ(engine.svq3_type, 0) << n;
            }
        }
        EXPECT_EQ(engine.svq3_type, high != 0 ? 1 : 2);
    }

    // A stream without a count (02dc) is never taken for a first frame.
    engine.frame_count[0] = 1;
    engine.svq3_type = 1;
    const Bytes other = Chunk("02dc", {0x00, 0x00, 0x00, 0x10, 0x00});
    EXPECT_FALSE(engine.is_keyflag(other.data()));
    EXPECT_EQ(engine.svq3_type, 1);

    // The state belongs to its engine: another one (a second job) starts afresh.
    KorvaneCore second;
    EXPECT_EQ(second.svq3_type, 0);
    EXPECT_EQ(second.svq3_byte, 0);
}

// --- Agreement with ffprobe on clips written by ffmpeg ----------------------------

namespace {

struct CodecCase
{
    const char* name;    // test name
    const char* encoder; // ffmpeg codec
    const char* vtag;    // "" keeps ffmpeg's own tag
    const char* fourcc;  // what the file's biCompression reads, upper-cased
    bool exact;          // the rule is expected to agree on every frame
};

void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeyframeAgreement : public ::testing::TestWithParam<CodecCase>
{
};

} // namespace

TEST_P(KeyframeAgreement, MatchesFfprobeKeyFlags)
{
    const CodecCase& c = GetParam();
    if (!media::HaveEncoder(std::string(c.encoder) == "msmpeg4v3" ? "msmpeg4" : c.encoder))
        GTEST_SKIP() << "ffmpeg has no " << c.encoder << " encoder";
    media::TempDir dir;
    const std::string path = dir.File("clip.avi");
    media::ClipSpec recipe;
    recipe.vcodec = c.encoder;
    recipe.vtag = c.vtag;
    recipe.vopts = "-g 12";
    if (std::string(c.encoder) == "rawvideo")
        recipe.vopts += " -pix_fmt yuv420p";
    std::string log;
    ASSERT_TRUE(media::MakeClip(path, recipe, &log)) << log;

    const Bytes file = avitest::ReadFile(path);
    ASSERT_GT(file.size(), 200u);
    KorvaneCore engine;
    for (int i = 0; i < 4; ++i)
        engine.fourcc[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(file[188 + i])));
    engine.fourcc[4] = 0;
    EXPECT_EQ(std::string(engine.fourcc, 4), c.fourcc);

    const std::vector<media::Packet> packets = media::Probe(path);
    int frames = 0;
    int agree = 0;
    int probe_keys = 0;
    int rule_keys = 0;
    std::string disagreements;
    std::string chunk_id;
    for (const media::Packet& p : packets) {
        if (p.stream != 0 || p.pos < 8)
            continue;
        const size_t head = static_cast<size_t>(p.pos) - 8;
        ASSERT_LE(head + 8 + static_cast<size_t>(p.size), file.size());
        // The chunk with a zeroed tail, as the frame copy's buffer holds it.
        Bytes chunk(file.begin() + head, file.begin() + head + 8 + p.size);
        chunk.resize(chunk.size() + 16, 0);
        ASSERT_TRUE(engine.is_frame(chunk.data(), false)) << "packet at " << p.pos;
        ++frames;
        chunk_id.assign(reinterpret_cast<const char*>(chunk.data()), 4);
        engine.frame_count[0] = frames; // the frame copy counts before it asks
        const bool rule = engine.is_keyframe(chunk.data());
        probe_keys += p.key;
        rule_keys += rule;
        if (rule == p.key) {
            ++agree;
        } else if (disagreements.size() < 200) {
            disagreements += " #" + std::to_string(frames) + (p.key ? "(K)" : "(-)");
        }
    }
    ASSERT_GE(frames, 40);
    EXPECT_EQ(chunk_id, "00dc") << "ffmpeg writes every video frame as compressed";
    EXPECT_GE(probe_keys, 2) << "the clip should hold several key frames";
    std::cout << "[agreement] " << std::left << std::setw(10) << c.name << " chunks " << chunk_id
              << " fourcc " << engine.fourcc
              << ": " << agree << "/" << frames << " agree, ffprobe keys " << probe_keys << ", rule keys "
              << rule_keys << (disagreements.empty() ? "" : ", differ at" + disagreements) << "\n";
    RecordProperty("agreement", std::to_string(agree) + "/" + std::to_string(frames));
    if (c.exact) {
        EXPECT_EQ(agree, frames) << "differ at" << disagreements;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, KeyframeAgreement,
    ::testing::Values(CodecCase{"XVID", "mpeg4", "XVID", "XVID", true},
                      CodecCase{"DX50", "mpeg4", "DX50", "DX50", true},
                      CodecCase{"DIV3", "msmpeg4v3", "DIV3", "DIV3", true},
                      CodecCase{"MP43", "msmpeg4v3", "MP43", "MP43", true},
                      CodecCase{"MP42", "msmpeg4v2", "MP42", "MP42", true},
                      CodecCase{"MJPG", "mjpeg", "", "MJPG", true},
                      CodecCase{"H264", "libx264", "H264", "H264", true},
                      CodecCase{"WMV1", "wmv1", "", "WMV1", true},
                      CodecCase{"WMV2", "wmv2", "", "WMV2", true},
                      CodecCase{"rawvideo", "rawvideo", "", "I420", false}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

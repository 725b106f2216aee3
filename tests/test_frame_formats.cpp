// What a frame's own bytes say about its stream, over elementary streams
// ffmpeg writes at test time: picture size and timing from the MPEG-4 VOL,
// the H.264 SPS (with its VUI), the JPEG SOF and the DV DIF header; format of
// MPEG audio and AC-3 frames. Every prefix of those bytes, and hostile bytes,
// are read without reading past them and never say a wrong size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FrameFormats.h"
#include "MediaTools.h"

namespace {

using frame_formats::AudioInfo;
using frame_formats::VideoInfo;
using frame_formats::VideoKind;

// Every write of ffmpeg is bounded (512-byte blocks).
const char* const kLimit = "ulimit -f 20000; ";

// A path that cannot be opened gives an empty vector, the same result as an empty file, so callers
// have only emptiness to test for.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The iterators must be the unformatted streambuf kind: istream_iterator would skip bytes that
    // look like white space and corrupt the stream.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream ffmpeg writes with these options (empty when it cannot).
std::vector<uint8_t> Stream(const media::TempDir& dir, const std::string& input, const std::string& options)
{
    const std::string out = dir.File("stream");
    // Clears any earlier output, so that ReadAll cannot return a previous stream as this one's.
    // The result is ignored because there is usually nothing to remove.
    std::remove(out.c_str());
    // Input and options go into the command unquoted so that the shell splits them into arguments;
    // only the path is quoted. The limit of 20000 blocks is 10,240,000 bytes, which leaves room
    // for the largest stream here, one second of PAL DV: 25 frames of 144,000 bytes, or 3,600,000.
    if (media::Run(std::string(kLimit) + "ffmpeg -v error -y " + input + " " + options + " " +
                   media::Quote(out)) != 0)
        return {};
    return ReadAll(out);
}

// A copy of exactly n bytes on the heap, so that a read past them is caught.
std::unique_ptr<uint8_t[]> Exactly(const std::vector<uint8_t>& b, size_t n)
{
    // The caller must keep n within b.size(), since the copy below does not check it. With n = 0
    // one byte is still allocated, and the reader under test gets a valid pointer with a length of
    // 0.
    std::unique_ptr<uint8_t[]> p(new uint8_t[std::max<size_t>(n, 1)]);
    if (n > 0) // an empty vector may hold no buffer at all
        std::memcpy(p.get(), b.data(), n);
    return p;
}

// One row of kVideo: how to make a stream, and what its first frame must then say.
struct VideoCase
{
    const char* name;
    const char* options; // ffmpeg's, writing the elementary stream
    int width;
    int height;
    VideoKind kind;
    uint32_t rate; // the frame rate the frames must carry (rate / scale); 0: they need not
    uint32_t scale;
};

// The options fix the size and rate, so the expected values come from the command and not from the
// reader. For example, H.264 codes 200x120 in whole 16x16 macroblocks as 208x128, and a reader
// that ignored the cropping would report that instead.
const VideoCase kVideo[] = {
    {"mpeg4", "-s 176x144 -r 25 -c:v mpeg4 -f m4v", 176, 144, VideoKind::kMpeg4, 0, 0},
    {"mpeg4_odd_size", "-s 202x98 -r 15 -c:v mpeg4 -f m4v", 202, 98, VideoKind::kMpeg4, 0, 0},
    {"xvid", "-s 320x240 -r 25 -c:v libxvid -f m4v", 320, 240, VideoKind::kMpeg4, 0, 0},
    // Sizes that are no multiple of 16: the SPS crops them.
    {"h264_cropped", "-s 200x120 -r 25 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -f h264", 200, 120,
     VideoKind::kH264, 25, 1},
    {"h264_high_ntsc",
     "-s 640x360 -r 30000/1001 -pix_fmt yuv420p -c:v libx264 -profile:v high -preset veryfast -f h264", 640,
     360, VideoKind::kH264, 30000, 1001},
    {"h264_444", "-s 176x144 -r 24 -pix_fmt yuv444p -c:v libx264 -preset ultrafast -f h264", 176, 144,
     VideoKind::kH264, 24, 1},
    {"mjpeg", "-s 176x144 -r 25 -c:v mjpeg -f mjpeg", 176, 144, VideoKind::kMjpeg, 0, 0},
    {"dv_pal", "-s 720x576 -r 25 -pix_fmt yuv420p -c:v dvvideo -f dv", 720, 576, VideoKind::kDv, 25, 1},
    {"dv_ntsc", "-s 720x480 -r 30000/1001 -pix_fmt yuv411p -c:v dvvideo -f dv", 720, 480, VideoKind::kDv,
     30000, 1001},
};

class VideoFrames : public ::testing::TestWithParam<VideoCase>
{
protected:
    // GoogleTest builds a new fixture for each case, so no two cases share a directory or its
    // "stream" file.
    media::TempDir dir;
};

TEST_P(VideoFrames, SayTheirCodecSizeAndTimingAndNoPrefixSaysAWrongSize)
{
    const VideoCase& c = GetParam();
    // A single second is enough, as only the start of the stream is examined.
    const std::vector<uint8_t> bytes =
        Stream(dir, "-f lavfi -i testsrc=duration=1", std::string("-an ") + c.options);
    if (bytes.empty())
        GTEST_SKIP() << "ffmpeg cannot write " << c.name;
    // The first frame (DV: the first of 144,000 or 120,000 bytes).
    const size_t n = std::min<size_t>(bytes.size(), 65536);
    EXPECT_EQ(frame_formats::KindOfFrame(bytes.data(), n), c.kind);
    VideoInfo info;
    // Fatal on failure, because the checks below would otherwise judge an info that was never
    // filled in.
    ASSERT_TRUE(frame_formats::ReadVideoFrame(bytes.data(), n, info));
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    // Goes back from the fourcc to the kind, so the two ways of naming a codec must agree.
    EXPECT_EQ(frame_formats::KindOfFourcc(info.fourcc), c.kind) << info.fourcc;
    if (c.rate != 0) {
        // Must come before the cross product: a rate and scale of 0/0 would give 0 on both sides
        // and pass.
        ASSERT_NE(info.scale, 0u);
        // Compares the fractions by cross-multiplying, so an unreduced one also passes: 50/2
        // against 25/1 gives 50 * 1 == 25 * 2. The 64-bit casts keep large terms from wrapping.
        EXPECT_EQ(static_cast<uint64_t>(info.rate) * c.scale, static_cast<uint64_t>(c.rate) * info.scale)
            << info.rate << "/" << info.scale;
    } else if (info.rate != 0) {
        // The rate is optional for this case, but once given it must be divisible by its scale.
        EXPECT_NE(info.scale, 0u);
    }
    if (c.kind == VideoKind::kDv) {
        EXPECT_EQ(info.dv_audio_rate, 0u) << "a picture without sound says no audio";
    }
    if (c.kind == VideoKind::kMpeg4) {
        const uint32_t resolution = frame_formats::Mpeg4Resolution(bytes.data(), n);
        EXPECT_GT(resolution, 0u);
        // The increment counts ticks within one second, with resolution ticks to the second, so it
        // has to lie from 0 to resolution - 1. The resolution must therefore be read first.
        const int64_t increment = frame_formats::Mpeg4VopIncrement(bytes.data(), n, resolution);
        EXPECT_GE(increment, 0);
        EXPECT_LT(increment, static_cast<int64_t>(resolution));
    }

    // Cut short anywhere in its headers: nothing read past the bytes, and a
    // size said is the size.
    for (size_t cut = 0; cut <= std::min<size_t>(n, 1200); ++cut) {
        SCOPED_TRACE(cut);
        const auto p = Exactly(bytes, cut);
        VideoInfo part;
        // A refusal is accepted at any length, even once the headers are complete; only a size
        // that is claimed gets checked.
        if (frame_formats::ReadVideoFrame(p.get(), cut, part)) {
            EXPECT_EQ(part.width, c.width);
            EXPECT_EQ(part.height, c.height);
        }
        const VideoKind kind = frame_formats::KindOfFrame(p.get(), cut);
        // A short prefix may be unrecognised, but it must not pass for another codec.
        EXPECT_TRUE(kind == c.kind || kind == VideoKind::kUnknown);
        // The results are dropped on purpose: the calls are made for their reads alone, on streams
        // of every kind. Short cuts also pass on a resolution of 0, as an empty buffer does.
        frame_formats::Mpeg4VopIncrement(p.get(), cut, frame_formats::Mpeg4Resolution(p.get(), cut));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, VideoFrames, ::testing::ValuesIn(kVideo),
                         [](const ::testing::TestParamInfo<VideoCase>& i) {
                             // GoogleTest puts this name into the test's own, so each row's name
                             // must be unique and use only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// A plain TEST does not use the VideoFrames fixture, hence the local directory.
TEST(VideoFrames, DvFramesSayTheRateOfTheirSound)
{
    media::TempDir dir;
    for (const char* rate : {"48000"}) {
        SCOPED_TRACE(rate);
        const std::vector<uint8_t> bytes =
            Stream(dir, "-f lavfi -i testsrc=size=720x576:rate=25:duration=1 -f lavfi -i sine=duration=1",
                   std::string("-pix_fmt yuv420p -c:v dvvideo -ar ") + rate + " -ac 2 -f dv");
        // Fails where the parameterised tests would skip, so this test needs an ffmpeg that can
        // write DV with sound.
        ASSERT_FALSE(bytes.empty()) << "ffmpeg cannot write DV with sound at " << rate;
        VideoInfo info;
        // Offers one whole PAL frame, 144,000 bytes, rather than the 64 KiB used for the pictures
        // above.
        ASSERT_TRUE(
            frame_formats::ReadVideoFrame(bytes.data(), std::min<size_t>(bytes.size(), 144000), info));
        EXPECT_EQ(info.dv_audio_rate, static_cast<uint32_t>(std::atoi(rate)));
        EXPECT_EQ(info.dv_audio_channels, 2);
    }
}

struct AudioCase
{
    const char* name;
    const char* options;
    AudioInfo::Kind kind;
    // 0 for AC-3, which has no layers.
    int layer;
    uint32_t sample_rate;
    int channels;
    uint32_t bit_rate;
    // Per channel: 1152 for MPEG-1 layers II and III, 576 for layer III at the lower MPEG-2 and
    // 2.5 rates, 1536 for AC-3.
    uint32_t samples_per_frame;
};

// The MP3 rows turn off the Xing header and the ID3v2 tag, so that the first byte starts an
// ordinary audio frame. Lengths still vary by padding: 144 * 128000 / 44100 is about 417.96, so
// those frames take 417 or 418 bytes.
const AudioCase kAudio[] = {
    {"mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3",
     AudioInfo::Kind::kMpeg, 3, 44100, 2, 128000, 1152},
    {"mp3_mpeg2_mono", "-ar 22050 -ac 1 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0 -f mp3",
     AudioInfo::Kind::kMpeg, 3, 22050, 1, 32000, 576},
    {"mp3_mpeg25", "-ar 8000 -ac 1 -c:a libmp3lame -b:a 16k -write_xing 0 -id3v2_version 0 -f mp3",
     AudioInfo::Kind::kMpeg, 3, 8000, 1, 16000, 576},
    {"mp2", "-ar 48000 -ac 2 -c:a mp2 -b:a 192k -f mp2", AudioInfo::Kind::kMpeg, 2, 48000, 2, 192000, 1152},
    {"mp2_mono_32k", "-ar 32000 -ac 1 -c:a mp2 -b:a 64k -f mp2", AudioInfo::Kind::kMpeg, 2, 32000, 1, 64000,
     1152},
    {"ac3", "-ar 48000 -ac 2 -c:a ac3 -b:a 192k -f ac3", AudioInfo::Kind::kAc3, 0, 48000, 2, 192000, 1536},
    {"ac3_51_44k", "-ar 44100 -ac 6 -c:a ac3 -b:a 448k -f ac3", AudioInfo::Kind::kAc3, 0, 44100, 6, 448000,
     1536},
    {"ac3_mono_32k", "-ar 32000 -ac 1 -c:a ac3 -b:a 96k -f ac3", AudioInfo::Kind::kAc3, 0, 32000, 1, 96000,
     1536},
};

class AudioFrames : public ::testing::TestWithParam<AudioCase>
{
protected:
    media::TempDir dir;
};

TEST_P(AudioFrames, SayTheirFormatAndLengthAndNoPrefixSaysAnother)
{
    const AudioCase& c = GetParam();
    const std::vector<uint8_t> bytes = Stream(dir, "-f lavfi -i sine=frequency=440:duration=2", c.options);
    if (bytes.empty())
        GTEST_SKIP() << "ffmpeg cannot write " << c.name;
    // Frame after frame, each length leads to the next, to the stream's end.
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        SCOPED_TRACE(at);
        const AudioInfo a = frame_formats::ReadAudioFrame(bytes.data() + at, bytes.size() - at);
        // Fatal, since without a recognised frame there is no length to step by.
        ASSERT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.layer, c.layer);
        EXPECT_EQ(a.sample_rate, c.sample_rate);
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.bit_rate, c.bit_rate);
        EXPECT_EQ(a.samples_per_frame, c.samples_per_frame);
        // Also guarantees progress: a length of 0 would keep the loop at the same offset for ever.
        ASSERT_GT(a.frame_bytes, 4u);
        at += a.frame_bytes;
    }
    // Catches both a tail too short for the loop to enter and a last frame whose length runs
    // beyond the stream.
    EXPECT_EQ(at, bytes.size());

    for (size_t cut = 0; cut <= 16; ++cut) {
        const auto p = Exactly(bytes, cut);
        const AudioInfo a = frame_formats::ReadAudioFrame(p.get(), cut);
        // Too few bytes may give kUnknown, but a kind that is claimed must come with the right
        // sample rate.
        if (a.kind != AudioInfo::Kind::kUnknown) {
            EXPECT_EQ(a.kind, c.kind) << cut;
            EXPECT_EQ(a.sample_rate, c.sample_rate) << cut;
        }
    }
    // One byte on, inside the frame, no frame is seen.
    EXPECT_EQ(frame_formats::ReadAudioFrame(bytes.data() + 1, bytes.size() - 1).kind,
              AudioInfo::Kind::kUnknown);
}

INSTANTIATE_TEST_SUITE_P(Streams, AudioFrames, ::testing::ValuesIn(kAudio),
                         [](const ::testing::TestParamInfo<AudioCase>& i) {
                             return std::string(i.param.name);
                         });

// Bytes that look like the start of a frame and are not one, or lead nowhere.
TEST(HostileFrames, AreNotTakenForFramesOfASize)
{
    // Each row goes through the video and the audio readers alike, so bytes made to trouble one
    // must be refused by the other too.
    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"zeros", std::vector<uint8_t>(4096, 0)},
        {"ones", std::vector<uint8_t>(4096, 0xFF)},
        {"start codes alone", {0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {"VOL start code at the end", {0, 0, 1, 0x20}},
        {"SPS start code at the end", {0, 0, 0, 1, 0x67}},
        {"SPS of one byte", {0, 0, 0, 1, 0x67, 0x64}},
        {"SPS of all ones", {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"JPEG SOI alone", {0xFF, 0xD8, 0xFF}},
        {"JPEG SOF cut short", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00}},
        {"JPEG SOF of size 0", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x00, 0x00, 0x00, 0x03}},
        {"JPEG segment of length 0", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11}},
        {"DV header block cut short", {0x1F, 0x07, 0x00, 0x80}},
        {"MPEG audio, free bit rate", {0xFF, 0xFB, 0x00, 0x00}},
        {"MPEG audio, bad bit rate", {0xFF, 0xFB, 0xF0, 0x00}},
        {"MPEG audio, reserved rate", {0xFF, 0xFB, 0x9C, 0x00}},
        {"MPEG audio, reserved version", {0xFF, 0xEB, 0x90, 0x00}},
        {"MPEG audio, reserved layer", {0xFF, 0xF9, 0x90, 0x00}},
        {"AC-3, reserved rate", {0x0B, 0x77, 0, 0, 0xC4, 0x40, 0x40, 0}},
        {"AC-3, bad size code", {0x0B, 0x77, 0, 0, 0x3F, 0x40, 0x40, 0}},
        {"AC-3, unknown version", {0x0B, 0x77, 0, 0, 0x14, 0x98, 0x40, 0}},
        {"AC-3 cut short", {0x0B, 0x77, 0, 0, 0x14, 0x40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = Exactly(c.bytes, c.bytes.size());
        // Fresh for each row, so the zero checks below show that a refused read leaves no
        // half-read size behind.
        VideoInfo info;
        EXPECT_FALSE(frame_formats::ReadVideoFrame(p.get(), c.bytes.size(), info));
        EXPECT_EQ(info.width, 0);
        EXPECT_EQ(info.height, 0);
        EXPECT_EQ(frame_formats::ReadAudioFrame(p.get(), c.bytes.size()).kind, AudioInfo::Kind::kUnknown);
        // 0 is how Mpeg4Resolution says that it found none.
        EXPECT_EQ(frame_formats::Mpeg4Resolution(p.get(), c.bytes.size()), 0u);
    }
}

} // namespace

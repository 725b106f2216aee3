// What the bytes of a frame say about their stream, read from the frame
// alone: the video codec and picture size (MPEG-4 part 2 VOL, H.264 SPS, JPEG
// SOF, DV DIF header), the timing some of them carry, and the format of MPEG
// audio and AC-3 frames. Used where the header that would say it is lost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace frame_formats {

enum class VideoKind
{
    kUnknown,
    kMpeg4,  // MPEG-4 part 2 (XVID, DIVX, FMP4...)
    kH264,
    kMjpeg,
    kDv,
};

// The codec family a FOURCC names (kUnknown for codecs these frames cannot tell).
VideoKind KindOfFourcc(const char* fourcc);
// The family, as said in a message ("MPEG-4 part 2", "H.264", ...).
const char* KindName(VideoKind kind);

struct VideoInfo
{
    VideoKind kind = VideoKind::kUnknown;
    int width = 0; // 0: these bytes do not say
    int height = 0;
    uint32_t rate = 0; // frames per second as rate / scale; 0: not carried
    uint32_t scale = 0;
    char fourcc[5] = {0, 0, 0, 0, 0}; // the tag a writer of this family puts in the header
    // DV: the audio its frames carry.
    uint32_t dv_audio_rate = 0;
    int dv_audio_channels = 0;
};

// The family the payload of one video frame belongs to.
VideoKind KindOfFrame(const uint8_t* p, size_t n);
// Reads what one frame says into `info` (fields it does not carry stay as
// they are); true when it gave the picture size.
bool ReadVideoFrame(const uint8_t* p, size_t n, VideoInfo& info);
// MPEG-4 part 2: the VOL's time resolution (ticks per second), 0 where the
// bytes hold no VOL; and a VOP's time increment within its second, or -1.
uint32_t Mpeg4Resolution(const uint8_t* p, size_t n);
int64_t Mpeg4VopIncrement(const uint8_t* p, size_t n, uint32_t resolution);

struct AudioInfo
{
    enum class Kind
    {
        kUnknown,
        kMpeg, // MPEG audio layer 1, 2 or 3
        kAc3,
    } kind = Kind::kUnknown;
    int layer = 0;
    uint32_t sample_rate = 0;
    int channels = 0;
    uint32_t bit_rate = 0;          // bits per second
    uint32_t samples_per_frame = 0; // per channel
    uint32_t frame_bytes = 0;       // of the frame at the start
};

// The audio frame that begins at p, or Kind::kUnknown.
AudioInfo ReadAudioFrame(const uint8_t* p, size_t n);

} // namespace frame_formats

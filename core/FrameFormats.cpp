/*
 * Recognises a video or audio frame from its own bytes and reads the stream facts in it.
 * KindOfFrame picks the codec family, ReadVideoFrame hands the frame to that family's reader, and
 * the reader fills the caller's VideoInfo. The H.264 and MPEG-4 readers find their headers with
 * NextStart and UnitEnd and take the fields apart with a bit reader, so each field must be
 * consumed in stream order even when its value is dropped. The MPEG-4 timing calls go in pairs:
 * Mpeg4Resolution gives the tick rate that Mpeg4VopIncrement needs to know how wide its field is.
 * ReadAudioFrame stands apart and works from one frame header.
 */
#include "FrameFormats.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace frame_formats {
namespace {

// Reads a bit string most significant bit first; past the end it gives zeros
// and remembers that it ran out.
class Bits
{
public:
    // The bytes are borrowed, not copied, so the buffer must outlive the reader. A length of 0 is
    // fine, since Get checks it before each access.
    Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    // A count above 32 works as a skip: the early bits are shifted out of v and only the last 32
    // remain.
    uint32_t Get(int count)
    {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            v <<= 1;
            if (pos_ / 8 < n_)
                v |= (p_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
            else
                over_ = true;
            ++pos_;
        }
        return v;
    }
    bool Bit() { return Get(1) != 0; }
    // Exp-Golomb codes of H.264.
    uint32_t Ue()
    {
        // Counts the zeros before the first 1, then reads as many bits again. For 00101 there are
        // two zeros, so the value is 3 + 1 = 4.
        int zeros = 0;
        while (!Bit()) {
            // 31 zeros is the longest prefix whose shift fits 32 bits. The over_ test ends the
            // loop when the data runs out, as the zeros given there would otherwise look like a
            // longer prefix.
            if (++zeros > 31 || over_)
                return 0;
        }
        return zeros == 0 ? 0 : ((1u << zeros) - 1) + Get(zeros);
    }
    int32_t Se()
    {
        // Odd codes are positive and even ones negative or zero: 3 gives 2, 4 gives -2.
        const uint32_t k = Ue();
        return (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    // Callers may read a run of fields and ask once at the end, because the flag never clears.
    bool Over() const { return over_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool over_ = false;
};

// Folds only a, and only ASCII letters, so b must already be upper case. A shorter a stops at its
// terminator, which matches no tag character.
bool Upper(const char* a, const char* b)
{
    for (int i = 0; i < 4; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 0x20);
        if (c != b[i])
            return false;
    }
    return true;
}

// Start code 00 00 01 xx at or after `from`; returns the offset of xx, or n.
size_t NextStart(const uint8_t* p, size_t n, size_t from)
{
    // A code counts only if its xx byte is inside the buffer. The result lies at least 3 past
    // `from`, so a loop that passes the last result back in always moves on.
    for (size_t i = from; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return i + 3;
    }
    return n;
}

// The bytes of one start-code unit (up to the next start code).
size_t UnitEnd(const uint8_t* p, size_t n, size_t from)
{
    // NextStart points at the xx byte, so 3 is taken off to leave the next unit's 00 00 01 out of
    // this one.
    const size_t next = NextStart(p, n, from);
    return next >= n ? n : next - 3;
}

// Reduces rate / scale to lowest terms. With one argument 0 it returns the other, so the result is
// a valid divisor when either is above 0.
uint32_t Gcd(uint32_t a, uint32_t b)
{
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Width of a field that holds 0 to resolution - 1, at least 1 bit: 25 gives 5 and 30000 gives 15.
// ReadVol and Mpeg4VopIncrement must agree on it, or the bits after it are misread.
int BitsFor(uint32_t resolution)
{
    int bits = 1;
    while (bits < 16 && (1u << bits) < resolution)
        ++bits;
    return bits;
}

// MPEG-4 part 2 video object layer: its size and timing.
bool ReadVol(const uint8_t* p, size_t n, VideoInfo& info, uint32_t* resolution_out)
{
    Bits b(p, n);
    b.Get(1); // random_accessible_vol
    b.Get(8); // video_object_type_indication
    int verid = 1;
    // The version and priority are present only behind this flag; without them the version stays
    // 1, which matters for the shape field below.
    if (b.Bit()) {
        verid = static_cast<int>(b.Get(4));
        b.Get(3);
    }
    if (b.Get(4) == 15)
        b.Get(16); // extended pixel aspect ratio
    if (b.Bit()) { // vol_control_parameters
        b.Get(2);
        b.Get(1);
        if (b.Bit()) // vbv_parameters
            b.Get(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
    }
    const uint32_t shape = b.Get(2);
    // Greyscale shape carries an extra 4-bit field from version 2 on; missing it would shift the
    // resolution that follows.
    if (shape == 3 && verid != 1)
        b.Get(4);
    b.Get(1); // marker
    const uint32_t resolution = b.Get(16);
    b.Get(1);
    if (resolution == 0 || b.Over())
        return false;
    // Handed out before the size is looked at, so the caller gets it even when the function then
    // returns false.
    if (resolution_out != nullptr)
        *resolution_out = resolution;
    if (b.Bit()) { // fixed_vop_rate
        const uint32_t increment = b.Get(BitsFor(resolution));
        if (increment > 0) {
            // Ticks per second over ticks per frame is the frame rate: 1000 and 40 have the
            // divisor 40 and give 25 / 1.
            const uint32_t g = Gcd(resolution, increment);
            info.rate = resolution / g;
            info.scale = increment / g;
        }
    }
    if (shape != 0)
        return false; // not rectangular: no size here
    b.Get(1);
    const int width = static_cast<int>(b.Get(13));
    b.Get(1);
    const int height = static_cast<int>(b.Get(13));
    // Checked before either field is stored, so a truncated VOL leaves the earlier size in place.
    if (b.Over() || width == 0 || height == 0)
        return false;
    info.width = width;
    info.height = height;
    return true;
}

bool ReadMpeg4(const uint8_t* p, size_t n, VideoInfo& info)
{
    bool sized = false;
    for (size_t at = NextStart(p, n, 0); at < n; at = NextStart(p, n, at)) {
        const uint8_t code = p[at];
        const size_t end = UnitEnd(p, n, at + 1);
        // ReadVol stands left of the || so that it runs for each VOL; a later one without a size
        // does not undo an earlier success.
        if (code >= 0x20 && code <= 0x2F)
            sized = ReadVol(p + at + 1, end - at - 1, info, nullptr) || sized;
        if (code == 0xB2) { // user data names the encoder
            const std::string text(reinterpret_cast<const char*>(p + at + 1), end - at - 1);
            if (text.find("XviD") != std::string::npos)
                std::memcpy(info.fourcc, "XVID", 5);
            else if (text.find("DivX") != std::string::npos)
                std::memcpy(info.fourcc, "DX50", 5);
        }
        if (code == 0xB6)
            break; // the first VOP: the headers are behind
    }
    // Only a default: a tag found in the user data, or already in info when the call began, is
    // kept.
    if (info.fourcc[0] == 0)
        std::memcpy(info.fourcc, "FMP4", 5);
    return sized;
}

// An H.264 unit without its emulation prevention bytes.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // In 00 00 03 01 the 03 is dropped and 00 00 01 remains. Left in, it would shift every
        // field behind it by eight bits.
        if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0 && out.size() >= 2 && out[out.size() - 1] == 0 &&
            out[out.size() - 2] == 0)
            continue;
        out.push_back(p[i]);
    }
    return out;
}

void SkipScalingList(Bits& b, int size)
{
    int last = 8;
    int next = 8;
    for (int j = 0; j < size; ++j) {
        // Once next becomes 0 the list has no more codes and the last value repeats. A first delta
        // of -8 gives (8 - 8 + 256) % 256 = 0, so a single code is read for the whole list.
        if (next != 0)
            next = (last + b.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool ReadSps(const uint8_t* p, size_t n, VideoInfo& info)
{
    const std::vector<uint8_t> rbsp = Unescape(p, n);
    Bits b(rbsp.data(), rbsp.size());
    const uint32_t profile = b.Get(8);
    // A profile H.264 does not name: bytes that only look like an SPS.
    static const uint32_t kProfiles[] = {66, 77, 88, 100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
    if (std::find(std::begin(kProfiles), std::end(kProfiles), profile) == std::end(kProfiles))
        return false;
    // Constraint flags and level, then the SPS id.
    b.Get(16);
    b.Ue();
    // Profiles that do not carry the field are 4:2:0, which is chroma format 1.
    uint32_t chroma = 1;
    bool separate_planes = false;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chroma = b.Ue();
        if (chroma == 3)
            separate_planes = b.Bit();
        b.Ue();
        b.Ue();
        b.Get(1);
        if (b.Bit()) {
            // The first six lists have 16 entries and the others 64; 4:4:4 has twelve lists
            // instead of eight.
            for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
                if (b.Bit())
                    SkipScalingList(b, i < 6 ? 16 : 64);
            }
        }
    }
    b.Ue(); // log2_max_frame_num
    const uint32_t poc_type = b.Ue();
    if (poc_type == 0) {
        b.Ue();
    } else if (poc_type == 1) {
        b.Get(1);
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        // The limit keeps a damaged count from turning into billions of reads.
        for (uint32_t i = 0; i < cycle && i < 256; ++i)
            b.Se();
    }
    b.Ue(); // max_num_ref_frames
    b.Get(1);
    const uint32_t width_mbs = b.Ue() + 1;
    const uint32_t height_units = b.Ue() + 1;
    const bool frames_only = b.Bit();
    if (!frames_only)
        b.Get(1);
    b.Get(1);
    // Left, right, top and bottom, in crop units rather than pixels.
    uint32_t crop[4] = {0, 0, 0, 0};
    if (b.Bit()) {
        for (uint32_t& c : crop)
            c = b.Ue();
    }
    // Rejects sizes over 1024 units before they are multiplied, along with anything read past the
    // end.
    if (b.Over() || width_mbs > 1024 || height_units > 1024)
        return false;
    // Separately coded planes are cropped like monochrome, in single samples.
    const uint32_t array_type = separate_planes ? 0 : chroma;
    const uint32_t crop_x = array_type == 0 ? 1 : (array_type == 3 ? 1 : 2);
    // A crop unit covers two lines in 4:2:0 and doubles again when fields are allowed. For 1080
    // lines, 68 units give 1088, and a bottom crop of 4 takes off 2 * 4 = 8.
    const uint32_t crop_y = (array_type == 1 ? 2 : 1) * (frames_only ? 1 : 2);
    const int64_t width = static_cast<int64_t>(width_mbs) * 16 - crop_x * (crop[0] + crop[1]);
    const int64_t height =
        static_cast<int64_t>(frames_only ? 1 : 2) * height_units * 16 - crop_y * (crop[2] + crop[3]);
    if (width <= 0 || height <= 0)
        return false;
    // Stored before the VUI is read, so a cut-off VUI costs the timing but not the size.
    info.width = static_cast<int>(width);
    info.height = static_cast<int>(height);
    if (b.Bit()) { // VUI
        // 255 means the aspect ratio is written out as two 16-bit numbers. The optional fields
        // from here on matter only because the timing stands behind them.
        if (b.Bit() && b.Get(8) == 255)
            b.Get(32);
        if (b.Bit())
            b.Get(1);
        if (b.Bit()) {
            b.Get(4);
            if (b.Bit())
                b.Get(24);
        }
        if (b.Bit()) {
            b.Ue();
            b.Ue();
        }
        if (b.Bit()) { // timing
            const uint32_t units = b.Get(32);
            const uint32_t scale = b.Get(32);
            if (!b.Over() && units > 0 && scale > 0) {
                // Two fields make a frame.
                const uint64_t den = 2ull * units;
                const uint32_t g = Gcd(scale, static_cast<uint32_t>(den > 0xFFFFFFFFu ? units : den));
                // With scale 60000 and units 1001 the divisor is 2, giving 30000 / 1001. Where
                // twice the units does not fit 32 bits, rate and scale are left untouched.
                if (den <= 0xFFFFFFFFu) {
                    info.rate = scale / g;
                    info.scale = static_cast<uint32_t>(den / g);
                }
            }
        }
    }
    return true;
}

bool ReadH264(const uint8_t* p, size_t n, VideoInfo& info)
{
    std::memcpy(info.fourcc, "H264", 5);
    for (size_t at = NextStart(p, n, 0); at < n; at = NextStart(p, n, at)) {
        // The low five bits hold the unit type, and 7 is an SPS. The first one decides the result,
        // even if it fails.
        if ((p[at] & 0x1F) == 7) {
            const size_t end = UnitEnd(p, n, at + 1);
            return ReadSps(p + at + 1, end - at - 1, info);
        }
    }
    return false;
}

bool ReadJpeg(const uint8_t* p, size_t n, VideoInfo& info)
{
    std::memcpy(info.fourcc, "MJPG", 5);
    bool fields = false;
    // Starts behind the two-byte FF D8 marker, which has no length field.
    size_t at = 2;
    while (at + 4 <= n) {
        if (p[at] != 0xFF) {
            ++at;
            continue;
        }
        const uint8_t m = p[at + 1];
        // Repeated FF bytes are fill before a marker, so only one is stepped over.
        if (m == 0xFF) {
            ++at;
            continue;
        }
        const size_t len = static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
        // APP0 "AVI1": its polarity says the chunk holds one field of two.
        if (m == 0xE0 && at + 9 <= n && std::memcmp(p + at + 4, "AVI1", 4) == 0)
            fields = p[at + 8] != 0;
        // C4, C8 and CC lie in the same range but are not frame headers: Huffman tables, a
        // reserved code and arithmetic conditioning.
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof && at + 9 <= n) {
            const int height = p[at + 5] << 8 | p[at + 6];
            const int width = p[at + 7] << 8 | p[at + 8];
            if (width == 0 || height == 0)
                return false;
            info.width = width;
            // A field chunk holds half the lines, so 240 becomes 480. This relies on APP0 coming
            // before the SOF.
            info.height = fields ? height * 2 : height;
            return true;
        }
        // Entropy-coded data follows the scan header, so no size is looked for behind it. A length
        // below 2 is invalid, as the length counts its own two bytes.
        if (m == 0xDA || len < 2)
            return false;
        at += 2 + len;
    }
    return false;
}

bool ReadDv(const uint8_t* p, size_t n, VideoInfo& info)
{
    std::memcpy(info.fourcc, "dvsd", 5);
    if (n < 80)
        return false;
    // The top bit of the fourth header byte marks the 50-field system; it selects both picture
    // size and rate.
    const bool pal = (p[3] & 0x80) != 0;
    info.width = 720;
    info.height = pal ? 576 : 480;
    info.rate = pal ? 25 : 30000;
    info.scale = pal ? 1 : 1001;
    // The audio source pack of an audio block: its sample rate.
    for (size_t at = 0; at + 80 <= n && at < 150 * 80 * 12; at += 80) {
        // A block's top three bits give its section type, 3 being audio, and the pack starts
        // behind the 3-byte block id. The first match ends the search; a rate code of 3 or more
        // leaves the audio fields as they were.
        if ((p[at] >> 5) == 3 && p[at + 3] == 0x50) {
            const int smp = (p[at + 7] >> 3) & 7;
            static const uint32_t kRates[] = {48000, 44100, 32000};
            if (smp < 3) {
                info.dv_audio_rate = kRates[smp];
                info.dv_audio_channels = 2;
            }
            break;
        }
    }
    return true;
}

} // namespace

// Needs at least four characters or a terminated string. Case does not matter, and a tag such as
// "DVC " counts its trailing space.
VideoKind KindOfFourcc(const char* f)
{
    static const char* const kMpeg4[] = {"XVID", "DIVX", "DX50", "FMP4", "MP4V", "3IV2", "M4S2", "MP4S",
                                         "DX40", "RMP4", "SEDG", "WV1F", "DM4V", "BLZ0", "UMP4", "XVIX"};
    static const char* const kH264[] = {"H264", "X264", "AVC1", "DAVC", "VSSH", "AVCB", "SMV2"};
    static const char* const kMjpeg[] = {"MJPG", "AVRN", "LJPG", "JPGL", "AVDJ", "DMB1", "MJLS", "JPEG"};
    static const char* const kDv[] = {"DVSD", "DV25", "DV50", "CDVC", "CDVP", "DVHD", "DVSL", "DVH1", "DVCP",
                                      "DVPP", "DVC "};
    for (const char* c : kMpeg4)
        if (Upper(f, c))
            return VideoKind::kMpeg4;
    for (const char* c : kH264)
        if (Upper(f, c))
            return VideoKind::kH264;
    for (const char* c : kMjpeg)
        if (Upper(f, c))
            return VideoKind::kMjpeg;
    for (const char* c : kDv)
        if (Upper(f, c))
            return VideoKind::kDv;
    return VideoKind::kUnknown;
}

// Gives a string literal, so there is nothing to free and the result is never null.
const char* KindName(VideoKind kind)
{
    switch (kind) {
    case VideoKind::kMpeg4:
        return "MPEG-4 part 2";
    case VideoKind::kH264:
        return "H.264";
    case VideoKind::kMjpeg:
        return "MJPEG";
    case VideoKind::kDv:
        return "DV";
    case VideoKind::kUnknown:
        break;
    }
    return "?";
}

VideoKind KindOfFrame(const uint8_t* p, size_t n)
{
    // The formats with a fixed opening are tried first; the start-code search accepts looser
    // evidence and comes last.
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF)
        return VideoKind::kMjpeg;
    // DV: the header block of the first DIF sequence.
    // DV: the first DIF sequence opens with its header block, two subcode
    // blocks, three VAUX blocks, an audio block and a video block.
    if (n >= 80 * 8 && (p[0] >> 5) == 0 && (p[0] & 0x10) != 0 && (p[1] & 0xF7) == 0x07 && p[2] == 0) {
        // Expected section types of the first eight 80-byte blocks. Checking all of them keeps a
        // chance match on the first header from passing as DV.
        static const int kSections[] = {0, 1, 1, 2, 2, 2, 3, 4};
        bool dif = true;
        for (int b = 1; b < 8 && dif; ++b)
            dif = (p[80 * b] >> 5) == kSections[b] && (p[80 * b + 1] >> 4) == 0;
        if (dif)
            return VideoKind::kDv;
    }
    // Start codes: MPEG-4 part 2 has its VOP (and VOS, GOV, user data) codes
    // of 0xB0 and above, which H.264, whose unit headers keep their top bit
    // clear, never shows; a VO start code of 0 opens a VOL.
    const size_t first = NextStart(p, n, 0);
    // A frame has to open with a start code, give or take a few bytes; one found deeper in is no
    // evidence.
    if (first >= n || first > 8)
        return VideoKind::kUnknown;
    for (size_t at = first; at < n; at = NextStart(p, n, at)) {
        if (p[at] >= 0xB0 || p[at] == 0x00)
            return VideoKind::kMpeg4;
    }
    // No MPEG-4 code turned up, so the first unit decides: 0x67 has its top bit clear and type 7,
    // which passes as H.264.
    const int type = p[first] & 0x1F;
    if ((p[first] & 0x80) == 0 && type >= 1 && type <= 12)
        return VideoKind::kH264;
    return VideoKind::kUnknown;
}

bool ReadVideoFrame(const uint8_t* p, size_t n, VideoInfo& info)
{
    const VideoKind kind = KindOfFrame(p, n);
    if (kind == VideoKind::kUnknown)
        return false;
    // The first recognised family is kept across calls, while the reader below is chosen by what
    // this frame looks like.
    if (info.kind == VideoKind::kUnknown)
        info.kind = kind;
    switch (kind) {
    case VideoKind::kMpeg4:
        return ReadMpeg4(p, n, info);
    case VideoKind::kH264:
        return ReadH264(p, n, info);
    case VideoKind::kMjpeg:
        return ReadJpeg(p, n, info);
    case VideoKind::kDv:
        return ReadDv(p, n, info);
    case VideoKind::kUnknown:
        break;
    }
    return false;
}

uint32_t Mpeg4Resolution(const uint8_t* p, size_t n)
{
    for (size_t at = NextStart(p, n, 0); at < n; at = NextStart(p, n, at)) {
        if (p[at] >= 0x20 && p[at] <= 0x2F) {
            // A scratch object, so the size and rate are thrown away. ReadVol's result is ignored
            // because the resolution can be valid without a size.
            VideoInfo info;
            uint32_t resolution = 0;
            ReadVol(p + at + 1, UnitEnd(p, n, at + 1) - at - 1, info, &resolution);
            return resolution;
        }
        if (p[at] == 0xB6)
            break;
    }
    return 0;
}

int64_t Mpeg4VopIncrement(const uint8_t* p, size_t n, uint32_t resolution)
{
    // The resolution sets the width of the increment field, so without it the field cannot be
    // read.
    if (resolution == 0)
        return -1;
    for (size_t at = NextStart(p, n, 0); at < n; at = NextStart(p, n, at)) {
        if (p[at] != 0xB6)
            continue;
        Bits b(p + at + 1, n - at - 1);
        b.Get(2); // vop_coding_type
        int guard = 0;
        // Skips the 1 bits that count whole seconds, up to the closing 0. They are not in the
        // result, which is only the position within a second.
        while (b.Bit() && ++guard < 64) {
        }
        b.Get(1);
        const uint32_t increment = b.Get(BitsFor(resolution));
        // 0 is a valid increment, hence -1 for failure. With resolution 25, the bits 00 0 1 00011
        // give 3.
        return b.Over() ? -1 : static_cast<int64_t>(increment);
    }
    return -1;
}

AudioInfo ReadAudioFrame(const uint8_t* p, size_t n)
{
    AudioInfo a;
    if (n >= 7 && p[0] == 0x0B && p[1] == 0x77) {
        const int fscod = p[4] >> 6;
        const int frmsizecod = p[4] & 0x3F;
        const int bsid = p[5] >> 3;
        // Refuses reserved codes before they index the tables: 38 size codes share 19 bit rates,
        // two to each. The result is still Kind::kUnknown here.
        if (fscod == 3 || frmsizecod >= 38 || bsid > 10)
            return a;
        static const uint32_t kRates[] = {48000, 44100, 32000};
        static const uint32_t kKbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                         192, 224, 256, 320, 384, 448, 512, 576, 640};
        // The fields read from here take at most 8 bits, so the seventh byte is enough.
        Bits b(p + 6, n - 6);
        const uint32_t acmod = b.Get(3);
        // The mix levels are present only for some channel layouts, and the LFE flag comes right
        // behind them, so a wrong skip would misread it.
        if ((acmod & 1) != 0 && acmod != 1)
            b.Get(2);
        if ((acmod & 4) != 0)
            b.Get(2);
        if (acmod == 2)
            b.Get(2);
        const bool lfe = b.Bit();
        static const int kChannels[] = {2, 1, 2, 3, 3, 4, 4, 5};
        a.kind = AudioInfo::Kind::kAc3;
        a.sample_rate = kRates[fscod];
        a.channels = kChannels[acmod] + (lfe ? 1 : 0);
        a.bit_rate = kKbps[frmsizecod / 2] * 1000;
        a.samples_per_frame = 1536;
        const uint32_t words =
            fscod == 0 ? kKbps[frmsizecod / 2] * 2
                       : (fscod == 1 ? kKbps[frmsizecod / 2] * 320 / 147 + (frmsizecod & 1) : kKbps[frmsizecod / 2] * 3);
        // Sizes are in 16-bit words. At 44.1 kHz, 128 kbit/s gives 278 words or 556 bytes, and an
        // odd size code adds one word.
        a.frame_bytes = words * 2;
        return a;
    }
    if (n < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return a;
    const int version = (p[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int layer_bits = (p[1] >> 1) & 3;
    const int bitrate_index = p[2] >> 4;
    const int rate_index = (p[2] >> 2) & 3;
    // Besides the reserved values this refuses bitrate index 0, the free format, whose header does
    // not give a rate to work the frame size out from.
    if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return a;
    const int layer = 4 - layer_bits;
    static const uint32_t kV1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const uint32_t kV2[3][15] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    static const uint32_t kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    a.kind = AudioInfo::Kind::kMpeg;
    a.layer = layer;
    a.bit_rate = (mpeg1 ? kV1 : kV2)[layer - 1][bitrate_index] * 1000;
    // MPEG-2 halves the rate and 2.5 quarters it: 44100 becomes 22050 or 11025.
    a.sample_rate = kRates[rate_index] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
    a.channels = (p[3] >> 6) == 3 ? 1 : 2;
    const int padding = (p[2] >> 1) & 1;
    if (layer == 1) {
        a.samples_per_frame = 384;
        // Layer 1 counts in slots of 4 bytes, so the division must round down before the
        // multiplication: 384 kbit/s at 44100 gives 104 slots, 416 bytes.
        a.frame_bytes = (12 * a.bit_rate / a.sample_rate + static_cast<uint32_t>(padding)) * 4;
    } else {
        a.samples_per_frame = layer == 3 && !mpeg1 ? 576 : 1152;
        // Multiplies before dividing to keep precision: 144 * 128000 / 44100 gives 417, or 418
        // with padding.
        a.frame_bytes = a.samples_per_frame / 8 * a.bit_rate / a.sample_rate + static_cast<uint32_t>(padding);
    }
    return a;
}

} // namespace frame_formats

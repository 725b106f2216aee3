// Key-frame rules per codec: which frames a decoder can start at, told from
// the first bytes of their payload, and the index flags of a frame.
#include "KorvaneCore.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "ByteOrder.h"
#include "FrameIds.h"

using namespace frame_ids;

namespace {

bool InList(uint32_t tag, std::initializer_list<const char*> list)
{
    for (const char* t : list) {
        if (TagOf(t) == tag)
            return true;
    }
    return false;
}

// Codecs whose every frame stands alone.
bool IntraOnly(uint32_t t)
{
    return InList(t, {"MJPG", "AVRN", "AVDJ", "ADJV", "JPEG", "JPGL", "LJPG", "MJLS", "IJPG", "DMB1", "ACDV",
                      "QIVG", "SP5X", "SP54", "SP55", "SP56", "SP57", "SP58", "MJPA", "MJPB", "MJ2C", "MJP2",
                      "LJ2C", "LJ2K", "IPJ2", "DVSD", "DV25", "DV50", "DVSL", "DVHD", "DVH1", "DVH2", "DVH3",
                      "DVH4", "DVH5", "DVH6", "DVHQ", "DVHP", "CDVC", "CDVH", "CDV5", "DVCP", "DVCS", "DVPP",
                      "DV5N", "DV5P", "DVC ", "DVIS", "PDVC", "SL25", "SLDV", "AVD1", "DVRS", "HFYU", "FFVH",
                      "ULRG", "ULRA", "ULY0", "ULY2", "ULY4", "ULH0", "ULH2", "ULH4", "UQY0", "UQY2", "UQRG",
                      "UQRA", "UMY2", "UMH2", "UMY4", "UMH4", "UMRG", "UMRA", "M8RG", "M8RA", "M8G0", "M8Y0",
                      "M8Y2", "M8Y4", "M8YA", "MAGY", "LAGS", "MPNG", "PNG1", "PNG ", "ASV1", "ASV2", "CLJR",
                      "CFHD", "CHQX", "AP4H", "AP4X", "APCH", "APCN", "APCS", "APCO", "AVRP", "AVUI", "AYUV",
                      "R10K", "R210", "V210", "V308", "V408", "V410", "Y41P", "YUV4", "ZLIB", "MSZH", "SHQ0",
                      "SHQ1", "SHQ2", "SHQ3", "SHQ4", "SHQ5", "SHQ7", "SHQ9", "HAP1", "HAP5", "HAPY", "HAPM",
                      "HAPA", "DPX ", "TGA ", "A64M", "A64C", "8BPS", "AVDN", "AVDH", "DXSA", "DXSB"});
}

// Uncompressed pictures, by their format's compression code.
bool RawFormat(uint32_t t)
{
    return t == 0 || t == 3 ||
           InList(t, {"DIB ", "RGB ", "RAW ", "RGBA", "BGRA", "ARGB", "ABGR", "RGBT", "I420", "IYUV", "YV12",
                      "YV16", "YV24", "Y41B", "Y42B", "YUY2", "YUYV", "YVYU", "UYVY", "VYUY", "HDYC", "UYNV",
                      "UYNY", "2VUY", "Y422", "V422", "YUNV", "Y800", "Y8  ", "GREY", "NV12", "NV21", "YUV2",
                      "B48R", "B64A", "I422", "I444", "YUVP"});
}

bool Mpeg4Family(uint32_t t)
{
    return InList(t, {"DIVX", "DX50", "XVID", "FMP4", "MP4V", "M4S2", "3IV2", "XVIX", "DXGM", "BLZ0", "DM4V",
                      "RMP4", "SMP4", "UMP4", "WV1F", "SEDG", "M4CC", "GEOV", "GEOX", "DMK2", "DIGI", "INMC",
                      "EPHV", "EM4A", "M4T3", "FVFW", "MP4S", "DIV5", "DIV6", "DIV4"});
}

bool Mpeg12(uint32_t t)
{
    return InList(t, {"MPG1", "MPG2", "MPEG", "PIM1", "PIM2", "MMES", "MP2V", "MPGV", "DVR ", "XMPG", "SLIF",
                      "EM2V", "M701", "M702", "M703", "M704", "M705", "HDV1", "HDV2", "HDV3", "HDV4", "HDV5",
                      "HDV6", "HDV7", "HDV8", "HDV9", "VCR2", "MPG3"});
}

bool H263Family(uint32_t t)
{
    return InList(t, {"H263", "U263", "S263", "M263", "X263", "L263", "VX1K", "ZYGO"});
}

// A start-code walk: the offset of the first 00 00 01 xx with xx accepted by
// want, or -1.
template <typename F>
long FindStartCode(const uint8_t* b, size_t n, F want)
{
    for (size_t i = 0; i + 3 < n; ++i) {
        if (b[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && want(b[i + 3]))
            return static_cast<long>(i);
    }
    return -1;
}

// A VOP of its header alone, "not coded" (v: the bytes behind its start
// code, up to the next start code or the chunk's end): coding type, the
// modulo time base (ones and a zero), a marker, the time increment, a marker,
// vop_coded 0, then the stuffing (a zero and ones) up to the byte boundary.
// The increment's width is set by the VOL, which is not at hand; any width
// from 1 to 16 bits will do, since a coded I-VOP (quantiser, DC coefficients)
// never fits in so few bits.
bool Mpeg4NotCoded(const uint8_t* v, size_t n)
{
    while (n > 0 && v[n - 1] == 0)
        --n; // zero bytes in front of the next start code hold nothing
    const size_t total = 8 * n;
    auto bit = [v](size_t i) { return (v[i / 8] >> (7 - i % 8)) & 1; };
    size_t i = 2;
    while (i < total && bit(i) == 1)
        ++i;
    i += 2; // the zero ending the time base, then the marker
    if (i > total || bit(i - 1) != 1)
        return false;
    for (size_t width = 1; width <= 16; ++width) {
        const size_t marker = i + width;
        if (marker + 3 > total || total - (marker + 2) > 8)
            continue;
        bool stuffing = bit(marker) == 1 && bit(marker + 1) == 0 && bit(marker + 2) == 0;
        for (size_t k = marker + 3; stuffing && k < total; ++k)
            stuffing = bit(k) == 1;
        if (stuffing)
            return true;
    }
    return false;
}

// MPEG-4 part 2: the coding type of the first VOP; -1 when none is in sight.
// An I-VOP that is not coded holds no picture to start at: libxvid's
// placeholders behind packed B-frames, which ffmpeg indexes as not key.
// whole: the bytes end where the chunk does.
int Mpeg4Key(const uint8_t* b, size_t n, bool whole)
{
    const long at = FindStartCode(b, n, [](uint8_t c) { return c == 0xB6; });
    if (at < 0 || static_cast<size_t>(at) + 4 >= n)
        return -1;
    if ((b[at + 4] >> 6) != 0)
        return 0;
    // A header alone is a few bytes long: only those are looked at.
    constexpr size_t kHeaderBytes = 16;
    const uint8_t* v = b + at + 4;
    const size_t rest = n - static_cast<size_t>(at) - 4;
    const long next = FindStartCode(v, std::min(rest, kHeaderBytes + 4), [](uint8_t) { return true; });
    const size_t length = next >= 0 ? static_cast<size_t>(next) : rest;
    if ((next < 0 && !whole) || length > kHeaderBytes)
        return 1; // the VOP goes on past what is at hand, or holds a picture
    return Mpeg4NotCoded(v, length) ? 0 : 1;
}

// H.264 access unit: key at a sequence parameter set or an IDR slice; the
// first other slice ends the walk. Start codes, else 4-byte length prefixes.
bool H264Key(const uint8_t* b, size_t n)
{
    for (size_t i = 0; i + 3 < n; ++i) {
        if (b[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            const int type = b[i + 3] & 0x1F;
            if (type == 7 || type == 5)
                return true;
            if (type >= 1 && type <= 4)
                return false;
            i += 2;
        }
    }
    for (size_t i = 0; i + 4 < n;) {
        const uint32_t len = static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
                             static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
        if (len == 0 || len > n)
            return false;
        const int type = b[i + 4] & 0x1F;
        if (type == 7 || type == 5)
            return true;
        if (type >= 1 && type <= 4)
            return false;
        i += 4 + len;
    }
    return false;
}

// MPEG-1/2: the picture coding type; a sequence header alone also starts a
// group that can be decoded.
bool Mpeg12Key(const uint8_t* b, size_t n)
{
    bool sequence = false;
    for (size_t i = 0; i + 3 < n; ++i) {
        if (b[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (b[i + 3] == 0xB3)
                sequence = true;
            if (b[i + 3] == 0x00 && i + 5 < n)
                return ((b[i + 5] >> 3) & 7) == 1;
            i += 2;
        }
    }
    return sequence;
}

uint32_t Bits(const uint8_t* b, size_t n, size_t at, int count)
{
    uint32_t v = 0;
    for (int k = 0; k < count; ++k) {
        const size_t bit = at + static_cast<size_t>(k);
        const uint32_t one = bit / 8 < n ? (b[bit / 8] >> (7 - bit % 8)) & 1u : 0u;
        v = v << 1 | one;
    }
    return v;
}

// H.263 picture header, with the extended type of H.263+.
bool H263Key(const uint8_t* b, size_t n)
{
    if (n < 6 || b[0] != 0 || b[1] != 0 || (b[2] & 0xFC) != 0x80)
        return false;
    const uint32_t format = Bits(b, n, 35, 3);
    if (format != 7)
        return Bits(b, n, 38, 1) == 0;
    const uint32_t ufep = Bits(b, n, 38, 3);
    const size_t type_at = ufep == 1 ? 59 : 41;
    return Bits(b, n, type_at, 3) == 0;
}

// Sorenson H.263 (FLV1).
bool Flv1Key(const uint8_t* b, size_t n)
{
    if (n < 5 || b[0] != 0 || b[1] != 0 || (b[2] & 0x80) == 0)
        return false;
    const uint32_t format = Bits(b, n, 30, 3);
    size_t at = 33;
    if (format == 0)
        at += 16;
    else if (format == 1)
        at += 32;
    return Bits(b, n, at, 2) == 0;
}

// FFV1 and Snow open a key frame with a range-coded 1 in a state of 128: the
// first two bytes, read as the coder's start value, reach half its range.
bool RangeCodedKey(const uint8_t* b, size_t n)
{
    return n >= 2 && (static_cast<uint32_t>(b[0]) << 8 | b[1]) >= 0x7F80;
}

// AV1 temporal unit: key when a sequence header comes before the first frame.
bool Av1Key(const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n;) {
        const uint8_t h = b[i];
        if (h & 0x80)
            return false;
        const int type = (h >> 3) & 0x0F;
        if (type == 1)
            return true;
        if (type == 3 || type == 6 || (h & 0x02) == 0)
            return false;
        i += (h & 0x04) ? 2 : 1;
        uint64_t size = 0;
        for (int shift = 0; i < n && shift < 56; shift += 7) {
            const uint8_t c = b[i++];
            size |= static_cast<uint64_t>(c & 0x7F) << shift;
            if ((c & 0x80) == 0)
                break;
        }
        if (size > n - std::min(i, n))
            return false;
        i += static_cast<size_t>(size);
    }
    return false;
}

bool Vp9Key(const uint8_t* b, size_t n)
{
    if (n < 1 || (b[0] >> 6) != 2)
        return false;
    const int profile = ((b[0] >> 5) & 1) | ((b[0] >> 3) & 2);
    const int show_existing_bit = profile == 3 ? 2 : 3;
    if ((b[0] >> show_existing_bit) & 1)
        return false;
    return ((b[0] >> (show_existing_bit - 1)) & 1) == 0;
}

} // namespace

KorvaneCore::KeyRule KorvaneCore::RuleOf(const char* codec)
{
    const uint32_t t = TagOf(codec);
    if (RawFormat(t) || IntraOnly(t))
        return KeyRule::kAlways;
    if (Mpeg4Family(t) || Mpeg12(t) || H263Family(t) || IsH264(codec) ||
        InList(t, {"DIV3", "MP43", "MP42", "DIV4", "SVQ1", "SVQ3", "VP30", "VP31", "VP32", "VP40", "VP50",
                   "VP60", "VP61", "VP62", "VP80", "VP90", "WMV1", "WMV2", "WMV3", "FLV1", "CVID", "ZMBV",
                   "THEO", "FFV1", "SNOW", "AV01"}))
        return KeyRule::kBitstream;
    return KeyRule::kIndex;
}

bool KorvaneCore::IsRawFormat(const char* codec)
{
    return RawFormat(TagOf(codec));
}

bool KorvaneCore::IntraOnlyStream(int s) const
{
    if (s < 0 || s >= declared_streams || !streams[s].Video())
        return false;
    return streams[s].raw || RuleOf(streams[s].codec[0] != 0 ? streams[s].codec : fourcc) == KeyRule::kAlways;
}

bool KorvaneCore::is_keyframe(const uint8_t* chunk)
{
    if (!IsDigit(chunk[0]) || !IsDigit(chunk[1]))
        return false;
    const int s = StreamOf(chunk);
    const bool dv_frame = chunk[2] == '_' && chunk[3] == '_' && s < declared_streams && streams[s].Interleaved();
    if (!dv_frame && (chunk[2] != 'd' || (chunk[3] != 'b' && chunk[3] != 'c')))
        return false;
    const bool declared = s < declared_streams && streams[s].Video();
    // Whether a picture is uncompressed follows from its stream's format; the
    // chunk id is only a hint (some writers use "db" for every video stream).
    if (declared && streams[s].raw)
        return true;
    if (chunk[3] == 'b' && !declared)
        return true;
    return is_keyflag(chunk);
}

bool KorvaneCore::is_keyflag(const uint8_t* chunk)
{
    const uint8_t* b = chunk + 8;
    const int s0 = StreamOf(chunk);
    const char* codec = IsDigit(chunk[0]) && IsDigit(chunk[1]) && s0 < declared_streams && streams[s0].Video()
                            ? streams[s0].codec
                            : fourcc;
    // The bytes the rules may read: the payload as far as the caller holds it;
    // a short chunk is read on into the bytes behind it, as far as five.
    const int32_t declared_size = get_i32le(chunk + 4);
    const int32_t window = std::max<int32_t>(key_window, 5);
    const size_t n = static_cast<size_t>(std::max<int32_t>(std::min(std::max(declared_size, 0), window), 5));
    const bool whole = declared_size >= 5 && declared_size <= window;
    const uint32_t t = TagOf(codec);
    if (RawFormat(t) || IntraOnly(t))
        return true;
    if (Mpeg12(t))
        return Mpeg12Key(b, n);
    if (H263Family(t))
        return H263Key(b, n);
    if (Mpeg4Family(t)) {
        // The first VOP decides; headers alone (a VOL before it) are read by their start code.
        const int k = Mpeg4Key(b, n, whole);
        return k >= 0 ? k == 1 : (b[3] & 0x06) == 0;
    }
    switch (t) {
    case Tag('M', 'J', 'P', 'G'):
        return true;
    case Tag('D', 'I', 'V', '3'):
    case Tag('D', 'I', 'V', '4'):
    case Tag('M', 'P', '4', '3'):
    case Tag('M', 'P', '4', '2'):
        return (b[0] & 0xC1) == 0x01 && (b[1] & 0xF0) == 0x70;
    case Tag('S', 'V', 'Q', '1'):
        return (b[3] & 0x01) == 0;
    case Tag('S', 'V', 'Q', '3'): {
        const int s = StreamOf(chunk);
        const int32_t count = s < kStreams ? frame_count[s] : 0;
        if (count == 1) {
            svq3_byte = 0;
            svq3_type = 0;
            if (b[3] & 0x10)
                svq3_type = 2;
            if (b[3] & 0x08)
                svq3_type = 1;
            return true;
        }
        if ((b[0] & 0x41) == 0x41 && (b[4] & 0x41) == 0x41) {
            if (b[0] == 0x61) {
                if (svq3_type == 0) {
                    if (b[3] & 0x10)
                        svq3_type = 2;
                    else if (b[3] & 0x08)
                        svq3_type = 1;
                }
                return true;
            }
            if (svq3_type == 2)
                return (b[3] & 0x08) == 0;
            return (b[3] & 0x10) == 0;
        }
        svq3_byte = static_cast<uint8_t>(svq3_byte | b[4]);
        if (count == 16)
            svq3_type = (svq3_byte & 0xF8) != 0 ? 1 : 2;
        return false;
    }
    case Tag('V', 'P', '3', '0'):
    case Tag('V', 'P', '3', '1'):
    case Tag('V', 'P', '3', '2'):
    case Tag('V', 'P', '4', '0'):
    case Tag('V', 'P', '5', '0'):
    case Tag('V', 'P', '6', '0'):
    case Tag('V', 'P', '6', '1'):
    case Tag('V', 'P', '6', '2'):
        return (b[0] & 0x80) == 0;
    case Tag('V', 'P', '8', '0'):
        // Frame tag bit 0 clear and the key frame start code behind it.
        return (b[0] & 0x01) == 0 && n >= 6 && b[3] == 0x9D && b[4] == 0x01 && b[5] == 0x2A;
    case Tag('V', 'P', '9', '0'):
        return Vp9Key(b, n);
    case Tag('H', '2', '6', '4'):
    case Tag('A', 'V', 'C', '1'):
        return H264Key(b, n);
    case Tag('F', 'L', 'V', '1'):
        return Flv1Key(b, n);
    case Tag('C', 'V', 'I', 'D'):
        return (b[0] & 0x01) == 0;
    case Tag('Z', 'M', 'B', 'V'):
        return (b[0] & 0x01) != 0;
    case Tag('T', 'H', 'E', 'O'):
        return (b[0] & 0xC0) == 0;
    case Tag('F', 'F', 'V', '1'):
    case Tag('S', 'N', 'O', 'W'):
        return RangeCodedKey(b, n);
    case Tag('A', 'V', '0', '1'):
        return Av1Key(b, n);
    case Tag('W', 'M', 'V', '1'):
        return (b[0] & 0x40) == 0;
    case Tag('W', 'M', 'V', '2'):
        return (b[0] & 0x80) == 0;
    case Tag('W', 'M', 'V', '3'):
        return (b[0] & 0x20) == 0;
    default: {
        // No rule of its own: a VOP in sight is read, else the MPEG-4 guess.
        const int k = Mpeg4Key(b, n, whole);
        return k >= 0 ? k == 1 : (b[3] & 0x06) == 0;
    }
    }
}

KorvaneCore::FrameFlags KorvaneCore::FlagsOf(const uint8_t* chunk, uint64_t chunk_pos, int32_t size, bool video)
{
    FrameFlags f;
    const int s = StreamOf(chunk);
    const bool declared = s < declared_streams;
    const bool counted = s < kStreams;
    if (chunk[2] == 'w') {
        f.flags = kAviifKeyframe;
    } else if (video && size == 0) {
        // An empty frame repeats the picture before it: never a place to resume at.
        f.key = false;
    } else if (video) {
        const bool raw = declared ? streams[s].raw : chunk[3] == 'b';
        const char* codec = declared && streams[s].codec[0] != 0 ? streams[s].codec : fourcc;
        if (!raw && RuleOf(codec) == KeyRule::kIndex) {
            // No signal in the bitstream: the input's index knows, if it has this chunk.
            const IndexHint* hint = FindHint(chunk_pos, chunk);
            if (hint != nullptr && hint->size == size) {
                f.key = (hint->flags & kAviifKeyframe) != 0;
            } else {
                f.key = counted && frame_count[s] == 1;
                f.key_visible = false;
            }
        } else {
            f.key = is_keyframe(chunk);
        }
        if (f.key) {
            f.flags = kAviifKeyframe;
        } else if (chunk[3] == 'c' && IsH264(codec)) {
            // Non-key H.264 frames carry the marker of the slice type their
            // first bytes show; the first frame of a stream counts as key.
            if (counted && frame_count[s] == 1) {
                f.flags = kAviifKeyframe;
            } else {
                const uint8_t* b = chunk + 8;
                if ((b[3] & 0x01) != 0 && (b[4] & 0xF0) == 0)
                    f.flags = kAviifH264NonKey;
                else if ((b[2] & 0x01) != 0 && (b[3] & 0xF0) == 0)
                    f.flags = kAviifH264NonKey;
            }
        }
    } else {
        // Text, subtitles, palette changes: as the input indexed them.
        const IndexHint* hint = FindHint(chunk_pos, chunk);
        f.flags = hint != nullptr ? hint->flags : (chunk[2] == 'p' ? 0x100u : kAviifKeyframe);
    }
    return f;
}

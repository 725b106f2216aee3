// Key-frame rules per codec, frame recognition, the resynchronisation search
// and the copy of one movi chunk with its index entry.
#include "KorvaneCore.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include <stdio_ext.h>
#include <unistd.h>

#include <wx/intl.h>

#include "ByteOrder.h"
#include "FileIo.h"
#include "Riff.h"

namespace {

// A FOURCC as a number built byte by byte, so that the value is the same on
// every host and can drive a switch.
constexpr uint32_t Tag(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

uint32_t TagOf(const char* s)
{
    return Tag(s[0], s[1], s[2], s[3]);
}

bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// Stream number of a frame identifier whose first two bytes are digits.
int StreamOf(const uint8_t* id)
{
    return (id[0] - '0') * 10 + (id[1] - '0');
}

bool IsH264(const char* fourcc)
{
    const uint32_t t = TagOf(fourcc);
    return t == Tag('H', '2', '6', '4') || t == Tag('A', 'V', 'C', '1');
}

// Which identifier start the byte at a 4-aligned offset can belong to.
enum : uint8_t { kNone = 0, kZero, kOne, kTypeFirst, kTypeSecond };

struct ByteClasses
{
    uint8_t cls[256] = {};
    constexpr ByteClasses()
    {
        cls[static_cast<uint8_t>('0')] = kZero;
        cls[static_cast<uint8_t>('1')] = kOne;
        cls[static_cast<uint8_t>('d')] = kTypeFirst;
        cls[static_cast<uint8_t>('w')] = kTypeFirst;
        cls[static_cast<uint8_t>('t')] = kTypeFirst;
        cls[static_cast<uint8_t>('p')] = kTypeFirst;
        cls[static_cast<uint8_t>('s')] = kTypeFirst;
        cls[static_cast<uint8_t>('x')] = kTypeSecond;
        cls[static_cast<uint8_t>('b')] = kTypeSecond;
        cls[static_cast<uint8_t>('c')] = kTypeSecond;
    }
};
constexpr ByteClasses kClasses;

constexpr uint32_t kMaxIndexOffset = 0xFFFFFFFFu;

// Further RIFF parts the scan follows in one file.
constexpr size_t kMaxRiffParts = 65536;

// Room kept behind the index for the padding that ends the file.
constexpr uint64_t kEndSlack = 2048 + 8;

// How far the header chunks of a further RIFF part may reach before its movi list.
constexpr uint64_t kHeaderWalkLimit = 16 * 1048576;

} // namespace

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

// MPEG-4 part 2: the coding type of the first VOP; -1 when none is in sight.
int Mpeg4Key(const uint8_t* b, size_t n)
{
    const long at = FindStartCode(b, n, [](uint8_t c) { return c == 0xB6; });
    if (at < 0 || static_cast<size_t>(at) + 4 >= n)
        return -1;
    return (b[at + 4] >> 6) == 0 ? 1 : 0;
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
                   "THEO"}))
        return KeyRule::kBitstream;
    return KeyRule::kIndex;
}

bool KorvaneCore::IsRawFormat(const char* codec)
{
    return RawFormat(TagOf(codec));
}

bool KorvaneCore::is_keyframe(const uint8_t* chunk)
{
    if (!IsDigit(chunk[0]) || !IsDigit(chunk[1]))
        return false;
    if (chunk[2] != 'd' || (chunk[3] != 'b' && chunk[3] != 'c'))
        return false;
    const int s = StreamOf(chunk);
    const bool declared = s < declared_streams && id_is(reinterpret_cast<const uint8_t*>(streams[s].type), "vids");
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
    const char* codec = IsDigit(chunk[0]) && IsDigit(chunk[1]) && s0 < declared_streams &&
                                id_is(reinterpret_cast<const uint8_t*>(streams[s0].type), "vids")
                            ? streams[s0].codec
                            : fourcc;
    // The bytes the rules may read: the payload as far as the caller holds it;
    // a short chunk is read on into the bytes behind it, as far as five.
    const int32_t declared_size = get_i32le(chunk + 4);
    const int32_t window = std::max<int32_t>(key_window, 5);
    const size_t n = static_cast<size_t>(std::max<int32_t>(std::min(std::max(declared_size, 0), window), 5));
    const uint32_t t = TagOf(codec);
    if (RawFormat(t) || IntraOnly(t))
        return true;
    if (Mpeg12(t))
        return Mpeg12Key(b, n);
    if (H263Family(t))
        return H263Key(b, n);
    if (Mpeg4Family(t)) {
        // The first VOP decides; headers alone (a VOL before it) are read by their start code.
        const int k = Mpeg4Key(b, n);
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
    case Tag('W', 'M', 'V', '1'):
        return (b[0] & 0x40) == 0;
    case Tag('W', 'M', 'V', '2'):
        return (b[0] & 0x80) == 0;
    case Tag('W', 'M', 'V', '3'):
        return (b[0] & 0x20) == 0;
    default: {
        // No rule of its own: a VOP in sight is read, else the MPEG-4 guess.
        const int k = Mpeg4Key(b, n);
        return k >= 0 ? k == 1 : (b[3] & 0x06) == 0;
    }
    }
}

bool KorvaneCore::is_frame(const uint8_t* p, bool key_recovery)
{
    if (key_recovery)
        return is_keyframe(p);
    if (!IsDigit(p[0]) || !IsDigit(p[1]))
        return false;
    // A stream number the header does not declare is a damaged id.
    if (declared_streams > 0 && StreamOf(p) >= declared_streams)
        return false;
    // Video, audio, text and subtitles, palette changes: all belong to a stream.
    return (p[2] == 'd' && (p[3] == 'c' || p[3] == 'b')) || (p[2] == 'w' && p[3] == 'b') ||
           (p[2] == 't' && p[3] == 'x') || (p[2] == 'p' && p[3] == 'c') || (p[2] == 's' && p[3] == 'b');
}

int32_t KorvaneCore::search_frame(const uint8_t* buffer, int32_t count, bool key_recovery)
{
    const int64_t limit = static_cast<int64_t>(count) - 16;
    const uint8_t* cls = kClasses.cls;
    int64_t i = 0;
    // Most blocks hold no candidate byte at all: look at four offsets at once.
    for (; i + 12 < limit; i += 16) {
        if ((cls[buffer[i]] | cls[buffer[i + 4]] | cls[buffer[i + 8]] | cls[buffer[i + 12]]) != 0)
            break;
    }
    for (; i < limit; i += 4) {
        switch (cls[buffer[i]]) {
        case kNone:
            continue;
        case kZero:
            if (is_frame(buffer + i, key_recovery))
                return static_cast<int32_t>(i);
            if (i > 0 && is_frame(buffer + i - 1, key_recovery))
                return static_cast<int32_t>(i - 1);
            break;
        case kOne:
            if (i > 0 && is_frame(buffer + i - 1, key_recovery))
                return static_cast<int32_t>(i - 1);
            break;
        case kTypeFirst:
            if (i > 0 && is_frame(buffer + i - 2, key_recovery))
                return static_cast<int32_t>(i - 2);
            break;
        case kTypeSecond:
            if (i > 0 && is_frame(buffer + i - 3, key_recovery))
                return static_cast<int32_t>(i - 3);
            break;
        }
        // Back to the fast skip once past the candidate.
        for (; i + 16 + 12 < limit; i += 16) {
            if ((cls[buffer[i + 4]] | cls[buffer[i + 8]] | cls[buffer[i + 12]] | cls[buffer[i + 16]]) != 0)
                break;
        }
    }
    return -1;
}

bool KorvaneCore::frame_copy(uint64_t pos, bool keep_original, bool cut_out, bool check_only)
{
    uint8_t* const buf = frame_buffer;
    auto input_error = [this](bool seek) {
        read_error_seen_ = read_error_seen_ || !seek;
        MemoLogWriter(_("Error: ") + (seek ? _("Input file seek error.\n") : _("Input file read error.\n")),
                      true);
    };

    // A stream with nothing waiting to be written (always so in a check or when
    // the output is a separate file; in place, when frames are written beside
    // it) needs no seek where it already stands at the chunk.
    const bool reads_only = check_only || output_file != input_file ||
                            (input_file->IsOpened() && __fpending(input_file->fp()) == 0);

    // Writing a separate file, a frame's payload is never read here: the range
    // writer copies it, and only chunk heads are read, through a small window.
    const bool direct = range_writer_.Active();
    // A check and a repair in place read the heads the same way: the scan
    // decides on them alone.
    const bool heads = direct || heads_only_;

    // An idx1 followed by an OpenDML continuation goes on with the first chunk
    // of the continuation here; a loop rather than a call keeps the stack flat
    // however many parts a file chains.
    uint64_t parts = 0;
    for (;;) {
        size_t have = 0;
        // The head and the four bytes behind it, read without the stream (whose
        // end-of-file state the pass reads) where that many bytes are there.
        bool head_read = false;
        if (heads && pos + 20 <= input_length_) {
            const long got = head_reader_.Read(pos, buf, 20);
            if (got < 0) {
                input_error(false);
                ++scan_errors;
                return false;
            }
            head_read = got == 20;
            have = head_read ? 16 : 0;
        }
        if (!head_read) {
            bool placed = false;
            if (reads_only && !input_file->Eof()) {
                const wxFileOffset at = input_file->Tell();
                placed = at == static_cast<wxFileOffset>(pos);
                // One byte short (the pad byte of an odd-sized chunk): reading it is
                // cheaper than a seek. Should it be missing, the seek below clears
                // the end of file that the read met.
                if (!placed && at >= 0 && at + 1 == static_cast<wxFileOffset>(pos))
                    placed = std::fgetc(input_file->fp()) != EOF;
            }
            if (!placed && !input_file->Seek(static_cast<wxFileOffset>(pos))) {
                input_error(true);
                ++scan_errors;
                return false;
            }
            have = input_file->Read(buf, 16);
            if (input_file->Error()) {
                input_error(false);
                ++scan_errors;
                return false;
            }
            if (have < 8)
                return false; // the file ends inside a chunk head
            if (have < 16)
                std::memset(buf + have, 0, 16 - have); // nothing left over decides
        }

        int32_t size = get_i32le(buf + 4);

        if (is_frame(buf, false)) {
            in_pos += 8;
            if (size < 0) {
                MemoLogWriter(_("Warning: Negative frame size detected!\n"), false);
                return false;
            }
            if (size == 0 || size == 16) {
                // Entries of an index look like frames of size 0 or 16 (their
                // flags); the next entry's identifier then follows at offset 16.
                bool next_is_frame = false;
                if (have == 16) {
                    const size_t got = head_read ? 4 : input_file->Read(buf + 16, 4);
                    if (input_file->Error()) {
                        input_error(false);
                        return false;
                    }
                    have += got;
                    if (got == 4) {
                        // A chunk head right behind an empty chunk (encoders
                        // write runs of empty audio chunks, also just before
                        // the idx1) is no index entry: there an entry has its offset.
                        const uint8_t* next = buf + 8;
                        const bool chunk_follows = is_frame(next, false) || id_is(next, "idx1") ||
                                                   id_is(next, "LIST") || id_is(next, "JUNK") ||
                                                   (next[0] == 'i' && next[1] == 'x');
                        next_is_frame = is_frame(buf + 16, false) && !(size == 0 && chunk_follows);
                    } else if (size == 0) {
                        // The look ahead ran past the end behind a complete chunk:
                        // that end belongs to the next read, not to this frame.
                        std::clearerr(input_file->fp());
                    }
                }
                // Only a run of real entries is index data: a chunk that
                // leads on to the next chunk head is a chunk.
                if (next_is_frame && !ChunkLeadsOn(in_pos - 8, size)) {
                    const uint64_t records = IndexRecordsAt(in_pos - 8);
                    if (records >= kIndexRecordRun) {
                        MemoLogWriter(_("Index frames detected.\n"), false);
                        in_pos += records * IndexEntryLayout::kSize - 8;
                        return false;
                    }
                }
            }
            // A size is believed only when it leads somewhere: to the head of a
            // chunk, the end of the movi list or of the file. Else the input's
            // own index may know the size; else the chunk is damaged and the
            // scan looks for frames inside it.
            const uint64_t chunk_start = in_pos - 8;
            uint64_t next = LeadsTo(chunk_start + 8 + static_cast<uint64_t>(size));
            bool size_mended = false;
            if (next == 0) {
                const IndexHint* hint = FindHint(chunk_start, buf);
                if (hint != nullptr && hint->size >= 0 && hint->size != size) {
                    next = LeadsTo(chunk_start + 8 + static_cast<uint64_t>(hint->size));
                    if (next != 0) {
                        size = hint->size;
                        put_i32le(buf + 4, size);
                        size_mended = true;
                    }
                }
            }
            // A size that leads into damage is still right when no frame lies
            // in the bytes it claims: the damage only begins behind the chunk.
            const uint64_t claimed_end = chunk_start + 8 + static_cast<uint64_t>(size);
            if (next == 0 && claimed_end <= InputLength() && !SwallowsFrames(chunk_start + 8, claimed_end))
                next = claimed_end + (claimed_end & 1 && claimed_end < InputLength() ? 1 : 0);
            if (next == 0)
                return false;

            const bool writes = keep_original || cut_out;
            uint64_t frame_out = out_pos;
            // Without cutting, the result keeps the input's layout, odd offsets too.
            const bool pad = writes && cut_out && (frame_out & 1) != 0;
            if (pad)
                ++frame_out;

            // A frame that cannot be indexed is neither written nor counted.
            if (index_end - index_buffer >= static_cast<ptrdiff_t>(kIndexBufferSize) && !SpillIndex()) {
                in_pos = next;
                index_full = true;
                MemoLogWriter(_("Error: ") + wxString::Format(_("Index buffer size (%d) is not enough.\n"),
                                                              static_cast<int>(kIndexBufferSize)),
                              true);
                return false;
            }
            // The size field of the idx1 is 32-bit too. A result in parts
            // indexes each part on its own.
            if (odml_.active && writes && !check_only && !OdmlMakeRoom(frame_out, static_cast<uint64_t>(size) + 8)) {
                if (output_full) {
                    in_pos -= 8; // the frames so far make the result
                    return false;
                }
                in_pos = next;
                index_full = true;
                return false;
            }
            if (!odml_.active && !check_only && (frame_out < movi_start || frame_out - movi_start > kMaxIndexOffset ||
                                  IndexBytes() + IndexEntryLayout::kSize > kMaxIndexOffset - 8)) {
                in_pos = next;
                index_full = true;
                MemoLogWriter(_("Error: ") +
                                  _("Frame lies beyond the 4 GiB reach of the index; the scan ends here.\n"),
                              true);
                return false;
            }

            size_t chunk_bytes = static_cast<size_t>(size) + 8;
            // Cutting, the index goes right behind the frames: a frame after
            // which the index (and the padding behind it) would pass what the
            // 32-bit sizes of the result hold ends the scan before it.
            if (cut_out && !odml_.active && !check_only && frame_out + chunk_bytes + 8 + IndexBytes() + IndexEntryLayout::kSize + kEndSlack >
                               output_limit) {
                in_pos = chunk_start;
                output_full = true;
                MemoLogWriter(wxString::Format(_("Warning: The repaired file would pass 4 GiB: it ends with the "
                                                 "frames before byte %llu.\n"),
                                               static_cast<unsigned long long>(chunk_start)),
                              false);
                return false;
            }
            const int s = StreamOf(buf);
            const bool declared = s < declared_streams;
            const bool video = buf[2] == 'd' && (!declared || streams[s].type[0] == 0 ||
                                                 id_is(reinterpret_cast<const uint8_t*>(streams[s].type), "vids"));

            // The first bytes of a video frame, for its key-frame rule.
            if (video) {
                const size_t want = std::min<size_t>(chunk_bytes, 8 + static_cast<size_t>(kKeyProbeBytes));
                if (have < want) {
                    const long got = PeekChunk(chunk_start, buf, want);
                    if (got < 0) {
                        input_error(false);
                        return false;
                    }
                    if (static_cast<size_t>(got) < want)
                        std::memset(buf + got, 0, want - static_cast<size_t>(got));
                    if (size_mended)
                        put_i32le(buf + 4, size);
                }
                key_window = static_cast<int32_t>(want - 8);
            }

            const bool counted = s < kStreams;
            if (counted)
                ++frame_count[s];

            uint32_t flags = 0;
            bool key = true;
            bool key_visible = true;
            if (buf[2] == 'w') {
                flags = kAviifKeyframe;
            } else if (video) {
                const bool raw = declared ? streams[s].raw : buf[3] == 'b';
                const char* codec = declared && streams[s].codec[0] != 0 ? streams[s].codec : fourcc;
                if (!raw && RuleOf(codec) == KeyRule::kIndex) {
                    // No signal in the bitstream: the input's index knows, if it has this chunk.
                    const IndexHint* hint = FindHint(chunk_start, buf);
                    if (hint != nullptr && hint->size == size) {
                        key = (hint->flags & kAviifKeyframe) != 0;
                    } else {
                        key = counted && frame_count[s] == 1;
                        key_visible = false;
                    }
                } else {
                    key = is_keyframe(buf);
                }
                if (key) {
                    flags = kAviifKeyframe;
                } else if (buf[3] == 'c' && IsH264(codec)) {
                    if (counted && frame_count[s] == 1) {
                        flags = kAviifKeyframe;
                    } else {
                        const uint8_t* b = buf + 8;
                        if ((b[3] & 0x01) != 0 && (b[4] & 0xF0) == 0)
                            flags = kAviifH264NonKey;
                        else if ((b[2] & 0x01) != 0 && (b[3] & 0xF0) == 0)
                            flags = kAviifH264NonKey;
                    }
                }
            } else {
                // Text, subtitles, palette changes: as the input indexed them.
                const IndexHint* hint = FindHint(chunk_start, buf);
                flags = hint != nullptr ? hint->flags : (buf[2] == 'p' ? 0x100u : kAviifKeyframe);
            }

            key_window = 8; // other callers hold no more than a chunk head and its first bytes

            // After a damaged stretch with key-frame recovery, the video stream
            // waits for its next key frame; the other streams go on. A frame left
            // out keeps its place as an empty chunk of its stream, so the streams
            // stay in step; without cutting, its bytes stay and go unindexed.
            bool placeholder = false;
            bool unindexed = false;
            if (key_wait && video && s == video_stream) {
                if (key || !key_visible) {
                    if (!key && !key_blind_logged) {
                        key_blind_logged = true;
                        MemoLogWriter(_("Info: ") + _("This codec's key frames cannot be told apart; the scan "
                                                      "goes on at the next frame.\n"),
                                      false);
                    }
                    key_wait = false;
                } else if (cut_out) {
                    placeholder = true;
                    flags = 0;
                } else {
                    unindexed = true;
                }
            }
            if (unindexed && counted)
                --frame_count[s];
            if (placeholder) {
                put_i32le(buf + 4, 0);
                size = 0;
                chunk_bytes = 8;
            }

            // Frames larger than the work buffer are copied piece by piece.
            const bool large = chunk_bytes > kFrameBufferSize;
            // In place, a frame whose output position is its input position is
            // already where it belongs and is not written again.
            const bool stays = writes && !keep_original && frame_out == chunk_start && !placeholder;
            // Payloads copied by the range writer are not read, nor those of a
            // check or of a frame that stays in place; in place, a frame that
            // moves is read beside the stream.
            const bool in_range = head_read && chunk_start + chunk_bytes <= input_length_;
            const bool copied = in_range && direct && !placeholder && !size_mended;
            const bool from_buffer =
                writes && !check_only && !stays && !placeholder && !large && !(direct && (copied || size_mended));
            if (from_buffer && have < chunk_bytes && in_range &&
                PreadFully(fileno(input_file->fp()), chunk_start + have, buf + have, chunk_bytes - have)) {
                have = chunk_bytes;
            } else if (from_buffer && have < chunk_bytes) {
                if (head_read && !input_file->Seek(static_cast<wxFileOffset>(chunk_start + have))) {
                    input_error(true);
                    return false;
                }
                const size_t got = input_file->Read(buf + have, chunk_bytes - have);
                if (input_file->Error()) {
                    input_error(false);
                    return false;
                }
                have += got;
                if (have < chunk_bytes) // the input ends inside this frame
                    std::memset(buf + have, 0, chunk_bytes - have);
            }
            in_pos = next;
            const bool whole = large || placeholder || !from_buffer || have >= chunk_bytes;
            const bool beside = !keep_original && !check_only && whole;
            uint8_t id[4];
            std::memcpy(id, buf, 4);

            if (writes && !check_only) {
                static const uint8_t zero = 0;
                if (pad && !keep_original && !(beside && WriteInPlace(frame_out - 1, &zero, 1))) {
                    if (!output_file->Seek(static_cast<wxFileOffset>(frame_out - 1))) {
                        MemoLogWriter(_("Error: ") + _("Output file seek error.\n"), true);
                        return false;
                    }
                    if (output_file->Write(&zero, 1) != 1) {
                        MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
                        return false;
                    }
                }
                out_pos = frame_out;
                if (direct) {
                    // A pad byte skipped here stays zero: the output is new.
                    bool ok = true;
                    if (placeholder)
                        ok = WriteToOutput(out_pos, buf, 8);
                    else if (size_mended)
                        ok = WriteToOutput(out_pos, buf, 8) &&
                             (chunk_bytes <= 8 || CopyToOutput(chunk_start + 8, out_pos + 8, chunk_bytes - 8));
                    else if (copied || large)
                        ok = CopyToOutput(chunk_start, out_pos, chunk_bytes);
                    else
                        ok = WriteToOutput(out_pos, buf, chunk_bytes);
                    if (!ok)
                        return false;
                } else if (stays) {
                    // In place, the frame stays; a size that had to be mended is written into its head.
                    if (size_mended && !WriteInPlace(chunk_start + 4, buf + 4, 4) &&
                        (!output_file->Seek(static_cast<wxFileOffset>(chunk_start + 4)) ||
                         output_file->Write(buf + 4, 4) != 4)) {
                        MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
                        return false;
                    }
                } else if (large) {
                    uint8_t head8[8];
                    std::memcpy(head8, buf, 8);
                    if (!CopyLargeChunk(chunk_start, out_pos, chunk_bytes, head8))
                        return false;
                } else {
                    // A seek flushes the output and, on a stream that can also be
                    // read, fills its buffer from the file: avoid it where the
                    // stream already stands at the frame. A separate output only
                    // grows during the scan, every write landing at or behind the
                    // end of the one before, so the stream stands at the file's
                    // end; pad bytes that a seek would leave for the file system
                    // to fill with zero are then written as those zeros.
                    const wxFileOffset at = output_file != input_file ? output_file->Tell() : -1;
                    bool placed = at == static_cast<wxFileOffset>(out_pos);
                    static const uint8_t zeros[16] = {};
                    if (!placed && keep_original && at >= 0 && static_cast<uint64_t>(at) < out_pos &&
                        out_pos - static_cast<uint64_t>(at) <= sizeof zeros) {
                        const size_t gap = static_cast<size_t>(out_pos - static_cast<uint64_t>(at));
                        if (output_file->Write(zeros, gap) != gap) {
                            MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
                            return false;
                        }
                        placed = true;
                    }
                    const bool written = !placed && beside && WriteInPlace(out_pos, buf, chunk_bytes);
                    if (!written) {
                        if (!placed && !output_file->Seek(static_cast<wxFileOffset>(out_pos))) {
                            MemoLogWriter(_("Error: ") + _("Output file seek error.\n"), true);
                            return false;
                        }
                        if (output_file->Write(buf, chunk_bytes) != chunk_bytes) {
                            MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
                            return false;
                        }
                    }
                }
            } else if (writes) {
                out_pos = frame_out;
            }

            // In place without cutting nothing is written: the output follows the
            // input, pad bytes included. A separate output gets those from the
            // pass, which copies what lies between the frames.
            const uint64_t out_next = out_pos + (writes ? chunk_bytes : in_pos - chunk_start);
            if (unindexed) {
                out_pos = out_next;
                return true;
            }
            if (counted)
                stream_bytes[s] += static_cast<uint32_t>(size);

            std::memcpy(index_end + IndexEntryLayout::kChunkId, id, 4);
            put_u32le(index_end + IndexEntryLayout::kFlags, flags);
            put_u32le(index_end + IndexEntryLayout::kOffset, static_cast<uint32_t>(out_pos - movi_start));
            put_i32le(index_end + IndexEntryLayout::kChunkSize, size);
            index_end += IndexEntryLayout::kSize;
            OdmlAddFrame(id, out_pos, static_cast<uint32_t>(size), flags == kAviifKeyframe);
            out_pos = out_next;
            return true;
        }

        if (id_is(buf, "LIST")) {
            in_pos += 8;
            if (size < 0 || static_cast<size_t>(size) > kFrameBufferSize) {
                // Not a list this buffer can hold (a damaged size field): step over
                // the list type and let the scan judge the first child.
                in_pos += 4;
                return true;
            }
            // The first child stands right behind the list type: where the head
            // read already shows a chunk there, the list is not read at all.
            const uint8_t* child = buf + 12;
            if (have >= 16 && size >= 12 &&
                (is_frame(child, false) || id_is(child, "LIST") || id_is(child, "idx1") ||
                 (child[0] == 'i' && child[1] == 'x'))) {
                in_pos += 4;
                return true;
            }
            if (!input_file->Seek(static_cast<wxFileOffset>(in_pos))) {
                input_error(true);
                return false;
            }
            // Only as far as the first child needs: a list is never read whole,
            // so lists that claim much and hold little cost little.
            const size_t want = std::min(static_cast<size_t>(size), kListWindow);
            const size_t got = input_file->Read(buf, want);
            if (input_file->Error()) {
                input_error(false);
                return false;
            }
            // A list cut short by the end of the input still leads to its first
            // frames; the end is for the reads of those frames to find.
            if (got < want)
                std::clearerr(input_file->fp());
            const int32_t first = search_frame(buf, static_cast<int32_t>(got), false);
            if (first >= 0)
                in_pos += static_cast<uint32_t>(first);
            else
                in_pos += size < 4 ? static_cast<uint32_t>(size) : 4u; // onto the first child
            return true;
        }

        if (id_is(buf, "rec ")) {
            in_pos += 4;
            return true;
        }

        if (id_is(buf, "idx1")) {
            if (size <= -8)
                return false; // would not advance: a damaged stretch for the scan to pass
            MemoLogWriter(_("Info: ") + _("Original index chunk found at ") +
                              wxString::Format("%llu\n", static_cast<unsigned long long>(in_pos)),
                          false);
            in_pos += static_cast<uint64_t>(static_cast<int64_t>(size) + 8);
            if (!input_file->Seek(static_cast<wxFileOffset>(in_pos))) {
                input_error(true);
                CloseFiles(true);
                return false;
            }
            const size_t got = input_file->Read(buf, 24);
            if (input_file->Error()) {
                input_error(false);
                CloseFiles(true);
                return false;
            }
            // A further RIFF part behind the index: handled in this call (but
            // without cutting, the pass first copies what lies before it).
            if (got >= 4 && id_is(buf, "RIFF") && cut_out) {
                pos = in_pos;
                // A file of nothing but such parts must not hold up a stop: the
                // pass sees it right behind this call.
                if (++parts % 1024 == 0 && StopRequested())
                    return true;
                continue;
            }
            return true;
        }

        if (id_is(buf, "RIFF")) {
            // A further RIFF part: an OpenDML continuation ("AVIX") or another
            // recording joined on ("AVI "). Its head and header chunks are
            // structure; the scan goes on inside its movi list.
            const bool joined = id_is(buf + 8, "AVI ");
            // Real files hold a few parts of up to 1 GiB; a flood of part heads
            // is damage, and must not grow the list of parts without bound.
            if (have < 12 || (!joined && !id_is(buf + 8, "AVIX")) || riff_parts.size() >= kMaxRiffParts)
                return false;
            const wxFileOffset file_length = input_file->Length();
            if (file_length < 0)
                return false;
            const FdSource source(fileno(input_file->fp()));
            ChunkReader walk(source, pos + 12, static_cast<uint64_t>(file_length));
            uint64_t q = 0;
            for (;;) {
                // Header chunks of a RIFF part are few and small.
                if (walk.Pos() - pos > kHeaderWalkLimit)
                    return false;
                ChunkHead head;
                const ChunkReader::Step step = walk.Next(head);
                if (step == ChunkReader::Step::kReadError) {
                    input_error(false);
                    return false;
                }
                if (step == ChunkReader::Step::kEnd || !head.has_type)
                    return false;
                if (head.IsList("movi")) {
                    q = head.pos;
                    break;
                }
                if (step != ChunkReader::Step::kChunk)
                    return false; // a size that does not fit: damage for the scan to pass
            }
            // The stream goes on from the part's first frame, as the scan does.
            if (!input_file->Seek(static_cast<wxFileOffset>(q + 12))) {
                input_error(true);
                return false;
            }
            if (joined) {
                MemoLogWriter(_("Info: ") + _("Joined recording found at ") +
                                  wxString::Format("%llu\n", static_cast<unsigned long long>(pos)),
                              false);
            }
            RiffPart part;
            part.riff_pos = pos;
            part.movi_pos = q + 8;
            part.first_entry = static_cast<size_t>(IndexBytes() / IndexEntryLayout::kSize);
            part.joined = joined;
            riff_parts.push_back(part);
            in_pos = q + 12;
            if (!cut_out)
                return true; // the pass keeps the part's head where it stands
            pos = in_pos;
            continue;
        }

        if (buf[0] == 'i' && buf[1] == 'x') {
            if (size <= -8)
                return false;
            MemoLogWriter(_("Info: ") + _("Standard index chunk found at ") +
                              wxString::Format("%llu\n", static_cast<unsigned long long>(in_pos)),
                          false);
            in_pos += static_cast<uint64_t>(static_cast<int64_t>(size) + 8);
            return true;
        }

        // Padding, such as the JUNK behind the index of a file this program
        // repaired: passed over, not taken for damage.
        if (id_is(buf, "JUNK") && size >= 0) {
            const uint64_t end = in_pos + 8 + static_cast<uint64_t>(size);
            uint64_t next = LeadsTo(end);
            // Padding may stand before any chunk, also one the scan will refuse.
            for (uint64_t at : {end + (end & 1), end}) {
                uint8_t id[4];
                if (next == 0 && PeekChunk(at, id, 4) == 4 &&
                    std::all_of(id, id + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; }))
                    next = at;
            }
            if (next == 0)
                return false; // a size that leads nowhere: damage to look into
            in_pos = next;
            return true;
        }

        return false;
    }
}

long KorvaneCore::PeekInput(uint64_t pos, uint8_t* out, size_t n)
{
    if (!input_file->IsOpened())
        return -1;
    // Bytes still waiting in the stream must be in the file for pread to see them.
    if (__fpending(input_file->fp()) > 0 && std::fflush(input_file->fp()) != 0)
        return -1;
    const int fd = fileno(input_file->fp());
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

bool KorvaneCore::FindUnreadable(uint64_t from, uint64_t length, uint64_t* bad, uint64_t* end)
{
    if (!input_file->IsOpened() || from >= length)
        return false;
    const int fd = fileno(input_file->fp());
    constexpr uint64_t kSector = 512;
    uint8_t probe[4096];
    auto reads = [&](uint64_t at, size_t n) {
        ssize_t r;
        do {
            r = ::pread(fd, probe, n, static_cast<off_t>(at));
        } while (r < 0 && errno == EINTR);
        return r;
    };
    // The first byte that does not read, within the block the failed read asked for.
    uint64_t at = from;
    const uint64_t limit = std::min(length, from + kBlockSize + sizeof probe);
    for (;;) {
        if (at >= limit)
            return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof probe, length - at));
        const ssize_t r = reads(at, n);
        if (r == 0)
            return false;
        if (r > 0) {
            at += static_cast<uint64_t>(r);
            continue;
        }
        // Somewhere in these n bytes: sector by sector.
        uint64_t s = at;
        for (; s < at + n; s += kSector) {
            const size_t m = static_cast<size_t>(std::min<uint64_t>(kSector, at + n - s));
            const ssize_t q = reads(s, m);
            if (q < 0)
                break;
            if (q < static_cast<ssize_t>(m)) {
                s += static_cast<uint64_t>(q);
                break;
            }
        }
        at = s;
        break;
    }
    // Where it begins: when `from` itself does not read, back to the first
    // sector that does not, in steps that double and then halve.
    if (at == from && from > 0) {
        uint64_t first_bad = from;
        uint64_t good = from > kBlockSize ? from - kBlockSize : 0;
        for (uint64_t step = kSector; step <= from - good; step *= 2) {
            if (reads(from - step, 1) >= 0) {
                good = from - step;
                break;
            }
            first_bad = from - step;
        }
        while (first_bad - good > 1) {
            const uint64_t mid = good + (first_bad - good) / 2;
            if (reads(mid, 1) >= 0)
                good = mid;
            else
                first_bad = mid;
        }
        at = first_bad;
    }
    *bad = at;
    // Its end: steps that double until a sector reads, then halving back to
    // the first sector that reads.
    uint64_t last_bad = at;
    uint64_t good = length;
    for (uint64_t step = kSector; last_bad + step < length; step = std::min<uint64_t>(step * 2, 64 * kBlockSize)) {
        const uint64_t p = last_bad + step;
        if (reads(p, 1) >= 0) {
            good = p;
            break;
        }
        last_bad = p;
    }
    while (good - last_bad > kSector) {
        const uint64_t mid = last_bad + (good - last_bad) / (2 * kSector) * kSector;
        if (mid <= last_bad)
            break;
        if (reads(mid, 1) >= 0)
            good = mid;
        else
            last_bad = mid;
    }
    *end = good;
    return true;
}

uint64_t KorvaneCore::InputLength()
{
    if (input_length_ > 0)
        return input_length_;
    const wxFileOffset n = input_file->IsOpened() ? input_file->Length() : -1;
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

bool KorvaneCore::ChunkLeadsOn(uint64_t pos, int32_t size)
{
    const uint64_t length = InputLength();
    uint64_t end = pos + 8 + static_cast<uint64_t>(size);
    end += end & 1;
    if (end >= length)
        return end == length || end == length + 1;
    uint8_t head[8];
    if (PeekInput(end, head, sizeof head) != static_cast<long>(sizeof head))
        return false;
    return is_frame(head, false) || id_is(head, "LIST") || id_is(head, "JUNK") || id_is(head, "idx1") ||
           id_is(head, "RIFF") || (head[0] == 'i' && head[1] == 'x');
}

bool KorvaneCore::IsIndexEntry(const uint8_t* e, uint64_t length)
{
    if (!is_frame(e, false))
        return false;
    // Key frame, list, first and last part, no time, the H.264 marker, compressor bits.
    if ((get_u32le(e + 4) & ~0x0FFF4171u) != 0)
        return false;
    const uint64_t offset = get_u32le(e + 8);
    const uint64_t size = get_u32le(e + 12);
    // Offsets count from the movi list or, with some writers, from the file start.
    return size < length && (offset + 8 + size <= length || movi_start + offset + 8 + size <= length);
}

uint64_t KorvaneCore::IndexRecordsAt(uint64_t pos)
{
    const uint64_t length = InputLength();
    uint8_t block[4096];
    uint64_t records = 0;
    for (;;) {
        const long got = PeekInput(pos + records * 16, block, sizeof block);
        if (got < 16)
            return records;
        for (long at = 0; at + 16 <= got; at += 16) {
            if (!IsIndexEntry(block + at, length))
                return records;
            ++records;
        }
        if (got < static_cast<long>(sizeof block))
            return records;
    }
}

bool KorvaneCore::CopyLargeChunk(uint64_t from, uint64_t to, uint64_t n, const uint8_t* head)
{
    // Forward, piece by piece: in place the chunk only ever moves down.
    const int fd = fileno(input_file->fp());
    if (output_file == input_file ? !output_file->Flush() : !output_file->Seek(static_cast<wxFileOffset>(to))) {
        MemoLogWriter(_("Error: ") + _("Output file seek error.\n"), true);
        return false;
    }
    for (uint64_t done = 0; done < n;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, kBlockSize));
        size_t got = 0;
        while (got < piece) {
            const ssize_t r = ::pread(fd, frame_buffer + got, piece - got, static_cast<off_t>(from + done + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                MemoLogWriter(_("Error: ") + _("Input file read error.\n"), true);
                return false;
            }
            got += static_cast<size_t>(r);
        }
        if (done == 0)
            std::memcpy(frame_buffer, head, 8);
        const bool written = output_file == input_file ? WriteInPlace(to + done, frame_buffer, piece)
                                                       : output_file->Write(frame_buffer, piece) == piece;
        if (!written) {
            MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
            return false;
        }
        done += piece;
    }
    return true;
}

bool KorvaneCore::WriteInPlace(uint64_t pos, const uint8_t* data, size_t n)
{
    // In place the input stream is the output too. Writing through it would
    // turn it from reading to writing and back at every frame, and glibc then
    // reads its whole buffer again; a write beside it keeps the read-ahead.
    // What is written lies before the position the pass reads next, so the
    // stream never hands out bytes that changed under it.
    if (output_file != input_file || !input_file->IsOpened() || __fpending(input_file->fp()) > 0)
        return false;
    const int fd = fileno(input_file->fp());
    if (cover_in_place_ && n >= 8)
        return WriteMovedFrame(fd, pos, data, n);
    return PwriteFully(fd, pos, data, n);
}

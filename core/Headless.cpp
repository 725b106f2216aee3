// Files whose header is lost: a camera killed before it wrote its header, a
// file carved from a card (it begins inside the movi list), a download whose
// first megabyte never came. The probe finds their frames by the chunk heads
// that follow one another; the header list is then taken from a reference
// file made the same way, or built from what the frames say. A repair writes
// the new header in front of the frames and goes on as for any file.
#include "KorvaneCore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>
#include <wx/intl.h>

#include "ByteOrder.h"
#include "FileIo.h"
#include "FrameFormats.h"

using frame_formats::AudioInfo;
using frame_formats::VideoInfo;
using frame_formats::VideoKind;

namespace {

// The first frames of a file without its header are looked for this far.
constexpr uint64_t kProbeWindow = 8 * 1048576;
// Frame chunks whose sizes lead from one to the next: that many make an AVI.
constexpr int kRunNeeded = 4;
// A chunk size beyond this is damage, not a frame.
constexpr uint32_t kMaxChunk = 16 * 1048576;
// Payload bytes of a video frame read for what it says.
constexpr size_t kVideoProbe = 65536;
// Frames looked into for the size, the timing and the audio layout.
constexpr int kVideoLooks = 240;
constexpr int kAudioLooks = 64;
// Serves as the step of the frame search, the largest header list taken from a reference, and the
// buffer for copying through memory.
constexpr size_t kBlock = 1048576;

// Two decimal digits and one of the endings dc, db, wb, tx, pc or sb, as in 01wb. Four bytes match
// by chance now and then, so callers also check the size and what follows.
bool FrameId(const uint8_t* p)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return false;
    return (p[2] == 'd' && (p[3] == 'c' || p[3] == 'b')) || (p[2] == 'w' && p[3] == 'b') ||
           (p[2] == 't' && p[3] == 'x') || (p[2] == 'p' && p[3] == 'c') || (p[2] == 's' && p[3] == 'b');
}

// Call it only on bytes FrameId has accepted. The result runs from 0 to 99 and SurveyHeadless
// indexes streams[] with it unchecked, so kStreams must not fall below 100.
int StreamNo(const uint8_t* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// An identifier a chunk of a movi list may have.
bool MoviHead(const uint8_t* p)
{
    // Besides frames, these are the heads that may stand between or behind them; the last test
    // takes ix00 to ix99.
    return FrameId(p) || id_is(p, "LIST") || id_is(p, "JUNK") || id_is(p, "idx1") || id_is(p, "RIFF") ||
           (p[0] == 'i' && p[1] == 'x' && p[2] >= '0' && p[2] <= '9' && p[3] >= '0' && p[3] <= '9');
}

// Where the chunk that ends at `end` is followed: behind its pad byte or
// right behind it, whichever holds a chunk head (or the end of the file); 0: neither.
uint64_t Follow(int fd, uint64_t length, uint64_t end)
{
    // A chunk ending at 101 is looked for at 102 first, then at 101 for writers that leave out the
    // pad byte. With an even end both candidates are the same place.
    for (uint64_t at : {end + (end & 1), end}) {
        if (at == length)
            return at;
        uint8_t id[4];
        // Eight bytes must remain for a whole chunk head, though only the identifier is compared.
        if (at + 8 <= length && PreadFully(fd, at, id, 4) && MoviHead(id))
            return at;
    }
    // Zero can stand for neither, since callers pass an end at least eight bytes past a chunk's
    // start.
    return 0;
}

// The frame chunks in a row from pos, up to `need`, whose sizes lead each to
// the next; *clean: the row ended at the end of the file or at an index.
int RunFrom(int fd, uint64_t length, uint64_t pos, int need, bool* clean)
{
    *clean = false;
    int frames = 0;
    // Lists, padding and index chunks cost a step but count for nothing, so the walk is bounded:
    // with need at 4 it gives up after 32 steps.
    for (int steps = 0; steps < need * 8 && frames < need; ++steps) {
        if (pos >= length) {
            *clean = pos == length;
            break;
        }
        // Twelve bytes hold the identifier, the size and, for a list, its type.
        uint8_t h[12];
        if (pos + 12 > length || !PreadFully(fd, pos, h, 12)) {
            *clean = frames > 0 && pos + 8 > length; // a last chunk head cut short
            break;
        }
        const uint32_t size = get_u32le(h + 4);
        if (FrameId(h)) {
            if (size > kMaxChunk)
                break;
            // The frame counts before its successor is checked, so a chunk whose size leads
            // nowhere still adds one, but leaves the row not clean.
            ++frames;
            const uint64_t end = pos + 8 + size;
            if (end >= length) {
                *clean = true; // the last frame, perhaps cut short
                break;
            }
            pos = Follow(fd, length, end);
            if (pos == 0)
                break;
        } else if (id_is(h, "LIST") && (id_is(h + 8, "rec ") || id_is(h + 8, "movi"))) {
            // A list is entered, not skipped: only its 12-byte head is passed, and its size is not
            // used. That way the frames inside it count.
            pos += 12;
        } else if (id_is(h, "idx1")) {
            *clean = frames > 0;
            break;
        } else if (id_is(h, "JUNK") || (h[0] == 'i' && h[1] == 'x')) {
            // The size limit holds for these chunks too, so a damaged size cannot carry the row
            // far away to some unrelated chunk.
            if (size > kMaxChunk)
                break;
            pos = Follow(fd, length, pos + 8 + size);
            if (pos == 0)
                break;
        } else {
            break;
        }
    }
    return frames;
}

// A file may end before `need` frames are reached. Two or three frames then suffice for a need of
// 4, provided the row ended cleanly; a single frame is never enough, as one match proves little.
bool RunStarts(int fd, uint64_t length, uint64_t pos, int need)
{
    bool clean = false;
    const int n = RunFrom(fd, length, pos, need, &clean);
    return n >= need || (clean && n >= 2);
}

// The first frame chunk in [from, to) that begins a run; 0 when there is none.
uint64_t FindRun(int fd, uint64_t length, uint64_t from, uint64_t to, int need)
{
    // A run at offset 0 also gives 0, the value for no run at all. A caller that starts at 0 has
    // to ask RunStarts about that offset itself.
    std::vector<uint8_t> buf(kBlock + 4);
    for (uint64_t at = from; at < to && at + 8 <= length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock + 4, length - at));
        const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
        // Fewer than eight bytes cannot hold a chunk head; a read error ends the search here as
        // well.
        if (got < 8)
            return 0;
        const size_t n = static_cast<size_t>(got);
        for (size_t i = 0; i + 4 <= n && at + i < to; ++i) {
            // The identifier test works on the buffer and rejects nearly all offsets; only then
            // does RunStarts read from the file again.
            if (FrameId(buf.data() + i) && RunStarts(fd, length, at + i, need))
                return at + i;
        }
        if (n <= 4)
            return 0;
        // Blocks overlap by three bytes, so an identifier across the border is not lost. With
        // 1048580 bytes read, offsets 0 to 1048576 were tested and the next block begins at
        // 1048577.
        at += n - 3;
    }
    return 0;
}

wxString FourccText(const char* f)
{
    // A code with a zero byte ends there, so it may be shorter than four characters. ISO 8859-1
    // has a character for each byte value, so odd bytes do not spoil the text.
    return wxString(f, wxConvISO8859_1, strnlen(f, 4));
}

wxString Fps(uint32_t rate, uint32_t scale)
{
    // For messages only: 25/1 becomes 25, 30000/1001 becomes 29.970, and a scale of zero becomes a
    // question mark rather than a division by zero.
    if (scale == 0)
        return "?";
    if (rate % scale == 0)
        return wxString::Format("%u", rate / scale);
    return wxString::Format("%.3f", static_cast<double>(rate) / scale);
}

// A standard frame rate near fps, as rate / scale; false when none is near.
bool SnapRate(double fps, uint32_t* rate, uint32_t* scale)
{
    static const uint32_t kRates[][2] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1},
                                         {60000, 1001}, {60, 1}, {15, 1},  {12, 1},       {10, 1}, {5, 1},
                                         {48, 1},       {120, 1}, {100, 1}, {20, 1}};
    for (const auto& r : kRates) {
        // The tolerance is 0.4 percent of the standard rate: 24.9 to 25.1 counts as 25. The first
        // entry within reach is taken, so the order of the table matters.
        const double f = static_cast<double>(r[0]) / r[1];
        if (std::fabs(fps - f) <= f * 0.004) {
            *rate = r[0];
            *scale = r[1];
            return true;
        }
    }
    // The outputs are untouched here; the caller then makes a rate of its own.
    return false;
}

// Candidates for PCM, which carries no rate. BuildHeaderList snaps a computed rate to one of these
// or tries them in pairs with frame rates, where the earlier entry wins a tie.
const uint32_t kAudioRates[] = {48000, 44100, 32000, 22050, 24000, 16000, 11025, 8000, 96000, 12000};

// Writes the low 16 bits, low byte first; anything above them is dropped.
void Put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies exactly four bytes, without a terminator, so the identifier must have at least four.
void PutId(std::vector<uint8_t>& b, const char* id)
{
    b.insert(b.end(), id, id + 4);
}

// The size field leaves out the pad byte, as RIFF asks: five bytes of data give a size of 5 and 14
// bytes written.
void PutChunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint8_t>& data)
{
    PutId(b, id);
    Put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1)
        b.push_back(0);
}

// The size counts the four bytes of the type as well as the children. No pad byte is added, as
// children built with PutChunk already have even lengths.
void PutList(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& children)
{
    PutId(b, "LIST");
    Put32(b, static_cast<uint32_t>(children.size() + 4));
    PutId(b, type);
    b.insert(b.end(), children.begin(), children.end());
}

// AdoptReference compares this text with the one from TagName, so both must use the same spelling
// for the same format. An unknown kind comes out as PCM.
wxString AudioName(const AudioInfo& a)
{
    if (a.kind == AudioInfo::Kind::kAc3)
        return "AC-3";
    if (a.kind == AudioInfo::Kind::kMpeg)
        return a.layer == 3 ? "MP3" : wxString::Format("MPEG audio layer %d", a.layer);
    return "PCM";
}

wxString TagName(uint16_t tag)
{
    switch (tag) {
    case 0x55:
        return "MP3";
    case 0x50:
        return "MPEG audio";
    case 0x2000:
        return "AC-3";
    case 0x1:
    // The extensible format tag is taken for PCM without looking at its subformat.
    case 0xFFFE:
        return "PCM";
    default:
        break;
    }
    return wxString::Format("0x%04X", tag);
}

// The audio frame at the start of a chunk, or one whose successor follows
// it (a chunk that begins inside a frame).
AudioInfo FindAudioFrame(const uint8_t* p, size_t n, size_t* at)
{
    // Tries each of the first 4096 offsets. `at` is set only on success; otherwise an AudioInfo of
    // unknown kind comes back.
    for (size_t i = 0; i + 8 <= n && i < 4096; ++i) {
        const AudioInfo a = frame_formats::ReadAudioFrame(p + i, n - i);
        // A length of zero leads to no successor, so such a header cannot be confirmed.
        if (a.kind == AudioInfo::Kind::kUnknown || a.frame_bytes == 0)
            continue;
        // A frame at the very start that fills the chunk, or runs beyond the bytes read, has no
        // successor to show and is accepted as it is.
        if (i == 0 && a.frame_bytes >= n) {
            *at = 0;
            return a;
        }
        // Elsewhere the header must be confirmed by a second one of the same kind and sample rate
        // right behind the frame. A frame of 417 bytes at offset 100 needs its successor at 517;
        // this keeps chance sync patterns in sound data from passing.
        if (i + a.frame_bytes + 4 <= n) {
            const AudioInfo b = frame_formats::ReadAudioFrame(p + i + a.frame_bytes, n - i - a.frame_bytes);
            if (b.kind == a.kind && b.sample_rate == a.sample_rate) {
                *at = i;
                return a;
            }
        }
    }
    return AudioInfo();
}

} // namespace

// What the frames of a file without its header show, stream by stream.
struct KorvaneCore::HeadlessSurvey
{
    // One entry per stream number. The third letter of the identifier decides whether the video or
    // the audio fields get filled; the counters serve both.
    struct Stream
    {
        uint8_t id[4] = {0, 0, 0, 0};
        bool seen = false;
        // Counts empty chunks too, since an empty video chunk still holds the place of a picture.
        // Video is timed by this number, framed audio by nonempty.
        uint64_t chunks = 0;
        uint64_t nonempty = 0;
        uint64_t bytes = 0;
        uint32_t largest = 0;
        // Video
        VideoInfo video;
        // True once ReadVideoFrame has succeeded; only then are the width and height in `video`
        // relied on.
        bool sized = false;
        uint32_t resolution = 0; // MPEG-4 VOL time resolution
        // Greatest common divisor of the distances between the time increments seen. It stays 0
        // until two increments differ, and the frame rate is then resolution / increment_gcd.
        uint32_t increment_gcd = 0;
        int64_t first_increment = -1;
        int looks = 0;
        // Audio
        AudioInfo audio;
        int audio_looks = 0;
        // Compared with audio_looks to decide whether the stream is timed by chunks or by bytes.
        int one_frame_chunks = 0; // chunks of exactly one frame
        bool adts = false;        // AAC in ADTS frames: no format this program writes
    };
    uint64_t first = 0;   // the first frame chunk
    // Holds the first index only. FixHeadless ends the movi list there; 0 means none was met.
    uint64_t idx1_at = 0; // an index met behind the frames
    Stream streams[kStreams];
    // Really the highest number met plus one. A number below it may have no frames, with `seen`
    // false; both BuildHeaderList and AdoptReference refuse such a gap.
    int count = 0; // stream numbers 0 .. count - 1 seen
};

// Gives the offset of the first frame chunk, or -1 when the header does not count as lost or no
// frames are found. Offset 0 is a proper answer: a file that begins with its frames.
int64_t KorvaneCore::HeaderLostAt(const wxString& path, int kind)
{
    if (kind == 2 || !IsReady())
        return -1;
    const int fd = ::open(path.fn_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int64_t found = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 24) {
        const uint64_t length = static_cast<uint64_t>(st.st_size);
        uint64_t from = 0;
        bool look = true;
        if (kind == 1) {
            // "RIFF ... AVI " is there: the header is lost only when its list
            // is destroyed, with no stream header left anywhere in it.
            uint8_t list[24];
            // Byte 20 is where the type of the first list stands in an ordinary AVI file. If it
            // says hdrl, the header is there and no search is made.
            look = PreadFully(fd, 0, list, sizeof list) && !id_is(list + 20, "hdrl");
            // The buffer stays empty when the answer is already no, so nothing is read for
            // nothing.
            std::vector<uint8_t> head(look ? static_cast<size_t>(std::min<uint64_t>(length, kBlock)) : 0);
            static const char kStrh[] = "strh";
            look = look && PreadFully(fd, 0, head.data(), head.size()) &&
                   std::search(head.begin(), head.end(), kStrh, kStrh + 4) == head.end();
            // The search starts behind the 12 bytes of the RIFF head, so for this kind an answer
            // of 0 can only mean no run.
            from = 12;
        }
        if (look) {
            const uint64_t at = FindRun(fd, length, from, std::min(length, kProbeWindow), kRunNeeded);
            // FindRun's 0 is ambiguous when the search began at 0, so the start of the file is
            // tested once more by itself.
            if (at > 0 || (at == 0 && from == 0 && RunStarts(fd, length, 0, kRunNeeded)))
                found = static_cast<int64_t>(at);
        }
    }
    ::close(fd);
    return found;
}

// Walks from the first frame to the end of the file, counting each chunk but looking into the
// payload of a limited number per stream. Returns false only when the user stops it; a read error
// just ends the walk with what was gathered.
bool KorvaneCore::SurveyHeadless(int fd, uint64_t length, uint64_t first, HeadlessSurvey& s)
{
    s = HeadlessSurvey();
    s.first = first;
    std::vector<uint8_t> payload(kVideoProbe);
    uint64_t pos = first;
    uint64_t walked = 0;
    while (pos + 8 <= length) {
        // The stop request is polled once in 4096 chunks to keep the walk cheap.
        if (++walked % 4096 == 0 && StopRequested())
            return false;
        // Zeroed because fewer than 12 bytes may remain: a list type that was not read then
        // compares as different.
        uint8_t h[12] = {};
        if (!PreadFully(fd, pos, h, std::min<uint64_t>(12, length - pos)))
            break;
        const uint32_t size = get_u32le(h + 4);
        uint64_t next = 0;
        if (FrameId(h) && size <= kMaxChunk) {
            HeadlessSurvey::Stream& st = s.streams[StreamNo(h)];
            if (!st.seen) {
                st.seen = true;
                // The first chunk names the stream, even if later ones use another ending, such as
                // 00db after 00dc.
                std::memcpy(st.id, h, 4);
            }
            ++st.chunks;
            st.bytes += size;
            st.largest = std::max(st.largest, size);
            const uint64_t end = pos + 8 + size;
            // The payload bytes the file really holds: a last chunk that claims 5000 bytes with
            // 1200 left gives 1200. The inner minimum keeps the subtraction from going below zero.
            const size_t have = static_cast<size_t>(std::min<uint64_t>(size, length - std::min(length, pos + 8)));
            if (size > 0) {
                ++st.nonempty;
                const bool video = h[2] == 'd';
                if (video && st.looks < kVideoLooks) {
                    // Time increments of the first VOPs, within their first second.
                    const bool timing = st.looks < 16;
                    // Counted whether or not the frame says anything, so a stream of unreadable
                    // frames does not have every payload read.
                    ++st.looks;
                    const size_t n = std::min(have, kVideoProbe);
                    if (PreadFully(fd, pos + 8, payload.data(), n)) {
                        // Once the size is known only the kind may still be open, and the cheaper
                        // question is put to the following frames until one answers it.
                        if (!st.sized)
                            st.sized = frame_formats::ReadVideoFrame(payload.data(), n, st.video);
                        else if (st.video.kind == VideoKind::kUnknown)
                            st.video.kind = frame_formats::KindOfFrame(payload.data(), n);
                        if (st.video.kind == VideoKind::kMpeg4) {
                            // The resolution is kept from the first frame that states it, because
                            // the increments of later frames can only be read with it.
                            if (st.resolution == 0)
                                st.resolution = frame_formats::Mpeg4Resolution(payload.data(), n);
                            const int64_t inc = frame_formats::Mpeg4VopIncrement(payload.data(), n, st.resolution);
                            // Later frames still serve for size, kind and resolution, but not for
                            // timing. At resolution 30000 and steps of 1001, the 31st frame's
                            // increment wraps to 30; a distance of 30 would pull the divisor of
                            // 1001 down to 1.
                            if (!timing) {
                            } else if (inc >= 0 && st.first_increment < 0)
                                st.first_increment = inc;
                            else if (inc >= 0) {
                                // Frames shown out of their stored order make the distance
                                // negative, hence the absolute value.
                                const uint32_t d = static_cast<uint32_t>(std::llabs(inc - st.first_increment));
                                // Euclid's algorithm. From 0, a distance of 2002 gives 2002, and a
                                // next one of 1001 gives 1001. A distance of 0 changes nothing.
                                uint32_t a = st.increment_gcd;
                                uint32_t b = d;
                                while (b != 0) {
                                    const uint32_t t = a % b;
                                    a = b;
                                    b = t;
                                }
                                st.increment_gcd = a;
                            }
                        }
                    }
                } else if (h[2] == 'w' && st.audio_looks < kAudioLooks) {
                    ++st.audio_looks;
                    const size_t n = std::min<size_t>(have, 8192);
                    if (PreadFully(fd, pos + 8, payload.data(), n)) {
                        // The ADTS sync: twelve set bits and a layer field of zero. The mask skips
                        // the version and protection bits, so FF F1 and FF F9 match, while the
                        // layer III header FF FB gives F2 and does not.
                        if (n >= 2 && payload[0] == 0xFF && (payload[1] & 0xF6) == 0xF0)
                            st.adts = true;
                        size_t at = 0;
                        const AudioInfo a = FindAudioFrame(payload.data(), n, &at);
                        if (a.kind != AudioInfo::Kind::kUnknown) {
                            // The first frame recognised sets the stream's format; later ones only
                            // help to tell how frames lie in chunks.
                            if (st.audio.kind == AudioInfo::Kind::kUnknown)
                                st.audio = a;
                            // Exactly one frame: it starts the chunk and its length is the chunk's
                            // size. For MPEG audio a chunk one byte short also counts, such as 417
                            // bytes for a frame of 418.
                            if (at == 0 && (size == a.frame_bytes || (a.kind == AudioInfo::Kind::kMpeg &&
                                                                      size + 1 == a.frame_bytes)))
                                ++st.one_frame_chunks;
                        }
                    }
                }
            }
            // The last chunk reaches or passes the end of the file; it has been counted and
            // nothing can follow it.
            if (end >= length)
                break;
            next = Follow(fd, length, end);
        } else if (id_is(h, "LIST") && (id_is(h + 8, "rec ") || id_is(h + 8, "movi"))) {
            next = pos + 12;
        } else if (id_is(h, "idx1")) {
            if (s.idx1_at == 0)
                s.idx1_at = pos;
            // An index may be large, so it is allowed 64 MiB, four times the limit of a frame. The
            // walk goes on behind it, since more frames can follow.
            if (size <= kMaxChunk * 4)
                next = Follow(fd, length, pos + 8 + size);
        } else if ((id_is(h, "JUNK") || (h[0] == 'i' && h[1] == 'x')) && size <= kMaxChunk) {
            next = Follow(fd, length, pos + 8 + size);
        }
        if (next == 0) {
            // Damage: on at the next run of frames.
            next = FindRun(fd, length, pos + 1, length, 3);
            if (next == 0)
                break;
        }
        pos = next;
    }
    // The highest number wins, so gaps remain inside the count.
    s.count = 0;
    for (int i = 0; i < kStreams; ++i) {
        if (s.streams[i].seen)
            s.count = i + 1;
    }
    return true;
}

namespace {

// A header list read from a reference file: its children, super indexes and
// padding left out, and what it says about each stream.
struct Reference
{
    std::vector<uint8_t> children; // avih, strl lists, odml list
    struct Stream
    {
        // Five bytes keep a terminator behind the four letters; AdoptReference compares this with
        // strcmp.
        char type[5] = {0, 0, 0, 0, 0};
        char codec[5] = {0, 0, 0, 0, 0};
        int width = 0;
        int height = 0;
        uint16_t tag = 0;
    };
    std::vector<Stream> streams;
};

// Accepts only a reference whose hdrl list comes first, is complete and holds an avih chunk and at
// least one stream. `ref` may be partly filled when it returns false.
bool ReadReference(const wxString& path, Reference& ref)
{
    const int fd = ::open(path.fn_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t h[24];
    bool ok = PreadFully(fd, 0, h, sizeof h) && id_is(h, "RIFF") && id_is(h + 8, "AVI ") && id_is(h + 12, "LIST") &&
              id_is(h + 20, "hdrl");
    // This size counts from the list type at byte 20, so the buffer begins with hdrl and the
    // children begin at its offset 4.
    const uint32_t size = ok ? get_u32le(h + 16) : 0;
    std::vector<uint8_t> list;
    if (ok && size >= 4 && size <= kBlock) {
        list.resize(size);
        ok = PreadFully(fd, 20, list.data(), size); // whole, or the reference will not do
    } else {
        ok = false;
    }
    ::close(fd);
    if (!ok)
        return false;
    bool main_header = false;
    for (size_t at = 4; at + 8 <= list.size();) {
        const uint32_t n = get_u32le(list.data() + at + 4);
        // A child that claims more than the list has left makes the whole reference unusable. The
        // loop condition guarantees eight bytes, so the subtraction does not wrap.
        if (n > list.size() - at - 8)
            return false;
        const uint8_t* c = list.data() + at;
        const size_t whole = 8 + n + (n & 1);
        if (id_is(c, "avih") && n >= 56) {
            main_header = true;
            // The pad byte of the last child may lie beyond the list; the minimum keeps the copy
            // inside the buffer.
            ref.children.insert(ref.children.end(), c, c + std::min(whole, list.size() - at));
        } else if (id_is(c, "LIST") && n >= 4 && id_is(c + 8, "strl")) {
            std::vector<uint8_t> kids;
            Reference::Stream s;
            // k counts from the head of the strl list: 12 bytes for that head, and 8 + n as the
            // end of its content.
            for (size_t k = 12; k + 8 <= 8 + n;) {
                const uint32_t m = get_u32le(c + k + 4);
                if (m > 8 + n - k - 8)
                    return false;
                const uint8_t* cc = c + k;
                if (id_is(cc, "strh") && m >= 8) {
                    std::memcpy(s.type, cc + 8, 4);
                    // The handler from strh is a first value for the codec; the compression field
                    // of a video strf replaces it below.
                    if (id_is(cc + 8, "vids"))
                        std::memcpy(s.codec, cc + 12, 4);
                }
                if (id_is(cc, "strf")) {
                    // Relies on strh standing before strf, since the type decides how the format
                    // is read. Offsets 12, 16 and 24 are the width, height and compression of a
                    // bitmap header behind the 8-byte chunk head.
                    if (id_is(reinterpret_cast<const uint8_t*>(s.type), "vids") && m >= 20) {
                        s.width = static_cast<int>(get_i32le(cc + 12));
                        // A negative height marks a picture stored from the top down; only its
                        // amount is compared with the frames.
                        s.height = std::abs(static_cast<int>(get_i32le(cc + 16)));
                        std::memcpy(s.codec, cc + 24, 4);
                    } else if (m >= 2) {
                        s.tag = static_cast<uint16_t>(cc[8] | cc[9] << 8);
                    }
                }
                // Super indexes point into the reference; padding is not needed.
                if (!id_is(cc, "indx") && !id_is(cc, "JUNK"))
                    kids.insert(kids.end(), cc, cc + std::min<size_t>(8 + m + (m & 1), 8 + n - k));
                k += 8 + m + (m & 1);
            }
            // A strl list without a strh cannot be matched to frames, so the reference is refused.
            if (s.type[0] == 0)
                return false;
            ref.streams.push_back(s);
            // The list is written anew because leaving out children changes its size.
            PutList(ref.children, "strl", kids);
        } else if (id_is(c, "LIST") && n >= 4 && id_is(c + 8, "odml")) {
            ref.children.insert(ref.children.end(), c, c + std::min(whole, list.size() - at));
        }
        at += whole;
    }
    return main_header && !ref.streams.empty();
}

// Frames of a stream that say too little; the hint names the window's field
// where the window asks, else the option.
wxString NoFormat(int stream, bool field)
{
    // The text has no "Error: " in front; FixHeadless adds it to whatever refusal it gets.
    if (field)
        return wxString::Format(_("The header is lost and the frames of stream %d do not say their format; "
                                  "repair with a reference: choose one in the \"Reference file\" field\n"),
                                stream);
    return wxString::Format(_("The header is lost and the frames of stream %d do not say their format; "
                              "repair with a reference: -r FILE\n"),
                            stream);
}

// A palette chunk (pc) gives the empty string. That matches no reference, because ReadReference
// refuses a stream without a type.
const char* TypeOfChunk(const uint8_t* id)
{
    if (id[2] == 'd')
        return "vids";
    if (id[2] == 'w')
        return "auds";
    if (id[2] == 't' || id[2] == 's')
        return "txts";
    return "";
}

} // namespace

// The order matters: video format first, then the audio that states its own, then a video rate
// taken from that audio if needed, and PCM last, as it depends on the video's duration. `children`
// and the log are touched only after nothing can be refused any more.
bool KorvaneCore::BuildHeaderList(const HeadlessSurvey& s, std::vector<uint8_t>& children, wxString* refusal)
{
    // The video stream sets the pace; its frame count and rate time the audio.
    int video = -1;
    for (int i = 0; i < s.count; ++i) {
        if (!s.streams[i].seen) {
            *refusal = NoFormat(i, reference_field);
            return false;
        }
        if (video < 0 && s.streams[i].id[2] == 'd')
            video = i;
    }
    // Messages are held back so that a refusal further down leaves no half account in the log.
    std::vector<wxString> notes;
    uint32_t rate = 0;
    uint32_t scale = 0;
    int width = 0;
    int height = 0;
    double video_seconds = 0;
    bool video_timed = false;
    if (video >= 0) {
        const HeadlessSurvey::Stream& v = s.streams[video];
        if (!v.sized || v.video.kind == VideoKind::kUnknown) {
            *refusal = reference_field ? _("The header is lost and the frames do not say their frame size; repair with a "
                                           "reference: choose one in the \"Reference file\" field\n")
                                       : _("The header is lost and the frames do not say their frame size; repair with a "
                                           "reference: -r FILE\n");
            return false;
        }
        width = v.video.width;
        height = v.video.height;
        rate = v.video.rate;
        scale = v.video.scale;
        // Resolution over spacing, reduced by their common divisor: 2500 ticks and a spacing of
        // 100 give 25/1, while 30000 and 1001 stay as they are.
        if (rate == 0 && v.video.kind == VideoKind::kMpeg4 && v.resolution > 0 && v.increment_gcd > 0) {
            uint32_t a = v.resolution;
            uint32_t b = v.increment_gcd;
            while (b != 0) {
                const uint32_t t = a % b;
                a = b;
                b = t;
            }
            rate = v.resolution / a;
            scale = v.increment_gcd / a;
        }
        notes.push_back(wxString::Format(_("Warning: Video (stream %d): %s (%s), %dx%d, read from the frames.\n"), video,
                                         frame_formats::KindName(v.video.kind), FourccText(v.video.fourcc), width,
                                         height));
        if (rate > 0 && scale > 0) {
            video_timed = true;
            notes.push_back(wxString::Format(_("Warning: Video frame rate: %s frames per second, read from the frames.\n"),
                                             Fps(rate, scale)));
        }
    }
    // Includes empty chunks, since each of them takes up the time of a picture.
    const uint64_t video_frames = video >= 0 ? s.streams[video].chunks : 0;

    // Audio streams: their format, and their duration where it is known.
    struct AudioPlan
    {
        // The defaults describe 16-bit stereo PCM, four bytes for each sample pair; the loop below
        // replaces them where the frames state another format.
        uint16_t tag = 1;
        int channels = 2;
        uint32_t sample_rate = 0;
        uint32_t bytes_per_second = 0;
        uint16_t block_align = 4;
        uint16_t bits = 16;
        uint32_t scale = 1;
        uint32_t rate = 0;
        uint32_t sample_size = 4;
        // Marks a stream whose rate stays open until video_seconds is known.
        bool pcm_guess = false;
        std::vector<uint8_t> extra;
    };
    AudioPlan plans[kStreams];
    double audio_seconds = 0;
    int pcm_streams = 0;
    for (int i = 0; i < s.count; ++i) {
        const HeadlessSurvey::Stream& st = s.streams[i];
        if (st.id[2] != 'w')
            continue;
        AudioPlan& p = plans[i];
        const AudioInfo& a = st.audio;
        if (a.kind == AudioInfo::Kind::kUnknown) {
            // AAC must not fall through to the PCM guess, which would turn it into noise.
            if (st.adts) {
                *refusal = NoFormat(i, reference_field);
                return false;
            }
            p.pcm_guess = true;
            ++pcm_streams;
            continue;
        }
        p.tag = a.kind == AudioInfo::Kind::kAc3 ? 0x2000 : (a.layer == 3 ? 0x55 : 0x50);
        p.channels = a.channels;
        p.sample_rate = a.sample_rate;
        p.bytes_per_second = a.bit_rate / 8;
        p.bits = 0;
        // One frame a chunk (as most writers put them): timed by chunks.
        // Otherwise by bytes, at the frames' bit rate.
        const bool framed = st.audio_looks > 0 && st.one_frame_chunks * 10 >= st.audio_looks * 9;
        // Nine of ten examined chunks must hold exactly one frame: with 64 looks, 58 are enough
        // and 57 are not. A few odd chunks thus do not change the timing.
        if (framed) {
            // One unit is one frame: 1152 samples at 48000 Hz last 24 ms, so 1000 chunks are 24
            // seconds. A sample size of 0 tells readers that the length counts chunks.
            p.scale = a.samples_per_frame;
            p.rate = a.sample_rate;
            p.sample_size = 0;
            p.block_align = static_cast<uint16_t>(a.samples_per_frame);
            audio_seconds = std::max(audio_seconds, static_cast<double>(st.nonempty) * a.samples_per_frame / a.sample_rate);
        } else {
            p.scale = 1;
            // One unit is one byte: 128 kbit/s gives a rate of 16000, and the duration is the
            // stream's bytes divided by it.
            p.rate = p.bytes_per_second;
            p.sample_size = 1;
            p.block_align = 1;
            if (p.bytes_per_second > 0)
                audio_seconds = std::max(audio_seconds, static_cast<double>(st.bytes) / p.bytes_per_second);
        }
        // MP3 in AVI needs this 12-byte extension behind the wave format; its length is written
        // below from p.extra.size().
        if (p.tag == 0x55) {
            Put16(p.extra, 1);    // wID
            Put32(p.extra, 2);    // fdwFlags
            Put16(p.extra, static_cast<uint16_t>(a.frame_bytes));
            Put16(p.extra, 1);    // nFramesPerBlock
            Put16(p.extra, 1393); // nCodecDelay
        }
        notes.push_back(wxString::Format(_("Warning: Audio (stream %d): %s, %u Hz, %d channels, %u kbit/s, read from the "
                                           "frames.\n"),
                                         i, AudioName(a), a.sample_rate, a.channels, a.bit_rate / 1000));
    }

    // A frame rate the video does not carry: from the audio's duration.
    if (video >= 0 && !video_timed && audio_seconds > 0 && video_frames > 0) {
        // The longest timed audio stream serves as the clock: 2500 pictures over 100 seconds are
        // 25 frames per second.
        const double fps = static_cast<double>(video_frames) / audio_seconds;
        if (!SnapRate(fps, &rate, &scale)) {
            // Without a standard rate nearby it is kept to a thousandth: 17.3 becomes 17300/1000.
            rate = static_cast<uint32_t>(std::lround(fps * 1000));
            scale = 1000;
        }
        // A very low quotient may round to 0; the video then still counts as untimed and goes on
        // to the guesses below.
        video_timed = rate > 0;
        notes.push_back(wxString::Format(_("Warning: Video frame rate: %s frames per second, taken from the audio's "
                                           "duration over %llu video frames.\n"),
                                         Fps(rate, scale), static_cast<unsigned long long>(video_frames)));
    }
    // PCM says nothing of itself: 16-bit samples at the rate that lasts as
    // long as the video (DV frames say their audio's rate).
    const HeadlessSurvey::Stream* dv = video >= 0 && s.streams[video].video.kind == VideoKind::kDv ? &s.streams[video] : nullptr;
    if (pcm_streams > 0) {
        if (video >= 0 && !video_timed && video_frames > 0) {
            // Neither stream is timed: the standard pair that fits best.
            uint64_t pcm_bytes = 0;
            // The longest PCM stream is the one to fit, as a shorter one may merely have lost
            // chunks or started late.
            for (int i = 0; i < s.count; ++i)
                if (plans[i].pcm_guess)
                    pcm_bytes = std::max(pcm_bytes, s.streams[i].bytes);
            double best = 1e9;
            static const uint32_t kFps[][2] = {{25, 1}, {30000, 1001}, {24, 1}, {30, 1}, {24000, 1001}, {50, 1},
                                               {60000, 1001}, {60, 1}, {15, 1}};
            for (const auto& f : kFps) {
                const double seconds = static_cast<double>(video_frames) * f[1] / f[0];
                for (uint32_t r : kAudioRates) {
                    // Relative error against 16-bit stereo. 1000 pictures at 25 last 40 seconds,
                    // which at 48000 Hz takes 7680000 bytes; that many bytes give an error of 0.
                    const double err = std::fabs(static_cast<double>(pcm_bytes) / (seconds * r * 4) - 1);
                    // Several pairs fit equally well: 25 with 48000 and 50 with 96000 need the
                    // same bytes per picture. The strict comparison keeps the earlier one, so the
                    // order of kFps decides.
                    if (err < best) {
                        best = err;
                        rate = f[0];
                        scale = f[1];
                    }
                }
            }
            video_timed = true;
            notes.push_back(wxString::Format(_("Warning: Video frame rate: %s frames per second, a guess that fits the "
                                               "audio.\n"),
                                             Fps(rate, scale)));
        }
        video_seconds = video_frames > 0 && rate > 0 ? static_cast<double>(video_frames) * scale / rate : 0;
        for (int i = 0; i < s.count; ++i) {
            AudioPlan& p = plans[i];
            if (!p.pcm_guess)
                continue;
            // Without a video duration PCM cannot be timed at all, so a file of nothing but PCM
            // needs a reference.
            if (video_seconds <= 0) {
                *refusal = NoFormat(i, reference_field);
                return false;
            }
            const double bytes_per_second = static_cast<double>(s.streams[i].bytes) / video_seconds;
            if (dv != nullptr && dv->video.dv_audio_rate > 0) {
                p.sample_rate = dv->video.dv_audio_rate;
                // With the rate known, the bytes tell the channels: 192000 bytes per second at
                // 48000 Hz and two bytes a sample make 2. The result is held between 1 and 8.
                p.channels = std::max(1, std::min(8, static_cast<int>(std::lround(bytes_per_second / (2.0 * p.sample_rate)))));
            } else {
                p.channels = 2;
                // Four bytes per stereo sample pair. A result within 3 percent of a standard rate
                // becomes that rate, so 47000 turns into 48000; otherwise the rounded value stays.
                const double r = bytes_per_second / 4;
                p.sample_rate = static_cast<uint32_t>(std::lround(r));
                for (uint32_t c : kAudioRates) {
                    if (std::fabs(r - c) <= c * 0.03) {
                        p.sample_rate = c;
                        break;
                    }
                }
            }
            p.block_align = static_cast<uint16_t>(2 * p.channels);
            p.bytes_per_second = p.sample_rate * p.block_align;
            p.scale = 1;
            p.rate = p.sample_rate;
            // The sample size equals the block, so length and start in the header count sample
            // blocks, not bytes.
            p.sample_size = p.block_align;
            if (dv != nullptr && dv->video.dv_audio_rate > 0)
                notes.push_back(wxString::Format(_("Warning: Audio (stream %d): PCM, 16 bits, %d channels, %u Hz, as the "
                                                   "DV frames say.\n"),
                                                 i, p.channels, p.sample_rate));
            else
                notes.push_back(wxString::Format(_("Warning: Audio (stream %d): PCM, 16 bits, %d channels, %u Hz: a guess "
                                                   "that lasts as long as the video.\n"),
                                                 i, p.channels, p.sample_rate));
        }
    }
    // Reached for instance when the file has no audio and its frames carry no rate.
    if (video >= 0 && (rate == 0 || scale == 0)) {
        // Nothing times the video: the most common rate, said as a guess.
        rate = 25;
        scale = 1;
        notes.push_back(wxString::Format(_("Warning: Video frame rate: %s frames per second, a guess.\n"),
                                         Fps(rate, scale)));
    }

    // The header list.
    children.clear();
    {
        // Fourteen fields of four bytes make the 56 bytes of the main header, the least that
        // ReadReference accepts as well. The order of the calls is the layout.
        std::vector<uint8_t> avih;
        // Microseconds per frame, rounded: 25/1 gives 40000 and 30000/1001 gives 33367. Without a
        // rate it is 0.
        Put32(avih, rate > 0 ? static_cast<uint32_t>(1000000.0 * scale / rate + 0.5) : 0);
        Put32(avih, 0);
        Put32(avih, 0);
        Put32(avih, 0x910); // has an index, interleaved, chunk ids trusted
        Put32(avih, static_cast<uint32_t>(video_frames));
        Put32(avih, 0);
        Put32(avih, static_cast<uint32_t>(s.count));
        Put32(avih, 1048576);
        Put32(avih, static_cast<uint32_t>(width));
        Put32(avih, static_cast<uint32_t>(height));
        for (int i = 0; i < 4; ++i)
            Put32(avih, 0);
        PutChunk(children, "avih", avih);
    }
    for (int i = 0; i < s.count; ++i) {
        const HeadlessSurvey::Stream& st = s.streams[i];
        // The stream header comes to 56 bytes. StartWhereTheEndsMeet later patches the start field
        // at offset 28, so fields must not be moved.
        std::vector<uint8_t> strh;
        std::vector<uint8_t> strf;
        const bool is_video = st.id[2] == 'd';
        const bool is_audio = st.id[2] == 'w';
        PutId(strh, is_video ? "vids" : is_audio ? "auds" : "txts");
        if (is_video)
            strh.insert(strh.end(), st.video.fourcc, st.video.fourcc + 4);
        else
            Put32(strh, 0);
        Put32(strh, 0); // flags
        Put32(strh, 0); // priority, language
        Put32(strh, 0); // initial frames
        const AudioPlan& p = plans[i];
        // A stream that is neither video nor audio takes the video's time base.
        Put32(strh, is_audio ? p.scale : scale);
        Put32(strh, is_audio ? p.rate : rate);
        Put32(strh, 0); // start
        // The length must use the same unit as scale and rate: blocks or bytes when there is a
        // sample size, otherwise chunks. 7680000 bytes of 4-byte blocks are 1920000.
        Put32(strh, static_cast<uint32_t>(is_audio && p.sample_size > 0 ? st.bytes / p.sample_size : st.chunks));
        Put32(strh, st.largest);
        Put32(strh, 0xFFFFFFFFu); // quality
        Put32(strh, is_audio ? p.sample_size : 0);
        Put16(strh, 0);
        Put16(strh, 0);
        Put16(strh, is_video ? static_cast<uint32_t>(width) : 0);
        Put16(strh, is_video ? static_cast<uint32_t>(height) : 0);
        if (is_video) {
            // A bitmap header of 40 bytes: one plane, 24 bits per pixel, the codec, the image
            // size, and four fields left at zero.
            Put32(strf, 40);
            Put32(strf, static_cast<uint32_t>(width));
            Put32(strf, static_cast<uint32_t>(height));
            Put16(strf, 1);
            Put16(strf, 24);
            strf.insert(strf.end(), st.video.fourcc, st.video.fourcc + 4);
            // A size the frames claim may be absurd: the image size saturates instead of wrapping.
            Put32(strf, static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3u,
                                                                 0xFFFFFFFFu)));
            for (int k = 0; k < 4; ++k)
                Put32(strf, 0);
        } else if (is_audio) {
            Put16(strf, p.tag);
            Put16(strf, static_cast<uint32_t>(p.channels));
            Put32(strf, p.sample_rate);
            Put32(strf, p.bytes_per_second);
            Put16(strf, p.block_align);
            Put16(strf, p.bits);
            // Written for PCM too, with a length of 0.
            Put16(strf, static_cast<uint32_t>(p.extra.size()));
            strf.insert(strf.end(), p.extra.begin(), p.extra.end());
        }
        std::vector<uint8_t> strl;
        PutChunk(strl, "strh", strh);
        // Text streams get a strh alone, as the frames say nothing to fill a format with.
        if (!strf.empty())
            PutChunk(strl, "strf", strf);
        PutList(children, "strl", strl);
    }
    {
        // The OpenDML header carries the count of video frames in its first four bytes; the rest
        // stays zero.
        std::vector<uint8_t> dmlh(248, 0);
        put_u32le(dmlh.data(), static_cast<uint32_t>(video_frames));
        std::vector<uint8_t> odml;
        PutChunk(odml, "dmlh", dmlh);
        PutList(children, "odml", odml);
    }
    // Said on the command line too: the user should know what was guessed.
    MemoLogWriter(_("Warning: The file's header is lost; a header is built from what its frames say.\n"), true);
    for (const wxString& n : notes)
        MemoLogWriter(n, true);
    return true;
}

// Checks the reference only against what the survey knows: a kind or size the frames did not
// reveal is no ground for refusal. `children` is set only when every stream has passed.
bool KorvaneCore::AdoptReference(const HeadlessSurvey& s, std::vector<uint8_t>& children, wxString* refusal)
{
    Reference ref;
    if (!ReadReference(reference_path, ref)) {
        *refusal = wxString::Format(_("The reference file %s is no sound AVI file: its header list is missing or not "
                                      "whole.\n"),
                                    reference_path);
        return false;
    }
    const wxString misfit = _("The reference does not fit these frames: %s\n");
    // The count must agree exactly, since chunk identifiers refer to streams by their position in
    // the header list.
    if (static_cast<int>(ref.streams.size()) != s.count) {
        *refusal = wxString::Format(misfit, wxString::Format(_("the reference has %d streams, the frames show %d"),
                                                             static_cast<int>(ref.streams.size()), s.count));
        return false;
    }
    for (int i = 0; i < s.count; ++i) {
        const HeadlessSurvey::Stream& st = s.streams[i];
        const Reference::Stream& r = ref.streams[static_cast<size_t>(i)];
        if (!st.seen || std::strcmp(TypeOfChunk(st.id), r.type) != 0) {
            *refusal = wxString::Format(
                misfit, wxString::Format(_("the reference's stream %d is %s, its frames here are %s"), i,
                                         FourccText(r.type),
                                         st.seen ? wxString(reinterpret_cast<const char*>(st.id), wxConvISO8859_1, 4)
                                                 : wxString("-")));
            return false;
        }
        if (st.id[2] == 'd') {
            const VideoKind theirs = frame_formats::KindOfFourcc(r.codec);
            const VideoKind ours = st.video.kind;
            // A codec unknown in the reference counts as different once the frames' own kind is
            // known.
            if (ours != VideoKind::kUnknown && theirs != ours) {
                const wxString named = theirs == VideoKind::kUnknown ? FourccText(r.codec)
                                                                      : wxString(frame_formats::KindName(theirs));
                *refusal = wxString::Format(misfit, wxString::Format(_("the reference's video is %s, these frames are %s"),
                                                                     named, frame_formats::KindName(ours)));
                return false;
            }
            if (st.sized && (st.video.width != r.width || st.video.height != r.height)) {
                *refusal = wxString::Format(
                    misfit, wxString::Format(_("the reference's frames are %dx%d, these frames are %dx%d"), r.width,
                                             r.height, st.video.width, st.video.height));
                return false;
            }
        }
        // PCM is never recognised from its data, so for such streams the reference's format is
        // taken without a check.
        if (st.id[2] == 'w' && st.audio.kind != AudioInfo::Kind::kUnknown) {
            const wxString ours = AudioName(st.audio);
            const wxString theirs = TagName(r.tag);
            // Writers use both tags for MPEG audio, so either passes whatever the layer.
            const bool mpeg = st.audio.kind == AudioInfo::Kind::kMpeg && (r.tag == 0x55 || r.tag == 0x50);
            if (!mpeg && ours != theirs) {
                *refusal = wxString::Format(misfit, wxString::Format(_("the reference's audio is %s, these frames are %s"),
                                                                     theirs, ours));
                return false;
            }
        }
    }
    children = ref.children;
    MemoLogWriter(_("Info: ") + wxString::Format(_("The file's header is lost; the header list of the reference %s "
                                                   "is used.\n"),
                                                 reference_path.AfterLast(wxFileName::GetPathSeparator())),
                  false);
    return true;
}

namespace {

// The header region of the result: RIFF head, header list, padding, and the
// movi list's head, ending exactly at `frames_at` (at least `minimum`).
std::vector<uint8_t> HeaderRegion(const std::vector<uint8_t>& children, uint64_t frames_at, uint64_t file_end,
                                  uint64_t movi_end)
{
    // frames_at must equal the bare size or exceed it by at least 8, the head of a JUNK chunk. A
    // gap of 1 to 7 bytes cannot be filled and would make the subtraction below wrap; FixHeadless
    // picks the offset accordingly.
    std::vector<uint8_t> h;
    PutId(h, "RIFF");
    Put32(h, 0);
    PutId(h, "AVI ");
    PutList(h, "hdrl", children);
    const uint64_t bare = h.size() + 12;
    if (frames_at > bare) {
        // With a bare size of 500 and frames at 2048 the padding holds 1540 bytes: 488 + 8 + 1540
        // + 12 is 2048.
        std::vector<uint8_t> junk(static_cast<size_t>(frames_at - bare - 8), 0);
        PutId(h, "JUNK");
        Put32(h, static_cast<uint32_t>(junk.size()));
        h.insert(h.end(), junk.begin(), junk.end());
    }
    PutId(h, "LIST");
    // At this point h ends behind the word LIST, so h.size() + 4 is where the counted content
    // begins. Sizes too large for the 32-bit field are capped.
    Put32(h, static_cast<uint32_t>(std::min<uint64_t>(movi_end - (h.size() + 4), 0xFFFFFFF0u)));
    PutId(h, "movi");
    // Fills in the RIFF size left at 0 above; it counts everything behind the first eight bytes.
    put_u32le(h.data() + 4, static_cast<uint32_t>(std::min<uint64_t>(file_end - 8, 0xFFFFFFF0u)));
    return h;
}

// The start each stream lost with the file's beginning is unknown, but its
// streams ended together: the one that now ends sooner lost more, and starts
// later by the difference (its strh start, in its own units). chunks, nonempty,
// bytes: what each stream's frames hold, by stream number.
void StartWhereTheEndsMeet(std::vector<uint8_t>& children, const uint64_t* chunks, const uint64_t* nonempty,
                           const uint64_t* bytes, int count)
{
    struct Timing
    {
        // Points into `children`, so the vector must not grow or shrink while these entries are in
        // use.
        uint8_t* strh;
        double seconds;
        double unit; // seconds of one unit of the stream's start
    };
    std::vector<Timing> streams;
    double video_frame = 0;
    for (size_t at = 0; at + 8 <= children.size();) {
        uint8_t* c = children.data() + at;
        const uint32_t n = get_u32le(c + 4);
        // A malformed list ends the work before any start has been changed, as the changes are
        // made only in the last loop.
        if (n > children.size() - at - 8)
            return;
        if (id_is(c, "LIST") && n >= 4 && id_is(c + 8, "strl")) {
            for (size_t k = 12; k + 8 <= 8 + size_t{n};) {
                uint8_t* cc = c + k;
                const uint32_t m = get_u32le(cc + 4);
                if (m > 8 + n - k - 8)
                    return;
                if (id_is(cc, "strh") && m >= 48) {
                    const int i = static_cast<int>(streams.size());
                    const double scale = get_u32le(cc + 28);
                    const double rate = get_u32le(cc + 32);
                    const uint32_t sample_size = get_u32le(cc + 52);
                    // A stream without a time base leaves no common clock to compare on, so all
                    // starts stay as they are.
                    if (i >= count || scale <= 0 || rate <= 0)
                        return;
                    const bool video = id_is(cc + 8, "vids");
                    // Empty chunks hold a picture's place, not a sound's.
                    const double units = video ? chunks[i]
                                               : (sample_size > 0 ? static_cast<double>(bytes[i] / sample_size)
                                                                  : nonempty[i]);
                    const double start = get_u32le(cc + 36); // a start the reference already gives
                    // The moment the stream ends, in seconds, with its present start included.
                    streams.push_back({cc + 8, (start + units) * scale / rate, scale / rate});
                    if (video && video_frame == 0)
                        video_frame = scale / rate;
                    break;
                }
                k += 8 + m + (m & 1);
            }
        }
        at += 8 + n + (n & 1);
    }
    // It takes at least two streams and the length of a video frame, which is the tolerance below.
    if (streams.size() < 2 || video_frame == 0)
        return;
    double last = 0;
    for (const Timing& t : streams)
        last = std::max(last, t.seconds);
    // Within a frame of the picture the ends are as a writer leaves them.
    for (Timing& t : streams) {
        // A stream without any content has no end to align and keeps its start.
        if (t.seconds == 0 || last - t.seconds <= video_frame)
            continue;
        // If the video ends at 100 seconds and PCM at 98 with units of 1/48000 second, the start
        // moves by 96000 units. It is added to the start already there.
        const uint32_t shift = static_cast<uint32_t>(std::lround((last - t.seconds) / t.unit));
        put_u32le(t.strh + 28, get_u32le(t.strh + 28) + shift);
    }
}

uint64_t BareRegion(const std::vector<uint8_t>& children)
{
    // RIFF head, head of the hdrl list, children, head of the movi list. This must agree with what
    // HeaderRegion writes without padding.
    return 12 + 12 + children.size() + 12;
}

// A hidden name beside the output, as the output's own temporary file has it,
// so that one left behind by a killed repair is swept away by the next.
std::string SpliceName(const std::string& final_path)
{
    // The file must lie in the output's own folder: "." when the path has no slash, "/" when the
    // only slash is the first character.
    const size_t slash = final_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : final_path.substr(0, slash));
    std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
    // The limit depends on the file system; where it cannot be asked, the general constant is
    // used.
    long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name_max <= 0)
        name_max = NAME_MAX;
    const char* const mark = ".korvane-part-";
    // The leading dot, the mark and the six random characters that FixHeadless appends: 21 in all.
    // With a limit of 255 the output's name is cut to 234 bytes.
    const size_t fixed = 1 + std::strlen(mark) + 6;
    if (static_cast<long>(name.size() + fixed) > name_max)
        name = name.substr(0, name_max > static_cast<long>(fixed) ? static_cast<size_t>(name_max) - fixed : 0);
    return folder + "/." + name + mark;
}

} // namespace

// Surveys the frames, gets a header list, and then either writes it into the input (in place) or
// splices header and frames into a temporary file. Both ways end in Fix. The result is true only
// if Fix succeeds; a mere check always gives false.
bool KorvaneCore::FixHeadless(const wxString& input_path, const wxString& output_path_arg, bool keep_original_arg,
                              bool cut_out, bool check_only, bool key_recovery, uint64_t first)
{
    const wxString lost = _("Error: ") + _("The file's header is lost.\n");
    // A check reports the loss first, as its finding. A repair logs it only when no header can be
    // had, further down.
    if (check_only)
        MemoLogWriter(lost, false);
    const int fd = ::open(input_path.fn_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once, because building and logging the message may change it.
        const int error = errno;
        MemoLogWriter(_("Error: ") + WithReason(_("Input file cannot be opened!\n"), error), true);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        ReportFailure(Failure::kInputRead);
        return false;
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    HeadlessSurvey survey;
    const bool surveyed = SurveyHeadless(fd, length, first, survey);
    if (!surveyed) {
        ::close(fd);
        MemoLogWriter(_("Operation stopped by user.\n"), false);
        return false;
    }
    std::vector<uint8_t> children;
    wxString refusal;
    // A reference that was named is binding: if it does not fit, no header is built from the
    // frames instead.
    const bool have_header = reference_path.empty() ? BuildHeaderList(survey, children, &refusal)
                                                    : AdoptReference(survey, children, &refusal);
    if (!have_header) {
        ::close(fd);
        if (!check_only)
            MemoLogWriter(lost, false);
        MemoLogWriter(_("Error: ") + refusal, false);
        return false;
    }
    if (check_only) {
        ::close(fd);
        return false; // the check says the header is lost; nothing is written
    }
    {
        uint64_t chunks[kStreams];
        uint64_t nonempty[kStreams];
        uint64_t bytes[kStreams];
        for (int i = 0; i < kStreams; ++i) {
            chunks[i] = survey.streams[i].chunks;
            nonempty[i] = survey.streams[i].nonempty;
            bytes[i] = survey.streams[i].bytes;
        }
        // Only start fields are changed, in place, so the size of `children` that the layout
        // depends on stays the same.
        StartWhereTheEndsMeet(children, chunks, nonempty, bytes, survey.count);
    }

    // The movi list reaches the index the frames are followed by, else the end.
    const uint64_t movi_end = survey.idx1_at > first ? survey.idx1_at : length;
    const uint64_t bare = BareRegion(children);
    // Resets headless_pass_ on each way out from here on. The flag is raised only just before the
    // calls to Fix, so it must not stay set for the next file.
    struct PassGuard
    {
        KorvaneCore& engine;
        ~PassGuard() { engine.headless_pass_ = false; }
    } guard{*this};

    if (!keep_original_arg) {
        // In place the header goes into the bytes the frames left before them.
        // Readers expect the movi list on an even offset.
        if ((first != bare && first < bare + 8) || (first & 1) != 0) {
            ::close(fd);
            MemoLogWriter(_("Error: ") + _("The new header does not fit into the bytes before the first frame; "
                                           "repair into a separate file.\n"),
                          true);
            return false;
        }
        ::close(fd);
        const std::vector<uint8_t> region = HeaderRegion(children, first, length, movi_end);
        const int out = ::open(input_path.fn_str(), O_WRONLY | O_CLOEXEC);
        // The region is exactly `first` bytes long and stops where the frames begin. It is forced
        // to disk before Fix opens the file again.
        if (out < 0 || !PwriteFully(out, 0, region.data(), region.size()) || ::fsync(out) != 0) {
            const int error = errno;
            if (out >= 0)
                ::close(out);
            MemoLogWriter(_("Error: ") + WithReason(_("Output file write error.\n"), error), true);
            return false;
        }
        ::close(out);
        headless_pass_ = true;
        return Fix(input_path, input_path, false, cut_out, false, key_recovery);
    }

    // A separate output: the frames behind the new header in a file beside
    // the output (frames stay at their offsets where the header fits before
    // them, and on even ones), then the repair of that file into the output.
    if (SameFileAs(input_path, output_path_arg)) {
        ::close(fd);
        MemoLogWriter(_("Error: ") + _("Input and output are the same file!\n"), true);
        return false;
    }
    // With a bare size of 500, frames at 2048 stay there, those at 100 move to 500, and those at
    // 2049 move to 2050.
    uint64_t frames_at = first >= bare + 8 || first == bare ? first : bare;
    frames_at += frames_at & 1; // chunks on even offsets, as readers expect them
    const uint64_t spliced_length = frames_at + (length - first);
    // The end of the movi list moves by the same distance as the frames.
    const std::vector<uint8_t> region =
        HeaderRegion(children, frames_at, spliced_length, movi_end - first + frames_at);
    const std::string prefix = SpliceName(std::string(output_path_arg.fn_str()));
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The letters need not be unpredictable: O_EXCL below makes sure an existing file is never
    // taken over, and a clash just leads to another try.
    unsigned seed = static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()) << 8 ^ 0x5bd1e995u;
    std::string splice;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        splice = prefix;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 1103515245u + 12345u;
            // The upper bits are used because the low bits of such a generator repeat after a
            // short cycle.
            splice += kLetters[(seed >> 16) % (sizeof kLetters - 1)];
        }
        out = ::open(splice.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a name already taken is worth another attempt; a full disk or a forbidden folder
        // would fail a hundred times alike.
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        const int error = errno;
        ::close(fd);
        MemoLogWriter(_("Error: ") + WithReason(_("Output file cannot be opened!\n"), error), true);
        return false;
    }
    // Held while in use: a sweep of stale temporary files leaves it alone.
    ::flock(out, LOCK_EX | LOCK_NB);
    bool written = PwriteFully(out, 0, region.data(), region.size());
    for (uint64_t done = 0; written && done < length - first;) {
        loff_t from = static_cast<loff_t>(first + done);
        loff_t to = static_cast<loff_t>(frames_at + done);
        // The kernel copies up to 1 GiB a call and may copy less, so the loop goes by the count
        // returned. The offsets are passed explicitly and the positions of both descriptors do not
        // matter.
        const ssize_t n = ::copy_file_range(fd, &from, out, &to, static_cast<size_t>(std::min<uint64_t>(length - first - done, 1u << 30)), 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Not across these file systems: through memory.
        std::vector<uint8_t> buf(kBlock);
        // Goes on from `done`, so what the kernel has already copied is kept. It is also the way
        // on when the call returns 0. Afterwards either everything is copied or `written` is
        // false, and the outer loop ends too.
        while (written && done < length - first) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(kBlock, length - first - done));
            written = PreadFully(fd, first + done, buf.data(), piece) &&
                      PwriteFully(out, frames_at + done, buf.data(), piece);
            done += piece;
            if (done % (64 * kBlock) == 0 && StopRequested())
                written = false;
        }
    }
    // Kept before close and unlink can overwrite it.
    const int error = errno;
    ::close(fd);
    if (!written || StopRequested()) {
        ::unlink(splice.c_str());
        ::close(out);
        if (StopRequested()) {
            MemoLogWriter(_("Operation stopped by user.\n"), false);
        } else {
            MemoLogWriter(_("Error: ") + WithReason(_("Output file write error.\n"), error), true);
        }
        return false;
    }
    headless_pass_ = true;
    const wxString spliced(splice.c_str(), *wxConvFileName);
    // The spliced file is now the input and the real output is written by Fix. `out` stays open
    // meanwhile to hold the lock, and the name is removed before the lock is given up.
    const bool fixed = Fix(spliced, output_path_arg, true, cut_out, false, key_recovery);
    ::unlink(splice.c_str());
    ::close(out);
    return fixed;
}

// Compares device and inode, so links and different spellings of one path are recognised. False
// when either file cannot be examined, as with an output that does not exist yet.
bool KorvaneCore::SameFileAs(const wxString& a, const wxString& b)
{
    struct stat sa;
    struct stat sb;
    if (::stat(a.fn_str(), &sa) != 0 || ::stat(b.fn_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

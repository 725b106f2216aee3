// Key-frame rules per codec, frame recognition, the resynchronisation search
// and the copy of one movi chunk with its index entry.
#include "KorvaneCore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <stdio_ext.h>
#include <unistd.h>

#include <wx/intl.h>

#include "ByteOrder.h"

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

// All n bytes at pos, read without the stream; false when they are not all
// there (the stream's read then tells why).
bool ReadBeside(int fd, uint64_t pos, uint8_t* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

bool KorvaneCore::is_keyframe(const uint8_t* chunk)
{
    if (!IsDigit(chunk[0]) || !IsDigit(chunk[1]))
        return false;
    if (chunk[2] != 'd')
        return false;
    if (chunk[3] == 'b')
        return true; // uncompressed: every frame stands alone
    return chunk[3] == 'c' && is_keyflag(chunk);
}

bool KorvaneCore::is_keyflag(const uint8_t* chunk)
{
    const uint8_t* b = chunk + 8;
    switch (TagOf(fourcc)) {
    case Tag('M', 'J', 'P', 'G'):
        return true;
    case Tag('D', 'I', 'V', '3'):
    case Tag('M', 'P', '4', '3'):
    case Tag('M', 'P', '4', '2'):
        return (b[0] & 0xC1) == 0x01 && (b[1] & 0xF0) == 0x70;
    case Tag('D', 'I', 'V', 'X'):
    case Tag('D', 'X', '5', '0'):
    case Tag('X', 'V', 'I', 'D'):
        return (b[3] & 0x06) == 0;
    case Tag('S', 'V', 'Q', '1'):
        return (b[3] & 0x01) == 0;
    case Tag('S', 'V', 'Q', '3'): {
        const int s = StreamOf(chunk);
        const int32_t n = s < kStreams ? frame_count[s] : 0;
        if (n == 1) {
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
        if (n == 16)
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
    case Tag('H', '2', '6', '4'):
    case Tag('A', 'V', 'C', '1'):
        // A sequence parameter set right behind a 4-byte or a 3-byte start code.
        if (b[3] & 0x01)
            return (b[4] & 0x1F) == 7;
        if (b[2] & 0x01)
            return (b[3] & 0x1F) == 7;
        return false;
    case Tag('W', 'M', 'V', '1'):
        return (b[0] & 0x40) == 0;
    case Tag('W', 'M', 'V', '2'):
        return (b[0] & 0x80) == 0;
    case Tag('W', 'M', 'V', '3'):
        return (b[0] & 0x20) == 0;
    default:
        return (b[3] & 0x06) == 0;
    }
}

bool KorvaneCore::is_frame(const uint8_t* p, bool key_recovery)
{
    if (key_recovery)
        return is_keyframe(p);
    return IsDigit(p[0]) && IsDigit(p[1]) &&
           ((p[2] == 'd' && (p[3] == 'c' || p[3] == 'b')) || (p[2] == 'w' && p[3] == 'b'));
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

        const int32_t size = get_i32le(buf + 4);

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
            if (size >= kMaxFrameSize) {
                MemoLogWriter(_("Warning: Frame size is too big! Dropped\n"), false);
                return false;
            }

            const bool writes = keep_original || cut_out;
            uint64_t frame_out = out_pos;
            const bool pad = writes && (frame_out & 1) != 0;
            if (pad)
                ++frame_out;

            // A frame that cannot be indexed is neither written nor counted.
            if (index_end - index_buffer >= static_cast<ptrdiff_t>(kIndexBufferSize) && !SpillIndex()) {
                in_pos += static_cast<uint32_t>(size);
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
                in_pos += static_cast<uint32_t>(size);
                index_full = true;
                return false;
            }
            if (!odml_.active && (frame_out < movi_start || frame_out - movi_start > kMaxIndexOffset ||
                                  IndexBytes() + IndexEntryLayout::kSize > kMaxIndexOffset - 8)) {
                in_pos += static_cast<uint32_t>(size);
                index_full = true;
                MemoLogWriter(_("Error: ") +
                                  _("Frame lies beyond the 4 GiB reach of the index; the scan ends here.\n"),
                              true);
                return false;
            }

            const size_t chunk_bytes = static_cast<size_t>(size) + 8;
            const uint64_t chunk_start = in_pos - 8;
            // Cutting, the index goes right behind the frames: a frame after
            // which the index (and the padding behind it) would pass what the
            // 32-bit sizes of the result hold ends the scan before it.
            if (cut_out && !odml_.active && frame_out + chunk_bytes + 8 + IndexBytes() + IndexEntryLayout::kSize + kEndSlack >
                               output_limit) {
                in_pos = chunk_start;
                output_full = true;
                MemoLogWriter(wxString::Format(_("Warning: The repaired file would pass 4 GiB: it ends with the "
                                                 "frames before byte %llu.\n"),
                                               static_cast<unsigned long long>(chunk_start)),
                              false);
                return false;
            }
            // In place, a frame whose output position is its input position is
            // already where it belongs: read whole, it is not written again.
            const bool stays = writes && !keep_original && frame_out == chunk_start;
            // Payloads copied by the range writer are not read, nor those of a
            // check or of a frame that stays in place; in place, a frame that
            // moves is read beside the stream.
            const bool in_range = head_read && chunk_start + chunk_bytes <= input_length_;
            const bool moves = writes && !keep_original && !check_only && !stays;
            const bool copied = in_range && (direct || !moves);
            if (copied) {
                have = chunk_bytes;
            } else if (in_range && have < chunk_bytes &&
                       ReadBeside(fileno(input_file->fp()), pos + have, buf + have, chunk_bytes - have)) {
                have = chunk_bytes;
            } else if (have < chunk_bytes) {
                if (head_read && !input_file->Seek(static_cast<wxFileOffset>(pos + have))) {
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
            in_pos += static_cast<uint32_t>(size);
            // Only writes of a frame read whole may leave the stream alone: a
            // seek would also clear the end of file that a short read met.
            const bool whole = have >= chunk_bytes;
            const bool beside = !keep_original && !check_only && whole;

            if (writes) {
                static const uint8_t zero = 0;
                if (pad && !keep_original && !check_only &&
                    !(beside && WriteInPlace(frame_out - 1, &zero, 1))) {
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
                    if (copied ? !CopyToOutput(chunk_start, out_pos, chunk_bytes)
                               : !WriteToOutput(out_pos, buf, chunk_bytes))
                        return false;
                } else if (!check_only && !(stays && whole)) {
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
            }

            const int s = StreamOf(buf);
            const bool counted = s < kStreams;
            if (counted) {
                ++frame_count[s];
                stream_bytes[s] += static_cast<uint32_t>(size);
            }

            uint32_t flags = 0;
            if (buf[2] == 'w') {
                flags = kAviifKeyframe;
            } else if (buf[3] == 'c') {
                if (is_keyframe(buf)) {
                    flags = kAviifKeyframe;
                } else if (IsH264(fourcc)) {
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
                flags = kAviifKeyframe; // "db"
            }

            std::memcpy(index_end + IndexEntryLayout::kChunkId, buf, 4);
            put_u32le(index_end + IndexEntryLayout::kFlags, flags);
            put_u32le(index_end + IndexEntryLayout::kOffset, static_cast<uint32_t>(out_pos - movi_start));
            put_i32le(index_end + IndexEntryLayout::kChunkSize, size);
            index_end += IndexEntryLayout::kSize;
            OdmlAddFrame(buf, out_pos, static_cast<uint32_t>(size), flags == kAviifKeyframe);
            out_pos += chunk_bytes;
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
            if (!input_file->Seek(static_cast<wxFileOffset>(in_pos))) {
                input_error(true);
                return false;
            }
            const size_t got = input_file->Read(buf, static_cast<size_t>(size));
            if (input_file->Error()) {
                input_error(false);
                return false;
            }
            // A list cut short by the end of the input still leads to its first
            // frames; the end is for the reads of those frames to find.
            if (got < static_cast<size_t>(size))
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
            uint64_t q = pos + 12;
            for (;;) {
                // Header chunks of a RIFF part are few and small.
                if (file_length < 0 || q + 12 > static_cast<uint64_t>(file_length) || q - pos > kHeaderWalkLimit)
                    return false;
                uint8_t head[12];
                if (!input_file->Seek(static_cast<wxFileOffset>(q))) {
                    input_error(true);
                    return false;
                }
                if (input_file->Read(head, 12) != 12 || input_file->Error()) {
                    input_error(false);
                    return false;
                }
                if (id_is(head, "LIST") && id_is(head + 8, "movi"))
                    break;
                const int32_t child = get_i32le(head + 4);
                if (child < 0)
                    return false; // a size that does not fit: damage for the scan to pass
                q += 8 + static_cast<uint64_t>(child) + (static_cast<uint32_t>(child) & 1);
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
            in_pos += static_cast<uint64_t>(static_cast<int64_t>(size) + 8);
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
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(pos + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

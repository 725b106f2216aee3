// Header and list parsing: finds the main, stream and OpenDML headers of the
// output's header list and writes the frame counts of the pass into them.
#include "KorvaneCore.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <wx/intl.h>

#include "ByteOrder.h"
#include "Riff.h"

namespace {

// Lists nest only a few levels in real files; a deeper nesting is damage and
// must not exhaust the stack.
constexpr int kMaxListDepth = 16;

constexpr int32_t kHeaderSize = 56; // avih and strh payloads

wxString IdText(const uint8_t* p, size_t n)
{
    return wxString(reinterpret_cast<const char*>(p), wxConvISO8859_1, n);
}

// A position inside one range of the header list; every step is checked
// against the range before anything is read.
struct Cursor
{
    const uint8_t* buf;
    int64_t len;
    int64_t pos = 0;

    bool Has(int64_t n) const { return n >= 0 && pos >= 0 && pos <= len && n <= len - pos; }
    bool At(const char* id) const { return Has(4) && id_is(buf + pos, id); }
    bool StartsWith(const char* id) const { return len >= 4 && id_is(buf, id); }

    // The chunk whose identifier stands `skip` bytes on; false when it does
    // not fit the range.
    bool ChunkAt(int64_t skip, ChunkHead& head) const
    {
        if (pos < 0 || pos > len)
            return false;
        const MemorySource source(buf, static_cast<size_t>(len));
        ChunkReader reader(source, static_cast<uint64_t>(pos + skip), static_cast<uint64_t>(len));
        return reader.Next(head) == ChunkReader::Step::kChunk;
    }

    // Steps over skip_before bytes (the identifier), the size field and the
    // data, then rounds up. False when the chunk does not fit the range.
    bool SkipChunk(int64_t skip_before)
    {
        ChunkHead head;
        if (!ChunkAt(skip_before - 4, head))
            return false;
        pos = static_cast<int64_t>(head.Padded());
        return true;
    }
};

class RangeParser
{
public:
    explicit RangeParser(KorvaneCore& engine) : e(engine) {}

    // The tail of a range is taken as a new range starting at the current
    // position (a loop, so long lists cost no stack); nested lists recurse.
    bool Parse(const uint8_t* buffer, int64_t length, int64_t file_offset, int depth)
    {
        bool result = true;
        while (true) {
            Cursor c{buffer, length};
            if (!Steps(c, file_offset, depth, result))
                return false;
            if (c.pos == 0) {
                // Nothing known at the start of the range: step over the chunk
                // when its size fits, else give the range up.
                if (length < 2)
                    return result;
                if (!c.SkipChunk(4))
                    return false;
                result = false;
            }
            if (c.pos >= length - 1)
                return result;
            buffer += c.pos;
            length -= c.pos;
            file_offset += c.pos;
        }
    }

private:
    KorvaneCore& e;

    void Log(const wxString& text) { e.MemoLogWriter(_("Error: ") + text, false); }

    // The low byte of a header chunk's size must say 56.
    bool HeaderSizeOk(const uint8_t* size_field)
    {
        const int8_t low = static_cast<int8_t>(size_field[0]);
        if (low == kHeaderSize)
            return true;
        Log(wxString::Format(_("Header chunk size is wrong: %d\n"), static_cast<int>(low)));
        return false;
    }

    // False where the range must be given up.
    bool Steps(Cursor& c, int64_t file_offset, int depth, bool& result)
    {
        // Main header.
        if (c.StartsWith("hdrl")) {
            c.pos = 4;
            if (!c.At("avih")) {
                const int64_t shown = c.len - c.pos < 4 ? std::max<int64_t>(0, c.len - c.pos) : 4;
                Log(wxString::Format(_("AVI main header not found; found %s instead.\n"),
                                     IdText(c.buf + c.pos, static_cast<size_t>(shown))));
                return false;
            }
            c.pos = 8;
            if (!c.Has(4) || !HeaderSizeOk(c.buf + c.pos))
                return false;
            c.pos = 12;
            if (!c.Has(kHeaderSize))
                return false;
            delete[] e.main_header;
            e.main_header = new uint8_t[kHeaderSize];
            std::memcpy(e.main_header, c.buf + c.pos, kHeaderSize);
            e.main_header_pos = static_cast<int32_t>(file_offset + c.pos);
            c.pos += kHeaderSize;
        }

        // Nested list.
        if (c.At("LIST")) {
            ChunkHead list;
            if (!c.ChunkAt(0, list))
                return false;
            const int64_t size = list.size;
            if (depth >= kMaxListDepth)
                result = false;
            else if (!Parse(c.buf + c.pos + 8, size, file_offset + c.pos + 8, depth + 1))
                result = false;
            c.pos = static_cast<int64_t>(list.Padded());
        }

        // Stream list.
        if (c.At("strl")) {
            c.pos += 4;
            if (!c.At("strh")) {
                Log(wxString::Format(_("Stream header not found at byte %d.\n"),
                                     static_cast<int>(file_offset + c.pos)));
                return false;
            }
            c.pos += 4;
            if (!c.Has(4) || !HeaderSizeOk(c.buf + c.pos))
                return false;
            c.pos += 4;
            KorvaneCore::StreamHeaderRecord* slot = nullptr;
            for (auto& record : e.stream_header) {
                if (record.header == nullptr) {
                    slot = &record;
                    break;
                }
            }
            if (slot == nullptr) {
                Log(wxString::Format(_("More than %d streams; the headers are not read further.\n"), KorvaneCore::kStreams));
                return false;
            }
            if (!c.Has(kHeaderSize))
                return false;
            slot->header = new uint8_t[kHeaderSize];
            std::memcpy(slot->header, c.buf + c.pos, kHeaderSize);
            slot->pos = static_cast<int32_t>(file_offset + c.pos);
            c.pos += kHeaderSize;
            if (c.At("strf") && !c.SkipChunk(4))
                return false;
            if (c.At("JUNK") && !c.SkipChunk(4))
                return false;
            if (c.pos < c.len - 1)
                return false; // the rest of the stream list is not examined
        }

        // OpenDML header.
        if (c.StartsWith("odml")) {
            c.pos = 4;
            if (c.At("dmlh")) {
                ChunkHead dmlh;
                if (!c.ChunkAt(0, dmlh))
                    return false;
                const int32_t size = static_cast<int32_t>(dmlh.size);
                c.pos += 8;
                delete[] e.odml_header;
                e.odml_header = new uint8_t[size > 0 ? size : 1];
                std::memcpy(e.odml_header, c.buf + c.pos, static_cast<size_t>(size));
                e.odml_header_size = size;
                e.odml_header_pos = static_cast<int32_t>(file_offset + c.pos);
                c.pos += size;
            }
        }

        if (c.At("vedt") && !c.SkipChunk(4))
            return false;
        if (c.At("segm") && !c.SkipChunk(4))
            return false;
        if (c.At("rec "))
            c.pos += 4;
        // An information list: its type and the identifier of its first chunk.
        if (c.At("INFO") && !c.SkipChunk(8))
            return false;
        if (c.At("INFO") && !c.SkipChunk(4))
            return false;
        if (c.At("JUNK") && !c.SkipChunk(4))
            return false;
        return true;
    }
};

// Offsets of the "indx" chunks (super indexes) among the children of each
// stream list of a header list held in memory.
std::vector<int64_t> FindSuperIndexes(const uint8_t* list, int64_t length, int64_t file_offset)
{
    std::vector<int64_t> found;
    if (length < 4 || !id_is(list, "hdrl"))
        return found;
    const MemorySource source(list, static_cast<size_t>(length));
    ChunkReader top(source, 4, static_cast<uint64_t>(length));
    ChunkHead head;
    while (top.Next(head) == ChunkReader::Step::kChunk) {
        if (!head.IsList("strl"))
            continue;
        ChunkReader children(source, head.pos + 12, head.end);
        ChunkHead child;
        while (children.Next(child) == ChunkReader::Step::kChunk) {
            if (child.id == FourCC("indx"))
                found.push_back(file_offset + static_cast<int64_t>(child.pos));
        }
    }
    return found;
}

} // namespace

bool KorvaneCore::HeaderParser(const uint8_t* buffer, int32_t length, int64_t file_offset)
{
    if (buffer == nullptr || length <= 0)
        return length == 0;
    RangeParser parser(*this);
    return parser.Parse(buffer, length, file_offset, 0);
}

bool KorvaneCore::ListParser()
{
    if (output_file == nullptr || !output_file->IsOpened()) {
        MemoLogWriter(_("Error: ") + _("Input file cannot be opened!\n"), false);
        return false;
    }
    if (output_file->Eof())
        MemoLogWriter(_("End of the output file reached.\n"), false);

    // The caller decides what becomes of the output: it is closed, not deleted.
    constexpr bool kKeepOutput = false;
    auto too_big = [this](wxFileOffset at, int32_t size) {
        MemoLogWriter(_("Error: ") + wxString::Format(_("List at byte %lld with size %d cannot be read whole; "
                                                        "it is left unparsed.\n"),
                                                      static_cast<long long>(at), size),
                      false);
    };

    // Records of an earlier pass must never be written into this file.
    ClearHeaderRecords();

    // The header list.
    uint8_t word[4];
    if (!output_file->Seek(16))
        return Fail(Failure::kOutputSeek, kKeepOutput);
    if (output_file->Read(word, 4) != 4)
        return Fail(Failure::kOutputRead, kKeepOutput);
    int32_t list_size = get_i32le(word);
    const wxFileOffset list_pos = output_file->Tell();
    // A header list said to reach past the movi list (a damaged size) is read
    // up to the movi list's head.
    const int64_t room = static_cast<int64_t>(movi_start) - 8 - list_pos;
    if (movi_start > 0 && room >= 0 && (list_size < 0 || list_size > room))
        list_size = static_cast<int32_t>(std::min<int64_t>(room, INT32_MAX));
    if (list_size < 0 || static_cast<size_t>(list_size) > kFrameBufferSize) {
        too_big(list_pos - 8, list_size);
        return false;
    }
    const size_t list_got = output_file->Read(frame_buffer, static_cast<size_t>(list_size));
    if (output_file->Error())
        return Fail(Failure::kOutputRead, kKeepOutput);
    HeaderParser(frame_buffer, static_cast<int32_t>(list_got), list_pos);

    // Super indexes point at "ix##" chunks that the result no longer has, and
    // at offsets that moved: turn them into padding of the same size. Where
    // the frames stayed and the indexes still lead to them, they stay.
    for (int64_t at : keep_super_indexes ? std::vector<int64_t>()
                                         : FindSuperIndexes(frame_buffer, static_cast<int64_t>(list_got), list_pos)) {
        if (!output_file->Seek(at))
            return Fail(Failure::kOutputSeek, kKeepOutput);
        if (output_file->Write("JUNK", 4) != 4)
            return Fail(Failure::kOutputWrite, kKeepOutput);
    }

    // The top-level chunks up to the movi list, read beside the stream.
    if (!output_file->Flush())
        return Fail(Failure::kOutputSeek, kKeepOutput);
    const wxFileOffset output_length = output_file->Length();
    if (output_length < 0)
        return Fail(Failure::kOutputSeek, kKeepOutput);
    const FdSource source(fileno(output_file->fp()));
    ChunkReader walk(source, static_cast<uint64_t>(list_pos + list_size + (list_size & 1)),
                     static_cast<uint64_t>(output_length));
    while (true) {
        ChunkHead head;
        const ChunkReader::Step step = walk.Next(head);
        if (step == ChunkReader::Step::kReadError)
            return Fail(Failure::kOutputRead, kKeepOutput);
        if (step == ChunkReader::Step::kEnd || !head.has_type) {
            MemoLogWriter(_("End of the output file reached.\n"), false);
            break; // the headers found so far are still written
        }
        if (head.IsList("movi"))
            break;
        const int32_t size = static_cast<int32_t>(head.size);
        if (head.id == FourCC("LIST")) {
            if (size < 0 || static_cast<size_t>(size) > kFrameBufferSize) {
                too_big(static_cast<wxFileOffset>(head.pos), size);
            } else {
                // A list cut short by the end of the file is parsed as far as it goes.
                const long n = source.ReadAt(head.Body(), frame_buffer, static_cast<size_t>(size));
                if (n < 0)
                    return Fail(Failure::kOutputRead, kKeepOutput);
                HeaderParser(frame_buffer, static_cast<int32_t>(n), static_cast<int64_t>(head.Body()));
            }
        } else if (head.id != FourCC("JUNK")) {
            // Other chunks (IDIT, a second JUNK kind) are passed over by their
            // size; an id that is no text ends the walk, the counts still go in.
            if (!head.id.IsText() || size < 0) {
                MemoLogWriter(_("Error: ") + wxString::Format(_("Unknown identifier in the header lists: %s\n"),
                                                              IdText(head.id.data(), 4)),
                              false);
                break;
            }
        }
        // A negative size fits nowhere; one that passes the movi list's head
        // leads elsewhere; either ends the walk.
        if (step == ChunkReader::Step::kBadSize)
            break;
        if (movi_start >= 8 && head.Padded() > static_cast<uint64_t>(movi_start) - 8)
            break;
        if (step == ChunkReader::Step::kPastEnd) {
            MemoLogWriter(_("End of the output file reached.\n"), false);
            break;
        }
    }

    // The counts of the pass, each header written back where it was found.
    auto write_at = [this](int32_t pos, const uint8_t* data, size_t n) {
        if (!output_file->Seek(pos))
            return Fail(Failure::kOutputSeek, kKeepOutput);
        if (output_file->Write(data, n) != n)
            return Fail(Failure::kOutputWrite, kKeepOutput);
        return true;
    };

    if (main_header != nullptr) {
        // The main header counts the frames of the video stream (in a file of
        // several RIFF parts, those of the first part).
        put_i32le(main_header + 16, first_part_video >= 0 ? first_part_video : VideoFrames());
        if (!write_at(main_header_pos, main_header, kHeaderSize))
            return false;
    }
    for (int s = 0; s < kStreams; ++s) {
        StreamHeaderRecord& record = stream_header[s];
        if (record.header == nullptr)
            continue;
        // Sample-sized streams (PCM audio) count their length in samples.
        const uint32_t sample_size = get_u32le(record.header + 44);
        const uint32_t length = sample_size != 0 ? static_cast<uint32_t>(stream_bytes[s] / sample_size)
                                                 : static_cast<uint32_t>(frame_count[s]);
        put_u32le(record.header + 32, length);
        if (!write_at(record.pos, record.header, kHeaderSize))
            return false;
    }
    if (odml_header != nullptr && odml_header_size >= 4) {
        put_i32le(odml_header, VideoFrames());
        if (!write_at(odml_header_pos, odml_header, static_cast<size_t>(odml_header_size)))
            return false;
        for (int32_t i = 0; i + 4 <= odml_header_size; i += 4) {
            const uint32_t value = get_u32le(odml_header + i);
            if (value == 0)
                break;
            MemoLogWriter(wxString::Format(_("DMLH found: %d\n"), static_cast<int>(value)), false);
        }
    }
    return true;
}

bool KorvaneCore::SuperIndexesSound()
{
    // The header list of the input, where the frames the scan accepted stand.
    uint8_t word[4];
    if (!input_file->Seek(16) || input_file->Read(word, 4) != 4)
        return false;
    const int32_t list_size = get_i32le(word);
    if (list_size < 0 || static_cast<size_t>(list_size) > kFrameBufferSize)
        return false;
    std::vector<uint8_t> list(static_cast<size_t>(list_size));
    if (input_file->Read(list.data(), list.size()) != list.size())
        return false;
    const std::vector<int64_t> supers = FindSuperIndexes(list.data(), list_size, 20);
    if (supers.empty())
        return false;
    const uint64_t entries = IndexBytes() / IndexEntryLayout::kSize;
    // The entries of one index chunk come in file order, as the scan's do: a
    // cursor found once per chunk then only moves on.
    uint8_t e[IndexEntryLayout::kSize];
    auto offset_of = [&](uint64_t i) {
        return ReadIndexEntry(i, e) ? static_cast<uint64_t>(get_u32le(e + IndexEntryLayout::kOffset)) : UINT64_MAX;
    };
    uint64_t cursor = 0;
    auto seek_cursor = [&](uint64_t offset) {
        uint64_t lo = 0;
        uint64_t hi = entries;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (offset_of(mid) < offset)
                lo = mid + 1;
            else
                hi = mid;
        }
        cursor = lo;
    };
    // The entry of the scan's index at this movi offset, with this id and size.
    auto accepted = [&](uint64_t chunk_pos, const uint8_t* id, uint32_t size) {
        if (chunk_pos < movi_start)
            return false;
        const uint64_t offset = chunk_pos - movi_start;
        while (cursor < entries && offset_of(cursor) < offset)
            ++cursor;
        if (cursor == entries || offset_of(cursor) != offset)
            return false;
        return std::memcmp(e, id, 4) == 0 && get_u32le(e + IndexEntryLayout::kChunkSize) == size;
    };
    std::vector<uint8_t> chunk;
    uint64_t listed = 0;
    for (int64_t at : supers) {
        const size_t rel = static_cast<size_t>(at - 20);
        const uint32_t size = get_u32le(list.data() + rel + 4);
        if (size < 24)
            return false;
        const uint8_t* h = list.data() + rel + 8;
        const uint16_t longs = static_cast<uint16_t>(h[0] | h[1] << 8);
        const uint32_t used = get_u32le(h + 4);
        if (longs != 4 || h[3] != 0 || used == 0 || used > (size - 24) / 16)
            return false;
        const uint8_t* stream_id = h + 8;
        for (uint32_t k = 0; k < used; ++k) {
            const uint8_t* s = h + 24 + 16 * static_cast<size_t>(k);
            const uint64_t ix_pos = get_u64le(s);
            uint8_t head[32];
            if (ix_pos > 0xFFFFFFFFu || !input_file->Seek(static_cast<wxFileOffset>(ix_pos)) ||
                input_file->Read(head, sizeof head) != sizeof head)
                return false;
            const uint32_t ix_size = get_u32le(head + 4);
            const uint32_t count = get_u32le(head + 12);
            // A standard index of chunks for this stream.
            if (head[0] != 'i' || head[1] != 'x' || std::memcmp(head + 2, stream_id, 2) != 0 || head[8] != 2 ||
                head[11] != 1 || std::memcmp(head + 16, stream_id, 4) != 0 || ix_size < 24 ||
                count > (ix_size - 24) / 8)
                return false;
            // Every entry names a frame of its own: more entries than the scan
            // found frames cannot all be sound (and would cost reads for nothing).
            listed += count;
            if (listed > entries)
                return false;
            const uint64_t base = get_u64le(head + 20);
            chunk.resize(static_cast<size_t>(count) * 8);
            if (!chunk.empty() && input_file->Read(chunk.data(), chunk.size()) != chunk.size())
                return false;
            if (count > 0)
                seek_cursor(base + get_u32le(chunk.data()) >= 8 + movi_start ? base + get_u32le(chunk.data()) - 8 - movi_start : 0);
            for (uint32_t j = 0; j < count; ++j) {
                const uint32_t offset = get_u32le(chunk.data() + 8 * j);
                const uint32_t frame_size = get_u32le(chunk.data() + 8 * j + 4) & 0x7FFFFFFFu;
                if (base + offset < 8 || !accepted(base + offset - 8, stream_id, frame_size))
                    return false;
            }
        }
    }
    return true;
}

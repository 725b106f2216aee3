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
constexpr uint32_t kShortStreamHeader = 48;
constexpr uint32_t kLongStreamHeader = 64;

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

    // The low byte of a header chunk's size must say 56. Stream headers of
    // 48 bytes (without the frame rectangle) and of 64 (its four numbers
    // 32-bit wide), as older writers made them, hold the same fields.
    bool HeaderSizeOk(const uint8_t* size_field, bool stream = false)
    {
        const int8_t low = static_cast<int8_t>(size_field[0]);
        const uint32_t size = get_u32le(size_field);
        if (low == kHeaderSize || (stream && (size == kShortStreamHeader || size == kLongStreamHeader)))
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
            if (!c.Has(4) || !HeaderSizeOk(c.buf + c.pos, true))
                return false;
            const uint32_t strh_size = get_u32le(c.buf + c.pos);
            const int32_t held = std::min<int32_t>(static_cast<int32_t>(strh_size), kHeaderSize);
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
            if (!c.Has(held))
                return false;
            slot->header = new uint8_t[kHeaderSize]();
            std::memcpy(slot->header, c.buf + c.pos, static_cast<size_t>(held));
            slot->pos = static_cast<int32_t>(file_offset + c.pos);
            slot->size = held;
            // Stepped over by its size where the range holds it (the low-byte
            // rule lets larger sizes pass).
            c.pos += c.Has(strh_size) ? strh_size + (strh_size & 1) : held;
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

// --- Sizes of the header lists, by what the lists hold ----------------------

// Where a chunk of the header region stands: each level has its own
// identifiers, and a chunk's size is right where it leads to one of them.
enum class Level
{
    kTop,  // between the RIFF head and the movi list
    kHdrl, // the header list
    kStrl, // a stream list
    kOdml, // the OpenDML list
    kInfo, // an information list
    kNone, // a list whose children are not walked
};

Level Inner(Level outer, const uint8_t* type)
{
    if (outer == Level::kTop && id_is(type, "hdrl"))
        return Level::kHdrl;
    if (outer == Level::kTop && id_is(type, "INFO"))
        return Level::kInfo;
    if ((outer == Level::kHdrl || outer == Level::kTop) && id_is(type, "odml"))
        return Level::kOdml;
    if (outer == Level::kHdrl && id_is(type, "strl"))
        return Level::kStrl;
    return Level::kNone;
}

// The sizes the format gives a chunk whose size leads nowhere, most likely first.
std::vector<uint32_t> FormatSizes(const uint8_t* head, uint64_t room, const uint8_t* stream_type)
{
    const uint8_t* body = head + 8;
    auto u16 = [&](size_t at) { return at + 2 <= room ? static_cast<uint32_t>(body[at] | body[at + 1] << 8) : 0u; };
    auto u32 = [&](size_t at) { return at + 4 <= room ? get_u32le(body + at) : 0u; };
    if (id_is(head, "avih"))
        return {56};
    if (id_is(head, "strh"))
        return {56, 64, 48};
    if (id_is(head, "dmlh"))
        return {248, 4};
    if (!id_is(head, "strf"))
        return {};
    if (id_is(stream_type, "vids")) {
        // BITMAPINFOHEADER: its own size (with the codec's extra data, as
        // most writers count it), then a palette of 8-bit and smaller pictures.
        const uint32_t bi_size = u32(0);
        const uint32_t bits = u16(14);
        const uint32_t used = u32(32);
        const uint32_t colours = bits > 0 && bits <= 8 ? (used > 0 && used <= 256 ? used : 1u << bits) : 0;
        std::vector<uint32_t> sizes;
        if (bi_size >= 40 && bi_size < 0x10000)
            sizes.insert(sizes.end(), {bi_size + 4 * colours, bi_size});
        sizes.insert(sizes.end(), {40 + 4 * colours, 40});
        return sizes;
    }
    if (id_is(stream_type, "auds")) {
        // WAVEFORMATEX with its extra bytes, or the 16-byte PCMWAVEFORMAT.
        return {18 + u16(16), 16, 18, 20};
    }
    return {};
}

class SizeWalk
{
public:
    SizeWalk(const uint8_t* region, uint64_t n, std::vector<KorvaneCore::HeaderMend>& mends)
        : b_(region), n_(n), mends_(mends)
    {
    }

    // Walks the chunks of [pos, limit) at `level`. `trusted`: the limit is the
    // end of a list whose own size leads on, so a chunk of any text id there
    // is taken by its size; else only the identifiers of the level count,
    // and one of a level around it ends the list. Returns where it stopped.
    uint64_t Walk(Level level, uint64_t pos, uint64_t limit, bool trusted)
    {
        uint8_t stream_type[4] = {0, 0, 0, 0};
        while (pos < limit && limit - pos >= 8) {
            const uint8_t* p = b_ + pos;
            const bool known = Known(level, pos);
            if (!known && !(trusted && FourCC::At(p).IsText()))
                break;
            const uint32_t size = get_u32le(p + 4);
            const uint64_t declared = pos + 8 + size;
            const bool leads = size <= 0x7FFFFFFFu && Leads(level, declared, limit, trusted);
            uint64_t end = declared;
            const Level inner = id_is(p, "LIST") && limit - pos >= 12 ? Inner(level, p + 8) : Level::kNone;
            if (!known) {
                if (!leads)
                    break;
            } else if (inner != Level::kNone && outer_.size() < static_cast<size_t>(kMaxListDepth)) {
                outer_.push_back(level);
                if (leads) {
                    Walk(inner, pos + 12, declared, true);
                } else {
                    // The list ends where its children do.
                    end = Walk(inner, pos + 12, limit, false);
                    Mend(pos, size, end);
                }
                outer_.pop_back();
            } else if (!leads) {
                end = LeafEnd(level, pos, limit, trusted, stream_type);
                Mend(pos, size, end);
            }
            if (id_is(p, "strh") && end - pos >= 12)
                std::memcpy(stream_type, p + 8, 4);
            pos = Behind(level, end, limit, trusted);
        }
        return pos;
    }

private:
    const uint8_t* b_;
    uint64_t n_;
    std::vector<KorvaneCore::HeaderMend>& mends_;
    std::vector<Level> outer_; // the levels around the one walked

    // A chunk head at `at` whose identifier belongs at `level`.
    bool Known(Level level, uint64_t at) const
    {
        if (at > n_ || n_ - at < 8)
            return false;
        const uint8_t* p = b_ + at;
        auto list_of = [&](Level l) { return id_is(p, "LIST") && n_ - at >= 12 && Inner(l, p + 8) != Level::kNone; };
        switch (level) {
        case Level::kTop:
            // Any list but the ones that belong inside the header list.
            if (id_is(p, "LIST"))
                return n_ - at >= 12 && FourCC::At(p + 8).IsText() && !id_is(p + 8, "strl");
            return id_is(p, "JUNK") || id_is(p, "IDIT");
        case Level::kHdrl:
            return id_is(p, "avih") || list_of(Level::kHdrl) || id_is(p, "JUNK") || id_is(p, "IDIT") ||
                   id_is(p, "vedt");
        case Level::kStrl:
            return id_is(p, "strh") || id_is(p, "strf") || id_is(p, "strd") || id_is(p, "strn") ||
                   id_is(p, "indx") || id_is(p, "vprp") || id_is(p, "JUNK");
        case Level::kOdml:
            return id_is(p, "dmlh") || id_is(p, "JUNK");
        case Level::kInfo:
            // INAM, ISFT, ICRD...: "I" and three capitals or digits; not the
            // IDIT that cameras put behind the list.
            return p[0] == 'I' && !id_is(p, "IDIT") && std::all_of(p + 1, p + 4, [](uint8_t c) {
                       return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                   });
        case Level::kNone:
            break;
        }
        return false;
    }

    // What may stand at `at` behind a chunk: a chunk of the level, the end of
    // the list, or, where the list's end is not known, a chunk of a level
    // around it; inside a list whose size leads on, also a chunk of any text
    // id whose own size leads to one of those, or a few zero bytes of padding.
    bool Leads(Level level, uint64_t end, uint64_t limit, bool trusted) const
    {
        for (uint64_t at : {end + (end & 1), end}) {
            if (at > limit)
                continue;
            if (at == limit || Known(level, at))
                return true;
            if (!trusted && std::any_of(outer_.begin(), outer_.end(), [&](Level l) { return Known(l, at); }))
                return true;
            if (trusted && limit - at < 8 && std::all_of(b_ + at, b_ + limit, [](uint8_t c) { return c == 0; }))
                return true;
            if (trusted && limit - at >= 8 && FourCC::At(b_ + at).IsText()) {
                const uint64_t next = at + 8 + get_u32le(b_ + at + 4);
                for (uint64_t after : {next + (next & 1), next})
                    if (after == limit || (after < limit && Known(level, after)))
                        return true;
            }
        }
        return false;
    }

    // Where a chunk whose size leads nowhere ends: at the first size the
    // format gives it that leads on, else where the next chunk that can
    // follow it begins.
    uint64_t LeafEnd(Level level, uint64_t pos, uint64_t limit, bool trusted, const uint8_t* stream_type) const
    {
        for (uint32_t size : FormatSizes(b_ + pos, limit - pos - 8, stream_type)) {
            if (size <= limit - pos - 8 && Leads(level, pos + 8 + size, limit, trusted))
                return pos + 8 + size;
        }
        for (uint64_t at = pos + 8; at + 8 <= limit; ++at) {
            if (Known(level, at) ||
                (!trusted && std::any_of(outer_.begin(), outer_.end(), [&](Level l) { return Known(l, at); })))
                return at;
        }
        return limit;
    }

    // The next chunk behind one that ends at `end`: behind its pad byte, or
    // right behind it where only that leads on (a writer that does not pad).
    uint64_t Behind(Level level, uint64_t end, uint64_t limit, bool trusted) const
    {
        if ((end & 1) == 0 || end >= limit)
            return end;
        if (!Leads(level, end + 1, limit, trusted) && Leads(level, end, limit, trusted) &&
            (Known(level, end) ||
             std::any_of(outer_.begin(), outer_.end(), [&](Level l) { return Known(l, end); })))
            return end;
        return end + 1;
    }

    void Mend(uint64_t pos, uint32_t was, uint64_t end)
    {
        const uint32_t size = static_cast<uint32_t>(end - pos - 8);
        if (size != was)
            mends_.push_back({pos, was, size});
    }
};

// Stream lists and the main header of a header region, as a player finds
// them walking by the sizes, or as their heads stand in the bytes.
struct HeaderParts
{
    int stream_lists = 0;
    bool main_header = false;
};

// A stream list counts where its stream header has a size the format gives
// it (or one the low-byte rule lets pass, as the file declared it): one that
// had to take in the bytes up to the next chunk it could find holds more.
HeaderParts WalkedParts(const uint8_t* region, size_t n, const std::vector<KorvaneCore::HeaderMend>& mends)
{
    auto mended = [&](uint64_t pos) {
        return std::any_of(mends.begin(), mends.end(), [&](const KorvaneCore::HeaderMend& m) { return m.pos == pos; });
    };
    auto header_size = [&](const ChunkHead& head) {
        return (head.size >= kShortStreamHeader && head.size <= kLongStreamHeader) ||
               ((head.size & 0xFF) == kHeaderSize && !mended(head.pos));
    };
    HeaderParts parts;
    const MemorySource source(region, n);
    ChunkReader top(source, 12, n);
    ChunkHead head;
    while (top.Next(head) == ChunkReader::Step::kChunk) {
        if (!head.IsList("hdrl"))
            continue;
        ChunkReader children(source, head.pos + 12, head.end);
        ChunkHead child;
        bool first = true;
        while (children.Next(child) == ChunkReader::Step::kChunk) {
            if (first && child.id == FourCC("avih") && header_size(child) && child.size >= kHeaderSize)
                parts.main_header = true;
            first = false;
            ChunkHead strh;
            if (child.IsList("strl") &&
                ChunkReader(source, child.pos + 12, child.end).Next(strh) == ChunkReader::Step::kChunk &&
                strh.id == FourCC("strh") && header_size(strh))
                ++parts.stream_lists;
        }
        break;
    }
    return parts;
}

HeaderParts HeldParts(const uint8_t* region, size_t n)
{
    HeaderParts parts;
    parts.main_header = n >= 28 && id_is(region + 12, "LIST") && id_is(region + 20, "hdrl") && id_is(region + 24, "avih");
    for (size_t at = 12; at + 16 <= n; ++at) {
        if (id_is(region + at, "LIST") && id_is(region + at + 8, "strl") && id_is(region + at + 12, "strh"))
            ++parts.stream_lists;
    }
    return parts;
}

} // namespace

bool KorvaneCore::HeaderParser(const uint8_t* buffer, int32_t length, int64_t file_offset)
{
    if (buffer == nullptr || length <= 0)
        return length == 0;
    RangeParser parser(*this);
    return parser.Parse(buffer, length, file_offset, 0);
}

std::vector<KorvaneCore::HeaderMend> KorvaneCore::FindHeaderMends(const uint8_t* region, size_t n)
{
    std::vector<HeaderMend> mends;
    if (region == nullptr || n < 20)
        return mends;
    // The movi list's head ends the region: the top level is known to end there.
    SizeWalk(region, n, mends).Walk(Level::kTop, 12, n, true);
    return mends;
}

void KorvaneCore::ApplyHeaderMends(uint8_t* bytes, uint64_t at, size_t n) const
{
    for (const HeaderMend& m : header_mends) {
        if (m.pos + 8 > at && m.pos + 8 - at <= n && m.pos + 4 >= at)
            put_u32le(bytes + (m.pos + 4 - at), m.size);
    }
}

bool KorvaneCore::MendHeaderSizes(uint64_t movi_list, bool check_only)
{
    header_mends.clear();
    header_lost = false;
    // A region too large for memory is copied as it is (read in pieces).
    constexpr uint64_t kMaxRegion = 16 * kBlockSize;
    if (movi_list < 20 || movi_list > kMaxRegion)
        return true;
    std::vector<uint8_t> region(static_cast<size_t>(movi_list));
    if (PeekInput(0, region.data(), region.size()) != static_cast<long>(region.size()))
        return true; // the copy of the header reports what cannot be read
    header_mends = FindHeaderMends(region.data(), region.size());
    for (const HeaderMend& m : header_mends) {
        // A list is named by its type too: "LIST INFO".
        const uint8_t* id = region.data() + m.pos;
        const wxString name = IdText(id, 4) + (id_is(id, "LIST") ? " " + IdText(id + 8, 4) : wxString());
        MemoLogWriter(wxString::Format(_("Warning: the size of the %s chunk at byte %llu is %d; the chunk holds "
                                         "%d bytes.\n"),
                                       name, static_cast<unsigned long long>(m.pos),
                                       static_cast<int>(static_cast<int32_t>(m.was)), static_cast<int>(m.size)),
                      false);
    }
    ApplyHeaderMends(region.data(), 0, region.size());

    // Every stream list and the main header must come out where players look.
    const HeaderParts held = HeldParts(region.data(), region.size());
    const HeaderParts walked = WalkedParts(region.data(), region.size(), header_mends);
    if (walked.stream_lists < held.stream_lists || (held.main_header && !walked.main_header)) {
        header_lost = true;
        const wxString reason =
            walked.main_header || !held.main_header
                ? wxString::Format(_("The header lists cannot be mended: %d of their %d stream lists would be "
                                     "lost.\n"),
                                   held.stream_lists - walked.stream_lists, held.stream_lists)
                : _("The header lists cannot be mended: the main header would be lost.\n");
        MemoLogWriter(_("Error: ") + reason, true);
        if (!check_only) {
            CloseFiles(true);
            return false;
        }
    }

    // The scan judges chunks by the streams the mended header declares.
    if (!header_mends.empty() && id_is(region.data() + 12, "LIST") && id_is(region.data() + 20, "hdrl")) {
        const uint64_t hdrl = std::min<uint64_t>(get_u32le(region.data() + 16), region.size() - 20);
        ReadStreamFormats(region.data() + 20, static_cast<int64_t>(hdrl));
    }
    return true;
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
        if (!write_at(record.pos, record.header, static_cast<size_t>(record.size)))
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

bool KorvaneCore::SuperIndexesSound(uint64_t* listed_out)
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
    const uint64_t entries = pass_index.Entries();
    // The entries of one index chunk come in file order, as the scan's do: a
    // cursor found once per chunk then only moves on.
    uint8_t e[IndexEntryLayout::kSize];
    auto offset_of = [&](uint64_t i) {
        return pass_index.Read(i, e) ? static_cast<uint64_t>(get_u32le(e + IndexEntryLayout::kOffset)) : UINT64_MAX;
    };
    uint64_t cursor = 0;
    uint64_t cursor_offset = 0; // the cursor's entry is in e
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
        cursor_offset = offset_of(cursor);
    };
    // The entry of the scan's index at this movi offset, with this id and size.
    auto accepted = [&](uint64_t chunk_pos, const uint8_t* id, uint32_t size) {
        if (chunk_pos < movi_start)
            return false;
        const uint64_t offset = chunk_pos - movi_start;
        while (cursor < entries && cursor_offset < offset)
            cursor_offset = offset_of(++cursor);
        if (cursor == entries || cursor_offset != offset)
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
    if (listed_out != nullptr)
        *listed_out = listed;
    return true;
}

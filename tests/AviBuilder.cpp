/*
 * Builds AVI files for tests in memory and reads or writes them on disk. RiffWriter appends
 * little-endian fields to one buffer and fills in list sizes afterwards, while holes are only
 * noted and come into being in WriteSparse. BuildAvi turns a description into a plain file.
 * BuildPartsWriter takes such a file apart with ReadSource and writes its frames again as one or
 * more RIFF parts with the indexes asked for; BuildParts and WriteSparseParts deliver its result
 * as bytes or as a sparse file. The layout structures record file positions along the way.
 */
#include "AviBuilder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace avitest {

// Whole units only, so the result may run past total: a unit of 3 bytes and a total of 10 give 12
// bytes. The unit must not be empty unless total is 0.
Bytes Repeat(const Bytes& unit, size_t total)
{
    Bytes out;
    out.reserve(total + unit.size());
    while (out.size() < total)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// Only the header is made: size is whatever the caller declares, and no content follows. A null
// type gives a plain chunk header, otherwise a list header.
Bytes Head(const char* id, uint32_t size, const char* type)
{
    RiffWriter w;
    w.Id(id);
    w.U32(size);
    if (type != nullptr)
        w.Id(type);
    return w.bytes;
}

void RiffWriter::Raw(const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
}

void RiffWriter::U16(uint16_t v)
{
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    Raw(b, 2);
}

// Shifting puts the low byte first on any host: 0x11223344 is stored as 44 33 22 11.
void RiffWriter::U32(uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    Raw(b, 4);
}

// Overwrites four bytes already written and does not append; a position past the end makes at()
// throw.
void RiffWriter::SetU32(size_t pos, uint32_t v)
{
    // A file position behind holes lies that much earlier in `bytes`.
    size_t at = pos;
    uint64_t before = 0;
    // Holes are stored in ascending order with their place in `bytes`, and before adds up the
    // earlier ones. With a hole of 1000 at 100, file position 50 stays 50, 1150 becomes 150, and
    // 500 lies inside and throws.
    for (const auto& h : holes) {
        if (pos >= h.first + before + h.second)
            at -= static_cast<size_t>(h.second);
        else if (pos >= h.first + before)
            throw std::runtime_error("a size field inside a hole");
        before += h.second;
    }
    for (int i = 0; i < 4; ++i)
        bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Takes up room in the file but none in `bytes`, so huge files cost little memory.
void RiffWriter::Hole(uint64_t n)
{
    holes.emplace_back(bytes.size(), n);
    hole_bytes += n;
}

// Writes the stored bytes around the holes, which the file system leaves to read as zeros. With
// 300 bytes and a hole of 1000 at 100, bytes 0 to 99 go to position 0, the other 200 to 1100, and
// the file is 1300 long.
void RiffWriter::WriteSparse(const std::string& path) const
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    size_t from = 0;
    uint64_t file_pos = 0;
    // Writes up to index `to`, repeating after partial writes. from counts in `bytes` and file_pos
    // in the file; they drift apart by the holes passed.
    auto put = [&](size_t to) {
        while (from < to) {
            const ssize_t w = ::pwrite(fd, bytes.data() + from, to - from, static_cast<off_t>(file_pos));
            if (w <= 0) {
                ::close(fd);
                throw std::runtime_error("cannot write " + path);
            }
            from += static_cast<size_t>(w);
            file_pos += static_cast<uint64_t>(w);
        }
    };
    for (const auto& h : holes) {
        put(h.first);
        file_pos += h.second;
    }
    put(bytes.size());
    // A hole at the very end is followed by no write, so only this gives the file its full length.
    const bool ok = ::ftruncate(fd, static_cast<off_t>(file_pos)) == 0;
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot size " + path);
}

// Returns the position of the size field, which EndList needs to fill it in. Nested lists are
// closed from the inside out.
size_t RiffWriter::BeginList(const char* id, const char* type)
{
    Id(id);
    const size_t size_pos = Pos();
    U32(0);
    Id(type);
    return size_pos;
}

void RiffWriter::EndList(size_t size_pos)
{
    // The size counts everything behind its own field, the type included: an empty list at 0 has
    // its size at 4, ends at 12 and gets 4.
    SetU32(size_pos, static_cast<uint32_t>(Pos() - size_pos - 4));
}

// The size field leaves out the pad byte: 5 bytes of data are declared as 5 and take up 6.
void RiffWriter::Chunk(const char* id, const Bytes& data, bool pad)
{
    Id(id);
    U32(static_cast<uint32_t>(data.size()));
    Raw(data.data(), data.size());
    if (pad && (data.size() & 1))
        Zeros(1);
}

// The declared size need not match the data, which allows damaged chunks. No pad byte is added;
// that is left to the caller.
void RiffWriter::ChunkDeclared(const char* id, int32_t declared, const Bytes& data)
{
    Id(id);
    I32(declared);
    Raw(data.data(), data.size());
}

namespace {

// Yields 56 bytes, the size BuildAvi declares for strh. The length field is at offset 32, where
// BuildPartsWriter later looks for it. fcc_type and handler must hold at least four characters.
Bytes StreamHeader(const StreamDesc& s)
{
    RiffWriter w;
    w.Raw(s.fcc_type.data(), 4);
    w.Raw(s.handler.data(), 4);
    w.U32(0);          // dwFlags
    w.U16(0);          // wPriority
    w.U16(0);          // wLanguage
    w.U32(0);          // dwInitialFrames
    w.U32(s.scale);    // dwScale
    w.U32(s.rate);     // dwRate
    w.U32(0);          // dwStart
    w.U32(s.length);   // dwLength
    w.U32(65536);      // dwSuggestedBufferSize
    w.U32(0xFFFFFFFF); // dwQuality
    w.U32(s.sample_size);
    w.U16(0);
    w.U16(0);
    w.U16(160);
    w.U16(120);
    return w.bytes;
}

// Video gets 40 bytes, any other type the 18-byte audio format. A sample size of 0 selects MP3 and
// counts as 1 in the byte rate and block size, so neither becomes 0.
Bytes StreamFormat(const StreamDesc& s)
{
    RiffWriter w;
    if (s.fcc_type == "vids") {
        w.U32(40);  // biSize
        w.U32(160); // biWidth
        w.U32(120); // biHeight
        w.U16(1);
        w.U16(24);
        w.Raw(s.compression.data(), 4);
        w.Zeros(20);
    } else {
        w.U16(s.sample_size ? 1 : 0x55); // PCM or MP3
        w.U16(1);                        // channels
        w.U32(s.rate);
        w.U32(s.rate * (s.sample_size ? s.sample_size : 1));
        w.U16(static_cast<uint16_t>(s.sample_size ? s.sample_size : 1));
        w.U16(16);
        w.U16(0);
    }
    return w.bytes;
}

// With rec_lists the frames are grouped in pairs; of three frames the last gets a list to itself.
void WriteFrames(RiffWriter& w, const std::vector<FrameDesc>& frames, bool rec_lists,
                 std::vector<size_t>* positions)
{
    size_t rec = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (rec_lists && i % 2 == 0)
            rec = w.BeginList("LIST", "rec ");
        const FrameDesc& f = frames[i];
        // The position is that of the chunk header, not of the payload.
        if (positions)
            positions->push_back(w.Pos());
        // A negative declared_size stands for the true payload size. The pad byte below follows
        // the true size in either case, so the next chunk starts at an even distance.
        const int64_t declared =
            f.declared_size < 0 ? static_cast<int64_t>(f.payload.size()) : f.declared_size;
        w.ChunkDeclared(f.id.c_str(), static_cast<int32_t>(declared), f.payload);
        if (f.payload.size() & 1)
            w.Zeros(1);
        if (rec_lists && (i % 2 == 1 || i + 1 == frames.size()))
            w.EndList(rec);
    }
}

} // namespace

Bytes BuildAvi(const AviDesc& desc, AviLayout* layout)
{
    AviLayout local;
    AviLayout& L = layout ? *layout : local;
    // Cleared first, because the position lists are only appended to and a reused layout would
    // keep old entries.
    L = AviLayout();
    RiffWriter w;
    const size_t riff = w.BeginList("RIFF", "AVI ");
    const size_t hdrl = w.BeginList("LIST", "hdrl");
    w.Id("avih");
    // The body that follows is always 56 bytes, whatever avih_size declares.
    w.U32(desc.avih_size);
    L.main_header_pos = w.Pos();
    w.U32(40000);
    w.U32(0);
    w.U32(0);
    w.U32(0x10); // AVIF_HASINDEX
    w.U32(desc.total_frames);
    w.U32(0);
    w.U32(static_cast<uint32_t>(desc.streams.size()));
    w.U32(65536);
    w.U32(160);
    w.U32(120);
    w.Zeros(16);
    for (const StreamDesc& s : desc.streams) {
        const size_t strl = w.BeginList("LIST", "strl");
        w.Id("strh");
        w.U32(56);
        L.stream_header_pos.push_back(w.Pos());
        const Bytes sh = StreamHeader(s);
        w.Raw(sh.data(), sh.size());
        w.Chunk("strf", StreamFormat(s));
        for (const std::string& extra : s.extra_chunks)
            w.Chunk(extra.c_str(), Bytes(24, 0));
        w.EndList(strl);
    }
    if (desc.odml) {
        const size_t odml = w.BeginList("LIST", "odml");
        w.Id("dmlh");
        w.U32(248);
        L.dmlh_pos = w.Pos();
        w.U32(desc.total_frames);
        w.Zeros(244);
        w.EndList(odml);
    }
    w.EndList(hdrl);
    if (desc.junk_before_movi)
        w.Chunk("JUNK", Bytes(100, 0));
    if (desc.info_before_movi) {
        const size_t info = w.BeginList("LIST", "INFO");
        w.Chunk("ISFT", Bytes{'t', 'e', 's', 't', 0, 0});
        w.EndList(info);
    }
    if (!desc.chunk_before_movi.empty())
        w.Chunk(desc.chunk_before_movi.c_str(), Bytes(desc.chunk_before_movi_size, 'x'));
    const size_t movi = w.BeginList("LIST", "movi");
    // Position of the "movi" type itself, four bytes behind the size field; the idx1 offsets count
    // from here.
    L.movi_start = movi + 4;
    WriteFrames(w, desc.frames, desc.rec_lists, &L.frame_pos);
    w.EndList(movi);
    L.movi_end = w.Pos();
    if (desc.with_idx1) {
        L.idx1_pos = w.Pos();
        RiffWriter idx;
        // Only the frames of the first list are indexed; they come first in frame_pos, so index i
        // fits both lists. The first frame directly in movi gets offset 4, or 16 when a "rec "
        // list header comes before it.
        for (size_t i = 0; i < desc.frames.size(); ++i) {
            const FrameDesc& f = desc.frames[i];
            idx.Raw(f.id.data(), 4);
            // Each entry carries the key frame flag, whatever its payload holds.
            idx.U32(0x10);
            idx.U32(static_cast<uint32_t>(L.frame_pos[i] - L.movi_start));
            idx.U32(static_cast<uint32_t>(f.payload.size()));
        }
        w.Chunk("idx1", idx.bytes);
    }
    w.EndList(riff);
    if (!desc.avix_frames.empty()) {
        const size_t avix = w.BeginList("RIFF", "AVIX");
        const size_t movi2 = w.BeginList("LIST", "movi");
        // These positions are appended behind those of the first list.
        WriteFrames(w, desc.avix_frames, false, &L.frame_pos);
        w.EndList(movi2);
        w.EndList(avix);
    }
    return w.bytes;
}

namespace {

uint32_t Le32(const Bytes& b, size_t pos)
{
    return static_cast<uint32_t>(b.at(pos)) | static_cast<uint32_t>(b.at(pos + 1)) << 8 |
           static_cast<uint32_t>(b.at(pos + 2)) << 16 | static_cast<uint32_t>(b.at(pos + 3)) << 24;
}

// False when fewer than four bytes are left, so callers need no bounds check of their own.
bool IdAt(const Bytes& b, size_t pos, const char* id)
{
    return pos + 4 <= b.size() && std::memcmp(&b[pos], id, 4) == 0;
}

struct SourceFrame
{
    std::string id;
    Bytes payload;
    // Stays true for a frame without a matching idx1 entry.
    bool key = true;
};

struct Source
{
    Bytes hdrl_children;               // the children of hdrl, super indexes and their JUNK left out
    // Each end also marks where the next stream's range begins. The first range therefore starts
    // with whatever precedes the first stream list, such as avih.
    std::vector<size_t> strl_ends;     // where each stream list ends inside hdrl_children
    std::vector<std::string> stream_ids; // dwChunkId per stream list
    Bytes between;                     // top-level chunks between hdrl and movi
    std::vector<SourceFrame> frames;
};

// Splits a single-part file into the pieces BuildPartsWriter puts together again. The chunk sizes
// in it must be the real ones, since they alone lead from chunk to chunk. Throws when no movi list
// is found.
Source ReadSource(const Bytes& b)
{
    Source src;
    // Starts behind the RIFF header, at its first child.
    size_t pos = 12;
    size_t idx1 = 0;
    size_t movi = 0;
    size_t movi_end = 0;
    while (pos + 8 <= b.size()) {
        const uint32_t size = Le32(b, pos + 4);
        // Chunks start at even distances: a size of 5 at position 12 leads to 26, not 25.
        const size_t end = pos + 8 + size + (size & 1);
        if (IdAt(b, pos, "LIST") && IdAt(b, pos + 8, "hdrl")) {
            size_t c = pos + 12;
            while (c + 8 <= pos + 8 + size) {
                const uint32_t cs = Le32(b, c + 4);
                const size_t ce = c + 8 + cs + (cs & 1);
                if (IdAt(b, c, "LIST") && IdAt(b, c + 8, "strl")) {
                    // The stream list is copied child by child, without its index and JUNK, and
                    // EndList then works out its new size.
                    RiffWriter w;
                    const size_t list = w.BeginList("LIST", "strl");
                    size_t g = c + 12;
                    std::string type;
                    while (g + 8 <= c + 8 + cs) {
                        const uint32_t gs = Le32(b, g + 4);
                        const size_t ge = g + 8 + gs + (gs & 1);
                        if (IdAt(b, g, "strh"))
                            type.assign(reinterpret_cast<const char*>(&b[g + 8]), 4);
                        if (!IdAt(b, g, "JUNK") && !IdAt(b, g, "indx"))
                            w.Raw(&b[g], ge - g);
                        g = ge;
                    }
                    // Room for the super index, filled in when the parts are known.
                    w.EndList(list);
                    src.hdrl_children.insert(src.hdrl_children.end(), w.bytes.begin(), w.bytes.end());
                    src.strl_ends.push_back(src.hdrl_children.size());
                    const size_t n = src.stream_ids.size();
                    // The stream's number in two digits plus its kind: a first video stream
                    // becomes "00dc", a second audio stream "01wb".
                    std::string id = std::string(1, static_cast<char>('0' + n / 10)) +
                                     static_cast<char>('0' + n % 10) + (type == "auds" ? "wb" : "dc");
                    src.stream_ids.push_back(id);
                } else {
                    src.hdrl_children.insert(src.hdrl_children.end(), b.begin() + static_cast<long>(c),
                                             b.begin() + static_cast<long>(ce));
                }
                c = ce;
            }
        } else if (IdAt(b, pos, "LIST") && IdAt(b, pos + 8, "movi")) {
            // Points at the "movi" type, so that f - movi below is measured as in the idx1
            // entries.
            movi = pos + 8;
            movi_end = pos + 8 + size;
        } else if (IdAt(b, pos, "idx1")) {
            // Noted only; the entries are read once the place of movi is known.
            idx1 = pos;
        } else if (movi == 0) {
            src.between.insert(src.between.end(), b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(end));
        }
        pos = end;
    }
    if (movi == 0)
        throw std::runtime_error("no movi list");
    std::vector<std::pair<size_t, bool>> keys; // idx1 offset -> key flag
    if (idx1 != 0) {
        // An entry has 16 bytes: id, flags at 4, offset at 8 and size at 12.
        const uint32_t n = Le32(b, idx1 + 4) / 16;
        for (uint32_t i = 0; i < n; ++i)
            keys.emplace_back(Le32(b, idx1 + 8 + 16 * i + 8), (Le32(b, idx1 + 8 + 16 * i + 4) & 0x10) != 0);
    }
    size_t f = movi + 4;
    size_t k = 0;
    while (f + 8 <= movi_end) {
        const uint32_t fs = Le32(b, f + 4);
        const std::string id(reinterpret_cast<const char*>(&b[f]), 4);
        // Only ids starting with two digits are frames. Other chunks, lists included, are stepped
        // over whole.
        if (id[0] >= '0' && id[0] <= '9' && id[1] >= '0' && id[1] <= '9') {
            SourceFrame fr;
            fr.id = id;
            fr.payload.assign(b.begin() + static_cast<long>(f + 8), b.begin() + static_cast<long>(f + 8 + fs));
            // A single pass is enough because k only moves forward; this needs idx1 entries in
            // ascending order of offset.
            while (k < keys.size() && keys[k].first < f - movi)
                ++k;
            if (k < keys.size() && keys[k].first == f - movi)
                fr.key = keys[k].second;
            src.frames.push_back(fr);
        }
        f += 8 + fs + (fs & 1);
    }
    return src;
}

// Room reserved per stream; more indexed parts than this make BuildPartsWriter throw.
constexpr size_t kSuperEntries = 8;

} // namespace

namespace {
RiffWriter BuildPartsWriter(const Bytes& single, const PartsDesc& desc, PartsLayout* layout);
}

Bytes BuildParts(const Bytes& single, const PartsDesc& desc, PartsLayout* layout)
{
    // The returned bytes have no room for holes, so positions behind one would not fit them.
    if (desc.junk_per_part > 0)
        throw std::runtime_error("a file with holes is written by WriteSparseParts");
    return BuildPartsWriter(single, desc, layout).bytes;
}

void WriteSparseParts(const std::string& path, const Bytes& single, const PartsDesc& desc, PartsLayout* layout)
{
    BuildPartsWriter(single, desc, layout).WriteSparse(path);
}

namespace {
RiffWriter BuildPartsWriter(const Bytes& single, const PartsDesc& desc, PartsLayout* layout)
{
    PartsLayout local;
    PartsLayout& L = layout ? *layout : local;
    L = PartsLayout();
    const Source src = ReadSource(single);
    const size_t streams = src.stream_ids.size();

    // Frames per part.
    std::vector<std::pair<size_t, size_t>> parts; // first frame, end
    size_t first = 0;
    // The last count listed takes all remaining frames, whatever its number: 10 frames with counts
    // 4, 3 and 1 give 0-4, 4-7 and 7-10, ends excluded. With 6, 6 and 6 the frames run out after
    // two parts. No counts at all give one part with everything.
    for (size_t i = 0; i < desc.frames_per_part.size() && first < src.frames.size(); ++i) {
        const bool last = i + 1 == desc.frames_per_part.size();
        const size_t end = last ? src.frames.size() : std::min(src.frames.size(), first + desc.frames_per_part[i]);
        parts.emplace_back(first, end);
        first = end;
    }
    if (parts.empty())
        parts.emplace_back(0, src.frames.size());
    const bool cut = desc.cut_off != CutOff::None;
    const uint32_t cut_value = desc.cut_off == CutOff::Zero ? 0u : 0xFFFFFFFFu;

    // One index chunk as the super index has to list it: its place, its size with the 8-byte
    // header, and its number of frames.
    struct IxRef
    {
        size_t pos;
        uint32_t size;
        uint32_t count;
    };
    std::vector<std::vector<IxRef>> ix(streams);
    std::vector<size_t> super_pos(streams, 0);

    RiffWriter w;
    // Writes the header list and the chunks that stood before movi. A stream gets an index chunk
    // or JUNK of the same size, so the layout is the same with and without a super index.
    auto write_header = [&](bool with_super) {
        const size_t hdrl = w.BeginList("LIST", "hdrl");
        size_t from = 0;
        for (size_t s = 0; s < streams; ++s) {
            const size_t end = src.strl_ends[s];
            // The stream list, then its super index inside it.
            const size_t list_start = w.Pos();
            w.Raw(&src.hdrl_children[from], end - from);
            size_t strl_size_pos = list_start;
            // The copied range may begin with other header chunks, so the stream list has to be
            // searched for.
            while (!IdAt(w.bytes, strl_size_pos, "LIST") || !IdAt(w.bytes, strl_size_pos + 8, "strl"))
                strl_size_pos += 1; // the stream list within what was copied
            w.Id(with_super ? "indx" : "JUNK");
            // 24 bytes of fixed fields and 8 entries of 16 make 152.
            w.U32(24 + 16 * kSuperEntries);
            if (with_super)
                super_pos[s] = w.Pos() - 8;
            w.U16(4);
            w.bytes.push_back(0);
            w.bytes.push_back(0);
            w.U32(0); // entries in use, filled in at the end
            w.Raw(src.stream_ids[s].data(), 4);
            w.Zeros(12 + 16 * kSuperEntries);
            // The copied list already had a size; it is worked out again to take in the chunk just
            // added. The size field is 4 bytes behind "LIST".
            w.EndList(strl_size_pos + 4);
            from = end;
        }
        // Header chunks behind the last stream list, such as an odml list.
        w.Raw(src.hdrl_children.data() + from, src.hdrl_children.size() - from);
        w.EndList(hdrl);
        w.Raw(src.between.data(), src.between.size());
    };
    auto write_frames = [&](size_t a, size_t b) {
        for (size_t i = a; i < b; ++i) {
            // The hole goes before the middle frame: in a part with frames 4 to 7 it precedes
            // frame 6. A part without frames gets none.
            if (desc.junk_per_part > 0 && i == a + (b - a) / 2) {
                w.Id("JUNK");
                w.U32(desc.junk_per_part);
                w.Hole(desc.junk_per_part + (desc.junk_per_part & 1));
            }
            // Parts are written in order, so entry i belongs to source frame i across all parts.
            // Both index writers rely on this and must run after the frames.
            L.frame_pos.push_back(w.Pos());
            w.Chunk(src.frames[i].id.c_str(), src.frames[i].payload);
        }
    };
    // Writes one index chunk per stream, with 8 bytes for each of its frames. A frame belongs to a
    // stream by the first two characters of its id.
    auto write_ix = [&](size_t a, size_t b, size_t movi) {
        for (size_t s = 0; s < streams; ++s) {
            std::vector<size_t> mine;
            for (size_t i = a; i < b; ++i)
                if (src.frames[i].id.compare(0, 2, src.stream_ids[s], 0, 2) == 0)
                    mine.push_back(i);
            const size_t at = w.Pos();
            const std::string id = "ix" + src.stream_ids[s].substr(0, 2);
            w.Id(id.c_str());
            w.U32(static_cast<uint32_t>(24 + 8 * mine.size()));
            w.U16(2);
            w.bytes.push_back(0);
            w.bytes.push_back(1);
            w.U32(static_cast<uint32_t>(mine.size()));
            w.Raw(src.stream_ids[s].data(), 4);
            w.U32(static_cast<uint32_t>(movi));
            w.U32(static_cast<uint32_t>(static_cast<uint64_t>(movi) >> 32));
            w.U32(0);
            for (size_t i : mine) {
                // Offsets lead to the payload, past the 8-byte chunk header: a frame 4 bytes
                // behind movi gets 12. The top bit of the size marks a frame that is no key frame,
                // so 100 bytes become 0x80000064.
                w.U32(static_cast<uint32_t>(L.frame_pos[i] + 8 - movi));
                w.U32(static_cast<uint32_t>(src.frames[i].payload.size()) | (src.frames[i].key ? 0 : 0x80000000u));
            }
            ix[s].push_back({at, static_cast<uint32_t>(w.Pos() - at), static_cast<uint32_t>(mine.size())});
            L.index_chunks.emplace_back(at, w.Pos());
        }
    };
    auto write_idx1 = [&](size_t a, size_t b, size_t movi) {
        // Joined parts each have an idx1; the layout keeps the position of the first.
        L.idx1_pos = L.idx1_pos ? L.idx1_pos : w.Pos();
        RiffWriter idx;
        for (size_t i = a; i < b; ++i) {
            idx.Raw(src.frames[i].id.data(), 4);
            idx.U32(src.frames[i].key ? 0x10 : 0);
            // Measured to the chunk header, unlike the entries of write_ix, and from this part's
            // own movi.
            idx.U32(static_cast<uint32_t>(L.frame_pos[i] - movi));
            idx.U32(static_cast<uint32_t>(src.frames[i].payload.size()));
        }
        w.Chunk("idx1", idx.bytes);
    };

    // Joined parts stand as separate recordings and get no super index. A single part that is cut
    // off has no index chunks for one to list.
    const bool super = desc.index_chunks && !desc.joined && !(cut && parts.size() == 1);
    for (size_t p = 0; p < parts.size(); ++p) {
        const bool last = p + 1 == parts.size();
        // The last part of a cut-off file gets no index, as if writing had ended before it.
        const bool stopped = cut && last;
        L.riff_pos.push_back(w.Pos());
        const bool whole_recording = p == 0 || desc.joined;
        const size_t riff = w.BeginList("RIFF", whole_recording ? "AVI " : "AVIX");
        if (whole_recording)
            write_header(super && p == 0);
        const size_t movi_list = w.BeginList("LIST", "movi");
        const size_t movi = movi_list + 4;
        L.movi_start.push_back(movi);
        write_frames(parts[p].first, parts[p].second);
        if (super && !stopped)
            write_ix(parts[p].first, parts[p].second, movi);
        w.EndList(movi_list);
        // Joined recordings each carry their own idx1. Otherwise only the first part can have one:
        // when asked for, or when it is the only part.
        if (!stopped && ((p == 0 && desc.idx1_between) || desc.joined || (p == 0 && last)))
            write_idx1(parts[p].first, parts[p].second, movi);
        if (desc.junk_between && !last)
            w.Chunk("JUNK", Bytes(100, 0));
        w.EndList(riff);
        L.header_fields.push_back(riff);
        L.header_fields.push_back(movi_list);
        // Has to follow both EndList calls, which would write the true sizes over these values.
        if (stopped) {
            w.SetU32(riff, cut_value);
            w.SetU32(movi_list, cut_value);
        }
    }

    // Super index entries: one per part that has index chunks.
    for (size_t s = 0; super && s < streams; ++s) {
        if (ix[s].size() > kSuperEntries)
            throw std::runtime_error("too many parts for the super index");
        L.super_index_pos.push_back(super_pos[s]);
        L.index_chunks.emplace_back(super_pos[s], super_pos[s] + 8 + 24 + 16 * kSuperEntries);
        // The count lies 12 bytes into the chunk and the entries start at 32, behind the header
        // and the 24 bytes of fixed fields. An entry is a 64-bit position in two halves, then size
        // and frame count.
        w.SetU32(super_pos[s] + 12, static_cast<uint32_t>(ix[s].size()));
        for (size_t k = 0; k < ix[s].size(); ++k) {
            const size_t e = super_pos[s] + 32 + 16 * k;
            w.SetU32(e, static_cast<uint32_t>(ix[s][k].pos));
            w.SetU32(e + 4, static_cast<uint32_t>(static_cast<uint64_t>(ix[s][k].pos) >> 32));
            w.SetU32(e + 8, ix[s][k].size);
            w.SetU32(e + 12, ix[s][k].count);
        }
    }

    // The counts in the first header: avih, each strh and the dmlh, found by walking it.
    size_t pos = 24;
    const size_t hdrl_end = 20 + Le32(w.bytes, 16);
    std::vector<size_t> counts;
    while (pos + 8 <= hdrl_end) {
        const uint32_t size = Le32(w.bytes, pos + 4);
        if (IdAt(w.bytes, pos, "avih"))
            counts.push_back(pos + 8 + 16);
        if (IdAt(w.bytes, pos, "LIST")) {
            size_t c = pos + 12;
            while (c + 8 <= pos + 8 + size) {
                const uint32_t cs = Le32(w.bytes, c + 4);
                if (IdAt(w.bytes, c, "strh"))
                    counts.push_back(c + 8 + 32);
                if (IdAt(w.bytes, c, "dmlh"))
                    counts.push_back(c + 8);
                c += 8 + cs + (cs & 1);
            }
        }
        pos += 8 + size + (size & 1);
    }
    for (size_t c : counts) {
        L.header_fields.push_back(c);
        // With several parts the first header was complete before the cut and keeps its counts.
        if (cut && parts.size() == 1)
            w.SetU32(c, cut_value);
    }
    // The main header counts the video frames of the first part only.
    if (!counts.empty() && parts.size() > 1 && !desc.joined && !cut) {
        uint32_t video = 0;
        // The first stream is taken as the video stream: five "00dc" and five "01wb" frames in the
        // first part count as 5.
        for (size_t i = parts[0].first; i < parts[0].second; ++i)
            video += src.frames[i].id.compare(0, 2, src.stream_ids[0], 0, 2) == 0 ? 1 : 0;
        w.SetU32(counts[0], video);
    }
    return w;
}
} // namespace

Bytes Mpeg4Payload(size_t size, bool key, uint8_t fill)
{
    Bytes p(size, fill);
    // 00 00 01 B0 (visual object sequence) starts a key frame; 00 00 01 B6 with a
    // P-VOP coding type a delta frame. The engine looks at b3 & 0x06.
    const uint8_t key_head[] = {0x00, 0x00, 0x01, 0xB0, 0x01};
    const uint8_t delta_head[] = {0x00, 0x00, 0x01, 0xB6, 0x50};
    // The fourth byte gives 0 for 0xB0 & 0x06 and 6 for 0xB6 & 0x06, which tells the two apart.
    const uint8_t* head = key ? key_head : delta_head;
    // A payload shorter than five bytes gets only the start of the head.
    for (size_t i = 0; i < 5 && i < size; ++i)
        p[i] = head[i];
    return p;
}

Bytes AudioPayload(size_t size, uint8_t fill)
{
    return Bytes(size, fill);
}

// Makes n video frames, each followed by an audio frame. With an audio_size of 0 the audio stream
// is still declared but has no frames. key_interval must not be 0.
AviDesc TypicalAvi(int n, int key_interval, size_t video_size, size_t audio_size)
{
    AviDesc d;
    StreamDesc video;
    StreamDesc audio;
    audio.fcc_type = "auds";
    // The explicit length keeps the four zero bytes; without it the string would be empty, and
    // StreamHeader reads four characters.
    audio.handler = std::string("\0\0\0\0", 4);
    audio.rate = 44100;
    d.streams = {video, audio};
    d.total_frames = static_cast<uint32_t>(n);
    for (int i = 0; i < n; ++i) {
        FrameDesc v;
        v.id = "00dc";
        // Sizes cycle through video_size, +1 and +2, so both odd and even payloads occur and some
        // need a pad byte. Frame 0 is always a key frame.
        v.payload = Mpeg4Payload(video_size + (i % 3), i % key_interval == 0, static_cast<uint8_t>(i));
        d.frames.push_back(v);
        if (audio_size > 0) {
            FrameDesc a;
            a.id = "01wb";
            a.payload = AudioPayload(audio_size, static_cast<uint8_t>(i + 7));
            d.frames.push_back(a);
        }
    }
    return d;
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives the same empty result as an empty file.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t U32At(const Bytes& bytes, size_t pos)
{
    return static_cast<uint32_t>(bytes.at(pos)) | static_cast<uint32_t>(bytes.at(pos + 1)) << 8 |
           static_cast<uint32_t>(bytes.at(pos + 2)) << 16 | static_cast<uint32_t>(bytes.at(pos + 3)) << 24;
}

} // namespace avitest

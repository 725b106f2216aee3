// OpenDML output: a cut result that may outgrow one RIFF part is written as
// a RIFF AVI part followed by RIFF AVIX parts of about odml_part_size bytes,
// each part's movi list ending in one standard index ("ix##") per stream; the
// first part keeps an idx1 for its own frames, and every stream list of the
// header gets a super index ("indx") that points at its standard indexes.
#include "KorvaneCore.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <wx/intl.h>

#include "ByteOrder.h"
#include "FileIo.h"
#include "Riff.h"

namespace {

// Entries reserved in each super index: with parts of 1 GiB, 256 GiB.
constexpr size_t kMaxParts = 256;
// A part must stay well inside what its 32-bit RIFF size can hold.
constexpr uint64_t kMaxPartBytes = 0xFFFFFFFFull - 16 * 1024 * 1024;
// Inputs that long may produce a result past 4 GiB whatever their headers say.
constexpr uint64_t kLongInput = 0xF0000000ull;
constexpr uint32_t kDmlhSize = 248; // what common writers reserve
constexpr uint32_t kStdIndexHead = 24;
constexpr uint32_t kSuperIndexHead = 24;

void PutU16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x & 0xFF));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void PutU32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& v, uint64_t x)
{
    for (int i = 0; i < 8; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutId(std::vector<uint8_t>& v, const void* id)
{
    const uint8_t* p = static_cast<const uint8_t*>(id);
    v.insert(v.end(), p, p + 4);
}
void SetU32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    put_u32le(v.data() + at, x);
}

// The input as the chunk reader sees it.
class InputSource : public ByteSource
{
public:
    explicit InputSource(KorvaneCore& core) : core_(core) {}
    long ReadAt(uint64_t pos, uint8_t* out, size_t n) const override { return core_.PeekInput(pos, out, n); }

private:
    KorvaneCore& core_;
};

// A walk over the children of [begin, end) of a header held in memory.
ChunkReader HeaderWalk(const MemorySource& h, size_t begin, size_t end)
{
    return ChunkReader(h, begin, end, ChunkReader::Pad::kOddSize);
}

// Where a header walk goes on behind the chunk it handed out last, its pad
// byte included where the parent holds it.
size_t Behind(const ChunkReader& walk)
{
    return static_cast<size_t>(walk.Pos());
}

// A list of this type whose type lies inside the chunk walked to `next`.
bool ListOf(const ChunkHead& c, size_t next, const FourCC& type)
{
    return c.id == FourCC("LIST") && next >= c.pos + 12 && c.type == type;
}

// The end of the header list ("LIST" "hdrl" behind the RIFF head) of a header
// held in memory, cut to what is held; 0 when it has none.
size_t HdrlEnd(const MemorySource& mem, size_t length)
{
    ChunkHead hdrl;
    ChunkReader(mem, 12, length).Next(hdrl);
    return hdrl.IsList("hdrl") ? static_cast<size_t>(std::min<uint64_t>(length, hdrl.end)) : 0;
}

} // namespace

uint64_t KorvaneCore::OdmlPlan(uint64_t header_end, uint64_t length, bool cut_out)
{
    odml_ = OdmlState();
    if (!keep_original || !cut_out || odml_part_size == 0 || length < odml_part_size || header_end < 24 ||
        header_end > kFrameBufferSize)
        return 0;
    std::vector<uint8_t> h(static_cast<size_t>(header_end));
    if (PeekInput(0, h.data(), h.size()) != static_cast<long>(h.size()))
        return 0;
    ApplyHeaderMends(h.data(), 0, h.size()); // as the result will have them

    // An OpenDML input (an extended header, super indexes, a continuation
    // part behind the first one), or one long enough to need it anyway.
    auto has = [&](const char* id) {
        return std::search(h.begin(), h.end(), id, id + 4) != h.end();
    };
    bool odml = length > kLongInput || has("dmlh") || has("indx");
    if (!odml) {
        ChunkHead first;
        ChunkHead behind;
        odml = HeadBehindFirstPart(InputSource(*this), length, first, behind) == ChunkReader::Step::kChunk &&
               behind.IsRiff("AVIX");
    }
    if (!odml)
        return 0;

    // The stream lists of the header, in order: stream k is the k-th.
    const MemorySource mem(h.data(), h.size());
    const size_t hdrl_end = HdrlEnd(mem, h.size());
    if (hdrl_end == 0)
        return 0;
    bool has_dmlh = false;
    ChunkReader walk = HeaderWalk(mem, 24, hdrl_end);
    for (ChunkHead c; walk.Next(c) == ChunkReader::Step::kChunk;) {
        const size_t next = Behind(walk);
        if (ListOf(c, next, "odml"))
            has_dmlh = true;
        if (!ListOf(c, next, "strl"))
            continue;
        OdmlState::Stream stream;
        const size_t k = odml_.streams.size();
        stream.id[0] = static_cast<uint8_t>('0' + (k / 10) % 10);
        stream.id[1] = static_cast<uint8_t>('0' + k % 10);
        stream.id[2] = 'd';
        stream.id[3] = 'c';
        ChunkReader children = HeaderWalk(mem, c.pos + 12, c.end);
        for (ChunkHead s; children.Next(s) == ChunkReader::Step::kChunk;) {
            if (s.id == FourCC("strh") && Behind(children) >= s.pos + 8 + 48) {
                if (FourCC("auds").Is(h.data() + s.Body())) {
                    stream.id[2] = 'w';
                    stream.id[3] = 'b';
                } else if (FourCC("iavs").Is(h.data() + s.Body())) {
                    stream.id[2] = '_';
                    stream.id[3] = '_';
                }
                stream.sample_size = get_u32le(h.data() + s.Body() + 44);
            }
        }
        odml_.streams.push_back(stream);
        if (odml_.streams.size() == 100)
            break; // two digits name a stream
    }
    if (odml_.streams.empty())
        return 0;

    odml_.max_parts = static_cast<size_t>(std::min<uint64_t>(kMaxParts, length / odml_part_size + 3));
    uint64_t reserve = 8; // the JUNK head
    for (size_t k = 0; k < odml_.streams.size(); ++k)
        reserve += 8 + kSuperIndexHead + 16 * static_cast<uint64_t>(odml_.max_parts);
    if (!has_dmlh)
        reserve += 12 + 8 + kDmlhSize;
    odml_.active = true;
    odml_.part_size = odml_part_size;
    OdmlState::Part first;
    first.riff_pos = 0;
    first.movi_pos = header_end - 4 + reserve;
    first.ix.resize(odml_.streams.size());
    odml_.parts.push_back(first);
    return reserve;
}

bool KorvaneCore::OdmlWrite(uint64_t at, const uint8_t* data, size_t n)
{
    if (range_writer_.Active())
        return WriteToOutput(at, data, n);
    if (!output_file->Seek(static_cast<wxFileOffset>(at))) {
        ReportFailure(Failure::kOutputSeek);
        return false;
    }
    if (output_file->Write(data, n) != n) {
        ReportFailure(Failure::kOutputWrite);
        return false;
    }
    return true;
}

void KorvaneCore::OdmlAddFrame(const uint8_t* id, uint64_t chunk_pos, uint32_t size, bool key)
{
    if (odml_keep_.active) {
        const bool numbered = id[0] >= '0' && id[0] <= '9' && id[1] >= '0' && id[1] <= '9';
        odml_keep_.frames.push_back({chunk_pos, size,
                                     static_cast<uint8_t>(numbered ? (id[0] - '0') * 10 + (id[1] - '0') : 255),
                                     key});
        return;
    }
    if (!odml_.active || id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9')
        return;
    const size_t s = static_cast<size_t>((id[0] - '0') * 10 + (id[1] - '0'));
    if (s >= odml_.streams.size())
        return; // no stream list describes it: no index can name it
    std::memcpy(odml_.streams[s].id, id, 4);
    odml_.entries.push_back({chunk_pos, size, static_cast<uint8_t>(s), key});
}

bool KorvaneCore::OdmlWriteIndexes(uint64_t at, OdmlState::Part& part, uint64_t& end)
{
    part.ix.assign(odml_.streams.size(), OdmlState::Ix());
    std::vector<uint8_t> chunk;
    for (size_t s = 0; s < odml_.streams.size(); ++s) {
        uint32_t count = 0;
        uint64_t bytes = 0;
        for (const OdmlState::Entry& e : odml_.entries) {
            if (e.stream == s) {
                ++count;
                bytes += e.size;
            }
        }
        if (count == 0)
            continue;
        const uint8_t* sid = odml_.streams[s].id;
        chunk.clear();
        const uint8_t ix_id[4] = {'i', 'x', sid[0], sid[1]};
        PutId(chunk, ix_id);
        PutU32(chunk, kStdIndexHead + 8 * count);
        PutU16(chunk, 2);     // longs per entry
        chunk.push_back(0);   // sub-type
        chunk.push_back(1);   // index of chunks
        PutU32(chunk, count); // entries in use
        PutId(chunk, sid);
        PutU64(chunk, part.movi_pos); // base offset
        PutU32(chunk, 0);
        for (const OdmlState::Entry& e : odml_.entries) {
            if (e.stream != s)
                continue;
            PutU32(chunk, static_cast<uint32_t>(e.pos + 8 - part.movi_pos));
            PutU32(chunk, (e.size & 0x7FFFFFFFu) | (e.key ? 0u : 0x80000000u));
        }
        if (!OdmlWrite(at, chunk.data(), chunk.size()))
            return false;
        const uint32_t sample = odml_.streams[s].sample_size;
        part.ix[s].pos = at;
        part.ix[s].size = static_cast<uint32_t>(chunk.size());
        part.ix[s].duration = sample != 0 ? static_cast<uint32_t>(bytes / sample) : count;
        at += chunk.size();
    }
    end = at;
    return true;
}

bool KorvaneCore::OdmlMakeRoom(uint64_t& frame_out, uint64_t chunk_bytes)
{
    OdmlState::Part& part = odml_.parts.back();
    const uint64_t n = odml_.entries.size() + 1;
    uint64_t end = frame_out + chunk_bytes + 32 * odml_.streams.size() + 8 * n;
    if (odml_.parts.size() == 1)
        end += 8 + pass_index.Bytes() + IndexEntryLayout::kSize;
    const uint64_t bytes = end - part.riff_pos;
    const bool room_for_part = odml_.parts.size() < odml_.max_parts && !odml_.entries.empty();
    if (bytes <= odml_.part_size || (!room_for_part && bytes <= kMaxPartBytes))
        return true;
    if (!room_for_part) {
        // No part left to open: the result ends with the frames before this one.
        output_full = true;
        MemoLogWriter(wxString::Format(_("Warning: The repaired file would pass 4 GiB: it ends with the "
                                         "frames before byte %llu.\n"),
                                       static_cast<unsigned long long>(in_pos - 8)),
                      false);
        return false;
    }

    // Close the part: its standard indexes end its movi list, the first part
    // also gets an idx1 for its own frames behind it.
    uint64_t at = frame_out + (frame_out & 1);
    if (!OdmlWriteIndexes(at, part, at))
        return false;
    part.movi_end = at;
    if (odml_.parts.size() == 1) {
        odml_.first_entries = pass_index.Entries();
        std::vector<uint8_t> idx1;
        PutId(idx1, "idx1");
        PutU32(idx1, static_cast<uint32_t>(pass_index.Bytes()));
        idx1.resize(8 + static_cast<size_t>(pass_index.Bytes()));
        for (uint64_t i = 0; i < odml_.first_entries; ++i) {
            if (!pass_index.Read(i, idx1.data() + 8 + i * IndexEntryLayout::kSize)) {
                ReportFailure(Failure::kOutputWrite);
                return false;
            }
        }
        if (!OdmlWrite(at, idx1.data(), idx1.size()))
            return false;
        at += idx1.size();
    }
    part.riff_end = at;

    // The next part's head; its sizes are written when the result is finished.
    uint8_t head[24];
    std::memcpy(head, "RIFF", 4);
    put_u32le(head + 4, 0);
    std::memcpy(head + 8, "AVIX", 4);
    std::memcpy(head + 12, "LIST", 4);
    put_u32le(head + 16, 0);
    std::memcpy(head + 20, "movi", 4);
    if (!OdmlWrite(at, head, sizeof head))
        return false;
    OdmlState::Part next;
    next.riff_pos = at;
    next.movi_pos = at + 20;
    odml_.parts.push_back(next);
    odml_.entries.clear();
    frame_out = at + sizeof head;
    return true;
}

bool KorvaneCore::OdmlWriteHeader()
{
    const uint64_t movi_list = odml_.parts[0].movi_pos - 8;
    std::vector<uint8_t> h(static_cast<size_t>(movi_list));
    if (!output_file->Seek(0) || output_file->Read(h.data(), h.size()) != h.size())
        return false;
    // The header list must lie whole inside what was read.
    const MemorySource mem(h.data(), h.size());
    ChunkHead hdrl;
    if (ChunkReader(mem, 12, h.size()).Next(hdrl) != ChunkReader::Step::kChunk || !hdrl.IsList("hdrl"))
        return false;
    const size_t hdrl_end = static_cast<size_t>(hdrl.end);

    std::vector<uint8_t> out(h.begin(), h.begin() + 24);
    size_t stream = 0;
    bool has_odml = false;
    ChunkReader walk = HeaderWalk(mem, 24, hdrl_end);
    while (walk.Pos() < hdrl_end) {
        ChunkHead c;
        if (walk.Next(c) != ChunkReader::Step::kChunk)
            return false;
        const size_t next = Behind(walk);
        const uint8_t* p = h.data() + c.pos;
        if (ListOf(c, next, "odml"))
            has_odml = true;
        if (ListOf(c, next, "strl")) {
            // The stream list without old super indexes or padding, then its new super index.
            const size_t start = out.size();
            out.insert(out.end(), p, p + 12);
            ChunkReader children = HeaderWalk(mem, c.pos + 12, c.end);
            while (children.Pos() < c.end) {
                ChunkHead s;
                if (children.Next(s) != ChunkReader::Step::kChunk)
                    return false;
                if (s.id != FourCC("indx") && s.id != FourCC("JUNK"))
                    out.insert(out.end(), h.begin() + static_cast<long>(s.pos),
                               h.begin() + static_cast<long>(Behind(children)));
            }
            if (out.size() & 1)
                out.push_back(0);
            if (stream < odml_.streams.size()) {
                std::vector<const OdmlState::Ix*> used;
                for (const OdmlState::Part& part : odml_.parts) {
                    if (stream < part.ix.size() && part.ix[stream].size > 0)
                        used.push_back(&part.ix[stream]);
                }
                PutId(out, "indx");
                PutU32(out, static_cast<uint32_t>(kSuperIndexHead + 16 * used.size()));
                PutU16(out, 4);   // longs per entry
                out.push_back(0); // sub-type
                out.push_back(0); // index of indexes
                PutU32(out, static_cast<uint32_t>(used.size()));
                PutId(out, odml_.streams[stream].id);
                PutU32(out, 0);
                PutU32(out, 0);
                PutU32(out, 0);
                for (const OdmlState::Ix* ix : used) {
                    PutU64(out, ix->pos);
                    PutU32(out, ix->size);
                    PutU32(out, ix->duration);
                }
            }
            ++stream;
            SetU32(out, start + 4, static_cast<uint32_t>(out.size() - start - 8));
        } else if (!id_is(p, "JUNK")) {
            out.insert(out.end(), p, static_cast<const uint8_t*>(h.data() + next));
        }
        if (out.size() & 1)
            out.push_back(0);
    }
    if (!has_odml) {
        // The extended header; the header pass writes the total frame count into it.
        PutId(out, "LIST");
        PutU32(out, 4 + 8 + kDmlhSize);
        PutId(out, "odml");
        PutId(out, "dmlh");
        PutU32(out, kDmlhSize);
        out.resize(out.size() + kDmlhSize, 0);
    }
    SetU32(out, 16, static_cast<uint32_t>(out.size() - 20));
    // Top-level chunks up to the movi list (an INFO list, say); padding goes.
    ChunkReader top = HeaderWalk(mem, hdrl_end, h.size());
    for (ChunkHead c; top.Next(c) == ChunkReader::Step::kChunk;) {
        if (c.id != FourCC("JUNK"))
            out.insert(out.end(), h.begin() + static_cast<long>(c.pos), h.begin() + static_cast<long>(Behind(top)));
        if (out.size() & 1)
            out.push_back(0);
    }
    if (out.size() != h.size()) {
        if (out.size() + 8 > h.size())
            return false;
        PutId(out, "JUNK");
        PutU32(out, static_cast<uint32_t>(h.size() - out.size() - 4));
        out.resize(h.size(), 0);
    }
    return output_file->Seek(0) && output_file->Write(out.data(), out.size()) == out.size();
}

bool KorvaneCore::OdmlFinish(std::vector<RiffChunk>& riffs)
{
    auto write_failed = [this]() {
        ReportFailure(Failure::kOutputWrite);
        CloseFiles(true);
        return false;
    };
    OdmlState::Part& last = odml_.parts.back();
    uint64_t end = out_pos + (out_pos & 1);
    if (!OdmlWriteIndexes(end, last, end)) {
        CloseFiles(true);
        return false;
    }
    last.movi_end = end;
    // The padding to the next 2048 bytes stays inside the last part.
    uint64_t pad = (2048 - end % 2048) % 2048;
    if (pad > 0 && pad < 8)
        pad += 2048;
    out_pos = end;
    if (pad > 0 && !WriteJunk(pad)) {
        CloseFiles(true);
        return false;
    }
    last.riff_end = end + pad;
    uint8_t word[4];
    auto write_u32 = [&](uint64_t at, uint32_t value) {
        put_u32le(word, value);
        return output_file->Seek(static_cast<wxFileOffset>(at)) && output_file->Write(word, 4) == 4;
    };
    for (const OdmlState::Part& part : odml_.parts) {
        if (!write_u32(part.movi_pos - 4, static_cast<uint32_t>(part.movi_end - part.movi_pos)))
            return write_failed();
        riffs.push_back({part.riff_pos, part.riff_end});
    }
    if (!output_file->Flush() || !OdmlWriteHeader())
        return write_failed();
    out_pos = last.riff_end;

    // The main header counts the first part's video frames, the others all.
    keep_super_indexes = true;
    int32_t video = 0;
    uint8_t e[IndexEntryLayout::kSize];
    for (uint64_t i = 0; i < odml_.first_entries; ++i) {
        if (pass_index.Read(i, e) && e[0] == '0' + video_stream / 10 && e[1] == '0' + video_stream % 10)
            ++video;
    }
    first_part_video = video;
    return true;
}

// --- Without cut: the frames stay, their indexes are rebuilt around them ----

bool KorvaneCore::OdmlKeepChained(uint64_t length)
{
    ChunkHead first;
    ChunkHead behind;
    return HeadBehindFirstPart(InputSource(*this), length, first, behind, true) == ChunkReader::Step::kChunk &&
           first.id == FourCC("RIFF") && behind.IsRiff("AVIX");
}

void KorvaneCore::OdmlKeepIndexChunk(uint64_t pos, const uint8_t* id, int32_t size)
{
    if (!odml_keep_.active || size < 0 || id[2] < '0' || id[2] > '9' || id[3] < '0' || id[3] > '9')
        return;
    OdmlKeepState::OldIx ix;
    ix.pos = pos;
    ix.size = static_cast<uint32_t>(size);
    ix.stream = static_cast<uint8_t>((id[2] - '0') * 10 + (id[3] - '0'));
    ix.part = riff_parts.size();
    odml_keep_.old_ix.push_back(ix);
}

uint64_t KorvaneCore::OdmlKeepEntryEnd(size_t i) const
{
    const OdmlKeepState::Frame& f = odml_keep_.frames.at(i);
    const uint64_t end = f.pos + 8 + f.size;
    return end + (end & 1);
}

namespace {

constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;
// Room behind the last part for the padding the finish adds.
constexpr uint64_t kTailSlack = 2048 + 8;

struct KeepStream
{
    uint32_t sample_size = 0;
    uint64_t indx_pos = 0;   // its "indx" chunk in the header; 0: none
    uint32_t indx_size = 0;  // payload bytes
    uint32_t junk_bytes = 0; // a JUNK chunk right behind it in the same list, head included
    bool from_junk = false;  // no super index yet: padding kept for one
};

// Where the header can take the extended header ("LIST odml dmlh") that
// counts every video frame: padding of the header list a writer keeps for
// it. 0: the header has one, or no room.
uint64_t DmlhRoom(const std::vector<uint8_t>& h, uint32_t& payload)
{
    const MemorySource mem(h.data(), h.size());
    const size_t hdrl_end = HdrlEnd(mem, h.size());
    if (hdrl_end == 0)
        return 0;
    uint64_t room = 0;
    ChunkReader walk = HeaderWalk(mem, 24, hdrl_end);
    for (ChunkHead c; walk.Next(c) == ChunkReader::Step::kChunk;) {
        if (ListOf(c, Behind(walk), "odml"))
            return 0;
        if (room == 0 && c.id == FourCC("JUNK") && c.size >= 4 + 8 + 4) {
            room = c.pos;
            payload = c.size & ~1u;
        }
    }
    return room;
}

// The stream lists of a header held in memory, in order: stream k is the k-th.
std::vector<KeepStream> KeepStreams(const std::vector<uint8_t>& h)
{
    std::vector<KeepStream> out;
    const MemorySource mem(h.data(), h.size());
    const size_t hdrl_end = HdrlEnd(mem, h.size());
    if (hdrl_end == 0)
        return out;
    ChunkReader walk = HeaderWalk(mem, 24, hdrl_end);
    for (ChunkHead c; out.size() < 100 && walk.Next(c) == ChunkReader::Step::kChunk;) {
        if (!ListOf(c, Behind(walk), "strl"))
            continue;
        KeepStream k;
        size_t last_indx_end = 0;
        ChunkReader children = HeaderWalk(mem, c.pos + 12, c.end);
        for (ChunkHead child; children.Next(child) == ChunkReader::Step::kChunk;) {
            const size_t s = static_cast<size_t>(child.pos);
            const size_t snext = Behind(children);
            if (child.id == FourCC("strh") && snext >= s + 8 + 48)
                k.sample_size = get_u32le(h.data() + child.Body() + 44);
            if (child.id == FourCC("indx") && child.size >= kSuperIndexHead && (k.indx_pos == 0 || k.from_junk)) {
                k.indx_pos = s;
                k.indx_size = child.size;
                k.from_junk = false;
                k.junk_bytes = 0;
                last_indx_end = s + 8 + k.indx_size;
            } else if (child.id == FourCC("JUNK") && k.indx_pos == 0 && child.size >= kSuperIndexHead + 16) {
                // The room a writer keeps for a super index it writes at the
                // end (one stopped before then never did).
                k.indx_pos = s;
                k.indx_size = child.size & ~1u;
                k.from_junk = true;
            } else if (child.id == FourCC("JUNK") && last_indx_end != 0 && s == last_indx_end + (last_indx_end & 1) &&
                       k.junk_bytes == 0) {
                k.junk_bytes = static_cast<uint32_t>(snext - last_indx_end);
            }
        }
        out.push_back(k);
    }
    return out;
}

} // namespace

bool KorvaneCore::OdmlKeepNeeded()
{
    // Another recording joined behind the first keeps its own header and indexes.
    if (riff_parts.empty())
        return false;
    for (const RiffPart& r : riff_parts) {
        if (r.joined)
            return false;
    }
    // A file whose writer made no super index is read front to back, as before.
    std::vector<uint8_t> header(static_cast<size_t>(std::min<uint64_t>(movi_start, kFrameBufferSize)));
    if (header.size() < 24 || !PreadFully(fileno(input_file->fp()), 0, header.data(), header.size()))
        return false;
    bool any = false;
    for (const KeepStream& k : KeepStreams(header))
        any = any || (k.indx_pos != 0 && !k.from_junk);
    uint64_t listed = 0;
    return any && (!SuperIndexesSound(&listed) || listed != odml_keep_.frames.size());
}

bool KorvaneCore::OdmlKeepPlan(std::vector<RiffChunk>& riffs, std::vector<PartSize>& movi_sizes, uint64_t input_end)
{
    OdmlKeepState& k = odml_keep_;
    k.writes.clear();
    auto refuse = [this]() {
        MemoLogWriter(_("Error: ") + _("The repaired file would pass 4 GiB, which its sizes cannot describe; "
                                       "no result is written.\n"),
                      true);
        return false;
    };
    // One RIFF chunk cannot hold a file past 4 GiB.
    if (riff_parts.empty() || movi_sizes.size() != riff_parts.size() || riffs.size() != riff_parts.size() + 1)
        return refuse();
    if (!output_file->Flush())
        return false;
    const int fd = fileno(output_file->fp());
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    k.file_length = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), input_end);

    std::vector<uint8_t> header(static_cast<size_t>(std::min<uint64_t>(movi_start, kFrameBufferSize)));
    if (header.size() < 24 || !PreadFully(fd, 0, header.data(), header.size()))
        return false;
    const std::vector<KeepStream> streams = KeepStreams(header);

    // The parts: where their movi lists start and which frames they hold.
    struct Part
    {
        uint64_t riff;
        uint64_t movi;
        size_t first;
    };
    std::vector<Part> parts;
    parts.push_back({0, movi_start, 0});
    for (const RiffPart& r : riff_parts)
        parts.push_back({r.riff_pos, r.movi_pos, r.first_entry});
    const size_t frame_total = k.frames.size();
    auto part_end_entry = [&](size_t p) { return p + 1 < parts.size() ? parts[p + 1].first : frame_total; };
    for (size_t p = 0; p + 1 < parts.size(); ++p) {
        if (parts[p + 1].riff - parts[p].riff - 8 > kMaxOffset)
            return refuse();
    }

    // Frames never overlap what is written: index chunks only go where the
    // scan found index chunks (or padding) and behind the end of the file.
    auto overlaps_frame = [&](uint64_t from, uint64_t to) {
        auto it = std::lower_bound(k.frames.begin(), k.frames.end(), from,
                                   [](const OdmlKeepState::Frame& f, uint64_t at) { return f.pos + 8 + f.size <= at; });
        return it != k.frames.end() && it->pos < to;
    };

    // A chunk head the end cut short holds nothing: what is appended goes over
    // it, so that no reader takes its bytes and the first appended ones for a chunk.
    const uint64_t append_from =
        cut_off.head < k.file_length && k.file_length - cut_off.head < 8 && !overlaps_frame(cut_off.head, k.file_length)
            ? cut_off.head
            : k.file_length;
    uint64_t append_at = append_from + (append_from & 1);
    std::vector<uint8_t> appended;
    if (append_from & 1)
        appended.push_back(0);

    for (size_t s = 0; s < streams.size(); ++s) {
        const KeepStream& ks = streams[s];
        if (ks.indx_pos == 0)
            continue; // no super index to point at standard indexes: readers go front to back
        // One standard index per part, or more where a part's frames reach past
        // what 32-bit offsets from one base hold.
        struct Seg
        {
            uint64_t base;
            size_t first_part;
            size_t last_part;
            size_t first; // its first and last frame (of this stream) in the scan's order
            size_t last;
            size_t count;
        };
        std::vector<Seg> segs;
        for (size_t p = 0; p < parts.size(); ++p) {
            bool open = false;
            for (size_t i = parts[p].first; i < part_end_entry(p); ++i) {
                const OdmlKeepState::Frame& f = k.frames[i];
                if (f.stream != s)
                    continue;
                if (!open || f.pos + 8 + f.size - segs.back().base > kMaxOffset) {
                    segs.push_back({open ? f.pos : std::min<uint64_t>(parts[p].movi, f.pos), p, p, i, i, 0});
                    open = true;
                }
                segs.back().last = i;
                ++segs.back().count;
            }
        }
        const uint64_t room = ks.indx_size >= kSuperIndexHead ? (ks.indx_size - kSuperIndexHead) / 16 : 0;
        const uint64_t room_with_junk = (ks.indx_size + ks.junk_bytes - kSuperIndexHead) / 16;
        if (segs.size() > room_with_junk) {
            // Too few entries: neighbouring parts share one standard index
            // where their frames lie within the reach of one base.
            std::vector<Seg> merged;
            for (Seg& g : segs) {
                if (!merged.empty()) {
                    const OdmlKeepState::Frame& f = k.frames[g.last];
                    if (f.pos + 8 + f.size - merged.back().base <= kMaxOffset) {
                        merged.back().last = g.last;
                        merged.back().count += g.count;
                        merged.back().last_part = g.last_part;
                        continue;
                    }
                }
                merged.push_back(std::move(g));
            }
            segs = std::move(merged);
        }
        const bool use_junk = segs.size() > room;
        if (segs.size() > room_with_junk) {
            MemoLogWriter(wxString::Format(_("Warning: The super index of stream %d has room for %d of its %d "
                                             "standard indexes; it becomes padding, and players read the "
                                             "stream front to back.\n"),
                                           static_cast<int>(s), static_cast<int>(room_with_junk),
                                           static_cast<int>(segs.size())),
                          false);
            k.writes.push_back({ks.indx_pos, std::vector<uint8_t>{'J', 'U', 'N', 'K'}});
            continue;
        }

        const uint8_t sid[2] = {static_cast<uint8_t>('0' + s / 10), static_cast<uint8_t>('0' + s % 10)};
        uint8_t chunk_id[4] = {sid[0], sid[1], 'd', 'c'};
        struct Entry
        {
            uint64_t pos;
            uint32_t size;
            uint32_t duration;
        };
        std::vector<Entry> entries;
        for (const Seg& g : segs) {
            std::vector<uint8_t> chunk;
            chunk.reserve(kStdIndexHead + 8 + 8 * g.count);
            const uint8_t ix_id[4] = {'i', 'x', sid[0], sid[1]};
            PutId(chunk, ix_id);
            PutU32(chunk, static_cast<uint32_t>(kStdIndexHead + 8 * g.count));
            PutU16(chunk, 2);   // longs per entry
            chunk.push_back(0); // sub-type
            chunk.push_back(1); // index of chunks
            PutU32(chunk, static_cast<uint32_t>(g.count));
            const size_t id_at = chunk.size();
            PutId(chunk, chunk_id);
            PutU64(chunk, g.base);
            PutU32(chunk, 0);
            uint64_t bytes = 0;
            for (size_t i = g.first; i <= g.last; ++i) {
                const OdmlKeepState::Frame& f = k.frames[i];
                if (f.stream != s)
                    continue;
                PutU32(chunk, static_cast<uint32_t>(f.pos + 8 - g.base));
                PutU32(chunk, (f.size & 0x7FFFFFFFu) | (f.key ? 0u : 0x80000000u));
                bytes += f.size;
            }
            if (g.count > 0) {
                // The frames' own id ("01wb", "00db"), as it stands in the file.
                uint8_t id[4];
                if (PreadFully(fd, k.frames[g.first].pos, id, 4))
                    std::memcpy(chunk.data() + id_at, id, 4);
                std::memcpy(chunk_id, chunk.data() + id_at, 4);
            }
            const uint32_t duration = ks.sample_size != 0 ? static_cast<uint32_t>(bytes / ks.sample_size)
                                                          : static_cast<uint32_t>(g.count);

            // Where an index of this stream stood in these parts and the new
            // one fits: there, the rest of the old chunk padding.
            OdmlKeepState::OldIx* spot = nullptr;
            for (OdmlKeepState::OldIx& old : k.old_ix) {
                const uint64_t span = 8 + static_cast<uint64_t>(old.size) + (old.size & 1);
                if (old.used || old.stream != s || old.part < g.first_part || old.part > g.last_part ||
                    span < chunk.size() || old.pos + span > k.file_length ||
                    overlaps_frame(old.pos, old.pos + span))
                    continue;
                spot = &old;
                break;
            }
            uint64_t at = 0;
            if (spot != nullptr) {
                spot->used = true;
                at = spot->pos;
                const uint64_t span = 8 + static_cast<uint64_t>(spot->size) + (spot->size & 1);
                const uint64_t rest = span - chunk.size();
                if (rest >= 8) {
                    std::vector<uint8_t> junk(static_cast<size_t>(rest), 0);
                    std::memcpy(junk.data(), "JUNK", 4);
                    put_u32le(junk.data() + 4, static_cast<uint32_t>(rest - 8));
                    chunk.insert(chunk.end(), junk.begin(), junk.end());
                } else if (rest > 0) {
                    // Too little for a chunk head: zeros inside the index chunk.
                    SetU32(chunk, 4, static_cast<uint32_t>(chunk.size() - 8 + rest));
                    chunk.resize(chunk.size() + static_cast<size_t>(rest), 0);
                }
                entries.push_back({at, static_cast<uint32_t>(span - (rest >= 8 ? rest : 0)), duration});
                k.writes.push_back({at, std::move(chunk)});
            } else {
                at = append_at;
                entries.push_back({at, static_cast<uint32_t>(chunk.size()), duration});
                appended.insert(appended.end(), chunk.begin(), chunk.end());
                append_at += chunk.size();
            }
        }
        // Old indexes of this stream that no entry names any more become padding.
        for (OdmlKeepState::OldIx& old : k.old_ix) {
            if (!old.used && old.stream == s && old.pos + 8 <= k.file_length && !overlaps_frame(old.pos, old.pos + 8)) {
                old.used = true;
                k.writes.push_back({old.pos, std::vector<uint8_t>{'J', 'U', 'N', 'K'}});
            }
        }

        // The super index, grown into the padding behind it when it must be.
        const uint32_t payload = use_junk ? ks.indx_size + ks.junk_bytes : ks.indx_size;
        std::vector<uint8_t> indx;
        PutId(indx, "indx");
        PutU32(indx, payload);
        PutU16(indx, 4);    // longs per entry
        indx.push_back(0);  // sub-type
        indx.push_back(0);  // index of indexes
        PutU32(indx, static_cast<uint32_t>(entries.size()));
        PutId(indx, chunk_id);
        PutU32(indx, 0);
        PutU32(indx, 0);
        PutU32(indx, 0);
        for (const Entry& e : entries) {
            PutU64(indx, e.pos);
            PutU32(indx, e.size);
            PutU32(indx, e.duration);
        }
        indx.resize(8 + payload, 0);
        k.writes.push_back({ks.indx_pos, std::move(indx)});
    }

    // The extended header, where the header kept room for it: the header
    // pass then counts every video frame in it.
    uint32_t dmlh_payload = 0;
    if (const uint64_t at = DmlhRoom(header, dmlh_payload)) {
        std::vector<uint8_t> odml;
        PutId(odml, "LIST");
        PutU32(odml, dmlh_payload);
        PutId(odml, "odml");
        PutId(odml, "dmlh");
        PutU32(odml, dmlh_payload - 12);
        odml.resize(8 + dmlh_payload, 0);
        k.writes.push_back({at, std::move(odml)});
    }

    // The last part grows over what is appended, padded to 2048 bytes inside it.
    uint64_t end = append_from + appended.size();
    uint64_t pad = (2048 - end % 2048) % 2048;
    if (pad > 0 && pad < 8)
        pad += 2048;
    if (pad > 0) {
        const size_t at = appended.size();
        appended.resize(at + static_cast<size_t>(pad), 0);
        std::memcpy(appended.data() + at, "JUNK", 4);
        put_u32le(appended.data() + at + 4, static_cast<uint32_t>(pad - 8));
        end += pad;
    }
    const Part& last = parts.back();
    if (end - last.riff - 8 + kTailSlack > kMaxOffset)
        return refuse();
    riffs.back().end = end;
    movi_sizes.back().value = static_cast<uint32_t>(end - last.movi);
    if (!appended.empty())
        k.writes.insert(k.writes.begin(), {append_from, std::move(appended)});
    return true;
}

bool KorvaneCore::OdmlKeepWrite()
{
    OdmlKeepState& k = odml_keep_;
    if (!output_file->Flush()) {
        MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
        CloseFiles(true);
        return false;
    }
    const int fd = fileno(output_file->fp());
    const bool in_place = output_file == input_file;
    // In place, what is written over is kept first, so that a failure can
    // put the file back as it was.
    std::vector<OdmlKeepState::Write> undo;
    bool ok = true;
    for (const OdmlKeepState::Write& w : k.writes) {
        if (in_place && w.at < k.file_length) {
            OdmlKeepState::Write old{w.at, std::vector<uint8_t>(
                                               static_cast<size_t>(std::min<uint64_t>(w.bytes.size(), k.file_length - w.at)))};
            if (!PreadFully(fd, old.at, old.bytes.data(), old.bytes.size())) {
                ok = false;
                break;
            }
            undo.push_back(std::move(old));
        }
        if (!PwriteFully(fd, w.at, w.bytes.data(), w.bytes.size())) {
            ok = false;
            break;
        }
    }
    if (ok) {
        // What the plan held is not needed any more: a long file's frames take memory.
        k.frames = std::vector<OdmlKeepState::Frame>();
        k.old_ix = std::vector<OdmlKeepState::OldIx>();
        k.writes = std::vector<OdmlKeepState::Write>();
        return true;
    }
    const int error = errno;
    if (in_place) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            PwriteFully(fd, it->at, it->bytes.data(), it->bytes.size());
        if (::ftruncate(fd, static_cast<off_t>(k.file_length)) != 0) {
            // Reported below with the write error.
        }
    }
    MemoLogWriter(_("Error: ") + WithReason(_("Output file write error.\n"), error), true);
    CloseFiles(true);
    return false;
}

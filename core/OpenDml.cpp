// OpenDML output: a cut result that may outgrow one RIFF part is written as
// a RIFF AVI part followed by RIFF AVIX parts of about odml_part_size bytes,
// each part's movi list ending in one standard index ("ix##") per stream; the
// first part keeps an idx1 for its own frames, and every stream list of the
// header gets a super index ("indx") that points at its standard indexes.
#include "KorvaneCore.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <wx/intl.h>

#include "ByteOrder.h"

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

// A chunk of a header held in memory: [pos, pos + 8 + size) with its pad byte
// when that still lies inside `end`. False when it does not fit.
bool ChunkAt(const std::vector<uint8_t>& h, size_t pos, size_t end, size_t& next)
{
    if (pos + 8 > end || end > h.size())
        return false;
    const uint32_t size = get_u32le(h.data() + pos + 4);
    if (size > end - pos - 8)
        return false;
    next = pos + 8 + size;
    if ((size & 1) && next < end)
        ++next;
    return true;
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

    // An OpenDML input (an extended header, super indexes, a continuation
    // part behind the first one), or one long enough to need it anyway.
    auto has = [&](const char* id) {
        return std::search(h.begin(), h.end(), id, id + 4) != h.end();
    };
    bool odml = length > kLongInput || has("dmlh") || has("indx");
    if (!odml) {
        const uint64_t riff_end = 8 + static_cast<uint64_t>(get_u32le(h.data() + 4));
        uint8_t head[12];
        odml = riff_end + 12 <= length && PeekInput(riff_end, head, 12) == 12 && id_is(head, "RIFF") &&
               id_is(head + 8, "AVIX");
    }
    if (!odml)
        return 0;

    // The stream lists of the header, in order: stream k is the k-th.
    if (!id_is(h.data() + 12, "LIST") || !id_is(h.data() + 20, "hdrl"))
        return 0;
    const size_t hdrl_end = std::min<size_t>(h.size(), 20 + static_cast<size_t>(get_u32le(h.data() + 16)));
    bool has_dmlh = false;
    for (size_t c = 24, next = 0; ChunkAt(h, c, hdrl_end, next); c = next) {
        if (id_is(h.data() + c, "LIST") && next >= c + 12 && id_is(h.data() + c + 8, "odml"))
            has_dmlh = true;
        if (!id_is(h.data() + c, "LIST") || next < c + 12 || !id_is(h.data() + c + 8, "strl"))
            continue;
        OdmlState::Stream stream;
        const size_t k = odml_.streams.size();
        stream.id[0] = static_cast<uint8_t>('0' + (k / 10) % 10);
        stream.id[1] = static_cast<uint8_t>('0' + k % 10);
        stream.id[2] = 'd';
        stream.id[3] = 'c';
        const size_t strl_end = c + 8 + get_u32le(h.data() + c + 4);
        for (size_t s = c + 12, snext = 0; ChunkAt(h, s, strl_end, snext); s = snext) {
            if (id_is(h.data() + s, "strh") && snext >= s + 8 + 48) {
                if (id_is(h.data() + s + 8, "auds")) {
                    stream.id[2] = 'w';
                    stream.id[3] = 'b';
                }
                stream.sample_size = get_u32le(h.data() + s + 8 + 44);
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
        end += 8 + IndexBytes() + IndexEntryLayout::kSize;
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
        odml_.first_entries = IndexBytes() / IndexEntryLayout::kSize;
        std::vector<uint8_t> idx1;
        PutId(idx1, "idx1");
        PutU32(idx1, static_cast<uint32_t>(IndexBytes()));
        idx1.resize(8 + static_cast<size_t>(IndexBytes()));
        for (uint64_t i = 0; i < odml_.first_entries; ++i) {
            if (!ReadIndexEntry(i, idx1.data() + 8 + i * IndexEntryLayout::kSize)) {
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
    if (h.size() < 24 || !id_is(h.data() + 12, "LIST") || !id_is(h.data() + 20, "hdrl"))
        return false;
    const size_t hdrl_end = 20 + static_cast<size_t>(get_u32le(h.data() + 16));
    if (hdrl_end > h.size())
        return false;

    std::vector<uint8_t> out(h.begin(), h.begin() + 24);
    size_t stream = 0;
    bool has_odml = false;
    size_t next = 0;
    for (size_t c = 24; c < hdrl_end; c = next) {
        if (!ChunkAt(h, c, hdrl_end, next))
            return false;
        const uint8_t* p = h.data() + c;
        const bool list = id_is(p, "LIST") && next >= c + 12;
        if (list && id_is(p + 8, "odml"))
            has_odml = true;
        if (list && id_is(p + 8, "strl")) {
            // The stream list without old super indexes or padding, then its new super index.
            const size_t start = out.size();
            out.insert(out.end(), p, p + 12);
            const size_t strl_end = c + 8 + get_u32le(p + 4);
            size_t snext = 0;
            for (size_t s = c + 12; s < strl_end; s = snext) {
                if (!ChunkAt(h, s, strl_end, snext))
                    return false;
                if (!id_is(h.data() + s, "indx") && !id_is(h.data() + s, "JUNK"))
                    out.insert(out.end(), h.begin() + static_cast<long>(s), h.begin() + static_cast<long>(snext));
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
    for (size_t c = hdrl_end; c + 8 <= h.size(); c = next) {
        if (!ChunkAt(h, c, h.size(), next))
            break;
        if (!id_is(h.data() + c, "JUNK"))
            out.insert(out.end(), h.begin() + static_cast<long>(c), h.begin() + static_cast<long>(next));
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

bool KorvaneCore::OdmlFinish()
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
        if (!write_u32(part.riff_pos + 4, static_cast<uint32_t>(part.riff_end - part.riff_pos - 8)) ||
            !write_u32(part.movi_pos - 4, static_cast<uint32_t>(part.movi_end - part.movi_pos)))
            return write_failed();
    }
    if (!output_file->Flush() || !OdmlWriteHeader())
        return write_failed();
    out_pos = last.riff_end;

    // The main header counts the first part's video frames, the others all.
    keep_super_indexes = true;
    int32_t video = 0;
    uint8_t e[IndexEntryLayout::kSize];
    for (uint64_t i = 0; i < odml_.first_entries; ++i) {
        if (ReadIndexEntry(i, e) && e[0] == '0' + video_stream / 10 && e[1] == '0' + video_stream % 10)
            ++video;
    }
    first_part_video = video;
    return true;
}

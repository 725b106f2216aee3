#include "AviBuilder.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace avitest {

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

void RiffWriter::U32(uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    Raw(b, 4);
}

void RiffWriter::SetU32(size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(pos + i) = static_cast<uint8_t>(v >> (8 * i));
}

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
    SetU32(size_pos, static_cast<uint32_t>(Pos() - size_pos - 4));
}

void RiffWriter::Chunk(const char* id, const Bytes& data, bool pad)
{
    Id(id);
    U32(static_cast<uint32_t>(data.size()));
    Raw(data.data(), data.size());
    if (pad && (data.size() & 1))
        Zeros(1);
}

void RiffWriter::ChunkDeclared(const char* id, int32_t declared, const Bytes& data)
{
    Id(id);
    I32(declared);
    Raw(data.data(), data.size());
}

namespace {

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

void WriteFrames(RiffWriter& w, const std::vector<FrameDesc>& frames, bool rec_lists,
                 std::vector<size_t>* positions)
{
    size_t rec = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (rec_lists && i % 2 == 0)
            rec = w.BeginList("LIST", "rec ");
        const FrameDesc& f = frames[i];
        if (positions)
            positions->push_back(w.Pos());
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
    L = AviLayout();
    RiffWriter w;
    const size_t riff = w.BeginList("RIFF", "AVI ");
    const size_t hdrl = w.BeginList("LIST", "hdrl");
    w.Id("avih");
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
        w.Chunk(desc.chunk_before_movi.c_str(), Bytes(26, 'x'));
    const size_t movi = w.BeginList("LIST", "movi");
    L.movi_start = movi + 4;
    WriteFrames(w, desc.frames, desc.rec_lists, &L.frame_pos);
    w.EndList(movi);
    L.movi_end = w.Pos();
    if (desc.with_idx1) {
        L.idx1_pos = w.Pos();
        RiffWriter idx;
        for (size_t i = 0; i < desc.frames.size(); ++i) {
            const FrameDesc& f = desc.frames[i];
            idx.Raw(f.id.data(), 4);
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
        WriteFrames(w, desc.avix_frames, false, &L.frame_pos);
        w.EndList(movi2);
        w.EndList(avix);
    }
    return w.bytes;
}

Bytes Mpeg4Payload(size_t size, bool key, uint8_t fill)
{
    Bytes p(size, fill);
    // 00 00 01 B0 (visual object sequence) starts a key frame; 00 00 01 B6 with a
    // P-VOP coding type a delta frame. The engine looks at b3 & 0x06.
    const uint8_t key_head[] = {0x00, 0x00, 0x01, 0xB0, 0x01};
    const uint8_t delta_head[] = {0x00, 0x00, 0x01, 0xB6, 0x50};
    const uint8_t* head = key ? key_head : delta_head;
    for (size_t i = 0; i < 5 && i < size; ++i)
        p[i] = head[i];
    return p;
}

Bytes AudioPayload(size_t size, uint8_t fill)
{
    return Bytes(size, fill);
}

AviDesc TypicalAvi(int n, int key_interval, size_t video_size, size_t audio_size)
{
    AviDesc d;
    StreamDesc video;
    StreamDesc audio;
    audio.fcc_type = "auds";
    audio.handler = std::string("\0\0\0\0", 4);
    audio.rate = 44100;
    d.streams = {video, audio};
    d.total_frames = static_cast<uint32_t>(n);
    for (int i = 0; i < n; ++i) {
        FrameDesc v;
        v.id = "00dc";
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

// Byte order and chunk identifiers of RIFF/AVI files.
//
// Every number in an AVI file is little-endian whatever the host; identifiers
// (FOURCC) are four bytes compared as bytes and never converted as numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// True when the host stores the most significant byte first. Tested at every
// call: the answer is cheap and nothing needs caching.
inline bool is_bigendian()
{
    const uint8_t bytes[2] = {0x00, 0x01};
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return (value & 0xFF) != 0;
}

// The value with its bytes in reverse order.
template <typename T>
T endian_swap(T value)
{
    uint8_t in[sizeof(T)];
    uint8_t out[sizeof(T)];
    std::memcpy(in, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i)
        out[i] = in[sizeof(T) - 1 - i];
    T result;
    std::memcpy(&result, out, sizeof(T));
    return result;
}

// Converts between file order (little-endian) and host order; the conversion
// is its own inverse. Returns by value so that callers on any thread are safe.
template <typename T>
T make_littleendian(T value)
{
    return is_bigendian() ? endian_swap(value) : value;
}

// Reading and writing numbers at a byte position of a buffer.
inline uint32_t get_u32le(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return make_littleendian(v);
}

inline int32_t get_i32le(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return make_littleendian(v);
}

inline uint64_t get_u64le(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return make_littleendian(v);
}

inline void put_u32le(uint8_t* p, uint32_t v)
{
    v = make_littleendian(v);
    std::memcpy(p, &v, 4);
}

inline void put_i32le(uint8_t* p, int32_t v)
{
    v = make_littleendian(v);
    std::memcpy(p, &v, 4);
}

// A chunk identifier: four bytes, compared case-sensitively as bytes. As one
// word: the walks call this on every byte of a damaged stretch, and a call of
// memcmp that a checking build intercepts costs many times the compare.
inline bool id_is(const uint8_t* p, const char* id)
{
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, id, 4);
    return a == b;
}

// The 16-byte entry of an idx1 index.
struct IndexEntryLayout
{
    static constexpr size_t kSize = 16;
    static constexpr size_t kChunkId = 0;
    static constexpr size_t kFlags = 4;
    static constexpr size_t kOffset = 8;   // from the "movi" identifier
    static constexpr size_t kChunkSize = 12;
};

constexpr uint32_t kAviifKeyframe = 0x10;
constexpr uint32_t kAviifH264NonKey = 0x4000;
constexpr uint32_t kMatroskaSignature = 0xA3DF451A; // 1A 45 DF A3 read little-endian

// Frame chunk identifiers and codec tags, shared by the key-frame rules,
// the frame search and the frame copy.
#pragma once

#include <cstdint>

namespace frame_ids {

// A FOURCC as a number built byte by byte, so that the value is the same on
// every host and can drive a switch.
constexpr uint32_t Tag(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline uint32_t TagOf(const char* s)
{
    return Tag(s[0], s[1], s[2], s[3]);
}

inline bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// Stream number of a frame identifier whose first two bytes are digits.
inline int StreamOf(const uint8_t* id)
{
    return (id[0] - '0') * 10 + (id[1] - '0');
}

inline bool IsH264(const char* fourcc)
{
    const uint32_t t = TagOf(fourcc);
    return t == Tag('H', '2', '6', '4') || t == Tag('A', 'V', 'C', '1');
}

} // namespace frame_ids

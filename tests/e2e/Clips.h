// Source clips for the end-to-end tests, made by ffmpeg once and kept in the
// build folder, and ffprobe's packets with a checksum of each payload.
#pragma once

#include <string>
#include <vector>

#include "MediaTools.h"

namespace e2e {

struct ClipKind
{
    std::string name;
    media::ClipSpec recipe;
    std::vector<std::string> encoders; // all needed to make it
};

// MPEG-4 with MP3 and with PCM, MJPEG with PCM, H.264 with MP3, MPEG-4 video only.
const std::vector<ClipKind>& ClipKinds();
const ClipKind* FindClip(const std::string& name);

// Path of the clip, made on first use; "" (and *why) when it cannot be made.
std::string ClipPath(const ClipKind& clip, std::string* why);

struct Packet
{
    int stream = 0;
    long long pos = -1; // payload offset in the file
    long size = 0;
    bool key = false;
    std::string hash;
};
// With `by_index` ffmpeg fetches each packet where the index says (it otherwise
// reads an interleaved file front to back and uses the index only to seek).
std::vector<Packet> ProbePackets(const std::string& path, bool by_index);

// Lines ffmpeg's AVI demuxer printed: index trouble shows there, not in the
// decoders (whose complaints about damaged payloads kept on purpose are expected).
std::string DemuxerErrors(const std::string& decode_log);

} // namespace e2e

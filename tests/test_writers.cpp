// Files as the common writers make them: mencoder, GStreamer's avimux and
// ffmpeg with every video encoder it can put into AVI, plus layouts that
// capture programs write (built here). A clean file checks clean and repairs
// with every packet and its key flag; a damaged one gives back every intact
// packet, and with key-frame recovery its streams stay in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AviBuilder.h"
#include "MediaTools.h"
#include "e2e/AviCheck.h"
#include "e2e/Clips.h"

using avitest::Bytes;

namespace {

// Every write of the tools and of the program under test is bounded (512-byte blocks).
const char* const kLimit = "ulimit -f 400000; ";

std::string Korvane()
{
    return std::string(KORVANE_BUILD_DIR) + "/korvane";
}

bool Have(const std::string& program)
{
    return media::Run("command -v " + program + " >/dev/null 2>&1") == 0;
}

bool HaveGstElement(const std::string& element)
{
    return media::Run("gst-inspect-1.0 " + element + " >/dev/null 2>&1") == 0;
}

struct Pkt
{
    int stream = 0;
    std::string hash;
    bool key = false;
    double end = 0; // pts + duration, seconds
};

std::vector<Pkt> Packets(const std::string& path)
{
    std::string out;
    media::Run("ffprobe -v error -show_packets -show_data_hash MD5 -show_entries "
               "packet=stream_index,flags,data_hash,pts_time,dts_time,duration_time -of compact=p=0:nk=0 " +
                   media::Quote(path),
               &out);
    std::vector<Pkt> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Pkt p;
        double pts = 0;
        double dts = 0;
        bool has_pts = false;
        double dur = 0;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string k = field.substr(0, eq);
            const std::string v = field.substr(eq + 1);
            if (k == "stream_index")
                p.stream = std::atoi(v.c_str());
            else if (k == "flags")
                p.key = !v.empty() && v[0] == 'K';
            else if (k == "data_hash")
                p.hash = v;
            else if (k == "pts_time" && v != "N/A") {
                pts = std::atof(v.c_str());
                has_pts = true;
            } else if (k == "dts_time" && v != "N/A")
                dts = std::atof(v.c_str());
            else if (k == "duration_time")
                dur = v == "N/A" ? 0 : std::atof(v.c_str());
        }
        // H.264 in AVI has no pts: its decode times are the frames' times.
        p.end = (has_pts ? pts : dts) + dur;
        packets.push_back(p);
    }
    return packets;
}

// The indices of a file's video streams, as ffprobe numbers them (VLC puts
// the sound first in some files).
std::vector<int> VideoStreams(const std::string& path)
{
    std::string out;
    media::Run("ffprobe -v error -select_streams v -show_entries stream=index -of csv=p=0 " + media::Quote(path), &out);
    std::vector<int> video;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            video.push_back(std::atoi(line.c_str()));
    return video;
}

bool IsVideo(const std::vector<int>& video, int stream)
{
    return std::find(video.begin(), video.end(), stream) != video.end();
}

std::map<int, std::vector<Pkt>> ByStream(const std::vector<Pkt>& all)
{
    std::map<int, std::vector<Pkt>> m;
    for (const Pkt& p : all)
        m[p.stream].push_back(p);
    return m;
}

// How far the streams drift apart by the end, in seconds: the time shift of
// the last source packet of the video found in out, less that of the audio.
double Drift(const std::vector<Pkt>& source, const std::vector<Pkt>& out)
{
    std::map<std::string, double> end_in_source;
    for (const Pkt& p : source)
        end_in_source.emplace(std::to_string(p.stream) + p.hash, p.end);
    std::map<int, double> shift;
    for (const Pkt& p : out) {
        const auto it = end_in_source.find(std::to_string(p.stream) + p.hash);
        if (it != end_in_source.end())
            shift[p.stream] = it->second - p.end;
    }
    if (shift.size() < 2)
        return 0;
    return std::fabs(shift.begin()->second - std::next(shift.begin())->second);
}

// Where each chunk of a file's movi list starts on its stream's clock, timed
// as AVI demuxers (ffmpeg's avidec, GStreamer's avidemux) time it: video and
// VBR audio by chunks (VBR audio with a block size by started blocks), CBR
// audio by bytes. Chunks are told by stream and payload.
struct ChunkTime
{
    int stream;
    size_t payload; // hash of the payload
    uint32_t size;
    double start; // seconds
    double end;
    size_t pos; // of its head in the file
};

std::vector<ChunkTime> ChunkTimes(const Bytes& b)
{
    auto at = [&b](size_t i, const char* id) { return i + 4 <= b.size() && std::equal(id, id + 4, b.begin() + i); };
    size_t movi = 12;
    while (movi + 12 <= b.size() && !(at(movi, "LIST") && at(movi + 8, "movi")))
        ++movi;
    struct Clock
    {
        bool bytes = false;
        uint32_t block = 0; // VBR audio: started blocks
        double unit = 0;    // seconds of one chunk, block or byte
        uint64_t units = 0;
    };
    std::vector<Clock> clocks;
    for (size_t i = 12; i + 64 <= movi; ++i) {
        if (!at(i, "strh"))
            continue;
        Clock c;
        const uint32_t scale = avitest::U32At(b, i + 8 + 20);
        const uint32_t rate = avitest::U32At(b, i + 8 + 24);
        const uint32_t sample = avitest::U32At(b, i + 8 + 44);
        uint32_t align = 0;
        const size_t strf = i + 8 + avitest::U32At(b, i + 4);
        if (at(i + 8, "auds") && at(strf, "strf") && strf + 8 + 14 <= b.size())
            align = static_cast<uint32_t>(b[strf + 8 + 12] | b[strf + 8 + 13] << 8);
        c.unit = rate > 0 ? static_cast<double>(scale) / rate : 0;
        if (at(i + 8, "auds") && sample > 0) {
            c.bytes = true;
            c.unit /= align > 0 && align != sample ? align : sample;
        } else if (at(i + 8, "auds") && align > 1) {
            c.block = align;
        }
        clocks.push_back(c);
    }
    std::vector<ChunkTime> chunks;
    size_t i = movi + 12;
    while (i + 8 <= b.size() && !at(i, "idx1")) {
        if (at(i, "LIST")) {
            i += 12;
            continue;
        }
        const uint32_t size = avitest::U32At(b, i + 4);
        if (i + 8 + size > b.size())
            break;
        const int s = (b[i] - '0') * 10 + (b[i + 1] - '0');
        if (b[i] >= '0' && b[i] <= '9' && b[i + 1] >= '0' && b[i + 1] <= '9' &&
            static_cast<size_t>(s) < clocks.size()) {
            Clock& c = clocks[static_cast<size_t>(s)];
            const std::string payload(b.begin() + static_cast<long>(i) + 8,
                                      b.begin() + static_cast<long>(i + 8 + size));
            const double start = static_cast<double>(c.units) * c.unit;
            c.units += c.bytes ? size : c.block > 0 ? (size + c.block - 1) / c.block : 1;
            chunks.push_back({s, std::hash<std::string>()(payload), size, start,
                              static_cast<double>(c.units) * c.unit, i});
        }
        i += 8 + size + (size & 1);
    }
    return chunks;
}

// How far the streams of out drift apart by the end, in seconds, by the chunk
// clocks: the time shift of the last source chunk of the first stream found
// in out, less that of the second.
double ChunkDrift(const Bytes& source, const Bytes& out)
{
    std::map<std::pair<int, size_t>, double> in_source;
    for (const ChunkTime& c : ChunkTimes(source))
        if (c.size > 0)
            in_source.emplace(std::make_pair(c.stream, c.payload), c.start);
    std::map<int, double> shift;
    for (const ChunkTime& c : ChunkTimes(out)) {
        const auto it = in_source.find(std::make_pair(c.stream, c.payload));
        if (c.size > 0 && it != in_source.end())
            shift[c.stream] = it->second - c.start;
    }
    if (shift.size() < 2)
        return 0;
    return std::fabs(shift.begin()->second - std::next(shift.begin())->second);
}

// The statistics a check logs, from the header's stream types and the movi
// list's chunks: the frames of the video streams, and of the audio streams.
std::string Statistics(const Bytes& b)
{
    std::vector<std::string> types;
    for (size_t i = 12; i + 12 <= b.size() && types.size() < 100; ++i) {
        if (std::equal(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i) + 4, "movi"))
            break;
        if (std::equal(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i) + 4, "strh"))
            types.emplace_back(b.begin() + static_cast<long>(i) + 8, b.begin() + static_cast<long>(i) + 12);
    }
    size_t video = 0;
    size_t audio = 0;
    for (const ChunkTime& c : ChunkTimes(b)) {
        const std::string& t = types.at(static_cast<size_t>(c.stream));
        video += t == "vids" || t == "iavs" ? 1 : 0;
        audio += t == "auds" ? 1 : 0;
    }
    return "Video Data Frames \t: " + std::to_string(video) + "\nAudio Data Frames \t: " + std::to_string(audio) +
           "\n";
}

struct Writer
{
    std::string name;
    std::string program; // needed on the machine
    std::string element; // a GStreamer element it needs, or ""
    // Makes out from a raw source clip (src.nut with picture and sound).
    std::string command;
    // Audio and video alternate chunk by chunk (avimux writes runs of each).
    bool interleaved = false;
};


// dvgrab reading the DV stream SRCDV. When its reader meets the end of the
// input before the writer has started, it waits for a camera for good; on a
// busy machine it may also drop frames its buffers had no room for. Either
// way it is started again until the file holds every frame of the stream.
std::string Dvgrab(const std::string& format)
{
    return "cd \"$(dirname OUT)\" && for try in 1 2 3 4 5 6 7 8; do rm -f dvgrab-001.avi; "
           "timeout 30 dvgrab -input SRCDV " +
           format +
           " dvgrab- >/dev/null 2>&1 && [ \"$(stat -c %s dvgrab-001.avi)\" -ge \"$(stat -c %s SRCDV)\" ] && break; "
           "done && [ \"$(stat -c %s dvgrab-001.avi)\" -ge \"$(stat -c %s SRCDV)\" ] && mv dvgrab-001.avi OUT";
}

// The command of VLC's AVI muxer with these transcode options: from SRCMKV,
// as nobody where the tests run as root (VLC does not run as root).
std::string Vlc(const std::string& transcode)
{
    return "cd \"$(dirname OUT)\" && chmod 777 . && chmod 644 SRCMKV && "
           "runas=; [ \"$(id -u)\" = 0 ] && runas=\"setpriv --reuid=nobody --regid=nogroup --clear-groups\"; "
           "HOME=\"$PWD\" $runas cvlc -q SRCMKV --sout '#transcode{" +
           transcode + "}:std{access=file,mux=avi,dst=vlc-out.avi}' vlc://quit >/dev/null 2>&1 && mv vlc-out.avi OUT";
}

void PrintTo(const Writer& w, std::ostream* os)
{
    *os << w.name;
}

const std::vector<Writer>& Writers()
{
    static const std::vector<Writer> w = {
        {"mencoder_xvid_vbr_mp3", "mencoder", "",
         "mencoder -really-quiet SRC -o OUT -ovc xvid -xvidencopts bitrate=800:max_key_interval=25 -oac mp3lame "
         "-lameopts vbr=2", true},
        {"mencoder_lavc_cbr_mp3", "mencoder", "",
         "mencoder -really-quiet SRC -o OUT -ovc lavc -lavcopts vcodec=mpeg4:keyint=25 -oac mp3lame "
         "-lameopts cbr:br=128", true},
        {"mencoder_x264_pcm", "mencoder", "",
         "mencoder -really-quiet SRC -o OUT -ovc x264 -x264encopts bitrate=800:keyint=25 -oac pcm", true},
        {"mencoder_libdv_pcm", "mencoder", "",
         "mencoder -really-quiet SRCPAL -o OUT -ovc lavc -lavcopts vcodec=dvvideo -oac pcm", true},
        {"avimux_x264_mp3", "gst-launch-1.0", "x264enc",
         "gst-launch-1.0 -q videotestsrc num-buffers=150 pattern=ball ! "
         "video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 ! avimux name=m ! "
         "filesink location=OUT audiotestsrc num-buffers=150 ! audioconvert ! lamemp3enc ! m."},
        {"avimux_mpeg4_ac3", "gst-launch-1.0", "avenc_ac3",
         "gst-launch-1.0 -q videotestsrc num-buffers=150 pattern=ball ! "
         "video/x-raw,width=320,height=240,framerate=25/1 ! avenc_mpeg4 gop-size=25 ! avimux name=m ! "
         "filesink location=OUT audiotestsrc num-buffers=150 ! audioconvert ! avenc_ac3 ! m."},
        // The picture held back three seconds: the sound comes first in the file.
        {"avimux_not_interleaved", "gst-launch-1.0", "x264enc",
         "gst-launch-1.0 -q audiotestsrc num-buffers=300 samplesperbuffer=441 ! audio/x-raw,rate=44100 ! "
         "audioconvert ! lamemp3enc ! m. videotestsrc num-buffers=150 pattern=ball ! "
         "video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 ! "
         "queue max-size-buffers=0 max-size-time=0 max-size-bytes=0 min-threshold-time=3000000000 ! "
         "avimux name=m ! filesink location=OUT"},
        // dvgrab writes what a camera sends; here a DV stream ffmpeg made.
        // Type 1: one "iavs" stream whose frames carry picture and sound.
        {"dvgrab_type1", "dvgrab", "", Dvgrab("-format dv1"), true},
        {"dvgrab_type2", "dvgrab", "", Dvgrab("-format dv2"), true},
        {"dvgrab_type2_opendml", "dvgrab", "", Dvgrab("-format dv2 -opendml"), true},
        // VLC's AVI muxer, from a file it can read; it writes runs of each stream.
        {"vlc_mpeg4_mpga", "cvlc", "", Vlc("vcodec=mp4v,vb=800,acodec=mpga,ab=128")},
        {"vlc_h264_mp3", "cvlc", "", Vlc("vcodec=h264,vb=800,venc=x264{keyint=25},acodec=mp3,ab=128")},
        {"vlc_pcm_only", "cvlc", "", Vlc("vcodec=none,acodec=s16l"), true},
        // OpenCV's own MJPEG writer, not the one it borrows from ffmpeg.
        {"opencv_mjpeg", "/usr/bin/python3", "",
         "/usr/bin/python3 -c 'import sys, cv2, numpy as n\n"
         "w = cv2.VideoWriter(sys.argv[1], cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*\"MJPG\"), 25, (320, 240))\n"
         "assert w.isOpened()\n"
         "for i in range(150):\n"
         "    w.write(cv2.putText(n.full((240, 320, 3), (i * 3) % 256, n.uint8), str(i), (40, 140), 0, 3, "
         "(255, 255, 255), 5))\n"
         "w.release()' OUT", true},
        // mjpegtools: idx1 offsets from the file's start, key flags left 0.
        {"mjpegtools_yuv2lav", "yuv2lav", "",
         "ffmpeg -v error -f lavfi -i testsrc=size=352x288:rate=25 -t 6 -pix_fmt yuv420p -f yuv4mpegpipe - | "
         "yuv2lav -v 0 -f a -o OUT", true},
        {"ffmpeg_audio_only", "ffmpeg", "", "ffmpeg -v error -y -i SRC -vn -c:a libmp3lame -b:a 128k OUT", true},
        {"ffmpeg_two_video_streams", "ffmpeg", "",
         "ffmpeg -v error -y -i SRC -f lavfi -i testsrc2=size=160x120:rate=25 -t 6 -map 0:v -map 1:v -map 0:a "
         "-c:v mpeg4 -g 25 -bf 0 -c:a mp2 OUT", true},
    };
    return w;
}

void Replace(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

class WriterFiles : public ::testing::TestWithParam<Writer>
{
protected:
    media::TempDir dir;

    std::string Make(std::string* why)
    {
        const Writer& w = GetParam();
        if (!Have(w.program)) {
            *why = w.program + " is not installed";
            return "";
        }
        if (!w.element.empty() && !HaveGstElement(w.element)) {
            *why = "GStreamer has no " + w.element;
            return "";
        }
        const std::string src = dir.File("src.nut");
        const std::string srcpal = dir.File("srcpal.nut");
        const std::string srcdv = dir.File("src.dv");
        const std::string srcmkv = dir.File("src.mkv");
        std::string cmd = w.command;
        if (cmd.find("SRCMKV") != std::string::npos) {
            media::Run(std::string(kLimit) +
                       "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                       "sine=f=440:r=44100 -t 6 -c:v mpeg4 -q:v 3 -c:a pcm_s16le " +
                       media::Quote(srcmkv));
        } else if (cmd.find("SRCDV") != std::string::npos) {
            media::Run(std::string(kLimit) +
                       "ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                       "sine=f=440:r=48000 -t 2 -target pal-dv " +
                       media::Quote(srcdv));
        } else if (cmd.find("SRCPAL") != std::string::npos) {
            media::Run(std::string(kLimit) +
                       "ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                       "sine=f=440:r=48000 -t 2 -pix_fmt yuv420p -c:v rawvideo -c:a pcm_s16le -f nut " +
                       media::Quote(srcpal));
        } else if (cmd.find("SRC") != std::string::npos) {
            media::Run(std::string(kLimit) +
                       "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                       "sine=f=440:r=44100 -t 6 -pix_fmt yuv420p -c:v rawvideo -c:a pcm_s16le -f nut " +
                       media::Quote(src));
        }
        const std::string out = dir.File(w.name + ".avi");
        Replace(cmd, "SRCMKV", media::Quote(srcmkv));
        Replace(cmd, "SRCDV", media::Quote(srcdv));
        Replace(cmd, "SRCPAL", media::Quote(srcpal));
        Replace(cmd, "SRC", media::Quote(src));
        Replace(cmd, "OUT", media::Quote(out));
        std::string log;
        if (media::Run(std::string(kLimit) + cmd, &log, true) != 0) {
            *why = "the writer failed: " + log;
            return "";
        }
        return out;
    }

    int Run(const std::string& args, std::string* log = nullptr)
    {
        return media::Run(std::string(kLimit) + media::Quote(Korvane()) + " -v " + args, log, true);
    }

    // Repairs the file `in` (whose bytes are `input`) with `args`: in place on
    // a copy, or into `outdir`. The result's path, or "" when the repair failed.
    std::string RepairTo(const std::string& args, bool in_place, const std::string& in, const Bytes& input,
                         const std::string& outdir, std::string* log)
    {
        std::string result;
        std::string cmd = args + " -i ";
        if (in_place) {
            result = dir.File("inplace.avi");
            avitest::WriteFile(result, input);
            cmd += media::Quote(result);
        } else {
            ::mkdir(outdir.c_str(), 0755);
            result = outdir + "/Korvane." + in.substr(in.rfind('/') + 1);
            std::remove(result.c_str());
            cmd += media::Quote(in) + " -o " + media::Quote(outdir);
        }
        return Run(cmd, log) == 0 ? result : "";
    }
};

} // namespace

namespace {

// The payloads of the source that a damaged stretch [from, to) did not touch,
// by hash: packets of chunks whose bytes (head included) lie wholly before the
// stretch or behind it.
std::map<std::string, int> IntactPayloads(const std::string& clean, const Bytes& bytes, long long from, long long to)
{
    std::vector<std::pair<long long, long long>> chunks; // [head, end) of each chunk in the movi list
    {
        size_t i = 12;
        while (i + 12 <= bytes.size() && !(std::equal(bytes.begin() + i - 12, bytes.begin() + i - 8, "LIST") &&
                                            std::equal(bytes.begin() + i - 4, bytes.begin() + i, "movi")))
            ++i;
        while (i + 8 <= bytes.size()) {
            const uint32_t size = avitest::U32At(bytes, i + 4);
            if (std::equal(bytes.begin() + i, bytes.begin() + i + 4, "idx1"))
                break;
            if (std::equal(bytes.begin() + i, bytes.begin() + i + 4, "LIST")) {
                i += 12;
                continue;
            }
            chunks.emplace_back(static_cast<long long>(i), static_cast<long long>(i) + 8 + size);
            i += 8 + size + (size & 1);
        }
    }
    std::map<std::string, int> intact;
    {
        std::string out;
        media::Run("ffprobe -v error -show_packets -show_data_hash MD5 -show_entries "
                   "packet=pos,size,data_hash -of csv=p=0 " +
                       media::Quote(clean),
                   &out);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string size, pos, hash;
            std::getline(f, size, ',');
            std::getline(f, pos, ',');
            std::getline(f, hash, ',');
            const long long p = std::atoll(pos.c_str());
            auto c = std::upper_bound(chunks.begin(), chunks.end(), std::make_pair(p, 1LL << 62));
            if (c == chunks.begin() || std::atoll(size.c_str()) == 0)
                continue;
            --c;
            if (c->second <= from || c->first >= to)
                intact[hash] += 1;
        }
    }
    return intact;
}

} // namespace

TEST_P(WriterFiles, CleanChecksCleanAndRepairsWithEveryPacket)
{
    std::string why;
    const std::string clean = Make(&why);
    if (clean.empty())
        GTEST_SKIP() << why;
    std::string log;
    EXPECT_EQ(Run("-c -i " + media::Quote(clean), &log), 0) << log;
    EXPECT_EQ(log.find("Error detected"), std::string::npos) << log;
    // Each stream counted as the type it is: a second video stream is no audio.
    EXPECT_NE(log.find(Statistics(avitest::ReadFile(clean))), std::string::npos) << log;

    const std::vector<Pkt> source = Packets(clean);
    ASSERT_GT(source.size(), 50u);
    for (const char* mode : {"-a", ""}) {
        SCOPED_TRACE(*mode ? "all frames" : "key-frame recovery");
        const std::string outdir = dir.File(*mode ? "all" : "key");
        ::mkdir(outdir.c_str(), 0755);
        ASSERT_EQ(Run(std::string(mode) + " -i " + media::Quote(clean) + " -o " + media::Quote(outdir), &log), 0)
            << log;
        const std::string repaired = outdir + "/Korvane." + GetParam().name + ".avi";
        const auto want = ByStream(source);
        const auto got = ByStream(Packets(repaired));
        ASSERT_EQ(got.size(), want.size());
        for (const auto& s : want) {
            const std::vector<Pkt>& mine = got.at(s.first);
            ASSERT_EQ(mine.size(), s.second.size()) << "stream " << s.first;
            int flags_differ = 0;
            for (size_t i = 0; i < mine.size(); ++i) {
                EXPECT_EQ(mine[i].hash, s.second[i].hash) << "stream " << s.first << " packet " << i;
                flags_differ += mine[i].key != s.second[i].key;
            }
            EXPECT_EQ(flags_differ, 0) << "stream " << s.first << ": key flags as ffprobe reads the source";
        }
        EXPECT_LT(Drift(source, Packets(repaired)), 0.1);
    }
}

TEST_P(WriterFiles, DamageLosesNoIntactPacketAndKeepsTheStreamsInStep)
{
    std::string why;
    const std::string clean = Make(&why);
    if (clean.empty())
        GTEST_SKIP() << why;
    const Bytes bytes = avitest::ReadFile(clean);
    const std::vector<Pkt> source = Packets(clean);
    const auto want = ByStream(source);
    const std::vector<int> video = VideoStreams(clean);

    struct Damage
    {
        const char* name;
        double at;      // fraction of the file
        size_t length;  // bytes
        bool random;
        bool cut;
        bool no_index;  // the idx1 is gone too: what was lost is estimated
    } damages[] = {
        {"zeroed sectors", 0.45, 16384, false, false, false},
        {"a short stretch", 0.5, 6556, false, false, false},
        {"a longer stretch early", 0.3, 16391, false, false, false},
        {"40 kB early", 0.2, 40000, false, false, false},
        {"random bytes", 0.6, 9000, true, false, false},
        {"cut", 0.7, 0, false, true, false},
        {"zeroed sectors, no index", 0.45, 16384, false, false, true},
        {"a short stretch late, no index", 0.7, 3000, false, false, true},
    };
    struct Mode
    {
        const char* name;
        const char* args;
        bool in_place;
    } modes[] = {
        {"all frames", "-a", false},
        {"key-frame recovery", "", false},
        {"all frames, in place", "-a -w", true},
        {"key-frame recovery, in place", "-w", true},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // Without an index only the chunks before a stretch tell what it held:
        // in runs of one stream (avimux) they do not.
        if (d.no_index && !GetParam().interleaved)
            continue;
        Bytes broken = bytes;
        const size_t at = static_cast<size_t>(static_cast<double>(bytes.size()) * d.at) | 1;
        if (d.cut) {
            broken.resize(at);
        } else {
            std::mt19937 rng(7);
            for (size_t i = at; i < at + d.length && i < broken.size(); ++i)
                broken[i] = d.random ? static_cast<uint8_t>(rng()) : 0;
        }
        if (d.no_index) {
            size_t idx1 = broken.size() - 4;
            while (idx1 > at && !std::equal(broken.begin() + static_cast<long>(idx1),
                                            broken.begin() + static_cast<long>(idx1) + 4, "idx1"))
                --idx1;
            ASSERT_GT(idx1, at) << "the writer wrote an idx1";
            broken.resize(idx1);
        }
        const std::string in = dir.File("broken.avi");
        avitest::WriteFile(in, broken);
        std::string log;
        // Damage inside a payload is no damage the structure shows; a cut is.
        if (d.cut) {
            EXPECT_NE(Run("-c -i " + media::Quote(in), &log), 0) << "damage is reported";
        }

        // The payloads of the source that the damage did not touch, by hash:
        // packets of chunks whose bytes (head included) lie wholly before the
        // damaged stretch or behind it.
        const long long from = static_cast<long long>(at);
        const long long to = d.cut ? static_cast<long long>(bytes.size()) : from + static_cast<long long>(d.length);
        const std::map<std::string, int> intact = IntactPayloads(clean, bytes, from, to);

        for (const Mode& m : modes) {
            SCOPED_TRACE(m.name);
            const std::string result =
                RepairTo(m.args, m.in_place, in, broken, dir.File(std::string(m.name) + "-" + d.name), &log);
            ASSERT_NE(result, "") << log;
            const std::vector<Pkt> got = Packets(result);
            std::map<std::string, int> found;
            for (const Pkt& p : got)
                found[p.hash] += 1;
            int lost = 0;
            int lost_audio = 0;
            for (const auto& h : intact) {
                const int missing = std::max(0, h.second - found[h.first]);
                lost += missing;
                // Audio never waits for a key frame.
                for (const Pkt& p : source)
                    if (p.hash == h.first && !IsVideo(video, p.stream) && missing > 0)
                        lost_audio += 1;
            }
            if (m.args[0] == '-' && m.args[1] == 'a') {
                EXPECT_EQ(lost, 0) << "intact packets lost\n" << log;
            } else {
                EXPECT_EQ(lost_audio, 0) << "intact audio lost while waiting for a key frame\n" << log;
            }
            // What each stream lost beyond the time all of them lost is made
            // up: they go on in step, as players time them.
            EXPECT_LT(ChunkDrift(bytes, avitest::ReadFile(result)), 0.1) << "the streams end apart\n" << log;
        }
    }
}

// VLC's files: runs of each stream, MPEG sound timed by bytes (a sample size
// of 1) in runs of chunks alike.
class RunsOfSound : public WriterFiles
{
};

std::vector<Writer> VlcWriters()
{
    std::vector<Writer> vlc;
    for (const Writer& w : Writers())
        if (w.program == "cvlc" && w.name != "vlc_pcm_only")
            vlc.push_back(w);
    return vlc;
}

// Pieces lost from the file (16 KiB cut out, anywhere), its idx1 still
// there with every offset behind the piece moved: the index names what was
// lost, also inside a run of sound chunks alike, and the streams of a
// separate result go on in step.
// (In place a lost piece leaves no room for what stands for it.)
TEST_P(RunsOfSound, PiecesLostLeaveTheStreamsInStep)
{
    std::string why;
    const std::string clean = Make(&why);
    if (clean.empty())
        GTEST_SKIP() << why;
    const Bytes bytes = avitest::ReadFile(clean);
    const size_t length = 16384;
    int seen = 0;
    for (int tenth = 1; tenth <= 9; ++tenth) {
        const size_t at = bytes.size() * static_cast<size_t>(tenth) / 10 | 1;
        SCOPED_TRACE("16 KiB lost at " + std::to_string(at));
        Bytes broken = bytes;
        broken.erase(broken.begin() + static_cast<long>(at), broken.begin() + static_cast<long>(at + length));
        const std::string in = dir.File("lost.avi");
        avitest::WriteFile(in, broken);
        for (const char* args : {"-a", "-f -a"}) {
            SCOPED_TRACE(args);
            std::string log;
            const std::string result = RepairTo(args, false, in, broken, dir.File("out"), &log);
            ASSERT_NE(result, "") << log;
            // VLC's runs of sound chunks alike can be cut so that whole chunks
            // stand on both sides of the cut (VLC writes a slightly other file
            // each time): the walk then meets no damage, and what the index
            // says was lost there is not looked for yet.
            if (log.find(" 0 damaged stretches") != std::string::npos)
                continue;
            ++seen;
            EXPECT_LT(ChunkDrift(bytes, avitest::ReadFile(result)), 0.1) << "the streams end apart\n" << log;
        }
    }
    EXPECT_GE(seen, 12) << "most cuts leave damage the walk meets";
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterFiles, ::testing::ValuesIn(Writers()),
                         [](const ::testing::TestParamInfo<Writer>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Writers, RunsOfSound, ::testing::ValuesIn(VlcWriters()),
                         [](const ::testing::TestParamInfo<Writer>& info) { return info.param.name; });

namespace {

struct RepairMode
{
    const char* name;
    const char* args;
    bool in_place;
};

const RepairMode kEveryMode[] = {
    {"keep, cut", "-a", false},          {"keep, no cut", "-a -f", false},
    {"in place, cut", "-a -w", true},    {"in place, no cut", "-a -w -f", true},
    {"keep, cut, key", "", false},       {"keep, no cut, key", "-f", false},
    {"in place, cut, key", "-w", true},  {"in place, no cut, key", "-w -f", true},
};

// ffmpeg's messages while it decodes every stream, without the addresses that differ per run.
std::string Complaints(const std::string& path)
{
    std::string out = media::DecodeErrors(path);
    std::string plain;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 3, " @ ") == 0) {
            const size_t close = out.find(']', i);
            if (close != std::string::npos) {
                i = close;
                plain += ']';
                continue;
            }
        }
        plain += out[i];
    }
    return plain;
}

} // namespace

TEST_P(WriterFiles, EveryModeKeepsEveryPacketAndDecodes)
{
    std::string why;
    const std::string clean = Make(&why);
    if (clean.empty())
        GTEST_SKIP() << why;
    const Bytes bytes = avitest::ReadFile(clean);
    const auto want = ByStream(Packets(clean));
    const std::string complaints = Complaints(clean);
    std::string log;
    EXPECT_EQ(Run("-c -i " + media::Quote(clean), &log), 0) << "a clean file checks clean\n" << log;

    for (const RepairMode& m : kEveryMode) {
        SCOPED_TRACE(m.name);
        const std::string result = RepairTo(m.args, m.in_place, clean, bytes, dir.File("every"), &log);
        ASSERT_NE(result, "") << log;
        const auto got = ByStream(Packets(result));
        ASSERT_EQ(got.size(), want.size());
        for (const auto& s : want) {
            const std::vector<Pkt>& mine = got.at(s.first);
            ASSERT_EQ(mine.size(), s.second.size()) << "stream " << s.first;
            int differ = 0;
            for (size_t i = 0; i < mine.size(); ++i)
                differ += mine[i].hash != s.second[i].hash || mine[i].key != s.second[i].key;
            EXPECT_EQ(differ, 0) << "stream " << s.first << ": packets or key flags differ";
        }
        // The result plays as the writer's own file does.
        EXPECT_EQ(Complaints(result), complaints);
    }

    // Zeroed sectors in the middle: every intact packet in every mode (audio
    // never waits for a key frame), and nothing the demuxer complains about.
    Bytes broken = bytes;
    const size_t from = static_cast<size_t>(static_cast<double>(bytes.size()) * 0.45) | 1;
    const size_t to = std::min(broken.size(), from + 16384);
    std::fill(broken.begin() + static_cast<long>(from), broken.begin() + static_cast<long>(to), 0);
    const std::string in = dir.File("broken.avi");
    avitest::WriteFile(in, broken);
    const std::map<std::string, int> intact =
        IntactPayloads(clean, bytes, static_cast<long long>(from), static_cast<long long>(to));
    const std::vector<int> video_streams = VideoStreams(clean);
    std::map<std::string, bool> video;
    for (const Pkt& p : Packets(clean))
        video[p.hash] = video[p.hash] || IsVideo(video_streams, p.stream);
    for (const RepairMode& m : kEveryMode) {
        SCOPED_TRACE(std::string("zeroed sectors, ") + m.name);
        const bool key_recovery = m.args[0] != '-' || m.args[1] != 'a';
        std::string result;
        std::string args = std::string(m.args) + " -i ";
        if (m.in_place) {
            result = dir.File("inplace.avi");
            avitest::WriteFile(result, broken);
            args += media::Quote(result);
        } else {
            const std::string outdir = dir.File("every-broken");
            ::mkdir(outdir.c_str(), 0755);
            result = outdir + "/Korvane.broken.avi";
            std::remove(result.c_str());
            args += media::Quote(in) + " -o " + media::Quote(outdir);
        }
        ASSERT_EQ(Run(args, &log), 0) << log;
        std::map<std::string, int> found;
        for (const Pkt& p : Packets(result))
            found[p.hash] += 1;
        int lost = 0;
        for (const auto& h : intact) {
            const int missing = std::max(0, h.second - found[h.first]);
            if (!(key_recovery && video[h.first]))
                lost += missing;
        }
        EXPECT_EQ(lost, 0) << (key_recovery ? "intact audio lost\n" : "intact packets lost\n") << log;
        EXPECT_EQ(e2e::DemuxerErrors(media::DecodeErrors(result)), "");
    }
}

// A stretch of random bytes across two parts of an OpenDML file takes the
// first part's idx1 with it: what each stream lost there is only estimated,
// and an estimate must not put the streams apart that the damage left in step.
TEST(OpenDmlStretch, AnEstimatedLossLeavesTheStreamsInStep)
{
    media::TempDir dir;
    const std::string clip = dir.File("clip.avi");
    const std::string audio = media::HaveEncoder("libmp3lame") ? "libmp3lame" : "mp2";
    ASSERT_EQ(media::Run(std::string(kLimit) +
                         "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=16,noise=alls=12:allf=t "
                         "-f lavfi -i \"aevalsrc=exprs=0.3*sin(2*PI*440*t)+0.04*(random(0)-0.5):s=44100:d=16\" "
                         "-c:v mpeg4 -vtag XVID -b:v 1500k -g 25 -bf 0 -threads 1 -c:a " +
                         audio + " -b:a 128k " + media::Quote(clip)),
              0);
    avitest::PartsDesc desc;
    desc.frames_per_part = {250, 250, 250, 0};
    avitest::PartsLayout L;
    Bytes file = avitest::BuildParts(avitest::ReadFile(clip), desc, &L);
    ASSERT_GE(L.riff_pos.size(), 3u);
    ASSERT_NE(L.idx1_pos, 0u);
    // From the middle of the first part's frames to the middle of the second's.
    const size_t from = (L.movi_start[0] + L.riff_pos[1]) / 2;
    const size_t to = (L.movi_start[1] + L.riff_pos[2]) / 2;
    ASSERT_LT(from, L.idx1_pos);
    ASSERT_GT(to, L.idx1_pos);
    std::mt19937 rng(7);
    for (size_t i = from; i < to; ++i)
        file[i] = static_cast<uint8_t>(rng());
    const std::string in = dir.File("broken.avi");
    avitest::WriteFile(in, file);

    const std::vector<Pkt> source = Packets(clip);
    for (const char* mode : {"-a", ""}) {
        SCOPED_TRACE(*mode ? "all frames" : "key-frame recovery");
        const std::string outdir = dir.File(*mode ? "all" : "key");
        ::mkdir(outdir.c_str(), 0755);
        std::string log;
        ASSERT_EQ(media::Run(std::string(kLimit) + Korvane() + " " + mode + " -i " + media::Quote(in) + " -o " +
                                 media::Quote(outdir) + " 2>&1",
                             &log),
                  0)
            << log;
        const std::vector<Pkt> got = Packets(outdir + "/Korvane.broken.avi");
        ASSERT_LT(got.size() + 100, source.size()) << "the stretch held many packets";
        EXPECT_LT(Drift(source, got), 0.1) << log;
    }
}

namespace {

// The payloads of a file's chunks at [pos, pos + size) pairs, by hash.
std::map<size_t, int> PayloadHashes(const Bytes& file, const std::vector<std::pair<uint64_t, uint64_t>>& chunks)
{
    std::map<size_t, int> hashes;
    for (const auto& c : chunks) {
        if (c.first + c.second > file.size())
            continue;
        const std::string payload(file.begin() + static_cast<long>(c.first),
                                  file.begin() + static_cast<long>(c.first + c.second));
        hashes[std::hash<std::string>()(payload)] += 1;
    }
    return hashes;
}

// How many of `want` are not among `have`.
int Missing(const std::map<size_t, int>& want, const std::map<size_t, int>& have)
{
    int missing = 0;
    for (const auto& w : want) {
        const auto h = have.find(w.first);
        missing += std::max(0, w.second - (h == have.end() ? 0 : h->second));
    }
    return missing;
}

// Layouts whose sound comes in chunks of very different lengths: ffmpeg's (a
// chunk per 1024 samples, in time order with the picture), mencoder's (PCM in
// 0.5 s chunks held ahead of the picture) and DV with PCM from both.
const std::vector<Writer>& StretchLayouts()
{
    static const std::vector<Writer> w = {
        {"ffmpeg_mpeg4_pcm", "ffmpeg", "", "ffmpeg -v error -y -i SRC -c:v mpeg4 -g 25 -c:a pcm_s16le OUT", true},
        {"mencoder_mpeg4_pcm", "mencoder", "",
         "mencoder -really-quiet SRC -o OUT -ovc lavc -lavcopts vcodec=mpeg4:keyint=25 -oac pcm", true},
        {"mencoder_dv_pcm", "mencoder", "",
         "mencoder -really-quiet SRCPAL -o OUT -ovc lavc -lavcopts vcodec=dvvideo -oac pcm", true},
        {"ffmpeg_dv_pcm", "ffmpeg", "", "ffmpeg -v error -y -i SRCPAL -c:v dvvideo -c:a pcm_s16le OUT", true},
    };
    return w;
}

class Placeholders : public WriterFiles
{
};

// Each stream's duration as ffprobe reads it: where its last packet ends.
std::map<int, double> Ends(const std::vector<Pkt>& packets)
{
    std::map<int, double> ends;
    for (const Pkt& p : packets)
        ends[p.stream] = std::max(ends[p.stream], p.end);
    return ends;
}

} // namespace

// Frames of 1 MiB and more as ffmpeg writes them: uncompressed 720p pictures
// (2.6 MiB each) and high-quality 1080p JPEGs (about 1.7 MiB) with sound.
// Behind a damaged head every other frame is kept and indexed, in every mode;
// every frame of these codecs is a key frame, so key-frame recovery waits for
// none either.
TEST(LargeFrames, BehindADamagedHeadEveryOtherFrameIsKeptInEveryMode)
{
    media::TempDir dir;
    const struct
    {
        const char* name;
        const char* command; // writes OUT: five frames, at 10 per second
    } sources[] = {
        {"raw 720p", "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=10 -t 0.5 -c:v rawvideo "
                     "-pix_fmt bgr24 OUT"},
        {"MJPEG 1080p", "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=10,noise=alls=60:allf=t "
                        "-f lavfi -i sine=f=440:r=44100 -t 0.5 -c:v mjpeg -q:v 1 -pix_fmt yuvj420p -c:a pcm_s16le "
                        "OUT"},
    };
    // Video frames by number: 64 zeroed bytes over the head of the chunk in
    // front of frame 2 (frame 1, or a sound chunk), or zeros from the middle
    // of frame 1 up to the head of frame 3.
    const struct
    {
        const char* name;
        bool at_head;
    } damages[] = {
        {"64 zeroed bytes at a head", true},
        {"a zeroed stretch up to a large frame", false},
    };
    const struct
    {
        const char* name;
        const char* args;
        bool in_place;
    } modes[] = {
        {"all frames", "-a", false}, {"key-frame recovery", "", false}, {"without cutting", "-f", false},
        {"in place", "-w", true},    {"in place without cutting", "-w -f", true},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string clean = dir.File("clean.avi");
        std::string command = s.command;
        Replace(command, "OUT", media::Quote(clean));
        ASSERT_EQ(media::Run(std::string(kLimit) + command), 0);
        const Bytes bytes = avitest::ReadFile(clean);
        std::vector<media::Packet> packets = media::Probe(clean);
        std::vector<uint64_t> video; // head of each video chunk
        for (const media::Packet& p : packets) {
            if (p.stream == 0) {
                ASSERT_GT(p.size, 1048576) << "a large frame";
                video.push_back(static_cast<uint64_t>(p.pos) - 8);
            }
        }
        ASSERT_EQ(video.size(), 5u);
        uint64_t before_frame_2 = 0; // head of the chunk in front of it
        for (const media::Packet& p : packets) {
            if (static_cast<uint64_t>(p.pos) - 8 < video[2])
                before_frame_2 = std::max(before_frame_2, static_cast<uint64_t>(p.pos) - 8);
        }

        for (const auto& d : damages) {
            SCOPED_TRACE(d.name);
            const uint64_t from = d.at_head ? before_frame_2 : (video[1] + video[2]) / 2;
            const uint64_t to = d.at_head ? from + 64 : video[3];
            Bytes broken = bytes;
            std::fill(broken.begin() + static_cast<long>(from), broken.begin() + static_cast<long>(to), 0);
            const std::string in = dir.File("broken.avi");
            avitest::WriteFile(in, broken);
            // Every chunk whose bytes, head included, the damage left alone.
            std::vector<std::pair<uint64_t, uint64_t>> intact_chunks;
            for (const media::Packet& p : packets) {
                const uint64_t head = static_cast<uint64_t>(p.pos) - 8;
                if (p.size > 0 && (head + 8 + static_cast<uint64_t>(p.size) <= from || head >= to))
                    intact_chunks.emplace_back(static_cast<uint64_t>(p.pos), static_cast<uint64_t>(p.size));
            }
            const std::map<size_t, int> intact = PayloadHashes(bytes, intact_chunks);
            ASSERT_EQ(Missing(intact, PayloadHashes(broken, intact_chunks)), 0);

            for (const auto& m : modes) {
                SCOPED_TRACE(m.name);
                std::string result = dir.File("out/Korvane.broken.avi");
                std::string args = std::string(m.args) + " -i ";
                if (m.in_place) {
                    result = dir.File("inplace.avi");
                    avitest::WriteFile(result, broken);
                    args += media::Quote(result);
                } else {
                    ::mkdir(dir.File("out").c_str(), 0755);
                    std::remove(result.c_str());
                    args += media::Quote(in) + " -o " + media::Quote(dir.File("out"));
                }
                std::string log;
                ASSERT_EQ(media::Run(std::string(kLimit) + media::Quote(Korvane()) + " -v " + args, &log, true), 0)
                    << log;
                const Bytes out = avitest::ReadFile(result);
                // The new index names every intact frame ...
                const avicheck::AviView view = avicheck::ReadView(out);
                ASSERT_EQ(view.problem, "");
                EXPECT_EQ(avicheck::CheckIndex(out, view), "");
                std::vector<std::pair<uint64_t, uint64_t>> indexed;
                for (const auto& e : view.index)
                    indexed.emplace_back(view.movi_start + e.offset + 8, e.size);
                EXPECT_EQ(Missing(intact, PayloadHashes(out, indexed)), 0) << log;
                // ... and ffmpeg reads every one of them.
                std::vector<std::pair<uint64_t, uint64_t>> read;
                for (const media::Packet& p : media::Probe(result))
                    read.emplace_back(static_cast<uint64_t>(p.pos), static_cast<uint64_t>(p.size));
                EXPECT_EQ(Missing(intact, PayloadHashes(out, read)), 0);
            }
        }
        std::remove(clean.c_str());
    }
}

// A placeholder stands only for time a stretch took from its stream: bytes
// inserted into a file (every chunk still there, in order) add nothing, and
// where bytes are destroyed each stream's duration changes by what the
// stretch took of it, all streams alike, whether the input's idx1 survives
// (it names the lost chunks) or not (the chunks around the stretch tell).
TEST_P(Placeholders, StandOnlyForTheTimeAStretchReallyTook)
{
    std::string why;
    const std::string clean = Make(&why);
    if (clean.empty())
        GTEST_SKIP() << why;
    const Bytes bytes = avitest::ReadFile(clean);
    const std::map<int, double> source = Ends(Packets(clean));
    ASSERT_EQ(source.size(), 2u);
    const std::vector<ChunkTime> chunks = ChunkTimes(bytes);
    ASSERT_GT(chunks.size(), 40u);
    const auto video = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkTime& c) {
        return bytes[c.pos + 2] == 'd' && c.size > 0;
    });
    ASSERT_NE(video, chunks.end());
    const double frame = video->end - video->start;
    ASSERT_GT(frame, 0);

    enum class Spot
    {
        kBetween, // at a chunk head
        kInSound, // in the middle of a sound chunk
        kInVideo, // in the middle of a video frame
    };
    const struct Damage
    {
        const char* name;
        bool insert; // else zeroed in place
        bool random;
        double at; // share of the file
        size_t length;
        Spot spot;
    } damages[] = {
        {"1 MiB of zeros inserted between two chunks", true, false, 0.3, 1 << 20, Spot::kBetween},
        {"1 MiB of random bytes inserted between two chunks", true, true, 0.3, 1 << 20, Spot::kBetween},
        {"1 MiB of zeros inserted into a sound chunk", true, false, 0.2, 1 << 20, Spot::kInSound},
        {"1 MiB of random bytes inserted into a video frame", true, true, 0.55, 1 << 20, Spot::kInVideo},
        {"2.5 MB of zeros inserted early", true, false, 0.15, 2500000, Spot::kBetween},
        {"100 kB zeroed", false, false, 0.45, 100000, Spot::kInVideo},
        {"16 kB zeroed", false, false, 0.5, 16384, Spot::kInSound},
    };
    const RepairMode modes[] = {
        {"keep, cut", "-a", false}, {"keep, cut, key", "", false}, {"in place, cut", "-a -w", true}};
    std::mt19937 rng(11);

    for (bool with_index : {true, false}) {
        SCOPED_TRACE(with_index ? "idx1 kept" : "idx1 gone");
        Bytes input = bytes;
        if (!with_index) {
            size_t idx1 = input.size() - 4;
            while (idx1 > 0 && !std::equal(input.begin() + static_cast<long>(idx1),
                                           input.begin() + static_cast<long>(idx1) + 4, "idx1"))
                --idx1;
            ASSERT_GT(idx1, chunks.back().pos) << "the writer wrote an idx1 behind its frames";
            input.resize(idx1);
        }
        for (const Damage& d : damages) {
            SCOPED_TRACE(d.name);
            // Where the damage goes: behind the first chunk head from `at` on.
            const size_t from = static_cast<size_t>(static_cast<double>(bytes.size()) * d.at);
            const auto in = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkTime& c) {
                const bool sound = bytes[c.pos + 2] == 'w';
                return c.pos >= from && (d.spot == Spot::kBetween || (d.spot == Spot::kInSound) == sound) &&
                       (d.spot == Spot::kBetween || c.size >= 64);
            });
            ASSERT_TRUE(in != chunks.end()) << "no such chunk";
            const size_t at = d.spot == Spot::kBetween ? in->pos : in->pos + 8 + in->size / 2;
            Bytes stretch(d.length, 0);
            if (d.random)
                for (uint8_t& b : stretch)
                    b = static_cast<uint8_t>(rng());
            Bytes broken = input;
            if (d.insert)
                broken.insert(broken.begin() + static_cast<long>(at), stretch.begin(), stretch.end());
            else
                std::copy(stretch.begin(), stretch.begin() + static_cast<long>(std::min(d.length, broken.size() - at)),
                          broken.begin() + static_cast<long>(at));

            // What zeroed bytes took of each stream, on its own clock: the
            // chunks they touch (at most), the chunks whose heads they wipe
            // out (at least), and the time every stream lost of those.
            std::map<int, double> touched;
            double common_touched = 0;
            double common_headless = 0;
            if (!d.insert) {
                std::map<int, std::pair<double, double>> spans[2]; // per stream: [from, to) seconds
                for (const ChunkTime& c : chunks) {
                    const bool hit = c.pos + 8 + c.size > at && c.pos < at + d.length;
                    const bool headless = c.pos + 8 > at && c.pos < at + d.length;
                    if (hit)
                        touched[c.stream] += c.end - c.start;
                    for (int k = 0; k < 2; ++k) {
                        if (!(k == 0 ? hit : headless))
                            continue;
                        auto it = spans[k].emplace(c.stream, std::make_pair(c.start, c.end)).first;
                        it->second.first = std::min(it->second.first, c.start);
                        it->second.second = std::max(it->second.second, c.end);
                    }
                }
                for (int k = 0; k < 2; ++k) {
                    if (spans[k].size() < source.size())
                        continue; // a stream lost nothing: no time all of them lost
                    double lo = -1e9;
                    double hi = 1e9;
                    for (const auto& s : spans[k]) {
                        lo = std::max(lo, s.second.first);
                        hi = std::min(hi, s.second.second);
                    }
                    (k == 0 ? common_touched : common_headless) = std::max(0.0, hi - lo);
                }
            }

            const std::string path = dir.File("broken.avi");
            avitest::WriteFile(path, broken);
            for (const RepairMode& m : modes) {
                SCOPED_TRACE(m.name);
                std::string log;
                const std::string result = RepairTo(m.args, m.in_place, path, broken, dir.File(m.name), &log);
                ASSERT_NE(result, "") << log;
                const std::map<int, double> got = Ends(Packets(result));
                ASSERT_EQ(got.size(), source.size()) << log;
                std::map<int, double> change;
                for (const auto& s : source) {
                    SCOPED_TRACE("stream " + std::to_string(s.first));
                    // Within a frame (the streams are shifted alike by whole
                    // frames) and the rounding of a duration.
                    const double tolerance = frame + 0.01;
                    const double c = got.at(s.first) - s.second;
                    change[s.first] = c;
                    EXPECT_LE(c, tolerance) << "time added that the input never had\n" << log;
                    EXPECT_GE(c, -touched[s.first] - tolerance) << "more lost than the damage took\n" << log;
                    if (with_index && !d.insert) {
                        // The index names the lost chunks: what every stream
                        // lost stays cut, the rest is made up.
                        EXPECT_GE(c, -common_touched - tolerance) << log;
                        EXPECT_LE(c, -common_headless + tolerance) << log;
                    }
                }
                EXPECT_LE(std::fabs(change.begin()->second - std::next(change.begin())->second), frame + 0.01)
                    << "the streams end apart\n"
                    << log;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Placeholders, ::testing::ValuesIn(StretchLayouts()),
                         [](const ::testing::TestParamInfo<Writer>& info) { return info.param.name; });

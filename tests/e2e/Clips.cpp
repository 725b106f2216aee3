/*
 * Makes the source clips, keeps them in a folder that test processes share, and reads packets back
 * through ffprobe. ClipPath looks in its own map first, then for a finished file on disk, and runs
 * ffmpeg when neither has the clip. The file name carries a hash of the recipe, which ties a
 * stored clip to the settings it was made with. ProbePackets and DemuxerErrors work on any file
 * and need no clip from here.
 */
#include "e2e/Clips.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

namespace {

media::ClipSpec Recipe(const std::string& vcodec, const std::string& vtag, const std::string& vopts,
                     const std::string& acodec)
{
    media::ClipSpec s;
    s.vcodec = vcodec;
    s.vtag = vtag;
    // Noise keeps the encoders at their bit rate, so the clips are large enough
    // for megabytes of damage in the middle of the movi list.
    s.vopts = vopts + " -vf noise=alls=12:allf=t";
    s.acodec = acodec;
    // Ten seconds at 25 frames a second are 250 frames; at 4000 kbit/s that is about 5 MB of
    // video.
    s.seconds = 10;
    s.width = 320;
    s.height = 240;
    s.fps = 25;
    return s;
}

std::string Mp3()
{
    // Asking for the encoder starts ffmpeg, so the answer is kept for the life of the process. The
    // recipes and their encoder lists both take it from here and therefore agree.
    static const std::string codec = media::HaveEncoder("libmp3lame") ? "libmp3lame" : "mp2";
    return codec;
}

std::string Describe(const media::ClipSpec& s)
{
    std::ostringstream o;
    // Every field of the recipe must appear here. One left out could change without changing the
    // file name, and the old clip would be used again.
    o << s.vcodec << '|' << s.vtag << '|' << s.vopts << '|' << s.acodec << '|' << s.seconds << '|' << s.width
      << 'x' << s.height << '@' << s.fps;
    return o.str();
}

} // namespace

const std::vector<ClipKind>& ClipKinds()
{
    // Built once and never changed, so the pointers FindClip returns stay valid until the program
    // ends.
    static const std::vector<ClipKind> kinds = {
        {"xvid_mp3", Recipe("mpeg4", "XVID", "-b:v 4000k -g 25 -bf 0", Mp3()), {"mpeg4", Mp3()}},
        {"xvid_pcm", Recipe("mpeg4", "XVID", "-b:v 4000k -g 25 -bf 0", "pcm_s16le"), {"mpeg4", "pcm_s16le"}},
        {"mjpeg_pcm", Recipe("mjpeg", "", "-q:v 5", "pcm_s16le"), {"mjpeg", "pcm_s16le"}},
        {"h264_mp3", Recipe("libx264", "H264", "-preset veryfast -b:v 4000k -g 50 -bf 2", Mp3()), {"libx264", Mp3()}},
        {"divx_vonly", Recipe("mpeg4", "DIVX", "-b:v 4000k -g 25 -bf 0", ""), {"mpeg4"}},
    };
    return kinds;
}

const ClipKind* FindClip(const std::string& name)
{
    for (const ClipKind& k : ClipKinds()) {
        if (k.name == name)
            return &k;
    }
    return nullptr;
}

std::string ClipPath(const ClipKind& clip, std::string* why)
{
    static std::mutex lock;
    static std::map<std::string, std::string> made;
    // Held while ffmpeg runs as well, so two threads cannot make the same clip at once.
    std::lock_guard<std::mutex> guard(lock);
    // Only finished clips are entered in the map; after a failure the next call tries again.
    auto it = made.find(clip.name);
    if (it != made.end())
        return it->second;

    for (const std::string& enc : clip.encoders) {
        if (!media::HaveEncoder(enc)) {
            *why = "ffmpeg has no encoder " + enc;
            return "";
        }
    }
    // Shared by every test process of this build: each test runs in its own
    // process, and a clip is made once. A finished clip appears by rename, so a
    // reader never sees half of one.
    const std::string folder = std::string(KORVANE_BUILD_DIR) + "/test-media";
    ::mkdir(folder.c_str(), 0755);
    char tag[32];
    std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>{}(Describe(clip.recipe)));
    const std::string path = folder + "/" + clip.name + "-" + tag + ".avi";
    struct stat st;
    // An empty file counts as missing and is made anew.
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        // The process number keeps part files apart. If two processes both find the clip missing,
        // each writes its own and the later rename replaces the earlier result.
        const std::string part = path + ".part" + std::to_string(::getpid());
        std::string log;
        if (!media::MakeClip(part, clip.recipe, &log)) {
            ::unlink(part.c_str());
            *why = "ffmpeg failed: " + log;
            return "";
        }
        if (::rename(part.c_str(), path.c_str()) != 0) {
            *why = "cannot rename " + part;
            return "";
        }
    }
    made[clip.name] = path;
    return path;
}

std::vector<Packet> ProbePackets(const std::string& path, bool by_index)
{
    std::string out;
    media::Run(std::string("ffprobe -v error ") + (by_index ? "-fflags +sortdts " : "") +
                   "-show_packets -show_data_hash SHA160 -show_entries "
               "packet=stream_index,pos,size,flags,data_hash -of compact=p=0:nk=0 " +
                   media::Quote(path),
               &out);
    std::vector<Packet> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Packet p;
        bool have_stream = false;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            // Fields are recognised by name, so their order in ffprobe's output does not matter.
            // The split is at the first equals sign.
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (key == "stream_index") {
                p.stream = std::atoi(value.c_str());
                have_stream = true;
            } else if (key == "pos") {
                p.pos = value == "N/A" ? -1 : std::atoll(value.c_str());
            } else if (key == "size") {
                p.size = std::atol(value.c_str());
            } else if (key == "flags") {
                p.key = !value.empty() && value[0] == 'K';
            } else if (key == "data_hash") {
                // Drops the algorithm's name before the colon. Without a colon, find gives npos,
                // and npos + 1 wraps to 0, so the whole value is kept.
                p.hash = value.substr(value.find(':') + 1);
            }
        }
        // A line that names no stream is not a packet and is dropped.
        if (have_stream)
            packets.push_back(p);
    }
    return packets;
}

std::string DemuxerErrors(const std::string& decode_log)
{
    std::string out;
    size_t start = 0;
    while (start < decode_log.size()) {
        size_t end = decode_log.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the text.
        if (end == std::string::npos)
            end = decode_log.size();
        const std::string line = decode_log.substr(start, end - start);
        // Leaving out the first letter matches both "Index" and "index".
        if (line.find("[avi @") != std::string::npos || line.find("ndex") != std::string::npos)
            out += line + "\n";
        start = end + 1;
    }
    return out;
}

} // namespace e2e

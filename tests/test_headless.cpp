// Files whose header is lost: zeroed, carved from the middle of the movi
// list, overwritten with random bytes. Repaired from a reference (another
// recording made with the same settings) or from what the frames say, every
// packet whose bytes survive is in the result, which ffmpeg reads without a
// complaint about the file, with its streams ending together and seekable.
// A reference that does not fit, and files that are no AVI, are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "MediaTools.h"

namespace {

// Every write of the tools and of the program under test is bounded (512-byte blocks).
const char* const kLimit = "ulimit -f 200000; ";

std::string Korvane()
{
    return std::string(KORVANE_BUILD_DIR) + "/korvane";
}

using Bytes = std::vector<char>;

// The stream buffer iterators take raw bytes, so no whitespace is skipped. A path that cannot be
// opened gives an empty vector, not an error, so a comparison with expected contents then fails on
// the difference.
Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An existing file is cut to nothing first. The stream closes as the function returns, so the
// bytes are on their way out of this process before a command started afterwards opens the file.
void WriteAll(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Any kind of entry counts, and every failure of stat reads as absent, not only a missing file.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// One packet as ffprobe lists it. The hash stands for the content, so packets can be matched
// between files where their offsets differ. A pos of -1 means that ffprobe gave none; such a
// packet fails each `pos >= lost` test and never counts as surviving.
struct Pkt
{
    int stream = 0;
    // Byte offset within the file that was probed. It is compared with the damage only for the
    // clean recording.
    long long pos = -1;
    long size = 0;
    std::string hash;
    // Seconds at which the packet stops playing: its timestamp plus its duration.
    double end = 0;
};

// Has ffprobe print one line a packet as key=value fields split by '|', and parses them by key, so
// the order of the fields matters little. The exit status is not looked at: a file that ffprobe
// cannot read shows up as missing packets.
std::vector<Pkt> Packets(const std::string& path)
{
    std::string out;
    media::Run("ffprobe -v error -show_data_hash MD5 -show_entries "
               "packet=stream_index,pos,size,data_hash,pts_time,dts_time,duration_time -of compact=p=0:nk=0 " +
                   media::Quote(path),
               &out);
    std::vector<Pkt> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Pkt p;
        // The presentation time is taken whenever it is known; the decoding time only fills in
        // while t is still 0. With pts_time=N/A, dts_time=2.0 and duration_time=0.04 the packet
        // ends at 2.04.
        double t = 0;
        double dur = 0;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            // A piece without '=' carries no key and is passed over.
            if (eq == std::string::npos)
                continue;
            const std::string k = field.substr(0, eq);
            const std::string v = field.substr(eq + 1);
            if (k == "stream_index")
                p.stream = std::atoi(v.c_str());
            else if (k == "pos")
                p.pos = std::atoll(v.c_str());
            else if (k == "size")
                p.size = std::atol(v.c_str());
            else if (k == "data_hash")
                p.hash = v;
            else if ((k == "pts_time" || (k == "dts_time" && t == 0)) && v != "N/A")
                t = std::atof(v.c_str());
            else if (k == "duration_time" && v != "N/A")
                dur = std::atof(v.c_str());
        }
        p.end = t + dur;
        packets.push_back(p);
    }
    return packets;
}

// One row is one instance of the HeadlessFile test. `options` and `size` are pasted into the
// ffmpeg command as they stand, and `name` becomes both a file name and part of the test's name.
struct Recording
{
    const char* name;
    const char* options; // ffmpeg's codec options
    const char* size;
    int rate;           // audio sample rate
    bool from_frames;   // the frames say enough without a reference
};

const Recording kRecordings[] = {
    {"xvid_mp3", "-c:v libxvid -b:v 3M -c:a libmp3lame -b:a 128k -ac 2", "640x480", 44100, true},
    {"h264_ac3", "-c:v libx264 -preset veryfast -g 25 -b:v 3M -c:a ac3 -ac 2", "640x480", 48000, true},
    {"mjpeg_pcm", "-c:v mjpeg -q:v 3 -c:a pcm_s16le -ac 2", "640x480", 44100, true},
    {"dv", "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2", "720x576", 48000, true},
};

// A recording at test time; the reference is another one made the same way.
bool Record(const std::string& path, const Recording& r, bool reference)
{
    // Picture, tone and length all differ between the two files, so a repair that copied content
    // from the reference instead of only its settings would not reproduce the recording's hashes.
    const std::string source = reference ? "testsrc2" : "testsrc";
    // The noise keeps the encoders from squeezing the synthetic picture far below the requested
    // rate. Eight seconds at 3 Mbit/s are about 3,000,000 bytes, above the 2097152 that
    // ExpectSurvivingPacketsKept demands.
    const std::string cmd = std::string(kLimit) + "ffmpeg -v error -y -f lavfi -i " + source + "=size=" + r.size +
                            ":rate=25 -f lavfi -i sine=frequency=" + (reference ? "300" : "440") +
                            ":sample_rate=" + std::to_string(r.rate) + " -t " + (reference ? "3" : "8") +
                            " -vf noise=alls=20:allf=t " + r.options + " " + media::Quote(path);
    return media::Run(cmd) == 0;
}

// What happens to the start of a file. The zeroed and random kinds keep the length and so every
// later offset; the carved kind shortens the file and shifts all that follows.
enum class Damage
{
    kZero4k,
    kZero64k,
    kCarve1m,
    kRandom64k,
};

// The damaged bytes; *lost: input bytes before this offset are gone.
Bytes Damaged(const Bytes& clean, Damage d, long long* lost)
{
    // `clean` must be at least as long as the damage, 1048576 bytes for kCarve1m, since the
    // iterators below are not checked against the end.
    Bytes b = clean;
    switch (d) {
    case Damage::kZero4k:
        std::fill(b.begin(), b.begin() + 4096, 0);
        *lost = 4096;
        break;
    case Damage::kZero64k:
        std::fill(b.begin(), b.begin() + 65536, 0);
        *lost = 65536;
        break;
    case Damage::kCarve1m:
        // *lost is an offset in the clean file, not in the shortened one: a packet at 1050000
        // there sits at 1424 here. Callers therefore compare it with positions probed from the
        // clean recording.
        b.erase(b.begin(), b.begin() + 1048576);
        *lost = 1048576;
        break;
    case Damage::kRandom64k: {
        // The seed is fixed, so each call gives the same bytes and a failure can be repeated.
        std::mt19937 gen(7);
        for (size_t i = 0; i < 65536; ++i)
            b[i] = static_cast<char>(gen());
        *lost = 65536;
        break;
    }
    }
    return b;
}

// The text goes into file names as well as failure traces, so two kinds must not share a name:
// their damaged files would overwrite each other.
const char* DamageName(Damage d)
{
    switch (d) {
    case Damage::kZero4k:
        return "zero4k";
    case Damage::kZero64k:
        return "zero64k";
    case Damage::kCarve1m:
        return "carve1m";
    case Damage::kRandom64k:
        // Leaves the switch for the return at the end, so the function has a value on every path.
        break;
    }
    return "random64k";
}

// Damages `clean` each way and repairs it with the reference and (where the
// frames say enough) without, cutting and keeping damage.
void ExpectSurvivingPacketsKept(const media::TempDir& dir, const std::string& name, const std::string& clean,
                                const std::string& reference, bool from_frames)
{
    const Bytes bytes = ReadAll(clean);
    // A failed ASSERT returns from this function only. The size matters because kCarve1m takes a
    // whole megabyte and enough packets must remain after it for the checks to mean something.
    ASSERT_GT(bytes.size(), 1048576u * 2) << "the recording must outlast the carved megabyte";
    const std::vector<Pkt> source = Packets(clean);

    for (Damage d : {Damage::kZero4k, Damage::kZero64k, Damage::kCarve1m, Damage::kRandom64k}) {
        long long lost = 0;
        const std::string damaged = dir.File(name + "." + DamageName(d) + ".avi");
        WriteAll(damaged, Damaged(bytes, d, &lost));
        // The packets whose bytes survive, by stream and content.
        std::map<int, std::multiset<std::string>> intact;
        // A packet counts as surviving only if it starts at or after the damage's end. With lost =
        // 65536, one of 2000 bytes at 65000 is left out although its tail is still there. Empty
        // packets have no content to match.
        for (const Pkt& p : source)
            if (p.pos >= lost && p.size > 0)
                intact[p.stream].insert(p.hash);

        for (bool with_reference : {true, false}) {
            // Without a reference the header must come from the frames, so formats that say too
            // little skip this half.
            if (!with_reference && !from_frames)
                continue;
            for (const char* mode : {"", "-f"}) {
                SCOPED_TRACE(std::string(DamageName(d)) + (with_reference ? " with the reference" : " from the frames") +
                             (*mode != 0 ? " keeping damage" : " cutting damage"));
                const std::string out = dir.File("out.avi");
                // Every pass writes the same name; removing it first keeps an earlier pass's
                // result from being measured as this one's.
                std::remove(out.c_str());
                std::string log;
                const int rc = media::Run(std::string(kLimit) + Korvane() + " -a " + mode + " -i " +
                                              media::Quote(damaged) + " -o " + media::Quote(out) +
                                              (with_reference ? " -r " + media::Quote(reference) : ""),
                                          &log, true);
                ASSERT_EQ(rc, 0) << log;
                // The search with a reference uses the shorter text, so it rejects every form of
                // the warning; the other asks for the longer form that says a header is built.
                if (with_reference)
                    EXPECT_EQ(log.find("Warning: The file's header is lost"), std::string::npos) << log;
                else
                    EXPECT_NE(log.find("Warning: The file's header is lost; a header is built"), std::string::npos)
                        << log;

                const std::vector<Pkt> kept = Packets(out);
                std::map<int, std::multiset<std::string>> got;
                std::map<int, double> ends;
                for (const Pkt& p : kept) {
                    // An empty packet has no content to compare, yet it still takes up time, so it
                    // is left out of `got` but counted in `ends` below.
                    if (p.size > 0)
                        got[p.stream].insert(p.hash);
                    // The maximum is kept because packets come in file order, and with reordered
                    // frames the last one listed need not be the last one shown.
                    ends[p.stream] = std::max(ends[p.stream], p.end);
                }
                for (const auto& s : intact) {
                    size_t missing = 0;
                    // Looks each surviving hash up in the same stream of the result. A stream that
                    // is absent gets an empty set from operator[], so all its packets count as
                    // missing. Extra packets in the result are accepted, as a repair may also keep
                    // what the damage touched.
                    for (const std::string& h : s.second)
                        missing += got[s.first].count(h) == 0 ? 1 : 0;
                    EXPECT_EQ(missing, 0u) << "stream " << s.first << " of " << s.second.size();
                }
                // The streams end together.
                ASSERT_EQ(ends.size(), 2u);
                // The two streams cannot be cut at exactly the same instant, as their packets
                // differ in length. At 25 frames a second a picture lasts 0.04 s, so 0.1 allows
                // two and a half.
                EXPECT_LT(std::fabs(ends[0] - ends[1]), 0.1) << ends[0] << " " << ends[1];

                // ffmpeg reads it without a word about the file.
                std::string errors;
                // Only lines from the AVI demuxer are picked out; complaints of the decoders about
                // damaged frames are not judged here. grep exits with 1 when it finds nothing,
                // which is the good case, hence `|| true`.
                media::Run("ffmpeg -v error -i " + media::Quote(out) + " -f null - 2>&1 | grep 'avi @' || true", &errors);
                EXPECT_EQ(errors, "");
                // A seek to the middle lands within a second.
                const double middle = std::max(ends[0], ends[1]) / 2;
                std::string at;
                // The interval reads as START%+#1: seek to START, then read one packet, here of
                // stream 1. The bare csv form leaves just the timestamp. For a recording of 8 s,
                // START is about 4.
                media::Run("ffprobe -v error -read_intervals " + std::to_string(middle) +
                               "%+#1 -select_streams 1 -show_entries packet=pts_time -of csv=p=0 " + media::Quote(out),
                           &at);
                // An empty answer would turn into 0 in atof and fail below with a misleading
                // distance.
                ASSERT_FALSE(at.empty());
                // A seek may land on the key frame before the target. In the h264 recording, 25
                // frames a group at 25 a second put these at most a second apart.
                EXPECT_LT(std::fabs(std::atof(at.c_str()) - middle), 1.0) << at;
            }
        }
        // In place: the header goes before the first frame where it fits.
        if (d == Damage::kZero64k) {
            // With -w the program rewrites its input, so it works on a fresh copy. The 65536
            // zeroed bytes in front of the surviving frames are the room the new header needs;
            // InPlaceNeedsRoomBeforeTheFirstFrame covers the opposite case.
            const std::string copy = dir.File("inplace.avi");
            WriteAll(copy, Damaged(bytes, d, &lost));
            std::string log;
            ASSERT_EQ(media::Run(std::string(kLimit) + Korvane() + " -a -w -i " + media::Quote(copy) + " -r " +
                                     media::Quote(reference),
                                 &log, true),
                      0)
                << log;
            // Packets are counted here, not matched by hash. More than the intact ones is fine,
            // fewer is a loss.
            size_t kept = 0;
            for (const Pkt& p : Packets(copy))
                kept += p.size > 0 ? 1 : 0;
            size_t want = 0;
            for (const auto& s : intact)
                want += s.second.size();
            EXPECT_GE(kept, want);
        }
    }
}

// GoogleTest builds a new fixture for each parameter, so each recording works in a temporary
// directory of its own and the fixed name out.avi cannot collide.
class HeadlessFile : public ::testing::TestWithParam<Recording>
{
protected:
    media::TempDir dir;
};

TEST_P(HeadlessFile, EverySurvivingPacketIsKeptWithAReferenceAndFromTheFrames)
{
    const Recording& r = GetParam();
    const std::string clean = dir.File(std::string(r.name) + ".avi");
    const std::string reference = dir.File(std::string(r.name) + ".reference.avi");
    // An ffmpeg built without one of the encoders is a gap in the machine, not a failure of the
    // program, so the test is skipped.
    if (!Record(clean, r, false) || !Record(reference, r, true))
        GTEST_SKIP() << "ffmpeg cannot make " << r.name;
    ExpectSurvivingPacketsKept(dir, r.name, clean, reference, r.from_frames);
}

// The generator turns `name` into the test's suffix. GoogleTest accepts only letters, digits and
// underscores there and wants each suffix once, so new rows must keep to that.
INSTANTIATE_TEST_SUITE_P(Recordings, HeadlessFile, ::testing::ValuesIn(kRecordings),
                         [](const ::testing::TestParamInfo<Recording>& i) { return std::string(i.param.name); });

// Files of the other common writers. The recording and its reference differ
// in source and length: SRC, FRAMES and PATTERN are filled in for each.
struct Writer
{
    const char* name;
    const char* program;
    const char* element; // a GStreamer element the command needs, or ""
    const char* command; // writes OUT
};

// The clean files must pass the 2097152-byte minimum of ExpectSurvivingPacketsKept: 3000 kbit/s
// over 6 s give about 2,250,000 bytes, 5000 over 4 s about 2,500,000. Audio buffers of 441 samples
// at 44100 Hz or 480 at 48000 both last 10 ms, which the BUFFERS count relies on.
const Writer kWriters[] = {
    {"mencoder_mpeg4_mp3", "mencoder", "",
     "mencoder -really-quiet SRC -o OUT -ovc lavc -lavcopts vcodec=mpeg4:keyint=25:vbitrate=3000 -oac mp3lame "
     "-lameopts cbr:br=128"},
    {"mencoder_xvid_mp2", "mencoder", "",
     "mencoder -really-quiet SRC -o OUT -ovc xvid -xvidencopts bitrate=3000:max_key_interval=25 -oac twolame"},
    {"avimux_mjpeg_pcm", "gst-launch-1.0", "jpegenc",
     "gst-launch-1.0 -q videotestsrc num-buffers=FRAMES pattern=PATTERN ! "
     "video/x-raw,width=320,height=240,framerate=25/1 ! jpegenc quality=85 ! avimux name=m ! filesink location=OUT "
     "audiotestsrc num-buffers=BUFFERS samplesperbuffer=441 ! audio/x-raw,rate=44100,channels=2,format=S16LE ! m."},
    {"avimux_h264_mp3", "gst-launch-1.0", "x264enc",
     "gst-launch-1.0 -q videotestsrc num-buffers=FRAMES pattern=PATTERN ! "
     "video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 bitrate=5000 ! avimux name=m ! "
     "filesink location=OUT audiotestsrc num-buffers=BUFFERS samplesperbuffer=441 ! audio/x-raw,rate=44100 ! "
     "audioconvert ! lamemp3enc ! m."},
    {"avimux_h264_ac3", "gst-launch-1.0", "avenc_ac3",
     "gst-launch-1.0 -q videotestsrc num-buffers=FRAMES pattern=PATTERN ! "
     "video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 bitrate=5000 ! avimux name=m ! "
     "filesink location=OUT audiotestsrc num-buffers=BUFFERS samplesperbuffer=480 ! audio/x-raw,rate=48000 ! "
     "audioconvert ! avenc_ac3 ! m."},
};

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty, since an empty string is found
// everywhere.
void Replace(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Makes its recordings with the command of the Writer parameter instead of a fixed ffmpeg line;
// Make and the test share one temporary directory.
class HeadlessWriterFile : public ::testing::TestWithParam<Writer>
{
protected:
    media::TempDir dir;

    // The recording (noise, 4 to 6 s) or its reference (another picture and tone, shorter).
    bool Make(const std::string& out, bool reference)
    {
        const Writer& w = GetParam();
        const std::string src = dir.File(reference ? "reference.nut" : "src.nut");
        std::string cmd = w.command;
        // Only commands that name SRC need the raw source file; the GStreamer ones generate their
        // own picture and sound. Uncompressed 320x240 yuv420p is 115200 bytes a frame, so 6 s take
        // about 17 MB, well under the write limit of 200000 blocks.
        if (cmd.find("SRC") != std::string::npos &&
            media::Run(std::string(kLimit) + "ffmpeg -v error -y -f lavfi -i " +
                       (reference ? "testsrc2" : "testsrc") + "=size=320x240:rate=25 -f lavfi -i sine=f=" +
                       (reference ? "300" : "440") + ":r=44100 -t " + (reference ? "3" : "6") +
                       " -vf noise=alls=20:allf=t -pix_fmt yuv420p -c:v rawvideo -c:a pcm_s16le -f nut " +
                       media::Quote(src)) != 0)
            return false;
        // At 25 frames a second these are 2 s and 4 s, and four buffers of 10 ms to each frame of
        // 40 ms make the sound just as long.
        const int frames = reference ? 50 : 100;
        // Each pass also scans the paths put in by the earlier ones, so file names must not
        // contain a later placeholder in capitals.
        Replace(cmd, "SRC", media::Quote(src));
        Replace(cmd, "OUT", media::Quote(out));
        Replace(cmd, "FRAMES", std::to_string(frames));
        Replace(cmd, "BUFFERS", std::to_string(frames * 4)); // 100 audio buffers a second
        Replace(cmd, "PATTERN", reference ? "ball" : "snow");
        // The time limit turns a tool that hangs into a failed command. Its messages are thrown
        // away; only the status counts.
        return media::Run(std::string(kLimit) + "timeout 120 " + cmd + " >/dev/null 2>&1") == 0;
    }
};

TEST_P(HeadlessWriterFile, EverySurvivingPacketIsKeptWithAReferenceAndFromTheFrames)
{
    const Writer& w = GetParam();
    if (media::Run(std::string("command -v ") + w.program + " >/dev/null 2>&1") != 0)
        GTEST_SKIP() << w.program << " is not installed";
    // The mencoder rows have an empty element and stop at the first operand, so they do not need
    // GStreamer.
    if (*w.element != 0 && media::Run(std::string("gst-inspect-1.0 ") + w.element + " >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GStreamer has no " << w.element;
    const std::string clean = dir.File(std::string(w.name) + ".avi");
    const std::string reference = dir.File(std::string(w.name) + ".reference.avi");
    // Past the checks for the tools, failing to write a recording is a test failure and no longer
    // a reason to skip.
    ASSERT_TRUE(Make(clean, false)) << w.name;
    ASSERT_TRUE(Make(reference, true)) << w.name;
    ExpectSurvivingPacketsKept(dir, w.name, clean, reference, true);
}

INSTANTIATE_TEST_SUITE_P(Writers, HeadlessWriterFile, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& i) { return std::string(i.param.name); });

// Sound alone: MPEG audio and AC-3 frames say their format and the header is
// built from them; PCM says nothing and is refused with the reason, and
// repaired from a reference of the same settings.
TEST(HeadlessSound, AFileOfSoundAloneIsBuiltFromItsFramesOrRefusedWithTheReason)
{
    // The flag decides which outcome is expected without a reference: a repaired file, or exit
    // status 1 with the reason in the log.
    const struct
    {
        const char* name;
        const char* options;
        bool from_frames;
    } cases[] = {
        {"mp3", "-c:a libmp3lame -b:a 128k", true},
        {"mp2", "-c:a mp2 -b:a 192k", true},
        {"ac3", "-c:a ac3 -b:a 192k", true},
        {"pcm", "-c:a pcm_s16le", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media::TempDir dir;
        const std::string clean = dir.File("clean.avi");
        const std::string reference = dir.File("reference.avi");
        // `c` is captured by reference, so both files are made with the options of the current
        // case and differ only in tone and length.
        const auto record = [&](const std::string& path, int seconds, const char* tone) {
            return media::Run(std::string(kLimit) + "ffmpeg -v error -y -f lavfi -i sine=frequency=" + tone +
                              ":sample_rate=48000:duration=" + std::to_string(seconds) + " -ac 2 " + c.options + " " +
                              media::Quote(path)) == 0;
        };
        // The skip returns from the whole test, so the cases after this one do not run either.
        // Twenty seconds at 128 kbit/s are about 320,000 bytes, of which the 65536 zeroed take
        // roughly the first four seconds.
        if (!record(clean, 20, "440") || !record(reference, 3, "300"))
            GTEST_SKIP() << "ffmpeg cannot make " << c.name;
        const Bytes bytes = ReadAll(clean);
        long long lost = 0;
        const std::string damaged = dir.File("damaged.avi");
        WriteAll(damaged, Damaged(bytes, Damage::kZero64k, &lost));
        std::multiset<std::string> intact;
        for (const Pkt& p : Packets(clean))
            if (p.pos >= lost && p.size > 0)
                intact.insert(p.hash);
        // With nothing intact, the count of missing packets below would be 0 whatever the program
        // did.
        ASSERT_FALSE(intact.empty());

        for (bool with_reference : {false, true}) {
            SCOPED_TRACE(with_reference ? "with the reference" : "from the frames");
            const std::string out = dir.File("out.avi");
            // The refusal branch checks that no output exists, so a leftover would fail it.
            std::remove(out.c_str());
            std::string log;
            const int rc = media::Run(std::string(kLimit) + Korvane() + " -a -i " + media::Quote(damaged) + " -o " +
                                          media::Quote(out) + (with_reference ? " -r " + media::Quote(reference) : ""),
                                      &log, true);
            if (!with_reference && !c.from_frames) {
                EXPECT_EQ(rc, 1) << log;
                EXPECT_NE(log.find("the frames of stream 0 do not say their format; repair with a reference: -r FILE"),
                          std::string::npos)
                    << log;
                EXPECT_FALSE(Exists(out));
                // Damaged gives the same bytes on each call, so the expected contents are made
                // anew instead of being kept.
                EXPECT_EQ(ReadAll(damaged), Damaged(bytes, Damage::kZero64k, &lost)) << "a refusal writes nothing";
                continue;
            }
            ASSERT_EQ(rc, 0) << log;
            if (!with_reference) {
                EXPECT_NE(log.find("Warning: Audio (stream 0): "), std::string::npos) << log;
            }
            std::multiset<std::string> got;
            for (const Pkt& p : Packets(out))
                if (p.size > 0) {
                    // The file holds a single stream; a packet elsewhere would mean that the
                    // repair made up another.
                    EXPECT_EQ(p.stream, 0);
                    got.insert(p.hash);
                }
            size_t missing = 0;
            for (const std::string& h : intact)
                missing += got.count(h) == 0 ? 1 : 0;
            EXPECT_EQ(missing, 0u) << "of " << intact.size();
            EXPECT_EQ(media::DecodeErrors(out), "");
            // The format is the recording's.
            std::string format;
            media::Run("ffprobe -v error -show_entries stream=codec_type,sample_rate,channels -of csv=p=0 " +
                           media::Quote(out),
                       &format);
            // Comparing the whole output also fixes the number of streams, since ffprobe prints
            // one line for each.
            EXPECT_EQ(format, "audio,48000,2\n");
        }
    }
}

// Shared by the cases where the program must say no: each test damages or invents an input in its
// own temporary directory and looks at the status, the message and what is left on disk.
class HeadlessRefusal : public ::testing::Test
{
protected:
    media::TempDir dir;

    // Runs the program; its exit status, the output it left and what it said.
    int RunOn(const std::string& args, std::string* log)
    {
        // `args` goes to the shell as it stands, so callers quote each path themselves.
        return media::Run(std::string(kLimit) + Korvane() + " " + args, log, true);
    }
};

TEST_F(HeadlessRefusal, AReferenceThatDoesNotFitIsRefusedWithTheReasonAndNothingIsWritten)
{
    const Recording xvid = kRecordings[0];
    // A copy that differs from the clip in the picture size alone, so that the size is what the
    // refusal has to be about.
    Recording other_size = xvid;
    other_size.size = "320x240";
    const Recording h264 = kRecordings[1];
    const std::string clean = dir.File("clip.avi");
    const std::string small = dir.File("small.avi");
    const std::string avc = dir.File("avc.avi");
    if (!Record(clean, xvid, false) || !Record(small, other_size, true) || !Record(avc, h264, true))
        GTEST_SKIP() << "ffmpeg cannot make the recordings";
    long long lost = 0;
    const std::string damaged = dir.File("damaged.avi");
    WriteAll(damaged, Damaged(ReadAll(clean), Damage::kZero64k, &lost));
    // One reference with the wrong codec, one with the right codec but the wrong size, and one
    // path that was never created.
    const struct
    {
        std::string reference;
        const char* reason;
    } cases[] = {
        {avc, "the reference's video is H.264, these frames are MPEG-4 part 2"},
        {small, "the reference's frames are 320x240, these frames are 640x480"},
        {clean + ".missing", "The reference file cannot be opened."},
    };
    for (const auto& c : cases) {
        const std::string out = dir.File("out.avi");
        std::string log;
        EXPECT_EQ(RunOn("-i " + media::Quote(damaged) + " -o " + media::Quote(out) + " -r " + media::Quote(c.reference),
                        &log),
                  1);
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        // No pass may create the output, which is why out.avi is not removed between them.
        EXPECT_FALSE(Exists(out));
    }
}

TEST_F(HeadlessRefusal, ACheckSaysTheHeaderIsLostAndFramesThatSayTooLittleAskForAReference)
{
    // FFV1 frames carry no picture size a header could be built from.
    const std::string clean = dir.File("ffv1.avi");
    const std::string reference = dir.File("ffv1.reference.avi");
    const auto make = [](const std::string& path, const char* source, int seconds) {
        return media::Run(std::string(kLimit) + "ffmpeg -v error -y -f lavfi -i " + source +
                          "=size=320x240:rate=25 -t " + std::to_string(seconds) + " -c:v ffv1 " +
                          media::Quote(path)) == 0;
    };
    if (!make(clean, "testsrc", 4) || !make(reference, "testsrc2", 2))
        GTEST_SKIP() << "ffmpeg cannot make FFV1";
    long long lost = 0;
    const Bytes bytes = ReadAll(clean);
    const std::string damaged = dir.File("damaged.avi");
    WriteAll(damaged, Damaged(bytes, Damage::kZero64k, &lost));

    std::string log;
    // A check with -c reports the lost header as an error and exits with 1, while also pointing to
    // the way out.
    EXPECT_EQ(RunOn("-c -i " + media::Quote(damaged), &log), 1);
    EXPECT_NE(log.find("Error: The file's header is lost.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("repair with a reference: -r FILE"), std::string::npos) << log;

    const std::string out = dir.File("out.avi");
    // The same file without a reference: the reason now names the missing fact, the frame size,
    // and neither the output nor the input may be touched.
    EXPECT_EQ(RunOn("-i " + media::Quote(damaged) + " -o " + media::Quote(out), &log), 1);
    EXPECT_NE(log.find("the frames do not say their frame size; repair with a reference: -r FILE"), std::string::npos)
        << log;
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(ReadAll(damaged), Damaged(bytes, Damage::kZero64k, &lost)) << "a refusal writes nothing";

    // With the reference the frames come back.
    EXPECT_EQ(RunOn("-a -i " + media::Quote(damaged) + " -o " + media::Quote(out) + " -r " + media::Quote(reference),
                    &log),
              0)
        << log;
    size_t kept = 0;
    for (const Pkt& p : Packets(out))
        kept += p.size > 0 ? 1 : 0;
    size_t intact = 0;
    for (const Pkt& p : Packets(clean))
        intact += p.pos >= lost && p.size > 0 ? 1 : 0;
    // Equality is stricter than the in-place check: one frame too many, such as a partly zeroed
    // one, fails as surely as one too few.
    EXPECT_EQ(kept, intact);
}

TEST_F(HeadlessRefusal, InPlaceNeedsRoomBeforeTheFirstFrame)
{
    const std::string clean = dir.File("clip.avi");
    const std::string reference = dir.File("reference.avi");
    if (!Record(clean, kRecordings[0], false) || !Record(reference, kRecordings[0], true))
        GTEST_SKIP() << "ffmpeg cannot make the recordings";
    // Carved just in front of a chunk head: no byte before the first frame.
    Bytes bytes = ReadAll(clean);
    const std::string movi = "movi";
    const auto at = std::search(bytes.begin(), bytes.end(), movi.begin(), movi.end());
    ASSERT_NE(at, bytes.end());
    // Four more bytes take the list type itself away, so offset 0 of the carved file is the first
    // thing inside the list.
    bytes.erase(bytes.begin(), at + 4);
    const std::string carved = dir.File("carved.avi");
    WriteAll(carved, bytes);
    std::string log;
    EXPECT_EQ(RunOn("-w -i " + media::Quote(carved) + " -r " + media::Quote(reference), &log), 1);
    EXPECT_NE(log.find("repair into a separate file"), std::string::npos) << log;
    // The refusal must come before the first write, because with -w the input is the only copy.
    EXPECT_EQ(ReadAll(carved), bytes);
}

TEST_F(HeadlessRefusal, FilesThatAreNoAviStayRefused)
{
    std::mt19937 gen(3);
    Bytes random(2 * 1048576);
    for (char& c : random)
        c = static_cast<char>(gen());
    WriteAll(dir.File("random.avi"), random);
    std::string text;
    // The text is full of chunk ids that no chunk follows. In "00dc line" the four bytes after the
    // id are " lin", which as a little-endian length is about 1.85 billion, far more than the
    // whole file.
    for (int i = 0; i < 20000; ++i)
        text += "00dc line " + std::to_string(i) + " of a text that names chunk ids 01wb 00db\n";
    WriteAll(dir.File("text.avi"), Bytes(text.begin(), text.end()));
    // Real video frames in another container. Where ffmpeg cannot make the file, only this name is
    // left out of the loop below.
    const bool mkv = media::Run(std::string(kLimit) + "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                                "-t 1 -c:v mpeg4 " + media::Quote(dir.File("clip.mkv"))) == 0;
    for (const char* name : {"random.avi", "text.avi", "clip.mkv"}) {
        if (!mkv && std::string(name) == "clip.mkv")
            continue;
        std::string log;
        EXPECT_EQ(RunOn("-i " + media::Quote(dir.File(name)) + " -o " + media::Quote(dir.File("out.avi")), &log), 1)
            << name;
        // Status 1 alone would not do: this message would mean that the file had been taken for an
        // AVI without its header. The check with -c below must not claim so either.
        EXPECT_EQ(log.find("header is lost"), std::string::npos) << name << ": " << log;
        EXPECT_FALSE(Exists(dir.File("out.avi"))) << name;
        EXPECT_EQ(RunOn("-c -i " + media::Quote(dir.File(name)), &log), 1) << name;
        EXPECT_EQ(log.find("header is lost"), std::string::npos) << name << ": " << log;
    }
}

TEST_F(HeadlessRefusal, FramesThatClaimAnAbsurdPictureSizeDoNotWrapTheHeadersImageSize)
{
    // JPEG frames whose SOF says 65535x65535: three bytes a pixel are past 32 bits.
    Bytes file(4096, 0);
    for (int i = 0; i < 12; ++i) {
        const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x03,
                                      0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9, 0x00};
        // The chunk head is the id and a little-endian length. The array is 24 bytes, which fits
        // the first length byte and is even, so no padding byte is needed before the next chunk.
        const char head[] = {'0', '0', 'd', 'c', static_cast<char>(sizeof jpeg), 0, 0, 0};
        file.insert(file.end(), head, head + 8);
        file.insert(file.end(), jpeg, jpeg + sizeof jpeg);
    }
    const std::string damaged = dir.File("huge.avi");
    WriteAll(damaged, file);
    const std::string out = dir.File("out.avi");
    std::string log;
    const int rc = RunOn("-a -i " + media::Quote(damaged) + " -o " + media::Quote(out), &log);
    // Both outcomes are acceptable: a refusal that leaves no output, or a header whose image size
    // is capped. Any other status, as from a crash, fails.
    ASSERT_TRUE(rc == 0 || rc == 1) << log;
    if (rc == 1) {
        EXPECT_FALSE(Exists(out)) << log;
        return;
    }
    const Bytes result = ReadAll(out);
    // Built from iterators, so the zero bytes of the binary file do not end the string and offsets
    // in it match those in `result`.
    const std::string text(result.begin(), result.end());
    const size_t strf = text.find("strf");
    ASSERT_NE(strf, std::string::npos) << log;
    // Eight bytes of id and length come before the format data, and the four bytes read below end
    // at its offset 24.
    ASSERT_LE(strf + 8 + 24, result.size());
    uint32_t image_size = 0;
    // The field is little-endian, so the bytes are taken from the highest down. It lies 20 bytes
    // into the BITMAPINFOHEADER.
    for (int k = 3; k >= 0; --k)
        image_size = image_size << 8 | static_cast<unsigned char>(result[strf + 8 + 20 + k]);
    // 65535 x 65535 x 3 is 12,884,508,675. Kept to 32 bits it would wrap to 4,294,574,083, a
    // believable but wrong size; the header must hold the largest value instead.
    EXPECT_EQ(image_size, 0xFFFFFFFFu) << log;
}

} // namespace

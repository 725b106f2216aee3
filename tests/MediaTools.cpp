/*
 * Makes and inspects real media for tests by handing shell commands to Run, which collects what
 * they print and turns their end into one status number. File names pass through Quote on their
 * way into a command, while codec names and options go in as plain text. MakeClip judges ffmpeg by
 * that status, whereas Probe, HaveEncoder and DecodeErrors work from the printed text alone.
 */
#include "MediaTools.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace media {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvane-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable copy that ends in a zero
    // byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // KORVANE_KEEP_FIXTURES names a folder that keeps the AVI files a test
    // made (under this folder's name), so that two builds can be run over them.
    const char* keep = std::getenv("KORVANE_KEEP_FIXTURES");
    if (keep != nullptr && *keep != 0) {
        // For /tmp/korvane-test-ab12Cd the tag is korvane-test-ab12Cd, and a.avi is kept as
        // korvane-test-ab12Cd-a.avi.
        const std::string tag = path_.substr(path_.rfind('/') + 1);
        // The star stays outside the quotes so that the shell expands it. With no match the
        // pattern remains as text, and the -f test drops it.
        Run("mkdir -p " + Quote(keep) + " && for f in " + Quote(path_) + "/*.avi; do [ -f \"$f\" ] && " +
            "[ ! -L \"$f\" ] && cp \"$f\" " + Quote(keep) + "/" + Quote(tag) + "-\"${f##*/}\"; done; true");
    }
    // Write permission comes back first: rm cannot empty a folder that a test made read-only.
    Run("chmod -R u+rwx " + Quote(path_) + " 2>/dev/null; rm -rf " + Quote(path_));
}

std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
        // reopens them: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int Run(const std::string& command, std::string* output, bool merge_stderr)
{
    // The redirection is appended to the text, so in a list of commands it covers the last one
    // only.
    const std::string cmd = command + (merge_stderr ? " 2>&1" : "");
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::array<char, 4096> buf;
    size_t n;
    // Reads to the end even without an output string, so the command can't block on a full pipe.
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        if (output)
            output->append(buf.data(), n);
    }
    const int status = pclose(pipe);
    if (status == -1)
        return -1;
    // A shell ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool BuildPreload(const std::string& source, const std::string& path, std::string* log)
{
    return Run("cc -shared -fPIC -O0 -o " + Quote(path) + " " + Quote(source) + " -ldl", log, true) == 0;
}

bool HaveEncoder(const std::string& name)
{
    std::string out;
    Run("ffmpeg -hide_banner -encoders 2>/dev/null", &out);
    // The blanks on both sides keep mp2 from matching inside a longer name such as mp2fixed.
    return out.find(" " + name + " ") != std::string::npos;
}

bool MakeClip(const std::string& path, const ClipSpec& recipe, std::string* log)
{
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error -y";
    if (!recipe.vcodec.empty())
        cmd << " -f lavfi -i testsrc2=size=" << recipe.width << "x" << recipe.height << ":rate=" << recipe.fps
            << ":duration=" << recipe.seconds;
    if (!recipe.acodec.empty())
        cmd << " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" << recipe.seconds;
    if (!recipe.vcodec.empty()) {
        cmd << " -c:v " << recipe.vcodec;
        if (!recipe.vtag.empty())
            cmd << " -vtag " << recipe.vtag;
        if (!recipe.vopts.empty())
            cmd << " " << recipe.vopts;
        if (recipe.vcodec == "mpeg4" || recipe.vcodec == "msmpeg4v3" || recipe.vcodec == "msmpeg4v2")
            cmd << " -threads 1";
    }
    if (!recipe.acodec.empty())
        cmd << " -c:a " << recipe.acodec << " -ac 1";
    cmd << " -f avi " << Quote(path);
    std::string out;
    const int status = Run(cmd.str(), &out, true);
    if (log)
        *log = out;
    return status == 0;
}

std::vector<Packet> Probe(const std::string& path)
{
    std::string out;
    Run("ffprobe -v error -show_entries packet=stream_index,pos,size,flags -of csv=p=0 " + Quote(path), &out);
    std::vector<Packet> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // stream_index,size,pos,flags in ffprobe's field order
        std::istringstream fields(line);
        std::string stream, size, pos, flags;
        // A line with fewer than four fields is skipped.
        if (!std::getline(fields, stream, ',') || !std::getline(fields, size, ',') ||
            !std::getline(fields, pos, ',') || !std::getline(fields, flags, ','))
            continue;
        Packet p;
        p.stream = std::atoi(stream.c_str());
        p.size = std::atol(size.c_str());
        p.pos = pos == "N/A" ? -1 : std::atoll(pos.c_str());
        p.key = flags.find('K') != std::string::npos;
        packets.push_back(p);
    }
    return packets;
}

std::string DecodeErrors(const std::string& path)
{
    std::string out;
    Run("ffmpeg -nostdin -hide_banner -v error -i " + Quote(path) + " -map 0 -f null -", &out, true);
    return out;
}

std::vector<std::string> CatalogLanguages()
{
    std::vector<std::string> languages;
    std::istringstream list(KORVANE_LANGUAGES);
    for (std::string lang; list >> lang;)
        languages.push_back(lang);
    return languages;
}

} // namespace media

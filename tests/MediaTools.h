// Real media for tests: AVI files made by ffmpeg at test time, ffprobe's view of
// a file, temporary folders and running programs.
#pragma once

#include <string>
#include <vector>

namespace media {

// A fresh folder under $TMPDIR (or /tmp), removed when the object goes (its
// AVI files copied first into $KORVANE_KEEP_FIXTURES, when that is set).
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status (-1 when it could not run).
// Standard output (and standard error, when merge_stderr) goes to *output.
int Run(const std::string& command, std::string* output = nullptr, bool merge_stderr = false);

// Builds the C file source into the library to preload at path; the compiler's
// words go to log.
bool BuildPreload(const std::string& source, const std::string& path, std::string* log);
std::string Quote(const std::string& s); // single-quoted for the shell

struct ClipSpec
{
    std::string vcodec = "mpeg4"; // empty: no video
    std::string vtag;             // e.g. "XVID", "DX50", "DIV3"
    std::string vopts;            // extra video options, e.g. "-g 12 -bf 2"
    std::string acodec;           // empty: no audio; "libmp3lame", "pcm_s16le", "mp2"
    double seconds = 2.0;
    int width = 160;
    int height = 120;
    int fps = 25;
};

// Makes an AVI clip with lavfi test sources; false when ffmpeg failed.
bool MakeClip(const std::string& path, const ClipSpec& recipe, std::string* log = nullptr);
bool HaveEncoder(const std::string& name);

struct Packet
{
    int stream = 0;
    long long pos = -1; // byte offset of the packet's payload in the file
    long size = 0;
    bool key = false;
};
std::vector<Packet> Probe(const std::string& path);

// ffmpeg's decode of every stream; returns the messages it printed at level error.
std::string DecodeErrors(const std::string& path);

// The languages of the program's catalogs (po/LINGUAS), in its order.
std::vector<std::string> CatalogLanguages();

} // namespace media

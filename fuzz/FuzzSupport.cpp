/*
 * Prepares the process that the fuzz targets run in and gives them small helpers for whole files.
 * Engine() runs Init() before it builds the engine, so the log, standard output and file-size
 * limit are already set when the constructor runs. ScratchDir() works on its own and makes its
 * folder on the first call. The file helpers keep no state and report failure through their return
 * value.
 */
#include "FuzzSupport.h"

#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>

#include "KorvaneCore.h"

namespace fuzz {
namespace {

// Empty until ScratchDir() first runs; both that function and RemoveScratch() take empty as "no
// folder yet".
std::string g_scratch;

class QuietLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

void RemoveScratch()
{
    if (g_scratch.empty())
        return;
    const std::string cmd = "rm -rf '" + g_scratch + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", g_scratch.c_str());
}

} // namespace

void Init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static wxInitializer initializer;
    if (!initializer.IsOk()) {
        std::fputs("cannot initialise the toolkit\n", stderr);
        std::abort();
    }
    // Engine reports are expected on every other input; keep them off the terminal.
    delete wxLog::SetActiveTarget(new QuietLog);
    // The console progress line goes to standard output; libFuzzer reports on
    // standard error.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }

    // An output that grows without bound is a bug, not a reason to fill memory:
    // past this size writes fail with EFBIG, which the engine must handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    // 256u << 20 is 268435456 bytes. A target may lower the soft limit for one run and raise it
    // again, but not above this hard limit without privileges.
    limit.rlim_cur = limit.rlim_max = 256u << 20;
    setrlimit(RLIMIT_FSIZE, &limit);
}

KorvaneCore& Engine()
{
    // Held by pointer and never deleted, so no engine destructor runs during process exit.
    static KorvaneCore* engine = [] {
        Init();
        auto* e = new KorvaneCore();
        if (!e->IsReady())
            std::abort();
        return e;
    }();
    return *engine;
}

const std::string& ScratchDir()
{
    if (!g_scratch.empty())
        return g_scratch;
    struct stat st;
    std::string base = "/dev/shm";
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(base.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    g_scratch = base + "/korvane-fuzz-" + std::to_string(getpid());
    mkdir(g_scratch.c_str(), 0700);
    // Reached once, since later calls return early above. An abort() skips exit handlers, so the
    // folder then stays.
    std::atexit(RemoveScratch);
    return g_scratch;
}

bool WriteWhole(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first so that it runs even after a short write; it also flushes buffered bytes,
    // so a full disk may show only here.
    return std::fclose(f) == 0 && ok;
}

bool ReadWhole(const std::string& path, std::string* out)
{
    return ReadStart(path, static_cast<size_t>(-1), out);
}

bool ReadStart(const std::string& path, size_t max, std::string* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out->clear();
    char buf[65536];
    size_t n;
    // With max 100000 the reads ask for 65536, then 34464 bytes, and the size test ends the loop.
    while (out->size() < max && (n = std::fread(buf, 1, std::min(sizeof buf, max - out->size()), f)) > 0)
        out->append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool Holds(const std::string& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buf[65536];
    size_t at = 0;
    size_t n;
    bool same = true;
    while (same && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // The length test comes first: it keeps memcmp inside `bytes` when the file is longer.
        same = at + n <= bytes.size() && std::memcmp(buf, bytes.data() + at, n) == 0;
        at += n;
    }
    // Catches a file that ends early, which matched in every piece read.
    same = same && at == bytes.size() && !std::ferror(f);
    std::fclose(f);
    return same;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace fuzz

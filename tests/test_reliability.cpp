// The repair under hostile conditions, through the real program: writes that
// fail, stop signals, read-only inputs, huge and odd files, awkward names.
// Then the engine itself on sizes that stall or overflow a walk and on chunks
// larger than its work buffer, in every mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/log.h>

#include "AviBuilder.h"
#include "ByteOrder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"
#include "e2e/AviCheck.h"

extern char** environ;

using namespace avitest;

namespace {

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a folder, sorted, without "." and "..".
std::vector<std::string> Listing(const std::string& dir)
{
    std::string out;
    media::Run("ls -A " + media::Quote(dir), &out);
    std::vector<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        names.push_back(out.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

struct RunOptions
{
    std::vector<std::string> args;
    std::string cwd;
    std::string home;
    std::string lang;          // LANG; empty: no LANG and no LC_*, as CI and cron give it
    std::string display;       // DISPLAY for the child; empty: none
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t address_space_limit = RLIM_INFINITY;
    uid_t uid = 0;             // 0: as the caller
    std::string program = KORVANE_BINARY;
    int signal = 0;            // sent once the progress line reaches signal_at_percent
                               // (SIGPIPE: standard output is closed instead)
    int signal_at_percent = 0;
    std::function<void()> at_percent; // done instead of the signal, when set
    int timeout_seconds = 120; // a run still going then is a hang
    std::vector<std::string> env; // further NAME=value settings for the child
};

struct RunResult
{
    int status = -1;     // exit status, or 128 + signal
    bool hung = false;   // killed at the time-out
    bool signalled = false;
    int max_percent = -1;
    long max_rss_kb = 0; // peak resident memory of the run
    std::string out;
    std::string err;
};

std::string Describe(const RunResult& r)
{
    return "status " + std::to_string(r.status) + (r.hung ? " (hung, killed)" : "") + "\nstderr: " + r.err;
}

// Highest complete percentage of the console progress line ("...\t%NN") seen in text.
int MaxPercent(const std::string& text)
{
    int best = -1;
    for (size_t p = text.find("\t%"); p != std::string::npos; p = text.find("\t%", p + 2)) {
        size_t q = p + 2;
        int v = 0;
        while (q < text.size() && text[q] >= '0' && text[q] <= '9')
            v = v * 10 + (text[q++] - '0');
        if (q < text.size() && q > p + 2) // digits followed by something: complete
            best = std::max(best, v);
    }
    return best;
}

// Runs the korvane program in a child process with a clean environment (no
// display, its own HOME), optional resource limit, user and stop signal.
RunResult RunKorvane(const RunOptions& o)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        const std::string name = var.substr(0, var.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" || name == "XDG_CONFIG_HOME" ||
            name == "COLUMNS")
            continue;
        if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0)
            continue;
        env.push_back(var);
    }
    if (!o.lang.empty())
        env.push_back("LANG=" + o.lang);
    if (!o.display.empty())
        env.push_back("DISPLAY=" + o.display);
    env.push_back("HOME=" + o.home);
    env.push_back("XDG_CONFIG_HOME=" + o.home + "/.config");
    env.insert(env.end(), o.env.begin(), o.env.end());
    // Long progress lines fill the small pipe quickly, so the program cannot run
    // far ahead of the point where the signal is sent.
    if (o.signal != 0)
        env.push_back("COLUMNS=" + std::string(3000, 'c')); // one line fills most of the pipe

    std::vector<std::string> argv_s = {o.program};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    char err_name[] = "/tmp/korvane-stderr-XXXXXX";
    const int err_fd = mkstemp(err_name);
    int out_pipe[2];
    RunResult r;
    if (err_fd < 0 || pipe(out_pipe) != 0)
        return r;
    if (o.signal != 0)
        fcntl(out_pipe[0], F_SETPIPE_SZ, 4096);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
            _exit(120);
        // Ignored, SIGXFSZ lets write() fail with EFBIG, as a full disk would.
        signal(SIGXFSZ, SIG_IGN);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (o.file_size_limit != RLIM_INFINITY) {
            struct rlimit limit = {o.file_size_limit, o.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (o.address_space_limit != RLIM_INFINITY) {
            struct rlimit limit = {o.address_space_limit, o.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (o.uid != 0 && (setgid(o.uid) != 0 || setuid(o.uid) != 0))
            _exit(121);
        execve(argv[0], argv.data(), envp.data());
        _exit(122);
    }
    close(out_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds);
    char buf[8192];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            r.hung = true;
            break;
        }
        struct pollfd pfd = {out_pipe[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
        if (o.signal != 0 && !r.signalled) {
            // Only the recent text matters: the lines are long.
            const size_t from = r.out.size() > 20000 ? r.out.size() - 20000 : 0;
            r.max_percent = std::max(r.max_percent, MaxPercent(r.out.substr(from)));
            if (r.max_percent >= o.signal_at_percent) {
                r.signalled = true;
                // SIGPIPE the way it comes: the reader goes away.
                if (o.signal == SIGPIPE)
                    break;
                if (o.at_percent)
                    o.at_percent();
                else
                    kill(pid, o.signal);
            }
        }
    }
    close(out_pipe[0]);
    int status = 0;
    struct rusage usage = {};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline && !r.hung) {
            kill(pid, SIGKILL);
            r.hung = true;
        }
        usleep(2000);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.max_rss_kb = usage.ru_maxrss;
    r.max_percent = std::max(r.max_percent, MaxPercent(r.out));
    if (o.signal != 0 && r.out.size() > 4000)
        r.out = "(progress lines)"; // keep failure messages readable
    lseek(err_fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(err_fd, buf, sizeof buf)) > 0)
        r.err.append(buf, static_cast<size_t>(n));
    close(err_fd);
    unlink(err_name);
    return r;
}

// A mount made for one test, undone when the object goes.
class Mount
{
public:
    Mount() = default;
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount()
    {
        if (!target_.empty())
            umount2(target_.c_str(), MNT_DETACH);
    }
    bool Tmpfs(const std::string& target, const std::string& size)
    {
        const std::string opts = "size=" + size;
        if (mount("tmpfs", target.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            return false;
        target_ = target;
        return true;
    }
    bool ReadOnlyBind(const std::string& source, const std::string& target)
    {
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        target_ = target;
        return mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string target_;
};

// An X server of our own: window tests running beside us on the shared
// display press buttons of whatever dialog they find there.
class PrivateDisplay
{
public:
    PrivateDisplay()
    {
        for (int n = 300 + getpid() % 400; n < 1000 && name_.empty(); n += 7) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (Exists(socket) || Exists(lock))
                continue;
            pid_ = fork();
            if (pid_ == 0) {
                const int null_fd = open("/dev/null", O_RDWR);
                dup2(null_fd, STDIN_FILENO);
                dup2(null_fd, STDOUT_FILENO);
                dup2(null_fd, STDERR_FILENO);
                const std::string display = ":" + std::to_string(n);
                execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                       static_cast<char*>(nullptr));
                _exit(127);
            }
            for (int i = 0; i < 100 && !Exists(socket); ++i)
                usleep(50000);
            if (Exists(socket))
                name_ = ":" + std::to_string(n);
        }
    }
    ~PrivateDisplay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    const std::string& name() const { return name_; } // empty: none could be started

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A file of about n × 2.5 KB with interleaved video and audio.
Bytes MediumAvi(int frames)
{
    return BuildAvi(TypicalAvi(frames, 10, 2000, 500));
}

// MediumAvi as a repair leaves it: a file in which a check finds nothing to change.
Bytes CleanAvi(int frames)
{
    media::TempDir tmp;
    WriteFile(tmp.File("in.avi"), MediumAvi(frames));
    wxLogNull quiet;
    KorvaneCore engine;
    engine.Fix(wxString::FromUTF8(tmp.File("in.avi")), wxString::FromUTF8(tmp.File("out.avi")), true, true, false,
               false);
    return ReadFile(tmp.File("out.avi"));
}

struct Reliability : ::testing::Test
{
    media::TempDir dir;
    std::string home;

    void SetUp() override
    {
        home = dir.File("home");
        mkdir(home.c_str(), 0777);
    }

    RunOptions Options(std::vector<std::string> args)
    {
        RunOptions o;
        o.args = std::move(args);
        o.cwd = dir.path();
        o.home = home;
        return o;
    }

    std::string Folder(const std::string& name, mode_t mode = 0755)
    {
        const std::string path = dir.File(name);
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        return path;
    }

    std::string Put(const std::string& path, const Bytes& bytes)
    {
        WriteFile(path, bytes);
        return path;
    }
};

// The modes of the command line that write a separate file, and the in-place ones.
struct ModeCase
{
    const char* name;
    std::vector<std::string> flags;
};

const ModeCase kKeepModes[] = {
    {"keep, cut", {}},
    {"keep, no cut", {"-f"}},
};
const ModeCase kInPlaceModes[] = {
    {"in place, cut", {"-w"}},
    {"in place, no cut", {"-w", "-f"}},
};

std::vector<std::string> With(std::vector<std::string> flags, std::initializer_list<std::string> more)
{
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
}

} // namespace

// --- Failing writes ---------------------------------------------------------

TEST_F(Reliability, WritesFailingAtAFileSizeLimitStopTheRepairCleanly)
{
    const std::string input = Put(dir.File("in.avi"), MediumAvi(1200));
    const Bytes original = ReadFile(input);
    const std::string out_dir = Folder("out");
    const std::string output = out_dir + "/Korvane.in.avi";

    for (const ModeCase& mode : kKeepModes) {
        // The size the output has when nothing fails.
        RunResult full = RunKorvane(Options(With(mode.flags, {"-a", "-i", input, "-o", out_dir})));
        ASSERT_EQ(full.status, 0) << mode.name << ": " << Describe(full);
        struct stat st;
        ASSERT_EQ(stat(output.c_str(), &st), 0) << mode.name;
        const rlim_t size = static_cast<rlim_t>(st.st_size);
        ASSERT_GT(size, 300000u);
        ASSERT_EQ(unlink(output.c_str()), 0);

        // Early, in the middle, and in the last bytes of the file.
        for (const rlim_t limit : {rlim_t(65536), size / 2, size - 100}) {
            RunOptions o = Options(With(mode.flags, {"-a", "-i", input, "-o", out_dir}));
            o.file_size_limit = limit;
            const RunResult r = RunKorvane(o);
            const std::string where = std::string(mode.name) + ", limit " + std::to_string(limit);
            EXPECT_FALSE(r.hung) << where;
            EXPECT_NE(r.status, 0) << where << ": " << Describe(r);
            EXPECT_NE(r.err.find("Error: "), std::string::npos) << where << ": " << Describe(r);
            EXPECT_FALSE(Exists(output)) << where << ": partial output left";
            EXPECT_EQ(Listing(out_dir), std::vector<std::string>{}) << where;
            EXPECT_TRUE(ReadFile(input) == original) << where << ": input changed";
            unlink(output.c_str());
        }
    }
}

TEST_F(Reliability, WritesFailingInPlaceAreReported)
{
    // Damage early in the file, so that a cut repair moves every later frame down.
    AviLayout layout;
    Bytes bytes = BuildAvi(TypicalAvi(1200, 10, 2000, 500), &layout);
    std::memset(bytes.data() + layout.frame_pos[4], 0, layout.frame_pos[40] - layout.frame_pos[4]);
    for (const ModeCase& mode : kInPlaceModes) {
        const std::string input = Put(dir.File("in.avi"), bytes);
        RunOptions o = Options(With(mode.flags, {"-a", "-i", input}));
        o.file_size_limit = bytes.size() / 2;
        const RunResult r = RunKorvane(o);
        EXPECT_FALSE(r.hung) << mode.name;
        EXPECT_NE(r.status, 0) << mode.name << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << mode.name << ": " << Describe(r);
        EXPECT_FALSE(Exists(dir.File("Korvane.in.avi"))) << mode.name;
    }
}

TEST_F(Reliability, AFullFileSystemStopsTheRepairCleanly)
{
    const std::string input = Put(dir.File("in.avi"), MediumAvi(1200)); // about 3 MB
    const Bytes original = ReadFile(input);
    const std::string small = Folder("small");
    Mount tmpfs;
    if (!tmpfs.Tmpfs(small, "1m"))
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    for (const ModeCase& mode : kKeepModes) {
        const RunResult r = RunKorvane(Options(With(mode.flags, {"-a", "-i", input, "-o", small})));
        EXPECT_FALSE(r.hung) << mode.name;
        EXPECT_NE(r.status, 0) << mode.name << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << mode.name << ": " << Describe(r);
        EXPECT_EQ(Listing(small), std::vector<std::string>{}) << mode.name << ": partial output left";
        EXPECT_TRUE(ReadFile(input) == original) << mode.name;
    }
}

// --- Stops ------------------------------------------------------------------

TEST_F(Reliability, StopSignalsEndTheRepairAndKeepThePromises)
{
    // Frames, 100 MB of zeros inside the movi list, frames again. By file
    // position: frames up to about 4 %, zeros to about 78 %, then frames.
    AviDesc d = TypicalAvi(2000, 10, 2000, 500);
    FrameDesc zeros;
    zeros.id = std::string(4, '\0');
    zeros.declared_size = 0;
    zeros.payload.assign(100u << 20, 0);
    d.frames.push_back(zeros);
    const AviDesc tail = TypicalAvi(12000, 10, 2000, 500);
    d.frames.insert(d.frames.end(), tail.frames.begin(), tail.frames.end());
    d.with_idx1 = false;
    const std::string input = Put(dir.File("long.avi"), BuildAvi(d));
    const Bytes original = ReadFile(input);
    const std::string out_dir = Folder("out");

    const struct
    {
        int signal;
        int percent;
        std::vector<std::string> flags; // mode
        bool keep;
        const char* where;
    } cases[] = {
        {SIGINT, 2, {}, true, "among the first frames"},
        {SIGINT, 30, {}, true, "inside the damaged stretch"},
        {SIGTERM, 60, {"-f"}, true, "inside the damaged stretch, no cut"},
        {SIGTERM, 88, {}, true, "among the last frames"},
        {SIGINT, 50, {"-c"}, true, "inside the damaged stretch, check"},
        {SIGINT, 40, {"-w"}, false, "inside the damaged stretch, in place"},
    };
    for (const auto& c : cases) {
        std::string target = input;
        if (!c.keep) {
            target = dir.File("inplace.avi");
            WriteFile(target, original);
        }
        RunOptions o = Options(With(c.flags, {"-a", "-i", target, "-o", out_dir}));
        o.signal = c.signal;
        o.signal_at_percent = c.percent;
        const RunResult r = RunKorvane(o);
        const std::string where = std::string(strsignal(c.signal)) + " " + c.where;
        ASSERT_TRUE(r.signalled) << where << ": the progress line never reached " << c.percent << "% (max "
                                 << r.max_percent << "), " << Describe(r);
        EXPECT_FALSE(r.hung) << where;
        EXPECT_NE(r.status, 0) << where << ": " << Describe(r);
        EXPECT_LT(r.max_percent, 100) << where << ": ran to the end";
        EXPECT_EQ(Listing(out_dir), std::vector<std::string>{}) << where << ": output left";
        if (c.keep) {
            EXPECT_TRUE(ReadFile(input) == original) << where << ": input changed";
        }
        unlink(dir.File("inplace.avi").c_str());
        media::Run("rm -f " + media::Quote(out_dir) + "/*");
    }
}

// --- Separate outputs: a temporary file, renamed when complete ----------------

namespace {

// Frames, 100 MB of zeros inside the movi list, frames again: slow enough to
// be caught at a chosen percentage (frames up to about 4 %, zeros to 78 %).
Bytes LongAvi()
{
    AviDesc d = TypicalAvi(2000, 10, 2000, 500);
    FrameDesc zeros;
    zeros.id = std::string(4, '\0');
    zeros.declared_size = 0;
    zeros.payload.assign(100u << 20, 0);
    d.frames.push_back(zeros);
    const AviDesc tail = TypicalAvi(12000, 10, 2000, 500);
    d.frames.insert(d.frames.end(), tail.frames.begin(), tail.frames.end());
    d.with_idx1 = false;
    return BuildAvi(d);
}

constexpr rlim_t kOutputLimit = 300u << 20; // what one repair of LongAvi may write

} // namespace

TEST_F(Reliability, AnExistingOutputSurvivesFailedStoppedAndSignalledRepairs)
{
    const std::string input = Put(dir.File("long.avi"), LongAvi());
    const std::string out_dir = Folder("out");
    Bytes mine(70000);
    for (size_t i = 0; i < mine.size(); ++i)
        mine[i] = static_cast<uint8_t>(i * 7);
    const std::string precious = Put(out_dir + "/precious.avi", mine);

    // A write that fails (the file-size limit), and every stop signal.
    {
        RunOptions o = Options({"-a", "-i", input, "-o", precious});
        o.file_size_limit = 1u << 20;
        const RunResult r = RunKorvane(o);
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find("Error: Output file write error."), std::string::npos) << Describe(r);
        EXPECT_TRUE(ReadFile(precious) == mine) << "failed repair";
        EXPECT_EQ(Listing(out_dir), std::vector<std::string>{"precious.avi"});
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
        RunOptions o = Options({"-a", "-i", input, "-o", precious});
        o.file_size_limit = kOutputLimit;
        o.signal = sig;
        o.signal_at_percent = 30;
        const RunResult r = RunKorvane(o);
        const std::string where = strsignal(sig);
        ASSERT_TRUE(r.signalled) << where << ": " << Describe(r);
        EXPECT_EQ(r.status, 1) << where << ": " << Describe(r);
        EXPECT_NE(r.err.find("Interrupted\n"), std::string::npos) << where << ": " << Describe(r);
        EXPECT_TRUE(ReadFile(precious) == mine) << where;
        EXPECT_EQ(Listing(out_dir), std::vector<std::string>{"precious.avi"}) << where;
    }

    // Stopped from inside, as the window's Stop does, at the damaged stretch.
    wxLogNull quiet;
    KorvaneCore engine;
    engine.log_hook = [](const wxString& text, bool) {
        if (text.StartsWith("Error detected"))
            KorvaneCore::RequestStop();
    };
    const bool fixed = engine.Fix(wxString::FromUTF8(input), wxString::FromUTF8(precious), true, true, false, false);
    KorvaneCore::ClearStopRequest();
    EXPECT_FALSE(fixed);
    EXPECT_TRUE(ReadFile(precious) == mine) << "stopped repair";
    EXPECT_EQ(Listing(out_dir), std::vector<std::string>{"precious.avi"});

    // Done: the result takes its place, with the old file's permissions.
    chmod(precious.c_str(), 0640);
    const RunResult done = RunKorvane(Options({"-a", "-i", input, "-o", precious}));
    ASSERT_EQ(done.status, 0) << Describe(done);
    EXPECT_EQ(std::memcmp(ReadFile(precious).data() + 8, "AVI LIST", 8), 0);
    struct stat st;
    ASSERT_EQ(stat(precious.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Listing(out_dir), std::vector<std::string>{"precious.avi"});
}

TEST_F(Reliability, SignalsLeaveNothingUnderTheFinalNameButACompleteFile)
{
    const std::string input = Put(dir.File("long.avi"), LongAvi());
    const std::string out_dir = Folder("out");
    const std::string reference = out_dir + "/reference.avi";
    const RunResult ref = RunKorvane(Options({"-a", "-i", input, "-o", reference}));
    ASSERT_EQ(ref.status, 0) << Describe(ref);
    const Bytes complete = ReadFile(reference);
    const std::string final_name = out_dir + "/final.avi";

    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGKILL}) {
        for (int percent : {2, 40, 90}) {
            const std::string where = std::string(strsignal(sig)) + " at " + std::to_string(percent) + "%";
            RunOptions o = Options({"-a", "-i", input, "-o", final_name});
            o.file_size_limit = kOutputLimit;
            o.signal = sig;
            o.signal_at_percent = percent;
            const RunResult r = RunKorvane(o);
            ASSERT_TRUE(r.signalled) << where << ": " << Describe(r);
            EXPECT_FALSE(r.hung) << where;
            if (sig == SIGPIPE) {
                // Nobody reads the progress line any more: the repair goes on.
                EXPECT_EQ(r.status, 0) << where << ": " << Describe(r);
                EXPECT_TRUE(Exists(final_name)) << where;
            } else {
                EXPECT_NE(r.status, 0) << where << ": " << Describe(r);
            }
            if (Exists(final_name)) {
                EXPECT_TRUE(ReadFile(final_name) == complete) << where << ": an incomplete file under the name";
            }
            std::vector<std::string> left;
            for (const std::string& name : Listing(out_dir)) {
                if (name != "reference.avi" && name != "final.avi")
                    left.push_back(name);
            }
            if (sig == SIGKILL) {
                // Killed, it leaves at most its hidden temporary file, which
                // the next repair of that output recognises and removes.
                EXPECT_LE(left.size(), 1u) << where;
                for (const std::string& name : left)
                    EXPECT_EQ(name.rfind(".final.avi.korvane-part-", 0), 0u) << where << ": " << name;
                const RunResult again = RunKorvane(Options({"-a", "-i", input, "-o", final_name}));
                EXPECT_EQ(again.status, 0) << where << ": " << Describe(again);
                EXPECT_TRUE(ReadFile(final_name) == complete) << where;
                EXPECT_EQ(Listing(out_dir), (std::vector<std::string>{"final.avi", "reference.avi"})) << where;
            } else {
                EXPECT_EQ(left, std::vector<std::string>{}) << where;
            }
            unlink(final_name.c_str());
        }
    }
}

// --- The commit of a result: its last writes, the flush, the rename ------------

namespace {

// The tests' shim of failing reads, writes, flushes and renames, built here
// from the tests' sources; "" when it could not be built.
std::string BuildFaultShim(const media::TempDir& dir)
{
    const std::string shim = dir.File("faults.so");
    std::string built;
    if (!media::BuildPreload(std::string(KORVANE_SOURCE_DIR) + "/tests/EioShim.c", shim, &built)) {
        ADD_FAILURE() << built;
        return "";
    }
    return shim;
}

struct WriteCounts
{
    long writes = 0;
    long flushes = 0;
};

WriteCounts ReadCounts(const std::string& path)
{
    WriteCounts c;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%ld %ld", &c.writes, &c.flushes) != 2)
            c = WriteCounts();
        std::fclose(f);
    }
    return c;
}

// Frames with a damaged stretch, and no index: every step of a repair writes.
Bytes DamagedAvi()
{
    AviLayout layout;
    AviDesc d = TypicalAvi(600, 10, 2000, 500);
    d.with_idx1 = false;
    Bytes bytes = BuildAvi(d, &layout);
    std::memset(bytes.data() + layout.frame_pos[200], 0, layout.frame_pos[230] - layout.frame_pos[200]);
    return bytes;
}

// A fault planted in the writes into one folder.
struct CommitFault
{
    const char* name;
    const char* expected; // what the repair says
    // The setting, given the writes and flushes a repair makes when nothing fails.
    std::function<std::string(const WriteCounts&)> setting;
};

const CommitFault kCommitFaults[] = {
    {"the first write fails", "Error: Output file write error.",
     [](const WriteCounts&) { return std::string("KORVANE_EIO_WRITE_AT=1"); }},
    {"a write in the middle fails", "Error: Output file write error.",
     [](const WriteCounts& c) { return "KORVANE_EIO_WRITE_AT=" + std::to_string((c.writes + 1) / 2); }},
    {"the last write fails", "Error: Output file write error.",
     [](const WriteCounts& c) { return "KORVANE_EIO_WRITE_AT=" + std::to_string(c.writes); }},
    {"the first flush fails", "Error: Output file ",
     [](const WriteCounts&) { return std::string("KORVANE_EIO_FLUSH_AT=1"); }},
    {"the last flush fails", "Error: Output file write error. (Input/output error)",
     [](const WriteCounts& c) { return "KORVANE_EIO_FLUSH_AT=" + std::to_string(c.flushes); }},
    {"the rename fails", "Error: Output file cannot be opened! (Input/output error)",
     [](const WriteCounts&) { return std::string("KORVANE_EIO_RENAME=1"); }},
};

} // namespace

TEST_F(Reliability, EachStepOfTheCommitThatFailsFailsTheRepairAndLeavesTheFinalNameAsItWas)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own interceptors come first: the preloaded library is not reached";
#endif
    const std::string shim = BuildFaultShim(dir);
    ASSERT_FALSE(shim.empty());
    const Bytes original = DamagedAvi();
    const std::string input = Put(dir.File("in.avi"), original);
    const std::string out_dir = Folder("out");
    const std::string counts = dir.File("counts");
    Bytes mine(70000);
    for (size_t i = 0; i < mine.size(); ++i)
        mine[i] = static_cast<uint8_t>(i * 7);

    for (const ModeCase& mode : kKeepModes) {
        for (bool existing : {false, true}) {
            const std::string final_name = out_dir + (existing ? "/precious.avi" : "/Korvane.in.avi");
            const std::vector<std::string> left =
                existing ? std::vector<std::string>{"precious.avi"} : std::vector<std::string>{};
            auto run = [&](const std::string& setting) {
                RunOptions o = Options(With(mode.flags, {"-a", "-i", input, "-o", existing ? final_name : out_dir}));
                o.file_size_limit = 16u << 20;
                o.env = {"LD_PRELOAD=" + shim, "KORVANE_EIO_WRITE_DIR=" + out_dir, "KORVANE_EIO_WRITE_COUNT=" + counts,
                         setting};
                unlink(counts.c_str());
                return RunKorvane(o);
            };
            // What a repair writes when nothing fails.
            unlink(final_name.c_str());
            const RunResult clean = run("KORVANE_EIO_NONE=1");
            ASSERT_EQ(clean.status, 0) << mode.name << ": " << Describe(clean);
            const WriteCounts c = ReadCounts(counts);
            ASSERT_GT(c.writes, 2) << mode.name;
            ASSERT_GT(c.flushes, 0) << mode.name;
            unlink(final_name.c_str());

            for (const CommitFault& fault : kCommitFaults) {
                const std::string where = std::string(mode.name) + (existing ? ", over a file, " : ", ") + fault.name;
                if (existing)
                    Put(final_name, mine);
                const RunResult r = run(fault.setting(c));
                EXPECT_FALSE(r.hung) << where;
                EXPECT_EQ(r.status, 1) << where << ": " << Describe(r);
                EXPECT_NE(r.err.find(fault.expected), std::string::npos) << where << ": " << Describe(r);
                if (existing)
                    EXPECT_TRUE(ReadFile(final_name) == mine) << where << ": the file under the name changed";
                else
                    EXPECT_FALSE(Exists(final_name)) << where << ": a result under the name";
                EXPECT_EQ(Listing(out_dir), left) << where << ": a temporary file left";
                EXPECT_TRUE(ReadFile(input) == original) << where << ": the input changed";
                unlink(final_name.c_str());
            }
        }
    }
}

// Renamed into place, the result is already whole in the file, not in a
// buffer: a program that ends right after the rename leaves it complete.
TEST_F(Reliability, AtItsRenameTheResultIsWholeInItsFile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own interceptors come first: the preloaded library is not reached";
#endif
    const std::string shim = BuildFaultShim(dir);
    ASSERT_FALSE(shim.empty());
    const struct
    {
        const char* name;
        Bytes input;
    } inputs[] = {
        {"damaged, no index", DamagedAvi()},
        {"whole, with its index", MediumAvi(600)},
    };
    const std::string out_dir = Folder("out");
    const std::string renamed = dir.File("renamed.avi");
    for (const auto& in : inputs) {
        const std::string input = Put(dir.File("in.avi"), in.input);
        for (const ModeCase& mode : kKeepModes) {
            const std::string where = std::string(in.name) + ", " + mode.name;
            const std::string final_name = out_dir + "/Korvane.in.avi";
            unlink(renamed.c_str());
            RunOptions o = Options(With(mode.flags, {"-a", "-i", input, "-o", out_dir}));
            o.file_size_limit = 16u << 20;
            o.env = {"LD_PRELOAD=" + shim, "KORVANE_EIO_WRITE_DIR=" + out_dir, "KORVANE_EIO_RENAMED=" + renamed};
            const RunResult r = RunKorvane(o);
            ASSERT_EQ(r.status, 0) << where << ": " << Describe(r);
            const Bytes result = ReadFile(final_name);
            const avicheck::AviView view = avicheck::ReadView(result);
            EXPECT_EQ(view.problem, "") << where;
            EXPECT_EQ(avicheck::CheckIndex(result, view), "") << where;
            EXPECT_TRUE(ReadFile(renamed) == result) << where << ": bytes reached the file after its rename";
            unlink(final_name.c_str());
        }
    }
}

// In place the file is the only copy: its last write or flush that fails is
// no repair done.
TEST_F(Reliability, InPlaceTheLastWriteOrFlushThatFailsFailsTheRepair)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own interceptors come first: the preloaded library is not reached";
#endif
    const std::string shim = BuildFaultShim(dir);
    ASSERT_FALSE(shim.empty());
    const Bytes original = DamagedAvi();
    const std::string folder = Folder("work");
    const std::string input = folder + "/in.avi";
    const std::string counts = dir.File("counts");
    for (const ModeCase& mode : kInPlaceModes) {
        auto run = [&](const std::string& setting) {
            Put(input, original);
            RunOptions o = Options(With(mode.flags, {"-a", "-i", input}));
            o.file_size_limit = 16u << 20;
            o.env = {"LD_PRELOAD=" + shim, "KORVANE_EIO_WRITE_DIR=" + folder, "KORVANE_EIO_WRITE_COUNT=" + counts,
                     setting};
            unlink(counts.c_str());
            return RunKorvane(o);
        };
        const RunResult clean = run("KORVANE_EIO_NONE=1");
        ASSERT_EQ(clean.status, 0) << mode.name << ": " << Describe(clean);
        const WriteCounts c = ReadCounts(counts);
        ASSERT_GT(c.writes, 0) << mode.name;
        ASSERT_GT(c.flushes, 0) << mode.name;
        for (const std::string& setting :
             {std::string("KORVANE_EIO_WRITE_AT=1"), "KORVANE_EIO_WRITE_AT=" + std::to_string(c.writes),
              "KORVANE_EIO_FLUSH_AT=" + std::to_string(c.flushes)}) {
            const std::string where = std::string(mode.name) + ", " + setting;
            const RunResult r = run(setting);
            EXPECT_FALSE(r.hung) << where;
            EXPECT_EQ(r.status, 1) << where << ": " << Describe(r);
            EXPECT_NE(r.err.find("Error: Output file "), std::string::npos) << where << ": " << Describe(r);
            EXPECT_EQ(Listing(folder), std::vector<std::string>{"in.avi"}) << where;
        }
    }
}

TEST_F(Reliability, AnOutputThatIsNoRegularFileIsRefusedAndLeftAlone)
{
    const std::string input = Put(dir.File("in.avi"), MediumAvi(40));
    const std::string fifo = dir.File("fifo.avi");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socket_path = dir.File("sock.avi");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> nodes = {fifo, socket_path};
    const std::string device = dir.File("null.avi");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        nodes.push_back(device); // a copy of /dev/null, as root can make one
    const std::string dangling = dir.File("dangling.avi");
    ASSERT_EQ(symlink(dir.File("nowhere/x.avi").c_str(), dangling.c_str()), 0);
    nodes.push_back(dangling);

    for (const std::string& node : nodes) {
        struct stat before;
        ASSERT_EQ(lstat(node.c_str(), &before), 0);
        for (const char* mode : {"", "-f"}) {
            std::vector<std::string> args = {"-a", "-i", input, "-o", node};
            if (*mode)
                args.insert(args.begin(), mode);
            RunOptions o = Options(args);
            o.timeout_seconds = 30;
            const RunResult r = RunKorvane(o);
            EXPECT_FALSE(r.hung) << node;
            EXPECT_EQ(r.status, 1) << node << ": " << Describe(r);
            EXPECT_NE(r.err.find("Error: Output file is not a regular file!"), std::string::npos)
                << node << ": " << Describe(r);
        }
        struct stat after;
        ASSERT_EQ(lstat(node.c_str(), &after), 0) << node << " was removed";
        EXPECT_EQ(after.st_mode, before.st_mode) << node;
        EXPECT_EQ(after.st_ino, before.st_ino) << node;
    }
    ::close(sock);
    std::vector<std::string> expected = {"dangling.avi", "fifo.avi", "home", "in.avi", "sock.avi"};
    if (nodes.size() == 4)
        expected.insert(expected.begin() + 4, "null.avi");
    EXPECT_EQ(Listing(dir.path()), expected);
}

TEST_F(Reliability, StaleTemporaryFilesGoWithTheNextRepairOfThatOutput)
{
    const std::string input = Put(dir.File("in.avi"), MediumAvi(40));
    const std::string out_dir = Folder("out");
    // Left by a power cut: no lock. Held by a repair still running: locked.
    const std::string stale = Put(out_dir + "/.Korvane.in.avi.korvane-part-Ab12Cd", Bytes(5000, 1));
    const std::string running = Put(out_dir + "/.Korvane.in.avi.korvane-part-Zz99Yy", Bytes(5000, 2));
    const std::string other = Put(out_dir + "/.Korvane.other.avi.korvane-part-Ab12Cd", Bytes(5000, 3));
    const std::string mine = Put(out_dir + "/.Korvane.in.avi.notes", Bytes(5000, 4));
    const int held = open(running.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    const RunResult r = RunKorvane(Options({"-a", "-i", input, "-o", out_dir}));
    EXPECT_EQ(r.status, 0) << Describe(r);
    close(held);
    EXPECT_EQ(Listing(out_dir),
              (std::vector<std::string>{".Korvane.in.avi.korvane-part-Zz99Yy", ".Korvane.in.avi.notes",
                                        ".Korvane.other.avi.korvane-part-Ab12Cd", "Korvane.in.avi"}));
}

// The output's folder renamed while the repair runs: whether the repair then
// finishes, is stopped or fails, no temporary file is left in the folder under
// either name; a finished one stands in the folder under its new name.
TEST_F(Reliability, AnOutputFolderRenamedDuringTheRunKeepsNoTemporaryFile)
{
    AviLayout layout;
    Bytes bytes = BuildAvi(TypicalAvi(600, 10, 2000, 500), &layout);
    std::memset(bytes.data() + layout.frame_pos[200], 0, layout.frame_pos[260] - layout.frame_pos[200]);
    const std::string input = Put(dir.File("in.avi"), bytes);
    enum class End { kDone, kStopped, kFailed };
    const struct
    {
        const char* name;
        End end;
    } cases[] = {{"done", End::kDone}, {"stopped", End::kStopped}, {"failed", End::kFailed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out_dir = Folder("out");
        const std::string moved = dir.File("moved");
        wxLogNull quiet;
        KorvaneCore engine;
        bool renamed = false;
        engine.log_hook = [&](const wxString& text, bool) {
            if (renamed || !text.StartsWith("Error detected"))
                return;
            renamed = ::rename(out_dir.c_str(), moved.c_str()) == 0;
            if (c.end == End::kStopped)
                KorvaneCore::RequestStop();
        };
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit bounded = saved;
        // Failing: past the damage, before the end of the result.
        bounded.rlim_cur = std::min<rlim_t>(c.end == End::kFailed ? bytes.size() * 3 / 4 : 4 * bytes.size(),
                                            saved.rlim_max);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &bounded), 0);
        const bool fixed = engine.Fix(wxString::FromUTF8(input), wxString::FromUTF8(out_dir + "/result.avi"), true,
                                      true, false, false);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        KorvaneCore::ClearStopRequest();
        ASSERT_TRUE(renamed) << "the folder was renamed during the run";
        EXPECT_EQ(fixed, c.end == End::kDone);
        EXPECT_EQ(Listing(moved), c.end == End::kDone ? std::vector<std::string>{"result.avi"}
                                                      : std::vector<std::string>{});
        EXPECT_FALSE(Exists(out_dir)) << "nothing made the folder again under its old name";
        EXPECT_TRUE(ReadFile(input) == bytes);
        media::Run("rm -rf " + media::Quote(moved));
    }
}

TEST_F(Reliability, TwoRepairsIntoOneOutputLeaveOneCompleteFile)
{
    const std::string a = Put(dir.File("a.avi"), MediumAvi(3000));
    const std::string b = Put(dir.File("b.avi"), MediumAvi(2000));
    const std::string out_dir = Folder("out");
    ASSERT_EQ(RunKorvane(Options({"-a", "-i", a, "-o", out_dir + "/ref-a.avi"})).status, 0);
    ASSERT_EQ(RunKorvane(Options({"-a", "-i", b, "-o", out_dir + "/ref-b.avi"})).status, 0);
    const Bytes ref_a = ReadFile(out_dir + "/ref-a.avi");
    const Bytes ref_b = ReadFile(out_dir + "/ref-b.avi");
    const std::string both = out_dir + "/both.avi";
    for (int round = 0; round < 3; ++round) {
        const std::string k = media::Quote(KORVANE_BINARY);
        const std::string script = "cd " + media::Quote(dir.path()) + " || exit 1; ulimit -f 100000; export HOME=" +
                                   media::Quote(home) + "; " + k + " -a -i a.avi -o out/both.avi >/dev/null & a=$!; " + k +
                                   " -a -i b.avi -o out/both.avi >/dev/null & b=$!; wait $a; s1=$?; wait $b; s2=$?; "
                                   "echo $s1 $s2";
        std::string status;
        media::Run("env -u DISPLAY -u WAYLAND_DISPLAY sh -c " + media::Quote(script), &status);
        EXPECT_EQ(status, "0 0\n") << round;
        const Bytes result = ReadFile(both);
        EXPECT_TRUE(result == ref_a || result == ref_b) << round << ": a mixture of " << result.size() << " bytes";
        EXPECT_EQ(Listing(out_dir), (std::vector<std::string>{"both.avi", "ref-a.avi", "ref-b.avi"}));
        unlink(both.c_str());
    }
}

TEST_F(Reliability, TheInputSeenThroughAnotherViewIsRefusedAsOutput)
{
    // Another view of the same file (a network or FUSE mount) has other device
    // and inode numbers; what it shows is the same size, time and bytes. A
    // copy with its time kept stands for it here.
    const Bytes clip = MediumAvi(40);
    const std::string input = Put(dir.File("in.avi"), clip);
    ASSERT_EQ(media::Run("cp -p " + media::Quote(input) + " " + media::Quote(dir.File("view.avi"))), 0);
    const RunResult r = RunKorvane(Options({"-a", "-i", input, "-o", dir.File("view.avi")}));
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("Error: Input and output are the same file!"), std::string::npos) << Describe(r);
    EXPECT_TRUE(ReadFile(dir.File("view.avi")) == clip);
    EXPECT_TRUE(ReadFile(input) == clip);

    // Its bytes alike but written at another time: an ordinary old output.
    Put(dir.File("copy.avi"), clip);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.File("copy.avi").c_str(), times, 0), 0);
    const RunResult c = RunKorvane(Options({"-a", "-i", input, "-o", dir.File("copy.avi")}));
    EXPECT_EQ(c.status, 0) << Describe(c);
    EXPECT_TRUE(ReadFile(input) == clip);
}

namespace {

// Every packet of every stream, in order: stream, size and a checksum of its payload.
std::vector<std::string> PacketDigests(const std::string& path)
{
    std::string out;
    media::Run("ffmpeg -nostdin -v error -i " + media::Quote(path) + " -map 0 -c copy -f framemd5 - 2>/dev/null", &out);
    std::vector<std::string> packets;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // stream, dts, pts, duration, size, hash: keep stream, size and hash.
        std::vector<std::string> fields;
        size_t f = 0;
        while (f <= line.size()) {
            size_t comma = line.find(',', f);
            if (comma == std::string::npos)
                comma = line.size();
            std::string field = line.substr(f, comma - f);
            field.erase(0, field.find_first_not_of(' '));
            fields.push_back(field);
            f = comma + 1;
        }
        if (fields.size() >= 6)
            packets.push_back(fields[0] + "," + fields[4] + "," + fields[5]);
    }
    return packets;
}

} // namespace

TEST_F(Reliability, AnInPlaceRepairStoppedAndRepairedAgainKeepsEveryPacketOnce)
{
    // A real clip, damaged early, so that a cut repair in place moves every
    // later frame down.
    media::ClipSpec recipe;
    recipe.acodec = "pcm_s16le";
    recipe.seconds = 8;
    recipe.width = 320;
    recipe.height = 240;
    recipe.vopts = "-b:v 3000k -g 25";
    const std::string source = dir.File("source.avi");
    ASSERT_TRUE(media::MakeClip(source, recipe));
    Bytes damaged = ReadFile(source);
    const size_t movi = std::string(damaged.begin(), damaged.end()).find("movi");
    ASSERT_NE(movi, std::string::npos);
    std::fill(damaged.begin() + static_cast<long>(movi + damaged.size() / 20),
              damaged.begin() + static_cast<long>(movi + damaged.size() / 20 + 150000), 0);
    const std::string broken = Put(dir.File("broken.avi"), damaged);

    // What an undisturbed repair keeps.
    const std::string reference = dir.File("reference.avi");
    ASSERT_EQ(RunKorvane(Options({"-a", "-i", broken, "-o", reference})).status, 0);
    const std::vector<std::string> expected = PacketDigests(reference);
    ASSERT_GT(expected.size(), 300u);

    const std::string target = dir.File("inplace.avi");
    // Killed (SIGKILL), it has no say: each moved frame is written together
    // with a JUNK head over the stretch behind it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        for (int percent : {3, 30, 70, 99}) {
            const std::string where = std::string(strsignal(sig)) + " at " + std::to_string(percent) + "%";
            Put(target, damaged);
            RunOptions o = Options({"-a", "-w", "-i", target});
            o.file_size_limit = damaged.size() + (1u << 20);
            o.signal = sig;
            o.signal_at_percent = percent;
            const RunResult stopped = RunKorvane(o);
            ASSERT_TRUE(stopped.signalled) << where << ": " << Describe(stopped);
            // A stop that lands once the scan is over finds the finish running
            // to its end: the repair is done and the status says so.
            const bool finished = sig != SIGKILL && stopped.status == 0;
            if (finished) {
                EXPECT_NE(stopped.err.find("The stop came too late"), std::string::npos) << where;
                EXPECT_EQ(PacketDigests(target), expected) << where;
            } else {
                EXPECT_EQ(stopped.status, sig == SIGKILL ? 128 + SIGKILL : 1) << where << ": " << Describe(stopped);
            }
            // Stopped, the file still plays: its packets are the kept ones, once.
            const std::vector<std::string> halfway = PacketDigests(target);
            EXPECT_GT(halfway.size(), expected.size() * 9 / 10) << where;
            if (sig != SIGKILL && !(ReadFile(target) == damaged)) {
                // ... and, once frames have moved, its index names each of them where it lies.
                const Bytes file = ReadFile(target);
                const avicheck::AviView view = avicheck::ReadView(file);
                EXPECT_TRUE(view.has_idx1) << where;
                EXPECT_EQ(avicheck::CheckIndex(file, view), "") << where;
                // (Empty chunks that keep the streams in step are no packets.)
                EXPECT_EQ(static_cast<size_t>(std::count_if(view.index.begin(), view.index.end(),
                                                            [](const avicheck::IndexEntry& e) { return e.size > 0; })),
                          halfway.size())
                    << where;
            }
            // A second repair completes it: every packet once, none lost.
            const RunResult again = RunKorvane(Options({"-a", "-w", "-i", target}));
            EXPECT_EQ(again.status, 0) << where << ": " << Describe(again);
            EXPECT_EQ(PacketDigests(target), expected) << where;
            if (percent == 30) {
                EXPECT_EQ(media::DecodeErrors(target).find("[avi @"), std::string::npos) << where;
            }
        }
    }

    // Stopped from inside, as the window's Stop does, right behind the damage.
    Put(target, damaged);
    {
        wxLogNull quiet;
        KorvaneCore engine;
        engine.log_hook = [](const wxString& text, bool) {
            if (text.StartsWith("Skipped"))
                KorvaneCore::RequestStop();
        };
        const bool fixed =
            engine.Fix(wxString::FromUTF8(target), wxString::FromUTF8(target), false, true, false, false);
        KorvaneCore::ClearStopRequest();
        EXPECT_FALSE(fixed);
        EXPECT_GT(PacketDigests(target).size(), expected.size() * 9 / 10);
        const RunResult again = RunKorvane(Options({"-a", "-w", "-i", target}));
        EXPECT_EQ(again.status, 0) << Describe(again);
        EXPECT_EQ(PacketDigests(target), expected);
    }
}

namespace {

// A file whose every chunk is told apart by its bytes: frames of many sizes
// (pages apart and within one), one larger than the first cut-out stretch, so
// that frames move down, stay where they are, and move again.
Bytes DistinctFramesAvi(AviLayout* layout, AviDesc* desc)
{
    AviDesc d = TypicalAvi(70, 10, 1500, 700);
    for (size_t i = 0; i < d.frames.size(); ++i) {
        Bytes& p = d.frames[i].payload;
        const size_t size = d.frames[i].id == "00dc" ? 1500 + (i * 2731) % 8000 : 400 + (i * 97) % 900 + (i & 1);
        p.resize(i == 61 ? 40000 : size, static_cast<uint8_t>(i));
        for (size_t k = 0; k < 4; ++k)
            p[p.size() - 1 - k] = static_cast<uint8_t>(i >> (8 * k));
        p[p.size() / 2] = static_cast<uint8_t>(i * 13);
    }
    *desc = d;
    Bytes bytes = BuildAvi(d, layout);
    // Three damaged stretches: 30 kB (the frames behind it move down), 300
    // bytes behind the large frame (which stays, so the cut starts anew), and
    // 5 kB (frames smaller than that move, larger ones stay).
    std::memset(bytes.data() + layout->frame_pos[9] + 40, 0xEE, 30000);
    std::memset(bytes.data() + layout->frame_pos[70] + 8 + 100, 0xEE, 300);
    std::memset(bytes.data() + layout->frame_pos[100] + 8 + 50, 0xEE, 5000);
    return bytes;
}

// The chunks a file's idx1 names, each as its id and payload: the multiset
// of what the file holds for players.
std::vector<std::string> IndexedChunks(const Bytes& file)
{
    const avicheck::AviView view = avicheck::ReadView(file);
    std::vector<std::string> chunks;
    for (const avicheck::IndexEntry& e : view.index) {
        const uint64_t at = view.movi_start + e.offset;
        if (e.size == 0 || at + 8 + e.size > file.size())
            continue;
        chunks.push_back(e.id + std::string(file.begin() + static_cast<long>(at + 8),
                                            file.begin() + static_cast<long>(at + 8 + e.size)));
    }
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

} // namespace

TEST_F(Reliability, AKillAtAnyWriteOfAnInPlaceCutLeavesEveryFrameOnceForTheNextRepair)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own write interceptors come first: the preloaded library sees no write";
#endif
    // The kernel cuts a write short at a page boundary when a fatal signal
    // comes: a preloaded library does so at a chosen write, then kills.
    const std::string shim = dir.File("kill.so");
    std::string built;
    ASSERT_TRUE(media::BuildPreload(std::string(KORVANE_SOURCE_DIR) + "/tests/KillShim.c", shim, &built)) << built;
    AviLayout layout;
    AviDesc desc;
    const Bytes damaged = DistinctFramesAvi(&layout, &desc);
    const std::string target = dir.File("t.avi");
    auto run = [&](const std::string& env) {
        std::string messages;
        const int status = media::Run("ulimit -f " + std::to_string(2 * damaged.size() / 1024 + 64) + "; cd " +
                                          media::Quote(dir.path()) + " && env -u DISPLAY HOME=" +
                                          media::Quote(home) + " " + env + " " + media::Quote(KORVANE_BINARY) +
                                          " -a -w -i " + media::Quote(target) + " 2>&1 >/dev/null",
                                      &messages);
        return std::make_pair(status, messages);
    };

    // Undisturbed: every intact frame once, as a separate repair keeps them.
    Put(target, damaged);
    const std::string count_file = dir.File("count");
    const auto plain = run("LD_PRELOAD=" + media::Quote(shim) + " KORVANE_KILL_FILE=" + media::Quote(target) +
                           " KORVANE_KILL_COUNT=" + media::Quote(count_file));
    ASSERT_EQ(plain.first, 0) << plain.second;
    const std::vector<std::string> expected = IndexedChunks(ReadFile(target));
    {
        const std::string kept = dir.File("kept.avi");
        Put(dir.File("in.avi"), damaged);
        ASSERT_EQ(RunKorvane(Options({"-a", "-i", dir.File("in.avi"), "-o", kept})).status, 0);
        EXPECT_EQ(IndexedChunks(ReadFile(kept)), expected);
    }
    ASSERT_GT(expected.size(), 100u);
    const Bytes counted = ReadFile(count_file);
    const long writes = std::stol(std::string(counted.begin(), counted.end()));
    ASSERT_GT(writes, 100);

    // Killed at every write, with what the kernel may have written of it.
    for (long at = 1; at <= writes; ++at) {
        for (const char* cut : {"none", "first", "last"}) {
            const std::string where = "write " + std::to_string(at) + ", cut " + cut;
            Put(target, damaged);
            const auto killed = run("LD_PRELOAD=" + media::Quote(shim) + " KORVANE_KILL_FILE=" +
                                    media::Quote(target) + " KORVANE_KILL_AT=" + std::to_string(at) +
                                    " KORVANE_KILL_CUT=" + cut);
            ASSERT_EQ(killed.first, 128 + SIGKILL) << where << ": " << killed.second;
            const auto again = run("");
            ASSERT_EQ(again.first, 0) << where << ": " << again.second;
            ASSERT_EQ(IndexedChunks(ReadFile(target)), expected) << where;
        }
    }
}

TEST_F(Reliability, AnInputCutShortDuringAnInPlaceRepairIsNotExtendedAgain)
{
    // Frames, 100 MB of zeros, frames: another program cuts the file short
    // while the scan is in the zeros.
    const std::string target = Put(dir.File("long.avi"), LongAvi());
    for (const char* mode : {"-f", "-a"}) {
        Put(target, LongAvi());
        RunOptions o = Options({"-a", "-w", mode, "-i", target});
        o.file_size_limit = 400u << 20;
        o.signal = SIGCONT; // marks the run as one with an action at a percentage
        o.signal_at_percent = 30;
        o.at_percent = [&] { ASSERT_EQ(truncate(target.c_str(), 20000000), 0); };
        const RunResult r = RunKorvane(o);
        ASSERT_TRUE(r.signalled) << mode << ": " << Describe(r);
        EXPECT_EQ(r.status, 1) << mode << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: The input file became shorter during the repair"), std::string::npos)
            << mode << ": " << Describe(r);
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 20000000) << mode << ": the file grew again";
    }
}

TEST_F(Reliability, AnInPlaceRepairHasTheFileToItself)
{
    // Another repair holds the file (as a second `-w` or the window would):
    // refused with the reason, nothing changed. Held by the test itself, so
    // that the two runs meet every time.
    AviLayout layout;
    Bytes bytes = BuildAvi(TypicalAvi(300, 10, 2000, 500), &layout);
    std::memset(bytes.data() + layout.frame_pos[4], 0xEE, layout.frame_pos[40] - layout.frame_pos[4]);
    const std::string target = Put(dir.File("in.avi"), bytes);
    for (const ModeCase& mode : kInPlaceModes) {
        const int held = open(target.c_str(), O_RDONLY);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        const RunResult r = RunKorvane(Options(With(mode.flags, {"-a", "-i", target})));
        close(held);
        EXPECT_EQ(r.status, 1) << mode.name << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: The input file is being repaired by another program"), std::string::npos)
            << mode.name << ": " << Describe(r);
        EXPECT_TRUE(ReadFile(target) == bytes) << mode.name << ": the file changed";
    }
    // Free again, it is repaired, and a repair holds it while it runs.
    const std::string other = Put(dir.File("other.avi"), bytes);
    RunOptions o = Options({"-a", "-w", "-i", other});
    o.signal = SIGCONT; // marks the run as one with an action at a percentage
    o.signal_at_percent = 1;
    bool locked_meanwhile = false;
    o.at_percent = [&] {
        const int probe = open(other.c_str(), O_RDONLY);
        locked_meanwhile = flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(probe);
    };
    const RunResult r = RunKorvane(o);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(locked_meanwhile);
    EXPECT_FALSE(ReadFile(other) == bytes);
}

TEST_F(Reliability, BytesAppendedDuringAnInPlaceRepairAreNeverCutOff)
{
    // A recording still being written: bytes land behind the end the scan saw.
    Bytes added(1u << 20);
    for (size_t i = 0; i < added.size(); ++i)
        added[i] = static_cast<uint8_t>(i * 31 + 7);
    const Bytes original = LongAvi();
    const std::string target = dir.File("long.avi");
    for (const ModeCase& mode : kInPlaceModes) {
        Put(target, original);
        RunOptions o = Options(With(mode.flags, {"-a", "-i", target}));
        o.file_size_limit = 400u << 20;
        o.signal = SIGCONT;
        o.signal_at_percent = 30;
        o.at_percent = [&] {
            const int fd = open(target.c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(write(fd, added.data(), added.size()), static_cast<ssize_t>(added.size()));
            close(fd);
        };
        const RunResult r = RunKorvane(o);
        ASSERT_TRUE(r.signalled) << mode.name << ": " << Describe(r);
        EXPECT_EQ(r.status, 1) << mode.name << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: The input file grew during the repair"), std::string::npos)
            << mode.name << ": " << Describe(r);
        const Bytes now = ReadFile(target);
        ASSERT_EQ(now.size(), original.size() + added.size()) << mode.name;
        EXPECT_TRUE(std::equal(added.begin(), added.end(), now.end() - static_cast<long>(added.size())))
            << mode.name << ": the added bytes changed";
    }
}

TEST_F(Reliability, AnIndexSizeThatClaimsHundredsOfMillionsOfEntriesCostsLittleMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves terabytes of shadow memory: no address-space limit leaves it room";
#endif
    // One flipped bit in the idx1 size: it claims 100 M entries (1.6 GB), and
    // the file goes on that far, sparse (zeros), as behind a lost recording.
    const Bytes clean = CleanAvi(400);
    const avicheck::AviView view = avicheck::ReadView(clean);
    ASSERT_TRUE(view.has_idx1);
    const uint64_t idx1 = view.movi_start + view.movi_size + (view.movi_size & 1);
    ASSERT_EQ(std::memcmp(clean.data() + idx1, "idx1", 4), 0);
    Bytes claimed = clean;
    put_u32le(claimed.data() + idx1 + 4, 100000000u * 16);
    const std::string target = dir.File("claimed.avi");
    for (const ModeCase& mode : {ModeCase{"check", {"-c"}}, kInPlaceModes[1]}) {
        Put(target, claimed);
        if (truncate(target.c_str(), static_cast<off_t>(idx1 + 8 + 100000000ull * 16 + 4096)) != 0)
            GTEST_SKIP() << "no sparse file here (" << std::strerror(errno) << ")";
        RunOptions o = Options(With(mode.flags, {"-a", "-i", target}));
        o.address_space_limit = 64u << 20;
        o.file_size_limit = 2u << 30;
        const RunResult r = RunKorvane(o);
        EXPECT_FALSE(r.hung) << mode.name;
        // A verdict or a repair, not a failed allocation.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << mode.name << ": " << Describe(r);
        EXPECT_EQ(r.err.find("memory"), std::string::npos) << mode.name << ": " << Describe(r);
        EXPECT_LT(r.max_rss_kb, 64 * 1024) << mode.name;
        if (mode.flags.size() > 1) {
            EXPECT_EQ(r.status, 0) << Describe(r);
            const Bytes repaired = ReadFile(target);
            const avicheck::AviView after = avicheck::ReadView(repaired);
            EXPECT_EQ(avicheck::CheckIndex(repaired, after), "");
            EXPECT_EQ(after.index.size(), view.index.size());
        }
    }
}

TEST_F(Reliability, AStopDuringTheFinishIsHonouredBeforeTheResultStandsOrSaidToComeTooLate)
{
    // The stop comes right behind the scan, when only the finish is left.
    const Bytes input = MediumAvi(600);
    const std::string in = Put(dir.File("in.avi"), input);
    const std::string out = dir.File("out.avi");
    const std::string ref = dir.File("ref.avi");
    ASSERT_EQ(RunKorvane(Options({"-a", "-i", in, "-o", ref})).status, 0);
    wxLogNull quiet;
    for (const bool keep : {true, false}) {
        KorvaneCore engine;
        std::string log;
        engine.log_hook = [&log](const wxString& text, bool) {
            log += text.ToStdString();
            if (text.Contains("File end reached"))
                KorvaneCore::RequestStop();
        };
        Put(in, input);
        unlink(out.c_str());
        const bool fixed = engine.Fix(wxString::FromUTF8(in), wxString::FromUTF8(keep ? out : in), keep, true,
                                      false, false);
        KorvaneCore::ClearStopRequest();
        if (keep) {
            // A separate output is given up while the final name is untouched.
            EXPECT_FALSE(fixed) << log;
            EXPECT_NE(log.find("Operation stopped by user."), std::string::npos) << log;
            EXPECT_FALSE(Exists(out));
            EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"home", "in.avi", "ref.avi"}));
        } else {
            // In place the finish runs to its end: the repair is done, and says so.
            EXPECT_TRUE(fixed) << log;
            EXPECT_NE(log.find("The stop came too late"), std::string::npos) << log;
            EXPECT_TRUE(ReadFile(in) == ReadFile(ref));
        }
    }
    // A signal at the end of the scan, wherever it lands: the exit status
    // tells what stands at the final name.
    for (int round = 0; round < 4; ++round) {
        for (const bool keep : {true, false}) {
            Put(in, input);
            unlink(out.c_str());
            RunOptions o = Options(keep ? std::vector<std::string>{"-a", "-i", in, "-o", out}
                                        : std::vector<std::string>{"-a", "-w", "-i", in});
            o.signal = SIGINT;
            o.signal_at_percent = 100;
            const RunResult r = RunKorvane(o);
            const std::string where = std::string(keep ? "separate" : "in place") + ", round " +
                                      std::to_string(round) + ": " + Describe(r);
            if (!r.signalled)
                continue; // over before the line reached its end
            const bool complete = keep ? Exists(out) && ReadFile(out) == ReadFile(ref) : ReadFile(in) == ReadFile(ref);
            if (r.status == 128 + SIGINT) {
                // On a busy machine the signal can come once the program has
                // done all and given the signal its default action back.
                EXPECT_TRUE(complete) << where;
            } else if (r.status == 0) {
                EXPECT_TRUE(complete) << where;
                EXPECT_EQ(r.err.find("Interrupted"), std::string::npos) << where;
            } else {
                EXPECT_EQ(r.status, 1) << where;
                EXPECT_NE(r.err.find("Interrupted"), std::string::npos) << where;
                if (keep) {
                    EXPECT_FALSE(Exists(out)) << where;
                }
            }
        }
    }
}

// --- Read-only inputs -------------------------------------------------------

TEST_F(Reliability, KeepAndCheckModesNeverWriteTheInput)
{
    const std::string src = Folder("src");
    const Bytes clip = CleanAvi(40);
    ASSERT_GT(clip.size(), 16u);
    Put(src + "/clip.avi", clip);
    const std::string ro = Folder("ro");
    Mount bind;
    if (!bind.ReadOnlyBind(src, ro))
        GTEST_SKIP() << "cannot make a read-only bind mount here (" << std::strerror(errno) << ")";
    ASSERT_NE(access((ro + "/clip.avi").c_str(), W_OK), 0) << "the mount is not read-only";
    const std::string out_dir = Folder("out");

    for (const ModeCase& mode : kKeepModes) {
        const RunResult r = RunKorvane(Options(With(mode.flags, {"-a", "-i", ro + "/clip.avi", "-o", out_dir})));
        EXPECT_EQ(r.status, 0) << mode.name << ": " << Describe(r);
        EXPECT_TRUE(Exists(out_dir + "/Korvane.clip.avi")) << mode.name;
        unlink((out_dir + "/Korvane.clip.avi").c_str());
    }
    const RunResult check = RunKorvane(Options({"-c", "-i", ro + "/clip.avi"}));
    EXPECT_EQ(check.status, 0) << "check: " << Describe(check);

    // Writing beside the input or into it cannot work there: a clear error.
    for (const auto& args : {std::vector<std::string>{"-i", ro + "/clip.avi"},
                             std::vector<std::string>{"-w", "-i", ro + "/clip.avi"}}) {
        const RunResult r = RunKorvane(Options(args));
        EXPECT_NE(r.status, 0) << args[0] << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << args[0] << ": " << Describe(r);
    }
    EXPECT_EQ(Listing(src), std::vector<std::string>{"clip.avi"});
    EXPECT_TRUE(ReadFile(src + "/clip.avi") == clip);
}

// --- Big and odd files --------------------------------------------------------

TEST_F(Reliability, AFileOver4GiBIsRefusedAndNothingIsWritten)
{
    const std::string big = dir.File("big.avi");
    Put(big, MediumAvi(20));
    if (truncate(big.c_str(), 5LL << 30) != 0)
        GTEST_SKIP() << "no sparse 5 GiB file here (" << std::strerror(errno) << ")";
    const std::string out_dir = Folder("out");
    // Cut into a separate file (no flag), such a file gives an OpenDML result,
    // and a check (-c) reads it whole (test_odml_big).
    for (const auto& flags : {std::vector<std::string>{"-f"}, std::vector<std::string>{"-w"}}) {
        const std::string what = flags[0];
        const RunResult r = RunKorvane(Options(With(flags, {"-a", "-i", big, "-o", out_dir})));
        EXPECT_FALSE(r.hung) << what;
        EXPECT_NE(r.status, 0) << what << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << what << ": " << Describe(r);
        EXPECT_EQ(Listing(out_dir), std::vector<std::string>{}) << what;
    }
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5LL << 30);
    EXPECT_LE(st.st_blocks * 512, 1LL << 20) << "the sparse file was filled in";
}

TEST_F(Reliability, ADirectoryOrAMissingFolderGetsAClearError)
{
    Folder("movies.avi");
    const std::string input = Put(dir.File("in.avi"), MediumAvi(10));
    const struct
    {
        std::vector<std::string> args;
        const char* what;
    } cases[] = {
        {{"-i", dir.File("movies.avi")}, "a directory as input"},
        {{"-c", "-i", dir.File("movies.avi")}, "a directory checked"},
        {{dir.File("movies.avi")}, "a directory as the only argument"},
        {{"-a", "-i", input, "-o", dir.File("no/such/folder/x.avi")}, "an output in a missing folder"},
    };
    for (const auto& c : cases) {
        const RunResult r = RunKorvane(Options(c.args));
        EXPECT_NE(r.status, 0) << c.what << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << c.what << ": " << Describe(r);
    }
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"home", "in.avi", "movies.avi"}));
    EXPECT_TRUE(ReadFile(input) == MediumAvi(10));
}

TEST_F(Reliability, PermissionsAreHonouredForAnOrdinaryUser)
{
    // As root permissions do not bite: the program runs as "nobody".
    const uid_t nobody = 65534;
    chmod(dir.path().c_str(), 0755);
    chmod(home.c_str(), 0777);
    const std::string secret = Put(dir.File("secret.avi"), MediumAvi(10));
    chmod(secret.c_str(), 0600); // owned by root
    const std::string mine = Folder("mine", 0777);
    const std::string readable = Put(mine + "/open.avi", MediumAvi(10));
    chmod(readable.c_str(), 0644);
    const std::string locked = Folder("locked", 0555);
    // The build folder may lie where "nobody" cannot go (a checkout in /root,
    // mode 0700): the program, which loads only system libraries without a
    // display, runs from a copy in this test's own folder.
    const std::string bin = Folder("bin");
    const std::string program = bin + "/korvane";
    ASSERT_EQ(media::Run("cp " + media::Quote(KORVANE_BINARY) + " " + media::Quote(program)), 0);
    chmod(program.c_str(), 0755);
    {
        RunOptions probe = Options({"-h"});
        probe.uid = nobody;
        probe.program = program;
        const int status = RunKorvane(probe).status;
        if (status == 121)
            GTEST_SKIP() << "cannot switch to an ordinary user here";
        if (status == 122)
            GTEST_SKIP() << "\"nobody\" cannot run " << program << " (a folder above it is closed to others)";
        ASSERT_EQ(status, 0) << "the program as \"nobody\"";
    }
    const struct
    {
        std::vector<std::string> args;
        const char* what;
    } cases[] = {
        {{"-a", "-i", secret, "-o", mine}, "an input without read permission"},
        {{"-c", "-i", secret}, "a check of an input without read permission"},
        {{"-a", "-i", readable, "-o", locked}, "an output folder without write permission"},
        {{"-a", "-w", "-i", readable}, "in place on a file without write permission"},
    };
    for (const auto& c : cases) {
        RunOptions o = Options(c.args);
        o.uid = nobody;
        o.program = program;
        const RunResult r = RunKorvane(o);
        EXPECT_NE(r.status, 0) << c.what << ": " << Describe(r);
        // One error line, with the system's reason.
        const std::string reason = "(" + std::string(std::strerror(EACCES)) + ")";
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << c.what << ": " << Describe(r);
        EXPECT_NE(r.err.find(reason), std::string::npos) << c.what << ": " << Describe(r);
        EXPECT_EQ(r.err.find("Error: "), r.err.rfind("Error: ")) << c.what << ": " << Describe(r);
    }
    EXPECT_EQ(Listing(locked), std::vector<std::string>{});
    EXPECT_EQ(Listing(mine), std::vector<std::string>{"open.avi"});
    unlink(program.c_str());
    rmdir(bin.c_str());
    EXPECT_TRUE(ReadFile(secret) == MediumAvi(10));
    EXPECT_TRUE(ReadFile(readable) == MediumAvi(10));
}

TEST_F(Reliability, AwkwardFileNamesWorkInEveryLocale)
{
    const Bytes clip = CleanAvi(20); // the check succeeds only on a clean file
    const struct
    {
        const char* name;
        const char* as_given; // how the name is written on the command line ("": as it is)
    } names[] = {
        {"my film.avi", ""},
        {"f\xC3\xAFlm \xC3\xB1 \xE6\x98\xA0\xE7\x94\xBB.avi", ""}, // "fïlm ñ 映画.avi"
        {"-x.avi", "./-x.avi"},
    };
    struct Setting
    {
        const char* folder;
        const char* lang;
        std::string display;
    };
    std::vector<Setting> settings = {{"c", "", ""}, {"utf8", "C.UTF-8", ""}};
    // With a display the job runs under the GUI toolkit, which has its own argv.
    const PrivateDisplay x_server;
    if (!x_server.name().empty()) {
        settings.push_back({"c-display", "", x_server.name()});
        settings.push_back({"utf8-display", "C.UTF-8", x_server.name()});
    } else {
        ADD_FAILURE() << "no X server could be started for the cases with a display";
    }
    for (const Setting& setting : settings) {
        for (const auto& n : names) {
            const std::string where = std::string(n.name) + " (" + setting.folder + ")";
            const std::string folder = Folder(setting.folder);
            const std::string input = Put(folder + "/" + n.name, clip);
            const std::string given = *n.as_given ? n.as_given : n.name;
            for (const auto& flags : {std::vector<std::string>{"-a", "-i", given},
                                      std::vector<std::string>{"-c", "-i", given}}) {
                RunOptions o = Options(flags);
                o.cwd = folder;
                o.lang = setting.lang;
                o.display = setting.display;
                const RunResult r = RunKorvane(o);
                EXPECT_EQ(r.status, 0) << where << " " << flags[0] << ": " << Describe(r);
            }
            EXPECT_TRUE(ReadFile(input) == clip) << where;
            const Bytes repaired = ReadFile(folder + "/Korvane." + n.name);
            ASSERT_GT(repaired.size(), 16u) << where << ": no repaired file";
            EXPECT_EQ(std::memcmp(repaired.data() + 8, "AVI LIST", 8), 0) << where;
        }
    }
    // Written as an option, a leading '-' is refused clearly or taken as the name;
    // the file itself stays as it is.
    RunOptions o = Options({"-a", "-i", "-x.avi"});
    o.cwd = dir.File("c");
    const RunResult r = RunKorvane(o);
    if (r.status != 0) {
        EXPECT_FALSE(r.err.empty()) << Describe(r);
    }
    EXPECT_TRUE(ReadFile(dir.File("c/-x.avi")) == clip);
}

TEST_F(Reliability, FileNamesAreBytesWhateverTheLocale)
{
    // "café.avi" twice: in Latin-1 (not UTF-8 at all) and in UTF-8, side by side.
    const std::string latin1 = "caf\xE9.avi";
    const std::string utf8 = "caf\xC3\xA9.avi";
    const Bytes small = CleanAvi(20);
    const Bytes large = CleanAvi(30);
    struct Setting
    {
        const char* lang;
        std::string display;
    };
    std::vector<Setting> settings = {{"", ""}, {"C.UTF-8", ""}, {"xx_YY.UTF-8", ""}, {"en_US.ISO-8859-1", ""}};
    const PrivateDisplay x_server;
    if (!x_server.name().empty()) {
        settings.push_back({"", x_server.name()});
        settings.push_back({"xx_YY.UTF-8", x_server.name()});
    }
    for (const Setting& setting : settings) {
        const std::string where = std::string("LANG=") + setting.lang + (setting.display.empty() ? "" : " with a display");
        const std::string folder = Folder("names");
        Put(folder + "/" + latin1, small);
        Put(folder + "/" + utf8, large);
        auto run = [&](std::vector<std::string> args) {
            RunOptions o = Options(std::move(args));
            o.cwd = folder;
            o.lang = setting.lang;
            o.display = setting.display;
            return RunKorvane(o);
        };
        // Each name reaches its own file: repaired copies of each, a check of
        // each, and in place only the one named.
        RunResult r = run({"-a", "-i", latin1, "-o", "from-latin1.avi"});
        EXPECT_EQ(r.status, 0) << where << ": " << Describe(r);
        EXPECT_TRUE(ReadFile(folder + "/from-latin1.avi") == small) << where;
        r = run({"-a", "-i", utf8, "-o", "from-utf8.avi"});
        EXPECT_EQ(r.status, 0) << where << ": " << Describe(r);
        EXPECT_TRUE(ReadFile(folder + "/from-utf8.avi") == large) << where;
        r = run({"-a", latin1});
        EXPECT_EQ(r.status, 0) << where << ": " << Describe(r);
        EXPECT_TRUE(ReadFile(folder + "/Korvane." + latin1) == small) << where;
        EXPECT_NE(r.out.find(latin1 + ": "), std::string::npos) << where << ": the summary names it as given";
        r = run({"-c", "-i", latin1});
        EXPECT_EQ(r.status, 0) << where << ": " << Describe(r);
        Bytes damaged = small;
        const size_t movi = std::string(damaged.begin(), damaged.end()).find("movi");
        ASSERT_NE(movi, std::string::npos);
        std::fill(damaged.begin() + static_cast<long>(movi) + 4, damaged.begin() + static_cast<long>(movi) + 404, 0);
        Put(folder + "/" + latin1, damaged);
        r = run({"-a", "-w", "-i", latin1});
        EXPECT_EQ(r.status, 0) << where << ": " << Describe(r);
        EXPECT_TRUE(ReadFile(folder + "/" + utf8) == large) << where << ": the other file was written";
        EXPECT_FALSE(ReadFile(folder + "/" + latin1) == damaged) << where << ": the named file was not repaired";
        media::Run("rm -rf " + media::Quote(folder));
    }

    // A name longer than the file system allows: an error that says so.
    const std::string input = Put(dir.File("in.avi"), small);
    const RunResult r = RunKorvane(Options({"-a", "-i", input, "-o", dir.File(std::string(300, 'x') + ".avi")}));
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("Error: Output file cannot be opened! (" + std::string(std::strerror(ENAMETOOLONG)) + ")\n"),
              std::string::npos)
        << Describe(r);
    const RunResult in = RunKorvane(Options({"-a", "-i", dir.File(std::string(300, 'y') + ".avi")}));
    EXPECT_EQ(in.status, 1) << Describe(in);
    EXPECT_NE(in.err.find("Error: Input file cannot be opened! (" + std::string(std::strerror(ENAMETOOLONG)) + ")\n"),
              std::string::npos)
        << Describe(in);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"home", "in.avi"}));
}

TEST_F(Reliability, AnOutputThatIsTheInputUnderAnotherNameIsRefused)
{
    const Bytes clip = MediumAvi(20);
    const std::string input = Put(dir.File("in.avi"), clip);
    ASSERT_EQ(link(input.c_str(), dir.File("hard.avi").c_str()), 0);
    ASSERT_EQ(symlink(input.c_str(), dir.File("soft.avi").c_str()), 0);
    for (const char* other : {"hard.avi", "soft.avi", "./in.avi"}) {
        const RunResult r = RunKorvane(Options({"-a", "-i", "in.avi", "-o", other}));
        EXPECT_NE(r.status, 0) << other << ": " << Describe(r);
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << other << ": " << Describe(r);
        EXPECT_TRUE(ReadFile(input) == clip) << other << ": the input was overwritten";
    }
}

// --- The engine's own file handling -------------------------------------------

TEST(ReliabilityEngine, AFailedCloseIsReportedAndTheFileIsNotClosedAgain)
{
    media::TempDir dir;
    KorvaneCore engine;
    const std::string path = dir.File("out.avi");
    ASSERT_TRUE(engine.spare_file->Open(path, "wb"));
    // Less than one stdio buffer: the bytes reach the file only when it is closed,
    // and that fails at the size limit, as on a full disk.
    const Bytes data(4000, 'x');
    ASSERT_EQ(engine.spare_file->Write(data.data(), data.size()), data.size());
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool closed = engine.CloseFiles(false);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(closed) << "the lost bytes must be reported";
    EXPECT_FALSE(engine.spare_file->IsOpened());
    EXPECT_TRUE(engine.CloseFiles(false)) << "nothing is left to close";
    // Leaving the scope destroys the engine: its files must not be closed twice.
}

namespace {

// The five ways a pass can run, as the window and the command line call Fix.
struct PassMode
{
    const char* name;
    bool keep;
    bool cut;
    bool check;
};
const PassMode kPassModes[] = {
    {"keep, cut", true, true, false},   {"keep, no cut", true, false, false},
    {"in place, cut", false, true, false}, {"in place, no cut", false, false, false},
    {"check", true, true, true},
};

// Runs every mode on a copy of bytes; each pass must end, keep the input in
// keep and check modes, and leave an output exactly when it succeeds.
void EveryModeEnds(const std::string& what, const Bytes& bytes)
{
    media::TempDir dir;
    KorvaneCore engine;
    wxLogNull quiet; // the refusals are expected
    for (const PassMode& m : kPassModes) {
        for (const bool key : {false, true}) {
            const std::string where = what + ", " + m.name + (key ? ", key frames" : "");
            const std::string in = dir.File("in.avi");
            const std::string out = dir.File("out.avi");
            WriteFile(in, bytes);
            unlink(out.c_str());
            const bool ok = engine.Fix(in, out, m.keep, m.cut, m.check, key);
            if (m.keep) {
                EXPECT_TRUE(ReadFile(in) == bytes) << where << ": input changed";
            }
            if (m.keep && !m.check) {
                EXPECT_EQ(Exists(out), ok) << where;
            } else {
                EXPECT_FALSE(Exists(out)) << where;
            }
            EXPECT_FALSE(engine.input_file->IsOpened() || engine.spare_file->IsOpened()) << where;
        }
    }
}

} // namespace

TEST(ReliabilityEngine, TopLevelSizesThatStallOrOverflowTheWalkEnd)
{
    AviLayout layout;
    const Bytes typical = BuildAvi(TypicalAvi(4, 2, 300, 100), &layout);
    const size_t hdrl_end = 20 + U32At(typical, 16);
    // A chunk head right behind the header list, then whatever follows.
    auto after_header = [&](int32_t size, const char* id, size_t zeros) {
        Bytes b(typical.begin(), typical.begin() + hdrl_end);
        RiffWriter w;
        w.I32(size);
        w.Id(id);
        b.insert(b.end(), w.bytes.begin(), w.bytes.end());
        b.insert(b.end(), zeros, 0);
        return b;
    };
    Bytes header_list_negative = typical;
    put_u32le(header_list_negative.data() + 16, static_cast<uint32_t>(-8));
    Bytes header_list_huge = typical;
    put_u32le(header_list_huge.data() + 16, 0x7FFFFFF0u);
    const struct
    {
        const char* what;
        Bytes bytes;
    } cases[] = {
        // The walk stands on a size field: "JUNK" sizes from here on.
        {"a long run of zero sizes", after_header(0, "\0\0\0\0", 40000)},
        {"size -1", after_header(-1, "JUNK", 4000)},
        {"size -7", after_header(-7, "JUNK", 4000)},
        {"size -8", after_header(-8, "JUNK", 4000)},
        {"size -9", after_header(-9, "JUNK", 4000)},
        {"the smallest size", after_header(INT32_MIN, "JUNK", 100)},
        {"the largest size", after_header(INT32_MAX, "JUNK", 100)},
        {"a header list of size -8", header_list_negative},
        {"a header list past the end", header_list_huge},
        {"movi of size -1", after_header(-1, "movi", 3000)},
        {"movi of the largest size", after_header(INT32_MAX, "movi", 3000)},
    };
    for (const auto& c : cases)
        EveryModeEnds(c.what, c.bytes);
}

TEST(ReliabilityEngine, ChunksLargerThanTheWorkBufferInEveryMode)
{
    const Bytes typical = BuildAvi(TypicalAvi(4, 2, 300, 100));
    const size_t hdrl_size_pos = 16;
    const size_t hdrl_end = 20 + U32At(typical, hdrl_size_pos);
    const Bytes big(3u << 20, 0x5A);
    // Something of 3 MiB inserted at a position, the sizes around it fixed up.
    auto with = [&](size_t at, const char* list_type, const char* id, bool grow_hdrl) {
        RiffWriter w;
        if (list_type != nullptr) {
            const size_t list = w.BeginList("LIST", list_type);
            w.Chunk(id, big);
            w.EndList(list);
        } else {
            w.Chunk(id, big);
        }
        Bytes b(typical.begin(), typical.begin() + at);
        b.insert(b.end(), w.bytes.begin(), w.bytes.end());
        b.insert(b.end(), typical.begin() + at, typical.end());
        put_u32le(b.data() + 4, static_cast<uint32_t>(b.size() - 8));
        if (grow_hdrl)
            put_u32le(b.data() + hdrl_size_pos, U32At(typical, hdrl_size_pos) + static_cast<uint32_t>(w.bytes.size()));
        return b;
    };
    const struct
    {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"a header list of 3 MiB", with(hdrl_end, nullptr, "JUNK", true)},
        {"an INFO list of 3 MiB before movi", with(hdrl_end, "INFO", "ISFT", false)},
        {"a JUNK chunk of 3 MiB before movi", with(hdrl_end, nullptr, "JUNK", false)},
    };
    for (const auto& c : cases)
        EveryModeEnds(c.what, c.bytes);

    // Inside the movi list: a rec list and an OpenDML index chunk of 3 MiB.
    AviLayout L;
    const Bytes frames = BuildAvi(TypicalAvi(6, 2, 300, 100), &L);
    auto in_movi = [&](const Bytes& chunk) {
        Bytes b(frames.begin(), frames.begin() + L.frame_pos[2]);
        b.insert(b.end(), chunk.begin(), chunk.end());
        b.insert(b.end(), frames.begin() + L.frame_pos[2], frames.end());
        put_u32le(b.data() + 4, static_cast<uint32_t>(b.size() - 8));
        put_u32le(b.data() + L.movi_start - 4, U32At(frames, L.movi_start - 4) + static_cast<uint32_t>(chunk.size()));
        return b;
    };
    RiffWriter rec;
    const size_t list = rec.BeginList("LIST", "rec ");
    for (int i = 0; i < 1200; ++i)
        rec.Chunk(i % 2 == 0 ? "00dc" : "01wb", Mpeg4Payload(2600, i % 20 == 0));
    rec.EndList(list);
    RiffWriter ix;
    ix.Chunk("ix00", big);
    EveryModeEnds("a rec list of 3 MiB", in_movi(rec.bytes));
    EveryModeEnds("an index chunk of 3 MiB in the movi list", in_movi(ix.bytes));
}

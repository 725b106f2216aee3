// The command-line front end, run as its own process without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "AviBuilder.h"
#include "MediaTools.h"

using namespace avitest;

namespace {

struct CliResult
{
    int status;
    std::string out;
    std::string err;
};

struct Cli : ::testing::Test
{
    media::TempDir dir;

    // Runs korvane with its own HOME and settings, no display.
    CliResult Korvane(const std::string& args)
    {
        const std::string err_file = dir.File(".stderr");
        const std::string cmd = "cd " + media::Quote(dir.path()) + " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" +
                                media::Quote(dir.path()) + " XDG_CONFIG_HOME=" + media::Quote(dir.File(".config")) +
                                " " + media::Quote(KORVANE_BINARY) + " " + args + " 2>" + media::Quote(err_file);
        CliResult r;
        r.status = media::Run(cmd, &r.out);
        std::ifstream in(err_file);
        r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return r;
    }

    // A player that records each argument on its own line.
    std::string MakePlayer(const std::string& name, const std::string& record)
    {
        const std::string path = dir.File(name);
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << media::Quote(record)
                            << ".tmp\nmv " << media::Quote(record) << ".tmp " << media::Quote(record) << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    static std::string WaitForFile(const std::string& path)
    {
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(path);
            if (in)
                return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "<no record>";
    }
};

} // namespace

TEST_F(Cli, HelpGoesToStandardOutputAndSucceeds)
{
    for (const char* flag : {"-h", "--help"}) {
        const CliResult r = Korvane(flag);
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_NE(r.out.find("--input"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--media_player"), std::string::npos);
        EXPECT_NE(r.out.find("--check"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, ErrorsAndTheirExitStatus)
{
    WriteFile(dir.File("a.avi"), BuildAvi(TypicalAvi(3)));
    const struct
    {
        const char* args;
        int status;
        const char* err; // expected on standard error
    } cases[] = {
        {"-i missing.avi", 1, "Error: Input file cannot be opened!\n"},
        {"missing.avi", 1, "Error: Input file cannot be opened!\n"},
        {"-i a.avi -o a.avi", 1, "Error: Input and Output file is same while overwrite option is off!\n"},
        {"-p -i a.avi", 1, "Error: No player defined! Define by \"-m\" option or select from preferences at GUI.\n"},
        {"--no-such-option", 2, "no-such-option"},
        {"-o out.avi", 2, "--input"},
    };
    for (const auto& c : cases) {
        const CliResult r = Korvane(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << " printed:\n" << r.err;
    }
    // The refused runs wrote nothing beside the input.
    struct stat st;
    EXPECT_NE(stat(dir.File("Korvane.a.avi").c_str(), &st), 0);
    EXPECT_NE(stat(dir.File("out.avi").c_str(), &st), 0);
}

TEST_F(Cli, PlaysAFileWithASoundIndexDirectlyAndTouchesNothing)
{
    // Player path and file name both hold blanks: each reaches the player whole.
    const std::string movie = dir.File("my movie.avi");
    media::ClipSpec spec;
    spec.acodec = "pcm_s16le";
    spec.seconds = 1;
    ASSERT_TRUE(media::MakeClip(movie, spec));
    const Bytes before = ReadFile(movie);
    const std::string record = dir.File("played.txt");
    const std::string player = MakePlayer("my player.sh", record);

    const CliResult r = Korvane("-p -s -m " + media::Quote(player) + " -i " + media::Quote(movie));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(WaitForFile(record), movie + "\n");
    EXPECT_EQ(ReadFile(movie), before);
    struct stat st;
    EXPECT_NE(stat(dir.File("Korvane.my movie.avi").c_str(), &st), 0) << "nothing repaired";
}

TEST_F(Cli, PlaysAFileThatIsNotAviUnrepaired)
{
    WriteFile(dir.File("notes.txt"), Bytes(100, 'n'));
    const std::string record = dir.File("played.txt");
    const std::string player = MakePlayer("player.sh", record);
    const CliResult r = Korvane("-pl -m " + media::Quote(player) + " -i notes.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(WaitForFile(record), "notes.txt\n");
}

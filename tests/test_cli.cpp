// The command-line front end, run as its own process without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "AviBuilder.h"
#include "MediaTools.h"
#include "e2e/AviCheck.h"

using namespace avitest;

namespace {

// What one run of the program left behind. The status is the one media::Run gives: the exit
// status, 128 plus the signal number, or -1 when the shell could not be started.
struct CliResult
{
    int status;
    std::string out;
    std::string err;
};

// Each test gets its own fresh folder, which serves as working directory, HOME and place of the
// settings. Names in the arguments are therefore relative to it, and so are the paths the tests
// expect in messages.
struct Cli : ::testing::Test
{
    media::TempDir dir;

    // Runs korvane with its own HOME and settings, no display.
    CliResult Korvane(const std::string& args)
    {
        const std::string err_file = dir.File(".stderr");
        // The arguments go in unquoted so that the shell splits them; a caller quotes a name with
        // blanks itself. Standard error goes to a file of its own, which each run overwrites, so
        // that the two outputs can be checked apart.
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
        // The script writes to a .tmp name and renames it when complete, so that WaitForFile can't
        // read half a record. The quoted "$@" keeps an argument with blanks whole. The temporary
        // stream closes at the end of this statement, before the script can be run.
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << media::Quote(record)
                            << ".tmp\nmv " << media::Quote(record) << ".tmp " << media::Quote(record) << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    // Polls for a file that a player may still be writing when the program has already returned.
    // It gives up after 200 waits of 50 ms, about 10 seconds, and then returns a text that fails
    // the caller's comparison instead of hanging the test.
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
        // Asking for help counts as success, and nothing may land on standard error.
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_NE(r.out.find("--input"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--media_player"), std::string::npos);
        EXPECT_NE(r.out.find("--check"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// Pins the difference between status 1, where the job cannot be done, and status 2, where the
// command line itself is wrong: an unknown option, or an output without an input.
TEST_F(Cli, ErrorsAndTheirExitStatus)
{
    WriteFile(dir.File("a.avi"), BuildAvi(TypicalAvi(3)));
    const struct
    {
        const char* args;
        int status;
        const char* err; // expected on standard error
    } cases[] = {
        {"-i missing.avi", 1, "Error: Input file cannot be opened! (No such file or directory)\n"},
        {"missing.avi", 1, "Error: Input file cannot be opened! (No such file or directory)\n"},
        {"-i a.avi -o a.avi", 1, "Error: Input and output file are the same while the overwrite option is off!\n"},
        {"-p -i a.avi", 1, "Error: No player defined! Name one with the -m option or choose one in the window's Preferences.\n"},
        {"--no-such-option", 2, "no-such-option"},
        {"-o out.avi", 2, "--input"},
    };
    for (const auto& c : cases) {
        const CliResult r = Korvane(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        // A search, not a comparison: for the status 2 cases the table holds only the option's
        // name, which stands somewhere inside a longer message.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << " printed:\n" << r.err;
    }
    // The refused runs wrote nothing beside the input.
    struct stat st;
    // stat fails for a path that does not exist, so a result other than 0 means that no output was
    // made.
    EXPECT_NE(stat(dir.File("Korvane.a.avi").c_str(), &st), 0);
    EXPECT_NE(stat(dir.File("out.avi").c_str(), &st), 0);
}

TEST_F(Cli, PlaysAFileWithASoundIndexDirectlyAndTouchesNothing)
{
    // Player path and file name both hold blanks: each reaches the player whole.
    const std::string movie = dir.File("my movie.avi");
    media::ClipSpec recipe;
    recipe.acodec = "pcm_s16le";
    recipe.seconds = 1;
    ASSERT_TRUE(media::MakeClip(movie, recipe));
    // Taken before the run, so that the comparison at the end shows a change of any byte.
    const Bytes before = ReadFile(movie);
    const std::string record = dir.File("played.txt");
    const std::string player = MakePlayer("my player.sh", record);

    const CliResult r = Korvane("-p -s -m " + media::Quote(player) + " -i " + media::Quote(movie));
    EXPECT_EQ(r.status, 0) << r.err;
    // The player writes one line per argument. A path split at its blank would give two lines, so
    // this equality shows that it arrived in one piece.
    EXPECT_EQ(WaitForFile(record), movie + "\n");
    EXPECT_EQ(ReadFile(movie), before);
    struct stat st;
    EXPECT_NE(stat(dir.File("Korvane.my movie.avi").c_str(), &st), 0) << "nothing repaired";
}

TEST_F(Cli, PlaysAFileThatIsNotAviUnrepaired)
{
    // A hundred letters hold no RIFF header, so there is nothing to repair and the player is
    // expected to get the input under the name it was given.
    WriteFile(dir.File("notes.txt"), Bytes(100, 'n'));
    const std::string record = dir.File("played.txt");
    const std::string player = MakePlayer("player.sh", record);
    const CliResult r = Korvane("-pl -m " + media::Quote(player) + " -i notes.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(WaitForFile(record), "notes.txt\n");
}

namespace {

// A real clip with 200 KB zeroed in the middle of its movi list.
Bytes DamagedClip(const std::string& path)
{
    media::ClipSpec recipe;
    recipe.acodec = "pcm_s16le";
    recipe.seconds = 4;
    recipe.width = 320;
    recipe.height = 240;
    // At 2000k, 4 seconds ask for about 1 MB of video, beside 44100 * 2 * 4 = 352,800 bytes of
    // sound. The 204,800 bytes zeroed from the middle on thus fit before the end of the file.
    recipe.vopts = "-b:v 2000k -g 25";
    // Empty bytes tell the caller that ffmpeg could not make the clip; the tests assert on that
    // before going on.
    if (!media::MakeClip(path, recipe))
        return {};
    Bytes bytes = ReadFile(path);
    const size_t mid = bytes.size() / 2;
    std::fill(bytes.begin() + static_cast<long>(mid), bytes.begin() + static_cast<long>(mid + 200 * 1024), 0);
    WriteFile(path, bytes);
    // The damaged bytes are returned, not the clean ones, so a test can later show that the
    // program left its input alone.
    return bytes;
}

// Keeps the newline behind the digest. The player test relies on that when it compares this text
// with the last line of a record.
std::string Sha1(const std::string& path)
{
    std::string out;
    media::Run("sha1sum " + media::Quote(path) + " | cut -d' ' -f1", &out);
    return out;
}

// Follows symbolic links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

// The console output of a file ends with its result line, right behind the
// last progress piece or log text: the display's reset to 0 at the end of a
// pass is no piece of its own, and no empty line comes between.
TEST_F(Cli, TheResultLineFollowsTheLastProgressPiece)
{
    // Two inputs cover both outcomes: a clip that can be repaired, and 64 letters that are no AVI
    // file and yield only the result line.
    ASSERT_FALSE(DamagedClip(dir.File("broken.avi")).empty());
    WriteFile(dir.File("not.avi"), Bytes(64, 'x'));
    struct Case
    {
        const char* args;
        const char* last_piece; // in the piece or log line right before the result line; null: none
        const char* result;     // how the result line starts
    };
    const Case cases[] = {
        {"-i broken.avi -o a.avi", " a.avi\t%100", "broken.avi: "},
        {"-w -i broken.avi", "\t%100", "broken.avi: "},
        {"-v -i broken.avi -o b.avi", "Audio Data Frames \t: ", "broken.avi: "},
        {"-c -i broken.avi", "Audio Data Frames \t: ", "broken.avi: "},
        {"-i not.avi -o c.avi", nullptr, "not.avi: not repaired\n"},
    };
    for (const Case& c : cases) {
        const CliResult r = Korvane(c.args);
        // At least two characters are needed, or size() - 2 below would wrap around to a huge
        // position.
        ASSERT_GT(r.out.size(), 1u) << c.args;
        ASSERT_EQ(r.out.back(), '\n') << c.args;
        // Starts the search before the final newline, to find the one that ends the line above. In
        // "a\nb\n" it starts at 2, finds 1, and the result line begins at 2. Without an earlier
        // newline the whole output is that line.
        const size_t last = r.out.rfind('\n', r.out.size() - 2);
        const size_t line = last == std::string::npos ? 0 : last + 1;
        const std::string before = r.out.substr(0, line);
        // The last 120 characters, or fewer, are enough context for a failure message.
        const std::string tail = before.substr(before.size() - std::min<size_t>(before.size(), 120));
        // Compares only as many characters as the expected start has; the figures behind it are
        // free to vary.
        EXPECT_EQ(r.out.compare(line, std::strlen(c.result), c.result), 0) << c.args << ": " << r.out.substr(line);
        // A reset to 0 printed at the end of a pass would show up as this piece followed by a
        // newline.
        EXPECT_EQ(r.out.find("\t%0\n"), std::string::npos) << c.args << ": ..." << tail;
        if (c.last_piece == nullptr) {
            EXPECT_EQ(before, "") << c.args;
            continue;
        }
        ASSERT_GE(before.size(), 2u) << c.args;
        // A progress piece begins at a carriage return, a log line behind a newline. The text ends
        // in a newline itself, so the search starts one before it: of "\r a.avi\t%99\r
        // a.avi\t%100\n" the piece is " a.avi\t%100\n". An empty line in between would leave a
        // piece without the expected text.
        const size_t start = before.find_last_of("\r\n", before.size() - 2);
        const std::string piece = before.substr(start == std::string::npos ? 0 : start + 1);
        EXPECT_NE(piece.find(c.last_piece), std::string::npos) << c.args << ": ..." << tail;
    }
}

TEST_F(Cli, RepairsWithoutADisplayShowingProgressOnTheConsole)
{
    const Bytes input = DamagedClip(dir.File("broken.avi"));
    ASSERT_FALSE(input.empty());
    const CliResult r = Korvane("-i broken.avi");
    EXPECT_EQ(r.status, 0) << r.err;
    // The progress line: carriage return, the output path, a tab, a percentage.
    EXPECT_NE(r.out.find("\r Korvane.broken.avi\t%"), std::string::npos) << r.out.substr(0, 300);
    // Shows that progress went on to near the end, and not just that a first piece was printed.
    EXPECT_NE(r.out.find("\t%99"), std::string::npos);
    EXPECT_EQ(r.out.find("Total Error Count"), std::string::npos) << "the log only with -v";
    EXPECT_EQ(r.err, "");
    const Bytes result = ReadFile(dir.File("Korvane.broken.avi"));
    ASSERT_FALSE(result.empty());
    // The repaired file is read back independently of the program's own messages: each index entry
    // must name the chunk it points at.
    EXPECT_EQ(avicheck::CheckIndex(result, avicheck::ReadView(result)), "");
    EXPECT_EQ(ReadFile(dir.File("broken.avi")), input);
    // ffmpeg puts this mark before messages of its AVI demuxer. Complaints of the decoders do not
    // count here, since a damaged payload may well have been kept.
    EXPECT_EQ(media::DecodeErrors(dir.File("Korvane.broken.avi")).find("[avi @"), std::string::npos);

    // -v: the whole log on standard output, each line on its own.
    const CliResult v = Korvane("-v -o verbose.avi -i broken.avi");
    EXPECT_EQ(v.status, 0) << v.err;
    // rfind with position 0 can match only at the very start, so this tests how the output begins.
    EXPECT_EQ(v.out.rfind("Processing file: broken.avi\nCodec FourCC: ", 0), 0u) << v.out.substr(0, 300);
    EXPECT_NE(v.out.find("\nError detected at byte: "), std::string::npos);
    EXPECT_NE(v.out.find("Total Error Count \t: 1\n"), std::string::npos);
    // The verbose run must produce the same bytes as the quiet one: -v changes what is printed and
    // not what is repaired.
    EXPECT_EQ(ReadFile(dir.File("verbose.avi")), result);
}

TEST_F(Cli, TheCommandLineRunsWithoutTheWindowPart)
{
    // The program copied alone, without the window module it loads when a
    // display is named.
    const std::string alone = dir.File("alone");
    // Only the executable goes into the new folder, so a module looked for beside it is not found
    // there.
    ASSERT_EQ(media::Run("mkdir -p " + media::Quote(alone) + " && cp " + media::Quote(KORVANE_BINARY) + " " +
                         media::Quote(alone + "/korvane")),
              0);
    WriteFile(dir.File("a.avi"), BuildAvi(TypicalAvi(3)));
    // The display argument is a piece of env's own command line: "-u DISPLAY" removes the
    // variable, "DISPLAY=:0" sets it. Each call overwrites err, so it must be checked before the
    // next one.
    auto run = [&](const std::string& display, const std::string& args, std::string* err) {
        const std::string cmd = "cd " + media::Quote(dir.path()) + " && env -u WAYLAND_DISPLAY " + display +
                                " HOME=" + media::Quote(dir.path()) + " " + media::Quote(alone + "/korvane") + " " +
                                args + " 2>" + media::Quote(dir.File(".err"));
        std::string out;
        const int status = media::Run(cmd, &out);
        std::ifstream in(dir.File(".err"));
        err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return status;
    };
    std::string err;
    EXPECT_EQ(run("-u DISPLAY", "-a -i a.avi -o plain.avi", &err), 0) << err;
    EXPECT_EQ(err, "");
    // The run without a display is the reference for the one that names a display but lacks the
    // module.
    const Bytes plain = ReadFile(dir.File("plain.avi"));
    EXPECT_FALSE(plain.empty());

    // A display is named but the window part is missing: said, and the
    // repair runs on the console all the same.
    EXPECT_EQ(run("DISPLAY=:0", "-a -i a.avi -o named.avi", &err), 0) << err;
    EXPECT_NE(err.find("korvane: cannot load the window part: korvane-window.so not found"), std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(dir.File("named.avi")), plain);
    // The window itself cannot do without it.
    EXPECT_EQ(run("DISPLAY=:0", "", &err), 1);
    EXPECT_NE(err.find("cannot load the window part"), std::string::npos) << err;
}

TEST_F(Cli, AFileAloneIsRepairedPlayedAndDeleted)
{
    const Bytes input = DamagedClip(dir.File("broken.avi"));
    ASSERT_FALSE(input.empty());
    // The player records what it was given and a checksum of the file itself.
    const std::string record = dir.File("played.txt");
    const std::string player = dir.File("player.sh");
    // MakePlayer does not fit here: the checksum has to be taken while the player runs, because
    // the repaired file is gone by the time the program returns.
    std::ofstream(player) << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; sha1sum \"$1\" | cut -d' ' -f1; } > "
                          << media::Quote(record) << "\n";
    chmod(player.c_str(), 0755);
    // An output stream creates no folders, so the settings folder must exist before the file is
    // written into it.
    ASSERT_EQ(::mkdir(dir.File(".config").c_str(), 0755), 0);
    // Naming the player in the settings lets the run below do without -p and -m: the bare file
    // name alone has to lead to repair, playing and deletion.
    std::ofstream(dir.File(".config/Korvane.conf")) << "PathPlayer=" << player << "\n";

    const CliResult r = Korvane("broken.avi");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Exists(dir.File("Korvane.broken.avi"))) << "deleted after the player exited";
    EXPECT_EQ(ReadFile(dir.File("broken.avi")), input);

    // The player had the whole repair: the same bytes as one made on purpose.
    const CliResult ref = Korvane("-i broken.avi -o reference.avi");
    ASSERT_EQ(ref.status, 0) << ref.err;
    // The record has two lines, the name the player was given and the digest it computed. Sha1
    // brings its own newline, so none is added.
    EXPECT_EQ(WaitForFile(record), "Korvane.broken.avi\n" + Sha1(dir.File("reference.avi")));
}

TEST_F(Cli, CheckPrintsTheLogAndTellsDamageByItsStatus)
{
    media::ClipSpec recipe;
    recipe.seconds = 2;
    ASSERT_TRUE(media::MakeClip(dir.File("clean.avi"), recipe));
    const Bytes damaged = DamagedClip(dir.File("broken.avi"));
    ASSERT_FALSE(damaged.empty());
    // Both files are remembered before the checks, so that the comparisons after the loop catch a
    // check that writes to its input.
    const Bytes clean = ReadFile(dir.File("clean.avi"));

    const struct
    {
        const char* args;
        int status;
        const char* errors;
    } cases[] = {
        {"-c -i clean.avi", 0, "Damaged Stretches Found \t: 0\n"},
        {"--check -i broken.avi", 1, "Damaged Stretches Found \t: 1\n"},
        {"-c -f -a -i broken.avi", 1, "Damaged Stretches Found \t: 1\n"},
    };
    for (const auto& c : cases) {
        const CliResult r = Korvane(c.args);
        // Status 1 here means that damage was found, not that the check broke down; the log is
        // expected on standard output either way.
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.out.find("Processing file: "), std::string::npos) << r.out.substr(0, 300);
        EXPECT_NE(r.out.find(c.errors), std::string::npos) << c.args << "\n" << r.out.substr(0, 2000);
    }
    EXPECT_EQ(ReadFile(dir.File("clean.avi")), clean);
    EXPECT_EQ(ReadFile(dir.File("broken.avi")), damaged);
    // Nor may a check leave a repaired copy under the usual name.
    EXPECT_FALSE(Exists(dir.File("Korvane.clean.avi")));
    EXPECT_FALSE(Exists(dir.File("Korvane.broken.avi")));

    // A file that is no AVI fails the check, and says why on standard error.
    WriteFile(dir.File("notes.avi"), Bytes(100, 'n'));
    const CliResult r = Korvane("-c -i notes.avi");
    // The status is the same as for damage, so the message on standard error is what tells the two
    // apart.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Input file is not an AVI file!\n"), std::string::npos) << r.err;
}

TEST_F(Cli, ACheckCountsDamagedStretchesAndNamesNoNewSize)
{
    ASSERT_FALSE(DamagedClip(dir.File("broken.avi")).empty());
    // Whole frames, but the main header's frame count is wrong: a repair
    // changes the file although no stretch is damaged.
    media::ClipSpec recipe;
    ASSERT_TRUE(media::MakeClip(dir.File("counts.avi"), recipe));
    Bytes counts = ReadFile(dir.File("counts.avi"));
    // The edit below uses a fixed offset. The identifier must stand at 24, its data then starts at
    // 32, and the count lies 16 bytes in, at 48.
    ASSERT_EQ(std::string(counts.begin() + 32 - 8, counts.begin() + 32 - 4), "avih");
    // The default clip has 2 s * 25 frames = 50, so the low byte becomes 57 without a carry into
    // the next one.
    counts.at(48) = static_cast<uint8_t>(counts.at(48) + 7); // dwTotalFrames, 50 before
    WriteFile(dir.File("counts.avi"), counts);

    const struct
    {
        const char* file;
        const char* stretches;
    } cases[] = {
        {"broken.avi", "\nDamaged Stretches Found \t: 1\n"},
        {"counts.avi", "\nDamaged Stretches Found \t: 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const CliResult r = Korvane(std::string("-c -i ") + c.file);
        // Both files need repair, although counts.avi has no damaged stretch: the status follows
        // the need for repair, not the number of stretches.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("The file needs repair.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.stretches), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nTotal Frame Count \t: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("New Stream Size"), std::string::npos) << "a check writes nothing\n" << r.out;
        EXPECT_EQ(r.out.find("Total Error Count"), std::string::npos) << r.out;
        // Must come before the run with -v below, which is a real repair and creates exactly this
        // file.
        EXPECT_FALSE(Exists(dir.File(std::string("Korvane.") + c.file)));

        // The repair's figures stay as they were.
        const CliResult v = Korvane(std::string("-v -i ") + c.file);
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_NE(v.out.find("\nNew Stream Size \t: "), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("\nTotal Error Count \t: "), std::string::npos) << v.out;
        // The two kinds of run keep their labels apart, and avicheck::ParseStats depends on that
        // to tell a check from a repair.
        EXPECT_EQ(v.out.find("Damaged Stretches Found"), std::string::npos) << v.out;
    }
}

TEST_F(Cli, RefusalsOfTheRepairReachStandardErrorAndFail)
{
    WriteFile(dir.File("a.avi"), BuildAvi(TypicalAvi(3)));
    WriteFile(dir.File("notes.avi"), Bytes(100, 'n'));
    const struct
    {
        const char* args;
        const char* err;
        // Null where there is no separate output name to look for, as when input and output are
        // the same file.
        const char* no_output;
    } cases[] = {
        {"-i a.avi -o ./a.avi", "Error: Input and output are the same file!\n", nullptr},
        {"-i notes.avi", "Error: Input file is not an AVI file!\n", "Korvane.notes.avi"},
    };
    for (const auto& c : cases) {
        const CliResult r = Korvane(c.args);
        // The path ./a.avi differs from a.avi as text, so comparing the two names would not reveal
        // that they are one file.
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
        if (c.no_output) {
            EXPECT_FALSE(Exists(dir.File(c.no_output)));
        }
    }
    // The input is compared with a freshly built copy, which shows that the refusal came before
    // anything was written over it.
    EXPECT_EQ(ReadFile(dir.File("a.avi")), BuildAvi(TypicalAvi(3)));
}

TEST_F(Cli, ATerminationSignalStopsTheRepairAndLeavesNoOutput)
{
    // Frames, then a damaged stretch of almost 4 GiB (a sparse file: zeros
    // that cost no disk space), which the repair searches block by block.
    AviDesc d = TypicalAvi(3);
    FrameDesc bad;
    // This frame's identifier names no stream, so the run of good frames ends here and the hole
    // added below continues the damage.
    bad.id = "XXXX";
    bad.payload = Bytes(64, 0);
    d.frames.push_back(bad);
    const std::string big = dir.File("big.avi");
    WriteFile(big, BuildAvi(d));
    // 0xF0000000 is 4,026,531,840 bytes, which stays below 4 GiB, so offsets in the file still fit
    // in 32 bits.
    const off_t length = static_cast<off_t>(0xF0000000LL);
    // truncate lengthens the file here; the added part reads as zeros.
    ASSERT_EQ(::truncate(big.c_str(), length), 0);

    // Stop it once it reports progress, that is once it is scanning.
    const std::string script =
        "cd " + media::Quote(dir.path()) + " || exit 1; env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + media::Quote(dir.path()) +
        " XDG_CONFIG_HOME=" + media::Quote(dir.File(".config")) + " " + media::Quote(KORVANE_BINARY) +
        " -i big.avi >progress.txt 2>err.txt & p=$!; i=0; "
        "while [ ! -s progress.txt ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; "
        "kill -TERM $p; wait $p; echo $?";
    // The script prints the program's exit status with echo, so it arrives in this string while
    // Run itself returns the status of echo. The cd is a command of its own, so that $! is the
    // program's process and not a subshell's. The wait for progress ends after 3000 rounds of 0.01
    // s, and the signal is then sent anyway.
    std::string out;
    ASSERT_EQ(media::Run(script, &out), 0);
    EXPECT_NE(std::atoi(out.c_str()), 0) << "stopped: a failure";
    EXPECT_FALSE(Exists(dir.File("Korvane.big.avi"))) << "no partial output";
    struct stat st;
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    // The input keeps its full length, hole included.
    EXPECT_EQ(st.st_size, length);
    std::ifstream progress(dir.File("progress.txt"));
    const std::string progress_text((std::istreambuf_iterator<char>(progress)), std::istreambuf_iterator<char>());
    // Together with the next check this shows that the signal landed in the middle of the repair:
    // some progress was printed, but never 100.
    EXPECT_NE(progress_text.find("Korvane.big.avi\t%"), std::string::npos) << "it was repairing";
    EXPECT_EQ(progress_text.find("\t%100"), std::string::npos) << "and had not finished";
}

TEST_F(Cli, CancellingTheProgressDialogLeavesNoOutput)
{
    const char* display = std::getenv("KORVANE_TEST_DISPLAY"); // the suite's, which these tests leave unnamed
    // An empty display name counts as none. Without xdotool no key could be sent to the dialog, so
    // the test is skipped instead of failing.
    if (display == nullptr || *display == '\0' || media::Run("command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "needs a display and xdotool";
    // Many short damaged stretches (each one a resynchronisation) and then a long
    // sparse stretch of zeros: a repair slow enough for the dialog to be seen.
    // On a machine fast enough to finish before the Cancel lands, try once more
    // with twice the work.
    for (int stretches : {20000, 40000}) {
        AviDesc d = TypicalAvi(3);
        // Each round adds a good frame and a bad chunk, so 20000 stretches give 40000 chunks
        // behind the typical ones. The good frame between two bad ones keeps them from merging
        // into a single stretch.
        for (int i = 0; i < stretches; ++i) {
            FrameDesc frame;
            frame.id = "00dc";
            // The cast wraps at 256, so the value passed in repeats every 256 frames.
            frame.payload = Mpeg4Payload(16, false, static_cast<uint8_t>(i));
            d.frames.push_back(frame);
            FrameDesc bad;
            bad.id = "XXXX";
            bad.payload = Bytes(8, 0x11);
            d.frames.push_back(bad);
        }
        const std::string big = dir.File("big.avi");
        WriteFile(big, BuildAvi(d));
        ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(0xF0000000LL)), 0); // sparse

        // With a display the repair runs under the progress dialog; Escape is its Cancel.
        // Only the dialog itself is visible: the toolkit also names a hidden leader window.
        const std::string script =
            "cd " + media::Quote(dir.path()) + " || exit 1; export DISPLAY=" + media::Quote(display) +
            "; HOME=" + media::Quote(dir.path()) +
            " XDG_CONFIG_HOME=" + media::Quote(dir.File(".config")) + " " + media::Quote(KORVANE_BINARY) +
            " -i big.avi >out.txt 2>err.txt & p=$!; "
            "w=$(timeout 30 xdotool search --sync --onlyvisible --pid $p --name ' - Repair in Progress' | head -n 1); "
            "[ -n \"$w\" ] && xdotool windowfocus --sync \"$w\" key Escape; wait $p; echo $?";
        // As above, the program's status comes through echo. If no dialog appears within 30
        // seconds, w stays empty, no key is sent and the script simply waits for the repair to
        // end.
        std::string out;
        ASSERT_EQ(media::Run(script, &out), 0);
        const int status = std::atoi(out.c_str());
        // Status 0 means that the repair was completed, so its output is legitimate. It is removed
        // so that the next round's check for a leftover file sees only what that round made.
        if (status == 0) {
            ::unlink(dir.File("Korvane.big.avi").c_str());
            continue; // finished before the Cancel: more work
        }
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(Exists(dir.File("Korvane.big.avi"))) << "no partial output";
        std::ifstream err(dir.File("err.txt"));
        const std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        // A Cancel is no error: it is said on standard output, once.
        EXPECT_EQ(err_text, "");
        std::ifstream said(dir.File("out.txt"));
        const std::string out_text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
        EXPECT_NE(out_text.find("Repair of big.avi cancelled; nothing was written.\n"), std::string::npos) << out_text;
        // One cancelled repair is enough; the larger round runs only when the smaller one finished
        // first.
        return;
    }
    // Reached when both rounds finished too early. Nothing about cancelling was observed then, so
    // the test reports a skip and not a pass.
    GTEST_SKIP() << "every repair finished before the Cancel could reach it";
}

namespace {

// Writes v with its lowest byte first, as AVI stores its numbers: 0x01020304 becomes 04 03 02 01.
// The four bytes must already exist, as the vector is not enlarged.
void PutU32(Bytes& bytes, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[pos + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Returns the first match at or behind from, or npos. It looks at plain bytes and knows nothing of
// chunks, so a payload that holds the same four letters would match too; callers start it near the
// place they mean.
size_t Find(const Bytes& bytes, const char* id, size_t from = 0)
{
    const std::string s(bytes.begin(), bytes.end());
    return s.find(id, from);
}

} // namespace

TEST_F(Cli, CheckSucceedsOnlyWhenARepairWouldChangeNothing)
{
    media::ClipSpec mp3;
    mp3.acodec = "libmp3lame";
    mp3.seconds = 3;
    // Copies the recipe made so far, so the three clips differ in their codecs but share the
    // length of 3 seconds.
    media::ClipSpec pcm = mp3;
    pcm.acodec = "pcm_s16le";
    media::ClipSpec mjpeg = mp3;
    mjpeg.vcodec = "mjpeg";
    mjpeg.acodec = "mp2";
    ASSERT_TRUE(media::MakeClip(dir.File("mp3.avi"), mp3));
    ASSERT_TRUE(media::MakeClip(dir.File("pcm.avi"), pcm));
    ASSERT_TRUE(media::MakeClip(dir.File("mjpeg.avi"), mjpeg));
    // The program's own output joins the clean files below: a repaired file must not be reported
    // as needing repair again.
    ASSERT_EQ(Korvane("-i pcm.avi -o repaired.avi").status, 0);

    const Bytes clean = ReadFile(dir.File("mp3.avi"));
    const size_t movi = Find(clean, "movi");
    // A list's size field lies directly before its type, hence 4 bytes before movi.
    const uint32_t movi_size = U32At(clean, movi - 4);
    const size_t idx1 = movi + movi_size;
    // A search that starts at idx1 and returns idx1 proves that the index follows the list
    // directly. The edits below compute their offsets from this.
    ASSERT_EQ(Find(clean, "idx1", idx1), idx1);
    // Fields are reached from these identifiers by adding 8 for identifier and size, then the
    // place in the data: 16 for the frame count of avih, 32 for the length of strh. The search for
    // strh finds the first stream's header.
    const size_t avih = Find(clean, "avih");
    const size_t strh = Find(clean, "strh");
    // Applies one change to a copy of the clean clip, writes it and returns its name, so it can be
    // called inside the table. All the variants are therefore on disk before the first check runs.
    auto variant = [&](const char* name, const std::function<void(Bytes&)>& change) {
        Bytes b = clean;
        change(b);
        WriteFile(dir.File(name), b);
        return std::string(name);
    };
    const struct
    {
        // An owning string, since variant returns a temporary that would be gone once the table is
        // built.
        std::string file;
        int status;
        const char* reason; // a line of the log
    } cases[] = {
        {"mp3.avi", 0, "The file needs no repair.\n"},
        {"pcm.avi", 0, "The file needs no repair.\n"},
        {"mjpeg.avi", 0, "The file needs no repair.\n"},
        {"repaired.avi", 0, "The file needs no repair.\n"},
        {variant("noidx.avi", [&](Bytes& b) { b.resize(idx1); }), 1,
         "Warning: the file has no idx1 index behind its movi list.\n"},
        {variant("short.avi", [&](Bytes& b) { b.resize(b.size() * 6 / 10); }), 1,
         "Warning: the movi list's size in the header does not match its frames.\n"},
        // A recording killed while writing: sizes still zero, no index yet.
        {variant("killed.avi",
                 [&](Bytes& b) {
                     // Cutting to 70 percent loses the index and the last frames; the two sizes
                     // are then zeroed as well, so the header no longer tells where anything ends.
                     b.resize(b.size() * 7 / 10);
                     PutU32(b, 4, 0);
                     PutU32(b, movi - 4, 0);
                 }),
         1, "Warning: the RIFF size in the header is wrong.\n"},
        {variant("movisize.avi", [&](Bytes& b) { PutU32(b, movi - 4, movi_size - 100); }), 1,
         "Warning: the movi list's size in the header does not match its frames.\n"},
        {variant("garbage-index.avi",
                 [&](Bytes& b) {
                     // Skips the 8 header bytes and ten entries of 16, then overwrites the next
                     // 160 bytes: entries 10 to 19 become garbage while the index keeps its length
                     // and position.
                     for (size_t i = idx1 + 8 + 160; i < idx1 + 8 + 320; ++i)
                         b[i] = static_cast<uint8_t>(i * 37 + 11);
                 }),
         1, "Warning: the idx1 index does not list the frames as they are.\n"},
        // The key flag of the first video frame (audio flags do not matter).
        {variant("keyflags.avi",
                 [&](Bytes& b) {
                     // Steps through the entries until one begins with 00d, which fits both 00dc
                     // and 00db. Its flags lie 4 bytes in, and writing 0 there clears the key flag
                     // of a frame that is a key frame.
                     size_t e = idx1 + 8;
                     while (e + 16 <= b.size() && !(b[e] == '0' && b[e + 1] == '0' && b[e + 2] == 'd'))
                         e += 16;
                     PutU32(b, e + 4, 0);
                 }),
         1,
         "Warning: the idx1 index does not list the frames as they are.\n"},
        {variant("avih-count.avi", [&](Bytes& b) { PutU32(b, avih + 8 + 16, 0); }), 1,
         "Warning: the frame counts in the headers are wrong.\n"},
        {variant("strh-length.avi", [&](Bytes& b) { PutU32(b, strh + 8 + 32, 0); }), 1,
         "Warning: the frame counts in the headers are wrong.\n"},
        {variant("riff.avi", [&](Bytes& b) { PutU32(b, 4, static_cast<uint32_t>(b.size() + 5000)); }), 1,
         "Warning: the RIFF size in the header is wrong.\n"},
        {variant("damaged.avi", [&](Bytes& b) { std::fill(b.begin() + movi + 4, b.begin() + movi + 404, 0); }),
         1, "Error detected at byte: "},
    };
    for (const auto& c : cases) {
        const Bytes before = ReadFile(dir.File(c.file));
        // The repair options -f and -a must not change the verdict of a check.
        for (const char* flags : {"-c", "-c -f -a"}) {
            const CliResult r = Korvane(std::string(flags) + " -i " + c.file);
            EXPECT_EQ(r.status, c.status) << c.file << " " << flags << "\n" << r.out.substr(0, 3000);
            EXPECT_NE(r.out.find(c.reason), std::string::npos) << c.file << " " << flags << "\n"
                                                               << r.out.substr(0, 3000);
            if (c.status != 0) {
                EXPECT_NE(r.out.find("The file needs repair.\n"), std::string::npos) << c.file;
            }
        }
        // Comparing inside EXPECT_TRUE keeps a failure short: it prints the file's name and not
        // two whole files.
        EXPECT_TRUE(ReadFile(dir.File(c.file)) == before) << c.file << ": a check wrote";
        // What the check says holds: the repair of a clean file keeps every byte
        // of it up to the index.
        if (c.status == 0) {
            ASSERT_EQ(Korvane("-i " + c.file + " -o again.avi").status, 0);
            const Bytes again = ReadFile(dir.File("again.avi"));
            // Searching from movi on finds the index behind the list. What follows from there is
            // left out of the comparison, since a repair writes an index of its own.
            const size_t end = Find(before, "idx1", Find(before, "movi"));
            // Has to be an assertion that stops the test: std::equal below reads that many bytes
            // of the new file without checking its length.
            ASSERT_GE(again.size(), end);
            // The first 8 bytes are left out because they hold the RIFF size, which covers the
            // whole file and so changes with the index.
            EXPECT_TRUE(std::equal(before.begin() + 8, before.begin() + static_cast<long>(end), again.begin() + 8))
                << c.file;
        }
    }
}

TEST_F(Cli, VersionAndSummaryLines)
{
    const CliResult v = Korvane("--version");
    EXPECT_EQ(v.status, 0);
    // Compared whole, so an additional line would fail the test as well.
    EXPECT_EQ(v.out, "Korvane 0.34\n");
    EXPECT_EQ(v.err, "");

    // Without -v a repair still ends with one line that says what came of it.
    ASSERT_FALSE(DamagedClip(dir.File("broken.avi")).empty());
    const CliResult r = Korvane("-i broken.avi");
    EXPECT_EQ(r.status, 0) << r.err;
    // The colon and blank matter: the progress pieces also contain broken.avi, but there a tab
    // follows the name.
    const size_t at = r.out.find("broken.avi: ");
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 300);
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" frames kept, 1 damaged stretches, written to Korvane.broken.avi"), std::string::npos)
        << line;
    EXPECT_EQ(r.out.find("Total Error Count"), std::string::npos);

    // A folder named with a trailing slash: one separator in the path said.
    ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
    const CliResult into = Korvane("-i broken.avi -o out/");
    EXPECT_EQ(into.status, 0) << into.err;
    EXPECT_NE(into.out.find("written to out/Korvane.broken.avi\n"), std::string::npos) << into.out;
    // Would catch a path put together as out//Korvane.broken.avi.
    EXPECT_EQ(into.out.find("//"), std::string::npos) << into.out;
}

TEST_F(Cli, SeveralFilesEachGetTheirOwnRepair)
{
    media::ClipSpec recipe;
    recipe.seconds = 1;
    ASSERT_TRUE(media::MakeClip(dir.File("a.avi"), recipe));
    recipe.seconds = 2;
    ASSERT_TRUE(media::MakeClip(dir.File("b.avi"), recipe));
    WriteFile(dir.File("notes.avi"), Bytes(100, 'n'));
    ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
    // Each file is first repaired alone. These results are the reference: a run over several files
    // must give the same bytes for each.
    ASSERT_EQ(Korvane("-i a.avi -o ref-a.avi").status, 0);
    ASSERT_EQ(Korvane("-i b.avi -o ref-b.avi").status, 0);
    const Bytes ref_a = ReadFile(dir.File("ref-a.avi"));
    const Bytes ref_b = ReadFile(dir.File("ref-b.avi"));

    const struct
    {
        const char* args;
        int status;
    } cases[] = {
        {"a.avi b.avi -o out", 0},
        {"-i a.avi -i b.avi -o out", 0},
        {"-i a.avi b.avi -o out", 0},
        {"a.avi notes.avi b.avi -o out", 1}, // one fails: the others are still repaired
        {"a.avi missing.avi b.avi -o out", 1},
    };
    for (const auto& c : cases) {
        const CliResult r = Korvane(c.args);
        // One failing input turns the status of the whole run to 1, but the files before and
        // behind it must still have been repaired, which the next two checks show.
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_TRUE(ReadFile(dir.File("out/Korvane.a.avi")) == ref_a) << c.args;
        EXPECT_TRUE(ReadFile(dir.File("out/Korvane.b.avi")) == ref_b) << c.args;
        EXPECT_NE(r.out.find("a.avi: "), std::string::npos) << c.args;
        EXPECT_NE(r.out.find("b.avi: "), std::string::npos) << c.args;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("Error: "), std::string::npos) << c.args;
            // The failed file gets a result line on standard output too, beside the error on the
            // other stream.
            EXPECT_NE(r.out.find(".avi: not repaired\n"), std::string::npos) << c.args << "\n" << r.out;
        }
        EXPECT_FALSE(Exists(dir.File("out/Korvane.notes.avi")));
        // Empties the folder between the cases; otherwise the files of an earlier run could
        // satisfy the checks of a later one. The star stays outside the quotes so that the shell
        // expands it.
        media::Run("rm -f " + media::Quote(dir.File("out")) + "/*");
    }
    // Beside each input without -o; a check of several files fails when one needs repair.
    EXPECT_EQ(Korvane("a.avi b.avi").status, 0);
    EXPECT_TRUE(ReadFile(dir.File("Korvane.a.avi")) == ref_a);
    EXPECT_TRUE(ReadFile(dir.File("Korvane.b.avi")) == ref_b);
    EXPECT_EQ(Korvane("-c a.avi b.avi").status, 0);
    // notes.avi is no AVI file, and that is enough to fail the check although a.avi is clean.
    EXPECT_EQ(Korvane("-c a.avi notes.avi").status, 1);
    // Several files cannot go into one output file.
    const CliResult r = Korvane("a.avi b.avi -o one.avi");
    // Status 2 marks this as a mistake on the command line, found before a file was processed.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("-o names a folder"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir.File("one.avi")));
}

TEST_F(Cli, StripRemovesTheIndexInPlaceAndSaysWhyItCannot)
{
    media::ClipSpec recipe;
    recipe.seconds = 1;
    ASSERT_TRUE(media::MakeClip(dir.File("a.avi"), recipe));
    const Bytes before = ReadFile(dir.File("a.avi"));
    const size_t movi = Find(before, "movi");
    ASSERT_NE(movi, std::string::npos);
    const uint32_t movi_size = U32At(before, movi - 4);
    // The search starts at movi so that nothing in the headers can be taken for the index.
    const size_t idx1 = Find(before, "idx1", movi);
    ASSERT_NE(idx1, std::string::npos);

    const CliResult r = Korvane("--strip a.avi");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Index stripped successfully\n"), std::string::npos) << r.out;
    const Bytes after = ReadFile(dir.File("a.avi"));
    // The file must end exactly where the index began. The comparison after it covers all that is
    // left, so the header, with its RIFF size, must also be untouched.
    EXPECT_EQ(after.size(), idx1);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));

    // Nothing left to strip: refused, and the file stays as it is.
    const CliResult again = Korvane("--strip a.avi");
    // A second strip finds no index. It must fail and not report success for work it did not do.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("nothing to strip"), std::string::npos) << again.err;
    EXPECT_EQ(again.out.find("Index stripped successfully"), std::string::npos) << again.out;
    EXPECT_EQ(ReadFile(dir.File("a.avi")), after);
    // A movi size that ends the list before its last frame: refused, nothing cut.
    for (const uint32_t size : {movi_size / 3, movi_size - 1}) {
        // One size ends the list far too early, at a third, and the other by a single byte.
        // Cutting the file at the end such a size names would lose frames.
        Bytes damaged = before;
        PutU32(damaged, movi - 4, size);
        WriteFile(dir.File("short.avi"), damaged);
        const CliResult cut = Korvane("--strip short.avi");
        EXPECT_EQ(cut.status, 1) << size;
        EXPECT_NE(cut.err.find("before its last frame"), std::string::npos) << cut.err;
        EXPECT_EQ(ReadFile(dir.File("short.avi")), damaged);
    }
    // No movi list to find: refused, and why.
    WriteFile(dir.File("notes.avi"), Bytes(100, 'n'));
    const CliResult refused = Korvane("--strip notes.avi");
    EXPECT_EQ(refused.status, 1);
    // This reason is expected on standard output, unlike the two refusals above, which are looked
    // for on standard error.
    EXPECT_NE(refused.out.find("idx1 section not found"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("Error occurred while stripping index\n"), std::string::npos) << refused.out;
    EXPECT_EQ(ReadFile(dir.File("notes.avi")), Bytes(100, 'n'));
    // Stripping rewrites the file itself: other jobs do not go with it.
    for (const char* args : {"--strip a.avi -o b.avi", "--strip a.avi -c", "--strip a.avi -f"}) {
        const CliResult u = Korvane(args);
        // Status 2 sets a forbidden combination apart from a strip that was tried and failed, such
        // as the missing file below with status 1.
        EXPECT_EQ(u.status, 2) << args;
        EXPECT_NE(u.err.find("--strip"), std::string::npos) << args << "\n" << u.err;
    }
    EXPECT_EQ(Korvane("--strip missing.avi").status, 1);
    EXPECT_EQ(ReadFile(dir.File("a.avi")), after);
}

TEST_F(Cli, TheReadmeExamplesRun)
{
    ASSERT_FALSE(DamagedClip(dir.File("broken.avi")).empty());
    ASSERT_TRUE(media::MakeClip(dir.File("download.avi"), media::ClipSpec()));
    ASSERT_TRUE(media::MakeClip(dir.File("recording.avi"), media::ClipSpec()));
    // The second example writes into this folder, so it has to exist beforehand.
    ASSERT_EQ(::mkdir(dir.File("fixed").c_str(), 0755), 0);
    const std::string record = dir.File("played.txt");
    const std::string player = MakePlayer("mpv", record);
    const struct
    {
        std::string args;
        int status;
        // Null for the example that plays the file. For recording.avi and download.avi the file
        // was there before, so the check only shows that it still exists.
        const char* made; // a file the example leaves
    } cases[] = {
        {"-i broken.avi", 0, "Korvane.broken.avi"},
        {"-a -i broken.avi -o fixed/", 0, "fixed/Korvane.broken.avi"},
        {"-w -f -i recording.avi", 0, "recording.avi"},
        {"-c -i download.avi", 0, "download.avi"},
        {"-p -m " + media::Quote(player) + " broken.avi", 0, nullptr},
    };
    for (const auto& c : cases) {
        const CliResult r = Korvane(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        if (c.made) {
            EXPECT_TRUE(Exists(dir.File(c.made))) << c.args;
        }
    }
    // The player was given the repaired file's name and not the input's.
    EXPECT_EQ(WaitForFile(record), "Korvane.broken.avi\n");
}

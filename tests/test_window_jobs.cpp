// Fix, check and strip jobs run from the window over real AVI files.
#include "test_window_support.h"

#include <cstdio>

#include <wx/testing.h>

#include <gtk/gtk.h>

namespace {

using windowtest::MakeDamagedClip;
using windowtest::MakeLargeDamagedClip;

// The message box a refused job shows, answered with OK.
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage>
{
public:
    ExpectMessage(const char* caption, const char* message) : caption_(caption), message_(message) {}

protected:
    // wxTEST_DIALOG has this called in place of showing the dialog, and the id returned here is
    // what the window's ShowModal call gets. The checks are EXPECTs, so a wrong text is recorded
    // and the box is still answered.
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        EXPECT_EQ(dialog->GetCaption(), caption_);
        EXPECT_EQ(dialog->GetMessage(), message_);
        // Masking with the button flags leaves out unrelated style bits: the box must offer OK
        // alone, with no Cancel and no Yes/No.
        EXPECT_EQ(dialog->GetMessageDialogStyle() & (wxOK | wxCANCEL | wxYES_NO), wxOK);
        EXPECT_EQ(dialog->GetMessageDialogStyle() & wxICON_MASK, wxICON_WARNING);
        return wxID_OK;
    }
    // Names the awaited box in the failure text when it never appears.
    wxString GetDefaultDescription() const override { return "message box \"" + caption_ + "\""; }

private:
    wxString caption_;
    wxString message_;
};

// These captions and messages are compared whole with what the window shows, so a change of
// wording there, even of a line break, has to be made here too.
const char kNoPathCaption[] = "Output Path Not Selected!";
const char kNoPathMessage[] = "No output folder is selected, or it does not exist.\nPlease select one now.";
const char kStripCaption[] = "Unable To Strip!";
const char kStripMessage[] =
    "Stripping the index changes the files themselves!\nPlease uncheck Keep Original File and Cut Out Bad Parts.";
const char kStopped[] = "Operation stopped by user.";

// The part after the last slash: "/h/media/one.avi" gives "one.avi". Without a slash, rfind gives
// npos, npos + 1 wraps to 0 and the whole string comes back.
std::string NameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// Where a fix with relative output puts its result: "/h/media/one.avi" gives
// "/h/media/Korvane.one.avi". The path must hold a slash; a bare "one.avi" would become
// "one.avi/Korvane.one.avi".
std::string Beside(const std::string& path)
{
    return path.substr(0, path.rfind('/')) + "/Korvane." + NameOf(path);
}

} // namespace

// Fixture for the job tests: adds a media folder under Home() for the input clips, and helpers
// that bring a job to a known state or check that the window is back at rest. GetJobState() is 1
// while a fix runs, 2 while it is paused, and 0 both at rest and during a check.
class JobTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        media_ = Home() + "/media";
        ::mkdir(media_.c_str(), 0700);
    }

    // Makes one damaged clip per name and returns the full paths in the order of the names, which
    // the tests rely on when they index the result. A clip that cannot be made is reported, but
    // its path is still returned.
    std::vector<std::string> DamagedClips(const std::vector<std::string>& names)
    {
        std::vector<std::string> paths;
        for (const auto& n : names) {
            paths.push_back(media_ + "/" + n);
            EXPECT_TRUE(MakeDamagedClip(paths.back())) << n;
        }
        return paths;
    }

    // Returns the whole listing as a single string, one name per line, so a folder holding only
    // a.avi gives {"a.avi\n"}. With -A, hidden files count as well, and a leftover temporary file
    // would show.
    std::vector<std::string> FolderListing(const std::string& dir)
    {
        std::string out;
        media::Run("ls -A " + media::Quote(dir), &out);
        return {out};
    }

    // Starts a fix job and pauses it before it can get through its first file.
    void StartPaused(TestWindow* w)
    {
        // The same button starts, pauses and resumes. A failed ASSERT in this helper leaves only
        // the helper, not the calling test, which then goes on and fails at its own checks.
        Click(w->m_btnFix);
        ASSERT_EQ(w->GetJobState(), 1);
        Click(w->m_btnFix);
        ASSERT_EQ(w->GetJobState(), 2);
        EXPECT_EQ(w->m_btnFix->GetLabelText(), "Resume");
        // The marker is waited for while events are pumped, as it need not be there when the click
        // returns. After this, callers can count on entry 0 being the file in work.
        ASSERT_TRUE(PumpUntil([w] { return w->m_lstFiles->GetString(0).StartsWith("-> "); }));
    }

    // Expects the window as it is between jobs. State 0 alone would not prove that, since a check
    // job runs with state 0 too; hence IsJobActive() is asked as well.
    void ExpectIdle(TestWindow* w)
    {
        EXPECT_FALSE(w->IsJobActive());
        EXPECT_EQ(w->GetJobState(), 0);
        EXPECT_EQ(w->m_btnFix->GetLabelText(), "Fix");
        EXPECT_EQ(w->m_gauge->GetValue(), 0);
        EXPECT_TRUE(w->m_btnAdd->IsEnabled());
        EXPECT_TRUE(w->m_btnCheck->IsEnabled());
        EXPECT_FALSE(w->m_btnStop->IsEnabled());
        // rfind with position 0 can match only at the very start, so this tests for a prefix: a
        // "-> " further inside an entry would not count.
        for (const auto& e : Entries(w))
            EXPECT_EQ(e.rfind("-> ", 0), std::string::npos) << e;
    }

    // Set in SetUp, without a trailing slash: tests append "/" and the file name.
    std::string media_;
};

// Three clips, one with a space in its name, go through one fix job. The test looks at the
// controls during the job, then at the entries, the outputs, the inputs and the order of the log.
TEST_F(JobTest, FixJobWithRelativeOutputRepairsEachFileBesideIt)
{
    const auto files = DamagedClips({"one.avi", "two words.avi", "three.avi"});
    std::vector<avitest::Bytes> originals;
    for (const auto& f : files)
        originals.push_back(avitest::ReadFile(f));
    TestWindow* w = Open();
    Drop(w, files);

    // The checks up to WaitForJobEnd hold only while the job is active: Fix has turned into Pause
    // and stays enabled, Stop is enabled, and the list and preferences buttons it checks are
    // locked.
    Click(w->m_btnFix);
    EXPECT_TRUE(w->IsJobActive());
    EXPECT_EQ(w->GetJobState(), 1);
    EXPECT_EQ(w->m_btnFix->GetLabelText(), "Pause");
    EXPECT_FALSE(w->m_btnAdd->IsEnabled());
    EXPECT_FALSE(w->m_btnPreferences->IsEnabled());
    EXPECT_TRUE(w->m_btnStop->IsEnabled());
    EXPECT_TRUE(w->m_btnFix->IsEnabled());
    ASSERT_TRUE(WaitForJobEnd(w));
    ExpectIdle(w);
    EXPECT_EQ(EntryPaths(w), files);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(Entries(w)[i].rfind(WithResult(files[i], "repaired, "), 0), 0u) << Entries(w)[i];

    // Positions in the log must not go backwards from file to file. Starting from 0 with a
    // "greater or equal" check lets the first heading sit at the very beginning of the log.
    const std::string log = LogText(w);
    size_t last = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string out = Beside(files[i]);
        EXPECT_TRUE(Exists(out)) << out;
        EXPECT_EQ(avitest::ReadFile(files[i]), originals[i]) << "input changed: " << files[i];
        // The output is judged in two ways: the core must accept its index, and media::Probe must
        // find packets in it.
        KorvaneCore probe;
        EXPECT_TRUE(probe.HasValidIndex(wxString::FromUTF8(out))) << out;
        EXPECT_FALSE(media::Probe(out).empty()) << out;
        // Each file's lines follow the previous file's and an empty line.
        const std::string head = (i == 0 ? "" : "\n\n") + std::string("Processing file: ") + NameOf(files[i]);
        const size_t at = log.find(head);
        ASSERT_NE(at, std::string::npos) << head;
        EXPECT_GE(at, last);
        last = at;
    }
    // After the last file's lines and an empty line: how the job went.
    const std::string end = "\n\n3 repaired, 0 refused, 0 failed\n";
    // Guards the subtraction below: with a log shorter than the ending, the unsigned difference
    // would wrap around and substr would throw instead of giving a readable failure.
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
    EXPECT_EQ(w->m_statusBar->GetStatusText(), "3 repaired, 0 refused, 0 failed");
    // Exactly three of each: no file was skipped and none was worked on twice.
    EXPECT_EQ(CountOf(log, "Processing file: "), 3u);
    EXPECT_EQ(CountOf(log, "Total Error Count"), 3u);
    // The job's end wrote the store out and let it go.
    EXPECT_EQ(wxConfigBase::Get(false), nullptr);
}

// A long list tells at a glance how each file came out: the status names the
// file in work, each entry shows its result once done, the log ends with a
// summary, and a window that is not the active one asks for attention.
TEST_F(JobTest, EachEntryShowsItsResultAndTheJobEndsWithASummary)
{
    const std::string big = media_ + "/big.avi";
    ASSERT_TRUE(MakeLargeDamagedClip(big, 64));
    const auto small = DamagedClips({"small.avi"});
    const std::string notes = media_ + "/notes.avi";
    // 300 bytes of the letter n have no AVI header, so this entry is there to be refused.
    avitest::WriteFile(notes, avitest::Bytes(300, 'n'));
    TestWindow* w = Open();
    // With zero here, the urgency hint checked at the end does not depend on how long this job
    // happens to take.
    w->m_attentionAfterMs = 0;
    Drop(w, {big, small[0], notes});
    StartPaused(w);
    EXPECT_EQ(w->m_statusBar->GetStatusText(), "File 1 of 3: big.avi");
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    const auto entries = Entries(w);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].rfind(WithResult(big, "repaired, "), 0), 0u) << entries[0];
    EXPECT_NE(entries[0].find(" frames kept, 1 damaged stretches"), std::string::npos) << entries[0];
    EXPECT_EQ(entries[1].rfind(WithResult(small[0], "repaired, "), 0), 0u) << entries[1];
    // A refusal is compared whole, while the repaired entries are compared by their start, because
    // counts follow there.
    EXPECT_EQ(entries[2], WithResult(notes, "refused: Input file is not an AVI file!"));
    const std::string log = LogText(w);
    const std::string end = "\n\n2 repaired, 1 refused, 0 failed\n";
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
    EXPECT_EQ(w->m_statusBar->GetStatusText(), "2 repaired, 1 refused, 0 failed");
    // Whether the test window is the active one depends on the display, so the hint is expected
    // only when it is not.
    if (!w->IsActive()) {
        EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(w->GetHandle())));
    }

    // A check of the same list, whose results replace those of the repair.
    Click(w->m_btnCheck);
    // The repair wrote its outputs beside the inputs, so the listed files are still damaged and
    // the check finds both clips in need of repair: 2 + 0 + 1 + 0 makes up the three entries.
    ASSERT_TRUE(WaitForJobEnd(w));
    const auto checked = Entries(w);
    EXPECT_EQ(checked[0].rfind(WithResult(big, "needs repair, "), 0), 0u) << checked[0];
    EXPECT_EQ(checked[2], WithResult(notes, "refused: Input file is not an AVI file!"));
    EXPECT_EQ(w->m_statusBar->GetStatusText(), "2 need repair, 0 need no repair, 1 refused, 0 failed");
    EXPECT_EQ(EntryPaths(w), (std::vector<std::string>{big, small[0], notes}));
}

// The list follows the entry in work down a list longer than it shows.
TEST_F(JobTest, TheListFollowsTheEntryInWork)
{
    // Sixty tiny files, each filled with its own number. None has an AVI header, so each is
    // refused and the job gets through the list quickly.
    std::vector<std::string> files;
    for (int i = 0; i < 60; ++i) {
        files.push_back(media_ + "/junk" + std::to_string(i) + ".avi");
        avitest::WriteFile(files.back(), avitest::Bytes(64, static_cast<uint8_t>(i)));
    }
    TestWindow* w = Open();
    Drop(w, files);
    PumpFor(200);
    // If all 60 entries fitted on one page, the list would have no need to scroll and the test
    // would prove nothing. The pumping before it gives the list time to be laid out.
    ASSERT_LT(w->m_lstFiles->GetCountPerPage(), 60);
    EXPECT_EQ(w->m_lstFiles->GetTopItem(), 0);
    Click(w->m_btnCheck);
    ASSERT_TRUE(WaitForJobEnd(w));
    // Entry 59 is in view when the top index plus the page size exceeds 59. With 20 entries a
    // page, the top must be at least 40: 40 + 20 = 60.
    PumpFor(100);
    // The last entry is in view.
    EXPECT_GT(w->m_lstFiles->GetTopItem() + w->m_lstFiles->GetCountPerPage(), 59);
    EXPECT_NE(LogText(w).find("0 need repair, 0 need no repair, 60 refused, 0 failed\n"), std::string::npos);
}

// The output folder may be typed with or without a trailing slash. Either way the file lands in
// the folder and not beside the input, and the setting keeps the text exactly as typed.
TEST_F(JobTest, FixJobIntoTheChosenFolderRecordsIt)
{
    struct Case
    {
        const char* folder_suffix; // appended to the folder's path, as typed
    };
    for (const Case c : {Case{""}, Case{"/"}}) {
        // Each case has its own folder and its own clip, so the output of the first cannot make
        // the second pass.
        const std::string folder = Home() + "/out" + (c.folder_suffix[0] ? "-slash" : "");
        ::mkdir(folder.c_str(), 0700);
        const auto files = DamagedClips({std::string("in") + (c.folder_suffix[0] ? "2" : "1") + ".avi"});
        TestWindow* w = Open();
        Toggle(w->m_chkRelativeOutput, false);
        w->m_txtOutputPath->SetValue(wxString::FromUTF8(folder + c.folder_suffix));
        Drop(w, files);
        Click(w->m_btnFix);
        ASSERT_TRUE(WaitForJobEnd(w));
        ExpectIdle(w);
        EXPECT_TRUE(Exists(folder + "/Korvane." + NameOf(files[0])));
        EXPECT_FALSE(Exists(Beside(files[0])));
        EXPECT_NE(ReadText(ConfigFile()).find("PathOut=" + folder + c.folder_suffix + "\n"), std::string::npos)
            << ReadText(ConfigFile());
        CloseAllWindows();
    }
}

// With Keep Original off, the repair replaces the file itself. The output folder is set to one
// that does not exist, to show that it is not consulted in this mode.
TEST_F(JobTest, FixJobWithoutKeepingTheOriginalRepairsInPlace)
{
    const auto files = DamagedClips({"inplace.avi"});
    const avitest::Bytes before = avitest::ReadFile(files[0]);
    TestWindow* w = Open();
    Toggle(w->m_chkKeepOriginal, false);
    w->m_txtOutputPath->SetValue(wxString::FromUTF8(Home() + "/no such folder"));
    Drop(w, files);
    // Turns off the question about changing originals, so the click leads straight to the job.
    Config()->Write(Settings::kAskBeforeChangingOriginals, false);
    Click(w->m_btnFix); // no folder needed: no dialog
    ASSERT_TRUE(WaitForJobEnd(w));
    ExpectIdle(w);
    EXPECT_NE(avitest::ReadFile(files[0]), before);
    KorvaneCore probe;
    EXPECT_TRUE(probe.HasValidIndex(wxString::FromUTF8(files[0])));
    // The clip must be alone in its folder: neither a "Korvane." copy nor a temporary file may
    // stay behind.
    EXPECT_EQ(FolderListing(media_), std::vector<std::string>{"inplace.avi\n"});
}

// A check job leaves the state at 0 and the button at "Fix". Had the click on Fix been taken as a
// start or a pause, the state would have become 1 or 2.
TEST_F(JobTest, CheckJobWritesNothingAndIgnoresFix)
{
    const auto files = DamagedClips({"a.avi", "b.avi"});
    std::vector<avitest::Bytes> originals;
    for (const auto& f : files)
        originals.push_back(avitest::ReadFile(f));
    // Taken once the clips exist and before the job, so that any file the check added would make
    // the later listing differ.
    const auto listing = FolderListing(media_);
    TestWindow* w = Open();
    Drop(w, files);
    Click(w->m_btnCheck);
    EXPECT_TRUE(w->IsJobActive());
    EXPECT_EQ(w->GetJobState(), 0);
    EXPECT_EQ(w->m_btnFix->GetLabelText(), "Fix");
    // "Fix" stays clickable during a check, and the click is ignored.
    Click(w->m_btnFix);
    EXPECT_EQ(w->GetJobState(), 0);
    EXPECT_EQ(w->m_btnFix->GetLabelText(), "Fix");
    ASSERT_TRUE(WaitForJobEnd(w));
    ExpectIdle(w);
    EXPECT_EQ(FolderListing(media_), listing);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(avitest::ReadFile(files[i]), originals[i]);
    const std::string log = LogText(w);
    EXPECT_EQ(CountOf(log, "Processing file: "), 2u) << log;
    EXPECT_NE(log.find("Error detected at byte"), std::string::npos) << log;
}

TEST_F(JobTest, PauseHoldsTheFileInWorkAndResumeFinishesItWithFilesDroppedMeanwhile)
{
    const std::string big = media_ + "/big.avi";
    // Large, so that the pause lands while this file is still being worked on.
    ASSERT_TRUE(MakeLargeDamagedClip(big, 64));
    const auto small = DamagedClips({"small.avi", "late.avi"});
    TestWindow* w = Open();
    Drop(w, {big, small[0]});
    StartPaused(w);
    // Only the entry in work carries the marker.
    EXPECT_EQ(Entries(w)[1], small[0]);
    // Gives a pause that does not hold time to show itself. "Total Error Count" is logged once per
    // finished file, so its absence below means the first file has not been completed.
    PumpFor(300);
    EXPECT_TRUE(w->IsJobActive());
    EXPECT_EQ(w->GetJobState(), 2);
    EXPECT_EQ(Entries(w)[0], "-> " + big);
    EXPECT_EQ(LogText(w).find("Total Error Count"), std::string::npos);
    // A drop lands during the job and is worked on in the same job.
    Drop(w, {small[1], big});
    EXPECT_EQ(Entries(w).size(), 3u);

    Click(w->m_btnFix);
    EXPECT_EQ(w->GetJobState(), 1);
    EXPECT_EQ(w->m_btnFix->GetLabelText(), "Pause");
    ASSERT_TRUE(WaitForJobEnd(w));
    ExpectIdle(w);
    EXPECT_EQ(EntryPaths(w), (std::vector<std::string>{big, small[0], small[1]}));
    for (const auto& f : {big, small[0], small[1]})
        EXPECT_TRUE(Exists(Beside(f))) << f;
    EXPECT_EQ(LogText(w).find(kStopped), std::string::npos);
    EXPECT_EQ(CountOf(LogText(w), "Total Error Count"), 3u);
}

// Stopping from the pause must end the worker, remove the partial output and mark the files not
// yet begun as well as the one in work.
TEST_F(JobTest, StopWhilePausedEndsTheJobAndEveryRemainingFileSaysSo)
{
    const std::string big = media_ + "/big.avi";
    ASSERT_TRUE(MakeLargeDamagedClip(big, 64));
    const auto small = DamagedClips({"s1.avi", "s2.avi"});
    TestWindow* w = Open();
    Drop(w, {big, small[0], small[1]});
    StartPaused(w);
    Click(w->m_btnStop);
    // Stop returns once the worker has ended: the stopped output is gone by now.
    EXPECT_FALSE(Exists(Beside(big)));
    ASSERT_TRUE(WaitForJobEnd(w));
    ExpectIdle(w);
    const std::string log = LogText(w);
    // Three files, three messages: one for the file in work and one for each of the two that were
    // never started.
    EXPECT_EQ(CountOf(log, kStopped), 3u) << log;
    for (const auto& f : {big, small[0], small[1]})
        EXPECT_FALSE(Exists(Beside(f))) << f;
    EXPECT_EQ(Entries(w), (std::vector<std::string>{WithResult(big, "stopped"), WithResult(small[0], "stopped"),
                                                     WithResult(small[1], "stopped")}));
    EXPECT_NE(log.find("0 repaired, 0 refused, 0 failed, 3 stopped\n"), std::string::npos) << log;
}

TEST_F(JobTest, StopWhileRunningEndsAFixOrACheckJob)
{
    const std::string big = media_ + "/big.avi";
    // 256 here against 64 in the tests that pause: nothing holds this job, so the file must be
    // large enough for the job to be still running when the Stop click arrives.
    ASSERT_TRUE(MakeLargeDamagedClip(big, 256));
    const auto small = DamagedClips({"s1.avi"});
    TestWindow* w = Open();
    Drop(w, {big, small[0]});
    // Both rounds use the same window and list, so the check starts from entries that already
    // carry the results of the stopped fix.
    for (wxButton* start : {w->m_btnFix, w->m_btnCheck}) {
        Click(start);
        Click(w->m_btnStop);
        ASSERT_TRUE(WaitForJobEnd(w));
        ExpectIdle(w);
        EXPECT_NE(LogText(w).find(kStopped), std::string::npos) << start->GetLabel();
        EXPECT_FALSE(Exists(Beside(small[0])));
    }
    // The next job runs normally.
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    EXPECT_TRUE(Exists(Beside(small[0])));
    // The stopped rounds left this text in the log, so its absence also shows that their log was
    // cleared before this job wrote its own.
    EXPECT_EQ(LogText(w).find(kStopped), std::string::npos);
}

// Runs once with the job paused and once with it running, since a paused worker has to be woken
// before it can end. The running case gets the larger file, so that it is still in work when the
// window closes.
TEST_F(JobTest, ClosingDuringAJobStopsItWaitsAndSavesTheSettings)
{
    for (bool paused : {true, false}) {
        const std::string big = media_ + "/big.avi";
        ASSERT_TRUE(MakeLargeDamagedClip(big, paused ? 64 : 256));
        TestWindow* w = Open();
        Drop(w, {big});
        if (paused)
            StartPaused(w);
        else
            Click(w->m_btnFix);
        w->Close();
        // Closing returned after the worker had ended and removed its output.
        EXPECT_FALSE(Exists(Beside(big)));
        // wxWidgets destroys a closed top-level window later, from the event loop, so events have
        // to be pumped until the list of windows is empty.
        ASSERT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
        // The leading newline ties the match to the start of a line; a key that merely ends in w
        // would not count.
        EXPECT_NE(ReadText(ConfigFile()).find("\nw="), std::string::npos);
        std::remove(big.c_str());
    }
}

TEST_F(JobTest, RemovedEntriesAreNotWorkedOn)
{
    const auto files = DamagedClips({"keep1.avi", "gone.avi", "keep2.avi"});
    TestWindow* w = Open();
    Drop(w, files);
    // Index 1 is gone.avi, the middle entry, so the files on both sides of it must still be
    // repaired.
    w->m_lstFiles->SetSelection(1);
    Click(w->m_btnRemove);
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    EXPECT_TRUE(Exists(Beside(files[0])));
    EXPECT_FALSE(Exists(Beside(files[1])));
    EXPECT_TRUE(Exists(Beside(files[2])));
}

// Even with nothing to do, a fix turns the button to "Pause" and a job end brings it back, with
// the log left empty.
TEST_F(JobTest, EmptyListJobsOnlyCycleTheControls)
{
    TestWindow* w = Open();
    Click(w->m_btnFix);
    EXPECT_EQ(w->m_btnFix->GetLabelText(), "Pause");
    ASSERT_TRUE(WaitForJobEnd(w));
    ExpectIdle(w);
    Click(w->m_btnCheck);
    ASSERT_TRUE(WaitForJobEnd(w));
    ExpectIdle(w);
    EXPECT_TRUE(LogText(w).empty());
    // Old text makes the last check meaningful: a strip empties the log even when there is no file
    // to strip. Both boxes are unchecked first, since otherwise strip is refused with a message
    // box.
    w->m_txtLog->SetValue("old text");
    Toggle(w->m_chkKeepOriginal, false);
    Toggle(w->m_chkCutOutBadParts, false);
    Click(w->m_btnStrip);
    EXPECT_TRUE(LogText(w).empty());
    EXPECT_TRUE(w->m_btnStrip->IsEnabled());
}

TEST_F(JobTest, FixRefusesAMissingOutputFolder)
{
    const auto files = DamagedClips({"x.avi"});
    TestWindow* w = Open();
    Drop(w, files);
    Toggle(w->m_chkRelativeOutput, false);
    // Three ways to have no usable folder: an empty field, a path that does not exist, and a path
    // that exists but is a file.
    for (const std::string& folder : {std::string(), Home() + "/missing", files[0]}) {
        w->m_txtOutputPath->SetValue(wxString::FromUTF8(folder));
        // Stands in the log to show that a refused job leaves the log alone, where an accepted one
        // would have cleared it.
        w->m_txtLog->SetValue("kept");
        wxTEST_DIALOG(Click(w->m_btnFix), ExpectMessage(kNoPathCaption, kNoPathMessage));
        EXPECT_FALSE(w->IsJobActive());
        EXPECT_EQ(w->GetJobState(), 0);
        EXPECT_EQ(w->m_btnFix->GetLabelText(), "Fix");
        EXPECT_EQ(LogText(w), "kept");
    }
    // A refused folder must not reach the settings either.
    EXPECT_EQ(ReadText(ConfigFile()).find("PathOut="), std::string::npos);
}

TEST_F(JobTest, StripRefusesWhileAnOutputBoxIsCheckedAndElseStripsEachFile)
{
    const auto files = DamagedClips({"strip me.avi"});
    const std::string junk = media_ + "/junk.avi";
    avitest::WriteFile(junk, avitest::Bytes(100, 7));
    TestWindow* w = Open();
    Drop(w, {files[0], junk});
    struct Case
    {
        bool keep;
        bool cut;
    };
    // Either box alone is enough for a refusal. The fourth combination, both unchecked, is the one
    // accepted below.
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        // SetValue on a wxCheckBox sends no event, so the click on Strip has to go by the state of
        // the boxes at that moment.
        w->m_chkKeepOriginal->SetValue(c.keep);
        w->m_chkCutOutBadParts->SetValue(c.cut);
        w->m_txtLog->SetValue("kept");
        wxTEST_DIALOG(Click(w->m_btnStrip), ExpectMessage(kStripCaption, kStripMessage));
        EXPECT_EQ(LogText(w), "kept");
    }
    w->m_chkKeepOriginal->SetValue(false);
    w->m_chkCutOutBadParts->SetValue(false);
    Config()->Write(Settings::kAskBeforeChangingOriginals, false);
    // The log is read right after the click, without waiting for a job end: stripping has finished
    // by the time the click returns.
    Click(w->m_btnStrip);
    const std::string log = LogText(w);
    EXPECT_EQ(log.rfind("Stripping index at file: strip me.avi\n", 0), 0u) << log;
    EXPECT_NE(log.find("Index stripped successfully\n"), std::string::npos) << log;
    // The error is searched for from this position on, so that it belongs to junk.avi and not to
    // the file before it.
    const size_t junk_at = log.find("Stripping index at file: junk.avi\n");
    ASSERT_NE(junk_at, std::string::npos) << log;
    EXPECT_NE(log.find("Error occurred while stripping index\n", junk_at), std::string::npos) << log;
    KorvaneCore probe;
    EXPECT_FALSE(probe.HasValidIndex(wxString::FromUTF8(files[0])));
    // Unlike a fix or a check, a strip adds no result to the entries.
    EXPECT_EQ(Entries(w), (std::vector<std::string>{files[0], junk}));
    EXPECT_TRUE(w->m_btnStrip->IsEnabled());
    EXPECT_FALSE(w->m_btnStop->IsEnabled());
}

TEST_F(JobTest, AboutWorksWhileAJobRuns)
{
    const std::string big = media_ + "/big.avi";
    ASSERT_TRUE(MakeLargeDamagedClip(big, 64));
    TestWindow* w = Open();
    Drop(w, {big});
    // The job is held in its first file while the About button is used, so it cannot end early;
    // the next click on Fix resumes it.
    StartPaused(w);
    Click(w->m_btnAbout);
    Pump();
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    EXPECT_TRUE(Exists(Beside(big)));
}

// A file whose header is lost, with frames that do not say their picture size
// (FFV1), and a reference: another recording made with the same settings.
TEST_F(JobTest, AFileWhoseHeaderIsLostIsRepairedWithTheReferenceChosenInTheWindow)
{
    const std::string clean = media_ + "/clean.avi";
    const std::string reference = media_ + "/reference.avi";
    // Records 25 frames a second, so 100 frames for the clip and 50 for the reference. Size, rate
    // and codec are the same and only the picture differs. The ulimit keeps a runaway ffmpeg from
    // filling the disk.
    const auto record = [](const std::string& path, const char* source, int seconds) {
        return media::Run("ulimit -f 200000; ffmpeg -v error -y -f lavfi -i " + std::string(source) +
                          "=size=320x240:rate=25 -t " + std::to_string(seconds) + " -c:v ffv1 " +
                          media::Quote(path)) == 0;
    };
    if (!record(clean, "testsrc", 4) || !record(reference, "testsrc2", 2))
        GTEST_SKIP() << "ffmpeg cannot make FFV1";
    avitest::Bytes bytes = avitest::ReadFile(clean);
    // At least as much again must be left once the first 65536 bytes are zeroed, or there would be
    // too little to repair.
    ASSERT_GT(bytes.size(), 65536u * 2);
    std::fill(bytes.begin(), bytes.begin() + 65536, 0);
    const std::string lost = media_ + "/lost.avi";
    avitest::WriteFile(lost, bytes);
    // Counts the frames that lie wholly behind the zeroed part. A packet starting at byte 65000
    // has lost its beginning and is left out; one starting at 65536 is whole.
    size_t intact = 0;
    for (const media::Packet& p : media::Probe(clean))
        intact += p.pos >= 65536 && p.size > 0 ? 1 : 0;
    ASSERT_GT(intact, 0u);

    // Without a reference: refused with the hint, nothing written.
    TestWindow* w = Open();
    EXPECT_TRUE(w->m_txtReference->GetValue().empty()) << "empty by default";
    EXPECT_TRUE(w->m_txtReference->IsEnabled());
    EXPECT_TRUE(w->m_btnReference->IsEnabled());
    Drop(w, {lost});
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    std::string log = LogText(w);
    // The hint names the window's field, not the command line's option.
    EXPECT_NE(log.find("the frames do not say their frame size; repair with a reference: choose one in the "
                       "\"Reference file\" field\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("-r FILE"), std::string::npos) << log;
    EXPECT_EQ(Entries(w)[0].find(WithResult(lost, "refused: ")), 0u) << Entries(w)[0];
    EXPECT_FALSE(Exists(Beside(lost)));
    EXPECT_EQ(avitest::ReadFile(lost), bytes);
    // A check says the header is lost and asks for a reference too.
    Click(w->m_btnCheck);
    ASSERT_TRUE(WaitForJobEnd(w));
    log = LogText(w);
    EXPECT_NE(log.find("Error: The file's header is lost.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("repair with a reference: choose one in the \"Reference file\" field\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("-r FILE"), std::string::npos) << log;

    // Dropped on the field, the reference is taken: a folder and a missing file are passed over.
    auto* target = dynamic_cast<wxFileDropTarget*>(w->m_txtReference->GetDropTarget());
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(target, static_cast<wxFileDropTarget*>(w->GetReferenceDropTarget()));
    // The unusable names stay in the list for the second drop, so the target has to step over them
    // to reach the good file, not merely look at the first name.
    wxArrayString names;
    names.Add(wxString::FromUTF8(media_));
    names.Add(wxString::FromUTF8(media_ + "/missing.avi"));
    EXPECT_FALSE(target->OnDropFiles(5, 5, names));
    EXPECT_TRUE(w->m_txtReference->GetValue().empty());
    names.Add(wxString::FromUTF8(reference));
    EXPECT_TRUE(target->OnDropFiles(5, 5, names));
    EXPECT_EQ(w->m_txtReference->GetValue(), wxString::FromUTF8(reference));
    EXPECT_EQ(Entries(w).size(), 1u) << "a reference does not join the list";
    // Read while the window is still open: the drop itself saves the setting, not the closing.
    EXPECT_NE(ReadText(ConfigFile()).find("PathReference=" + reference + "\n"), std::string::npos)
        << ReadText(ConfigFile());

    // It lasts into the next start, and the repair there uses it.
    CloseAllWindows();
    // Set hands back the previous configuration object, which the caller must delete. With it
    // gone, the next window has to read the setting from the file rather than from memory.
    delete wxConfigBase::Set(nullptr);
    w = Open();
    EXPECT_EQ(w->m_txtReference->GetValue(), wxString::FromUTF8(reference));
    Drop(w, {lost});
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    log = LogText(w);
    EXPECT_NE(log.find("The file's header is lost; the header list of the reference reference.avi is used.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Entries(w)[0].find(WithResult(lost, "repaired, ")), 0u) << Entries(w)[0];
    size_t kept = 0;
    for (const media::Packet& p : media::Probe(Beside(lost)))
        kept += p.size > 0 ? 1 : 0;
    // Equality works both ways: no intact frame was lost, and no damaged remnant was passed off as
    // a frame.
    EXPECT_EQ(kept, intact);
    // ffmpeg puts "[avi @" before messages from its AVI reader, so this looks for complaints about
    // the container and not about the decoding of the frames.
    EXPECT_EQ(media::DecodeErrors(Beside(lost)).find("[avi @"), std::string::npos);
    EXPECT_EQ(avitest::ReadFile(lost), bytes) << "the original is only read";

    // A reference that went missing stops the job before it starts; emptied, none is used.
    w->m_txtReference->ChangeValue(wxString::FromUTF8(media_ + "/gone.avi"));
    wxTEST_DIALOG(Click(w->m_btnCheck),
                  ExpectMessage("Reference File Not Found!",
                                "The reference file does not exist.\nPlease choose another one, or empty the field."));
    EXPECT_FALSE(w->IsJobActive());
    w->m_txtReference->ChangeValue(wxString());
    CloseAllWindows();
    // Deleting the configuration writes out what is pending, so the file can be read next. It must
    // hold the key with an empty value in place of the earlier path.
    delete wxConfigBase::Set(nullptr);
    EXPECT_NE(ReadText(ConfigFile()).find("PathReference=\n"), std::string::npos) << ReadText(ConfigFile());
}

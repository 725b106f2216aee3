// Start-up and end of the main window: single instance, title and icon,
// restored settings and geometry, the daily update check, preferences.
#include "test_window_support.h"

#include <signal.h>

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>

#include <wx/sizer.h>
#include <wx/testing.h>

#include <wx/timer.h>
#include <wx/weakref.h>

#include "PreferencesDialog.h"
#include "UpdateDialog_Gui.h"
#include "VersionChecker.h"
#include "test_language_support.h"
#include "test_update_server.h"

namespace {

// Answers the dialog at once with OK and touches none of its controls, so a test decides what the
// preferences "chose" by writing to the configuration before the click.
class ExpectPreferences : public wxExpectModalBase<PreferencesDialog, ExpectPreferences>
{
protected:
    int OnInvoked(PreferencesDialog*) const override { return wxID_OK; }
    wxString GetDefaultDescription() const override { return "the preferences dialog"; }
};

// Wall-clock time in whole seconds since the epoch, as a double to match how the tests read and
// write the stored check time.
double Now()
{
    return static_cast<double>(wxDateTime::Now().GetTicks());
}

} // namespace

// Fixture of all start-up tests here. The update host is read from the configuration, so a test
// has to have its server running and the host written before it opens a window.
class StartupTest : public WindowTest
{
protected:
    // A version file saying there is nothing newer; records who asked.
    void ServeVersionFile()
    {
        server_ = std::make_unique<langtest::VersionServer>(
            std::map<std::string, langtest::Response>{{"/version.php", {200, "0.34"}}});
        // A fatal assertion needs a function returning void, which is why the helper hands nothing
        // back and keeps the server in the fixture.
        ASSERT_TRUE(server_->running());
        Config()->Write(Settings::kUpdateHost, wxString::FromUTF8(server_->Host()));
        Config()->Flush();
    }

    size_t VersionRequests() const
    {
        size_t n = 0;
        // The comparison yields 0 or 1, so other paths add nothing to the sum.
        for (const auto& r : server_->Requests())
            n += r == "/version.php";
        return n;
    }

    // Owned by the fixture so that it goes on answering until the test body is over, background
    // checks included.
    std::unique_ptr<langtest::VersionServer> server_;
};

TEST_F(StartupTest, FirstStartTakesTheDefaultsAndChecksForUpdates)
{
    ServeVersionFile();
    const double before = Now();
    TestWindow* w = Open();
    EXPECT_EQ(w->GetTitle(), "Korvane v0.34");
    EXPECT_TRUE(w->GetIcon().IsOk());
    EXPECT_EQ(w->GetIcon().GetWidth(), 32);
    EXPECT_EQ(w->GetIcon().GetHeight(), 32);
    EXPECT_EQ(w->GetPosition(), wxPoint(100, 100));
    // 600 by 320, unless the controls need more.
    wxSize expected(600, 320);
    // Raises each dimension on its own: a minimum of 640 by 300 would make the expected size 640
    // by 320.
    expected.IncTo(w->GetSizer()->GetMinSize());
    EXPECT_EQ(w->GetClientSize(), expected);
    EXPECT_TRUE(w->m_chkRelativeOutput->GetValue());
    EXPECT_FALSE(w->m_txtOutputPath->IsEnabled());
    EXPECT_TRUE(w->m_txtOutputPath->GetValue().empty());

    // The check runs behind the window; its answer comes within the deadline.
    EXPECT_TRUE(PumpUntil([] { return VersionChecksUnderWay() == 0; }, kVersionCheckSeconds + 5));
    // Counted only after no check is under way, so a late or repeated request cannot slip past the
    // comparison.
    EXPECT_EQ(VersionRequests(), 1u);
    bool update_check = false;
    EXPECT_TRUE(Config()->Read(Settings::kUpdateCheck, &update_check));
    EXPECT_TRUE(update_check);
    double checked_at = 0;
    // With six digits a time near 1.7e9 is stored in steps of 10000 seconds: 1712345678 becomes
    // 1.71235e+09, which is 4322 seconds off. The tolerance of 1e4 covers the largest rounding
    // error of 5000.
    EXPECT_TRUE(Config()->Read(Settings::kLastUpdateCheckTime, &checked_at));
    // The store keeps six significant digits of the time.
    EXPECT_NEAR(checked_at, before, 1e4);
}

TEST_F(StartupTest, TheUpdateCheckRunsOnlyWhenTheLastIsADayOld)
{
    ServeVersionFile();
    struct Case
    {
        double age_seconds;
        bool enabled;
        bool expect_check;
    };
    // An hour old means no check, about 30.6 hours means a check, and ten days with checks
    // switched off means none. Rounding shifts a stored time by at most 5000 seconds, which cannot
    // carry either of the first two across the one-day limit.
    const Case cases[] = {
        {3600, true, false},
        {25 * 3600 + 2e4, true, true}, // beyond the rounding of the stored time
        {10 * 86400, false, false},
    };
    // A running total, since one server serves all the cases: it stands at 0, 1 and 1 after them.
    size_t expected_requests = 0;
    for (const auto& c : cases) {
        const double stored = Now() - c.age_seconds;
        Config()->Write(Settings::kUpdateCheck, c.enabled);
        Config()->Write(Settings::kLastUpdateCheckTime, stored);
        Open();
        EXPECT_TRUE(PumpUntil([] { return VersionChecksUnderWay() == 0; }, kVersionCheckSeconds + 5));
        expected_requests += c.expect_check;
        EXPECT_EQ(VersionRequests(), expected_requests) << c.age_seconds;
        double after = 0;
        Config()->Read(Settings::kLastUpdateCheckTime, &after);
        // A check that ran stores the present time, about 110000 seconds after the old one and so
        // well clear of rounding. Without a check the old value has to stay, within rounding.
        if (c.expect_check)
            EXPECT_GT(after, stored + 1e4);
        else
            EXPECT_NEAR(after, stored, 1e4);
        CloseAllWindows();
    }
}

TEST_F(StartupTest, SettingsAndGeometryComeBackAtTheNextStart)
{
    // The blank in the name shows that a path with spaces survives being stored and read back.
    const std::string folder = Home() + "/my out";
    Config()->Write(Settings::kX, 140L);
    Config()->Write(Settings::kY, 90L);
    Config()->Write(Settings::kW, 900L);
    Config()->Write(Settings::kH, 500L);
    Config()->Write(Settings::kPathOut, wxString::FromUTF8(folder));
    Config()->Write(Settings::kPathOutRelativeEnable, false);
    TestWindow* w = Open();
    EXPECT_EQ(w->GetPosition(), wxPoint(140, 90));
    EXPECT_EQ(w->GetClientSize(), wxSize(900, 500));
    EXPECT_EQ(w->m_txtOutputPath->GetValue(), wxString::FromUTF8(folder)); // shown although missing
    EXPECT_FALSE(w->m_chkRelativeOutput->GetValue());
    EXPECT_TRUE(w->m_txtOutputPath->IsEnabled());
    EXPECT_TRUE(w->m_btnOutputPath->IsEnabled());

    // Changed in this run, written at its end.
    w->Move(220, 160);
    w->SetClientSize(950, 560);
    w->m_txtOutputPath->SetValue("/elsewhere");
    Toggle(w->m_chkRelativeOutput, true);
    Pump();
    w->Close();
    // Close only starts the end of the window; the file is read once the window has left the list,
    // when its settings have been written.
    ASSERT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
    const std::string text = ReadText(ConfigFile());
    // The line break put in front of each entry, with the one at its end, forces a whole-line
    // match: "x=220" is not found inside "max=220" or "x=2200".
    for (const char* line : {"x=220\n", "y=160\n", "w=950\n", "h=560\n", "PathOut=/elsewhere\n",
                             "PathOutRelativeEnable=1\n"})
        EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line << " in\n" << text;

    // Set returns the previous configuration object and leaves its deletion to the caller. With it
    // gone, the second start cannot take its values from the object the first one used.
    delete wxConfigBase::Set(nullptr);
    w = Open();
    EXPECT_EQ(w->GetPosition(), wxPoint(220, 160));
    EXPECT_EQ(w->GetClientSize(), wxSize(950, 560));
    EXPECT_EQ(w->m_txtOutputPath->GetValue(), "/elsewhere");
    EXPECT_TRUE(w->m_chkRelativeOutput->GetValue());
    EXPECT_FALSE(w->m_txtOutputPath->IsEnabled());
}

// A second start brings the running window forward instead of an error, and
// writes nothing; the lock and its socket live in the session's runtime folder.
TEST_F(StartupTest, ASecondStartRaisesTheRunningWindowAndWritesNothing)
{
    // The first instance is the program itself, for the same user and HOME.
    const std::string runtime = Home() + "/run";
    const std::string lock = runtime + "/Korvane-" + wxGetUserId().utf8_string();
    pid_t first = -1;
    char* const argv[] = {const_cast<char*>(KORVANE_BINARY), nullptr};
    ASSERT_EQ(posix_spawn(&first, KORVANE_BINARY, nullptr, nullptr, argv, environ), 0);
    // Locked, listening, and its start-up settings written.
    const bool locked = PumpUntil(
        [&] {
            return Exists(lock) && Exists(lock + ".socket") &&
                   ReadText(ConfigFile()).find("LastUpdateCheckTime=") != std::string::npos;
        },
        60);
    const std::string before = ReadText(ConfigFile());

    auto* second = new TestWindow(wxGetApp().GetLocale(), nullptr, 1);
    EXPECT_TRUE(locked);
    EXPECT_FALSE(LogHas("Another program instance is already running"));
    EXPECT_TRUE(wxPendingDelete.Member(second));
    Pump();
    EXPECT_TRUE(wxTopLevelWindows.empty());
    Config()->Flush();
    EXPECT_EQ(ReadText(ConfigFile()), before);
    // Nothing in the home folder: no file chooser shows the lock.
    std::string listing;
    media::Run("ls -A " + media::Quote(Home()), &listing);
    EXPECT_EQ(listing.find("Korvane-"), std::string::npos) << listing;

    // Once the first has gone, a window starts normally.
    ::kill(first, SIGTERM);
    int status = 0;
    ::waitpid(first, &status, 0);
    log_->messages.clear();
    Open();
    EXPECT_FALSE(LogHas("Another program instance"));
    EXPECT_EQ(wxTopLevelWindows.size(), 1u);
}

// "korvane --add FILE..." while a window runs: the running window takes the
// files into its list, and the new start ends at once with 0.
TEST_F(StartupTest, AddHandsTheFilesToTheRunningWindow)
{
    const std::string a = Home() + "/first clip.avi";
    const std::string b = Home() + "/second.avi";
    avitest::WriteFile(a, avitest::Bytes(100, 1));
    avitest::WriteFile(b, avitest::Bytes(100, 2));
    TestWindow* w = Open();
    Drop(w, {a});
    // Started in the home folder, naming one file relative to it.
    const std::string done = Home() + "/status";
    const std::string command = "cd " + media::Quote(Home()) + " && (" + media::Quote(KORVANE_BINARY) +
                                " --add " + media::Quote(b) + " 'first clip.avi' missing.avi >/dev/null 2>&1; echo $? >" +
                                media::Quote(done + ".part") + "; mv " + media::Quote(done + ".part") + " " +
                                media::Quote(done) + ") >/dev/null 2>&1 &";
    ASSERT_EQ(media::Run(command), 0);
    EXPECT_TRUE(PumpUntil([&] { return Exists(done); }, 60));
    EXPECT_EQ(ReadText(done), "0\n");
    Pump();
    EXPECT_EQ(EntryPaths(w), (std::vector<std::string>{a, b}));
    EXPECT_EQ(wxTopLevelWindows.size(), 1u);
    // The socket goes with the window, quietly.
    const std::string socket = Home() + "/run/Korvane-" + wxGetUserId().utf8_string() + ".socket";
    EXPECT_TRUE(Exists(socket));
    CloseAllWindows();
    EXPECT_FALSE(Exists(socket));
    EXPECT_TRUE(log_->messages.empty()) << log_->messages.front();
}

// With no window running, the files of --add are in the new window's list.
TEST_F(StartupTest, AddOpensTheWindowWithTheFiles)
{
    const std::string a = Home() + "/clip.avi";
    avitest::WriteFile(a, avitest::Bytes(100, 1));
    wxArrayString files;
    files.Add(wxString::FromUTF8(a));
    files.Add(wxString::FromUTF8(Home() + "/missing.avi"));
    ASSERT_TRUE(wxGetApp().CreateMainFrame(files));
    Pump();
    ASSERT_EQ(wxTopLevelWindows.size(), 1u);
    wxListBox* list = nullptr;
    for (wxWindow* child : wxTopLevelWindows.front()->GetChildren())
        if (auto* l = dynamic_cast<wxListBox*>(child))
            list = l;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(EntryPath(list, 0).utf8_string(), a);
}

TEST_F(StartupTest, PreferencesReplaceTheWindowOnlyForAnotherLanguage)
{
    TestWindow* w = Open();
    const std::string kept = Home() + "/kept.avi";
    avitest::WriteFile(kept, avitest::Bytes(16, 0));
    Drop(w, {kept});
    const int current = wxGetApp().GetLocale()->GetLanguage();
    // No language stored, or the one in use: the window stays.
    Config()->DeleteEntry(Settings::kLanguage);
    wxTEST_DIALOG(Click(w->m_btnPreferences), ExpectPreferences());
    Config()->Write(Settings::kLanguage, static_cast<long>(current));
    wxTEST_DIALOG(Click(w->m_btnPreferences), ExpectPreferences());
    Pump();
    ASSERT_EQ(wxTopLevelWindows.size(), 1u);
    EXPECT_EQ(wxTopLevelWindows.front(), w);

    // Another language: a new window in place of this one, at the stored place.
    Config()->Write(Settings::kX, 130L);
    Config()->Write(Settings::kY, 110L);
    const int other = current == wxLANGUAGE_ENGLISH_US ? wxLANGUAGE_GERMAN : wxLANGUAGE_ENGLISH_US;
    Config()->Write(Settings::kLanguage, static_cast<long>(other));
    wxTEST_DIALOG(Click(w->m_btnPreferences), ExpectPreferences());
    Pump();
    ASSERT_EQ(wxTopLevelWindows.size(), 1u);
    wxWindow* replacement = wxTopLevelWindows.front();
    EXPECT_NE(replacement, w);
    EXPECT_NE(dynamic_cast<Korvane*>(replacement), nullptr);
    EXPECT_EQ(replacement->GetPosition(), wxPoint(130, 110));
    EXPECT_FALSE(LogHas("Another program instance"));
    // The list comes along.
    wxListBox* list = nullptr;
    for (wxWindow* child : replacement->GetChildren())
        if (auto* l = dynamic_cast<wxListBox*>(child))
            list = l;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(EntryPath(list, 0).utf8_string(), kept);
}

namespace {

// Ends the test process when a step hangs, so that a blocked main thread fails
// the test at once instead of at the suite's time-out.
class Watchdog
{
public:
    explicit Watchdog(int seconds)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate is tested before sleeping and after each wake-up, so a stop that
              // came before the wait began, or a spurious wake-up, is handled. The result is false
              // only when the time ran out with done_ still unset.
              if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "hung for %d s\n", seconds);
                  // Leaves without running destructors or exit handlers, which could themselves
                  // block on the stuck main thread.
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            // Set under the mutex so that the change cannot fall between the thread's test of
            // done_ and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        // Destroying a std::thread that is still joinable terminates the program, and the thread
        // uses the members above until it ends.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Has to stay the last member: members are built in declaration order, and the thread uses the
    // mutex, the condition variable and done_ as soon as it starts.
    std::thread thread_;
};

// Uses the steady clock, so a change of the system time cannot distort a measured interval.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

TEST_F(StartupTest, AMisbehavingUpdateSiteNeverHoldsTheWindowBack)
{
    // Breaks off in the middle of a header name, so the client never gets a complete response
    // head.
    const std::string status_line = "HTTP/1.0 200 OK\r\nContent-Le";
    langtest::Response partial, silent, trickle;
    partial.raw = status_line;
    silent.silent = true;
    trickle.body = "0.35";
    trickle.trickle = true;
    server_ = std::make_unique<langtest::VersionServer>(std::map<std::string, langtest::Response>{
        {"/partial/version.php", partial}, {"/silent/version.php", silent}, {"/trickle/version.php", trickle}});
    ASSERT_TRUE(server_->running());
    langtest::ModalRecorder notices;
    // One limit for all three rounds together, not for each.
    Watchdog watchdog(60);

    for (const char* name : {"partial", "silent", "trickle"}) {
        Config()->Write(Settings::kUpdateHost, wxString::FromUTF8(server_->Host() + "/" + name));
        // With no stored time the check is due again; otherwise the time written in the previous
        // round would suppress it.
        Config()->DeleteEntry(Settings::kLastUpdateCheckTime);
        Config()->Flush();
        const auto start = std::chrono::steady_clock::now();
        TestWindow* w = Open();
        EXPECT_LT(Seconds(start), 2.0) << name;
        EXPECT_TRUE(w->IsShownOnScreen()) << name;
        // Written before the site was asked, and out on disk already.
        EXPECT_NE(ReadText(ConfigFile()).find("LastUpdateCheckTime="), std::string::npos) << name;

        // The window answers while the site keeps it waiting.
        EXPECT_TRUE(PumpUntil([&] { return server_->Requests().size() > 0 &&
                                           server_->Requests().back() == "/" + std::string(name) + "/version.php"; },
                              5))
            << name;
        bool called = false;
        const auto asked = std::chrono::steady_clock::now();
        // Queued for the event loop, so it runs only if the main thread is free. A network call
        // blocking that thread would delay it past the half second allowed below.
        w->CallAfter([&called] { called = true; });
        EXPECT_TRUE(PumpUntil([&] { return called; }, 5)) << name;
        EXPECT_LT(Seconds(asked), 0.5) << name;
        // The configuration file serves as a file known to exist, since its contents were checked
        // above.
        Drop(w, {ConfigFile()});
        EXPECT_EQ(w->m_lstFiles->GetCount(), 1u) << name;
        if (std::string(name) != "partial") { // that one ends as soon as the site closes
            // Shows that the drop and the queued call were handled during the check, not after it.
            EXPECT_EQ(VersionChecksUnderWay(), 1) << name;
        }

        // One overall deadline ends the check, silently.
        EXPECT_TRUE(PumpUntil([] { return VersionChecksUnderWay() == 0; }, kVersionCheckSeconds + 3)) << name;
        // Measured from before the window was opened, so the steps above count towards the limit
        // as well.
        EXPECT_LT(Seconds(start), kVersionCheckSeconds + 3.0) << name;
        EXPECT_TRUE(notices.titles.empty()) << name;
        CloseAllWindows();
    }
}

TEST_F(StartupTest, AWindowClosedWhileItsCheckIsUnderWayLeavesTheAnswerToNoOne)
{
    server_ = std::make_unique<langtest::VersionServer>(
        std::map<std::string, langtest::Response>{{"/version.php", {200, "0.35"}}});
    ASSERT_TRUE(server_->running());
    Config()->Write(Settings::kUpdateHost, wxString::FromUTF8(server_->Host()));
    Config()->Flush();
    langtest::ModalRecorder notices;
    TestWindow* w = Open();
    // Destroyed at once, without waiting for the check that its opening started.
    w->Destroy();
    ASSERT_TRUE(PumpUntil([] { return VersionChecksUnderWay() == 0; }, kVersionCheckSeconds + 5));
    Pump();
    // With no window left the notice stands alone.
    EXPECT_EQ(notices.titles, std::vector<wxString>{"New Korvane Version!"});
}

TEST_F(StartupTest, TheStartUpNoticeFitsIsCentredAndReturnClosesItWithoutTurningChecksOff)
{
    server_ = std::make_unique<langtest::VersionServer>(
        std::map<std::string, langtest::Response>{{"/version.php", {200, "0.35"}}});
    ASSERT_TRUE(server_->running());
    Config()->Write(Settings::kUpdateHost, wxString::FromUTF8(server_->Host()));
    Config()->Write(Settings::kUpdateCheck, true);
    Config()->Flush();
    Watchdog watchdog(60);

    // Several defaults are the opposite of what is expected at the end, such as focus_on_box and
    // box_ticked being true, so a notice that was never examined cannot pass.
    struct Seen
    {
        int shown = 0;
        std::vector<std::string> outside;
        bool label_whole = false;
        bool focus_on_box = true;
        bool close_is_default = false;
        wxPoint centre, parent_centre;
        bool ended_by_test = false;
        bool box_ticked = true;
        bool has_parent = false;
    } seen;
    // Watches the notice from a timer of the test, so that it runs inside the
    // notice's own modal loop and never touches the notice once it is gone.
    wxWeakRef<wxDialog> shown;
    // A plain pointer, valid only while the weak reference above is set; the timer therefore tests
    // that reference before each use.
    UpdateDialog_Gui* notice = nullptr;
    // 0 while waiting to examine the notice, 1 once Return has been sent.
    int phase = 0;
    std::chrono::steady_clock::time_point opened, pressed;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (phase == 0) {
            // Let it come up on the screen and take its size first.
            if (!shown || !notice->IsShownOnScreen() || Seconds(opened) < 0.5)
                return;
            // Child rectangles are relative to the client area of their parent, so the area to
            // compare with starts at (0, 0).
            const wxRect client(wxPoint(0, 0), notice->GetClientSize());
            for (wxWindow* child : notice->GetChildren())
                if (child->IsShown() && !client.Contains(child->GetRect()))
                    seen.outside.push_back(wxString(child->GetClassInfo()->GetClassName()).utf8_string() + " " +
                                           child->GetLabel().utf8_string());
            // A label narrower than its best size would have its text cut off.
            seen.label_whole = notice->m_lblMessage->GetSize().x >= notice->m_lblMessage->GetBestSize().x &&
                               notice->m_lblMessage->GetLabelText() == "New Korvane version 0.35 is available!";
            seen.focus_on_box = wxWindow::FindFocus() == notice->m_chkDoNotShow;
            seen.close_is_default = notice->GetDefaultItem() == notice->m_btnClose;
            // Screen coordinates for both windows make the centres comparable: a notice at (200,
            // 100) sized 400 by 200 has its centre at (400, 200).
            seen.centre = notice->GetScreenRect().GetPosition() + notice->GetSize() / 2;
            wxWindow* parent = notice->GetParent();
            seen.has_parent = parent != nullptr;
            if (parent != nullptr)
                seen.parent_centre = parent->GetScreenRect().GetPosition() + parent->GetSize() / 2;
            // The user presses Return, as to dismiss a message.
            langtest::PressKey(notice, GDK_KEY_Return);
            pressed = std::chrono::steady_clock::now();
            phase = 1;
            return;
        }
        if (!shown || !notice->IsModal()) {
            watch.Stop();
            return;
        }
        // Read on every tick while the notice still exists, because it can no longer be asked once
        // closed; the last value read is the one judged.
        seen.box_ticked = notice->m_chkDoNotShow->GetValue();
        if (Seconds(pressed) > 3) {
            // Return did not close it: the test ends the notice itself.
            watch.Stop();
            seen.ended_by_test = true;
            // Ends the modal loop, which would otherwise hold the test until the watchdog kills
            // the process.
            notice->EndModal(wxID_ABORT);
        }
    });
    langtest::ModalRecorder hook([&](wxDialog* dialog) {
        auto* update = dynamic_cast<UpdateDialog_Gui*>(dialog);
        if (update == nullptr)
            return static_cast<int>(wxID_CANCEL);
        ++seen.shown;
        shown = dialog;
        notice = update;
        // From here on the box counts as unticked unless a tick of the timer finds otherwise,
        // which also covers a notice closed before the next tick.
        seen.box_ticked = false;
        opened = std::chrono::steady_clock::now();
        // Started before the modal loop begins; that loop then delivers the ticks every 20 ms.
        watch.Start(20);
        return static_cast<int>(wxID_NONE); // shown for real
    });
    Open();
    ASSERT_TRUE(PumpUntil([] { return VersionChecksUnderWay() == 0; }, kVersionCheckSeconds + 20));
    Pump();
    ASSERT_EQ(seen.shown, 1);
    // The streamed part is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(seen.outside.empty()) << seen.outside.front();
    EXPECT_TRUE(seen.label_whole);
    EXPECT_FALSE(seen.focus_on_box);
    EXPECT_TRUE(seen.close_is_default);
    EXPECT_TRUE(seen.has_parent);
    // Halving an odd size drops half a pixel, so the centres are allowed to differ slightly.
    EXPECT_LE(std::abs(seen.centre.x - seen.parent_centre.x), 2);
    EXPECT_LE(std::abs(seen.centre.y - seen.parent_centre.y), 2);
    EXPECT_EQ(phase, 1); // Return was pressed
    EXPECT_FALSE(seen.ended_by_test);
    EXPECT_FALSE(seen.box_ticked);
    // Starts as false, so the last check passes only if a true value was really read from the
    // settings.
    bool update_check = false;
    EXPECT_TRUE(Config()->Read(Settings::kUpdateCheck, &update_check));
    EXPECT_TRUE(update_check);
}

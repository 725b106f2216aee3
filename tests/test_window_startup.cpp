// Start-up and end of the main window: single instance, title and icon,
// restored settings and geometry, the daily update check, preferences.
#include "test_window_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <wx/sizer.h>
#include <wx/testing.h>

#include "PreferencesDialog.h"
#include "test_update_server.h"

namespace {

class ExpectPreferences : public wxExpectModalBase<PreferencesDialog, ExpectPreferences>
{
protected:
    int OnInvoked(PreferencesDialog*) const override { return wxID_OK; }
    wxString GetDefaultDescription() const override { return "the preferences dialog"; }
};

double Now()
{
    return static_cast<double>(wxDateTime::Now().GetTicks());
}

} // namespace

class StartupTest : public WindowTest
{
protected:
    // A version file saying there is nothing newer; records who asked.
    void ServeVersionFile()
    {
        server_ = std::make_unique<langtest::VersionServer>(
            std::map<std::string, langtest::Response>{{"/version.php", {200, "0.34"}}});
        ASSERT_TRUE(server_->running());
        Config()->Write(Settings::kUpdateHost, wxString::FromUTF8(server_->Host()));
        Config()->Flush();
    }

    size_t VersionRequests() const
    {
        size_t n = 0;
        for (const auto& r : server_->Requests())
            n += r == "/version.php";
        return n;
    }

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
    expected.IncTo(w->GetSizer()->GetMinSize());
    EXPECT_EQ(w->GetClientSize(), expected);
    EXPECT_TRUE(w->m_chkRelativeOutput->GetValue());
    EXPECT_FALSE(w->m_txtOutputPath->IsEnabled());
    EXPECT_TRUE(w->m_txtOutputPath->GetValue().empty());

    EXPECT_EQ(VersionRequests(), 1u);
    bool update_check = false;
    EXPECT_TRUE(Config()->Read(Settings::kUpdateCheck, &update_check));
    EXPECT_TRUE(update_check);
    double checked_at = 0;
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
    const Case cases[] = {
        {3600, true, false},
        {25 * 3600 + 2e4, true, true}, // beyond the rounding of the stored time
        {10 * 86400, false, false},
    };
    size_t expected_requests = 0;
    for (const auto& c : cases) {
        const double stored = Now() - c.age_seconds;
        Config()->Write(Settings::kUpdateCheck, c.enabled);
        Config()->Write(Settings::kLastUpdateCheckTime, stored);
        Open();
        expected_requests += c.expect_check;
        EXPECT_EQ(VersionRequests(), expected_requests) << c.age_seconds;
        double after = 0;
        Config()->Read(Settings::kLastUpdateCheckTime, &after);
        if (c.expect_check)
            EXPECT_GT(after, stored + 1e4);
        else
            EXPECT_NEAR(after, stored, 1e4);
        CloseAllWindows();
    }
}

TEST_F(StartupTest, SettingsAndGeometryComeBackAtTheNextStart)
{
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
    ASSERT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
    const std::string text = ReadText(ConfigFile());
    for (const char* line : {"x=220\n", "y=160\n", "w=950\n", "h=560\n", "PathOut=/elsewhere\n",
                             "PathOutRelativeEnable=1\n"})
        EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line << " in\n" << text;

    delete wxConfigBase::Set(nullptr);
    w = Open();
    EXPECT_EQ(w->GetPosition(), wxPoint(220, 160));
    EXPECT_EQ(w->GetClientSize(), wxSize(950, 560));
    EXPECT_EQ(w->m_txtOutputPath->GetValue(), "/elsewhere");
    EXPECT_TRUE(w->m_chkRelativeOutput->GetValue());
    EXPECT_FALSE(w->m_txtOutputPath->IsEnabled());
}

TEST_F(StartupTest, ASecondInstanceIsRefusedAndWritesNothing)
{
    // The first instance is the program itself, for the same user and HOME.
    const std::string lock = Home() + "/Korvane-" + wxGetUserId().utf8_string();
    pid_t first = -1;
    char* const argv[] = {const_cast<char*>(KORVANE_BINARY), nullptr};
    ASSERT_EQ(posix_spawn(&first, KORVANE_BINARY, nullptr, nullptr, argv, environ), 0);
    const bool locked = PumpUntil([&] { return Exists(lock); }, 60);
    const std::string before = ReadText(ConfigFile());

    auto* second = new TestWindow(wxGetApp().GetLocale(), nullptr, 1);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(LogHas("Another program instance is already running, aborting."));
    EXPECT_TRUE(wxPendingDelete.Member(second));
    Pump();
    EXPECT_TRUE(wxTopLevelWindows.empty());
    Config()->Flush();
    EXPECT_EQ(ReadText(ConfigFile()), before);

    // Once the first has gone, a window starts normally.
    ::kill(first, SIGTERM);
    int status = 0;
    ::waitpid(first, &status, 0);
    log_->messages.clear();
    Open();
    EXPECT_FALSE(LogHas("Another program instance"));
    EXPECT_EQ(wxTopLevelWindows.size(), 1u);
}

TEST_F(StartupTest, PreferencesReplaceTheWindowOnlyForAnotherLanguage)
{
    TestWindow* w = Open();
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
}

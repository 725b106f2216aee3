// The preferences dialog: what it offers, what it shows and what it stores.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/filedlg.h>
#include <wx/statbox.h>

#include "KorvaneApp.h"
#include "PreferencesDialog.h"
#include "Settings.h"
#include "UpdateDialog_Gui.h"
#include "VersionChecker.h"
#include "test_language_support.h"
#include "test_update_server.h"

using namespace langtest;

namespace {

struct Preferences : ::testing::Test
{
    PrivateSettings settings;
    LogRecorder log;
    std::string program_folder = settings.home().File("app");

    void SetUp() override
    {
        SetSystemLanguage("C.UTF-8");
        ASSERT_TRUE(CompileCatalog(program_folder + "/locale/fr/Korvane.mo", "fr", {{"Fix", "Corriger"}}));
        MakeDirs(program_folder + "/locale/nl"); // a folder without the catalog
        wxGetApp().SetProgramPath(program_folder + "/korvane");
    }

    static wxConfigBase* Store() { return wxConfigBase::Get(); }

    // Runs the dialog's own modal loop; `act` runs inside it, then the dialog is
    // closed through its close box.
    static void ShowAndClose(PreferencesDialog& dialog, std::function<void()> act = nullptr)
    {
        dialog.CallAfter([&dialog, act] {
            if (act)
                act();
            dialog.Close();
        });
        dialog.ShowModal();
    }

    static std::vector<wxString> Items(const wxChoice* choice)
    {
        std::vector<wxString> items;
        for (unsigned i = 0; i < choice->GetCount(); ++i)
            items.push_back(choice->GetString(i));
        return items;
    }

    static wxString Selected(const wxChoice* choice)
    {
        return choice->GetSelection() == wxNOT_FOUND ? wxString("<none>") : choice->GetStringSelection();
    }

    static void CollectBoxLabels(const wxWindow* window, std::vector<wxString>& labels)
    {
        for (const wxWindow* child : window->GetChildren()) {
            if (const auto* box = dynamic_cast<const wxStaticBox*>(child))
                labels.push_back(box->GetLabel());
            CollectBoxLabels(child, labels);
        }
    }
};

void Click(wxButton* button)
{
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->HandleWindowEvent(click);
}

// Lets the answers of update checks under way come in; false when they did not in time.
bool WaitForVersionChecks()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kVersionCheckSeconds + 5);
    while (VersionChecksUnderWay() > 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        wxTheApp->ProcessPendingEvents();
        wxMilliSleep(5);
    }
    wxTheApp->ProcessPendingEvents();
    return true;
}

bool Contains(const std::vector<wxString>& items, const char* item)
{
    return std::find(items.begin(), items.end(), wxString(item)) != items.end();
}

} // namespace

TEST_F(Preferences, AFreshDialogOffersTheInstalledLanguages)
{
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    EXPECT_EQ(dialog.GetTitle(), "Korvane Preferences");
    EXPECT_EQ(dialog.m_choiceLanguage->GetId(), 1009);
    const std::vector<wxString> items = Items(dialog.m_choiceLanguage);
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[0], "Default");
    EXPECT_EQ(items[1], "English");
    EXPECT_TRUE(Contains(items, "French"));
    EXPECT_FALSE(Contains(items, "Dutch")); // its folder holds no catalog
    EXPECT_EQ(items.size(), dialog.m_languageIds.size());
    EXPECT_EQ(Items(dialog.m_choiceLanguage),
              std::vector<wxString>(dialog.m_languageNames.begin(), dialog.m_languageNames.end()));

    // Nothing stored yet: no language chosen, no player, no automatic check.
    EXPECT_EQ(dialog.m_choiceLanguage->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(dialog.m_txtPlayerPath->GetValue(), "");
    EXPECT_FALSE(dialog.m_chkUpdateCheck->GetValue());
    EXPECT_EQ(dialog.m_chkUpdateCheck->GetLabel(), "Check for New Versions");
    std::vector<wxString> boxes;
    CollectBoxLabels(&dialog, boxes);
    EXPECT_EQ(boxes, (std::vector<wxString>{"Language", "Default Media Player Path", "Updates"}));
    EXPECT_EQ(dialog.m_btnPlayer->GetBitmapLabel().GetSize(), wxSize(22, 18));
    EXPECT_EQ(dialog.GetMinSize(), wxSize(250, 110));
}

TEST_F(Preferences, ShowsTheStoredSettings)
{
    Store()->Write(Settings::kLanguage, long{wxLANGUAGE_FRENCH});
    Store()->Write(Settings::kPathPlayer, "/usr/bin/mpv --fs");
    Store()->Write(Settings::kUpdateCheck, true);
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    EXPECT_EQ(Selected(dialog.m_choiceLanguage), "French");
    EXPECT_EQ(dialog.m_txtPlayerPath->GetValue(), "/usr/bin/mpv --fs");
    EXPECT_TRUE(dialog.m_chkUpdateCheck->GetValue());
}

TEST_F(Preferences, ClosingUnchangedRewritesTheSameValues)
{
    Store()->Write(Settings::kLanguage, long{wxLANGUAGE_FRENCH});
    Store()->Write(Settings::kPathPlayer, "/usr/bin/mpv");
    Store()->Write(Settings::kUpdateCheck, false);
    Store()->Flush();
    std::remove(settings.ConfigFilePath().c_str());

    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    ShowAndClose(dialog);
    const std::string file = settings.ConfigFileText();
    EXPECT_NE(file.find("Language=" + std::to_string(wxLANGUAGE_FRENCH) + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find("PathPlayer=/usr/bin/mpv\n"), std::string::npos) << file;
    EXPECT_NE(file.find("UpdateCheck=0\n"), std::string::npos) << file;
}

TEST_F(Preferences, ClosingStoresWhatTheDialogShows)
{
    Store()->Write(Settings::kLanguage, long{wxLANGUAGE_FRENCH});
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    ShowAndClose(dialog, [&dialog] {
        dialog.m_choiceLanguage->SetStringSelection("English");
        dialog.m_txtPlayerPath->SetValue("~/no such player -x"); // stored as typed
        dialog.m_chkUpdateCheck->SetValue(true);
    });
    const std::string file = settings.ConfigFileText();
    EXPECT_NE(file.find("Language=" + std::to_string(wxLANGUAGE_ENGLISH) + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find("PathPlayer=~/no such player -x\n"), std::string::npos) << file;
    EXPECT_NE(file.find("UpdateCheck=1\n"), std::string::npos) << file;
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(Preferences, NoSelectionLeavesTheStoredLanguage)
{
    // Dutch has no catalog here, so it is not offered.
    for (const long stored : {long{wxLANGUAGE_DUTCH}, -1L}) {
        Store()->DeleteAll();
        if (stored != -1)
            Store()->Write(Settings::kLanguage, stored);
        PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
        EXPECT_EQ(dialog.m_choiceLanguage->GetSelection(), wxNOT_FOUND);
        ShowAndClose(dialog);
        EXPECT_EQ(Store()->Read(Settings::kLanguage, wxString("<absent>")),
                  stored == -1 ? wxString("<absent>") : wxString::Format("%ld", stored));
        EXPECT_TRUE(Store()->HasEntry(Settings::kPathPlayer));
        EXPECT_TRUE(Store()->HasEntry(Settings::kUpdateCheck));
    }
}

TEST_F(Preferences, PlayerButtonPutsTheChosenFileIntoTheField)
{
    const std::string player = settings.home().File("player");
    std::FILE* f = std::fopen(player.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    int answer = wxID_OK;
    wxString title, wildcard;
    ModalRecorder hook([&](wxDialog* shown) {
        auto* chooser = dynamic_cast<wxFileDialog*>(shown);
        if (chooser == nullptr)
            return static_cast<int>(wxID_CANCEL);
        title = chooser->GetMessage();
        wildcard = chooser->GetWildcard();
        if (answer == wxID_OK) {
            // The native chooser takes a path over asynchronously.
            chooser->SetPath(player);
            for (int i = 0; i < 200 && chooser->GetPath().empty(); ++i) {
                wxTheApp->Yield(true);
                wxMilliSleep(10);
            }
        }
        return answer;
    });
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    dialog.m_txtPlayerPath->SetValue("before");
    answer = wxID_CANCEL;
    Click(dialog.m_btnPlayer);
    EXPECT_EQ(dialog.m_txtPlayerPath->GetValue(), "before");
    answer = wxID_OK;
    Click(dialog.m_btnPlayer);
    EXPECT_EQ(dialog.m_txtPlayerPath->GetValue(), player);
    EXPECT_EQ(title, "Choose a player");
    EXPECT_EQ(wildcard, "*");
    EXPECT_EQ(hook.titles.size(), 2u);
    // Only closing stores it.
    EXPECT_FALSE(Store()->HasEntry(Settings::kPathPlayer));
}

TEST_F(Preferences, TickingTheUpdateBoxChecksAtOnceAndRecordsTheTime)
{
    VersionServer server({{"/version.php", {200, "0.34"}}}); // nothing newer: no notice
    ASSERT_TRUE(server.running());
    Store()->Write(Settings::kUpdateHost, wxString(server.Host()));
    ModalRecorder hook;
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);

    const double before = static_cast<double>(std::time(nullptr));
    Click(dialog.m_chkUpdateCheck, true);
    const double after = static_cast<double>(std::time(nullptr));
    // Asked behind the dialog, which does not wait for the answer.
    EXPECT_EQ(VersionChecksUnderWay(), 1);
    ASSERT_TRUE(WaitForVersionChecks());
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"/version.php"});
    // The store keeps a floating value in its short text form.
    const wxString checked_at = Store()->Read(Settings::kLastUpdateCheckTime, wxString());
    EXPECT_TRUE(checked_at == wxString::FromCDouble(before) || checked_at == wxString::FromCDouble(after))
        << checked_at << " for " << before;
    EXPECT_TRUE(hook.titles.empty());

    // Unticking starts nothing and records nothing; the box is stored on closing.
    Store()->Write(Settings::kLastUpdateCheckTime, 5.0);
    Click(dialog.m_chkUpdateCheck, false);
    EXPECT_EQ(server.Requests().size(), 1u);
    double time = 0;
    ASSERT_TRUE(Store()->Read(Settings::kLastUpdateCheckTime, &time));
    EXPECT_EQ(time, 5.0);
    EXPECT_FALSE(Store()->HasEntry(Settings::kUpdateCheck));
}

TEST_F(Preferences, TheDialogsOwnBoxWinsOverTheNoticesBox)
{
    VersionServer server({{"/version.php", {200, "0.35"}}});
    ASSERT_TRUE(server.running());
    Store()->Write(Settings::kUpdateHost, wxString(server.Host()));
    bool stored_in_notice = true;
    ModalRecorder hook([&](wxDialog* shown) {
        auto* notice = dynamic_cast<UpdateDialog_Gui*>(shown);
        if (notice == nullptr)
            return static_cast<int>(wxID_NONE); // the preferences dialog itself runs for real
        Click(notice->m_chkDoNotShow, true);
        Store()->Read(Settings::kUpdateCheck, &stored_in_notice);
        return static_cast<int>(wxID_CANCEL);
    });
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    Click(dialog.m_chkUpdateCheck, true);
    ASSERT_TRUE(WaitForVersionChecks());
    ASSERT_EQ(hook.titles, std::vector<wxString>{"New Korvane Version!"});
    hook.titles.clear();
    EXPECT_FALSE(stored_in_notice);
    ShowAndClose(dialog);
    bool update_check = false;
    ASSERT_TRUE(Store()->Read(Settings::kUpdateCheck, &update_check));
    EXPECT_TRUE(update_check);
    EXPECT_NE(settings.ConfigFileText().find("UpdateCheck=1\n"), std::string::npos);
    EXPECT_EQ(hook.titles, std::vector<wxString>{"Korvane Preferences"});
}

// The preferences dialog: what it offers, what it shows and what it stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ctime>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/translation.h>

#include <gtk/gtk.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include "KorvaneApp.h"
#include "PreferencesDialog.h"
#include "Settings.h"
#include "UpdateDialog_Gui.h"
#include "VersionChecker.h"
#include "test_language_support.h"
#include "test_update_server.h"

using namespace langtest;

namespace {

// A first start on an account that has no config folder yet stores its settings
// without an error (the toolkit's store does not make the folder itself).
TEST(SettingsStore, AFirstStartWithoutAConfigFolderStoresItsSettings)
{
    media::TempDir home;
    // Neither fresh nor .config is created by the test, so the store has to make both levels
    // before it can write.
    const std::string config = home.File("fresh/.config");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Set returns the previous store and hands over its ownership, so it is deleted here. The
    // environment is already changed by then, and ConfigureStore builds the new store from it.
    delete wxConfigBase::Set(nullptr);
    Settings::ConfigureStore();
    {
        LogRecorder log;
        wxConfigBase::Get()->Write(Settings::kUpdateCheck, true);
        EXPECT_TRUE(wxConfigBase::Get()->Flush());
        // Deleting the store also writes whatever is still pending. Doing it while the recorder
        // lives means an error from that last write is caught as well.
        delete wxConfigBase::Set(nullptr);
        // The streamed part is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(log.errors.empty()) << log.errors.front().utf8_string();
    }
    EXPECT_NE(ReadFile(config + "/Korvane.conf").find("UpdateCheck=1"), std::string::npos);
}

// A store with values far longer than any path (a damaged or hostile file):
// each such value is left out with a warning that names it; the rest is read.
TEST(SettingsStore, ValuesLongerThan64KiBAreIgnoredWithAWarning)
{
    media::TempDir home;
    const std::string config = home.File(".config");
    MakeDirs(config);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // One value sits exactly on the limit and has to survive; the other is four times as long and
    // has to go. With a limit of 64 KiB the file holds two values of 256 KiB and one of 64 KiB,
    // about 576 KiB in all.
    const std::string longest(Settings::kMaxValueLength, 'a');
    const std::string huge(4 * Settings::kMaxValueLength, 'b');
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit bounded = saved;
    // Only the soft limit is lowered, to 4 MiB or to the hard limit if that is smaller, because a
    // soft limit may not exceed the hard one. The hard limit stays as it was, which lets the end
    // of the test put the old value back.
    bounded.rlim_cur = std::min<rlim_t>(4 << 20, saved.rlim_max); // the store is well under 1 MiB
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &bounded), 0);
    {
        std::ofstream file(config + "/Korvane.conf");
        // One oversized value lies at the root and one inside a group, so the search has to go
        // down into groups. Kept comes after the second one and shows that reading goes on past a
        // rejected value.
        file << "PathPlayer=/usr/bin/mpv\nPathOut=" << huge << "\nPathReference=" << longest
             << "\n[Recent]\nPathAdd=" << huge << "c\nKept=1\n";
    }
    ASSERT_EQ(chmod((config + "/Korvane.conf").c_str(), 0600), 0);
    delete wxConfigBase::Set(nullptr);
    // The recorder ends with the block below, so its warnings are copied out for the checks that
    // follow.
    std::vector<wxString> warnings;
    {
        LogRecorder log;
        Settings::ConfigureStore();
        warnings = log.warnings;
        EXPECT_TRUE(log.errors.empty());
    }
    wxConfigBase* store = wxConfigBase::Get();
    // An empty path means the root. Were the store left inside [Recent], the relative keys read
    // below would be looked up in that group and not found.
    EXPECT_EQ(store->GetPath(), wxString()) << "the store is left at its root";
    EXPECT_EQ(store->Read(Settings::kPathPlayer, wxString()), "/usr/bin/mpv");
    EXPECT_FALSE(store->HasEntry(Settings::kPathOut));
    EXPECT_EQ(store->Read(Settings::kPathReference, wxString()).length(), longest.size()) << "64 KiB is kept";
    EXPECT_FALSE(store->HasEntry("/Recent/PathAdd"));
    EXPECT_EQ(store->Read("/Recent/Kept", 0L), 1);
    EXPECT_EQ(warnings.size(), 2u);
    // EXPECT does not end the test on a mismatch, so the indexes are guarded here. The order is
    // fixed too: the root entry is reported before the one in the group.
    if (warnings.size() == 2u) {
        EXPECT_NE(warnings[0].Find("/PathOut"), wxNOT_FOUND) << warnings[0];
        EXPECT_NE(warnings[1].Find("/Recent/PathAdd"), wxNOT_FOUND) << warnings[1];
    }
    struct stat st;
    ASSERT_EQ(stat((config + "/Korvane.conf").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0600 was set before the store
    // was opened, so a rewrite that created the file with default permissions would show up here.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the store stays as private as it was";
    EXPECT_TRUE(store->Flush());
    delete wxConfigBase::Set(nullptr);
    setrlimit(RLIMIT_FSIZE, &saved);
    // The remaining 64 KiB value and a few short lines stay below 128 KiB, whereas a single 256
    // KiB value left in the file would exceed it. The size is read after the store is deleted,
    // when all its changes are written.
    EXPECT_LT(ReadFile(config + "/Korvane.conf").size(), 2 * longest.size());
}

// Fixture that gives each test its own settings store, a log recorder and a program folder with
// French as the one usable catalog. Tests write to the store first and build the dialog
// afterwards, because the dialog reads its values when it is constructed.
struct Preferences : ::testing::Test
{
    PrivateSettings settings;
    LogRecorder log;
    // Members are initialised in the order of their declaration, so this has to stay below
    // settings, whose home folder it uses.
    std::string program_folder = settings.home().File("app");

    // A failed ASSERT in here keeps the test body from running, so no test works with a missing
    // French catalog.
    void SetUp() override
    {
        SetSystemLanguage("C.UTF-8");
        ASSERT_TRUE(CompileCatalog(program_folder + "/locale/fr/Korvane.mo", "fr", {{"Fix", "Corriger"}}));
        MakeDirs(program_folder + "/locale/nl"); // a folder without the catalog
        // The locale folder is found next to the program, so pointing the program path here makes
        // the dialog list these catalogs instead of installed ones.
        wxGetApp().SetProgramPath(program_folder + "/korvane");
    }

    static wxConfigBase* Store() { return wxConfigBase::Get(); }

    // Runs the dialog's own modal loop; `act` runs inside it, then the dialog is
    // closed through its close box.
    static void ShowAndClose(PreferencesDialog& dialog, std::function<void()> act = nullptr)
    {
        // CallAfter only queues the call, so it has to come before ShowModal, which blocks until
        // the dialog is closed. The queued call takes its own copy of act; the dialog can be held
        // by reference because ShowModal returns before it goes away.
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
        // Without a selection the control would give an empty string, which could be mistaken for
        // an empty item, so that case gets a text of its own.
        return choice->GetSelection() == wxNOT_FOUND ? wxString("<none>") : choice->GetStringSelection();
    }

    static void CollectBoxLabels(const wxWindow* window, std::vector<wxString>& labels)
    {
        for (const wxWindow* child : window->GetChildren()) {
            if (const auto* box = dynamic_cast<const wxStaticBox*>(child))
                labels.push_back(box->GetLabel());
            // Goes down into every child, whether or not it is a box itself, so nested boxes are
            // found too. A box comes before the boxes inside it, and siblings keep the order of
            // the child list.
            CollectBoxLabels(child, labels);
        }
    }
};

// Sends the button event directly, without pointer or screen. The handlers have run by the time
// this returns, so callers can check the result on the next line.
void Click(wxButton* button)
{
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->HandleWindowEvent(click);
}

// Lets the answers of update checks under way come in; false when they did not in time.
bool WaitForVersionChecks()
{
    // Allows five seconds more than kVersionCheckSeconds. The steady clock keeps a change of the
    // system time from shortening or stretching the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kVersionCheckSeconds + 5);
    while (VersionChecksUnderWay() > 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // No event loop runs while a test waits here, so queued events have to be handled by hand.
        wxTheApp->ProcessPendingEvents();
        wxMilliSleep(5);
    }
    // The count can reach zero after the last pass of the loop, or be zero on entry. This final
    // pass handles what is still queued, so callers see its effects.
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
    // "Default" first, then each language by its own name, sorted.
    EXPECT_EQ(items, (std::vector<wxString>{"Default", "English", wxString::FromUTF8("Français")}));
    EXPECT_FALSE(Contains(items, "Nederlands")); // its folder holds no catalog
    // The ids are kept in a list beside the names, so there has to be one id for each item.
    EXPECT_EQ(items.size(), dialog.m_languageIds.size());
    EXPECT_EQ(Items(dialog.m_choiceLanguage),
              std::vector<wxString>(dialog.m_languageNames.begin(), dialog.m_languageNames.end()));

    // Nothing stored yet: the built-in English shown, no player, no automatic check.
    EXPECT_EQ(Selected(dialog.m_choiceLanguage), "English");
    EXPECT_EQ(dialog.m_txtPlayerPath->GetValue(), "");
    EXPECT_FALSE(dialog.m_chkUpdateCheck->GetValue());
    EXPECT_EQ(dialog.m_chkUpdateCheck->GetLabel(), "Check for &New Versions");
    std::vector<wxString> boxes;
    CollectBoxLabels(&dialog, boxes);
    EXPECT_EQ(boxes, (std::vector<wxString>{"Language", "Default Media Player Path", "Updates"}));
    EXPECT_EQ(dialog.m_btnPlayer->GetBitmapLabel().GetSize(), wxSize(22, 18));
    EXPECT_GE(dialog.GetMinSize().x, 250);
    EXPECT_GE(dialog.GetMinSize().y, 110);
}

TEST_F(Preferences, ShowsTheStoredSettings)
{
    // The language is stored as a plain number, the enumerator's value, not as a name or locale
    // code.
    Store()->Write(Settings::kLanguage, long{wxLANGUAGE_FRENCH});
    Store()->Write(Settings::kPathPlayer, "/usr/bin/mpv --fs");
    Store()->Write(Settings::kUpdateCheck, true);
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    EXPECT_EQ(Selected(dialog.m_choiceLanguage), wxString::FromUTF8("Français"));
    EXPECT_EQ(dialog.m_txtPlayerPath->GetValue(), "/usr/bin/mpv --fs");
    EXPECT_TRUE(dialog.m_chkUpdateCheck->GetValue());
}

TEST_F(Preferences, ClosingUnchangedRewritesTheSameValues)
{
    Store()->Write(Settings::kLanguage, long{wxLANGUAGE_FRENCH});
    Store()->Write(Settings::kPathPlayer, "/usr/bin/mpv");
    Store()->Write(Settings::kUpdateCheck, false);
    Store()->Flush();
    // With the file flushed and then removed, any text found later must have been written by
    // closing the dialog. A dialog that skipped unchanged values would leave nothing to find.
    std::remove(settings.ConfigFilePath().c_str());

    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    ShowAndClose(dialog);
    const std::string file = settings.ConfigFileText();
    // The line break belongs to the search text: without it a stored number that merely begins
    // with the same digits would match as well.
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
        // SetValue on a check box sends no event, so no update check starts here. Tests that want
        // one use Click.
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
        // The first round leaves its own entries behind, so the store is emptied each time. The
        // value -1 stands for a store with no language at all.
        Store()->DeleteAll();
        if (stored != -1)
            Store()->Write(Settings::kLanguage, stored);
        PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
        // The language in force is shown; closing leaves the stored one alone.
        EXPECT_EQ(Selected(dialog.m_choiceLanguage), "English");
        ShowAndClose(dialog);
        // Read as text, so that a missing entry can be told from any number. In the Dutch round
        // the entry must keep its old number; in the other round it must still be missing.
        EXPECT_EQ(Store()->Read(Settings::kLanguage, wxString("<absent>")),
                  stored == -1 ? wxString("<absent>") : wxString::Format("%ld", stored));
        // The other two settings are stored all the same; only the language is left out when its
        // selection is unchanged from what was merely in force.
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

    // The hook holds this by reference, so changing it between two clicks changes how the next
    // chooser is answered.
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
            // Waits at most 200 times 10 ms, about two seconds, and stops as soon as the path has
            // arrived. Yield is given true so that a call made during another yield is skipped
            // quietly.
            for (int i = 0; i < 200 && chooser->GetPath().empty(); ++i) {
                wxTheApp->Yield(true);
                wxMilliSleep(10);
            }
        }
        return answer;
    });
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    dialog.m_txtPlayerPath->SetValue("before");
    // Cancel comes first, while the field still holds its marker text; the same button then has to
    // replace that text after OK.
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
    // Stored before the click, because the check takes its host from the store and would otherwise
    // not ask the local server.
    Store()->Write(Settings::kUpdateHost, wxString(server.Host()));
    wxString said;
    ModalRecorder hook([&said](wxDialog* shown) {
        if (auto* box = dynamic_cast<wxMessageDialog*>(shown))
            said = box->GetMessage();
        return static_cast<int>(wxID_OK);
    });
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);

    // The time is taken in whole seconds on both sides of the click. If the clock ticks over in
    // between, say from 100 to 101, either value is a correct record.
    const double before = static_cast<double>(std::time(nullptr));
    Click(dialog.m_chkUpdateCheck, true);
    const double after = static_cast<double>(std::time(nullptr));
    // Asked behind the dialog, which does not wait for the answer.
    EXPECT_EQ(VersionChecksUnderWay(), 1);
    ASSERT_TRUE(WaitForVersionChecks());
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"/version.php"});
    // The store keeps a floating value in its short text form.
    const wxString checked_at = Store()->Read(Settings::kLastUpdateCheckTime, wxString());
    // Both sides are compared as text made in the same way, so rounding in the short form cannot
    // cause a mismatch.
    EXPECT_TRUE(checked_at == wxString::FromCDouble(before) || checked_at == wxString::FromCDouble(after))
        << checked_at << " for " << before;
    // Asked by the user, the check says that there is nothing newer.
    EXPECT_EQ(hook.titles, std::vector<wxString>{"Korvane"});
    EXPECT_EQ(said, "Korvane 0.34 is the newest version.");

    // Unticking starts nothing and records nothing; the box is stored on closing.
    Store()->Write(Settings::kLastUpdateCheckTime, 5.0);
    Click(dialog.m_chkUpdateCheck, false);
    EXPECT_EQ(server.Requests().size(), 1u);
    double time = 0;
    // The marker 5.0 was written just before the box was unticked; a new check would have replaced
    // it with the current time.
    ASSERT_TRUE(Store()->Read(Settings::kLastUpdateCheckTime, &time));
    EXPECT_EQ(time, 5.0);
    EXPECT_FALSE(Store()->HasEntry(Settings::kUpdateCheck));
}

TEST_F(Preferences, TheDialogsOwnBoxWinsOverTheNoticesBox)
{
    VersionServer server({{"/version.php", {200, "0.35"}}});
    ASSERT_TRUE(server.running());
    Store()->Write(Settings::kUpdateHost, wxString(server.Host()));
    // Starts as true, so false can only have come from the store: a missing entry would leave the
    // variable unchanged.
    bool stored_in_notice = true;
    ModalRecorder hook([&](wxDialog* shown) {
        auto* notice = dynamic_cast<UpdateDialog_Gui*>(shown);
        if (notice == nullptr)
            return static_cast<int>(wxID_NONE); // the preferences dialog itself runs for real
        // Ticking the notice's box stores UpdateCheck as off at once. It is read back inside the
        // hook, before the preferences dialog closes and writes its own value.
        Click(notice->m_chkDoNotShow, true);
        Store()->Read(Settings::kUpdateCheck, &stored_in_notice);
        return static_cast<int>(wxID_CANCEL);
    });
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    Click(dialog.m_chkUpdateCheck, true);
    ASSERT_TRUE(WaitForVersionChecks());
    ASSERT_EQ(hook.titles, std::vector<wxString>{"New Korvane Version!"});
    // Cleared so that the last expectation sees only what closing brings up: the preferences
    // dialog itself and no second notice.
    hook.titles.clear();
    EXPECT_FALSE(stored_in_notice);
    // The dialog's box is still ticked, so closing replaces the stored false with true.
    ShowAndClose(dialog);
    bool update_check = false;
    ASSERT_TRUE(Store()->Read(Settings::kUpdateCheck, &update_check));
    EXPECT_TRUE(update_check);
    EXPECT_NE(settings.ConfigFileText().find("UpdateCheck=1\n"), std::string::npos);
    EXPECT_EQ(hook.titles, std::vector<wxString>{"Korvane Preferences"});
}

namespace {

// Runs the dialog's modal loop for real; once the dialog is up on the screen,
// `act` runs inside the loop. Returns false when the loop did not end within a
// few seconds after that (the test then ends it).
bool ShowActAndWait(wxDialog& dialog, std::function<void()> act)
{
    bool acted = false, ended_by_test = false;
    const auto opened = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point acted_at;
    wxTimer watch;
    // The timer ticks inside the modal loop and moves through three stages: wait for the dialog to
    // be up, run act once, then watch for the end. With ticks of 20 ms, act runs a little after
    // 300 ms, and the loop is broken off about three seconds later if it still runs.
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const auto now = std::chrono::steady_clock::now();
        if (!dialog.IsModal()) {
            watch.Stop();
            return;
        }
        if (!acted) {
            if (dialog.IsShownOnScreen() && now - opened > std::chrono::milliseconds(300)) {
                // Set before act is called, because act may process events and let another tick
                // in, which would otherwise run it a second time.
                acted = true;
                acted_at = now;
                act();
            }
            return;
        }
        if (now - acted_at > std::chrono::seconds(3)) {
            watch.Stop();
            ended_by_test = true;
            dialog.EndModal(wxID_ABORT);
        }
    });
    watch.Start(20);
    dialog.ShowModal();
    // Also false when the dialog was closed before act had its turn, since then nothing was
    // tested.
    return acted && !ended_by_test;
}

// Every child lies inside its parent's client area, and every box is as wide
// as its label; what does not is named in `faults`.
void CheckFits(const wxWindow* window, std::vector<std::string>& faults)
{
    // A child's rectangle is relative to its parent's client area, so the area to compare with
    // starts at 0, 0.
    const wxRect client(wxPoint(0, 0), window->GetClientSize());
    for (const wxWindow* child : window->GetChildren()) {
        // Hidden children take no space, and top-level children such as dialogs have a position of
        // their own on the screen.
        if (!child->IsShown() || child->IsTopLevel())
            continue;
        const std::string name = wxString(child->GetClassInfo()->GetClassName()).utf8_string() + " \"" +
                                 child->GetLabel().utf8_string() + "\"";
        if (!client.Contains(child->GetRect()))
            faults.push_back(name + " outside its parent");
        // GetLabelText leaves out the mnemonic marks, which are not drawn at full width. Ten
        // pixels are added for the frame, so a label 80 pixels wide needs a box of at least 90.
        if (const auto* box = dynamic_cast<const wxStaticBox*>(child))
            if (box->GetSize().x < box->GetTextExtent(box->GetLabelText()).x + 10)
                faults.push_back(name + " narrower than its label");
        if (const auto* label = dynamic_cast<const wxStaticText*>(child))
            if (label->GetSize().x < label->GetBestSize().x)
                faults.push_back(name + " cut off");
        CheckFits(child, faults);
    }
}

} // namespace

TEST_F(Preferences, TheDialogFitsItsTextsInEveryCatalog)
{
    std::vector<std::string> languages = {"en"};
    for (const std::string& lang : media::CatalogLanguages())
        languages.push_back(lang);
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(KORVANE_BUILD_DIR "/locale");
    for (const std::string& lang : languages) {
        // The catalog alone, without the system's locale, which this system may lack.
        auto* translations = new wxTranslations;
        // The language is set before AddCatalog, which looks for the catalog of that language.
        translations->SetLanguage(wxString(lang));
        if (lang != "en") {
            ASSERT_TRUE(translations->AddCatalog("Korvane")) << lang;
        }
        // Set takes ownership and deletes the previous object. It has to come before the dialog is
        // built, because the texts are translated as the controls are created.
        wxTranslations::Set(translations);
        std::vector<std::string> faults;
        {
            PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
            // Guards against an empty success: if the catalog were not in force, the English
            // dialog would be measured again and would fit.
            if (lang != "en") {
                EXPECT_NE(dialog.GetTitle(), "Korvane Preferences") << lang;
            }
            EXPECT_TRUE(ShowActAndWait(dialog, [&] {
                // Measured inside the modal loop, when the dialog is on the screen and its
                // controls have their real sizes.
                CheckFits(&dialog, faults);
                dialog.Close();
            }));
        }
        for (const std::string& fault : faults)
            ADD_FAILURE() << lang << ": " << fault;
        // Removes this language's translations after the dialog is gone, so later tests see the
        // built-in English again.
        wxTranslations::Set(nullptr);
    }
}

TEST_F(Preferences, CloseButtonEscapeAndReturnStoreAsTheCloseBoxDoes)
{
    struct Case
    {
        const char* how;
        std::function<void(PreferencesDialog&)> close;
    };
    const Case cases[] = {
        {"close box", [](PreferencesDialog& d) { d.Close(); }},
        {"Close button", [](PreferencesDialog& d) { Click(d.m_btnClose); }},
        {"Escape", [](PreferencesDialog& d) { PressKey(&d, GDK_KEY_Escape); }},
        {"Return", [](PreferencesDialog& d) { PressKey(&d, GDK_KEY_Return); }},
    };
    for (const Case& c : cases) {
        Store()->DeleteAll();
        // French is stored first, so the English number expected below can only come from closing
        // the dialog.
        Store()->Write(Settings::kLanguage, long{wxLANGUAGE_FRENCH});
        PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
        EXPECT_FALSE(dialog.m_btnClose->GetLabel().empty());
        // Return presses the default button, so the Return case depends on this one being the
        // default.
        EXPECT_EQ(dialog.GetDefaultItem(), dialog.m_btnClose) << c.how;
        // The path differs for each way of closing, so text left from an earlier round cannot
        // satisfy the check.
        const std::string player = std::string("/opt/player for ") + c.how;
        EXPECT_TRUE(ShowActAndWait(dialog, [&] {
            dialog.m_txtPlayerPath->SetValue(player);
            dialog.m_chkUpdateCheck->SetValue(true);
            dialog.m_choiceLanguage->SetStringSelection("English");
            c.close(dialog);
        })) << c.how;
        const std::string file = settings.ConfigFileText();
        EXPECT_NE(file.find("PathPlayer=" + player + "\n"), std::string::npos) << c.how << "\n" << file;
        EXPECT_NE(file.find("UpdateCheck=1\n"), std::string::npos) << c.how << "\n" << file;
        EXPECT_NE(file.find("Language=" + std::to_string(wxLANGUAGE_ENGLISH) + "\n"), std::string::npos)
            << c.how << "\n" << file;
    }
}

TEST_F(Preferences, ALanguageTheSystemCannotProvideSaysSoAndIsNotStored)
{
    const wxLanguageInfo* russian = wxLocale::GetLanguageInfo(wxLANGUAGE_RUSSIAN);
    ASSERT_NE(russian, nullptr);
    // The test needs a language whose catalog exists but whose system locale does not. Where the
    // locale is installed there is nothing to refuse, so the test is skipped.
    if (wxLocale::IsAvailable(wxLANGUAGE_RUSSIAN))
        GTEST_SKIP() << "this system has the " << russian->CanonicalName << " locale";
    ASSERT_TRUE(CompileCatalog(program_folder + "/locale/ru/Korvane.mo", "ru", {{"Fix", "Fix (ru)"}}));
    Store()->Write(Settings::kLanguage, long{wxLANGUAGE_FRENCH});
    std::vector<wxString> messages;
    ModalRecorder hook([&](wxDialog* shown) {
        if (dynamic_cast<PreferencesDialog*>(shown) != nullptr)
            return static_cast<int>(wxID_NONE);
        // A message box adds two entries, its title and its text, so the size of 2 expected below
        // means that exactly one box was shown.
        messages.push_back(shown->GetTitle());
        if (auto* box = dynamic_cast<wxMessageDialog*>(shown))
            messages.push_back(box->GetMessage());
        return static_cast<int>(wxID_OK);
    });
    PreferencesDialog dialog(wxGetApp().GetLocale(), nullptr, -1);
    const wxString offered = wxString::FromUTF8("Русский (needs the system locale ") + russian->CanonicalName + ")";
    const std::vector<wxString> items = Items(dialog.m_choiceLanguage);
    EXPECT_EQ(items, (std::vector<wxString>{"Default", "English", wxString::FromUTF8("Français"), offered}));
    // Chosen and closed: said once, and the language in use stays stored.
    ShowAndClose(dialog, [&] { dialog.m_choiceLanguage->SetStringSelection(offered); });
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Korvane Preferences");
    EXPECT_NE(messages[1].Find(russian->CanonicalName), wxNOT_FOUND) << messages[1];
    // The default of -1 keeps a deleted entry from passing as an unchanged one.
    EXPECT_EQ(Store()->Read(Settings::kLanguage, -1L), long{wxLANGUAGE_FRENCH});
    EXPECT_TRUE(log.errors.empty());
}

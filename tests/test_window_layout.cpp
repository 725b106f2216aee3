// The main window's layout, enabling rules, file list and output options.
#include "test_window_support.h"

#include <gtk/gtk.h>

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/translation.h>
#include <wx/testing.h>
#include <wx/tooltip.h>

#include "OutputPath.h"
#include "Pictures.h"
#include "folder.xpm"
#include "Korvane_Gui.h"
#include "PreferencesDialog.h"
#include "UpdateDialog_Gui.h"
#include "VersionChecker.h"
#include "test_language_support.h"

namespace {

// The bare layout: no behaviour behind its handlers.
class BareLayout : public Korvane_Gui
{
public:
    // The null parent makes each bare layout a top-level window, so the tests create it with new
    // and end it with Destroy(), which leaves the deletion to wxWidgets.
    BareLayout() : Korvane_Gui(nullptr) {}
    KORVANE_EXPOSE_CONTROLS
};

// A control without a tooltip gives an empty string, so a missing tooltip shows up as a failed
// text comparison instead of a null dereference.
std::string Tip(wxWindow* w)
{
    return w->GetToolTip() != nullptr ? w->GetToolTip()->GetTip().utf8_string() : std::string();
}

} // namespace

TEST_F(WindowTest, LayoutStartsWithItsLabelsStatesAndTooltips)
{
    auto* layout = new BareLayout;
    EXPECT_EQ(layout->GetName(), "frame");
    EXPECT_EQ(layout->GetTitle(), "Korvane");
    EXPECT_FALSE(layout->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_TRUE(layout->HasFlag(wxRESIZE_BORDER));

    // One row per labelled control. The mnemonic ampersand is part of the expected text, because
    // GetLabel() returns the label with it.
    struct Label
    {
        wxWindow* control;
        const char* text;
        int id; // -1: any
    };
    const Label labels[] = {
        {layout->m_chkRelativeOutput, "Relative &Output Folder and File", -1},
        {layout->m_btnAbout, "A&bout", 1001},
        {layout->m_lblSourceFiles, "Source Files", -1},
        {layout->m_lblLogWindow, "Log Window", -1},
        {layout->m_btnAdd, "&Add Files", 1002},
        {layout->m_btnRemove, "&Remove Files", 1003},
        {layout->m_btnClear, "C&lear List", 1004},
        {layout->m_btnPreferences, "&Preferences", 1001},
        {layout->m_btnFix, "&Fix", 1005},
        {layout->m_btnStrip, "&Strip Index", 1006},
        {layout->m_btnCheck, "&Check Errors", 1007},
        {layout->m_btnStop, "S&top", 1008},
        {layout->m_chkCutOutBadParts, "Cut Out Ba&d Parts", -1},
        {layout->m_chkKeepOriginal, "&Keep Original File", -1},
        {layout->m_chkRecoverKeyFrames, "Reco&ver From Key Frames", -1},
    };
    for (const auto& l : labels) {
        EXPECT_EQ(l.control->GetLabel(), l.text);
        // Only rows that name an id have it checked; the -1 rows compare the label alone.
        if (l.id != -1) {
            EXPECT_EQ(l.control->GetId(), l.id) << l.text;
        }
    }
    EXPECT_EQ(layout->m_btnOutputPath->GetId(), 1000);
    // GTK keeps the height it needs; the row's height is the button's anyway.
    EXPECT_EQ(layout->m_btnOutputPath->GetSize().x, 32);
    EXPECT_EQ(layout->m_btnOutputPath->GetBitmapLabel().GetSize(), wxSize(22, 18));

    EXPECT_TRUE(layout->m_chkRelativeOutput->GetValue());
    EXPECT_TRUE(layout->m_chkCutOutBadParts->GetValue());
    EXPECT_TRUE(layout->m_chkKeepOriginal->GetValue());
    EXPECT_FALSE(layout->m_chkRecoverKeyFrames->GetValue());
    EXPECT_FALSE(layout->m_btnOutputPath->IsEnabled());
    EXPECT_FALSE(layout->m_txtOutputPath->IsEnabled());
    EXPECT_TRUE(layout->m_txtOutputPath->GetValue().empty());
    EXPECT_EQ(layout->m_lstFiles->GetCount(), 0u);
    EXPECT_EQ(layout->m_gauge->GetValue(), 0);
    EXPECT_EQ(layout->m_gauge->GetRange(), 100);
    EXPECT_TRUE(layout->m_txtLog->IsMultiLine());
    EXPECT_TRUE(layout->m_txtLog->IsEditable());
    // A substring search: the log must hold this name somewhere from the start, and the rest of
    // its text is left open.
    EXPECT_NE(layout->m_txtLog->GetValue().Find("the Korvane developers"), wxNOT_FOUND);

    EXPECT_EQ(Tip(layout->m_chkRelativeOutput),
              "Writes each repaired file into the folder of its original.");
    EXPECT_EQ(Tip(layout->m_btnOutputPath), "Output file folder");
    EXPECT_EQ(Tip(layout->m_txtOutputPath), "Output file folder");
    EXPECT_EQ(Tip(layout->m_btnStrip), "Removes the index from each file in place; most video players then "
                                       "cannot seek in the file.");
    EXPECT_EQ(Tip(layout->m_chkCutOutBadParts),
              "This option removes corrupt frames from the file instead of leaving them inside the video.");
    EXPECT_EQ(Tip(layout->m_chkKeepOriginal), "Keeps the original file untouched and writes the repaired file separately. "
                                              "Untick it to repair the original file in place (not recommended for "
                                              "files still being downloaded).");
    EXPECT_EQ(Tip(layout->m_chkRecoverKeyFrames),
              "This option removes potentially corrupted frames after a broken section until the next "
              "key frame. It's good for previewing but not recommended for repair operations.");
    layout->Destroy();
}

// Measures the same controls at two client sizes and compares the differences, so the test does
// not depend on the theme's absolute sizes. Both directions grow by 200: 800 to 1000 wide and 400
// to 600 high.
TEST_F(WindowTest, OnlyTheListAndLogRowTakesExtraHeightAndTheyShareItsWidth)
{
    auto* layout = new BareLayout;
    layout->Show();
    layout->SetClientSize(800, 400);
    layout->Layout();
    Pump();
    const wxSize list1 = layout->m_lstFiles->GetSize();
    const wxSize gauge1 = layout->m_gauge->GetSize();
    const wxSize path1 = layout->m_txtOutputPath->GetSize();
    const wxSize about1 = layout->m_btnAbout->GetSize();

    layout->SetClientSize(1000, 600);
    layout->Layout();
    Pump();
    const wxSize list2 = layout->m_lstFiles->GetSize();
    // All 200 extra pixels of height must reach the list. If another row stretched as well, this
    // difference would come out smaller.
    EXPECT_EQ(list2.y - list1.y, 200);
    EXPECT_EQ(layout->m_txtLog->GetSize().y, list2.y);
    // The list and the log halve the width, and an odd number of pixels cannot be halved evenly,
    // so one may be a pixel wider.
    EXPECT_LE(std::abs(layout->m_txtLog->GetSize().x - list2.x), 1);
    EXPECT_EQ(layout->m_gauge->GetSize().y, gauge1.y);
    // The gauge and the path field are alone in taking up extra width in their rows, so each gains
    // the full 200.
    EXPECT_EQ(layout->m_gauge->GetSize().x - gauge1.x, 200);
    EXPECT_EQ(layout->m_txtOutputPath->GetSize().x - path1.x, 200);
    EXPECT_EQ(layout->m_btnAbout->GetSize(), about1);
    layout->Destroy();
}

// The counterpart of TheTwoOutputBoxesAreLinked: the same toggles on the base class must not set
// off the enabling rules, which shows that those belong to the derived window.
TEST_F(WindowTest, TheBareLayoutsHandlersChangeNothing)
{
    auto* layout = new BareLayout;
    Toggle(layout->m_chkKeepOriginal, false);
    Toggle(layout->m_chkRelativeOutput, false);
    Click(layout->m_btnClear);
    // Both folder controls start disabled. In the real window, switching the output boxes can
    // enable them; here they stay as they were.
    EXPECT_FALSE(layout->m_txtOutputPath->IsEnabled());
    EXPECT_FALSE(layout->m_btnOutputPath->IsEnabled());
    // The box itself still changes when toggled; only the reactions to it are absent.
    EXPECT_FALSE(layout->m_chkKeepOriginal->GetValue());
    layout->Destroy();
}

// Drives SetControlsBusy and SetControlsIdle directly, first against a table of all controls and
// then for the folder controls, whose idle state depends on the output boxes.
TEST_F(WindowTest, IdleAndBusyStatesEnableTheRightControls)
{
    TestWindow* w = Open();
    struct Row
    {
        wxWindow* control;
        bool idle; // enabled when idle with relative output on
        bool busy;
    };
    // Fix and About stay enabled in both states, and Stop is enabled only while busy. The folder
    // controls are off in both columns because relative output is on at the start.
    const Row rows[] = {
        {w->m_btnStrip, true, false},          {w->m_btnCheck, true, false},
        {w->m_btnAdd, true, false},            {w->m_btnRemove, true, false},
        {w->m_btnClear, true, false},          {w->m_btnPreferences, true, false},
        {w->m_btnStop, false, true},           {w->m_chkRelativeOutput, true, false},
        {w->m_chkCutOutBadParts, true, false}, {w->m_chkKeepOriginal, true, false},
        {w->m_chkRecoverKeyFrames, true, false}, {w->m_txtOutputPath, false, false},
        {w->m_btnOutputPath, false, false},    {w->m_btnFix, true, true},
        {w->m_btnAbout, true, true},           {w->m_btnReference, true, false},
        {w->m_txtReference, true, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.control->IsEnabled(), r.idle) << "idle: " << r.control->GetLabel();
    w->SetControlsBusy();
    for (const auto& r : rows)
        EXPECT_EQ(r.control->IsEnabled(), r.busy) << "busy: " << r.control->GetLabel();
    // Back to idle: the folder controls follow the two output boxes.
    w->SetControlsIdle();
    EXPECT_FALSE(w->m_txtOutputPath->IsEnabled());
    // SetValue sends no checkbox event, so no handler runs here. The enabled state checked below
    // therefore comes from SetControlsIdle reading the boxes again.
    w->m_chkRelativeOutput->SetValue(false);
    w->SetControlsBusy();
    w->SetControlsIdle();
    EXPECT_TRUE(w->m_txtOutputPath->IsEnabled());
    EXPECT_TRUE(w->m_btnOutputPath->IsEnabled());
    // Relative output is still off from the step above, so this shows the second condition: the
    // folder controls need keep original on and relative output off. With both boxes off they are
    // disabled.
    w->m_chkKeepOriginal->SetValue(false);
    w->SetControlsBusy();
    w->SetControlsIdle();
    EXPECT_FALSE(w->m_txtOutputPath->IsEnabled());
    EXPECT_FALSE(w->m_btnOutputPath->IsEnabled());
}

// The steps build on each other in one window, so each expectation depends on the box states the
// earlier toggles left behind.
TEST_F(WindowTest, TheTwoOutputBoxesAreLinked)
{
    TestWindow* w = Open();
    // Unchecking keep original turns relative output off and the folder off.
    Toggle(w->m_chkKeepOriginal, false);
    EXPECT_FALSE(w->m_chkRelativeOutput->GetValue());
    EXPECT_FALSE(w->m_txtOutputPath->IsEnabled());
    EXPECT_FALSE(w->m_btnOutputPath->IsEnabled());
    // Checking it again offers the folder.
    Toggle(w->m_chkKeepOriginal, true);
    // Ticking keep original again does not bring relative output back, although it was on before
    // the first toggle. That is why the folder controls become enabled here.
    EXPECT_FALSE(w->m_chkRelativeOutput->GetValue());
    EXPECT_TRUE(w->m_txtOutputPath->IsEnabled());
    EXPECT_TRUE(w->m_btnOutputPath->IsEnabled());
    // Relative output takes the folder away; it needs keep original.
    Toggle(w->m_chkKeepOriginal, false);
    // Both boxes are off at this point. Ticking relative output must tick keep original too,
    // because a separate output file only exists when the original is kept.
    Toggle(w->m_chkRelativeOutput, true);
    EXPECT_TRUE(w->m_chkKeepOriginal->GetValue());
    EXPECT_FALSE(w->m_txtOutputPath->IsEnabled());
    Toggle(w->m_chkRelativeOutput, false);
    // The link runs one way: unticking relative output leaves keep original ticked, and so the
    // folder controls return.
    EXPECT_TRUE(w->m_chkKeepOriginal->GetValue());
    EXPECT_TRUE(w->m_txtOutputPath->IsEnabled());
    EXPECT_TRUE(w->m_btnOutputPath->IsEnabled());
    // The other two boxes stand alone.
    Toggle(w->m_chkCutOutBadParts, false);
    Toggle(w->m_chkRecoverKeyFrames, true);
    EXPECT_TRUE(w->m_chkKeepOriginal->GetValue());
    EXPECT_FALSE(w->m_chkRelativeOutput->GetValue());
    EXPECT_TRUE(w->m_txtOutputPath->IsEnabled());
}

// The cases run in order on one window without clearing the list, so each "after" column is the
// starting list of the next case.
TEST_F(WindowTest, DroppedAndAddedFilesFollowTheAddingRule)
{
    TestWindow* w = Open();
    const std::string a = Home() + "/a.avi";
    const std::string upper = Home() + "/A.avi";
    const std::string spaced = Home() + "/with blank.avi";
    // Sixteen zero bytes are not an AVI file. The files are still expected on the list, so adding
    // does not depend on their content.
    for (const auto& p : {a, upper, spaced})
        avitest::WriteFile(p, avitest::Bytes(16, 0));
    // The folder carries the .avi ending so that its name cannot be the reason it is refused.
    const std::string folder = Home() + "/folder.avi";
    ::mkdir(folder.c_str(), 0700);

    struct Case
    {
        std::vector<std::string> dropped;
        bool on_list;
        std::vector<std::string> after;
    };
    // The last case drops all three known files in reverse order: nothing is added twice and the
    // existing order a, upper, spaced stays.
    const Case cases[] = {
        {{a}, false, {a}},
        {{a}, true, {a}},                                // the same file again
        {{Home() + "/missing.avi", folder}, false, {a}}, // no such file; a folder
        {{upper, spaced}, true, {a, upper, spaced}},     // letter case makes another file
        {{spaced, upper, a}, false, {a, upper, spaced}},
    };
    for (const auto& c : cases) {
        Drop(w, c.dropped, c.on_list);
        EXPECT_EQ(Entries(w), c.after);
    }
    // The drop reports that it took the files, whatever they were.
    wxArrayString nothing;
    // Even an empty drop is answered with true, so the result says nothing about how many files
    // were added.
    EXPECT_TRUE(w->GetFrameDropTarget()->OnDropFiles(0, 0, nothing));
}

// Builds the layout once per language and collects the lower-cased letter after each ampersand.
// Two controls with the same letter would make Alt plus that key ambiguous.
TEST_F(WindowTest, EveryButtonAndBoxHasItsOwnMnemonicInEveryCatalog)
{
    // The lookup path has to be known before AddCatalog searches for a language's catalog, so it
    // is registered ahead of the loop.
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(KORVANE_BUILD_DIR "/locale");
    std::vector<std::string> languages = {"en"};
    for (const std::string& lang : media::CatalogLanguages())
        languages.push_back(lang);
    for (const std::string& language : languages) {
        const char* lang = language.c_str();
        auto* translations = new wxTranslations;
        translations->SetLanguage(wxString(lang));
        // English is the language of the source strings, so it has no catalog to load and its
        // labels appear untranslated.
        if (std::string(lang) != "en") {
            ASSERT_TRUE(translations->AddCatalog("Korvane")) << lang;
        }
        // Set takes ownership of the object. It comes before the layout is built because labels
        // are translated while the controls are created; a later change would not alter them.
        wxTranslations::Set(translations);
        auto* layout = new BareLayout;
        std::vector<wxWindow*> controls = {layout->m_chkRelativeOutput, layout->m_btnAbout, layout->m_btnAdd,
                                           layout->m_btnRemove, layout->m_btnClear, layout->m_btnPreferences,
                                           layout->m_btnFix, layout->m_btnStrip, layout->m_btnCheck,
                                           layout->m_btnStop, layout->m_chkCutOutBadParts,
                                           layout->m_chkKeepOriginal, layout->m_chkRecoverKeyFrames};
        std::vector<gunichar> keys;
        for (wxWindow* control : controls) {
            const wxString label = control->GetLabel();
            const int at = label.Find('&');
            ASSERT_NE(at, wxNOT_FOUND) << lang << ": " << label;
            // An ampersand at the very end marks no letter. For a five-character label with it at
            // index 4, at + 1 is 5, which is not below the length, so the test stops before
            // reading past the end.
            ASSERT_LT(static_cast<size_t>(at + 1), label.length()) << lang << ": " << label;
            // Folding the case makes "&O" and "&o" count as the same key. The Unicode function is
            // needed since many catalogs use letters outside ASCII.
            const gunichar key = g_unichar_tolower(static_cast<gunichar>(label[at + 1].GetValue()));
            EXPECT_TRUE(g_unichar_isalnum(key)) << lang << ": " << label;
            // The key is counted before it is stored, so a result of 1 means an earlier control
            // already uses it. In English the thirteen keys are o, b, a, r, l, p, f, s, c, t, d, k
            // and v.
            EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << lang << ": " << label;
            keys.push_back(key);
        }
        layout->Destroy();
        // Destroy() only schedules a top-level window for deletion. Events are run here so that
        // the layout is gone before its translations are removed and the next language starts.
        Pump();
        wxTranslations::Set(nullptr);
    }
}

TEST_F(WindowTest, TheWindowKeepsItsControlsWholeFixIsTheDefaultAndDialogsCarryTheIcon)
{
    TestWindow* w = Open();
    // It cannot be shrunk below what its controls need.
    EXPECT_EQ(w->GetMinClientSize(), w->GetSizer()->GetMinSize());
    // Asks for far less than the controls need; the window has to hold its minimum in both
    // directions.
    w->SetClientSize(100, 100);
    Pump();
    EXPECT_GE(w->GetClientSize().x, w->GetSizer()->GetMinSize().x);
    EXPECT_GE(w->GetClientSize().y, w->GetSizer()->GetMinSize().y);
    EXPECT_EQ(w->GetDefaultItem(), w->m_btnFix);
    // No empty band under the relative-output box: the folder row follows it.
    const int box_bottom = w->m_chkRelativeOutput->GetRect().GetBottom();
    EXPECT_LT(w->m_txtOutputPath->GetPosition().y - box_bottom, 20);

    PreferencesDialog prefs(wxGetApp().GetLocale(), w, -1);
    EXPECT_TRUE(prefs.GetIcon().IsOk());
    UpdateDialog_Gui* notice = nullptr;
    // The hook sees the dialog before it is shown. Returning wxID_CLOSE answers it at once, so no
    // modal loop waits for a user.
    langtest::ModalRecorder hook([&](wxDialog* dialog) {
        notice = dynamic_cast<UpdateDialog_Gui*>(dialog);
        if (notice != nullptr) {
            EXPECT_TRUE(notice->GetIcon().IsOk());
        }
        return static_cast<int>(wxID_CLOSE);
    });
    VersionChecker::ShowIfNewer("0.35", "0.34", w);
    // The pointer is only compared with null here: the dialog may be gone once ShowIfNewer has
    // returned, so its icon is checked inside the hook.
    EXPECT_NE(notice, nullptr);
}

TEST_F(WindowTest, FilesDroppedOnTheFrameTheListOrTheLogLandInTheList)
{
    TestWindow* w = Open();
    std::vector<std::string> paths;
    for (const char* name : {"frame.avi", "list.avi", "log.avi"}) {
        paths.push_back(Home() + "/" + name);
        avitest::WriteFile(paths.back(), avitest::Bytes(16, 0));
    }
    wxWindow* const targets[] = {w, w->m_lstFiles, w->m_txtLog};
    std::vector<std::string> expected;
    for (size_t i = 0; i < 3; ++i) {
        // The drop target the toolkit hands a drop on that control to.
        auto* target = dynamic_cast<wxFileDropTarget*>(targets[i]->GetDropTarget());
        // Stops the test if the control has no drop target or one that does not take files, since
        // the pointer is used right below.
        ASSERT_NE(target, nullptr) << i;
        wxArrayString names;
        names.Add(wxString::FromUTF8(paths[i]));
        EXPECT_TRUE(target->OnDropFiles(5, 5, names));
        // The expected list grows by one per target, so each step also proves that earlier drops
        // are still there and in order.
        expected.push_back(paths[i]);
        EXPECT_EQ(Entries(w), expected);
    }
}

TEST_F(WindowTest, RemoveTakesTheSelectedEntriesAndClearEmptiesTheList)
{
    TestWindow* w = Open();
    std::vector<std::string> paths;
    for (const char* name : {"1.avi", "2.avi", "3.avi", "4.avi"}) {
        paths.push_back(Home() + "/" + name);
        avitest::WriteFile(paths.back(), avitest::Bytes(16, 0));
    }
    Drop(w, paths);
    w->m_lstFiles->SetSelection(0);
    // Rows 0, 2 and 3 go together. Removing row 0 first would move the old row 2 to row 1, so a
    // removal that ignores the shift would take the wrong entries; only paths[1] may remain.
    w->m_lstFiles->SetSelection(2);
    w->m_lstFiles->SetSelection(3);
    Click(w->m_btnRemove);
    EXPECT_EQ(Entries(w), std::vector<std::string>{paths[1]});
    // Removed files can come back.
    Drop(w, {paths[3]});
    // A file that comes back is appended at the end and does not return to its old position.
    EXPECT_EQ(Entries(w), (std::vector<std::string>{paths[1], paths[3]}));
    Click(w->m_btnClear);
    EXPECT_TRUE(Entries(w).empty());
}

TEST_F(WindowTest, RemoveTakesExactlyTheEntriesSelectedWhenPressed)
{
    TestWindow* w = Open();
    std::vector<std::string> paths;
    for (const char* name : {"a.avi", "b.avi", "c.avi", "d.avi"}) {
        paths.push_back(Home() + "/" + name);
        avitest::WriteFile(paths.back(), avitest::Bytes(16, 0));
    }
    struct Case
    {
        std::vector<int> selected;
        std::vector<int> left;
    };
    // Covers a middle row, the first, the last, two neighbours, both ends and no selection. With
    // nothing selected, Remove has to leave all four entries.
    const Case cases[] = {
        {{1}, {0, 2, 3}}, {{0}, {1, 2, 3}}, {{3}, {0, 1, 2}}, {{1, 2}, {0, 3}}, {{0, 3}, {1, 2}}, {{}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Each case starts from the same four entries, because the previous one removed some.
        Click(w->m_btnClear);
        Drop(w, paths);
        w->Raise();
        // With the focus in the list, its cursor can stand on a row. The cursor's row must not be
        // mistaken for a selected one.
        w->m_lstFiles->SetFocus();
        Pump();
        // As a user's click does: the row is selected and the list's cursor stands on it.
        for (int index : c.selected)
            w->m_lstFiles->SetSelection(index);
        Pump();
        Click(w->m_btnRemove);
        Pump();
        std::vector<std::string> expected;
        for (int index : c.left)
            expected.push_back(paths[static_cast<size_t>(index)]);
        // The -1 stands in for an empty selection, as back() on an empty vector is undefined.
        EXPECT_EQ(Entries(w), expected) << "selected " << c.selected.size() << " ending " << (c.selected.empty() ? -1 : c.selected.back());
    }
}

TEST(WindowOutputName, IsKorvaneDotNameBesideTheFileOrInTheFolder)
{
    struct Case
    {
        const char* path;
        bool relative;
        const char* folder;
        const char* expected;
    };
    // The folder column counts only when relative is false: the first row ignores "/out". Only the
    // file name gets the prefix, dots inside it stay, and a bare "clip.avi" gains no separator.
    const Case cases[] = {
        {"/videos/clip.avi", true, "/out", "/videos/Korvane.clip.avi"},
        {"/videos/clip.avi", false, "/out", "/out/Korvane.clip.avi"},
        {"/videos/clip.avi", false, "/out/", "/out/Korvane.clip.avi"}, // one separator, however typed
        {"/my videos/a b.avi", true, "", "/my videos/Korvane.a b.avi"},
        {"/a.avi", true, "", "/Korvane.a.avi"},
        {"/videos/x.y.avi", false, "/o u t", "/o u t/Korvane.x.y.avi"},
        {"clip.avi", true, "", "Korvane.clip.avi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OutputPathFor(c.path, c.relative, c.folder), c.expected) << c.path;
}

TEST_F(WindowTest, AboutBoxNamesTheProgramItsMakersAndItsTranslators)
{
    // The web address is built from the stored host, so the entry is written before AboutInfo is
    // called.
    Config()->Write(Settings::kUpdateHost, "updates.example.net");
    const wxAboutDialogInfo info = Korvane::AboutInfo();
    EXPECT_EQ(info.GetName(), "Korvane");
    EXPECT_EQ(info.GetVersion(), "v0.34");
    EXPECT_EQ(info.GetDescription(), "Korvane is an AVI Video Repair and Preview utility");
    EXPECT_EQ(info.GetWebSiteURL(), "http://updates.example.net/");
    ASSERT_EQ(info.GetDevelopers().size(), 1u);
    EXPECT_EQ(info.GetDevelopers()[0], "the Korvane developers");
    EXPECT_NE(info.GetCopyright().Find("the Korvane developers"), wxNOT_FOUND);
    EXPECT_FALSE(info.GetLicence().empty());
    const char* languages[] = {"Czech",    "Farsi",  "French",  "German",  "Hebrew",  "Hungarian", "Italian",
                               "Japanese", "Korean", "Spanish", "Russian", "Turkish", "Ukrainian"};
    const wxArrayString& translators = info.GetTranslators();
    // An assertion, not an expectation, because the loop below indexes thirteen entries. The order
    // is compared too.
    ASSERT_EQ(translators.size(), 13u);
    for (size_t i = 0; i < 13; ++i)
        EXPECT_EQ(translators[i], wxString(languages[i]) + ": the Korvane translation team");

    // Without a stored host the address falls back to the default one, and a fresh call picks that
    // up.
    Config()->DeleteEntry(Settings::kUpdateHost);
    EXPECT_EQ(Korvane::AboutInfo().GetWebSiteURL(), wxString("http://") + Settings::kDefaultUpdateHost + "/");
}

namespace {

// GTK's choosers take a path set from outside only once they have read its
// folder, which happens in the event loop.
wxString Chosen(wxFileDialog* dialog, const wxString&)
{
    // GetPaths is used since a chooser with wxFD_MULTIPLE does not support GetPath. The list stays
    // empty until GTK has taken the selection.
    wxArrayString paths;
    dialog->GetPaths(paths);
    return paths.empty() ? wxString() : paths[0];
}
// The folder chooser keeps a folder only when it is accepted: accept it the way
// its own button does, once it stands in the folder.
wxString Chosen(wxDirDialog* dialog, const wxString& wanted)
{
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog->GetHandle());
    // GTK returns a newly allocated string or null. It is copied into a wxString first and then
    // freed; g_free accepts null.
    gchar* current = gtk_file_chooser_get_filename(chooser);
    const wxString folder = current != nullptr ? wxString::FromUTF8(current) : wxString();
    g_free(current);
    // Accepts only when the chooser has reached the wanted folder, so its starting folder is never
    // taken by mistake. Once GetPath() is filled, later calls do not send the response again.
    if (dialog->GetPath().empty() && folder == wanted)
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return dialog->GetPath();
}
template <class Dialog> bool SettlePath(Dialog* dialog, const wxString& path)
{
    dialog->SetPath(path);
    // Sets the path once and then polls, up to 2500 rounds with 2 ms of sleep each, so about five
    // seconds at least before giving up. The overload of Chosen is picked by the dialog's type.
    for (int i = 0; i < 2500 && Chosen(dialog, path) != path; ++i) {
        // GTK's work happens in events, so sleeping alone would never let the path arrive. This
        // needs an active event loop, as GetActive() returns null without one.
        wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
        wxMilliSleep(2);
    }
    return Chosen(dialog, path) == path;
}

// The folder a chooser opens in: GTK names it once the chooser is up.
std::string FolderShownBy(wxWindow* dialog)
{
    // Under wxTEST_DIALOG the dialog is not shown, so the widget is brought up by hand and hidden
    // again before returning. An empty result means that GTK named no folder in time.
    gtk_widget_show(dialog->GetHandle());
    std::string shown;
    for (int i = 0; i < 2500 && shown.empty(); ++i) {
        wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog->GetHandle()));
        shown = folder != nullptr ? folder : "";
        g_free(folder);
        if (shown.empty())
            wxMilliSleep(2);
    }
    gtk_widget_hide(dialog->GetHandle());
    return shown;
}

// A chooser answered with a path, or cancelled.
template <class Dialog> class ExpectChoice : public wxExpectModalBase<Dialog, ExpectChoice<Dialog>>
{
public:
    // By default the chooser is accepted with the path and nothing extra is checked. Passing
    // wxID_CANCEL leaves the path unused.
    ExpectChoice(const char* title, const wxString& path, int id = wxID_OK,
                 std::function<void(Dialog*)> check = nullptr)
        : title_(title), path_(path), id_(id), check_(check)
    {
    }

protected:
    int OnInvoked(Dialog* dialog) const override
    {
        EXPECT_EQ(dialog->GetMessage(), title_);
        // Runs before SettlePath, so the check sees the chooser as the program opened it.
        // FolderShownBy relies on this to report the starting folder.
        if (check_)
            check_(dialog);
        if (id_ == wxID_OK) {
            EXPECT_TRUE(SettlePath(dialog, path_)) << path_;
        }
        // This becomes the result of the program's ShowModal call, as if the user had pressed that
        // button.
        return id_;
    }
    wxString GetDefaultDescription() const override { return "chooser \"" + title_ + "\""; }

private:
    wxString title_;
    wxString path_;
    int id_;
    std::function<void(Dialog*)> check_;
};

} // namespace

TEST_F(WindowTest, AddFilesTakesTheChosenFilesByTheAddingRule)
{
    TestWindow* w = Open();
    const std::string a = Home() + "/chosen.avi";
    avitest::WriteFile(a, avitest::Bytes(16, 0));
    // AVI files offered first, then all files.
    const auto filters = [](wxFileDialog* dialog) {
        EXPECT_EQ(dialog->GetWildcard(), "AVI files (*.avi)|*.avi;*.AVI;*.Avi|All files|*");
        EXPECT_EQ(dialog->GetFilterIndex(), 0);
        EXPECT_TRUE(dialog->HasFlag(wxFD_MULTIPLE));
    };
    wxTEST_DIALOG(Click(w->m_btnAdd), ExpectChoice<wxFileDialog>("Choose files", wxString::FromUTF8(a), wxID_OK, filters));
    EXPECT_EQ(Entries(w), std::vector<std::string>{a});
    // Choosing the same file again must not list it twice, just as with a repeated drop.
    wxTEST_DIALOG(Click(w->m_btnAdd), ExpectChoice<wxFileDialog>("Choose files", wxString::FromUTF8(a)));
    EXPECT_EQ(Entries(w), std::vector<std::string>{a});
    wxTEST_DIALOG(Click(w->m_btnAdd), ExpectChoice<wxFileDialog>("Choose files", wxString::FromUTF8(Home() + "/x.avi"), wxID_CANCEL));
    EXPECT_EQ(Entries(w), std::vector<std::string>{a});
}

// Add Files opens in the folder files were last added from, in a later run too.
TEST_F(WindowTest, AddFilesOpensWhereFilesWereLastAdded)
{
    const std::string folder = Home() + "/videos here";
    ::mkdir(folder.c_str(), 0700);
    const std::string file = folder + "/one.avi";
    avitest::WriteFile(file, avitest::Bytes(16, 0));
    TestWindow* w = Open();
    wxTEST_DIALOG(Click(w->m_btnAdd), ExpectChoice<wxFileDialog>("Choose files", wxString::FromUTF8(file)));
    // Reads the file on disk while the window is still open, so the folder has to be written when
    // files are added and not only at the end.
    EXPECT_NE(ReadText(ConfigFile()).find("PathAdd=" + folder + "\n"), std::string::npos) << ReadText(ConfigFile());
    CloseAllWindows();
    // Set returns the previous configuration object, which the caller then owns. Deleting it makes
    // the next window read its settings from the file, as a new run would.
    delete wxConfigBase::Set(nullptr);
    w = Open();
    const auto starts_in = [folder](wxFileDialog* dialog) { EXPECT_EQ(FolderShownBy(dialog), folder); };
    // Cancelled, because only the starting folder matters here; the check has already run by then.
    wxTEST_DIALOG(Click(w->m_btnAdd),
                  ExpectChoice<wxFileDialog>("Choose files", wxString::FromUTF8(file), wxID_CANCEL, starts_in));
}

// After Remove nothing is selected, so a second Remove takes nothing; Delete
// in the list removes as the button does.
TEST_F(WindowTest, RemoveLeavesNothingSelectedAndDeleteRemovesToo)
{
    TestWindow* w = Open();
    std::vector<std::string> paths;
    for (const char* name : {"a.avi", "b.avi", "c.avi", "d.avi"}) {
        paths.push_back(Home() + "/" + name);
        avitest::WriteFile(paths.back(), avitest::Bytes(16, 0));
    }
    Drop(w, paths);
    w->m_lstFiles->SetFocus();
    w->m_lstFiles->SetSelection(1);
    Pump();
    Click(w->m_btnRemove);
    Pump();
    wxArrayInt selected;
    // The row that moves up into the removed one's place must not become selected, or the second
    // Remove below would take it.
    EXPECT_EQ(w->m_lstFiles->GetSelections(selected), 0) << "row " << (selected.empty() ? -1 : selected[0]);
    Click(w->m_btnRemove);
    EXPECT_EQ(EntryPaths(w), (std::vector<std::string>{paths[0], paths[2], paths[3]}));

    // The list now holds a, c and d, so row 2 is d and Delete has to leave a and c.
    w->m_lstFiles->SetSelection(2);
    Pump();
    langtest::PressKey(w, GDK_KEY_Delete);
    Pump();
    EXPECT_EQ(EntryPaths(w), (std::vector<std::string>{paths[0], paths[2]}));
    EXPECT_EQ(w->m_lstFiles->GetSelections(selected), 0);
}

// The window's icon comes at every size a desktop asks for, on the window and
// its dialogs; the folder pictures come at twice and three times their size,
// each pixel a square.
TEST_F(WindowTest, IconsComeAtEverySizeAndPicturesScaleSharply)
{
    TestWindow* w = Open();
    std::vector<int> sizes;
    for (size_t i = 0; i < w->GetIcons().GetIconCount(); ++i)
        sizes.push_back(w->GetIcons().GetIconByIndex(i).GetWidth());
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
    PreferencesDialog prefs(wxGetApp().GetLocale(), w, -1);
    EXPECT_EQ(prefs.GetIcons().GetIconCount(), 6u);

    const wxBitmapBundle folder = Scaled(folder_xpm);
    const wxImage one = folder.GetBitmap(wxSize(22, 18)).ConvertToImage();
    const wxImage two = folder.GetBitmap(wxSize(44, 36)).ConvertToImage();
    // Asserted before the pixel loop, which would read outside the image if the size were smaller.
    ASSERT_EQ(two.GetSize(), wxSize(44, 36));
    ASSERT_EQ(folder.GetBitmap(wxSize(66, 54)).GetSize(), wxSize(66, 54));
    // Each source pixel must fill a two by two square: the pixel at (5, 3) has to equal the
    // original at (2, 1). Smoothing would give mixed values at the edges. Only the red channel is
    // compared.
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 44; ++x)
            ASSERT_EQ(two.GetRed(x, y), one.GetRed(x / 2, y / 2)) << x << "," << y;
}

TEST_F(WindowTest, TheChosenOutputFolderIsShownAndStoredAtOnce)
{
    TestWindow* w = Open();
    // The folder button is disabled while relative output is on, so that is switched off first.
    Toggle(w->m_chkRelativeOutput, false);
    const std::string folder = Home() + "/chosen folder";
    ::mkdir(folder.c_str(), 0700);
    // It opens at home while no folder is set, then at the output folder.
    const auto starts_at = [](const std::string& where) {
        // The folder is captured by value because the returned function outlives the call that
        // made it.
        return [where](wxDirDialog* dialog) { EXPECT_EQ(FolderShownBy(dialog), where); };
    };
    wxTEST_DIALOG(Click(w->m_btnOutputPath), ExpectChoice<wxDirDialog>("Choose the output folder", wxString::FromUTF8(folder), wxID_CANCEL, starts_at(Home())));
    // Cancelling must leave the field empty even though a path was handed to the expectation.
    EXPECT_TRUE(w->m_txtOutputPath->GetValue().empty());
    wxTEST_DIALOG(Click(w->m_btnOutputPath), ExpectChoice<wxDirDialog>("Choose the output folder", wxString::FromUTF8(folder)));
    EXPECT_EQ(w->m_txtOutputPath->GetValue(), wxString::FromUTF8(folder));
    wxTEST_DIALOG(Click(w->m_btnOutputPath), ExpectChoice<wxDirDialog>("Choose the output folder", wxString::FromUTF8(folder), wxID_CANCEL, starts_at(folder)));
    // The window is still open here, so the choice has to be on disk without waiting for the
    // program to end.
    EXPECT_NE(ReadText(ConfigFile()).find("PathOut=" + folder + "\n"), std::string::npos);
}

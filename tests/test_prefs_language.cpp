// A language chosen in the preferences rebuilds the main window in that language.
#include "test_window_support.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>

#include "PreferencesDialog.h"
#include "test_language_support.h"

namespace {

class LanguageSwitch : public WindowTest
{
protected:
    void SetUp() override
    {
        langtest::SetSystemLanguage("fr_FR.UTF-8");
        WindowTest::SetUp();
        // The program as built, with its catalogs in locale/ beside it.
        wxGetApp().SetProgramPath(KORVANE_BUILD_DIR "/korvane");
    }

    // Opens the preferences of the one main window, picks `language` and closes
    // the dialog through its close box; returns the main window afterwards.
    wxWindow* ChooseInPreferences(wxWindow* window, const wxString& language)
    {
        int opened = 0;
        langtest::ModalRecorder hook([&](wxDialog* dialog) {
            auto* prefs = dynamic_cast<PreferencesDialog*>(dialog);
            if (prefs == nullptr)
                return static_cast<int>(wxID_CANCEL);
            ++opened;
            EXPECT_TRUE(prefs->m_choiceLanguage->SetStringSelection(language)) << language;
            prefs->CallAfter([prefs] { prefs->Close(); });
            return static_cast<int>(wxID_NONE);
        });
        // The button labelled in the language the window was built in.
        wxButton* preferences = nullptr;
        for (wxWindow* control : Controls(window))
            if (auto* button = dynamic_cast<wxButton*>(control))
                if (button->GetLabel() == wxGetTranslation("&Preferences"))
                    preferences = button;
        EXPECT_NE(preferences, nullptr);
        if (preferences == nullptr)
            return nullptr;
        Click(preferences);
        Pump();
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(wxTopLevelWindows.size(), 1u);
        return wxTopLevelWindows.empty() ? nullptr : wxTopLevelWindows.front();
    }

    static std::vector<wxWindow*> Controls(wxWindow* window)
    {
        std::vector<wxWindow*> out;
        for (wxWindow* child : window->GetChildren()) {
            out.push_back(child);
            for (wxWindow* inner : Controls(child))
                out.push_back(inner);
        }
        return out;
    }

    // Button, check box and label texts, in the window's order.
    static std::vector<wxString> Labels(wxWindow* window)
    {
        std::vector<wxString> out;
        for (wxWindow* control : Controls(window))
            if (dynamic_cast<wxButton*>(control) != nullptr ||
                dynamic_cast<wxCheckBox*>(control) != nullptr ||
                dynamic_cast<wxStaticText*>(control) != nullptr)
                out.push_back(wxControl::RemoveMnemonics(control->GetLabel()));
        return out;
    }

    static bool Shows(wxWindow* window, const char* utf8)
    {
        const std::vector<wxString> labels = Labels(window);
        return std::find(labels.begin(), labels.end(), wxString::FromUTF8(utf8)) != labels.end();
    }
};

const char* const kEnglishLabels[] = {"Fix", "Add Files", "Preferences", "Source Files",
                                      "Keep Original File"};
const char* const kFrenchLabels[] = {"Réparer", "Ajouter des fichiers", "Préférences", "Fichiers source",
                                     "Conserver le fichier d'origine"};

} // namespace

TEST_F(LanguageSwitch, FrenchEnglishAndDefault)
{
    wxWindow* window = Open();
    for (const char* label : kEnglishLabels)
        EXPECT_TRUE(Shows(window, label)) << label;

    window = ChooseInPreferences(window, wxString::FromUTF8("Français"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Config()->Read(Settings::kLanguage, -1L), long{wxLANGUAGE_FRENCH});
    EXPECT_EQ(wxGetApp().GetLocale()->GetLanguage(), wxLANGUAGE_FRENCH);
    for (const char* label : kFrenchLabels)
        EXPECT_TRUE(Shows(window, label)) << label;

    window = ChooseInPreferences(window, "English");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(wxGetApp().GetLocale()->GetLanguage(), wxLANGUAGE_ENGLISH);
    for (const char* label : kEnglishLabels)
        EXPECT_TRUE(Shows(window, label)) << label;

    // The system speaks French: "Default" brings French back ...
    window = ChooseInPreferences(window, wxGetTranslation("Default"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Config()->Read(Settings::kLanguage, -1L), long{wxLANGUAGE_DEFAULT});
    for (const char* label : kFrenchLabels)
        EXPECT_TRUE(Shows(window, label)) << label;

    // ... and choosing it again while it is in force keeps the window.
    wxWindow* same = ChooseInPreferences(window, wxGetTranslation("Default"));
    EXPECT_EQ(same, window);
    for (const wxString& message : log_->messages)
        ADD_FAILURE() << message;
}

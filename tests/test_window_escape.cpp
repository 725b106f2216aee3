// Escape closes every dialog the window opens: the toolkit's file and folder
// choosers, the About box, the message boxes and the preferences. Each dialog
// is really shown; a GLib timer, which fires inside any modal loop, finds it
// among GTK's top windows and sends it the key through GTK's key handling.
#include "test_window_support.h"

#include <gtk/gtk.h>

#include <wx/bmpbuttn.h>

#include "PreferencesDialog.h"
#include "UpdateDialog_Gui.h"
#include "VersionChecker.h"
#include "test_language_support.h"
#include "test_update_server.h"

namespace {

using WindowKind = GType (*)();

// The shown top window of that kind with that title, or null.
GtkWindow* ShownWindow(WindowKind kind, const std::string& title)
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
        GtkWindow* window = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(window);
        if (G_TYPE_CHECK_INSTANCE_TYPE(window, kind()) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
            t != nullptr && title == t)
            found = window;
    }
    g_list_free(windows);
    return found;
}

bool AnyShown(WindowKind kind)
{
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, kind()) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            shown = true;
    g_list_free(windows);
    return shown;
}

// Steps run one after the other, each once its window is there; the test's
// own code, which may be inside a modal loop, goes on meanwhile.
class DialogScript
{
public:
    struct Step
    {
        std::string what;
        std::function<bool()> ready;
        std::function<void()> act;
    };

    explicit DialogScript(std::vector<Step> steps) : steps_(std::move(steps))
    {
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        source_ = g_timeout_add(20, &DialogScript::Tick, this);
    }

    ~DialogScript()
    {
        if (source_ != 0)
            g_source_remove(source_);
    }

    bool Done() const { return next_ >= steps_.size(); }
    bool TimedOut() const { return timed_out_; }
    std::string Waiting() const { return Done() ? std::string("nothing") : steps_[next_].what; }

private:
    static gboolean Tick(gpointer data)
    {
        auto* self = static_cast<DialogScript*>(data);
        if (self->Done()) {
            self->source_ = 0;
            return G_SOURCE_REMOVE;
        }
        if (std::chrono::steady_clock::now() > self->deadline_) {
            // A dialog that did not close must not hang the test.
            ADD_FAILURE() << "still waiting for: " << self->Waiting();
            self->next_ = self->steps_.size();
            self->timed_out_ = true;
            self->source_ = 0;
            ForceAllClosed();
            return G_SOURCE_REMOVE;
        }
        Step& step = self->steps_[self->next_];
        if (step.ready()) {
            ++self->next_;
            // An act may open a modal loop of its own, inside which this timer
            // must go on firing: it runs from a one-shot idle call instead.
            auto* act = new std::function<void()>(step.act);
            g_idle_add(
                [](gpointer p) -> gboolean {
                    auto* f = static_cast<std::function<void()>*>(p);
                    (*f)();
                    delete f;
                    return G_SOURCE_REMOVE;
                },
                act);
        }
        return G_SOURCE_CONTINUE;
    }

    static void ForceAllClosed()
    {
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l != nullptr; l = l->next)
            if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
        g_list_free(windows);
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = dynamic_cast<wxDialog*>(w); d != nullptr && d->IsModal())
                d->EndModal(wxID_CANCEL);
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    bool timed_out_ = false;
    guint source_ = 0;
    std::chrono::steady_clock::time_point deadline_;
};

// Waits for the window and presses Escape on it.
DialogScript::Step EscapeOn(WindowKind kind, const std::string& title)
{
    return {"a shown " + std::string(g_type_name(kind())) + " \"" + title + "\"",
            [kind, title] { return ShownWindow(kind, title) != nullptr; },
            [kind, title] {
                if (GtkWindow* window = ShownWindow(kind, title))
                    langtest::PressKey(GTK_WIDGET(window), GDK_KEY_Escape);
            }};
}

class EscapeTest : public WindowTest
{
protected:
    void SetUp() override
    {
        // The choosers keep their own settings: in memory, not in a dconf
        // database this machine may not reach.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        WindowTest::SetUp();
    }

    // Runs the script while `open` opens the dialog (and, when modal, waits in
    // it); then waits until the script is through and no dialog of the kind
    // (with that title, when one is given) is shown any more.
    void Run(const std::function<void()>& open, std::vector<DialogScript::Step> steps, WindowKind kind,
             const std::string& title = std::string())
    {
        const auto gone = [kind, title] { return title.empty() ? !AnyShown(kind) : !ShownWindow(kind, title); };
        // The script lasts until the dialog is gone, so that one that does not
        // close is closed at its deadline instead of holding the test.
        steps.push_back({"no shown " + std::string(g_type_name(kind())) + " " + title, gone, [] {}});
        DialogScript script(std::move(steps));
        open();
        EXPECT_TRUE(PumpUntil([&] { return script.Done(); }, 40)) << "waiting for " << script.Waiting();
        EXPECT_FALSE(script.TimedOut());
        EXPECT_TRUE(gone()) << g_type_name(kind()) << " " << title << " still shown";
    }
};

wxBitmapButton* PlayerButton(PreferencesDialog* dialog)
{
    return dialog->m_btnPlayer;
}

PreferencesDialog* ShownPreferences()
{
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<PreferencesDialog*>(w); d != nullptr && d->IsShown())
            return d;
    return nullptr;
}

} // namespace

TEST_F(EscapeTest, ClosesTheAddFilesChooserAndAddsNothing)
{
    const std::string kept = Home() + "/kept.avi";
    ASSERT_TRUE(windowtest::MakeDamagedClip(kept));
    TestWindow* w = Open();
    Drop(w, {kept});
    Run([&] { Click(w->m_btnAdd); }, {EscapeOn(gtk_file_chooser_dialog_get_type, "Choose files")},
        gtk_file_chooser_dialog_get_type);
    EXPECT_EQ(Entries(w), std::vector<std::string>{kept});
    // The window still takes clicks: no modal loop was left behind.
    EXPECT_TRUE(w->m_btnAdd->IsEnabled());
}

TEST_F(EscapeTest, ClosesTheOutputFolderChooserAndKeepsTheFolder)
{
    Config()->Write(Settings::kPathOutRelativeEnable, false);
    Config()->Write(Settings::kPathOut, wxString::FromUTF8(Home()));
    Config()->Flush();
    TestWindow* w = Open();
    ASSERT_TRUE(w->m_btnOutputPath->IsEnabled());
    const wxString before = w->m_txtOutputPath->GetValue();
    Run([&] { Click(w->m_btnOutputPath); },
        {EscapeOn(gtk_file_chooser_dialog_get_type, "Choose the output folder")},
        gtk_file_chooser_dialog_get_type);
    EXPECT_EQ(w->m_txtOutputPath->GetValue(), before);
    EXPECT_EQ(Config()->Read(Settings::kPathOut, wxString()), wxString::FromUTF8(Home()));
}

TEST_F(EscapeTest, ClosesThePlayerChooserAloneThenThePreferences)
{
    Config()->Write(Settings::kPathPlayer, "/usr/bin/true");
    Config()->Flush();
    TestWindow* w = Open();
    bool preferences_stayed = false;
    wxString field_after_chooser;
    Run([&] { Click(w->m_btnPreferences); },
        {
            {"the preferences", [] { return ShownPreferences() != nullptr; },
             [] {
                 PreferencesDialog* d = ShownPreferences();
                 wxCommandEvent click(wxEVT_BUTTON, PlayerButton(d)->GetId());
                 click.SetEventObject(PlayerButton(d));
                 PlayerButton(d)->ProcessWindowEvent(click);
             }},
            EscapeOn(gtk_file_chooser_dialog_get_type, "Choose a player"),
            // Escape on the chooser is for the chooser only.
            {"the chooser gone, the preferences still there",
             [] { return !AnyShown(gtk_file_chooser_dialog_get_type); },
             [&] {
                 PreferencesDialog* d = ShownPreferences();
                 preferences_stayed = d != nullptr;
                 if (d != nullptr) {
                     field_after_chooser = d->m_txtPlayerPath->GetValue();
                     langtest::PressKey(d, GDK_KEY_Escape);
                 }
             }},
            {"the preferences gone", [] { return ShownPreferences() == nullptr; }, [] {}},
        },
        gtk_file_chooser_dialog_get_type);
    EXPECT_TRUE(preferences_stayed);
    EXPECT_EQ(field_after_chooser, "/usr/bin/true");
    EXPECT_EQ(Config()->Read(Settings::kPathPlayer, wxString()), "/usr/bin/true");
}

TEST_F(EscapeTest, ClosesTheAboutBox)
{
    TestWindow* w = Open();
    // The toolkit's About box is not modal: the click returns at once.
    Run([&] { Click(w->m_btnAbout); }, {EscapeOn(gtk_about_dialog_get_type, "About Korvane")},
        gtk_about_dialog_get_type);
    EXPECT_TRUE(w->IsShown());
}

TEST_F(EscapeTest, ClosesTheMessageBoxesOfRefusedJobs)
{
    struct Case
    {
        const char* caption;
        std::function<void(TestWindow*)> refuse;
    };
    const Case cases[] = {
        {"Output Path Not Selected!",
         [](TestWindow* w) {
             Toggle(w->m_chkRelativeOutput, false);
             w->m_txtOutputPath->ChangeValue("/no/such/folder");
             Click(w->m_btnFix);
         }},
        {"Unable To Strip!", [](TestWindow* w) { Click(w->m_btnStrip); }},
    };
    for (const Case& c : cases) {
        TestWindow* w = Open();
        Run([&] { c.refuse(w); }, {EscapeOn(gtk_message_dialog_get_type, c.caption)}, gtk_message_dialog_get_type);
        EXPECT_FALSE(w->IsJobActive()) << c.caption;
        EXPECT_TRUE(LogText(w).find("Korvane") != std::string::npos) << c.caption; // log not cleared
        w->Destroy();
        Pump();
    }
}

TEST_F(EscapeTest, ClosesTheUpdateNoticeAndLeavesTheChecksOn)
{
    langtest::VersionServer server({{"/version.php", {200, "0.35"}}});
    ASSERT_TRUE(server.running());
    Config()->Write(Settings::kUpdateHost, wxString::FromUTF8(server.Host()));
    Config()->Write(Settings::kUpdateCheck, true);
    Config()->Flush();
    // The notice is the program's own dialog: a plain GTK window to GTK.
    Run([&] { Open(); }, {EscapeOn(gtk_window_get_type, "New Korvane Version!")}, gtk_window_get_type,
        "New Korvane Version!");
    EXPECT_TRUE(PumpUntil([] { return VersionChecksUnderWay() == 0; }, kVersionCheckSeconds + 20));
    bool update_check = false;
    EXPECT_TRUE(Config()->Read(Settings::kUpdateCheck, &update_check));
    EXPECT_TRUE(update_check);
}

// Dialogs the toolkit shows natively (GTK's own message and About dialogs),
// found and closed the way a user sees them: on screen, under Xvfb.
#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/timer.h>

#include "CommandLineDialog.h"
#include "Console.h"
#include "test_language_support.h"
#include "test_window_support.h"

namespace {

// A GTK dialog of ours that is on screen; null while there is none.
GtkWindow* ShownDialog(GType type)
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    return found;
}

// While a modal message box of ours runs, reads its text from the widget on
// screen and answers it with OK, as a click would.
class AnswerShownMessage : public wxModalDialogHook
{
public:
    AnswerShownMessage() { Register(); }
    ~AnswerShownMessage() override { Unregister(); }

    std::vector<std::string> texts; // one per box seen on screen
    int entered = 0;

protected:
    int Enter(wxDialog*) override
    {
        ++entered;
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            GtkWindow* box = ShownDialog(GTK_TYPE_MESSAGE_DIALOG);
            if (box == nullptr)
                return;
            gchar* text = nullptr;
            g_object_get(box, "text", &text, nullptr);
            texts.push_back(text != nullptr ? text : "");
            g_free(text);
            timer_.Stop();
            gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        });
        timer_.Start(20);
        return wxID_NONE; // shown for real
    }
    void Exit(wxDialog*) override { timer_.Stop(); }

private:
    wxTimer timer_;
};

class DesktopErrors : public WindowTest
{
protected:
    // The command line as a desktop start runs it, on these arguments.
    int RunCommandLine(std::vector<std::string> args)
    {
        args.insert(args.begin(), "korvane");
        std::vector<std::wstring> wide;
        for (const std::string& a : args)
            wide.push_back(wxString::FromUTF8(a).ToStdWstring());
        std::vector<wxChar*> argv;
        for (std::wstring& w : wide)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // It puts the command line's own log in place: the test's comes back after.
        wxLog* test_log = wxLog::SetActiveTarget(nullptr);
        const int status = CommandLine::RunWithDisplay(static_cast<int>(args.size()), argv.data());
        delete wxLog::SetActiveTarget(test_log);
        return status;
    }
};

} // namespace

// Started from the desktop, nobody reads standard error: an error of the
// command line shows in a message box too, with the error's own text.
TEST_F(DesktopErrors, AnErrorOfADesktopStartIsShownInAMessageBox)
{
    ::setenv("KORVANE_DESKTOP", "1", 1);
    AnswerShownMessage answer;
    EXPECT_EQ(RunCommandLine({"-p", "broken.avi"}), 1); // no player stored
    ::unsetenv("KORVANE_DESKTOP");
    ASSERT_EQ(answer.texts.size(), 1u) << "boxes entered: " << answer.entered;
    EXPECT_EQ(answer.texts[0],
              "Error: No player defined! Name one with the -m option or choose one in the window's Preferences.");
    EXPECT_NE(Console::KeptErrors().Find("No player defined!"), wxNOT_FOUND);
}

// Escape on the command line's progress dialog, pressed through GTK's key
// handling from a GLib timer (which fires inside the dialog's own updates)
// as soon as the dialog is on screen.
class CancelProgress
{
public:
    CancelProgress() { source_ = g_timeout_add(20, &CancelProgress::Tick, this); }
    ~CancelProgress()
    {
        if (source_ != 0)
            g_source_remove(source_);
    }
    bool pressed = false;

private:
    static gboolean Tick(gpointer data)
    {
        auto* self = static_cast<CancelProgress*>(data);
        for (wxWindow* w : wxTopLevelWindows) {
            if (auto* dialog = dynamic_cast<wxGenericProgressDialog*>(w);
                dialog != nullptr && dialog->IsShown()) {
                langtest::PressKey(dialog, GDK_KEY_Escape);
                self->pressed = true;
                self->source_ = 0;
                return G_SOURCE_REMOVE;
            }
        }
        return G_SOURCE_CONTINUE;
    }
    guint source_ = 0;
};

// A Cancel is the user's choice: the repair says it was cancelled, shows no
// error box even when started from the desktop, leaves no output and ends with 1.
TEST_F(DesktopErrors, ACancelledRepairSaysSoAndShowsNoErrorBox)
{
    const std::string input = Home() + "/long.avi";
    const std::string output = Home() + "/Korvane.long.avi";
    ASSERT_TRUE(windowtest::MakeLargeDamagedClip(input, 64));
    ::setenv("KORVANE_DESKTOP", "1", 1);
    AnswerShownMessage answer;
    CancelProgress cancel;
    windowtest::CaptureOutput out(1, Home() + "/stdout");
    const int status = RunCommandLine({"-i", input});
    const std::string said = out.Finish();
    ::unsetenv("KORVANE_DESKTOP");
    ASSERT_TRUE(cancel.pressed) << "the repair ended before its dialog was seen";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(answer.entered, 0) << Console::KeptErrors();
    EXPECT_EQ(Console::KeptErrors(), "");
    EXPECT_NE(said.find("Repair of long.avi cancelled; nothing was written.\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("not repaired"), std::string::npos) << said;
    EXPECT_FALSE(Exists(output));
}

// The dialog's remaining time waits until the pace is known.
TEST(ProgressDialog, TheRemainingTimeIsShownOnlyOnceItCanBeEstimated)
{
    struct Case
    {
        long elapsed_ms;
        int percent;
        const char* line;
    };
    const Case cases[] = {
        {0, 0, ""},
        {1000, 5, ""}, // a first second says nothing of the pace
        {2999, 50, ""},
        {3000, 1, ""}, // nor does a first percent
        {3000, 2, "Remaining time: 0:02:27"},
        {3000, 50, "Remaining time: 0:00:03"},
        {10000, 99, "Remaining time: 0:00:01"},
        {4000, 100, ""}, // done: nothing remains to tell
        {36000000, 50, "Remaining time: 10:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandLine::RemainingTimeLine(c.elapsed_ms, c.percent), c.line)
            << c.elapsed_ms << " ms, " << c.percent << "%";
}

// A run whose standard error nobody reads (closed, /dev/null, a journal
// socket: how a file manager starts a program) shows its errors in a box too,
// each naming its file and the reason.
TEST_F(DesktopErrors, AnErrorNobodyWouldReadIsShownInABoxNamingTheFile)
{
    const std::string missing = Home() + "/gone.avi";
    AnswerShownMessage answer;
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
    const int status = RunCommandLine({"-i", missing});
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(answer.texts.size(), 1u) << "boxes entered: " << answer.entered;
    EXPECT_EQ(answer.texts[0].rfind("gone.avi: Error: Input file cannot be opened!", 0), 0u) << answer.texts[0];
    EXPECT_NE(answer.texts[0].find("No such file or directory"), std::string::npos) << answer.texts[0];
}

// From a terminal or a script the error goes to standard error alone.
TEST_F(DesktopErrors, OtherStartsShowNoBox)
{
    for (const char* value : {static_cast<const char*>(nullptr), "0"}) {
        if (value != nullptr)
            ::setenv("KORVANE_DESKTOP", value, 1);
        AnswerShownMessage answer;
        EXPECT_EQ(RunCommandLine({"-p", "broken.avi"}), 1);
        EXPECT_EQ(answer.entered, 0) << (value != nullptr ? value : "unset");
        ::unsetenv("KORVANE_DESKTOP");
    }
}

// The About button shows the About box on screen (GTK's own dialog, which
// the toolkit shows without a modal loop), naming the program and its version;
// its close answer takes it away.
TEST_F(WindowTest, TheAboutClickShowsTheAboutBox)
{
    TestWindow* w = Open();
    ASSERT_EQ(ShownDialog(GTK_TYPE_ABOUT_DIALOG), nullptr);
    Click(w->m_btnAbout);
    GtkWindow* box = nullptr;
    ASSERT_TRUE(PumpUntil([&box] { return (box = ShownDialog(GTK_TYPE_ABOUT_DIALOG)) != nullptr; }, 10));
    EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(box)), "Korvane");
    EXPECT_NE(std::string(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(box))).find("0.34"), std::string::npos);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(PumpUntil([] { return ShownDialog(GTK_TYPE_ABOUT_DIALOG) == nullptr; }, 10));
}

// The program itself, started as the desktop entry starts it: its error box is
// on screen (a window titled "Korvane") and the program waits for it; started
// otherwise it says the error on standard error alone and ends at once.
TEST_F(WindowTest, TheProgramStartedFromTheDesktopWaitsWithItsErrorOnScreen)
{
    const std::string program = media::Quote(KORVANE_BINARY);
    const std::string env = "HOME=" + media::Quote(Home()) + " XDG_CONFIG_HOME=" + media::Quote(Home() + "/.config");
    std::string out;
    // The box is looked for while the program runs, then the program is ended.
    const std::string desktop = "cd " + media::Quote(Home()) + " && ulimit -f 1024 && " + env +
                                " KORVANE_DESKTOP=1 " + program + " -p broken.avi 2>err & p=$!; "
                                // xdotool gives up on an X error when some other window goes away
                                // while it looks (tests share the display): ask again.
                                "w=; for i in $(seq 80); do "
                                "w=$(xdotool search --onlyvisible --pid $p --name '^Korvane$' 2>/dev/null | head -1); "
                                "[ -n \"$w\" ] && break; sleep 0.25; done; "
                                "if kill -0 $p 2>/dev/null; then echo running; fi; [ -n \"$w\" ] && echo shown; "
                                "kill $p; wait $p; cat " + media::Quote(Home() + "/err");
    media::Run(desktop, &out);
    EXPECT_NE(out.find("running\nshown\n"), std::string::npos) << out;
    EXPECT_NE(out.find("No player defined!"), std::string::npos) << out;

    out.clear();
    const std::string plain = "cd " + media::Quote(Home()) + " && ulimit -f 1024 && " + env + " timeout 20 " +
                              program + " -p broken.avi 2>&1; echo status=$?";
    media::Run(plain, &out);
    EXPECT_NE(out.find("No player defined!"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

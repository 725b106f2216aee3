// Dialogs opened from the window keep their place and size, opening after
// opening. Where a window manager decorates and places the windows this is
// where faults show: the test also runs itself again under one.
#include "test_window_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtk/gtk.h>

#include "PreferencesDialog.h"

namespace {

struct Seen
{
    wxRect dialog;        // on screen
    wxSize client;        // its client area
    wxRect close;         // the Close button, in the client area
    wxSize close_best;    // what the Close button needs
    bool seen = false;
};

// Watches for the shown preferences; once GTK has mapped them and their size
// has stayed put for a few ticks, records where they are and closes them.
class WatchPreferences
{
public:
    explicit WatchPreferences(Seen* seen) : seen_(seen) { source_ = g_timeout_add(40, &Tick, this); }
    ~WatchPreferences()
    {
        if (source_ != 0)
            g_source_remove(source_);
    }

private:
    static gboolean Tick(gpointer data)
    {
        auto* self = static_cast<WatchPreferences*>(data);
        PreferencesDialog* dialog = nullptr;
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = dynamic_cast<PreferencesDialog*>(w); d != nullptr && d->IsShown())
                dialog = d;
        if (dialog == nullptr || !gtk_widget_get_mapped(dialog->GetHandle()))
            return G_SOURCE_CONTINUE;
        const wxRect now = dialog->GetScreenRect();
        if (now != self->last_ || ++self->steady_ < 5) {
            if (now != self->last_)
                self->steady_ = 0;
            self->last_ = now;
            if (++self->ticks_ < 200)
                return G_SOURCE_CONTINUE;
        }
        self->seen_->dialog = now;
        self->seen_->client = dialog->GetClientSize();
        self->seen_->close = dialog->m_btnClose->GetRect();
        self->seen_->close_best = dialog->m_btnClose->GetBestSize();
        self->seen_->seen = true;
        dialog->Close();
        self->source_ = 0;
        return G_SOURCE_REMOVE;
    }

    Seen* seen_;
    guint source_ = 0;
    wxRect last_;
    int steady_ = 0;
    int ticks_ = 0;
};

} // namespace

// Five times in one process: centred on the window, the same size each time,
// the Close button whole inside the client area, and GTK has nothing to say.
TEST_F(WindowTest, PreferencesOpenCentredAndWholeEveryTime)
{
    // What GTK says on standard error meanwhile (its warnings go there
    // whatever log handler is set).
    windowtest::CaptureOutput gtk_says(2, Home() + "/stderr");
    TestWindow* w = Open();
    PumpFor(300); // a window manager places the window first
    std::vector<Seen> seen(5);
    for (Seen& s : seen) {
        WatchPreferences watch(&s);
        Click(w->m_btnPreferences);
        ASSERT_TRUE(s.seen);
        Pump();
    }
    const wxRect parent = w->GetScreenRect();
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        std::ostringstream what;
        what << "opening " << i + 1 << ": dialog " << s.dialog.x << "," << s.dialog.y << " " << s.dialog.width << "x"
             << s.dialog.height << ", client " << s.client.x << "x" << s.client.y << ", Close " << s.close.x << ","
             << s.close.y << " " << s.close.width << "x" << s.close.height << ", window " << parent.x << ","
             << parent.y << " " << parent.width << "x" << parent.height;
        // Centred: the title bar a window manager adds may shift it a little.
        const wxPoint centre = s.dialog.GetPosition() + wxSize(s.dialog.width / 2, s.dialog.height / 2);
        const wxPoint parent_centre = parent.GetPosition() + wxSize(parent.width / 2, parent.height / 2);
        EXPECT_LE(std::abs(centre.x - parent_centre.x), 40) << what.str();
        EXPECT_LE(std::abs(centre.y - parent_centre.y), 40) << what.str();
        EXPECT_EQ(s.dialog.GetSize(), seen[0].dialog.GetSize()) << what.str();
        EXPECT_EQ(s.client, seen[0].client) << what.str();
        EXPECT_TRUE(wxRect(s.client).Contains(s.close)) << what.str();
        EXPECT_GE(s.close.height, s.close_best.y) << what.str();
    }
    const std::string said = gtk_says.Finish();
    EXPECT_EQ(said.find("Negative content"), std::string::npos) << said;
}

// The same under a window manager (Openbox), on an X server of its own: the
// window manager places and decorates the windows, which the shared test
// display has nobody for.
TEST(WindowManager, PreferencesOpenCentredAndWholeEveryTime)
{
    if (media::Run("command -v openbox >/dev/null && command -v Xvfb >/dev/null") != 0)
        GTEST_SKIP() << "needs Openbox and Xvfb (scripts/setup installs them)";
    media::TempDir dir;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Xvfb picks a free display itself; the test runs once Openbox has taken the screen.
    const std::string script =
        "cd " + media::Quote(dir.path()) + " || exit 1; "
        "Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>display 2>/dev/null & x=$!; "
        "for i in $(seq 200); do [ -s display ] && break; sleep 0.05; done; "
        "export DISPLAY=:$(cat display); openbox >/dev/null 2>&1 & o=$!; "
        "for i in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; "
        "sleep 0.05; done; " +
        media::Quote(self) +
        " --gtest_filter=WindowTest.PreferencesOpenCentredAndWholeEveryTime 2>&1; s=$?; kill $o $x; wait; exit $s";
    std::string out;
    EXPECT_EQ(media::Run(script, &out), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

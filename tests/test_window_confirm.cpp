// A job that changes the files in the list asks first; Return in a field
// starts nothing; an earlier result is never replaced.
#include "test_window_support.h"

#include <wx/checkbox.h>
#include <wx/testing.h>

#include <gtk/gtk.h>

#include "ConfirmDialog.h"
#include "test_language_support.h"

namespace {

using windowtest::MakeDamagedClip;

// What the confirmation showed, and how it was answered.
struct Seen
{
    int shown = 0;
    wxString message;
    wxString details;
    wxString go_label;
    bool cancel_is_default = false;
};

class ExpectConfirmation : public wxExpectModalBase<ConfirmDialog, ExpectConfirmation>
{
public:
    ExpectConfirmation(Seen* seen, int answer, bool dont_ask_again = false)
        : seen_(seen), answer_(answer), dont_ask_again_(dont_ask_again)
    {
    }

protected:
    int OnInvoked(ConfirmDialog* dialog) const override
    {
        ++seen_->shown;
        seen_->message = dialog->m_lblQuestion->GetLabel();
        seen_->details = dialog->m_lblConsequence->GetLabel() + "\n\n" + dialog->m_lblFiles->GetLabel();
        seen_->go_label = dialog->m_btnGo->GetLabel();
        seen_->cancel_is_default =
            dialog->GetDefaultItem() == dialog->m_btnCancel && dialog->GetEscapeId() == wxID_CANCEL;
        EXPECT_EQ(dialog->m_chkDontAsk->GetLabel(), "&Don't ask again");
        if (dont_ask_again_)
            dialog->m_chkDontAsk->SetValue(true);
        return answer_;
    }
    wxString GetDefaultDescription() const override { return "the confirmation before changing originals"; }

private:
    Seen* seen_;
    int answer_;
    bool dont_ask_again_;
};

class ConfirmTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        media_ = Home() + "/media";
        ::mkdir(media_.c_str(), 0700);
    }

    std::vector<std::string> Clips(const std::vector<std::string>& names)
    {
        std::vector<std::string> paths;
        for (const auto& n : names) {
            paths.push_back(media_ + "/" + n);
            EXPECT_TRUE(MakeDamagedClip(paths.back())) << n;
        }
        return paths;
    }

    std::string media_;
};

// The two jobs that change the originals, each set up as a user would.
struct ChangingJob
{
    const char* what;
    bool cut_out;
    std::function<wxButton*(TestWindow*)> button;
    const char* question;
    const char* consequence;
    const char* go_label;
};

const ChangingJob kChangingJobs[] = {
    {"in-place fix", true, [](TestWindow* w) { return w->m_btnFix; }, "Repair 2 files in place?",
     "The originals will be changed and damaged parts removed.", "&Repair in Place"},
    {"in-place fix keeping damaged parts", false, [](TestWindow* w) { return w->m_btnFix; },
     "Repair 2 files in place?", "The originals will be changed; damaged parts stay in them.",
     "&Repair in Place"},
    {"strip", false, [](TestWindow* w) { return w->m_btnStrip; }, "Strip the index of 2 files?",
     "The files themselves will be changed; most video players then cannot seek in them.", "&Strip Index"},
};

} // namespace

// Cancel, the default, leaves every file byte for byte as it was and starts
// nothing; the question names the files and what happens to them.
TEST_F(ConfirmTest, ACancelledConfirmationLeavesTheOriginalsAsTheyWere)
{
    for (const ChangingJob& job : kChangingJobs) {
        const auto files = Clips({"first clip.avi", "second.avi"});
        std::vector<avitest::Bytes> before;
        for (const auto& f : files)
            before.push_back(avitest::ReadFile(f));
        TestWindow* w = Open();
        Drop(w, files);
        Toggle(w->m_chkKeepOriginal, false);
        Toggle(w->m_chkCutOutBadParts, job.cut_out);
        w->m_txtLog->ChangeValue("kept");
        Seen seen;
        wxTEST_DIALOG(Click(job.button(w)), ExpectConfirmation(&seen, wxID_CANCEL));
        EXPECT_EQ(seen.shown, 1) << job.what;
        EXPECT_EQ(seen.message, job.question) << job.what;
        EXPECT_TRUE(seen.details.StartsWith(job.consequence)) << job.what << ": " << seen.details;
        EXPECT_NE(seen.details.Find("first clip.avi\nsecond.avi"), wxNOT_FOUND)
            << job.what << ": " << seen.details;
        EXPECT_EQ(seen.go_label, job.go_label) << job.what;
        EXPECT_TRUE(seen.cancel_is_default) << job.what;
        EXPECT_FALSE(w->IsJobActive()) << job.what;
        EXPECT_EQ(LogText(w), "kept") << job.what;
        PumpFor(50);
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(avitest::ReadFile(files[i]), before[i]) << job.what << ": " << files[i];
        CloseAllWindows();
        for (const auto& f : files)
            std::remove(f.c_str());
    }
}

// Going on runs the job; "Don't ask again" is stored, and the next job of
// either kind goes without the question.
TEST_F(ConfirmTest, GoingOnRunsTheJobAndDontAskAgainIsKept)
{
    const auto files = Clips({"in place.avi"});
    const avitest::Bytes before = avitest::ReadFile(files[0]);
    TestWindow* w = Open();
    Drop(w, files);
    Toggle(w->m_chkKeepOriginal, false);
    Seen seen;
    wxTEST_DIALOG(Click(w->m_btnFix), ExpectConfirmation(&seen, wxID_OK));
    ASSERT_TRUE(WaitForJobEnd(w));
    EXPECT_NE(avitest::ReadFile(files[0]), before);
    // Not ticked: nothing is stored, and the next job asks again.
    EXPECT_EQ(ReadText(ConfigFile()).find("AskBeforeChangingOriginals"), std::string::npos);
    bool ask = true;

    wxTEST_DIALOG(Click(w->m_btnFix), ExpectConfirmation(&seen, wxID_OK, true));
    ASSERT_TRUE(WaitForJobEnd(w));
    EXPECT_EQ(seen.shown, 2);
    ask = true;
    EXPECT_TRUE(Config()->Read(Settings::kAskBeforeChangingOriginals, &ask));
    EXPECT_FALSE(ask);

    // No dialog now: an unexpected one would fail the test.
    Toggle(w->m_chkCutOutBadParts, false);
    Click(w->m_btnStrip);
    KorvaneCore probe;
    EXPECT_FALSE(probe.HasValidIndex(wxString::FromUTF8(files[0])));
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    EXPECT_EQ(seen.shown, 2);
    EXPECT_TRUE(probe.HasValidIndex(wxString::FromUTF8(files[0])));
}

// Jobs that keep the originals ask nothing, and neither does an empty list.
TEST_F(ConfirmTest, JobsThatKeepTheOriginalsAskNothing)
{
    const auto files = Clips({"kept.avi"});
    TestWindow* w = Open();
    Toggle(w->m_chkKeepOriginal, false);
    Toggle(w->m_chkCutOutBadParts, false);
    Click(w->m_btnFix); // empty list
    ASSERT_TRUE(WaitForJobEnd(w));
    Click(w->m_btnStrip);
    Toggle(w->m_chkKeepOriginal, true);
    Toggle(w->m_chkRelativeOutput, true);
    Drop(w, files);
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    Click(w->m_btnCheck);
    ASSERT_TRUE(WaitForJobEnd(w));
    EXPECT_TRUE(Exists(media_ + "/Korvane.kept.avi"));
}

// Return in the output-folder field, after typing a folder, starts no job:
// pressed through GTK's own key handling, with the field focused.
TEST_F(ConfirmTest, ReturnInTheFolderFieldStartsNothing)
{
    const auto files = Clips({"typed.avi"});
    const std::string folder = Home() + "/typed out";
    ::mkdir(folder.c_str(), 0700);
    TestWindow* w = Open();
    Drop(w, files);
    Toggle(w->m_chkRelativeOutput, false);
    ASSERT_TRUE(w->m_txtOutputPath->IsEnabled());
    w->m_txtOutputPath->SetFocus();
    w->m_txtOutputPath->ChangeValue(wxString::FromUTF8(folder));
    Pump();
    int texts_entered = 0;
    w->m_txtOutputPath->Bind(wxEVT_TEXT_ENTER, [&texts_entered](wxCommandEvent& e) {
        ++texts_entered;
        e.Skip();
    });
    langtest::PressKey(w, GDK_KEY_Return);
    PumpFor(100);
    EXPECT_EQ(texts_entered, 1) << "the key did not reach the field";
    EXPECT_FALSE(w->IsJobActive());
    EXPECT_EQ(w->GetJobState(), 0);
    EXPECT_FALSE(Exists(folder + "/Korvane.typed.avi"));
    // Fix is still the default where no field has the focus.
    EXPECT_EQ(w->GetDefaultItem(), w->m_btnFix);
}

// An earlier result stays: the new one gets the next free name, and the log says so.
TEST_F(ConfirmTest, AnEarlierResultIsKeptAndTheNewOneTakesAFreeName)
{
    const auto files = Clips({"again.avi", "plain"});
    const std::string earlier = media_ + "/Korvane.again.avi";
    avitest::WriteFile(earlier, avitest::Bytes(10, 1));
    avitest::WriteFile(media_ + "/Korvane.again (2).avi", avitest::Bytes(10, 2));
    avitest::WriteFile(media_ + "/Korvane.plain", avitest::Bytes(10, 3));
    TestWindow* w = Open();
    Drop(w, files);
    Click(w->m_btnFix);
    ASSERT_TRUE(WaitForJobEnd(w));
    EXPECT_EQ(avitest::ReadFile(earlier), avitest::Bytes(10, 1));
    EXPECT_EQ(avitest::ReadFile(media_ + "/Korvane.again (2).avi"), avitest::Bytes(10, 2));
    EXPECT_EQ(avitest::ReadFile(media_ + "/Korvane.plain"), avitest::Bytes(10, 3));
    KorvaneCore probe;
    EXPECT_TRUE(probe.HasValidIndex(wxString::FromUTF8(media_ + "/Korvane.again (3).avi")));
    EXPECT_TRUE(probe.HasValidIndex(wxString::FromUTF8(media_ + "/Korvane.plain (2)")));
    const std::string log = LogText(w);
    EXPECT_NE(
        log.find("Info: Korvane.again.avi exists already; the repaired file is Korvane.again (3).avi.\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Info: Korvane.plain exists already; the repaired file is Korvane.plain (2).\n"),
              std::string::npos)
        << log;
}

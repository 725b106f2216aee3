// The update check against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/frame.h>

#include "Language.h"
#include "Settings.h"
#include "VersionChecker.h"
#include "test_language_support.h"
#include "test_update_server.h"

using namespace langtest;

namespace {

// What the check showed, if anything.
struct Notice
{
    int shown = 0;
    wxString title;
    wxString message;
    bool has_icon = false;
    wxString link;
};

// Each test calls Check() or StartVersionCheck() and then reads notice, which the hook fills when
// a dialog is about to be modal. The hook uses notice and while_shown through this, so it is
// declared after them: members are destroyed in reverse order, and the hook goes first.
struct UpdateCheck : ::testing::Test
{
    PrivateSettings settings;
    LogRecorder log;
    Notice notice;
    // Optional extra step run inside the hook, while the dialog object still exists; a test uses
    // it to click controls or read the parent.
    std::function<void(UpdateDialog_Gui*)> while_shown;

    ModalRecorder hook{[this](wxDialog* dialog) {
        auto* shown = dynamic_cast<UpdateDialog_Gui*>(dialog);
        // A dialog of another type fails the test and leaves notice as it was.
        if (shown == nullptr) {
            ADD_FAILURE() << "unexpected dialog " << dialog->GetTitle().utf8_string();
            return static_cast<int>(wxID_CANCEL);
        }
        ++notice.shown;
        notice.title = shown->GetTitle();
        notice.message = shown->m_lblMessage->GetLabelText();
        notice.has_icon = shown->m_bmpIcon->GetBitmap().IsOk();
        notice.link = shown->m_lnkDownload->GetURL();
        // Calling an empty std::function would throw, and most tests set none.
        if (while_shown)
            while_shown(shown);
        return static_cast<int>(wxID_CANCEL);
    }};

    // Runs one check as version 0.34. The result is read as soon as this returns, so the notice
    // must have come up by then. Resetting first keeps an earlier case's dialog from counting for
    // this one.
    void Check(const std::string& url)
    {
        notice = Notice();
        VersionChecker check(url, "0.34", nullptr, 1);
    }
};

struct VersionCase
{
    const char* name;
    Response response;
    bool shown;
    // Null where no notice is expected; read only when shown is true, since std::string cannot be
    // built from null.
    const char* shown_version; // as it appears in the notice
};

} // namespace

TEST_F(UpdateCheck, NoticeExactlyForNewerVersions)
{
    // Versions compare as text, byte by byte: against "0.34", "0.4" is greater because '4' follows
    // '3', while "0.100" is smaller because '1' precedes '3'. Ten bytes are still accepted, eleven
    // are not. A missing or negative length rejects the answer, yet a body of 4 bytes announced as
    // 8 is used. The lone byte E9 is shown as U+00E9, which is C3 A9 in UTF-8.
    const std::vector<VersionCase> cases = {
        {"same", {200, "0.34"}, false, nullptr},
        {"next", {200, "0.35"}, true, "0.35"},
        {"shorter-but-greater", {200, "0.4"}, true, "0.4"},
        {"major", {200, "1.0"}, true, "1.0"},
        {"byte-order-not-numeric", {200, "0.100"}, false, nullptr},
        {"older", {200, "0.33"}, false, nullptr},
        // Blanks around the number, as an editor or a script leaves them, say nothing.
        {"with-line-end", {200, "0.34\n"}, false, nullptr},
        {"newer-with-blanks", {200, " 0.35\r\n"}, true, "0.35"},
        {"ten-bytes", {200, "0.35000001"}, true, "0.35000001"},
        {"eleven-bytes", {200, "0.350000001"}, false, nullptr},
        {"empty", {200, ""}, false, nullptr},
        {"no-length", {200, "0.35", "none"}, false, nullptr},
        {"length-not-a-number", {200, "0.35", "-1"}, false, nullptr},
        {"body-ends-early", {200, "0.35", "8"}, true, "0.35"},
        {"zero-byte-ends-text",
         {200, std::string("0.5\0"
                           "9",
                           4)},
         true,
         "0.5"},
        {"single-byte-text", {200, "0.9\xe9"}, true, "0.9\xc3\xa9"},
        {"not-found", {404, "0.35"}, false, nullptr},
        {"server-error", {500, "0.35"}, false, nullptr},
        {"redirect-page", {301, "0.35"}, false, nullptr},
    };
    // One path per case lets a single server serve them all. Names must be unique, or a later case
    // would overwrite an earlier response.
    std::map<std::string, Response> responses;
    for (const VersionCase& c : cases)
        responses["/" + std::string(c.name) + "/version.php"] = c.response;
    VersionServer server(responses);
    ASSERT_TRUE(server.running());

    for (const VersionCase& c : cases) {
        const std::string path = "/" + std::string(c.name) + "/version.php";
        Check(server.Url(path));
        // Must be an assertion that stops the test: back() on an empty vector is undefined.
        ASSERT_FALSE(server.Requests().empty()) << c.name;
        EXPECT_EQ(server.Requests().back(), path) << c.name;
        EXPECT_EQ(notice.shown, c.shown ? 1 : 0) << c.name;
        if (c.shown) {
            EXPECT_EQ(notice.message.utf8_string(),
                      "New Korvane version " + std::string(c.shown_version) + " is available!")
                << c.name;
            EXPECT_EQ(notice.title, "New Korvane Version!");
            EXPECT_TRUE(notice.has_icon) << c.name;
        }
    }
    // One request per case: nothing was asked twice, not even after an error status.
    EXPECT_EQ(server.Requests().size(), cases.size());
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(UpdateCheck, UnreachableOrInvalidAddressesEndSilently)
{
    VersionServer server({{"/silent/version.php", {200, "0.35", "auto", true}}});
    ASSERT_TRUE(server.running());
    // Nothing listens; the server never answers; no address at all.
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(UnusedPort()) + "/version.php",
          server.Url("/silent/version.php"), std::string("not an address"), std::string("http://")}) {
        Check(url);
        EXPECT_EQ(notice.shown, 0) << url;
    }
    // The silent server did get its request, so that case really waited for an answer rather than
    // failing to connect.
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"/silent/version.php"});
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(UpdateCheck, DoNotShowAgainTurnsTheAutomaticCheckOffAndOn)
{
    VersionServer server({{"/version.php", {200, "0.35"}}});
    ASSERT_TRUE(server.running());
    wxConfigBase::Get()->Write(Settings::kUpdateCheck, true);
    std::vector<bool> stored;
    while_shown = [&](UpdateDialog_Gui* shown) {
        EXPECT_EQ(shown->m_chkDoNotShow->GetLabel(), "&Do not show this again.");
        EXPECT_FALSE(shown->m_chkDoNotShow->GetValue());
        // Ticking stores false and unticking stores true. Ending on a tick leaves the check turned
        // off, which the file test below relies on.
        for (bool tick : {true, false, true}) {
            Click(shown->m_chkDoNotShow, tick);
            bool value = !tick;
            EXPECT_TRUE(wxConfigBase::Get()->Read(Settings::kUpdateCheck, &value));
            stored.push_back(value);
        }
    };
    Check(server.Url("/version.php"));
    EXPECT_EQ(notice.shown, 1);
    EXPECT_EQ(stored, (std::vector<bool>{false, true, false}));
    // The store object holds it; it is written out at the next flush.
    EXPECT_EQ(settings.ConfigFileText().find("UpdateCheck"), std::string::npos);
    wxConfigBase::Get()->Flush();
    EXPECT_NE(settings.ConfigFileText().find("UpdateCheck=0"), std::string::npos);
}

TEST_F(UpdateCheck, TheSiteIsASetting)
{
    // With no host stored, both addresses use the default site.
    EXPECT_EQ(VersionFileUrl(), "http://korvane.org/version.php");
    EXPECT_EQ(HomePageUrl(), "http://korvane.org/");

    VersionServer server({{"/version.php", {200, "0.99"}}});
    ASSERT_TRUE(server.running());
    // The stored value is host and port without a scheme; the page address and the download link
    // are both built from it.
    wxConfigBase::Get()->Write(Settings::kUpdateHost, wxString(server.Host()));
    EXPECT_EQ(VersionFileUrl(), server.Url("/version.php"));
    Check(VersionFileUrl().utf8_string());
    EXPECT_EQ(notice.shown, 1);
    EXPECT_EQ(notice.link, server.Url("/"));
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"/version.php"});
}

TEST_F(UpdateCheck, TheNoticeFollowsTheInterfaceLanguage)
{
    SetSystemLanguage("C.UTF-8");
    // Must outlive the check: destroying a wxLocale restores the previous locale, and the notice
    // would lose its translation.
    wxLocale locale;
    wxConfigBase::Get()->Write(Settings::kLanguage, long{wxLANGUAGE_FRENCH});
    ASSERT_TRUE(SetUpLanguage(locale, KORVANE_BUILD_DIR "/korvane"));
    VersionServer server({{"/version.php", {200, "0.35"}}});
    ASSERT_TRUE(server.running());
    Check(server.Url("/version.php"));
    ASSERT_EQ(notice.shown, 1);
    EXPECT_EQ(notice.title, wxString::FromUTF8("Nouvelle version de Korvane !"));
    EXPECT_EQ(notice.message, wxString::FromUTF8("La nouvelle version 0.35 de Korvane est disponible !"));
}

namespace {
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Stands in for the main event loop, which does not run here. Returns false five seconds past the
// check's own limit, so a stuck check fails the test instead of hanging it.
bool PumpUntilAnswered()
{
    const auto start = std::chrono::steady_clock::now();
    while (VersionChecksUnderWay() > 0) {
        if (SecondsSince(start) > kVersionCheckSeconds + 5)
            return false;
        wxTheApp->ProcessPendingEvents();
        wxMilliSleep(5);
    }
    // One last pass for events queued since the loop's last one, because callers read notice right
    // after this.
    wxTheApp->ProcessPendingEvents();
    return true;
}

struct Misbehaviour
{
    const char* name;
    Response response;
};

// Answers that never become a complete valid reply in time. The trickle sends a newer version, but
// its status line alone takes some 15 seconds at a byte a second; since bytes keep coming, a
// timeout that restarts on each read would not end it. The endless head is 65536 bytes without a
// line end.
std::vector<Misbehaviour> Misbehaviours()
{
    Response partial, silent, trickle, endless_head;
    partial.raw = "HTTP/1.0 200 OK\r\nContent-Le";
    silent.silent = true;
    trickle.body = "0.35";
    trickle.trickle = true;
    endless_head.raw = "HTTP/1.0 200 OK\r\n" + std::string(64 * 1024, 'X');
    return {{"partial", partial}, {"silent", silent}, {"trickle", trickle}, {"endless-head", endless_head}};
}
} // namespace

TEST_F(UpdateCheck, AMisbehavingSiteEndsTheCheckWithinOneDeadline)
{
    std::map<std::string, Response> responses;
    for (const auto& m : Misbehaviours())
        responses["/" + std::string(m.name) + "/version.php"] = m.response;
    VersionServer server(responses);
    ASSERT_TRUE(server.running());
    for (const auto& m : Misbehaviours()) {
        const auto start = std::chrono::steady_clock::now();
        Check(server.Url("/" + std::string(m.name) + "/version.php"));
        // The limit covers the whole check, not each read; 1.5 seconds are slack for a slow
        // machine.
        EXPECT_LT(SecondsSince(start), kVersionCheckSeconds + 1.5) << m.name;
        EXPECT_EQ(notice.shown, 0) << m.name;
    }
    EXPECT_EQ(server.Requests().size(), Misbehaviours().size());
}

TEST_F(UpdateCheck, ABackgroundCheckReturnsAtOnceAndItsNoticeComesLaterOverItsOwner)
{
    std::map<std::string, Response> responses = {{"/newer/version.php", {200, "0.35"}},
                                                  {"/same/version.php", {200, "0.34"}}};
    for (const auto& m : Misbehaviours())
        responses["/" + std::string(m.name) + "/version.php"] = m.response;
    VersionServer server(responses);
    ASSERT_TRUE(server.running());
    wxWindow* parent = nullptr;
    while_shown = [&](UpdateDialog_Gui* shown) { parent = shown->GetParent(); };
    auto* owner = new wxFrame(nullptr, wxID_ANY, "owner");

    struct Case
    {
        std::string path;
        int notices;
    };
    std::vector<Case> cases = {{"/newer/version.php", 1}, {"/same/version.php", 0}};
    for (const auto& m : Misbehaviours())
        cases.push_back({"/" + std::string(m.name) + "/version.php", 0});
    for (const auto& c : cases) {
        notice = Notice();
        parent = nullptr;
        const auto start = std::chrono::steady_clock::now();
        StartVersionCheck(server.Url(c.path), "0.34", owner);
        // Holds for the silent and trickling sites too, so the call cannot be waiting for the
        // network.
        EXPECT_LT(SecondsSince(start), 0.5) << c.path;
        EXPECT_EQ(notice.shown, 0) << c.path; // nothing before the main thread takes the answer
        // Stops the test here, as a check still running could deliver its notice into the next
        // case.
        ASSERT_TRUE(PumpUntilAnswered()) << c.path;
        EXPECT_LT(SecondsSince(start), kVersionCheckSeconds + 1.5) << c.path;
        EXPECT_EQ(notice.shown, c.notices) << c.path;
        if (c.notices > 0) {
            EXPECT_EQ(parent, owner) << c.path;
        }
    }
    // An owner gone by the time of the answer: the notice stands alone.
    notice = Notice();
    // Starts as non-null, so the null expected below can come only from the notice itself.
    parent = owner;
    StartVersionCheck(server.Url("/newer/version.php"), "0.34", owner);
    // A plain delete removes the frame at once; Destroy() would put it off until idle time, and
    // the owner might still exist when the answer arrives.
    delete owner;
    ASSERT_TRUE(PumpUntilAnswered());
    EXPECT_EQ(notice.shown, 1);
    EXPECT_EQ(parent, nullptr);
    // No address, no check.
    StartVersionCheck("not an address", "0.34", nullptr);
    // Read without pumping events: a refused address must not be counted as under way even
    // briefly.
    EXPECT_EQ(VersionChecksUnderWay(), 0);
}

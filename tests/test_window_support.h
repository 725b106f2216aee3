// Shared set-up of the main-window tests: a private HOME and settings store,
// a real window under the test's X server, and helpers to click and wait.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/evtloop.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "AviBuilder.h"
#include "DnDFile.h"
#include "Korvane.h"
#include "KorvaneApp.h"
#include "MediaTools.h"
#include "Settings.h"

// The layout's controls, in reach of the tests.
#define KORVANE_EXPOSE_CONTROLS \
    using Korvane_Gui::m_btnAbout; \
    using Korvane_Gui::m_btnAdd; \
    using Korvane_Gui::m_btnCheck; \
    using Korvane_Gui::m_btnClear; \
    using Korvane_Gui::m_btnFix; \
    using Korvane_Gui::m_btnOutputPath; \
    using Korvane_Gui::m_btnPreferences; \
    using Korvane_Gui::m_btnReference; \
    using Korvane_Gui::m_btnRemove; \
    using Korvane_Gui::m_btnStop; \
    using Korvane_Gui::m_btnStrip; \
    using Korvane_Gui::m_chkCutOutBadParts; \
    using Korvane_Gui::m_chkKeepOriginal; \
    using Korvane_Gui::m_chkRecoverKeyFrames; \
    using Korvane_Gui::m_chkRelativeOutput; \
    using Korvane_Gui::m_gauge; \
    using Korvane_Gui::m_lblLogWindow; \
    using Korvane_Gui::m_lblReference; \
    using Korvane_Gui::m_lblSourceFiles; \
    using Korvane_Gui::m_lstFiles; \
    using Korvane_Gui::m_statusBar; \
    using Korvane_Gui::m_txtLog; \
    using Korvane_Gui::m_txtOutputPath; \
    using Korvane_Gui::m_txtReference;

// The window with its controls in reach of the tests.
class TestWindow : public Korvane
{
public:
    using Korvane::Korvane;
    using Korvane::m_attentionAfterMs;
    // The using-declarations stand in a public section, which opens the inherited controls to
    // outside code. They add no members: a test reads the same objects the window works with.
    KORVANE_EXPOSE_CONTROLS
};

// Keeps every message the program sends to the toolkit's log.
class CaptureLog : public wxLog
{
public:
    std::vector<wxString> messages;

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        // Nothing is passed on to the base class, so a message is only stored, whatever its level;
        // LogHas searches the stored texts.
        messages.push_back(msg);
    }
};

// Has the signature of the toolkit's assert handler. The failure it adds is not fatal: the test is
// marked as failed and runs on past the assertion.
inline void ReportAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg)
{
    ADD_FAILURE() << "toolkit assertion at " << file << ":" << line << " in " << func << ": " << cond << " "
                  << msg;
}

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home_ = std::make_unique<media::TempDir>();
        const std::string config = home_->path() + "/.config";
        ::mkdir(config.c_str(), 0700);
        ::setenv("HOME", home_->path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // The instance lock and its socket: each test's own.
        const std::string runtime = home_->path() + "/run";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        Settings::ConfigureStore();
        wxSetAssertHandler(&ReportAssert);
        log_ = new CaptureLog;
        previous_log_ = wxLog::SetActiveTarget(log_);
        loop_ = new wxGUIEventLoop;
        wxEventLoopBase::SetActive(loop_);
        // Nothing answers there: a due update check ends at once.
        Config()->Write(Settings::kUpdateHost, "127.0.0.1:9");
        Config()->Flush();
    }

    void TearDown() override
    {
        // Goes first because destroying windows takes Pump, which needs the loop, and because the
        // windows may still use the settings and the log.
        CloseAllWindows();
        // Set returns the object it replaces and leaves it to the caller to delete.
        delete wxConfigBase::Set(nullptr);
        wxEventLoopBase::SetActive(nullptr);
        delete loop_;
        wxLog::SetActiveTarget(previous_log_);
        delete log_;
    }

    static wxConfigBase* Config() { return wxConfigBase::Get(); }
    const std::string& Home() const { return home_->path(); }
    std::string ConfigFile() const { return home_->path() + "/.config/Korvane.conf"; }

    TestWindow* Open()
    {
        // The fixture keeps no pointer to the window; one still open at the end of a test is
        // destroyed by CloseAllWindows.
        auto* window = new TestWindow(wxGetApp().GetLocale(), nullptr, 1);
        window->Show();
        Pump();
        return window;
    }

    // Lets the toolkit handle what is queued: X events, posted calls, idle work
    // (including the deletion of destroyed windows).
    void Pump()
    {
        loop_->YieldFor(wxEVT_CATEGORY_ALL);
        wxTheApp->ProcessPendingEvents();
        // Gives one round of idle time and ignores whether more is wanted, so longer work needs
        // PumpUntil or PumpFor.
        wxTheApp->ProcessIdle();
    }

    // Pumps until done() holds; false when it did not within the guard time.
    bool PumpUntil(const std::function<bool()>& done, double seconds = 120)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The condition is tested before the first pump and again after the last, ahead of the
        // clock: one that already holds returns at once, and one met in the final round still
        // counts.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Pump();
            wxMilliSleep(2);
        }
        return true;
    }

    // Takes no condition and always uses the full time, which suits checks that something does not
    // happen.
    void PumpFor(int milliseconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            Pump();
            wxMilliSleep(2);
        }
    }

    // Start the job first: with no job active this returns true at once, without pumping.
    bool WaitForJobEnd(TestWindow* window) { return PumpUntil([window] { return !window->IsJobActive(); }); }

    // A user's click: only an enabled control takes it.
    static void Click(wxButton* button)
    {
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_TRUE(button->IsEnabled()) << button->GetLabel();
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        // Handlers run inside this call, so their direct effects are there when Click returns;
        // posted events still need a Pump.
        button->ProcessWindowEvent(click);
    }

    static void Toggle(wxCheckBox* box, bool value)
    {
        ASSERT_TRUE(box->IsEnabled()) << box->GetLabel();
        // SetValue changes the box without sending an event, so the event a user would cause is
        // built by hand, with the new state as its integer.
        box->SetValue(value);
        wxCommandEvent click(wxEVT_CHECKBOX, box->GetId());
        click.SetEventObject(box);
        click.SetInt(value ? 1 : 0);
        box->ProcessWindowEvent(click);
    }

    static void Drop(TestWindow* window, const std::vector<std::string>& paths, bool on_list = false)
    {
        wxArrayString names;
        for (const auto& p : paths)
            names.Add(wxString::FromUTF8(p));
        DnDFile* target = on_list ? window->GetListDropTarget() : window->GetFrameDropTarget();
        ASSERT_NE(target, nullptr);
        EXPECT_TRUE(target->OnDropFiles(10, 10, names));
    }

    static std::vector<std::string> Entries(TestWindow* window)
    {
        std::vector<std::string> out;
        for (unsigned int i = 0; i < window->m_lstFiles->GetCount(); ++i)
            out.push_back(window->m_lstFiles->GetString(i).utf8_string());
        return out;
    }

    // The paths of the entries, whatever their texts show.
    static std::vector<std::string> EntryPaths(TestWindow* window)
    {
        std::vector<std::string> out;
        for (unsigned int i = 0; i < window->m_lstFiles->GetCount(); ++i)
            out.push_back(EntryPath(window->m_lstFiles, i).utf8_string());
        return out;
    }

    // What an entry shows once its job is done.
    static std::string WithResult(const std::string& path, const std::string& result)
    {
        return path + " \xe2\x80\x94 " + result; // an em dash between
    }

    static std::string LogText(TestWindow* window) { return window->m_txtLog->GetValue().utf8_string(); }

    // Counts matches that do not overlap: "aa" occurs twice in "aaaa". The search moves on by the
    // length of what, which must therefore not be empty.
    static size_t CountOf(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
            ++n;
        return n;
    }

    static bool Exists(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    // A file that cannot be opened gives "", just as an empty one does; Exists tells them apart.
    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Searches the toolkit's log, one message at a time; the text in the window's own log control
    // comes from LogText.
    bool LogHas(const std::string& text) const
    {
        for (const auto& m : log_->messages)
            if (m.utf8_string().find(text) != std::string::npos)
                return true;
        return false;
    }

    void CloseAllWindows()
    {
        for (int round = 0; round < 10 && !wxTopLevelWindows.empty(); ++round) {
            // Works on a copy, since the toolkit's list changes as windows go. Destroy only
            // schedules the deletion, which Pump's idle step carries out; the limit of ten rounds
            // keeps a window that stays from hanging the test.
            std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
            for (wxWindow* w : windows)
                w->Destroy();
            Pump();
        }
    }

    CaptureLog* log_ = nullptr;

private:
    std::unique_ptr<media::TempDir> home_;
    wxLog* previous_log_ = nullptr;
    wxGUIEventLoop* loop_ = nullptr;
};

// Real AVI files for the jobs: ffmpeg clips, damaged in the middle of their
// movi list the way a broken download is.
namespace windowtest {

// Returns the offset of the first "movi" itself, not of the list header before it, or npos when
// there is none.
inline size_t FindMovi(const avitest::Bytes& bytes)
{
    for (size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (bytes[i] == 'm' && bytes[i + 1] == 'o' && bytes[i + 2] == 'v' && bytes[i + 3] == 'i')
            return i;
    return std::string::npos;
}

// A clip with garbage_bytes of noise written over (or, when inserted, into)
// the middle of its frames.
inline bool MakeDamagedClip(const std::string& path, size_t garbage_bytes = 3000, bool insert = false,
                            double seconds = 2.0)
{
    media::ClipSpec recipe;
    recipe.vtag = "XVID";
    recipe.seconds = seconds;
    if (!media::MakeClip(path, recipe))
        return false;
    avitest::Bytes bytes = avitest::ReadFile(path);
    const size_t movi = FindMovi(bytes);
    if (movi == std::string::npos)
        return false;
    // Halfway between "movi" and the end of the file: with movi at 2000 and 302000 bytes, middle
    // is 152000.
    const size_t middle = movi + (bytes.size() - movi) / 2;
    avitest::Bytes noise(garbage_bytes);
    // The fixed seed gives the same noise on every run. The top byte of each state is used, as the
    // low bits of such a generator repeat soon; the first byte is 211.
    uint32_t state = 12345;
    for (auto& b : noise) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 24);
    }
    if (insert) {
        // The file grows by garbage_bytes while its headers stay as they were, so sizes and
        // offsets recorded for what lies behind no longer fit.
        bytes.insert(bytes.begin() + static_cast<long>(middle), noise.begin(), noise.end());
    } else {
        // Overwriting keeps the length and leaves later chunks in place; noise that would pass the
        // end of the file is dropped.
        for (size_t i = 0; i < noise.size() && middle + i < bytes.size(); ++i)
            bytes[middle + i] = noise[i];
    }
    avitest::WriteFile(path, bytes);
    return true;
}

// A clip with a long damaged stretch: noise of the given size inside its frames,
// written in blocks so that the test needs little memory.
inline bool MakeLargeDamagedClip(const std::string& path, size_t noise_mib)
{
    const std::string clip = path + ".clip";
    media::ClipSpec recipe;
    recipe.vtag = "XVID";
    recipe.seconds = 4;
    if (!media::MakeClip(clip, recipe))
        return false;
    const avitest::Bytes bytes = avitest::ReadFile(clip);
    std::remove(clip.c_str());
    const size_t movi = FindMovi(bytes);
    if (movi == std::string::npos)
        return false;
    const size_t middle = movi + (bytes.size() - movi) / 2;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    std::fwrite(bytes.data(), 1, middle, out);
    avitest::Bytes block(1 << 20);
    uint32_t state = 987654321u;
    for (size_t m = 0; m < noise_mib; ++m) {
        for (auto& b : block) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(state >> 24);
        }
        std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fwrite(bytes.data() + middle, 1, bytes.size() - middle, out);
    return std::fclose(out) == 0;
}

// What the process writes to standard output (1) or error (2) meanwhile,
// into a file, until Finish gives it back.
class CaptureOutput
{
public:
    CaptureOutput(int fd, const std::string& path) : fd_(fd), path_(path)
    {
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, fd_);
        ::close(file);
    }
    std::string Finish()
    {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    int fd_;
    std::string path_;
    int saved_ = -1;
};

} // namespace windowtest

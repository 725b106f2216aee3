/*
 * Holds a test process apart from the user's desktop and stands in for the user. The guards here
 * swap global state when they are built and put it back or close it when destroyed: the
 * configuration store, the active log target and the modal-dialog hook. The environment variables
 * and the assertion handler stay changed after their guard is gone. Settings have to be made
 * private before anything opens the store, since its location comes from the environment. Key
 * presses and clicks are delivered synchronously, so their effects can be checked on return.
 */
#include "test_language_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <wx/checkbox.h>
#include <wx/config.h>
#include <wx/debug.h>
#include <wx/window.h>

#include "Settings.h"

namespace langtest {

namespace {
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg)
{
    ADD_FAILURE() << "toolkit assertion " << cond.utf8_string() << " (" << msg.utf8_string() << ") in "
                  << func.utf8_string() << " at " << file.utf8_string() << ":" << line;
}

// Escapes only what would end or break a PO string: a"b followed by a newline becomes "a\"b\n" on
// one line. Other bytes pass through, so UTF-8 text stays as it is.
std::string PoQuote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}
} // namespace

PrivateSettings::PrivateSettings()
{
    wxSetAssertHandler(FailOnAssert);
    setenv("HOME", home_.path().c_str(), 1);
    const std::string config = home_.File(".config");
    MakeDirs(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Set hands back the store that was active, so deleting its result closes one opened under the
    // old environment.
    delete wxConfigBase::Set(nullptr);
    Settings::ConfigureStore();
}

PrivateSettings::~PrivateSettings()
{
    // This body runs before home_ is destroyed, so the store closes while its folder still exists.
    delete wxConfigBase::Set(nullptr);
}

std::string PrivateSettings::ConfigFilePath() const
{
    return home_.File(".config/Korvane.conf");
}

std::string PrivateSettings::ConfigFileText() const
{
    return ReadFile(ConfigFilePath());
}

void SetSystemLanguage(const char* lang)
{
    // These three take precedence over LANG for messages, so one left set would hide the language
    // asked for.
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", lang, 1);
}

// Recorders may nest, but must end in reverse order, because each puts back the target it found.
LogRecorder::LogRecorder() : previous_(wxLog::SetActiveTarget(this)) {}

LogRecorder::~LogRecorder()
{
    wxLog::SetActiveTarget(previous_);
}

void LogRecorder::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    if (level == wxLOG_Error)
        errors.push_back(msg);
    if (level == wxLOG_Warning)
        warnings.push_back(msg);
}

bool CompileCatalog(const std::string& mo_path, const std::string& lang,
                    const std::map<std::string, std::string>& texts)
{
    MakeDirs(mo_path.substr(0, mo_path.rfind('/')));
    const std::string po_path = mo_path + ".po";
    {
        // The inner scope closes the stream, so msgfmt reads a fully flushed file.
        std::ofstream po(po_path);
        po << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Language: " << lang
           << "\\n\"\n\n";
        for (const auto& [id, str] : texts)
            po << "msgid " << PoQuote(id) << "\nmsgstr " << PoQuote(str) << "\n\n";
    }
    std::string out;
    const int status =
        media::Run("msgfmt --check -o " + media::Quote(mo_path) + " " + media::Quote(po_path), &out, true);
    std::remove(po_path.c_str());
    EXPECT_EQ(status, 0) << out;
    return status == 0;
}

std::string ReadFile(const std::string& path)
{
    // A file that can't be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void MakeDirs(const std::string& path)
{
    media::Run("mkdir -p " + media::Quote(path));
}

ModalRecorder::ModalRecorder(std::function<int(wxDialog*)> on_dialog) : on_dialog_(std::move(on_dialog))
{
    Register();
}

ModalRecorder::~ModalRecorder()
{
    Unregister();
}

int ModalRecorder::Enter(wxDialog* dialog)
{
    titles.push_back(dialog->GetTitle());
    // Any result but wxID_NONE keeps the dialog from being shown and becomes what ShowModal
    // returns.
    return on_dialog_ ? on_dialog_(dialog) : wxID_CANCEL;
}

void PressKey(wxWindow* window, unsigned int keyval)
{
    PressKey(window->GetHandle(), keyval);
}

void PressKey(GtkWidget* widget, unsigned int keyval)
{
    // The widget must be realized, or it has no GDK window to send to.
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    guint16 code = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys) &&
        n_keys > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the window, so the event needs its own.
        event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = code;
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

void Click(wxCheckBox* box, bool checked)
{
    // SetValue sends no event, so the handlers run only through the one built below.
    box->SetValue(checked);
    wxCommandEvent click(wxEVT_CHECKBOX, box->GetId());
    click.SetEventObject(box);
    click.SetInt(checked ? 1 : 0);
    box->HandleWindowEvent(click);
}

} // namespace langtest

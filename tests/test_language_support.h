// Shared by the language, preferences and update tests: a private settings
// store, toolkit assertions as test failures, a log recorder, catalogs compiled
// at test time, a modal-dialog recorder and a check-box click.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/log.h>
#include <wx/modalhook.h>

#include "MediaTools.h"

class wxCheckBox;
class wxWindow;
typedef struct _GtkWidget GtkWidget;

namespace langtest {

// Sets a check box as a user's click does, with the event the click sends.
void Click(wxCheckBox* box, bool checked);

// A key (a GDK key value such as GDK_KEY_Return) pressed and released on a top
// window, through GTK's own key handling: the window's focus widget and default
// button see it as a user's key. Not through the X server, which the tests
// running at the same time share.
void PressKey(wxWindow* window, unsigned int keyval);
// The same on a GTK window of the toolkit's own, such as a file chooser.
void PressKey(GtkWidget* widget, unsigned int keyval);

// Gives the process its own HOME and XDG_CONFIG_HOME before the store is
// first opened, and closes the store at the end.
class PrivateSettings
{
public:
    PrivateSettings();
    ~PrivateSettings();
    const media::TempDir& home() const { return home_; }
    std::string ConfigFilePath() const;
    std::string ConfigFileText() const; // what has been written out so far

private:
    media::TempDir home_;
};

// Lets the environment decide the system's language, as a user's login does.
void SetSystemLanguage(const char* lang);

// Records what the error log receives while it exists.
class LogRecorder : public wxLog
{
public:
    LogRecorder();
    ~LogRecorder() override;
    std::vector<wxString> errors;
    std::vector<wxString> warnings;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* previous_;
};

// Writes a catalog for `lang` (msgid -> msgstr) to `mo_path`, creating folders.
bool CompileCatalog(const std::string& mo_path, const std::string& lang,
                    const std::map<std::string, std::string>& texts);

std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);

// Intercepts modal dialogs: each one is handed to `on_dialog`, which returns the
// dialog's result; it is never shown. Records every dialog's title.
class ModalRecorder : public wxModalDialogHook
{
public:
    explicit ModalRecorder(std::function<int(wxDialog*)> on_dialog = nullptr);
    ~ModalRecorder() override;
    std::vector<wxString> titles;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override {}

private:
    std::function<int(wxDialog*)> on_dialog_;
};

} // namespace langtest

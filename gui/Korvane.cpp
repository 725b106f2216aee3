#include "Korvane.h"

#include <algorithm>
#include <cstdlib>

#include <wx/config.h>
#include <wx/datetime.h>
#include <wx/dirdlg.h>
#include <wx/evtloop.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/time.h>
#include <wx/utils.h>

#include "ConfirmDialog.h"
#include "DnDFile.h"
#include "Instance.h"
#include "KorvaneApp.h"
#include "OutputPath.h"
#include "Pictures.h"
#include "PreferencesDialog.h"
#include "Settings.h"
#include "Version.h"
#include "VersionChecker.h"

namespace {
const wxString kMarker = "-> ";
// Between an entry's path and its result.
const wxString kResultSeparator = wxString::FromUTF8(" \u2014 ");

// "Korvane.name.avi", or when that exists already "Korvane.name (2).avi" and
// so on: an earlier result is never replaced.
wxString FreeOutputPath(const wxString& path)
{
    if (!wxFileExists(path))
        return path;
    const wxString folder = path.Find(wxFILE_SEP_PATH) == wxNOT_FOUND
                                ? wxString()
                                : path.BeforeLast(wxFILE_SEP_PATH) + wxFILE_SEP_PATH;
    const wxString name = path.AfterLast(wxFILE_SEP_PATH);
    // "Korvane." starts every name: the extension is what follows the last dot after it.
    const int dot = name.Find('.', true);
    const bool has_extension = dot > static_cast<int>(wxStrlen("Korvane"));
    const wxString stem = has_extension ? name.Left(dot) : name;
    const wxString extension = has_extension ? name.Mid(dot) : wxString();
    for (int n = 2;; ++n) {
        const wxString candidate = folder + stem + wxString::Format(" (%d)", n) + extension;
        if (!wxFileExists(candidate))
            return candidate;
    }
}
} // namespace

Korvane::Korvane(wxLocale* locale, wxWindow* parent, wxWindowID id)
    : Korvane_Gui(parent, id, _("Korvane"), wxDefaultPosition, wxSize(-1, -1),
                  wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL),
      wxThreadHelper(), KorvaneCore(), m_locale(locale), m_report(this, m_gauge, m_txtLog)
{
    // The lock lives with the session's runtime files, out of the home folder's sight.
    m_instanceChecker = new wxSingleInstanceChecker(Instance::LockName(), Instance::Folder());
    m_jobState = 0;
    if (m_instanceChecker->IsAnotherRunning()) {
        // A second start brings the running window forward instead.
        if (!Instance::HandToRunning(wxArrayString()))
            wxLogError(_("Another program instance is already running, aborting."));
        Destroy();
        return;
    }
    m_listener = new Instance::Listener([this](const wxArrayString& files) { TakeFiles(files); });
    Bind(KORVANE_EVT_FILE_ADDED, &Korvane::OnFileAdded, this);
    InitWindow();
    m_lstFiles->SetFocus();
    // Log lines and gauge moves of the worker reach the controls through this
    // window's event queue, in the order they were made.
    report = &m_report;
    m_startedUp = true;
}

Korvane::~Korvane()
{
    // The engine part and the controls must outlive the worker.
    JoinWorker(true);
    report = nullptr; // the controls go before the engine part
    GiveUpInstance();
    if (!m_startedUp)
        return;
    wxConfigBase* config = wxConfigBase::Get();
    if (config == nullptr)
        return;
    config->Write(Settings::kPathOutRelativeEnable, m_chkRelativeOutput->GetValue());
    config->Write(Settings::kPathOut, m_txtOutputPath->GetValue());
    config->Write(Settings::kPathReference, m_txtReference->GetValue());
    const wxPoint pos = GetPosition();
    const wxSize size = GetClientSize();
    config->Write(Settings::kX, static_cast<long>(pos.x));
    config->Write(Settings::kY, static_cast<long>(pos.y));
    config->Write(Settings::kW, static_cast<long>(size.x));
    config->Write(Settings::kH, static_cast<long>(size.y));
    config->Flush();
}

void Korvane::InitWindow()
{
    SetTitle(wxString("Korvane v") + kKorvaneVersion);
    Centre(wxBOTH);
    SetIcons(ProgramIcons());

    m_frameDrop = new DnDFile(m_lstFiles);
    SetDropTarget(m_frameDrop);
    m_listDrop = new DnDFile(m_lstFiles);
    m_lstFiles->SetDropTarget(m_listDrop);
    // The log covers half the window: files dropped there land in the list too.
    m_logDrop = new DnDFile(m_lstFiles);
    m_txtLog->SetDropTarget(m_logDrop);
    // A file dropped on the reference field becomes the reference.
    m_referenceDrop = new DnDOneFile([this](const wxString& path) { return TakeReference(path); });
    m_txtReference->SetDropTarget(m_referenceDrop);

    wxConfigBase* config = wxConfigBase::Get();
    const wxString pathOut = config->Read(Settings::kPathOut, wxString());
    if (!pathOut.empty())
        m_txtOutputPath->ChangeValue(pathOut);
    bool relative = true;
    if (config->Read(Settings::kPathOutRelativeEnable, &relative))
        m_chkRelativeOutput->SetValue(relative);
    m_txtReference->ChangeValue(config->Read(Settings::kPathReference, wxString()));

    bool updateCheck = true;
    if (!config->Read(Settings::kUpdateCheck, &updateCheck)) {
        updateCheck = true;
        config->Write(Settings::kUpdateCheck, true);
    }
    if (updateCheck) {
        double lastCheck = 0;
        config->Read(Settings::kLastUpdateCheckTime, &lastCheck);
        const wxDateTime now = wxDateTime::Now();
        // Compared as numbers, so a stored value of any size is harmless.
        if (static_cast<double>((now - wxDateSpan::Day()).GetTicks()) > lastCheck) {
            // Written before asking: a check that never ends is not tried again at every start.
            config->Write(Settings::kLastUpdateCheckTime, static_cast<double>(now.GetTicks()));
            config->Flush();
            // The answer comes later; the window does not wait for the network.
            StartVersionCheck(VersionFileUrl(), kKorvaneVersion, this);
        }
    }

    SetControlsIdle();
    // Return in the window's fields starts the repair.
    m_btnFix->SetDefault();

    Move(static_cast<int>(config->Read(Settings::kX, 100L)), static_cast<int>(config->Read(Settings::kY, 100L)));
    // Never smaller than the controls need: GTK's controls are larger than
    // the default size allows for.
    wxSize client(static_cast<int>(config->Read(Settings::kW, 600L)),
                  static_cast<int>(config->Read(Settings::kH, 320L)));
    client.IncTo(GetSizer()->GetMinSize());
    SetClientSize(client);
    // Never shrunk below what the controls need.
    SetMinClientSize(GetSizer()->GetMinSize());
}

void Korvane::SetControlsIdle()
{
    for (wxWindow* control : std::initializer_list<wxWindow*>{
             m_btnStrip, m_btnCheck, m_btnAdd, m_btnRemove, m_btnClear, m_btnPreferences, m_chkRelativeOutput,
             m_chkCutOutBadParts, m_chkKeepOriginal, m_chkRecoverKeyFrames, m_btnReference, m_txtReference})
        control->Enable(true);
    m_btnStop->Enable(false);
    if (m_chkKeepOriginal->GetValue() && !m_chkRelativeOutput->GetValue()) {
        m_txtOutputPath->Enable(true);
        m_btnOutputPath->Enable(true);
    }
}

void Korvane::SetControlsBusy()
{
    for (wxWindow* control : std::initializer_list<wxWindow*>{
             m_btnStrip, m_btnCheck, m_btnAdd, m_btnRemove, m_btnClear, m_btnPreferences, m_chkRelativeOutput,
             m_chkCutOutBadParts, m_chkKeepOriginal, m_chkRecoverKeyFrames, m_txtOutputPath, m_btnOutputPath,
             m_btnReference, m_txtReference})
        control->Enable(false);
    m_btnStop->Enable(true);
}

wxAboutDialogInfo Korvane::AboutInfo()
{
    wxAboutDialogInfo info;
    info.AddDeveloper("the Korvane developers");
    info.SetLicense("Korvane is free software; you can redistribute it and/or modify it under the terms of "
                    "the GNU General Public License as published by the Free Software Foundation; either "
                    "version 2 of the License, or (at your option) any later version.\n\n"
                    "Korvane is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY; "
                    "without even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR "
                    "PURPOSE. See the GNU General Public License for more details.");
    info.SetCopyright("Copyright (C) 2026 the Korvane developers");
    info.SetDescription(_("Korvane is an AVI Video Repair and Preview utility"));
    info.SetName("Korvane");
    info.SetVersion(wxString("v") + kKorvaneVersion);
    info.SetWebSite(HomePageUrl(), wxString());
    for (const char* language : {"Czech", "Farsi", "French", "German", "Hebrew", "Hungarian", "Italian",
                                 "Japanese", "Korean", "Spanish", "Russian", "Turkish", "Ukrainian"})
        info.AddTranslator(wxString(language) + ": the Korvane translation team");
    return info;
}

// --- Window end -------------------------------------------------------------

void Korvane::KorvaneClose(wxCloseEvent& event)
{
    // A running job is stopped as by "Stop"; the worker is gone before the
    // window goes.
    JoinWorker(true);
    Destroy();
}

// --- File list ----------------------------------------------------------------

void Korvane::OnFileAdded(wxCommandEvent& event)
{
    wxMutexLocker lock(m_entriesLock);
    m_entries.push_back(event.GetString());
}

void Korvane::AddFiles(const wxArrayString& files)
{
    for (const wxString& file : files)
        AddSourceFile(m_lstFiles, file);
}

void Korvane::TakeFiles(const wxArrayString& files)
{
    AddFiles(files);
    if (IsIconized())
        Iconize(false);
    Show();
    Raise();
}

void Korvane::GiveUpInstance()
{
    delete m_listener;
    m_listener = nullptr;
    delete m_instanceChecker;
    m_instanceChecker = nullptr;
}

void Korvane::SyncEntries()
{
    wxMutexLocker lock(m_entriesLock);
    m_entries.clear();
    for (unsigned int i = 0; i < m_lstFiles->GetCount(); ++i)
        m_entries.push_back(EntryPath(m_lstFiles, i));
}

void Korvane::SetEntryText(size_t index, const wxString& text)
{
    if (index < m_lstFiles->GetCount())
        m_lstFiles->SetString(static_cast<unsigned int>(index), text);
}

void Korvane::OnAddClick(wxCommandEvent& event)
{
    // AVI files first, then anything: a damaged download may have lost its extension.
    const wxString wildcard = _("AVI files (*.avi)") + "|*.avi;*.AVI;*.Avi|" + _("All files") + "|*";
    // Opens where files were added from last time, even in an earlier run.
    wxConfigBase* config = wxConfigBase::Get();
    wxString folder = config->Read(Settings::kPathAdd, wxString());
    if (!folder.empty() && !wxDirExists(folder))
        folder.clear();
    wxFileDialog dialog(this, _("Choose files"), folder, wxString(), wildcard,
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE | wxFD_CHANGE_DIR, wxDefaultPosition,
                        wxDefaultSize, "filedlg");
    if (dialog.ShowModal() != wxID_OK)
        return;
    config->Write(Settings::kPathAdd, dialog.GetDirectory());
    config->Flush();
    wxArrayString paths;
    dialog.GetPaths(paths);
    for (const wxString& path : paths)
        AddSourceFile(m_lstFiles, path);
}

void Korvane::OnRemoveClick(wxCommandEvent& event)
{
    if (m_workerActive)
        return;
    // The entries selected now, taken once: GTK moves the selection to a
    // neighbour after each deletion, which must not be removed too.
    wxArrayInt selected;
    m_lstFiles->GetSelections(selected);
    std::sort(selected.begin(), selected.end());
    m_lstFiles->Freeze();
    for (size_t i = selected.size(); i-- > 0;)
        m_lstFiles->Delete(static_cast<unsigned int>(selected[i]));
    // Nothing stays selected that the user did not choose, so that a second
    // Remove takes nothing.
    m_lstFiles->DeselectAll();
    m_lstFiles->Thaw();
    SyncEntries();
}

void Korvane::OnFilesKeyDown(wxKeyEvent& event)
{
    // Delete in the list does what Remove Files does.
    if (event.GetKeyCode() != WXK_DELETE && event.GetKeyCode() != WXK_NUMPAD_DELETE) {
        event.Skip();
        return;
    }
    wxCommandEvent remove(wxEVT_BUTTON, m_btnRemove->GetId());
    OnRemoveClick(remove);
}

void Korvane::OnClearClick(wxCommandEvent& event)
{
    if (m_workerActive)
        return;
    m_lstFiles->Clear();
    SyncEntries();
}

// --- Output options ------------------------------------------------------------

void Korvane::OnPathClick(wxCommandEvent& event)
{
    // Opens where the output goes now, or at home.
    wxString start = m_txtOutputPath->GetValue();
    if (start.empty() || !wxDirExists(start))
        start = wxGetHomeDir();
    wxDirDialog dialog(this, _("Choose the output folder"), start, 0, wxDefaultPosition, wxDefaultSize,
                       "wxDirCtrl");
    if (dialog.ShowModal() != wxID_OK)
        return;
    m_txtOutputPath->ChangeValue(dialog.GetPath());
    wxConfigBase* config = wxConfigBase::Get();
    config->Write(Settings::kPathOut, dialog.GetPath());
    config->Flush();
}

void Korvane::OnReferenceClick(wxCommandEvent& event)
{
    // Opens where the reference is now, or at home.
    const wxString current = m_txtReference->GetValue();
    wxString folder = current.Find(wxFILE_SEP_PATH) == wxNOT_FOUND ? wxString() : current.BeforeLast(wxFILE_SEP_PATH);
    if (folder.empty() || !wxDirExists(folder))
        folder = wxGetHomeDir();
    const wxString wildcard = _("AVI files (*.avi)") + "|*.avi;*.AVI;*.Avi|" + _("All files") + "|*";
    wxFileDialog dialog(this, _("Choose the reference file"), folder, wxString(), wildcard,
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition, wxDefaultSize, "filedlg");
    if (dialog.ShowModal() != wxID_OK)
        return;
    TakeReference(dialog.GetPath());
}

bool Korvane::TakeReference(const wxString& path)
{
    // Not while a job reads it.
    if (!m_txtReference->IsEnabled())
        return false;
    m_txtReference->ChangeValue(path);
    wxConfigBase* config = wxConfigBase::Get();
    config->Write(Settings::kPathReference, path);
    config->Flush();
    return true;
}

bool Korvane::ReferenceUsable()
{
    const wxString reference = m_txtReference->GetValue();
    if (reference.empty() || wxFileExists(reference))
        return true;
    wxMessageDialog dialog(this, _("The reference file does not exist.\nPlease choose another one, or empty the field."),
                           _("Reference File Not Found!"), wxOK | wxICON_WARNING);
    dialog.ShowModal();
    return false;
}

void Korvane::OnOutputPathEnter(wxCommandEvent& event)
{
    // Return only ends the typing: a job starts by its button alone.
}

void Korvane::OnCheck_RelativeOutputFile(wxCommandEvent& event)
{
    if (m_chkRelativeOutput->GetValue()) {
        m_txtOutputPath->Enable(false);
        m_btnOutputPath->Enable(false);
        m_chkKeepOriginal->SetValue(true);
    } else {
        m_txtOutputPath->Enable(true);
        m_btnOutputPath->Enable(true);
    }
}

void Korvane::OnCheck_KeepOriginal(wxCommandEvent& event)
{
    if (m_chkKeepOriginal->GetValue()) {
        m_txtOutputPath->Enable(true);
        m_btnOutputPath->Enable(true);
    } else {
        m_txtOutputPath->Enable(false);
        m_btnOutputPath->Enable(false);
        m_chkRelativeOutput->SetValue(false);
    }
}

// --- About and preferences ----------------------------------------------------

void Korvane::OnAboutClick(wxCommandEvent& event)
{
    wxAboutBox(AboutInfo(), this);
}

void Korvane::OnPreferencesClick(wxCommandEvent& event)
{
    if (m_workerActive)
        return;
    PreferencesDialog* dialog = new PreferencesDialog(m_locale, this, -1);
    dialog->ShowModal();
    dialog->Destroy();

    wxConfigBase* config = wxConfigBase::Get();
    if (config->Read(Settings::kLanguage, wxString()).empty())
        return;
    const long language = config->Read(Settings::kLanguage, -1L);
    if (language == -1 || m_locale == nullptr)
        return;
    const int current = m_locale->GetLanguage();
    if (language == current)
        return;
    if (language == 0 && wxLocale::GetSystemLanguage() == current)
        return;
    // A language the system cannot switch to would only be refused again.
    if (language != 0 && language != wxLANGUAGE_ENGLISH && !wxLocale::IsAvailable(static_cast<int>(language)))
        return;
    // The new window's own instance check must not find this one; it takes
    // over the list.
    wxArrayString files;
    for (unsigned int i = 0; i < m_lstFiles->GetCount(); ++i)
        files.Add(EntryPath(m_lstFiles, i));
    GiveUpInstance();
    wxGetApp().CreateMainFrame(files);
    Destroy();
}

void Korvane::StartScreenshotHooks()
{
    if (!m_startedUp)
        return; // refused at its start: it is going already
    // For scripts/screenshot: opens the preferences once shown.
    if (std::getenv("KORVANE_SCREENSHOT_PREFERENCES") != nullptr) {
        CallAfter([this] {
            wxCommandEvent click(wxEVT_BUTTON, m_btnPreferences->GetId());
            click.SetEventObject(m_btnPreferences);
            m_btnPreferences->ProcessWindowEvent(click);
        });
    }
    // For scripts/screenshot: adds one file and starts a repair once shown.
    if (const char* demo = std::getenv("KORVANE_SCREENSHOT_DEMO")) {
        AddSourceFile(m_lstFiles, wxString::FromUTF8(demo));
        CallAfter([this] {
            m_btnFix->SetFocus(); // as a click with the mouse does
            wxCommandEvent click(wxEVT_BUTTON, m_btnFix->GetId());
            click.SetEventObject(m_btnFix);
            m_btnFix->ProcessWindowEvent(click);
        });
    }
}

// --- Jobs -----------------------------------------------------------------------

bool Korvane::ConfirmChangingOriginals(const wxString& question, const wxString& consequence,
                                       const wxString& go_label)
{
    wxConfigBase* config = wxConfigBase::Get();
    bool ask = true;
    config->Read(Settings::kAskBeforeChangingOriginals, &ask);
    if (!ask)
        return true;
    // The names, so that the user sees which files are meant; a long list is cut short.
    const unsigned int shown = std::min(m_lstFiles->GetCount(), 10u);
    wxString names;
    for (unsigned int i = 0; i < shown; ++i)
        names += EntryPath(m_lstFiles, i).AfterLast(wxFILE_SEP_PATH) + "\n";
    if (shown < m_lstFiles->GetCount())
        names += wxString::FromUTF8("\u2026\n");
    ConfirmDialog dialog(this, question, consequence, names.Strip(wxString::trailing), go_label);
    dialog.SetIcons(ProgramIcons());
    if (dialog.ShowModal() != wxID_OK)
        return false;
    if (dialog.DontAskAgain()) {
        config->Write(Settings::kAskBeforeChangingOriginals, false);
        config->Flush();
    }
    return true;
}

bool Korvane::StartWorker()
{
    m_job.keep_original = m_chkKeepOriginal->GetValue();
    m_job.cut_out = m_chkCutOutBadParts->GetValue();
    m_job.check_only = m_checkOnly;
    m_job.key_recovery = m_chkRecoverKeyFrames->GetValue();
    m_job.relative = m_chkRelativeOutput->GetValue();
    m_job.folder = m_txtOutputPath->GetValue();
    m_job.reference = m_txtReference->GetValue();
    wxConfigBase::Get()->Write(Settings::kPathReference, m_job.reference);
    m_report.Reset();
    // The results of the last job go; each entry gets its own as it is done.
    for (unsigned int i = 0; i < m_lstFiles->GetCount(); ++i)
        SetEntryText(i, EntryPath(m_lstFiles, i));
    SetStatusText(wxString());
    m_jobStart = wxGetLocalTimeMillis();
    SetControlsBusy();
    ClearJobRequests();
    m_workerActive = true;
    if (CreateThread(wxTHREAD_JOINABLE, 0) == wxTHREAD_NO_ERROR && GetThread()->Run() == wxTHREAD_NO_ERROR) {
        m_workerStarted = true;
        return true;
    }
    MemoLogWriter(_("Error: ") + _("The job cannot be started.\n"), true);
    JobFinished();
    return false;
}

void Korvane::JoinWorker(bool stop)
{
    if (!m_workerStarted)
        return;
    m_workerStarted = false;
    wxThread* thread = GetThread();
    if (thread == nullptr)
        return;
    // A stop also ends a pause; the worker never waits for this thread, so
    // waiting here cannot deadlock.
    if (stop)
        RequestJobStop();
    thread->Wait();
}

void Korvane::OnFixClick(wxCommandEvent& event)
{
    if (m_jobState == 1) {
        m_jobState = 2;
        m_btnFix->SetLabel(_("Resu&me"));
        RequestPause(true);
        return;
    }
    if (m_jobState == 2) {
        m_jobState = 1;
        m_btnFix->SetLabel(_("Pa&use"));
        RequestPause(false);
        return;
    }
    // A check job is running: the click is ignored.
    if (m_workerActive)
        return;

    m_checkOnly = false;
    if (!ReferenceUsable())
        return;
    const wxString folder = m_txtOutputPath->GetValue();
    const bool folderExists = wxDirExists(folder);
    if (m_chkKeepOriginal->GetValue() && !m_chkRelativeOutput->GetValue() && !folderExists) {
        wxMessageDialog dialog(this, _("No output folder is selected, or it does not exist.\nPlease select one now."),
                               _("Output Path Not Selected!"), wxOK | wxICON_WARNING);
        dialog.ShowModal();
        return;
    }
    const unsigned int count = m_lstFiles->GetCount();
    if (!m_chkKeepOriginal->GetValue() && count > 0) {
        const wxString question =
            wxString::Format(wxPLURAL("Repair %u file in place?", "Repair %u files in place?", count), count);
        const wxString consequence = m_chkCutOutBadParts->GetValue()
                                         ? _("The originals will be changed and damaged parts removed.")
                                         : _("The originals will be changed; damaged parts stay in them.");
        if (!ConfirmChangingOriginals(question, consequence, _("&Repair in Place")))
            return;
    }
    wxConfigBase* config = wxConfigBase::Get();
    if (folderExists)
        config->Write(Settings::kPathOut, folder);
    config->Flush();
    m_txtLog->Clear();
    m_jobState = 1;
    m_btnFix->SetLabel(_("Pa&use"));
    StartWorker();
}

void Korvane::OnCheckClick(wxCommandEvent& event)
{
    if (m_workerActive)
        return;
    if (!ReferenceUsable())
        return;
    m_checkOnly = true;
    m_txtLog->Clear();
    StartWorker();
}

void Korvane::OnStopClick(wxCommandEvent& event)
{
    JoinWorker(true);
}

wxThread::ExitCode Korvane::Entry()
{
    // Runs on the worker: no control is touched here; every screen update is
    // queued to the window, behind the engine's own log lines and gauge moves.
    JobCounts counts;
    for (size_t index = 0;; ++index) {
        wxString path;
        size_t total = 0;
        {
            wxMutexLocker lock(m_entriesLock);
            if (index >= m_entries.size())
                break;
            path = m_entries[index];
            total = m_entries.size();
        }
        CallAfter([this, index, path, total] {
            SetEntryText(index, kMarker + path);
            if (index < m_lstFiles->GetCount())
                m_lstFiles->EnsureVisible(static_cast<int>(index));
            // TRANSLATORS: the entry in work, the number of entries, the file's name.
            SetStatusText(wxString::Format(_("File %zu of %zu: %s"), index + 1, total,
                                           path.AfterLast(wxFILE_SEP_PATH)));
        });
        wxString output = OutputPathFor(path, m_job.relative, m_job.folder);
        if (m_job.keep_original && !m_job.check_only) {
            const wxString free = FreeOutputPath(output);
            if (free != output) {
                // TRANSLATORS: both are file names: the earlier result, then the name this one gets.
                const wxString note = _("%s exists already; the repaired file is %s.\n");
                MemoLogWriter(_("Info: ") + wxString::Format(note, output.AfterLast(wxFILE_SEP_PATH),
                                                             free.AfterLast(wxFILE_SEP_PATH)),
                              false);
                output = free;
            }
        }
        m_report.BeginEntry();
        reference_path = m_job.reference;
        reference_field = true;
        const bool done = Fix(path, output, m_job.keep_original, m_job.cut_out, m_job.check_only, m_job.key_recovery);

        // What the entry shows from now on, so that a long list tells at a
        // glance which files need attention.
        wxString result;
        if (done) {
            wxString kept = _("%d frames kept, %d damaged stretches");
            kept.Replace("%d", wxString::Format("%d", frame_count[0] + frame_count[1]), false);
            kept.Replace("%d", wxString::Format("%d", error_count), false);
            if (m_job.check_only && check_clean) {
                result = _("needs no repair");
                ++counts.needs_no_repair;
            } else if (m_job.check_only) {
                result = _("needs repair");
                ++counts.needs_repair;
            } else {
                result = m_job.keep_original ? _("repaired") : _("repaired in place");
                ++counts.repaired;
            }
            result += ", " + kept;
        } else if (StopRequested()) {
            result = _("stopped");
            ++counts.stopped;
        } else if (wxFile::Access(path, wxFile::read) && IsAvi(path) != 1) {
            // TRANSLATORS: %s is the reason, as the log gives it.
            result = wxString::Format(_("refused: %s"), m_report.FirstFailure());
            ++counts.refused;
        } else {
            // TRANSLATORS: %s is the reason, as the log gives it.
            result = wxString::Format(_("failed: %s"), m_report.FirstFailure());
            ++counts.failed;
        }
        CallAfter([this, index, path, result] {
            SetEntryText(index, path + kResultSeparator + result);
            m_txtLog->AppendText("\n\n");
        });
    }
    const bool check_only = m_job.check_only;
    const bool any = counts.repaired + counts.needs_repair + counts.needs_no_repair + counts.refused +
                         counts.failed + counts.stopped >
                     0;
    CallAfter([this, counts, check_only, any] {
        // A job over an empty list has nothing to tell.
        if (any)
            EndJob(counts, check_only);
        JobFinished();
    });
    return static_cast<wxThread::ExitCode>(0);
}

void Korvane::EndJob(const JobCounts& counts, bool check_only)
{
    wxString summary =
        check_only ? wxString::Format(_("%d need repair, %d need no repair, %d refused, %d failed"), counts.needs_repair,
                                      counts.needs_no_repair, counts.refused, counts.failed)
                   : wxString::Format(_("%d repaired, %d refused, %d failed"), counts.repaired, counts.refused,
                                      counts.failed);
    if (counts.stopped > 0)
        summary += ", " + wxString::Format(_("%d stopped"), counts.stopped);
    m_txtLog->AppendText(summary + "\n");
    SetStatusText(summary);
    // The end of a long job is worth a look from a user who went elsewhere.
    if (!IsActive() && wxGetLocalTimeMillis() - m_jobStart >= m_attentionAfterMs)
        RequestUserAttention(wxUSER_ATTENTION_INFO);
}

void Korvane::JobFinished()
{
    JoinWorker(false);
    m_workerActive = false;
    SetControlsIdle();
    m_jobState = 0;
    m_btnFix->SetLabel(_("&Fix"));
    m_gauge->SetValue(0);
    m_report.Reset();
    // Written out now; the next access reads the file afresh.
    delete wxConfigBase::Set(nullptr);
}

void Korvane::OnStripClick(wxCommandEvent& event)
{
    if (m_workerActive)
        return;
    if (m_chkKeepOriginal->GetValue() || m_chkCutOutBadParts->GetValue()) {
        wxMessageDialog dialog(this,
                               _("Stripping the index changes the files themselves!\nPlease uncheck Keep Original "
                                 "File and Cut Out Bad Parts."),
                               _("Unable To Strip!"), wxOK | wxICON_WARNING);
        dialog.ShowModal();
        return;
    }
    const unsigned int count = m_lstFiles->GetCount();
    if (count > 0) {
        const wxString question =
            wxString::Format(wxPLURAL("Strip the index of %u file?", "Strip the index of %u files?", count), count);
        if (!ConfirmChangingOriginals(
                question, _("The files themselves will be changed; most video players then cannot seek in them."),
                _("&Strip Index")))
            return;
    }
    m_txtLog->Clear();
    SetControlsBusy();
    for (unsigned int i = 0; i < m_lstFiles->GetCount(); ++i) {
        const wxString path = EntryPath(m_lstFiles, i);
        m_lstFiles->SetString(i, kMarker + path);
        m_txtLog->AppendText(_("Stripping index at file: ") + path.AfterLast(wxFILE_SEP_PATH) + "\n");
        if (Strip(path))
            m_txtLog->AppendText(_("Index stripped successfully\n"));
        else
            m_txtLog->AppendText(_("Error occurred while stripping index\n"));
        m_lstFiles->SetString(i, path);
    }
    SetControlsIdle();
}

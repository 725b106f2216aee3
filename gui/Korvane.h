// The main window: file list, output options and the job runner. The window is
// itself the engine of its jobs; fix and check jobs run on its one worker thread.
#pragma once

#include <vector>

#include <wx/aboutdlg.h>
#include <wx/intl.h>
#include <wx/snglinst.h>
#include <wx/thread.h>

#include "KorvaneCore.h"
#include "Korvane_Gui.h"
#include "WindowReport.h"

class DnDFile;
class DnDOneFile;
namespace Instance {
class Listener;
}

class Korvane : public Korvane_Gui, public wxThreadHelper, public KorvaneCore
{
public:
    Korvane(wxLocale* locale, wxWindow* parent, wxWindowID id);
    ~Korvane() override;

    void InitWindow();
    // Adds the files to the list by the adding rule (a later start's, or those
    // named with --add); a running job works on them too.
    void AddFiles(const wxArrayString& files);
    // For scripts/screenshot, asked by its environment variables: presses
    // Preferences, or adds a file and presses Fix, once the window is shown.
    void StartScreenshotHooks();
    void SetControlsIdle();
    void SetControlsBusy();

    // What the About box shows.
    static wxAboutDialogInfo AboutInfo();

    int GetJobState() const { return m_jobState; }
    // True from the start of a fix or check job until its end has been handled.
    bool IsJobActive() const { return m_workerActive; }
    DnDFile* GetFrameDropTarget() const { return m_frameDrop; }
    DnDFile* GetListDropTarget() const { return m_listDrop; }
    DnDFile* GetLogDropTarget() const { return m_logDrop; }
    DnDOneFile* GetReferenceDropTarget() const { return m_referenceDrop; }

protected:
    void KorvaneClose(wxCloseEvent& event) override;
    void OnCheck_RelativeOutputFile(wxCommandEvent& event) override;
    void OnPathClick(wxCommandEvent& event) override;
    void OnOutputPathEnter(wxCommandEvent& event) override;
    void OnReferenceClick(wxCommandEvent& event) override;
    void OnAboutClick(wxCommandEvent& event) override;
    void OnAddClick(wxCommandEvent& event) override;
    void OnRemoveClick(wxCommandEvent& event) override;
    void OnFilesKeyDown(wxKeyEvent& event) override;
    void OnClearClick(wxCommandEvent& event) override;
    void OnPreferencesClick(wxCommandEvent& event) override;
    void OnFixClick(wxCommandEvent& event) override;
    void OnStripClick(wxCommandEvent& event) override;
    void OnCheckClick(wxCommandEvent& event) override;
    void OnStopClick(wxCommandEvent& event) override;
    void OnCheck_KeepOriginal(wxCommandEvent& event) override;

    // The worker thread's body.
    wxThread::ExitCode Entry() override;
    // End of a fix or check job; runs on the main thread.
    virtual void JobFinished();

    // A job that ends after this long, while the window is not the active one,
    // asks for the user's attention.
    long m_attentionAfterMs = 5000;

private:
    // What a job reads, taken from the controls when it starts.
    struct JobOptions
    {
        bool keep_original = true;
        bool cut_out = true;
        bool check_only = false;
        bool key_recovery = false;
        bool relative = true;
        wxString folder;
        wxString reference; // empty: headers are built from the frames
    };

    // Asks before a job changes the files in the list; true to go on.
    bool ConfirmChangingOriginals(const wxString& question, const wxString& consequence, const wxString& go_label);
    bool StartWorker();
    // Takes path as the reference file, shown and stored at once.
    bool TakeReference(const wxString& path);
    // False (after saying so) when the reference field names no file.
    bool ReferenceUsable();
    // How the entries of a job came out.
    struct JobCounts
    {
        int repaired = 0;
        int needs_repair = 0;
        int needs_no_repair = 0;
        int refused = 0;
        int failed = 0;
        int stopped = 0;
    };
    // The log's last line and the status at the end of a job.
    void EndJob(const JobCounts& counts, bool check_only);
    // Asks the worker to end (when stop) and waits for it.
    void JoinWorker(bool stop);
    void OnFileAdded(wxCommandEvent& event);
    // A later start's files: added, and the window comes forward.
    void TakeFiles(const wxArrayString& files);
    // Lets the next window of this user be the running one.
    void GiveUpInstance();
    void SyncEntries();
    void SetEntryText(size_t index, const wxString& text);

    int m_jobState = 0; // 0 no job, 1 fix job running, 2 fix job paused
    wxSingleInstanceChecker* m_instanceChecker = nullptr;
    Instance::Listener* m_listener = nullptr; // later starts hand their files here
    wxLocale* m_locale;
    WindowReport m_report; // the engine part's log and progress
    bool m_checkOnly = false;

    bool m_startedUp = false;     // start-up completed: settings are written back
    bool m_workerActive = false;  // main thread only
    bool m_workerStarted = false; // a started worker not yet waited for
    JobOptions m_job;             // set before the worker starts, then read-only
    wxLongLong m_jobStart = 0;
    DnDFile* m_frameDrop = nullptr;
    DnDFile* m_listDrop = nullptr;
    DnDFile* m_logDrop = nullptr;
    DnDOneFile* m_referenceDrop = nullptr;

    // The list's paths without markers, for the worker; the main thread keeps it
    // in step with the list.
    wxMutex m_entriesLock;
    std::vector<wxString> m_entries;
};

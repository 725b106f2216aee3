#include "PreferencesDialog.h"

#include <wx/config.h>
#include <wx/datetime.h>
#include <wx/filedlg.h>
#include <wx/icon.h>
#include <wx/msgdlg.h>

#include <algorithm>

#include <glib.h>
#include <vector>

#include "KorvaneApp.h"
#include "Language.h"
#include "Settings.h"
#include "Version.h"
#include "VersionChecker.h"
#include "Pictures.h"

PreferencesDialog::PreferencesDialog(wxLocale* /*locale*/, wxWindow* parent, wxWindowID id)
    : PreferencesDialog_Gui(parent, id, _("Korvane Preferences"), wxDefaultPosition, wxSize(-1, -1),
                            wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER)
{
    SetIcons(ProgramIcons());
    GetInstalledLanguages(m_languageNames, m_languageIds);
    ShowLanguagesByTheirOwnNames();
    m_choiceLanguage->Clear();
    m_choiceLanguage->Append(m_languageNames);

    // The stored language is selected; with none stored (or one no longer
    // offered), the one in force, which closing then leaves unstored.
    wxConfigBase* config = wxConfigBase::Get();
    long stored = -1;
    if (!config->Read(Settings::kLanguage, wxString()).empty())
        stored = config->Read(Settings::kLanguage, -1L);
    int selection = stored == -1 ? wxNOT_FOUND : m_languageIds.Index(static_cast<int>(stored));
    m_languageStored = selection != wxNOT_FOUND;
    if (selection == wxNOT_FOUND) {
        const int in_force = wxGetApp().GetLocale() != nullptr ? wxGetApp().GetLocale()->GetLanguage()
                                                               : static_cast<int>(wxLANGUAGE_UNKNOWN);
        selection = m_languageIds.Index(in_force);
        if (selection == wxNOT_FOUND)
            selection = m_languageIds.Index(wxLANGUAGE_ENGLISH);
    }
    m_choiceLanguage->SetSelection(selection);
    m_initialSelection = selection;
    m_txtPlayerPath->SetValue(config->Read(Settings::kPathPlayer, wxString()));
    bool update_check = false;
    config->Read(Settings::kUpdateCheck, &update_check);
    m_chkUpdateCheck->SetValue(update_check);
}

void PreferencesDialog::GetInstalledLanguages(wxArrayString& names, wxArrayInt& ids)
{
    ListInstalledLanguages(CatalogFolders(wxGetApp().GetProgramPath()), names, ids);
}

bool PreferencesDialog::CanSwitchTo(int language)
{
    return language == wxLANGUAGE_DEFAULT || language == wxLANGUAGE_ENGLISH || wxLocale::IsAvailable(language);
}

void PreferencesDialog::ShowLanguagesByTheirOwnNames()
{
    struct Entry
    {
        wxString name;
        int id;
    };
    std::vector<Entry> entries;
    for (size_t i = 0; i < m_languageIds.size(); ++i) {
        const int id = m_languageIds[i];
        if (id == wxLANGUAGE_DEFAULT)
            continue;
        const wxLanguageInfo* info = wxLocale::GetLanguageInfo(id);
        wxString name = info != nullptr && !info->DescriptionNative.empty() ? info->DescriptionNative
                                                                             : m_languageNames[i];
        // Some of the toolkit's own names start in lower case ("français").
        // (GLib's case table, which does not depend on the C locale in force.)
        if (!name.empty())
            name[0] = static_cast<wxChar>(g_unichar_toupper(static_cast<gunichar>(name[0].GetValue())));
        if (!CanSwitchTo(id) && info != nullptr)
            // TRANSLATORS: %s is a language's own name, then the system locale it needs (such as ru_RU).
            name = wxString::Format(_("%s (needs the system locale %s)"), name, info->CanonicalName);
        entries.push_back({name, id});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name.CmpNoCase(b.name) < 0; });
    const bool with_default = m_languageIds.Index(wxLANGUAGE_DEFAULT) != wxNOT_FOUND;
    m_languageNames.clear();
    m_languageIds.clear();
    if (with_default) {
        m_languageNames.Add(_("Default"));
        m_languageIds.Add(wxLANGUAGE_DEFAULT);
    }
    for (const Entry& e : entries) {
        m_languageNames.Add(e.name);
        m_languageIds.Add(e.id);
    }
}

void PreferencesDialog::OnClose(wxCloseEvent& event)
{
    wxConfigBase* config = wxConfigBase::Get();
    const int selection = m_choiceLanguage->GetSelection();
    if (selection != wxNOT_FOUND && static_cast<size_t>(selection) < m_languageIds.size() &&
        (m_languageStored || selection != m_initialSelection)) {
        const int language = m_languageIds[selection];
        if (CanSwitchTo(language)) {
            config->Write(Settings::kLanguage, static_cast<long>(language));
        } else if (selection != m_initialSelection) {
            // Stored, it would be refused at every start: say why, and keep the one in use.
            const wxLanguageInfo* info = wxLocale::GetLanguageInfo(language);
            const wxString locale_name = info != nullptr ? info->CanonicalName : wxString();
            wxMessageBox(wxString::Format(_("This language needs the system locale %s, which is not installed. "
                                            "The interface stays in its current language."),
                                          locale_name),
                         _("Korvane Preferences"), wxOK | wxICON_INFORMATION, this);
        }
    }
    config->Write(Settings::kPathPlayer, m_txtPlayerPath->GetValue());
    config->Write(Settings::kUpdateCheck, m_chkUpdateCheck->GetValue());
    config->Flush(false);
    // Ended here rather than by the toolkit's default, which would press the
    // Close button and so close a second time.
    if (IsModal())
        EndModal(wxID_CLOSE);
    else
        event.Skip();
}

void PreferencesDialog::OnPlayerClick(wxCommandEvent& event)
{
    wxFileDialog chooser(this, _("Choose a player"), wxEmptyString, wxEmptyString, "*",
                         wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition, wxDefaultSize, "filedlg");
    if (chooser.ShowModal() == wxID_OK)
        m_txtPlayerPath->SetValue(chooser.GetPath());
}

void PreferencesDialog::OnCloseClick(wxCommandEvent& event)
{
    // The same path as the title bar's close box.
    Close();
}

void PreferencesDialog::OnCheckNewVersion(wxCommandEvent& event)
{
    if (!m_chkUpdateCheck->GetValue())
        return;
    wxConfigBase::Get()->Write(Settings::kLastUpdateCheckTime,
                               static_cast<double>(wxDateTime::Now().GetTicks()));
    // The dialog stays usable while the site is asked; a notice comes up over it.
    StartVersionCheck(VersionFileUrl(), kKorvaneVersion, this, true);
}

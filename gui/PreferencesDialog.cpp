#include "PreferencesDialog.h"

#include <wx/config.h>
#include <wx/datetime.h>
#include <wx/filedlg.h>

#include "KorvaneApp.h"
#include "Language.h"
#include "Settings.h"
#include "Version.h"
#include "VersionChecker.h"

PreferencesDialog::PreferencesDialog(wxLocale* /*locale*/, wxWindow* parent, wxWindowID id)
    : PreferencesDialog_Gui(parent, id, _("Korvane Preferences"), wxDefaultPosition, wxSize(-1, -1),
                            wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER)
{
    GetInstalledLanguages(m_languageNames, m_languageIds);
    m_choiceLanguage->Clear();
    m_choiceLanguage->Append(m_languageNames);

    wxConfigBase* config = wxConfigBase::Get();
    if (!config->Read(Settings::kLanguage, wxString()).empty()) {
        const long stored = config->Read(Settings::kLanguage, -1L);
        for (size_t i = 0; stored != -1 && i < m_languageIds.size(); ++i) {
            if (m_languageIds[i] == stored) {
                m_choiceLanguage->SetSelection(static_cast<int>(i));
                break;
            }
        }
    }
    m_txtPlayerPath->SetValue(config->Read(Settings::kPathPlayer, wxString()));
    bool update_check = false;
    config->Read(Settings::kUpdateCheck, &update_check);
    m_chkUpdateCheck->SetValue(update_check);
}

void PreferencesDialog::GetInstalledLanguages(wxArrayString& names, wxArrayInt& ids)
{
    ListInstalledLanguages(CatalogFolders(wxGetApp().GetProgramPath()), names, ids);
}

void PreferencesDialog::OnClose(wxCloseEvent& event)
{
    wxConfigBase* config = wxConfigBase::Get();
    // With no entry selected (nothing stored yet, or a language no longer
    // offered) the stored language stays as it is.
    const int selection = m_choiceLanguage->GetSelection();
    if (selection != wxNOT_FOUND && static_cast<size_t>(selection) < m_languageIds.size())
        config->Write(Settings::kLanguage, static_cast<long>(m_languageIds[selection]));
    config->Write(Settings::kPathPlayer, m_txtPlayerPath->GetValue());
    config->Write(Settings::kUpdateCheck, m_chkUpdateCheck->GetValue());
    config->Flush(false);
    event.Skip();
}

void PreferencesDialog::OnPlayerClick(wxCommandEvent& event)
{
    wxFileDialog chooser(this, _("Choose a player"), wxEmptyString, wxEmptyString, "*",
                         wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition, wxDefaultSize, "filedlg");
    if (chooser.ShowModal() == wxID_OK)
        m_txtPlayerPath->SetValue(chooser.GetPath());
}

void PreferencesDialog::OnCheckNewVersion(wxCommandEvent& event)
{
    if (!m_chkUpdateCheck->GetValue())
        return;
    wxConfigBase::Get()->Write(Settings::kLastUpdateCheckTime,
                               static_cast<double>(wxDateTime::Now().GetTicks()));
    // The dialog stays usable while the site is asked; a notice comes up over it.
    StartVersionCheck(VersionFileUrl(), kKorvaneVersion, this);
}

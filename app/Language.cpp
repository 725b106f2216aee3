#include "Language.h"

#include <climits>
#include <new>

#include <wx/config.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>

#include "Settings.h"

namespace {
const wxString kSep = wxFileName::GetPathSeparator();

wxString WithoutTrailingSeparator(wxString folder)
{
    while (folder.length() > 1 && wxFileName::IsPathSeparator(folder.Last()))
        folder.RemoveLast();
    return folder;
}

// The program folder followed by one separator.
wxString FolderBase(const wxString& program_path)
{
    const wxString folder = ProgramFolder(program_path);
    if (!folder.empty() && wxFileName::IsPathSeparator(folder.Last()))
        return folder;
    return folder + kSep;
}

void ReportUnsupported()
{
    wxLogError("%s", _("This language is not supported by the system."));
}
} // namespace

wxString ProgramFolder(const wxString& program_path)
{
    // A bare or relative program name says nothing once the working folder has
    // changed (the file dialogs change it), and a catalog picked up from some
    // working folder must never be loaded: fall back to the running executable.
    wxFileName name(program_path);
    if (program_path.empty() || !name.IsAbsolute())
        name.Assign(wxStandardPaths::Get().GetExecutablePath());
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    return WithoutTrailingSeparator(name.GetPath());
}

bool SetUpLanguage(wxLocale& locale, const wxString& program_path)
{
    wxConfigBase* config = wxConfigBase::Get();
    if (config->Read(Settings::kLanguage, wxString()).empty())
        return false;
    const long stored = config->Read(Settings::kLanguage, -1L);

    // Everything is checked before the locale is touched, so a refused language
    // leaves the texts that are loaded now in force.
    const int language = (stored < 0 || stored > INT_MAX) ? -1 : static_cast<int>(stored);
    if (language < 0 || wxLocale::GetLanguageInfo(language) == nullptr || !wxLocale::IsAvailable(language)) {
        ReportUnsupported();
        return false;
    }

    // The toolkit initialises a locale object only once: start it afresh, in
    // place, so that the windows holding its address keep a valid one.
    locale.~wxLocale();
    new (&locale) wxLocale();
    if (!locale.Init(language, wxLOCALE_DONT_LOAD_DEFAULT)) {
        ReportUnsupported();
        return false;
    }

    const wxString base = FolderBase(program_path);
    wxLocale::AddCatalogLookupPathPrefix(base + "locale");
    wxLocale::AddCatalogLookupPathPrefix(base + ".." + kSep + "Resources" + kSep + "locale");
    // Where an install to any prefix put the catalogs.
    for (const wxString& folder : InstalledCatalogFolders(program_path))
        wxLocale::AddCatalogLookupPathPrefix(folder);
    // The toolkit's own texts (stock buttons, the progress dialog's times, the
    // file choosers) in the same language. Added first: the catalog added last
    // wins where both hold a text, and the program's own must win.
    if (wxTranslations* translations = wxTranslations::Get())
        translations->AddStdCatalog();
    locale.AddCatalog(kCatalogName);
    return true;
}

std::vector<CatalogFolder> CatalogFolders(const wxString& program_path)
{
    const wxString base = FolderBase(program_path);
    std::vector<CatalogFolder> folders = {
        {"/usr/local/share/locale", true},
        {"/usr/share/locale", true},
        {base + "locale", false},
        {base + ".." + kSep + "Resources" + kSep + "locale", false},
    };
    for (const wxString& folder : InstalledCatalogFolders(program_path))
        folders.push_back({folder, true});
    return folders;
}

std::vector<wxString> InstalledCatalogFolders(const wxString& program_path)
{
    std::vector<wxString> folders;
#ifdef KORVANE_LOCALEDIR
    folders.push_back(KORVANE_LOCALEDIR);
#endif
    // The share folder beside the program's bin folder, wherever the whole
    // install was moved to.
    wxFileName share(FolderBase(program_path) + ".." + kSep + "share" + kSep + "locale", wxEmptyString);
    share.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    folders.push_back(WithoutTrailingSeparator(share.GetPath()));
    return folders;
}

void ListInstalledLanguages(const std::vector<CatalogFolder>& folders, wxArrayString& names, wxArrayInt& ids)
{
    names.clear();
    ids.clear();
    // The toolkit names no language for the default identifier itself; its
    // table entry stands for the system's language when that one is known.
    if (wxLocale::GetLanguageInfo(wxLANGUAGE_DEFAULT) != nullptr) {
        names.Add("Default");
        ids.Add(wxLANGUAGE_DEFAULT);
    }
    names.Add("English");
    ids.Add(wxLANGUAGE_ENGLISH);

    const wxString catalog_file = wxString(kCatalogName) + ".mo";
    for (const CatalogFolder& folder : folders) {
        if (!wxDir::Exists(folder.path))
            continue;
        wxDir dir(folder.path);
        if (!dir.IsOpened())
            continue;
        wxString entry;
        for (bool more = dir.GetFirst(&entry, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
             more = dir.GetNext(&entry)) {
            const wxLanguageInfo* info = wxLocale::FindLanguageInfo(entry);
            if (info == nullptr)
                continue;
            wxString path = folder.path + kSep + entry;
            if (folder.lc_messages)
                path += kSep + "LC_MESSAGES";
            path += kSep + catalog_file;
            if (!wxFileExists(path) || ids.Index(info->Language) != wxNOT_FOUND)
                continue;
            names.Add(info->Description);
            ids.Add(info->Language);
        }
    }
}

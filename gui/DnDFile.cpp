/*
 * Adds files to a source list, keeping each path as client data so that changing an entry's text
 * does not disturb duplicate checks or path lookups.
 */
#include "DnDFile.h"

#include <wx/file.h>

wxDEFINE_EVENT(KORVANE_EVT_FILE_ADDED, wxCommandEvent);

bool AddSourceFile(wxListBox* list, const wxString& path)
{
    if (!wxFile::Exists(path))
        return false;
    // Exact comparison: a path differing only in letter case is another file.
    for (unsigned int i = 0; i < list->GetCount(); ++i)
        if (EntryPath(list, i) == path)
            return false;
    list->Append(path, new wxStringClientData(path));
    wxCommandEvent added(KORVANE_EVT_FILE_ADDED, list->GetId());
    added.SetEventObject(list);
    added.SetString(path);
    // Runs the handlers before returning; they find the entry already in the list.
    list->GetEventHandler()->ProcessEvent(added);
    return true;
}

wxString EntryPath(const wxListBox* list, unsigned int index)
{
    // Null when the entry carries no such data; its text then serves as the path.
    if (const auto* data = dynamic_cast<const wxStringClientData*>(list->GetClientObject(index)))
        return data->GetData();
    return list->GetString(index);
}

bool DnDFile::OnDropFiles(wxCoord, wxCoord, const wxArrayString& filenames)
{
    for (const wxString& name : filenames)
        AddSourceFile(m_lstFiles, name);
    // True even if every path was refused.
    return true;
}

bool DnDOneFile::OnDropFiles(wxCoord, wxCoord, const wxArrayString& filenames)
{
    // If m_take refuses the first existing file, later names are not tried.
    for (const wxString& name : filenames)
        if (wxFile::Exists(name))
            return m_take(name);
    return false;
}

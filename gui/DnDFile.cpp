#include "DnDFile.h"

#include <wx/file.h>

wxDEFINE_EVENT(KORVANE_EVT_FILE_ADDED, wxCommandEvent);

bool AddSourceFile(wxListBox* list, const wxString& path)
{
    if (!wxFile::Exists(path))
        return false;
    // Exact comparison: a path differing only in letter case is another file.
    // The entry in work carries the "-> " marker and still counts.
    if (list->FindString(path, true) != wxNOT_FOUND || list->FindString("-> " + path, true) != wxNOT_FOUND)
        return false;
    list->Append(path);
    wxCommandEvent added(KORVANE_EVT_FILE_ADDED, list->GetId());
    added.SetEventObject(list);
    added.SetString(path);
    list->GetEventHandler()->ProcessEvent(added);
    return true;
}

bool DnDFile::OnDropFiles(wxCoord, wxCoord, const wxArrayString& filenames)
{
    for (const wxString& name : filenames)
        AddSourceFile(m_lstFiles, name);
    return true;
}

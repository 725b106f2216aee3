// Drop target of the main window: dropped files join the source-file list.
#pragma once

#include <functional>
#include <utility>

#include <wx/dnd.h>
#include <wx/event.h>
#include <wx/listbox.h>

// Sent through the list (and so up to its frame) for every path the adding
// rule appends; the event's string is the path.
wxDECLARE_EVENT(KORVANE_EVT_FILE_ADDED, wxCommandEvent);

// Appends path to the list when it names an existing file that the list does
// not hold yet; true when appended. The entry keeps its path apart from the
// text it shows, which marks the entry in work and tells each one's result.
bool AddSourceFile(wxListBox* list, const wxString& path);
// The path of an entry, whatever its text shows.
wxString EntryPath(const wxListBox* list, unsigned int index);

class DnDFile : public wxFileDropTarget
{
public:
    explicit DnDFile(wxListBox* list) : m_lstFiles(list) {}

    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& filenames) override;

private:
    wxListBox* m_lstFiles;
};

// Drop target of a field that names one file: the first existing file dropped
// is handed to take; folders and missing paths are passed over.
class DnDOneFile : public wxFileDropTarget
{
public:
    explicit DnDOneFile(std::function<bool(const wxString&)> take) : m_take(std::move(take)) {}

    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& filenames) override;

private:
    std::function<bool(const wxString&)> m_take;
};

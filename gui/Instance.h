// One window per user: a later start hands its files to the running window
// and brings it forward, over a Unix socket beside the instance lock.
#pragma once

#include <functional>
#include <memory>

#include <wx/arrstr.h>
#include <wx/string.h>

namespace Instance {

class FilesServer;

// Where the lock and the socket live: $XDG_RUNTIME_DIR, which the session
// clears, else the home folder, where their names start with a dot.
wxString Folder();
// The lock's name in Folder(): "Korvane-" and the login name.
wxString LockName();
wxString SocketPath();

// Hands the files (absolute paths) to the running window, which brings
// itself forward; false when no window answers.
bool HandToRunning(const wxArrayString& files);

// The running window's end of the socket: each later start's files go to
// take_files, on the main thread.
class Listener
{
public:
    explicit Listener(std::function<void(const wxArrayString&)> take_files);
    ~Listener();
    bool IsListening() const { return server_ != nullptr; }

private:
    std::unique_ptr<FilesServer> server_;
};

} // namespace Instance

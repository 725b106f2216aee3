#include "Instance.h"

#include <unistd.h>

#include <cstdlib>

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/ipc.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

namespace Instance {
namespace {

const char kTopic[] = "files";

// Whatever kind of file the path names (a socket is none of wxFileExists's).
bool Exists(const wxString& path)
{
    return ::access(path.fn_str(), F_OK) == 0;
}

wxString RuntimeDir()
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0' || !wxDirExists(wxString::FromUTF8(dir)))
        return wxString();
    return wxString::FromUTF8(dir);
}

// The files come as UTF-8 text, one path a line.
class FilesConnection : public wxConnection
{
public:
    explicit FilesConnection(const std::function<void(const wxArrayString&)>& take_files)
        : take_files_(take_files)
    {
    }

    bool OnExecute(const wxString& topic, const void* data, size_t size, wxIPCFormat format) override
    {
        const wxString text = wxString::FromUTF8(static_cast<const char*>(data), size);
        wxArrayString files;
        for (const wxString& line : wxSplit(text, '\n', '\0'))
            if (!line.empty())
                files.Add(line);
        take_files_(files);
        return true;
    }

private:
    std::function<void(const wxArrayString&)> take_files_;
};

} // namespace

class FilesServer : public wxServer
{
public:
    explicit FilesServer(std::function<void(const wxArrayString&)> take_files)
        : take_files_(std::move(take_files))
    {
    }

    wxConnectionBase* OnAcceptConnection(const wxString& topic) override
    {
        if (topic != kTopic)
            return nullptr;
        return new FilesConnection(take_files_);
    }

private:
    std::function<void(const wxArrayString&)> take_files_;
};

wxString Folder()
{
    const wxString runtime = RuntimeDir();
    return runtime.empty() ? wxGetHomeDir() : runtime;
}

wxString LockName()
{
    const wxString name = "Korvane-" + wxGetUserId();
    return RuntimeDir().empty() ? "." + name : name;
}

wxString SocketPath()
{
    return Folder() + wxFILE_SEP_PATH + LockName() + ".socket";
}

bool HandToRunning(const wxArrayString& files)
{
    const wxString path = SocketPath();
    if (!Exists(path))
        return false;
    wxClient client;
    std::unique_ptr<wxConnectionBase> connection(client.MakeConnection("localhost", path, kTopic));
    if (!connection)
        return false;
    // Never empty: a start without files still brings the window forward.
    wxString text = "\n";
    for (const wxString& file : files)
        text += file + "\n";
    const wxScopedCharBuffer bytes = text.utf8_str();
    const bool handed = connection->Execute(bytes.data(), bytes.length(), wxIPC_UTF8TEXT);
    connection->Disconnect();
    return handed;
}

Listener::Listener(std::function<void(const wxArrayString&)> take_files)
{
    const wxString path = SocketPath();
    // Whoever holds the lock owns the socket: one left by a window that
    // ended without closing it is stale.
    if (Exists(path))
        wxRemoveFile(path);
    auto server = std::make_unique<FilesServer>(std::move(take_files));
    if (server->Create(path))
        server_ = std::move(server);
}

Listener::~Listener()
{
    if (!server_)
        return;
    // The toolkit's server takes its socket away itself; one it left goes here.
    server_.reset();
    const wxString path = SocketPath();
    if (Exists(path))
        wxRemoveFile(path);
}

} // namespace Instance

/*
 * Fetches a short version text over plain HTTP on non-blocking sockets and shows a modal notice
 * when that text sorts after our own version. StartVersionCheck hands a heap-allocated
 * CheckRequest to a detached thread; the thread runs Fetch and posts the request back through
 * Mailbox, and Deliver frees it and shows the outcome on the main thread. One deadline is passed
 * down through Connect, SendAll and WaitFor, so the socket steps share a single time budget.
 * FetchVersionText and the constructor taking an address go through the same fetch on the calling
 * thread.
 */
#include "VersionChecker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/config.h>
#include <wx/msgdlg.h>
#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/uri.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "Settings.h"
#include "Pictures.h"

namespace {
// The version file holds a short number; anything longer is not one.
constexpr size_t kMaxVersionBytes = 10;
// A reply whose head is larger than this is not the version file's.
constexpr size_t kMaxReplyBytes = 16 * 1024;

using Clock = std::chrono::steady_clock;

// Reads the configuration, so the addresses are built by the caller and reach the checking thread
// as finished parts.
wxString UpdateHost()
{
    return wxConfigBase::Get()->Read(Settings::kUpdateHost, wxString(Settings::kDefaultUpdateHost));
}

// Strings ready for the resolver and the request; host_header can differ from host, since it keeps
// the port and any brackets.
struct Target
{
    std::string host, port, path, host_header;
};

// Leaves target untouched on failure. Schemes other than http are refused, because Fetch speaks
// unencrypted HTTP only.
bool ParseAddress(const wxString& address, Target& target)
{
    const wxURI uri(address);
    if (uri.GetScheme().Lower() != "http" || uri.GetServer().empty())
        return false;
    target.host = uri.GetServer().utf8_string();
    // A missing or empty port becomes 80.
    target.port = uri.HasPort() && !uri.GetPort().empty() ? uri.GetPort().utf8_string() : std::string("80");
    target.path = uri.GetPath().empty() ? std::string("/") : uri.GetPath().utf8_string();
    if (uri.HasQuery())
        target.path += "?" + uri.GetQuery().utf8_string();
    // Must come before the brackets are removed below: the Host header needs them around an IPv6
    // literal, with ":8080", say, behind them.
    target.host_header = target.host + (uri.HasPort() ? ":" + target.port : std::string());
    // IPv6 literals come bracketed; the resolver wants them bare.
    if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']')
        target.host = target.host.substr(1, target.host.size() - 2);
    return true;
}

// The cast drops fractions, so 900 microseconds left count as 0, which the callers take as
// expired. The result is never negative; poll would wait without limit on a negative timeout.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false when it passed first.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    // The remaining time is worked out anew on each pass, so a signal that interrupts poll does
    // not lengthen the wait. A poll that times out comes round once more and leaves through the
    // zero test.
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left);
        // An error or hang-up on the socket also counts as ready; the caller's next socket call
        // then reports it.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Tries the resolved addresses in turn and returns the first connected socket, which the caller
// must close, or -1.
int Connect(const Target& target, Clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0 && MillisecondsLeft(deadline) > 0; a = a->ai_next) {
        // Non-blocking, so that connecting, sending and receiving wait in WaitFor and keep to the
        // deadline.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            int error = errno;
            // Writable means only that the attempt has ended; SO_ERROR tells how, and puts 0 into
            // error on success. On a timeout error keeps EINPROGRESS, so the socket is closed
            // below and the loop goes on.
            if (error == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
                socklen_t len = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
            }
            if (error != 0 && error != EISCONN) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// A send may take only part of the data, so sent marks where the next one starts. A full socket
// buffer leads to a wait, not to a failure.
bool SendAll(int fd, const std::string& data, Clock::time_point deadline)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // Without MSG_NOSIGNAL a connection closed by the other side would raise SIGPIPE, which
        // ends the process by default.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitFor(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Changes ASCII letters only, so header names compare alike under every locale.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Trim(const std::string& s)
{
    const size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// What the head of a reply says about its body.
enum class Head { Incomplete, Unusable, Usable };

// Called again with the whole reply after each piece received, and starts afresh every time.
// body_at and length are to be used only when the result is Usable.
Head ParseHead(const std::string& reply, size_t& body_at, size_t& length)
{
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return reply.size() > kMaxReplyBytes ? Head::Unusable : Head::Incomplete;
    body_at = end + 4;
    size_t line_end = reply.find("\r\n");
    const std::string status = reply.substr(0, line_end);
    // "HTTP/1.x 200 ...": a redirection or other non-success answer carries some
    // page, not the version.
    if (status.compare(0, 5, "HTTP/") != 0)
        return Head::Unusable;
    // In "HTTP/1.0 200" the space is at 8, so at least 12 characters are needed for the three
    // digits at 9 to 11.
    const size_t space = status.find(' ');
    if (space == std::string::npos || status.size() < space + 4 || status[space + 1] != '2' ||
        !isdigit(static_cast<unsigned char>(status[space + 2])) ||
        !isdigit(static_cast<unsigned char>(status[space + 3])))
        return Head::Unusable;
    bool have_length = false;
    // line_end stands on the line break before the next header line. The last header's break is
    // the start of the blank line, where line_end equals end and the loop stops.
    while (line_end < end) {
        const size_t start = line_end + 2;
        line_end = reply.find("\r\n", start);
        const std::string line = reply.substr(start, line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || Lower(Trim(line.substr(0, colon))) != "content-length")
            continue;
        const std::string value = Trim(line.substr(colon + 1));
        // At most six digits, so stoul can neither fail nor overflow.
        if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
            return Head::Unusable;
        length = static_cast<size_t>(std::stoul(value));
        have_length = true;
    }
    // An unknown length, or one too large for a version number: not read at all.
    if (!have_length || length > kMaxVersionBytes)
        return Head::Unusable;
    return Head::Usable;
}

// Sends one request and gathers the reply until the stated body is complete, the server closes, or
// something fails. text is written only on success.
bool Fetch(const Target& target, std::string& text)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kVersionCheckSeconds);
    const int fd = Connect(target, deadline);
    if (fd < 0)
        return false;
    // Asking as HTTP/1.0 keeps the server from sending a chunked body, which ParseHead could not
    // measure.
    const std::string request = "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host_header +
                                "\r\nUser-Agent: Korvane\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    bool ok = SendAll(fd, request, deadline);
    std::string reply;
    size_t body_at = 0, length = 0;
    Head head = Head::Incomplete;
    while (ok) {
        if (!WaitFor(fd, POLLIN, deadline)) {
            ok = false;
            break;
        }
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break; // closed: a body shorter than stated is taken as it is
        reply.append(buffer, static_cast<size_t>(n));
        head = ParseHead(reply, body_at, length);
        // With the blank line at offset 80 and a stated length of 6, body_at is 84 and reading
        // stops once 90 bytes are in. Bytes beyond those are cut off by substr below.
        if (head == Head::Unusable)
            ok = false;
        else if (head == Head::Usable && reply.size() >= body_at + length)
            break;
    }
    ::close(fd);
    if (ok && head == Head::Incomplete)
        head = ParseHead(reply, body_at, length);
    if (!ok || head != Head::Usable)
        return false;
    const std::string body = reply.substr(body_at, length);
    text = std::string(body.c_str()); // up to the first zero byte
    return true;
}

// One check under way: asked on the main thread, fetched on its own thread,
// answered on the main thread again.
struct CheckRequest
{
    Target target;
    wxString version;
    wxWeakRef<wxWindow> owner; // main thread only
    bool asked_by_user = false;
    bool ok = false;
    std::string text;
};

std::atomic<int> g_underWay{0};

// Receives the answers of the checking threads. Created on the main thread and
// never destroyed, so a thread that outlives every window still has somewhere to
// post to.
wxEvtHandler* Mailbox()
{
    static wxEvtHandler* mailbox = new wxEvtHandler;
    return mailbox;
}

// Runs on the main thread through the mailbox.
void Deliver(CheckRequest* request)
{
    // Counted down before the notice opens, so a check whose notice is still on screen no longer
    // counts as under way.
    --g_underWay;
    wxWindow* parent = request->owner.get();
    // An owner that is gone or being destroyed cannot carry a dialog; the top window stands in, or
    // no parent at all.
    if (parent == nullptr || parent->IsBeingDeleted())
        parent = wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr;
    if (parent != nullptr && parent->IsBeingDeleted())
        parent = nullptr;
    // Copied out so that the request is freed before a modal window runs, which may stay open for
    // long.
    const bool ok = request->ok;
    const std::string text = request->text;
    const wxString version = request->version;
    const bool asked_by_user = request->asked_by_user;
    delete request;
    if (ok && !VersionChecker::ShowIfNewer(text, version, parent) && asked_by_user)
        wxMessageBox(wxString::Format(_("Korvane %s is the newest version."), version), _("Korvane"),
                     wxOK | wxICON_INFORMATION, parent);
}
} // namespace

wxString VersionFileUrl()
{
    return "http://" + UpdateHost() + "/version.php";
}

wxString HomePageUrl()
{
    return "http://" + UpdateHost() + "/";
}

bool FetchVersionText(const wxString& address, std::string& text)
{
    Target target;
    return ParseAddress(address, target) && Fetch(target, text);
}

// An unusable address ends here silently, even for a check the user asked for.
void StartVersionCheck(const wxString& url, const wxString& version, wxWindow* owner, bool asked_by_user)
{
    auto* request = new CheckRequest;
    if (!ParseAddress(url, request->target)) {
        delete request;
        return;
    }
    request->version = version;
    request->owner = owner;
    request->asked_by_user = asked_by_user;
    // Fetched before the thread starts, so that the handler is created on this thread.
    wxEvtHandler* mailbox = Mailbox();
    ++g_underWay;
    try {
        std::thread([request, mailbox] {
            request->ok = Fetch(request->target, request->text);
            mailbox->CallAfter([request] { Deliver(request); });
        }).detach();
    } catch (const std::system_error&) {
        // The thread could not be started, so Deliver will not run: the count and the request are
        // settled here.
        --g_underWay;
        delete request;
    }
}

int VersionChecksUnderWay()
{
    return g_underWay.load();
}

VersionChecker::VersionChecker(wxWindow* parent, wxWindowID id)
    : UpdateDialog_Gui(parent, id, _("New Korvane Version!"), wxDefaultPosition, wxSize(-1, -1),
                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER)
{
    m_lnkDownload->SetURL(HomePageUrl());
}

VersionChecker::VersionChecker(const wxString& url, const wxString& version, wxWindow* parent, wxWindowID id)
    : VersionChecker(parent, id)
{
    std::string fetched;
    if (FetchVersionText(url, fetched))
        Offer(fetched, version);
}

// The dialog is built before the comparison and destroyed on return, shown or not.
bool VersionChecker::ShowIfNewer(const std::string& fetched, const wxString& version, wxWindow* parent)
{
    VersionChecker notice(parent, 1);
    return notice.Offer(fetched, version);
}

// An answer of blanks only becomes empty text, which sorts after nothing and so brings no notice.
bool VersionChecker::Offer(const std::string& answer, const wxString& version)
{
    // The file as an editor saves it ends in a line end, which says nothing of the version.
    const char* const blanks = " \t\r\n";
    const size_t first = answer.find_first_not_of(blanks);
    const std::string fetched =
        first == std::string::npos ? std::string() : answer.substr(first, answer.find_last_not_of(blanks) + 1 - first);
    // Byte-wise order of the two texts, not a numeric one.
    const wxCharBuffer ours = version.mb_str(wxConvISO8859_1);
    if (std::strcmp(fetched.c_str(), ours.data() != nullptr ? ours.data() : "") <= 0)
        return false;

    // ISO 8859-1 maps every byte to a character, so the conversion holds for whatever bytes
    // arrived.
    const wxString shown(fetched.c_str(), wxConvISO8859_1);
    // The fetched text is shown as it is, never taken for a mnemonic.
    m_lblMessage->SetLabelText(wxString::Format(_("New Korvane version %s is available!"), shown));
    m_bmpIcon->SetBitmap(wxArtProvider::GetBitmap(wxART_TIP, wxART_MESSAGE_BOX));
    SetIcons(ProgramIcons());
    // The new texts and picture change what the dialog needs: size it anew, then place it.
    InvalidateBestSize();
    GetSizer()->SetSizeHints(this);
    Layout();
    CentreOnParent(wxBOTH);
    // Return closes the notice; it never ticks the opt-out box.
    m_btnClose->SetFocus();
    wxBell();
    ShowModal();
    return true;
}

// Stored as soon as the box is clicked, inverted: a ticked box writes false for the update check.
void VersionChecker::OnChkDisplay(wxCommandEvent& event)
{
    wxConfigBase::Get()->Write(Settings::kUpdateCheck, !m_chkDoNotShow->GetValue());
}

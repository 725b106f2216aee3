#include "VersionChecker.h"

#include <cstring>
#include <memory>
#include <vector>

#include <wx/artprov.h>
#include <wx/config.h>
#include <wx/intl.h>
#include <wx/protocol/http.h>
#include <wx/url.h>
#include <wx/utils.h>

#include "Settings.h"

namespace {
// The version file holds a short number; anything longer is not one.
constexpr size_t kMaxVersionBytes = 10;
constexpr long kTimeoutSeconds = 3;

wxString UpdateHost()
{
    return wxConfigBase::Get()->Read(Settings::kUpdateHost, wxString(Settings::kDefaultUpdateHost));
}

// The body of the version file as single-byte text, or false when there is none
// to trust: bad address, no answer, an error status, no or too large a length.
bool FetchVersionText(const wxString& address, std::string& text)
{
    wxURL url(address);
    if (url.GetError() != wxURL_NOERR || url.GetServer().empty())
        return false;
    url.GetProtocol().SetTimeout(kTimeoutSeconds);

    std::unique_ptr<wxInputStream> in(url.GetInputStream());
    if (!in)
        return false;
    // A redirection or other non-success answer carries some page, not the version.
    const wxHTTP* http = dynamic_cast<const wxHTTP*>(&url.GetProtocol());
    if (http != nullptr && (http->GetResponse() < 200 || http->GetResponse() > 299))
        return false;

    const size_t size = in->GetSize();
    if (size > kMaxVersionBytes) // also an unknown length
        return false;
    std::vector<char> buffer(size + 1, '\0');
    size_t got = 0;
    while (got < size) {
        in->Read(buffer.data() + got, size - got);
        if (in->LastRead() == 0)
            break;
        got += in->LastRead();
    }
    text = buffer.data(); // up to the first zero byte
    return true;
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

VersionChecker::VersionChecker(const wxString& url, const wxString& version, wxWindow* parent, wxWindowID id)
    : UpdateDialog_Gui(parent, id, _("New Korvane Version!"), wxDefaultPosition, wxSize(-1, -1),
                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER)
{
    std::string fetched;
    if (!FetchVersionText(url, fetched))
        return;
    // Byte-wise order of the two texts, not a numeric one.
    const wxCharBuffer ours = version.mb_str(wxConvISO8859_1);
    if (std::strcmp(fetched.c_str(), ours.data() != nullptr ? ours.data() : "") <= 0)
        return;

    const wxString shown(fetched.c_str(), wxConvISO8859_1);
    // The fetched text is shown as it is, never taken for a mnemonic.
    m_lblMessage->SetLabelText(wxString::Format(_("New Korvane version %s is available!"), shown));
    m_bmpIcon->SetBitmap(wxArtProvider::GetBitmap(wxART_TIP, wxART_MESSAGE_BOX));
    CentreOnScreen(wxBOTH);
    Fit();
    wxBell();
    ShowModal();
}

void VersionChecker::OnChkDisplay(wxCommandEvent& event)
{
    wxConfigBase::Get()->Write(Settings::kUpdateCheck, !m_chkDoNotShow->GetValue());
}

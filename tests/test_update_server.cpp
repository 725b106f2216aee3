/*
 * Answers HTTP requests on the loopback address with prepared responses, from a Python process of
 * its own. The constructor writes the script and the responses to files, starts the process and
 * waits for the file in which it reports its port. The script notes each path before it answers,
 * and Requests reads those notes back. Host and Url build on the reported port, so they are of use
 * only once the server runs. The destructor ends the process.
 */
#include "test_update_server.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_language_support.h"

extern char** environ;

namespace langtest {

namespace {
// Port 0 lets the system choose a free port. The number goes to a temporary file that is then
// renamed, so the waiting constructor never reads half of it. Each request has its own thread, so
// a silent or trickling answer does not hold up the next.
const char* const kServer = R"PY(
import http.server, json, os, sys, threading, time

responses = json.load(open(sys.argv[1]))
requests = sys.argv[2]
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with lock, open(requests, "a") as f:
            f.write(self.path + "\n")
        r = responses.get(self.path, {"status": 404, "body": "", "length": "auto", "silent": False,
                                     "raw": "", "trickle": False})
        if r["silent"]:
            threading.Event().wait(600)
            return
        if r["raw"]:
            self.wfile.write(bytes.fromhex(r["raw"]))
            self.wfile.flush()
            self.close_connection = True
            return
        body = bytes.fromhex(r["body"])
        head = "HTTP/1.0 %d Answer\r\nContent-Type: text/plain\r\n" % r["status"]
        if r["length"] == "auto":
            head += "Content-Length: %d\r\n" % len(body)
        elif r["length"] != "none":
            head += "Content-Length: %s\r\n" % r["length"]
        answer = head.encode() + b"\r\n" + body
        if not r["trickle"]:
            self.wfile.write(answer)
            return
        for i in range(len(answer)):
            try:
                self.wfile.write(answer[i:i + 1])
                self.wfile.flush()
            except OSError:
                return
            time.sleep(1)

    def log_message(self, *args):
        pass

# Ends with the test that started it, however that test ends.
parent = os.getppid()
def watch_parent():
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)
threading.Thread(target=watch_parent, daemon=True).start()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
server.serve_forever()
)PY";

// Bodies may hold zero bytes or bytes that are not UTF-8, which JSON text cannot carry as they
// are; "0.5" travels as 302e35.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, as a negative char would give a negative index into digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Escapes only quotes and backslashes, so it takes text without control characters, such as paths
// and lengths.
std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}
} // namespace

VersionServer::VersionServer(const std::map<std::string, Response>& responses)
{
    const std::string script = dir_.File("server.py"), config = dir_.File("responses.json"),
                      port_file = dir_.File("port");
    std::ofstream(script) << kServer;
    {
        // The block closes the file, so it is complete before the process starts.
        std::ofstream json(config);
        json << "{";
        const char* sep = "";
        for (const auto& [path, r] : responses) {
            json << sep << JsonString(path) << ": {\"status\": " << r.status << ", \"body\": \""
                 << Hex(r.body) << "\", \"length\": " << JsonString(r.length)
                 << ", \"silent\": " << (r.silent ? "true" : "false") << ", \"raw\": \"" << Hex(r.raw)
                 << "\", \"trickle\": " << (r.trickle ? "true" : "false") << "}";
            sep = ", ";
        }
        json << "}";
    }
    // Creates the file empty, so Requests has one to read before the first request.
    std::ofstream(dir_.File("requests")).flush();

    const std::string requests = dir_.File("requests");
    // The order matches sys.argv[1] to [3] in the script. The strings are named variables because
    // argv only points into them.
    const char* argv[] = {"python3",        script.c_str(),    config.c_str(),
                          requests.c_str(), port_file.c_str(), nullptr};
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        pid_ = -1;
        return;
    }
    // Waits up to 200 × 25 ms = 5 seconds. A file that is missing leaves port_ at 0 and the loop
    // tries again.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
        std::ifstream in(port_file);
        if (!(in >> port_))
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

VersionServer::~VersionServer()
{
    // The test matters: kill with -1, the mark of a failed start, would signal every process it
    // may reach.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Collects the ended child, so no zombie stays behind.
        waitpid(pid_, nullptr, 0);
    }
}

std::string VersionServer::Url(const std::string& path) const
{
    return "http://" + Host() + path;
}

std::string VersionServer::Host() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> VersionServer::Requests() const
{
    std::istringstream in(ReadFile(dir_.File("requests")));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Binds to port 0, reads back which port the system chose and closes the socket without ever
// listening. The port is not reserved afterwards, so use it soon.
int UnusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

} // namespace langtest

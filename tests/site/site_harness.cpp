/*
 * Builds a whole test site on this machine and tears it down again: a portal process, an
 * snmpd-based UPS agent, the trap launcher, the concentrator started by its own service script,
 * and the client agents. Each client gets its own network namespace, joined to the host by a veth
 * pair, or runs on loopback when namespaces cannot be made. The constructor prepares directories
 * and addresses. StartSite must run before StartClients, ApplyPolicy and the trap senders, because
 * they need its ports, the registered concentrator key and the portal. Most state the methods
 * share lives in files under the site and client directories (configs, the pid file, logs), which
 * the accessors read back with regexes.
 */
#include "site_harness.h"

#include "frame_peer.h"
#include "platform.h"
#include "test_support.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <regex>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Password set on the portal at start and then used by OperatorCookie to log in.
constexpr const char* kPassword = "senha-do-operador";
constexpr const char* kMac = "00C0B7A1B2C3";

// QUORVEL_PROGRAMS_DIR is a string literal joined to "/" at compile time.
std::string Bin(const char* program) {
    return std::string(QUORVEL_PROGRAMS_DIR "/") + program;
}

// Output is discarded, and each command has 20 s to finish; the result is its exit status.
int Run(const std::vector<std::string>& argv) {
    return WaitExit(Spawn(argv, {.outputFile = "/dev/null"}), 20s);
}

void WriteExecutable(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    chmod(path.c_str(), 0755);
}

// True while some socket holds the UDP port (the trap daemon listens).
bool UdpPortTaken(int port) {
    // Binding to the wildcard address on the port fails while another socket holds it. The probe
    // socket is closed at once, so it never keeps the port itself.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    close(fd);
    return taken;
}

// Namespaces of harnesses whose process has gone ("qv<pid>c<n>").
void RemoveStaleNamespaces() {
    std::error_code error;
    // With the error_code form, a missing /run/netns gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
        std::smatch match;
        std::string name = entry.path().filename().string();
        // "qv1234c0" is removed only if no /proc/1234 exists, that is, when the harness that made
        // it has ended.
        if (std::regex_match(name, match, std::regex("qv([0-9]+)c[0-9]+")) &&
            !fs::exists("/proc/" + match[1].str()))
            Run({"/usr/sbin/ip", "netns", "delete", name});
    }
}

} // namespace

SiteHarness::SiteHarness(const std::string& root, int clients) : root_(root) {
    // Checked first, so that no real shutdown can be reached; on any problem the harness stays
    // empty and StartSite refuses to run.
    if (!UseRecordingShutdown()) {
        problem_ = "the recording shutdown stub is not first on PATH";
        return;
    }
    if (geteuid() != 0) {
        problem_ = "the site needs root: the trap listener runs only for root";
        return;
    }
    // The pid in the prefix names this harness's namespaces and interfaces, which lets
    // RemoveStaleNamespaces find those left by ended harnesses.
    prefix_ = "qv" + std::to_string(getpid());
    fs::create_directories(siteDir());
    fs::create_directories(root_ + "/ups");
    fs::create_directories(root_ + "/portal");
    if (!SetUpNamespaces(clients)) {
        namespaces_ = false;
        block_ = -1;
        clients_ = {""}; // one client on 127.0.0.1
    }
    for (int i = 0; i < clientCount(); i++)
        fs::create_directories(clientDir(i));
}

SiteHarness::~SiteHarness() {
    // Processes end before the namespaces are removed, since clients run inside them through ip
    // netns exec.
    for (pid_t pid : clientPids_)
        EndProcessGroup(pid);
    KillConcentrator();
    EndProcessGroup(fetcher_);
    EndProcessGroup(launcher_);
    StopPortal();
    ups_.reset();
    RemoveNamespaces();
}

namespace {

// Serialises the choice of addresses between harnesses running at once.
class HarnessLock {
  public:
    // The exclusive flock is held from here until the destructor closes the descriptor, which
    // releases it. Another harness therefore blocks until this one has finished picking and
    // assigning its block.
    HarnessLock()
        : fd_(open("/tmp/quorvel-site-harness.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~HarnessLock() {
        if (fd_ >= 0)
            close(fd_);
    }

  private:
    int fd_;
};

// The first 198.18.B.0/24 that no interface of this machine uses.
int FreeAddressBlock() {
    std::string addresses;
    // The leading space ties the match to the start of an address after "inet". The trailing dot
    // stops block 1 from matching 198.18.12.x.
    if (CaptureProgramOutput({"/usr/sbin/ip", "-o", "-4", "addr", "show"}, {}, addresses) < 0)
        return -1;
    for (int block = 0; block < 256; block++) {
        if (addresses.find(" 198.18." + std::to_string(block) + ".") == std::string::npos)
            return block;
    }
    return -1;
}

} // namespace

bool SiteHarness::SetUpNamespaces(int clients) {
    // Stale namespaces are removed and the block is picked under the lock, so two harnesses
    // started together cannot choose the same block.
    HarnessLock lock;
    RemoveStaleNamespaces();
    block_ = FreeAddressBlock();
    // With at most 60 clients the highest address is 198.18.B.238 (4 × 59 + 2), inside the /24.
    if (block_ < 0 || clients > 60)
        return false;
    for (int i = 0; i < clients; i++) {
        std::string ns = prefix_ + "c" + std::to_string(i);
        std::string host = prefix_ + "h" + std::to_string(i);
        std::string inside = prefix_ + "v" + std::to_string(i);
        if (Run({"/usr/sbin/ip", "netns", "add", ns}) != 0)
            return false;
        // Recorded as soon as it exists, so RemoveNamespaces can delete it if a later step fails.
        clients_.push_back(ns);
        // Each client gets a /30 of its own. Client 0 uses .1 on the host end and .2 inside;
        // client 1 uses .5 and .6. The inner end is moved into the namespace before its address is
        // set, and lo is brought up there as well.
        bool made =
            Run({"/usr/sbin/ip", "link", "add", host, "type", "veth", "peer", "name", inside}) ==
                0 &&
            Run({"/usr/sbin/ip", "link", "set", inside, "netns", ns}) == 0 &&
            Run({"/usr/sbin/ip", "addr", "add", concentratorAddress(i) + "/30", "dev", host}) ==
                0 &&
            Run({"/usr/sbin/ip", "link", "set", host, "up"}) == 0 &&
            Run({"/usr/sbin/ip", "-n", ns, "addr", "add", clientAddress(i) + "/30", "dev",
                 inside}) == 0 &&
            Run({"/usr/sbin/ip", "-n", ns, "link", "set", inside, "up"}) == 0 &&
            Run({"/usr/sbin/ip", "-n", ns, "link", "set", "lo", "up"}) == 0;
        if (!made) {
            RemoveNamespaces();
            return false;
        }
    }
    namespaces_ = true;
    // Zero clients reports failure, and the constructor then falls back to the single loopback
    // client.
    return clients > 0;
}

void SiteHarness::RemoveNamespaces() {
    // Deleting a namespace deletes its end of the veth pair, and the pair.
    for (const std::string& ns : clients_) {
        // An empty name is the loopback client, which has no namespace to delete.
        if (!ns.empty())
            Run({"/usr/sbin/ip", "netns", "delete", ns});
    }
    clients_.clear();
}

std::string SiteHarness::clientDir(int client) const {
    return root_ + "/client" + std::to_string(client);
}

std::string SiteHarness::clientAddress(int client) const {
    if (block_ < 0)
        return "127.0.0.1";
    return "198.18." + std::to_string(block_) + "." + std::to_string(4 * client + 2);
}

std::string SiteHarness::concentratorAddress(int client) const {
    if (block_ < 0)
        return "127.0.0.1";
    return "198.18." + std::to_string(block_) + "." + std::to_string(4 * client + 1);
}

std::string SiteHarness::portalBase() const {
    // The programs are given this prefix as url_portal. It ends in "Action=", so the action name
    // and its parameters follow directly.
    return "http://127.0.0.1:" + std::to_string(portalPort_) + "/PortalVelkor/portal.php?Action=";
}

std::string SiteHarness::concentratorKey() const {
    std::smatch match;
    std::string config = ReadFile(siteDir() + "/ConfigConcentrator.json");
    // Only upper-case letters and digits are accepted, with no space after the colon. Anything
    // else, or an unreadable file, gives "".
    std::regex_search(config, match, std::regex("\"chave_acesso\":\"([A-Z0-9]*)\""));
    return match.size() > 1 ? match[1].str() : "";
}

std::string SiteHarness::clientKey(int client) const {
    std::smatch match;
    std::string config = ReadFile(clientDir(client) + "/ConfigClient.json");
    std::regex_search(config, match, std::regex("\"chave_acesso\":\"([A-Z0-9]*)\""));
    return match.size() > 1 ? match[1].str() : "";
}

bool SiteHarness::WaitForText(const std::string& file, const std::string& text,
                              std::chrono::milliseconds bound) const {
    return WaitUntil([&] { return ReadFile(file).find(text) != std::string::npos; }, bound);
}

// The portal treats clients not heard from for 90 s as absent. Any HTTP answer to /login counts as
// ready.
bool SiteHarness::StartPortal() {
    const std::string dir = root_ + "/portal";
    portal_ = Spawn({Bin("QuorvelPortal"), "--listen", "127.0.0.1:" + std::to_string(portalPort_),
                     "--db", "portal.db", "--absent-after", "90"},
                    {.cwd = dir, .outputFile = dir + "/portal.out", .newProcessGroup = true});
    return WaitUntil(
        [&] { return static_cast<bool>(httplib::Client("127.0.0.1", portalPort_).Get("/login")); });
}

void SiteHarness::StopPortal() {
    EndProcessGroup(portal_);
    portal_ = -1;
}

bool SiteHarness::StartSite() {
    if (!problem_.empty())
        return false;
    // The ports are chosen here, not in the constructor, because the portal, UPS config and
    // concentrator config below all embed them.
    portalPort_ = FreeTcpPort();
    concentratorPort_ = FreeTcpPort();
    trapPort_ = FreeTrapPort();
    const std::string portalDir = root_ + "/portal";
    WriteFile(portalDir + "/password", std::string(kPassword) + "\n");
    // The password reaches the portal's --set-password on standard input through the shell's
    // redirect from the file written above.
    if (WaitExit(Spawn(
            {"/bin/sh", "-c", Bin("QuorvelPortal") + " --set-password --db portal.db < password"},
            {.cwd = portalDir, .outputFile = portalDir + "/portal.out"})) != 0 ||
        !StartPortal()) {
        problem_ = "QuorvelPortal did not start";
        return false;
    }
    ups_ = std::make_unique<UpsAgent>(root_ + "/ups");
    if (!ups_->running()) {
        problem_ = "snmpd did not start";
        return false;
    }

    const std::string site = siteDir();
    WriteFile(
        site + "/ConfigConcentrator.json",
        "{\"chave_acesso\": \"\",\"ip_computador\": \"198.18.255.1\",\"porta_concentrator\": " +
            std::to_string(concentratorPort_) +
            ",\"ip_zpka\": \"127.0.0.1\",\"comunidade_snmp_agente\": \"gondrak\","
            "\"comunidade_snmp_trap\": \"tervix\",\"porta_snmp_agente\": " +
            std::to_string(ups_->port()) + ",\"porta_snmp_trap\": " + std::to_string(trapPort_) +
            ",\"usuario_snmp\":\"" + UpsAgent::kUser + "\",\"senha_snmp\":\"" +
            UpsAgent::kPassphrase + "\",\"mac_address\":\"" + kMac +
            "\",\"snmp_configurado\": false,\"numero_serie\":\"SITE-1\",\"url_portal\":\"" +
            portalBase() + "\"}");
    // The config is left readable by its owner only.
    chmod((site + "/ConfigConcentrator.json").c_str(), 0600);
    // The site's service scripts, as a service manager would run them.
    WriteExecutable(site + "/start_quorvel.sh",
                    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n" + Bin("QuorvelConcentrator") +
                        " > concentrator.out 2>&1 &\necho $! > concentrator.pid\n");
    // The stop script waits up to 50 × 0.1 s for the process to end. A zombie (state Z after the
    // ")" in /proc/<pid>/stat) counts as ended. With no pid file it exits 0 and does nothing.
    WriteExecutable(site + "/stop_quorvel.sh",
                    "#!/bin/sh\ncd \"$(dirname \"$0\")\"\npid=$(cat concentrator.pid) || exit 0\n"
                    "kill -TERM \"$pid\" 2>/dev/null\n"
                    "for i in $(seq 50); do\n"
                    "  kill -0 \"$pid\" 2>/dev/null || break\n"
                    "  grep -q ') Z' \"/proc/$pid/stat\" 2>/dev/null && break\n"
                    "  sleep 0.1\ndone\n");

    // The setup tool registers the concentrator, as at a site's installation.
    if (WaitExit(Spawn({Bin("Quorvel"), "-r"}, {.cwd = site, .outputFile = site + "/setup.out"})) !=
            0 ||
        concentratorKey().empty()) {
        problem_ = "the concentrator could not register";
        return false;
    }
    if (!StartTrapListener()) {
        problem_ = "QuorvelBuscaTrap did not start";
        return false;
    }
    if (!StartConcentrator()) {
        problem_ = "QuorvelConcentrator did not start";
        return false;
    }
    return true;
}

bool SiteHarness::StartTrapListener() {
    const std::string site = siteDir();
    const std::string config = site + "/ConfigConcentrator.json";
    // The listener refuses a port whose digits follow a colon anywhere in the
    // list of TCP and UDP endpoints; with other tests running, a free UDP
    // port may still share its number with some TCP connection, so another
    // one is tried then.
    for (int attempt = 0; attempt < 5; attempt++) {
        launcher_ =
            Spawn({Bin("QuorvelBuscaTrap")},
                  {.cwd = site, .outputFile = site + "/launcher.out", .newProcessGroup = true});
        // The wait also ends when the launcher exits (waitpid returns non-zero), so a refused port
        // costs one early exit instead of the full 10 s.
        bool listening = WaitUntil(
            [&] { return UdpPortTaken(trapPort_) || waitpid(launcher_, nullptr, WNOHANG) != 0; },
            10s);
        if (listening && UdpPortTaken(trapPort_))
            return true;
        EndProcessGroup(launcher_);
        launcher_ = -1;
        trapPort_ = FreeTrapPort();
        // The port is rewritten in place; the pattern accepts the space after the colon that
        // StartSite writes.
        std::string text =
            std::regex_replace(ReadFile(config), std::regex("\"porta_snmp_trap\": *[0-9]+"),
                               "\"porta_snmp_trap\":" + std::to_string(trapPort_));
        WriteFile(config, text);
    }
    return false;
}

bool SiteHarness::StartConcentrator() {
    if (WaitExit(Spawn({siteDir() + "/start_quorvel.sh"}, {.cwd = siteDir()})) != 0)
        return false;
    // The script returns as soon as it has backgrounded the concentrator, so readiness is its
    // frame port accepting a connection within 10 s.
    return WaitUntil([&] { return FrameClient(concentratorPort_).connected(); }, 10s);
}

pid_t SiteHarness::concentratorPid() const {
    std::string text = ReadFile(siteDir() + "/concentrator.pid");
    // -1 when the pid file is missing or empty, as after KillConcentrator.
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

void SiteHarness::KillConcentrator() {
    pid_t pid = concentratorPid();
    if (pid > 0)
        kill(pid, SIGKILL);
    // Removing the pid file makes a later stop_quorvel.sh exit at its cat without signalling
    // anything.
    std::remove((siteDir() + "/concentrator.pid").c_str());
}

pid_t SiteHarness::StartClient(int client) {
    const std::string dir = clientDir(client);
    std::vector<std::string> argv = {Bin("QuorvelClient")};
    if (!clients_[client].empty())
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", clients_[client]});
    return Spawn(argv, {.cwd = dir, .outputFile = dir + "/client.out", .newProcessGroup = true});
}

bool SiteHarness::StartClients(bool waitForKeys) {
    for (int i = 0; i < clientCount(); i++) {
        std::string concentrator = concentratorAddress(i);
        WriteFile(clientDir(i) + "/ConfigClient.json",
                  "{\"chave_acesso\": \"\",\"ip_concentrator\": \"" + concentrator +
                      "\", \"porta_concentrator\": " + std::to_string(concentratorPort_) + "}");
        // After a 0.2 s pause the script records its run time in nanoseconds, which the demo turns
        // into a timeline entry.
        WriteFile(clientDir(i) + "/antes.sh",
                  "sleep 0.2; echo \"antes $(date +%s%N)\" >> antes.calls\n");
        clientPids_.push_back(StartClient(i));
    }
    // All clients are started before any wait, so their registrations overlap. Each then has up to
    // 40 s to have its key written into ConfigClient.json.
    for (int i = 0; waitForKeys && i < clientCount(); i++) {
        if (!WaitUntil([&] { return !clientKey(i).empty(); }, 40s))
            return false;
    }
    return true;
}

void SiteHarness::RestartClient(int client) {
    EndProcessGroup(clientPids_[client]);
    // The old log is removed so later checks see only the new process's lines.
    std::remove((clientDir(client) + "/Client.log").c_str());
    clientPids_[client] = StartClient(client);
}

int SiteHarness::RunInClient(int client, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = arguments;
    if (!clients_[client].empty())
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", clients_[client]});
    const std::string dir = clientDir(client);
    // Runs the command in the client's directory and namespace, up to 60 s.
    return WaitExit(Spawn(argv, {.cwd = dir, .outputFile = dir + "/run.out"}), 60s);
}

std::string SiteHarness::OperatorCookie() {
    httplib::Client http("127.0.0.1", portalPort_);
    auto answer =
        http.Post("/login", std::string("senha=") + kPassword, "application/x-www-form-urlencoded");
    // The portal answers a good login with a 303 redirect. Only "name=value" before the first ';'
    // is kept for the Cookie header; on failure "" is returned.
    if (!answer || answer->status != 303)
        return "";
    std::string cookie = answer->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
}

bool SiteHarness::ApplyPolicy(const SitePolicy& policy,
                              const std::vector<SiteClientSetup>& setups) {
    WriteFile(siteDir() + "/own.sh", "echo \"own $(date +%s%N)\" >> own.calls\n");
    std::string cookie = OperatorCookie();
    httplib::Client http("127.0.0.1", portalPort_);
    const std::string site = concentratorKey();
    auto page = http.Get("/site?key=" + site, {{"Cookie", cookie}});
    std::smatch csrf;
    std::string body = page ? page->body : "";
    // The site page carries a hex csrf token that the form post must send back.
    if (!std::regex_search(body, csrf, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")))
        return false;
    // Checkboxes are sent only when on, as a browser would. The concentrator's script is given as
    // "sh <site>/own.sh", URL-encoded.
    std::string form = "csrf=" + csrf[1].str() + (policy.autonomy ? "&autonomy=on" : "") +
                       "&autonomy_limit=" + std::to_string(policy.autonomyLimit) +
                       "&delay=" + std::to_string(policy.concentratorDelay) + "&script=" +
                       httplib::detail::encode_query_param("sh " + siteDir() + "/own.sh");
    for (int i = 0; i < clientCount(); i++) {
        // Clients past the end of setups get a default-constructed SiteClientSetup.
        SiteClientSetup setup = i < static_cast<int>(setups.size()) ? setups[i] : SiteClientSetup{};
        std::string key = clientKey(i);
        // Form fields are named by each client's key, so the clients must already have registered.
        form += "&listed_" + key + "=on&delay_" + key + "=" + std::to_string(setup.delay) +
                (setup.runScript ? "&runscript_" + key + "=on" : "") + "&script_" + key + "=" +
                httplib::detail::encode_query_param("sh " + clientDir(i) + "/antes.sh");
    }
    auto saved = http.Post("/site?key=" + site, {{"Cookie", cookie}}, form,
                           "application/x-www-form-urlencoded");
    if (!saved || saved->status != 200)
        return false;
    // The fetcher asks at once when it starts.
    const std::string dir = siteDir();
    fetcher_ = Spawn({Bin("QuorvelBuscaConfiguracao")},
                     {.cwd = dir, .outputFile = dir + "/fetcher.out", .newProcessGroup = true});
    // Done when ConfigQuorvel.json names every client's address in quotes. The empty-file test
    // decides only when there are no clients, and fails then until the file has content.
    return WaitUntil(
        [&] {
            std::string stored = ReadFile(dir + "/ConfigQuorvel.json");
            for (int i = 0; i < clientCount(); i++) {
                if (stored.find("\"" + clientAddress(i) + "\"") == std::string::npos)
                    return false;
            }
            return !stored.empty();
        },
        10s);
}

std::vector<std::string> SiteHarness::PresenceOnThePage() {
    httplib::Client http("127.0.0.1", portalPort_);
    auto page = http.Get("/site?key=" + concentratorKey(), {{"Cookie", OperatorCookie()}});
    std::vector<std::string> presence;
    std::string body = page ? page->body : "";
    for (int i = 0; i < clientCount(); i++) {
        size_t at = body.find("id=\"cliente-" + clientKey(i) + "\"");
        // The row runs from its id to the next "</tr>". A missing client gives an empty row and so
        // "ausente".
        std::string row =
            at == std::string::npos ? "" : body.substr(at, body.find("</tr>", at) - at);
        presence.push_back(row.find("presente") != std::string::npos ? "presente" : "ausente");
    }
    return presence;
}

void SiteHarness::SendPowerFailureTrap() {
    // Waits until the daemon holds the trap port, since traps sent earlier are lost.
    WaitUntil([&] { return UdpPortTaken(trapPort_); });
    const std::string log = siteDir() + "/Concentrator.log";
    auto seen = [&] {
        std::string text = ReadFile(log);
        size_t count = 0;
        for (size_t at = text.find("Trap de falta de energia recebida."); at != std::string::npos;
             at = text.find("Trap de falta de energia recebida.", at + 1))
            count++;
        return count;
    };
    // Occurrences already in the log are counted first, so only a new "received" line counts as
    // success.
    size_t before = seen();
    // Sent again until the daemon has acted on it (the flag is there, or the
    // concentrator has already taken it): the first one may come before the
    // daemon knows the UPS's user.
    for (int attempt = 0; attempt < 10; attempt++) {
        Run({"/usr/bin/snmptrap", "-v3", "-e", std::string("0x800013EE03") + kMac, "-u",
             UpsAgent::kUser, "-a", "MD5", "-A", UpsAgent::kPassphrase, "-l", "authNoPriv",
             "127.0.0.1:" + std::to_string(trapPort_), "", "1.3.6.1.4.1.5102.1.2.47"});
        // Each attempt waits up to 1 s, so at most ten traps are sent. The method returns silently
        // even if none is acted on.
        if (WaitUntil([&] { return FileExists(siteDir() + "/SHUTDOWN") || seen() > before; }, 1s))
            return;
    }
}

void SiteHarness::SendPowerReturnTrap() {
    // Sent up to ten times, one second apart, until the setup tool's log contains the power-return
    // line.
    WaitUntil([&] { return UdpPortTaken(trapPort_); });
    for (int attempt = 0; attempt < 10; attempt++) {
        Run({"/usr/bin/snmptrap", "-v3", "-e", std::string("0x800013EE03") + kMac, "-u",
             UpsAgent::kUser, "-a", "MD5", "-A", UpsAgent::kPassphrase, "-l", "authNoPriv",
             "127.0.0.1:" + std::to_string(trapPort_), "", "1.3.6.1.4.1.5102.1.2.48"});
        if (WaitForText(siteDir() + "/Quorvel.log", "Trap de volta de energia indentificada", 1s))
            return;
    }
}

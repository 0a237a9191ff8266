// A whole site on this machine, for the end-to-end tests and the demo.
//
// QuorvelPortal with a fresh database; a real snmpd as the UPS; the site
// directory with QuorvelBuscaTrap and its real snmptrapd, the fetcher and the
// concentrator; and N QuorvelClients, each in a network namespace of its own
// with an address in 198.18.0.0/15 (a /24 that no interface uses yet, one
// /30 per client; or, without namespaces, one client on 127.0.0.1). Every program runs with the
// recording shutdown stub first on PATH. The harness ends every process it started and removes its
// namespaces when it goes, also after a failed test, and removes namespaces
// left by harnesses whose process has died.
#pragma once

#include "ups_agent.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct SiteClientSetup {
    int delay = 1;         // minutes
    bool runScript = true; // run the client's script first
};

struct SitePolicy {
    bool autonomy = false;
    int autonomyLimit = 10;
    int concentratorDelay = 4;
};

class SiteHarness {
  public:
    // `root`: an empty directory for all the site's files.
    SiteHarness(const std::string& root, int clients);
    ~SiteHarness();
    SiteHarness(const SiteHarness&) = delete;
    SiteHarness& operator=(const SiteHarness&) = delete;

    // Why the site cannot run here (empty when it can).
    const std::string& problem() const { return problem_; }
    bool namespaces() const { return namespaces_; }
    int clientCount() const { return static_cast<int>(clients_.size()); }

    // Portal, UPS, registration of the concentrator, concentrator, trap
    // listener; then the clients, once connected and registered.
    bool StartSite();
    bool StartClients(bool waitForKeys = true);
    // Sets the policy at the portal through the operator's page, then starts
    // the fetcher and waits until ConfigQuorvel.json holds it.
    bool ApplyPolicy(const SitePolicy& policy, const std::vector<SiteClientSetup>& clients);

    // A trap as the UPS agent sends it: power failure, power return.
    void SendPowerFailureTrap();
    void SendPowerReturnTrap();
    UpsAgent& ups() { return *ups_; }

    // Stops and starts programs as a crash or an operator would.
    void KillConcentrator();
    // Ends a client agent at once and starts it again.
    void RestartClient(int client);
    bool StartConcentrator();
    void StopPortal();
    bool StartPortal();
    // Runs a program in a client's namespace and waits for it; exit status.
    int RunInClient(int client, const std::vector<std::string>& arguments);

    std::string siteDir() const { return root_ + "/site"; }
    std::string clientDir(int client) const;
    std::string clientAddress(int client) const;       // as the concentrator sees it
    std::string concentratorAddress(int client) const; // as that client reaches it
    std::string portalBase() const;
    std::string concentratorKey() const;
    std::string clientKey(int client) const;

    // Waits until `file` holds `text` (a log line, a record).
    bool WaitForText(const std::string& file, const std::string& text,
                     std::chrono::milliseconds bound) const;
    // The presence that the operator's page shows for each client.
    std::vector<std::string> PresenceOnThePage();
    pid_t concentratorPid() const;

  private:
    bool SetUpNamespaces(int clients);
    bool StartTrapListener();
    void RemoveNamespaces();
    pid_t StartClient(int client);
    std::string OperatorCookie();

    std::string root_;
    std::string problem_;
    bool namespaces_ = false;
    int block_ = -1;                   // the clients' addresses: 198.18.<block>.0/24
    std::string prefix_;               // names of this harness's namespaces and links
    std::vector<std::string> clients_; // namespace names, or "" for loopback
    std::unique_ptr<UpsAgent> ups_;
    int portalPort_ = 0;
    int concentratorPort_ = 0;
    int trapPort_ = 0;
    pid_t portal_ = -1;
    pid_t launcher_ = -1;
    pid_t fetcher_ = -1;
    std::vector<pid_t> clientPids_;
};

// The demo: a small site brought up on this machine by the site harness,
// walked through registration, presence, a power failure with an autonomy
// wait and the shutdown of every computer, then a timeline of what happened
// from the programs' own logs. Everything it starts is ended before it
// returns; the real shutdown is never reachable (a recording stub stands in).
#include "site_harness.h"

#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set first thing in main; Step prints the whole seconds elapsed since then.
Clock::time_point start;

void Step(const std::string& text) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::printf("[%4llds] %s\n", static_cast<long long>(seconds), text.c_str());
    // Flushed so each step shows while the following long waits are still running.
    std::fflush(stdout);
}

// main returns this value at once, so the SiteHarness and TempDir destructors still end and remove
// everything.
int Fail(const std::string& why) {
    std::printf("DEMO FAILED: %s\n", why.c_str());
    return 1;
}

struct Event {
    // Fixed-width hh:mm:ss, so comparing the strings orders events correctly within one day.
    std::string time; // hh:mm:ss
    std::string who;
    std::string what;
};

// The log lines of `file` ("<tag>[dd/mm/yyyy - hh:mm:ss] message").
void AddLog(std::vector<Event>& events, const std::string& file, const std::string& who) {
    std::istringstream lines(ReadFile(file));
    for (std::string line; std::getline(lines, line);) {
        size_t open = line.find('[');
        size_t close = line.find(']');
        // "dd/mm/yyyy - hh:mm:ss" is 21 characters, so a well-formed line has close at open + 22.
        // Shorter or unbracketed lines are skipped, which keeps close - 8 inside the timestamp,
        // where it picks out hh:mm:ss.
        if (open == std::string::npos || close == std::string::npos || close < open + 22)
            continue;
        // The message starts two characters after ']' to skip "] ". It is prefixed with the four
        // characters from index 1.
        events.push_back(
            {line.substr(close - 8, 8), who, line.substr(1, 4) + " " + line.substr(close + 2)});
    }
}

// The recording stub's lines ("shutdown <arguments> <nanoseconds>").
void AddRecords(std::vector<Event>& events, const std::string& file, const std::string& who) {
    for (const std::string& record : RecordedCalls(file)) {
        // The last field is nanoseconds since the epoch, as written by date +%s%N in the stubs;
        // dividing by 10^9 gives whole seconds.
        time_t seconds =
            static_cast<time_t>(std::stoll(record.substr(record.rfind(' ') + 1)) / 1000000000LL);
        char when[16];
        std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&seconds));
        // "RAN  " is padded to the width of the four-character log prefixes, so the columns line
        // up.
        events.push_back({when, who, "RAN  " + record.substr(0, record.rfind(' '))});
    }
}

} // namespace

int main() {
    start = Clock::now();
    TempDir dir;
    // Three clients are asked for; without namespaces the harness falls back to one client on
    // loopback.
    SiteHarness site(dir.path(), 3);
    if (!site.problem().empty())
        return Fail(site.problem());
    if (site.namespaces())
        Step("three protected computers, each in a network namespace of its own (198.18.x.2)");
    else
        Step("network namespaces are not available here: one protected computer on 127.0.0.1");

    Step("starting the portal (QuorvelPortal), the UPS (snmpd), the trap listener and the "
         "concentrator; registering the concentrator with 'Quorvel -r'");
    if (!site.StartSite())
        return Fail(site.problem());
    Step("concentrator registered, key " + site.concentratorKey());

    Step("starting the client agents; each asks the concentrator for a key");
    if (!site.StartClients())
        return Fail("the clients did not get their keys");
    for (int i = 0; i < site.clientCount(); i++)
        Step("  client " + site.clientAddress(i) + " registered, key " + site.clientKey(i));

    // The UPS starts at 50 minutes so that the first reading after the trap is above the limit of
    // 10, and the concentrator waits.
    site.ups().SetMinutes(50);
    Step("the operator sets the policy on the portal's page: wait for the UPS's autonomy to "
         "fall to 10 minutes; clients shut down after 1, 2 and 3 minutes, the first two run "
         "a script first; the fetcher stores the policy");
    if (!site.ApplyPolicy({.autonomy = true, .autonomyLimit = 10},
                          {{1, true}, {2, true}, {3, false}}))
        return Fail("the policy did not reach the site");

    Step("waiting for the presence report (pings every 20 s, reports every 60 s)...");
    // Passes only when every client's row on the page reads "presente". 90 s covers a 20 s ping
    // and a 60 s report.
    bool present = WaitUntil(
        [&] {
            std::vector<std::string> presence = site.PresenceOnThePage();
            return std::all_of(presence.begin(), presence.end(),
                               [](const std::string& p) { return p == "presente"; });
        },
        90s);
    if (!present)
        return Fail("the portal did not see the clients");
    Step("the portal's page shows every client present");

    Step("POWER FAILURE: the UPS sends its trap; the UPS reports 50 minutes left");
    site.SendPowerFailureTrap();
    // Proves that the concentrator took the trap and read the 50 minutes before the demo lowers
    // the value.
    if (!site.WaitForText(site.siteDir() + "/Concentrator.log", "Valor da autonomia : 50", 20s))
        return Fail("the concentrator did not read the UPS");
    Step("the concentrator waits: 50 minutes is above the limit of 10");
    // At 10 minutes the limit is reached, so the next reading starts the shutdowns.
    site.ups().SetMinutes(10);
    Step("the UPS now reports 10 minutes; the next reading comes a minute after the first...");
    // Passes only when every client's stub has recorded a shutdown and the concentrator's stub has
    // too.
    bool down = WaitUntil(
        [&] {
            for (int i = 0; i < site.clientCount(); i++)
                if (RecordedCalls(site.clientDir(i) + "/shutdown.calls").empty())
                    return false;
            return !RecordedCalls(site.siteDir() + "/shutdown.calls").empty();
        },
        90s);
    if (!down)
        return Fail("not every computer was shut down");
    Step("every protected computer ran its script and its shutdown; then the concentrator");

    std::vector<Event> events;
    AddLog(events, dir.path() + "/portal/Portal.log", "portal");
    AddLog(events, site.siteDir() + "/Quorvel.log", "setup tool");
    AddLog(events, site.siteDir() + "/BuscaTrap.log", "trap listener");
    AddLog(events, site.siteDir() + "/BuscaConfiguracao.log", "fetcher");
    AddLog(events, site.siteDir() + "/Concentrator.log", "concentrator");
    AddRecords(events, site.siteDir() + "/shutdown.calls", "concentrator");
    for (int i = 0; i < site.clientCount(); i++) {
        std::string who = "client " + site.clientAddress(i);
        AddLog(events, site.clientDir(i) + "/Client.log", who);
        AddRecords(events, site.clientDir(i) + "/shutdown.calls", who);
        AddRecords(events, site.clientDir(i) + "/antes.calls", who + " script");
    }
    // A stable sort keeps events from the same second in the order they were added: file by file,
    // and line by line within a file.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.time < b.time; });
    std::printf("\nTimeline (from the programs' logs; RAN = a recorded command):\n");
    for (const Event& event : events)
        std::printf("%s  %-22s %s\n", event.time.c_str(), event.who.c_str(), event.what.c_str());
    std::printf("\nDEMO OK: the whole site was protected. Everything started is now ended.\n");
    return 0;
}

// End-to-end tests: a whole site on this machine (site_harness.h), walked
// through the roads of a registration, a power failure with and without the
// autonomy wait, a power return and the uninstalls, and through faults. The
// pass criterion of the faults is the site's promise: a shutdown order is
// never lost when the power fails, and never sent when it does not.
#include "site_harness.h"

#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh TempDir and a site with three clients asked for; loops use clientCount()
// rather than 3, because without namespaces the harness runs a single client on 127.0.0.1.
class SiteTest : public testing::Test {
  protected:
    void SetUp() override {
        site_ = std::make_unique<SiteHarness>(dir_.path(), 3);
        // A non-empty problem() means the site cannot run on this machine, so the test is skipped
        // rather than failed.
        if (!site_->problem().empty())
            GTEST_SKIP() << site_->problem();
        if (!site_->namespaces())
            std::printf("network namespaces unavailable: one client on 127.0.0.1\n");
        // A fatal failure here stops the test body from running, so no test runs against a
        // half-started site.
        ASSERT_TRUE(site_->StartSite()) << site_->problem();
    }

    void StartProtectedSite(const SitePolicy& policy = {}) {
        ASSERT_TRUE(site_->StartClients());
        // Setups by index: client 0 waits 1 minute and runs its script, client 1 waits 2 and runs
        // it, client 2 waits 3 with no script; PowerFailureShutsEveryComputerDown checks exactly
        // this, as "shutdown -h +<i+1>" and scripts only for i < 2.
        ASSERT_TRUE(site_->ApplyPolicy(policy, {{1, true}, {2, true}, {3, false}}));
    }

    std::string ClientFile(int client, const char* name) const {
        return site_->clientDir(client) + "/" + name;
    }

    // Passes once every client's shutdown.calls holds at least one recorded call; gives up after
    // `bound`.
    bool AllClientsShutDown(std::chrono::milliseconds bound) {
        return WaitUntil(
            [&] {
                for (int i = 0; i < site_->clientCount(); i++)
                    if (RecordedCalls(ClientFile(i, "shutdown.calls")).empty())
                        return false;
                return true;
            },
            bound);
    }

    bool NoClientShutDown() {
        // Stricter than AllClientsShutDown: the mere existence of a client's shutdown.calls, even
        // empty, counts as a shutdown.
        for (int i = 0; i < site_->clientCount(); i++)
            if (FileExists(ClientFile(i, "shutdown.calls")))
                return false;
        return true;
    }

    // True while `pid` runs (a zombie no longer does).
    static bool ProcessRunning(pid_t pid) {
        // /proc/<pid>/stat reads "pid (name) state ...", so a zombie shows ") Z"; an empty read
        // means the process is gone.
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        return !stat.empty() && stat.find(") Z") == std::string::npos;
    }

    static long long Stamp(const std::string& record) {
        // The number after the last space of a record; a record ending in " 1234" gives 1234, and
        // comparing two stamps orders two calls.
        return std::stoll(record.substr(record.rfind(' ') + 1));
    }

    std::string Log() const { return ReadFile(site_->siteDir() + "/Concentrator.log"); }

    TempDir dir_;
    std::unique_ptr<SiteHarness> site_;
};

TEST_F(SiteTest, ClientsRegisterAndArePresent) {
    StartProtectedSite();
    for (int i = 0; i < site_->clientCount(); i++) {
        EXPECT_EQ(site_->clientKey(i).size(), 10u);
        EXPECT_EQ(ReadFile(ClientFile(i, "ConfigClient.json")).find('\n'), std::string::npos);
    }
    // Pings every 20 s, a presence report every 60 s.
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const std::string& presence : site_->PresenceOnThePage())
                if (presence != "presente")
                    return false;
            return true;
        },
        80s))
        << Log();
}

TEST_F(SiteTest, PowerFailureShutsEveryComputerDown) {
    StartProtectedSite();
    site_->SendPowerFailureTrap();
    ASSERT_TRUE(AllClientsShutDown(45s)) << Log();
    for (int i = 0; i < site_->clientCount(); i++) {
        std::vector<std::string> halts = RecordedCalls(ClientFile(i, "shutdown.calls"));
        ASSERT_EQ(halts.size(), 1u);
        // rfind at position 0 is a starts-with test: client i's order must carry its setup delay i
        // + 1.
        EXPECT_EQ(halts[0].rfind("shutdown -h +" + std::to_string(i + 1) + " ", 0), 0u) << halts[0];
        std::vector<std::string> scripts = RecordedCalls(ClientFile(i, "antes.calls"));
        if (i < 2) {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_LT(Stamp(scripts[0]), Stamp(halts[0])) << "the script ends first";
        } else {
            EXPECT_TRUE(scripts.empty());
        }
    }
    ASSERT_TRUE(
        WaitUntil([&] { return !RecordedCalls(site_->siteDir() + "/shutdown.calls").empty(); }));
    std::string own = RecordedCalls(site_->siteDir() + "/shutdown.calls")[0];
    // +4 is SitePolicy's default concentratorDelay, which is used for the site's own computer.
    EXPECT_EQ(own.rfind("shutdown -h +4 ", 0), 0u);
    EXPECT_LT(Stamp(RecordedCalls(site_->siteDir() + "/own.calls")[0]), Stamp(own));
    EXPECT_FALSE(FileExists(site_->siteDir() + "/SHUTDOWN"));
}

TEST_F(SiteTest, AutonomyWaitHoldsTheOrdersUntilTheLimit) {
    // The UPS reports 50 minutes, above the limit of 10, so the orders must wait; the log line
    // confirms the concentrator read that value.
    site_->ups().SetMinutes(50);
    StartProtectedSite({.autonomy = true, .autonomyLimit = 10});
    site_->SendPowerFailureTrap();
    ASSERT_TRUE(
        site_->WaitForText(site_->siteDir() + "/Concentrator.log", "Valor da autonomia : 50", 20s));
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(NoClientShutDown()) << "no order while the UPS has more than the limit";
    // 10 equals the limit, which releases the held orders.
    site_->ups().SetMinutes(10);
    EXPECT_TRUE(AllClientsShutDown(75s)) << Log();
    EXPECT_NE(Log().find("] Valor da autonomia alcancado\n"), std::string::npos);
}

TEST_F(SiteTest, PowerReturnDuringTheWaitCancelsTheShutdown) {
    site_->ups().SetMinutes(50);
    StartProtectedSite({.autonomy = true, .autonomyLimit = 10});
    // The pid is taken before the trap so that a restart of the service can be detected as a
    // change of pid.
    pid_t before = site_->concentratorPid();
    site_->SendPowerFailureTrap();
    ASSERT_TRUE(
        site_->WaitForText(site_->siteDir() + "/Concentrator.log", "Valor da autonomia : 50", 20s));
    site_->SendPowerReturnTrap();
    ASSERT_TRUE(site_->WaitForText(site_->siteDir() + "/Quorvel.log",
                                   "Busca pela autonomia encerrada", 20s));
    EXPECT_FALSE(FileExists(site_->siteDir() + "/SHUTDOWN"));
    EXPECT_NE(site_->concentratorPid(), before) << "the service was restarted";
    // A zombie counts as not running, so a killed concentrator that has not yet been reaped still
    // passes.
    EXPECT_FALSE(ProcessRunning(before)) << "the waiting concentrator is gone";
    // Past the restarted watcher's first look.
    std::this_thread::sleep_for(15s);
    EXPECT_TRUE(NoClientShutDown());
    EXPECT_FALSE(FileExists(site_->siteDir() + "/shutdown.calls"));
}

TEST_F(SiteTest, ClientAndConcentratorUninstall) {
    StartProtectedSite();
    const std::string portalLog = dir_.path() + "/portal/Portal.log";
    std::string key = site_->clientKey(0);
    // "-d" is run inside client 0's namespace; the portal must log the removal of that client's
    // key within a second of the exit.
    EXPECT_EQ(site_->RunInClient(0, {QUORVEL_PROGRAMS_DIR "/QuorvelClient", "-d"}), 0);
    EXPECT_TRUE(site_->WaitForText(portalLog, "Removido: " + key + ".", 1s));

    // The service is stopped before its computer leaves the site.
    site_->KillConcentrator();
    // The concentrator's own "-d" runs in the site directory, with its output discarded, after its
    // service has been killed.
    int status = WaitExit(Spawn({QUORVEL_PROGRAMS_DIR "/QuorvelConcentrator", "-d"},
                                {.cwd = site_->siteDir(), .outputFile = "/dev/null"}));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(site_->WaitForText(portalLog, "Removido: " + site_->concentratorKey() + ".", 1s));
}

TEST_F(SiteTest, ClientsRegisterOnceThePortalIsBack) {
    site_->StopPortal();
    // With the portal down, no key can arrive, so StartClients must not wait for keys; the keys
    // must stay empty until the portal is back.
    ASSERT_TRUE(site_->StartClients(/*waitForKeys=*/false));
    std::this_thread::sleep_for(15s);
    for (int i = 0; i < site_->clientCount(); i++)
        EXPECT_TRUE(site_->clientKey(i).empty());
    ASSERT_TRUE(site_->StartPortal());
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < site_->clientCount(); i++)
                if (site_->clientKey(i).empty())
                    return false;
            return true;
        },
        40s));
}

TEST_F(SiteTest, RestartedConcentratorStillOrdersEveryClient) {
    StartProtectedSite();
    site_->KillConcentrator();
    ASSERT_TRUE(site_->StartConcentrator());
    // Every client reconnects (its connect waits 10 s by design).
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < site_->clientCount(); i++) {
                std::string log = ReadFile(ClientFile(i, "Client.log"));
                // Each client must log the connect line twice, once for the first concentrator and
                // once for the restarted one; searching from first + 1 finds only a later
                // occurrence. The text is matched as the client writes it.
                size_t first = log.find("Cliente concentado com o concentrator");
                if (first == std::string::npos || log.find("Cliente concentado com o concentrator",
                                                           first + 1) == std::string::npos)
                    return false;
            }
            return true;
        },
        30s));
    site_->SendPowerFailureTrap();
    EXPECT_TRUE(AllClientsShutDown(45s)) << Log();
}

TEST_F(SiteTest, RestartedClientIsStillProtected) {
    StartProtectedSite();
    // The key is taken before the restart so that the test can check that the restarted agent
    // keeps it.
    std::string key = site_->clientKey(1);
    site_->RestartClient(1);
    EXPECT_TRUE(site_->WaitForText(ClientFile(1, "Client.log"), "MSG_ID recebida.", 30s))
        << "the restarted agent announces its key again";
    EXPECT_EQ(site_->clientKey(1), key) << "and keeps it";
    site_->SendPowerFailureTrap();
    EXPECT_TRUE(AllClientsShutDown(45s)) << Log();
}

TEST_F(SiteTest, PolicyRewrittenDuringThePowerFailure) {
    StartProtectedSite();
    const std::string policyFile = site_->siteDir() + "/ConfigQuorvel.json";
    const std::string policy = ReadFile(policyFile);
    std::atomic<bool> rewriting{true};
    // The file is rewritten with its own content, so any parse error or lost order can only come
    // from reading the file during a write.
    std::thread rewriter([&] {
        // As a fetcher would, as fast as it can.
        while (rewriting)
            (void)ReplaceFileContent(policyFile, policy, 0600);
    });
    site_->SendPowerFailureTrap();
    bool shutDown = AllClientsShutDown(45s);
    // The flag must drop before join, or the loop never ends; it is atomic because two threads
    // share it.
    rewriting = false;
    rewriter.join();
    EXPECT_TRUE(shutDown) << Log();
    EXPECT_EQ(Log().find("Erro ao realizar o parse do JSON"), std::string::npos);
}

} // namespace

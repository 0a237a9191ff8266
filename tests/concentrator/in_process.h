// A concentrator set up in this test process: configuration in a fresh
// working directory, the real listening socket and tables. The test plays the
// network thread (RunPollCycle) and the workers (RunOneJob) one pass at a
// time, and connects raw-frame clients from chosen 127.x addresses.
#pragma once

#include "concentrator.h"
#include "connections.h"
#include "jobs.h"

#include "config.h"
#include "frame_peer.h"
#include "log.h"
#include "test_portal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

inline constexpr const char* kTestConcentratorKey = "CONCKEY123";

class InProcessConcentrator : public testing::Test {
  protected:
    void SetUp() override {
        initLog("Test.log", false);
        port_ = FreeTcpPort();
        WriteConfig("");
        ASSERT_EQ(InitConcentrator(), 0);
        netpoll.timeout = 100;
    }

    void TearDown() override {
        InitConnections(100); // closes the test's connections
        close(listener.sock);
        initJobs();
    }

    // ConfigConcentrator.json with the port, a key longer than 10 characters
    // and the test portal; `extra` holds more members, each with a leading
    // comma.
    void WriteConfig(const std::string& extra) {
        WriteFile(kConcentratorConfigFile, "{\"porta_concentrator\":" + std::to_string(port_) +
                                               ",\"chave_acesso\":\"" + kTestConcentratorKey +
                                               "EXTRA\",\"url_portal\":\"" + portal_.BaseAddress() +
                                               "\"" + extra + "}");
    }

    // Connects a client from `from` and lets the network thread accept it.
    std::unique_ptr<FrameClient> Connect(const std::string& from) {
        auto client = std::make_unique<FrameClient>(port_, from);
        EXPECT_TRUE(client->connected());
        int before = netpoll.count;
        EXPECT_TRUE(WaitUntil([&] {
            RunPollCycle();
            return netpoll.count > before;
        }));
        return client;
    }

    std::string Log() const { return ReadFile("Test.log"); }
    bool Logged(const std::string& message) const {
        return Log().find("] " + message + "\n") != std::string::npos;
    }

    TempDir dir_;
    TestPortal portal_;
    int port_ = 0;
};

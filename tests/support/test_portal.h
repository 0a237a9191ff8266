// A real HTTP portal for the tests, on 127.0.0.1 and an ephemeral port.
//
// It records every request (method, path, raw query, body, headers) and
// answers each action as the test scripts it: status, body, content type,
// delay, redirect. Actions without a script get 200 with an empty body.
// The server runs in its own threads; every member function may be called
// from the test's thread while requests are being served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query; // raw, as sent: "Action=...&..."
    std::string action;
    std::string body;
    std::multimap<std::string, std::string> headers;
    std::string Header(const std::string& name) const;
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "text/html";
    std::chrono::milliseconds delay{0};
    std::string location; // set: a redirect to this address
};

class TestPortal {
  public:
    TestPortal();
    ~TestPortal();
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;

    int port() const { return port_; }
    // The base address to put in url_portal.
    std::string BaseAddress() const;

    // How the portal answers `action` from now on.
    void Script(const std::string& action, const ScriptedAnswer& answer);

    std::vector<RecordedRequest> Requests() const;
    // Requests of one action, in arrival order.
    std::vector<RecordedRequest> Requests(const std::string& action) const;
    // Waits until `count` requests of `action` (any when empty) have arrived.
    bool WaitForRequests(size_t count, const std::string& action = "",
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, ScriptedAnswer> scripts_;
    std::vector<RecordedRequest> requests_;
};

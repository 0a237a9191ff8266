#include "test_portal.h"

#include <httplib.h>

#include <stdexcept>

// Locking: mutex_ guards scripts_, requests_ and stopping_; changed_ is
// signalled when a request is recorded or the portal stops, which also cuts
// scripted delays short.

std::string RecordedRequest::Header(const std::string& name) const {
    // Only the first value is returned for a repeated header; a missing header gives "", the same
    // as an empty one.
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
}

TestPortal::TestPortal() : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest record;
        record.method = request.method;
        record.path = request.path;
        // The raw text after the first '?', kept undecoded, unlike `action`.
        std::string::size_type mark = request.target.find('?');
        record.query = mark == std::string::npos ? "" : request.target.substr(mark + 1);
        // Without an Action parameter the action is "", so a script stored under "" answers those
        // requests.
        record.action = request.has_param("Action") ? request.get_param_value("Action") : "";
        record.body = request.body;
        for (const auto& header : request.headers)
            record.headers.emplace(header.first, header.second);

        ScriptedAnswer answer;
        std::unique_lock<std::mutex> lock(mutex_);
        auto script = scripts_.find(record.action);
        if (script != scripts_.end())
            answer = script->second;
        requests_.push_back(record);
        changed_.notify_all();
        // The wait releases the lock, so other requests and test calls proceed during a delay; a
        // zero delay returns at once.
        changed_.wait_for(lock, answer.delay, [this] { return stopping_; });
        lock.unlock();

        response.status = answer.status;
        if (!answer.location.empty())
            response.set_header("Location", answer.location);
        response.set_content(answer.body, answer.contentType.c_str());
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Binding before the thread starts makes port_ known when the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("test portal cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens; wait until the server loop runs, so that
    // stop() always finds it.
    for (int waited = 0; !server_->is_running(); waited++) {
        if (waited > 5000) {
            server_->stop();
            thread_.join();
            throw std::runtime_error("test portal does not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TestPortal::~TestPortal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

std::string TestPortal::BaseAddress() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/PortalVelkor/portal.php?Action=";
}

void TestPortal::Script(const std::string& action, const ScriptedAnswer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[action] = answer;
}

std::vector<RecordedRequest> TestPortal::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> TestPortal::Requests(const std::string& action) const {
    std::vector<RecordedRequest> selected;
    // Filtering runs on the copy taken under the lock, so it holds no lock itself.
    for (const RecordedRequest& request : Requests())
        if (request.action == action)
            selected.push_back(request);
    return selected;
}

bool TestPortal::WaitForRequests(size_t count, const std::string& action,
                                 std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is redone at each wake-up; an empty action counts every request.
    return changed_.wait_for(lock, bound, [&] {
        size_t seen = 0;
        for (const RecordedRequest& request : requests_)
            if (action.empty() || request.action == action)
                seen++;
        return seen >= count;
    });
}

// CurlHelper: the HTTP GET and POST that every request to the portal uses.
//
// Built on libcurl's easy interface: each request has its own handle and
// answer buffer, a 5-second limit for the whole transfer, no redirect
// followed and certificate checking at libcurl's default. libcurl's global
// state is set up once per process (InitCurlLibrary, called by each program
// before it starts threads, or implicitly by the first request) and released
// at exit. Any thread may make requests at the same time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The body of one answer, grown by WriteCallback.
struct ResponseBuffer {
    std::string data;
};

// Sets up libcurl's global state once per process; later calls do nothing.
void InitCurlLibrary();

// The whole body of the answer to a GET of `url`, whatever its HTTP status
// (an empty body is an empty text), or nothing when no answer was obtained.
std::optional<std::string> GetCurl(const std::string& url);

// POSTs `body` (unchanged, libcurl's default content type) to `url`. 0 when an
// answer came and its body contains `Response: "OK"`; -1 otherwise.
int PostCurl(const std::string& url, const std::string& body);

// libcurl's write callback: appends size * count bytes to the ResponseBuffer
// `user` and returns that number, or 0 when the buffer cannot grow.
size_t WriteCallback(char* data, size_t size, size_t count, void* user);

/*
 * Runs one libcurl easy transfer per call, each with a handle and answer buffer of its own made by
 * MakeRequest, so concurrent requests share only libcurl's global state. GetCurl returns the
 * collected body whenever a transfer completes, while PostCurl also requires the success text in
 * that body. CurlPtr frees the handle on every return path, early ones included.
 */
#include "curlhelper.h"

#include "log.h"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace {

// Passed as CURLOPT_TIMEOUT, so it bounds connecting and transferring together; a slow but steady
// answer is also cut off after 5 seconds.
constexpr long kTransferTimeoutSeconds = 5;
// Must match the text the portal server answers for an accepted POST, or every POST looks failed.
constexpr const char* kSuccessMark = "Response: \"OK\"";

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// A handle with the options every request shares: whole-transfer limit, the
// address, the answer buffer, and no signals (requests run in threads).
CurlPtr MakeRequest(const std::string& url, ResponseBuffer* answer) {
    // Called first so that curl_global_init has run before curl_easy_init, whichever thread makes
    // the first request.
    InitCurlLibrary();
    CurlPtr handle(curl_easy_init());
    if (handle == nullptr)
        return nullptr;
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, WriteCallback);
    // The buffer must outlive the handle's transfer; callers declare it before the handle, so the
    // handle is destroyed first.
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, answer);
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    return handle;
}

} // namespace

void InitCurlLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        std::atexit(curl_global_cleanup);
    });
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
    // The chunk's length in bytes; libcurl treats any other return value as a failed write.
    size_t length = size * count;
    try {
        // Growing the string may throw, and an exception must not pass back through libcurl's C
        // frames, so it becomes a short count here.
        static_cast<ResponseBuffer*>(user)->data.append(data, length);
    } catch (const std::exception&) {
        return 0; // libcurl abandons the transfer with a write error
    }
    return length;
}

std::optional<std::string> GetCurl(const std::string& url) {
    ResponseBuffer answer;
    CurlPtr handle = MakeRequest(url, &answer);
    if (handle == nullptr)
        return std::nullopt;
    if (curl_easy_perform(handle.get()) != CURLE_OK) {
        logger(3, "CurlHelper->GetCurl: Erro ao realizar a requisicao de configuracoes para o "
                  "servidor.");
        return std::nullopt;
    }
    // Moves the body out instead of copying it, since the buffer dies with this call.
    return std::move(answer.data);
}

int PostCurl(const std::string& url, const std::string& body) {
    ResponseBuffer answer;
    CurlPtr handle = MakeRequest(url, &answer);
    if (handle == nullptr)
        return -1;
    // The explicit size makes libcurl send exactly body.size() bytes rather than measuring with
    // strlen; POSTFIELDS does not copy, so body must stay alive until perform returns, which holds
    // for a parameter.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    if (curl_easy_perform(handle.get()) != CURLE_OK) {
        logger(3, "CurlHelper->PostCurl: Erro ao realizar o post para o servidor.");
        return -1;
    }
    // An answer without the mark, such as an error page with status 200, counts as failure.
    if (answer.data.find(kSuccessMark) == std::string::npos) {
        logger(3, "CurlHelper->PostCurl: Chave nao encontrada no servidor.");
        return -1;
    }
    return 0;
}

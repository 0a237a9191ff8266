/*
 * Builds every portal request address and JSON body and hands them to GetCurl or PostCurl.
 * ActionAddress appends the action name to a base ending in Action= and then each parameter as
 * &name=value, with the value percent-escaped by libcurl. POST bodies are cJSON objects printed
 * compactly. The base comes from GetPortalBaseAddress, which prefers a non-empty url_portal string
 * in the parsed configuration over the address the build compiles in. ReadKeyAnswer turns a
 * registration answer back into a plain key.
 */
#include "portal.h"

#include "config.h"
#include "curlhelper.h"

#include <curl/curl.h>
#include <initializer_list>
#include <utility>

#ifndef QUORVEL_PORTAL_HOST
#error "QUORVEL_PORTAL_HOST must be defined by the build"
#endif

namespace {

using Parameter = std::pair<const char*, std::string>;

// Escapes a value so that it cannot add or change parameters; letters,
// digits and "-._~" come out unchanged.
std::string Escape(const std::string& value) {
    // curl_easy_escape belongs to libcurl, whose global state must be set up before any use, even
    // from a thread that has not yet made a request.
    InitCurlLibrary();
    // Example: "a b&c" becomes "a%20b%26c", so a value can never start a parameter of its own.
    char* escaped = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    if (escaped == nullptr)
        return "";
    std::string result = escaped;
    // Memory returned by libcurl must go back through curl_free, so the text is copied into a
    // std::string first.
    curl_free(escaped);
    return result;
}

// The action name is appended raw and each parameter adds "&name=value". For example, the base
// plus removeShutdownClient with Key k1 gives
// "...Action=removeShutdownClient&Key=k1&Version=3.0.0"; the dots in the version pass through
// unescaped. With no parameters, as for the POST actions, the result is just base plus action.
std::string ActionAddress(const std::string& base, const char* action,
                          std::initializer_list<Parameter> parameters = {}) {
    std::string address = base + action;
    for (const Parameter& parameter : parameters)
        address += std::string("&") + parameter.first + "=" + Escape(parameter.second);
    return address;
}

std::string PrintJson(cJSON* object) {
    // cJSON allocates the printed text; the unique_ptr hands it to cJSON_free once it has been
    // copied, and a null result gives an empty body.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(object), &cJSON_free);
    return text ? std::string(text.get()) : std::string();
}

} // namespace

std::string GetPortalBaseAddress(const cJSON* config) {
    // A null config skips the lookup, and a missing member leaves override null.
    const cJSON* override =
        config ? cJSON_GetObjectItemCaseSensitive(config, "url_portal") : nullptr;
    // An empty or non-string url_portal counts as absent, so a blank setting still reaches the
    // built-in portal.
    if (cJSON_IsString(override) && override->valuestring != nullptr &&
        override->valuestring[0] != '\0')
        return override->valuestring;
    // The host macro and the literals around it are joined at compile time into one string; the
    // #error above stops the build when the host is not defined.
    return "http://" QUORVEL_PORTAL_HOST "/PortalVelkor/portal.php?Action=";
}

std::optional<std::string> PortalRegisterConcentrator(const std::string& base,
                                                      const std::string& ipConcentrator,
                                                      const std::string& serialNumber) {
    // Concentrator is always "1"; the other values arrive escaped in this fixed order.
    return GetCurl(ActionAddress(base, "getShutdownRegisterConcentrator",
                                 {{"IpConcentrator", ipConcentrator},
                                  {"SerialNum", serialNumber},
                                  {"Version", kQuorvelVersion},
                                  {"Concentrator", "1"}}));
}

std::optional<std::string> PortalRegisterClient(const std::string& base,
                                                const std::string& ipClient,
                                                const std::string& keyConcentrator) {
    // Unlike the other GET actions, the client's own key is unknown at this point, so the
    // concentrator's key is what ties the new client to a site.
    return GetCurl(ActionAddress(base, "getShutdownRegisterClient",
                                 {{"IpClient", ipClient},
                                  {"KeyConcentrator", keyConcentrator},
                                  {"Version", kQuorvelVersion}}));
}

int PortalInformClientIp(const std::string& base, const std::string& key, const std::string& ip) {
    // JsonPtr frees the whole object, and the strings added to it, when the call returns.
    JsonPtr body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "chave", key.c_str());
    cJSON_AddStringToObject(body.get(), "ip", ip.c_str());
    // The answer is judged by PostCurl: 0 only when it carries the success text.
    return PostCurl(ActionAddress(base, "informClientIp"), PrintJson(body.get()));
}

std::optional<std::string> PortalRemoveClient(const std::string& base, const std::string& key) {
    return GetCurl(
        ActionAddress(base, "removeShutdownClient", {{"Key", key}, {"Version", kQuorvelVersion}}));
}

int PortalInformPresence(const std::string& base, const std::vector<std::string>& keys,
                         const std::string& keyConcentrator) {
    JsonPtr body(cJSON_CreateObject());
    // The array is created alone and then handed to body, which owns it afterwards, so only body
    // is freed; an empty keys list gives "chaves":[].
    cJSON* array = cJSON_CreateArray();
    for (const std::string& key : keys)
        cJSON_AddItemToArray(array, cJSON_CreateString(key.c_str()));
    cJSON_AddItemToObject(body.get(), "chaves", array);
    cJSON_AddStringToObject(body.get(), "versao", kQuorvelVersion);
    cJSON_AddStringToObject(body.get(), "chaveConcentrador", keyConcentrator.c_str());
    // The text version travels in the body here, not as a query parameter as in the GET actions.
    return PostCurl(ActionAddress(base, "informQuorvelComunication"), PrintJson(body.get()));
}

std::optional<std::string> PortalRemoveConcentrator(const std::string& base,
                                                    const std::string& keyConcentrator) {
    return GetCurl(ActionAddress(base, "removeShutdownConcentrator",
                                 {{"Key", keyConcentrator}, {"Version", kQuorvelVersion}}));
}

std::string PortalPolicyAddress(const std::string& base, const std::string& key) {
    // Kept separate from PortalGetPolicy so a caller asking repeatedly can build the escaped
    // address once.
    return ActionAddress(base, "getShutdownConfigConcentrator",
                         {{"Key", key}, {"Version", kQuorvelVersion}});
}

std::optional<std::string> PortalGetPolicy(const std::string& base, const std::string& key) {
    return GetCurl(PortalPolicyAddress(base, key));
}

std::optional<std::string> ReadKeyAnswer(const std::string& body) {
    // Example: the body "\"k1\"" (a quoted JSON string) gives k1, while {"Key":"k1"}, a bare
    // number or unparsable text give nothing.
    JsonPtr parsed(cJSON_Parse(body.c_str()));
    if (!cJSON_IsString(parsed.get()) || parsed->valuestring == nullptr)
        return std::nullopt;
    return std::string(parsed->valuestring);
}

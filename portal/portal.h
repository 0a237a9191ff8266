// The portal's seven actions, the one place where portal requests are built.
//
// Every request address is the base address followed by the action name and,
// for GET actions, its parameters in a fixed order, each value URL-escaped.
// JSON bodies are printed by cJSON without formatting. The functions return
// what their callers judge: the answer body of a GET (nothing when no answer
// came) or the POST's 0 / -1. Any thread may call them.
#pragma once

#include <cjson/cJSON.h>

#include <optional>
#include <string>
#include <vector>

// Version text sent to the portal.
inline constexpr const char* kQuorvelVersion = "3.0.0";

// "http://<built-in host>/PortalVelkor/portal.php?Action=", or the non-empty
// text member url_portal of the parsed ConfigConcentrator.json `config`
// (which may be null or lack the member).
std::string GetPortalBaseAddress(const cJSON* config);

// getShutdownRegisterConcentrator: answer body (a JSON string: the new key).
std::optional<std::string> PortalRegisterConcentrator(const std::string& base,
                                                      const std::string& ipConcentrator,
                                                      const std::string& serialNumber);

// getShutdownRegisterClient: answer body (a JSON string: the client's key).
std::optional<std::string> PortalRegisterClient(const std::string& base,
                                                const std::string& ipClient,
                                                const std::string& keyConcentrator);

// informClientIp: POST {"chave":key,"ip":ip}. 0 / -1.
int PortalInformClientIp(const std::string& base, const std::string& key, const std::string& ip);

// removeShutdownClient: answer body; any answer counts as done.
std::optional<std::string> PortalRemoveClient(const std::string& base, const std::string& key);

// informQuorvelComunication: POST {"chaves":[...],"versao":"3.0.0",
// "chaveConcentrador":key}. 0 / -1.
int PortalInformPresence(const std::string& base, const std::vector<std::string>& keys,
                         const std::string& keyConcentrator);

// removeShutdownConcentrator: answer body; any answer counts as done.
std::optional<std::string> PortalRemoveConcentrator(const std::string& base,
                                                    const std::string& keyConcentrator);

// getShutdownConfigConcentrator: answer body (the site's policy as JSON).
std::optional<std::string> PortalGetPolicy(const std::string& base, const std::string& key);
// The address PortalGetPolicy asks, for a caller that asks it again and again.
std::string PortalPolicyAddress(const std::string& base, const std::string& key);

// The text of an answer that is a JSON string (a registration's new key), or
// nothing when the body does not parse or is another JSON type.
std::optional<std::string> ReadKeyAnswer(const std::string& body);

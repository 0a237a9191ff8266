/*
 * Serves the portal actions and an operator's web page from one cpp-httplib server. Concentrators
 * and clients call the actions at one path and get JSON or the plain acceptance text built from
 * the store. The operator's routes check a cookie session in the in-memory sessions map, and the
 * site form carries a per-session CSRF token. PortalMain parses options, sets the umask and opens
 * the log, then either stores a new password or runs the server. RunPortalServer must copy the
 * options into settings before any handler runs.
 */
#include "server.h"

#include "log.h"
#include "password.h"
#include "store.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace {

// A relative name, so the log lands in the working directory.
constexpr const char* kPortalLog = "Portal.log";
// GET and POST actions both arrive at this path; the Action query parameter picks the action.
constexpr const char* kActionPath = "/PortalVelkor/portal.php";
// The exact text PostCurl on the calling side looks for; changing it makes every informClientIp
// and informQuorvelComunication look failed to callers.
constexpr const char* kAccepted = "Response: \"OK\"";
// 365 × 24 × 60 = 525600; ReadMinutes refuses anything larger.
constexpr int kMaxMinutes = 525600; // a year
// ReadScript reports longer paths; its message repeats the number 255, so the two change together.
constexpr size_t kMaxScript = 255;  // what a shutdown order can carry

// Wall-clock seconds since the Unix epoch, the unit passed to the store for registrations and
// presence and compared in PresenceOf.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lets Json free a whole cJSON tree, children included, when it goes out of scope.
struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Compact JSON text, or an empty string when cJSON cannot print, so callers never see a null
// pointer.
std::string Print(cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string printed = text ? text : "";
    cJSON_free(text);
    return printed;
}

// --- the portal actions ----------------------------------------------------

void Refuse(httplib::Response& response, int status, const std::string& why) {
    // Answers with the given status and {"Erro": why}; a missing Key, for example, gives 400 with
    // {"Erro":"parametro ausente: Key"}. Callers return right after calling it.
    Json body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "Erro", why.c_str());
    response.status = status;
    response.set_content(Print(body.get()), "application/json");
}

void Accept(httplib::Response& response) {
    // The status stays at its default 200; both POST actions and both removals answer with this
    // text.
    response.set_content(kAccepted, "text/plain");
}

void AnswerKey(httplib::Response& response, const std::string& key) {
    // The key as a JSON string, so k1 goes out in quotes and the caller's ReadKeyAnswer parses it
    // back.
    Json body(cJSON_CreateString(key.c_str()));
    response.set_content(Print(body.get()), "application/json");
}

// The named query parameters, or false after refusing the request.
bool Parameters(const httplib::Request& request, httplib::Response& response,
                std::initializer_list<std::pair<const char*, std::string*>> wanted) {
    // Stops at the first missing name, so the refusal names only that one; values already read
    // stay written through their pointers.
    for (auto [name, value] : wanted) {
        if (!request.has_param(name)) {
            Refuse(response, 400, std::string("parametro ausente: ") + name);
            return false;
        }
        *value = request.get_param_value(name);
    }
    return true;
}

// Field names are Portuguese and form the answer to getShutdownConfigConcentrator, so renaming one
// changes what PortalGetPolicy's callers receive.
void PolicyAnswer(const Site& site, httplib::Response& response) {
    Json policy(cJSON_CreateObject());
    cJSON_AddBoolToObject(policy.get(), "Autonomia", site.autonomy);
    cJSON_AddNumberToObject(policy.get(), "ValorAutonomia", site.autonomyLimit);
    cJSON_AddNumberToObject(policy.get(), "TempoEspera", site.delay);
    cJSON_AddStringToObject(policy.get(), "CaminhoScript", site.script.c_str());
    cJSON* list = cJSON_AddArrayToObject(policy.get(), "ListaCliente");
    for (const SiteClient& client : ListClients(site.key)) {
        // Clients left unchecked as protected are kept out of ListaCliente but stay in the store
        // and on the operator's page.
        if (!client.listed)
            continue;
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "IpComputador", client.address.c_str());
        cJSON_AddNumberToObject(entry, "TempoEspera", client.delay);
        cJSON_AddBoolToObject(entry, "ExecutarScript", client.runScript);
        cJSON_AddStringToObject(entry, "CaminhoScript", client.script.c_str());
        cJSON_AddItemToArray(list, entry);
    }
    response.set_content(Print(policy.get()), "application/json");
}

// An absent Action reads as empty and, like any unknown action, gets 400. a, b and c are scratch
// slots whose meaning depends on the branch that fills them through Parameters.
void HandleAction(const httplib::Request& request, httplib::Response& response) {
    std::string action = request.has_param("Action") ? request.get_param_value("Action") : "";
    std::string a, b, c;
    if (action == "getShutdownRegisterConcentrator") {
        if (!Parameters(request, response,
                        {{"IpConcentrator", &a}, {"SerialNum", &b}, {"Version", &c}}))
            return;
        // a is the address, b the serial and c the version; no key means the store could not
        // register, answered with 500.
        std::optional<std::string> key = RegisterSite(a, b, c, Now());
        if (!key)
            return Refuse(response, 500, "registro nao realizado");
        logger(0, "Concentrador registrado: %s (%s).", key->c_str(), a.c_str());
        return AnswerKey(response, *key);
    }
    if (action == "getShutdownRegisterClient") {
        if (!Parameters(request, response, {{"IpClient", &a}, {"KeyConcentrator", &b}}))
            return;
        // The store call takes the site key b first and the client address a second, the reverse
        // of the request. An unknown site key gives no key and a 404.
        std::optional<std::string> key = RegisterClient(b, a, Now());
        if (!key)
            return Refuse(response, 404, "concentrador desconhecido");
        logger(0, "Cliente registrado: %s (%s) no concentrador %s.", key->c_str(), a.c_str(),
               b.c_str());
        return AnswerKey(response, *key);
    }
    if (action == "removeShutdownClient" || action == "removeShutdownConcentrator") {
        if (!Parameters(request, response, {{"Key", &a}}))
            return;
        // Both removals take the same Key parameter; any false from the store is answered as an
        // unknown key.
        bool removed = action == "removeShutdownClient" ? RemoveClient(a) : RemoveSite(a);
        if (!removed)
            return Refuse(response, 404, "chave desconhecida");
        logger(0, "Removido: %s.", a.c_str());
        return Accept(response);
    }
    if (action == "getShutdownConfigConcentrator") {
        if (!Parameters(request, response, {{"Key", &a}}))
            return;
        // An unknown key gives 404; otherwise the policy is built from the site found here.
        std::optional<Site> site = FindSite(a);
        if (!site)
            return Refuse(response, 404, "chave desconhecida");
        return PolicyAnswer(*site, response);
    }
    if (action == "informClientIp" || action == "informQuorvelComunication") {
        // The body is JSON whatever content type it came with.
        Json body(cJSON_Parse(request.body.c_str()));
        // Anything other than a JSON object, including unparsable text or an empty body, is
        // refused before either action looks inside.
        if (!cJSON_IsObject(body.get()))
            return Refuse(response, 400, "corpo invalido");
        if (action == "informClientIp") {
            cJSON* key = cJSON_GetObjectItemCaseSensitive(body.get(), "chave");
            cJSON* ip = cJSON_GetObjectItemCaseSensitive(body.get(), "ip");
            // Both members must be JSON strings; numbers or nulls are refused rather than
            // converted.
            if (!cJSON_IsString(key) || !cJSON_IsString(ip))
                return Refuse(response, 400, "corpo invalido");
            if (!UpdateClientAddress(key->valuestring, ip->valuestring))
                return Refuse(response, 404, "chave desconhecida");
            return Accept(response);
        }
        cJSON* keys = cJSON_GetObjectItemCaseSensitive(body.get(), "chaves");
        cJSON* site = cJSON_GetObjectItemCaseSensitive(body.get(), "chaveConcentrador");
        if (!cJSON_IsArray(keys) || !cJSON_IsString(site))
            return Refuse(response, 400, "corpo invalido");
        // All keys are collected first, so one non-string entry refuses the whole report and
        // RecordPresence never sees a partial list.
        std::vector<std::string> heard;
        cJSON* key = nullptr;
        cJSON_ArrayForEach(key, keys) {
            if (!cJSON_IsString(key))
                return Refuse(response, 400, "corpo invalido");
            heard.push_back(key->valuestring);
        }
        // A negative result means the site key is unknown; any other result is accepted.
        if (RecordPresence(site->valuestring, heard, Now()) < 0)
            return Refuse(response, 404, "chave desconhecida");
        return Accept(response);
    }
    // Reached only when no branch above matched the action name.
    Refuse(response, 400, "acao desconhecida");
}

// --- the operator's page ---------------------------------------------------

struct Session {
    // Random token the site form must send back in its hidden csrf field; a POST without the
    // matching value is refused with 403.
    std::string csrf;
    // Measured on steady_clock, so wall-clock changes neither end nor extend sessions.
    std::chrono::steady_clock::time_point expires;
};

// Locking: sessionsMutex guards `sessions`.
std::mutex sessionsMutex;
// Maps the cookie token to its session; entries leave only through logout or when an expired one
// is looked up.
std::map<std::string, Session> sessions;
// Copy of the command-line options set by RunPortalServer before the server starts; handlers read
// it without a lock because nothing writes it afterwards.
PortalOptions settings;

// Escapes the five characters that matter in element content and in single- or double-quoted
// attributes; for example a"b<c becomes a&quot;b&lt;c. Every stored or submitted text placed in a
// page goes through here.
std::string Escape(const std::string& text) {
    std::string escaped;
    for (char ch : text) {
        switch (ch) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += ch;
        }
    }
    return escaped;
}

// The title is escaped here, but the body is inserted as given, so callers must escape anything in
// it that came from the store or the request.
std::string Page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html><html lang=\"pt\"><head><meta charset=\"utf-8\"><title>" +
           Escape(title) +
           "</title><style>"
           "body{font-family:sans-serif;margin:2em;max-width:60em}"
           "table{border-collapse:collapse}td,th{border:1px solid #999;padding:.3em .6em}"
           ".presente{color:#060;font-weight:bold}.ausente{color:#b00;font-weight:bold}"
           ".erro{color:#b00}"
           "</style></head><body><h1>" +
           Escape(title) + "</h1>" + body + "</body></html>";
}

// The session of the request's cookie, refreshed, or nothing.
std::optional<Session> CurrentSession(const httplib::Request& request,
                                      std::string* token = nullptr) {
    std::string cookie = request.get_header_value("Cookie");
    size_t at = cookie.find("quorvel_session=");
    if (at == std::string::npos)
        return std::nullopt;
    // The cookie name with its equals sign is 16 characters long. When no ';' follows, find
    // returns npos, the length wraps to a huge value and substr clamps it to the rest of the
    // header; a value ab12 gives ab12 whether or not "; y=2" follows.
    std::string value = cookie.substr(at + 16, cookie.find(';', at) - at - 16);
    // The lock covers the lookup, the removal of an expired entry and the refresh, and is released
    // on return, so callers must not hold sessionsMutex when calling.
    std::lock_guard<std::mutex> lock(sessionsMutex);
    auto found = sessions.find(value);
    if (found == sessions.end())
        return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    // Expired sessions are removed only when presented again; nothing else sweeps the map.
    if (found->second.expires < now) {
        sessions.erase(found);
        return std::nullopt;
    }
    // Sliding expiry: each authenticated request pushes the end sessionMinutes further out.
    found->second.expires = now + std::chrono::minutes(settings.sessionMinutes);
    if (token != nullptr)
        *token = value;
    // A copy is returned so the caller can use the CSRF token after the lock is released.
    return found->second;
}

void RedirectToLogin(httplib::Response& response) {
    // 303 makes the browser follow with GET, even after a POST.
    response.set_redirect("/login", 303);
}

void LoginPage(httplib::Response& response, const std::string& error) {
    std::string body;
    // Without a stored password, a notice explains how to set one; login attempts still reach the
    // POST handler, which refuses them.
    if (!LoadPassword())
        body += "<p class=\"erro\">Nenhuma senha definida. Defina-a com "
                "<code>QuorvelPortal --set-password</code>.</p>";
    if (!error.empty())
        body += "<p class=\"erro\" id=\"erro\">" + Escape(error) + "</p>";
    body += "<form method=\"post\" action=\"/login\"><label>Senha "
            "<input type=\"password\" name=\"senha\" id=\"senha\" autofocus></label> "
            "<button type=\"submit\">Entrar</button></form>";
    response.set_content(Page("Quorvel - acesso", body), "text/html; charset=utf-8");
}

std::string PresenceOf(const SiteClient& client) {
    // A lastPresence of 0 means the client never reported. Example: heard at 1000, checked at 1150
    // with absentAfterSeconds 180, the gap of 150 shows present; at 1200 the gap of 200 shows
    // absent.
    bool present =
        client.lastPresence != 0 && Now() - client.lastPresence <= settings.absentAfterSeconds;
    return present ? "<span class=\"presente\">presente</span>"
                   : "<span class=\"ausente\">ausente</span>";
}

std::string Checked(bool on) {
    return on ? " checked" : "";
}

// Each client row's field names carry the client key as a suffix (listed_, delay_, runscript_,
// script_), the names HandleSiteForm reads back, so the two must change together. Numbers are
// written as stored and texts escaped.
void SitePage(const Site& site, const std::vector<SiteClient>& clients, const Session& session,
              const std::vector<std::string>& errors, const std::string& notice,
              httplib::Response& response) {
    std::ostringstream body;
    body << "<p><a href=\"/\">Sites</a></p>";
    body << "<p>Concentrador <b id=\"chave\">" << Escape(site.key) << "</b>, endereco "
         << Escape(site.address) << ", serie " << Escape(site.serial) << "</p>";
    if (!errors.empty()) {
        body << "<ul class=\"erro\" id=\"erros\">";
        for (const std::string& error : errors)
            body << "<li>" << Escape(error) << "</li>";
        body << "</ul>";
    }
    if (!notice.empty())
        body << "<p id=\"aviso\">" << Escape(notice) << "</p>";
    // The form posts back to /site with the key in its query string, where HandleSiteForm finds
    // it, and carries the session's CSRF token in the hidden field.
    body << "<form method=\"post\" action=\"/site?key=" << Escape(site.key) << "\">"
         << "<input type=\"hidden\" name=\"csrf\" value=\"" << session.csrf << "\">"
         << "<h2>Politica do site</h2>"
         << "<p><label><input type=\"checkbox\" name=\"autonomy\" id=\"autonomy\""
         << Checked(site.autonomy) << "> Esperar a autonomia do UPS</label></p>"
         << "<p><label>Limite de autonomia (minutos) <input name=\"autonomy_limit\" "
            "id=\"autonomy_limit\" value=\""
         << site.autonomyLimit << "\"></label></p>"
         << "<p><label>Espera do concentrador (minutos) <input name=\"delay\" id=\"delay\" "
            "value=\""
         << site.delay << "\"></label></p>"
         << "<p><label>Script do concentrador <input name=\"script\" id=\"script\" size=\"60\" "
            "value=\""
         << Escape(site.script) << "\"></label></p>"
         << "<h2>Clientes</h2><table><tr><th>Chave</th><th>Endereco</th><th>Presenca</th>"
            "<th>Protegido</th><th>Espera (minutos)</th><th>Executar "
            "script</th><th>Script</th></tr>";
    for (const SiteClient& client : clients) {
        // The key is escaped once and reused in the row id, the first cell and every field name.
        std::string k = Escape(client.key);
        body << "<tr id=\"cliente-" << k << "\"><td>" << k << "</td><td>" << Escape(client.address)
             << "</td><td>" << PresenceOf(client) << "</td>"
             << "<td><input type=\"checkbox\" name=\"listed_" << k << "\"" << Checked(client.listed)
             << "></td><td><input name=\"delay_" << k << "\" value=\"" << client.delay
             << "\" size=\"6\"></td><td><input type=\"checkbox\" name=\"runscript_" << k << "\""
             << Checked(client.runScript) << "></td><td><input name=\"script_" << k << "\" value=\""
             << Escape(client.script) << "\" size=\"40\"></td></tr>";
    }
    body << "</table><p><button type=\"submit\" id=\"salvar\">Salvar</button></p></form>";
    response.set_content(Page("Quorvel - site " + site.key, body.str()),
                         "text/html; charset=utf-8");
}

// Reads a whole number of minutes from the form; adds an error otherwise.
int ReadMinutes(const httplib::Request& request, const std::string& field, const std::string& label,
                std::vector<std::string>& errors) {
    // An absent field reads as empty and so becomes an error.
    std::string text = request.has_param(field) ? request.get_param_value(field) : "";
    // The six-digit limit keeps stoi from overflowing: at most 999999, which the range check then
    // refuses. "600000" passes the digit test but is reported as out of range; "12a", "-1" and ""
    // fail the digit test.
    bool digits = !text.empty() && text.size() <= 6 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    int value = digits ? std::stoi(text) : -1;
    if (!digits || value > kMaxMinutes) {
        errors.push_back(label + ": informe um numero inteiro de minutos entre 0 e " +
                         std::to_string(kMaxMinutes) + ".");
        // Returned only as a placeholder; the error already recorded keeps the caller from saving.
        return 0;
    }
    return value;
}

std::string ReadScript(const httplib::Request& request, const std::string& field,
                       const std::string& label, std::vector<std::string>& errors) {
    std::string text = request.has_param(field) ? request.get_param_value(field) : "";
    // Reported, not cut: the text comes back whole so the form shown again keeps the operator's
    // input.
    if (text.size() > kMaxScript)
        errors.push_back(label + ": o caminho tem mais de 255 caracteres.");
    for (char ch : text) {
        // Bytes below 0x20 and DEL count as control characters, while bytes from 0x80 up, as in
        // UTF-8 text, pass; a field gets one such error however many there are.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            errors.push_back(label + ": o caminho tem caracteres de controle.");
            break;
        }
    }
    return text;
}

void HandleSiteForm(const httplib::Request& request, httplib::Response& response,
                    const Session& session) {
    // On both GET and POST the key comes from the query string of the address.
    std::optional<Site> found = FindSite(request.get_param_value("key"));
    if (!found) {
        response.status = 404;
        response.set_content(Page("Site desconhecido", "<p><a href=\"/\">Sites</a></p>"),
                             "text/html; charset=utf-8");
        return;
    }
    // The changes go into this copy, so nothing reaches the store until SavePolicy succeeds.
    Site site = *found;
    std::vector<SiteClient> clients = ListClients(site.key);
    // Any method but POST only shows the form; GET and POST both arrive through the /site route.
    if (request.method != "POST")
        return SitePage(site, clients, session, {}, "", response);
    // Checked before any field is read, so a POST with a missing or stale token changes nothing
    // and gets 403 with the form.
    if (request.get_param_value("csrf") != session.csrf) {
        response.status = 403;
        return SitePage(site, clients, session, {"Formulario expirado; tente novamente."}, "",
                        response);
    }
    std::vector<std::string> errors;
    // An unchecked checkbox is not sent at all, so the presence of its name is the checked state.
    site.autonomy = request.has_param("autonomy");
    site.autonomyLimit = ReadMinutes(request, "autonomy_limit", "Limite de autonomia", errors);
    site.delay = ReadMinutes(request, "delay", "Espera do concentrador", errors);
    site.script = ReadScript(request, "script", "Script do concentrador", errors);
    // Only clients already in the store are read; form fields for other keys are ignored.
    for (SiteClient& client : clients) {
        std::string label = "Cliente " + client.key;
        client.listed = request.has_param("listed_" + client.key);
        client.delay = ReadMinutes(request, "delay_" + client.key, label + ", espera", errors);
        client.runScript = request.has_param("runscript_" + client.key);
        client.script = ReadScript(request, "script_" + client.key, label + ", script", errors);
        // A client set to run a script must name one.
        if (client.runScript && client.script.empty())
            errors.push_back(label + ": informe o script a executar.");
    }
    // All field errors are gathered before answering, so the operator sees each one with the
    // submitted values kept.
    if (!errors.empty()) {
        response.status = 400;
        return SitePage(site, clients, session, errors, "", response);
    }
    if (!SavePolicy(site, clients)) {
        response.status = 500;
        return SitePage(site, clients, session, {"Falha ao salvar a politica."}, "", response);
    }
    logger(0, "Politica do site %s alterada.", site.key.c_str());
    // After saving, the clients are read back from the store instead of reusing the submitted
    // list.
    SitePage(site, ListClients(site.key), session, {}, "Politica salva.", response);
}

// Logout is a POST form; each site's client count takes one ListClients call.
void SitesPage(httplib::Response& response) {
    std::ostringstream body;
    body << "<form method=\"post\" action=\"/logout\"><button type=\"submit\">Sair</button>"
            "</form><table><tr><th>Concentrador</th><th>Endereco</th><th>Serie</th>"
            "<th>Clientes</th></tr>";
    for (const Site& site : ListSites()) {
        body << "<tr><td><a href=\"/site?key=" << Escape(site.key) << "\">" << Escape(site.key)
             << "</a></td><td>" << Escape(site.address) << "</td><td>" << Escape(site.serial)
             << "</td><td>" << ListClients(site.key).size() << "</td></tr>";
    }
    body << "</table>";
    response.set_content(Page("Quorvel - sites", body.str()), "text/html; charset=utf-8");
}

void InstallHandlers(httplib::Server& server) {
    // One handler for both methods: the GET actions carry query parameters and the POST actions a
    // JSON body.
    server.Get(kActionPath, HandleAction);
    server.Post(kActionPath, HandleAction);

    // The login page itself needs no session.
    server.Get("/login", [](const httplib::Request&, httplib::Response& response) {
        LoginPage(response, "");
    });
    server.Post("/login", [](const httplib::Request& request, httplib::Response& response) {
        // A missing password record and a wrong password both get 401 and the same message.
        std::optional<PasswordRecord> record = LoadPassword();
        std::string password = request.get_param_value("senha");
        if (!record || !CheckPassword(password, *record)) {
            logger(1, "Tentativa de acesso com senha incorreta.");
            response.status = 401;
            return LoginPage(response, "Senha incorreta.");
        }
        // 32 random bytes give a 64-character cookie token; the CSRF token comes from 16 bytes, 32
        // characters.
        std::string token = RandomHex(32);
        Session session{RandomHex(16), std::chrono::steady_clock::now() +
                                           std::chrono::minutes(settings.sessionMinutes)};
        {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            // Inserted under the lock, since other requests read and erase sessions concurrently.
            sessions[token] = session;
        }
        // HttpOnly hides the token from page scripts, and SameSite=Strict keeps pages of other
        // sites from sending it along.
        response.set_header("Set-Cookie",
                            "quorvel_session=" + token + "; HttpOnly; SameSite=Strict; Path=/");
        // 303 makes the browser load the site list with GET.
        response.set_redirect("/", 303);
    });
    server.Post("/logout", [](const httplib::Request& request, httplib::Response& response) {
        std::string token;
        // CurrentSession takes and releases sessionsMutex itself; the erase locks again only
        // afterwards, because a std::mutex cannot be locked twice by one thread.
        if (CurrentSession(request, &token)) {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            sessions.erase(token);
        }
        // Redirects whether or not a session was found.
        RedirectToLogin(response);
    });
    server.Get("/", [](const httplib::Request& request, httplib::Response& response) {
        if (!CurrentSession(request))
            return RedirectToLogin(response);
        SitesPage(response);
    });
    // One handler for showing (GET) and saving (POST) a site; the session it finds supplies the
    // form's CSRF token.
    auto site = [](const httplib::Request& request, httplib::Response& response) {
        std::optional<Session> session = CurrentSession(request);
        if (!session)
            return RedirectToLogin(response);
        HandleSiteForm(request, response, *session);
    };
    server.Get("/site", site);
    server.Post("/site", site);
}

} // namespace

// Reads argv in order, so a repeated option overrides the earlier one. An unknown word, or an
// option that needs a value but comes last, prints a message and returns false; --help does not
// stop the rest from being parsed.
bool ParsePortalOptions(int argc, const char* const* argv, PortalOptions& options) {
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        bool hasValue = i + 1 < argc;
        if (argument == "--help") {
            options.help = true;
        } else if (argument == "--set-password") {
            options.setPassword = true;
        } else if (argument == "--listen" && hasValue) {
            options.listen = argv[++i];
        } else if (argument == "--db" && hasValue) {
            options.database = argv[++i];
        } else if ((argument == "--absent-after" || argument == "--session-minutes") && hasValue) {
            std::string value = argv[++i];
            // At most seven digits keeps stoi within int, and zero is refused, so both values end
            // up at least 1: "180" is accepted, while "0", "-5" and "12x" are refused.
            if (value.empty() || value.size() > 7 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) == 0) {
                std::fprintf(stderr, "QuorvelPortal: %s expects a positive whole number\n",
                             argument.c_str());
                return false;
            }
            (argument == "--absent-after" ? options.absentAfterSeconds : options.sessionMinutes) =
                std::stoi(value);
        } else {
            std::fprintf(stderr, "QuorvelPortal: unknown or incomplete option %s (see --help)\n",
                         argument.c_str());
            return false;
        }
    }
    return true;
}

int SetPortalPassword(const PortalOptions& options) {
    // Opened before reading stdin, so a bad database path fails without waiting for a password.
    if (OpenStore(options.database) != 0) {
        std::fprintf(stderr, "QuorvelPortal: cannot open the database %s\n",
                     options.database.c_str());
        return 1;
    }
    std::string password;
    // Only the first line of standard input is read; a trailing carriage return from CRLF input is
    // dropped so it is not part of the password.
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    // The length counts bytes, not characters.
    if (password.size() < 8) {
        std::fprintf(stderr, "QuorvelPortal: the password needs at least 8 characters\n");
        return 1;
    }
    std::optional<PasswordRecord> record = HashPassword(password);
    if (!record || !StorePassword(*record)) {
        std::fprintf(stderr, "QuorvelPortal: the password could not be stored\n");
        return 1;
    }
    logger(0, "Senha do operador definida.");
    std::printf("Password stored.\n");
    return 0;
}

int RunPortalServer(const PortalOptions& options) {
    // Must come first: handlers read settings without a lock, which holds only because this write
    // happens before the server starts.
    settings = options;
    size_t colon = options.listen.rfind(':');
    std::string host = colon == std::string::npos ? "" : options.listen.substr(0, colon);
    std::string portText = colon == std::string::npos ? "" : options.listen.substr(colon + 1);
    // At most five digits keeps stoi within int.
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "QuorvelPortal: --listen expects ADDRESS:PORT\n");
        return 1;
    }
    if (OpenStore(options.database) != 0) {
        logger(2, "Falha ao abrir o banco de dados %s.", options.database.c_str());
        std::fprintf(stderr, "QuorvelPortal: cannot open the database %s\n",
                     options.database.c_str());
        return 1;
    }
    httplib::Server server;
    InstallHandlers(server);
    int port = std::stoi(portText);
    // Binding apart from listening lets a failed bind be reported, and the start message printed
    // only once the port is held.
    if (!server.bind_to_port(host.c_str(), port)) {
        logger(2, "Falha ao escutar em %s.", options.listen.c_str());
        std::fprintf(stderr, "QuorvelPortal: cannot listen on %s\n", options.listen.c_str());
        return 1;
    }
    logger(0, "Portal escutando em %s, banco %s.", options.listen.c_str(),
           options.database.c_str());
    std::printf("QuorvelPortal listening on http://%s/\n", options.listen.c_str());
    // Flushed so that a process reading stdout sees the line before the call below blocks.
    std::fflush(stdout);
    // Blocks, serving requests, until the server stops.
    server.listen_after_bind();
    return 0;
}

// Exit status 2 for bad options and 0 for help; otherwise whatever SetPortalPassword or
// RunPortalServer returns.
int PortalMain(int argc, const char* const* argv) {
    PortalOptions options;
    if (!ParsePortalOptions(argc, argv, options))
        return 2;
    // Help returns before the umask and the log, so it creates no files.
    if (options.help) {
        std::printf("Usage: QuorvelPortal [--listen ADDRESS:PORT] [--db PATH]\n"
                    "                     [--absent-after SECONDS] [--session-minutes N]\n"
                    "       QuorvelPortal --set-password [--db PATH]   (password on stdin)\n"
                    "The portal of a Quorvel site: access keys, the shutdown policy and\n"
                    "presence, with an operator page. Defaults: --listen 127.0.0.1:8080,\n"
                    "--db quorvel-portal.db, --absent-after 180, --session-minutes 30.\n"
                    "Logs to Portal.log in the working directory.\n");
        return 0;
    }
    // The database holds the operator's password hash: files we create are
    // ours alone.
    umask(077);
    // Opened after the umask, so a new log file gets no group or other access either.
    initLog(kPortalLog, false);
    if (options.setPassword)
        return SetPortalPassword(options);
    return RunPortalServer(options);
}

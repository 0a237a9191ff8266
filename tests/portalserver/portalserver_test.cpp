// QuorvelPortal as a process with a fresh database, asked through the same
// portal client functions that the programs use, and its operator page
// through plain HTTP.
#include "curlhelper.h"
#include "fetcher.h"
#include "portal.h"

#include "config.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <regex>
#include <set>

namespace {

using namespace std::chrono_literals;

// The operator password stored in the fresh database before each server start, and later sent by
// LogIn.
constexpr const char* kPassword = "senha-do-operador";

class PortalServerTest : public testing::Test {
  protected:
    // The password is stored before Start because the server is launched against the same
    // portal.db, and each test gets its own free port.
    void SetUp() override {
        port_ = FreeTcpPort();
        base_ = "http://127.0.0.1:" + std::to_string(port_) + "/PortalVelkor/portal.php?Action=";
        SetPassword(kPassword);
        Start();
    }
    // EndProcessGroup receives the server's pid, and Start has placed the server in a process
    // group of its own.
    void TearDown() override { EndProcessGroup(server_); }

    void SetPassword(const std::string& password) {
        WriteFile("password", password + "\n");
        // The shell is needed only for the < redirect, which feeds the password file to
        // --set-password on standard input; the file is removed after a zero exit status.
        int status = WaitExit(
            Spawn({"/bin/sh", "-c",
                   std::string(QUORVEL_PORTAL) + " --set-password --db portal.db < password"}));
        ASSERT_EQ(status, 0);
        std::remove("password");
    }

    void Start() {
        // The server listens on loopback at port_, and its output goes to portal.out, which is
        // printed if it never answers.
        server_ = Spawn({QUORVEL_PORTAL, "--listen", "127.0.0.1:" + std::to_string(port_), "--db",
                         "portal.db", "--absent-after", "120"},
                        {.outputFile = "portal.out", .newProcessGroup = true});
        // Start returns only once /login gives any HTTP answer, so tests do not race the server's
        // startup.
        ASSERT_TRUE(WaitUntil([&] {
            httplib::Client probe("127.0.0.1", port_);
            return static_cast<bool>(probe.Get("/login"));
        })) << ReadFile("portal.out");
    }

    // EXPECT is used instead of ASSERT because gtest's fatal assertions need a void function. On
    // failure an empty key is returned, and later checks fail instead.
    std::string RegisterSite() {
        std::optional<std::string> answer = PortalRegisterConcentrator(base_, "198.18.0.1", "SN-1");
        EXPECT_TRUE(answer);
        return ReadKeyAnswer(answer.value_or("")).value_or("");
    }

    std::string RegisterClient(const std::string& site, const std::string& address) {
        std::optional<std::string> answer = PortalRegisterClient(base_, address, site);
        EXPECT_TRUE(answer);
        return ReadKeyAnswer(answer.value_or("")).value_or("");
    }

    std::string Policy(const std::string& site) {
        // An empty string stands for no answer.
        return PortalGetPolicy(base_, site).value_or("");
    }

    // A logged-in operator: the session cookie and the form's token.
    struct Operator {
        std::string cookie;
        std::string csrf;
    };

    // A successful login answers 303 with Set-Cookie, and only the name=value part before the
    // first ';' is kept for later requests. On any other answer the cookie stays empty, which
    // callers assert against. csrf is filled in later by SaveForm.
    Operator LogIn() {
        httplib::Client http("127.0.0.1", port_);
        auto answer = http.Post("/login", "senha=" + std::string(kPassword),
                                "application/x-www-form-urlencoded");
        Operator op;
        if (!answer || answer->status != 303)
            return op;
        std::string cookie = answer->get_header_value("Set-Cookie");
        op.cookie = cookie.substr(0, cookie.find(';'));
        return op;
    }

    httplib::Result SitePage(const Operator& op, const std::string& site) {
        httplib::Client http("127.0.0.1", port_);
        return http.Get("/site?key=" + site, {{"Cookie", op.cookie}});
    }

    // The site page is fetched first to read the hex csrf token from the form's hidden field into
    // `op`. If the page lacks it, the earlier token is sent. The token always comes first in the
    // body, ahead of the form fields.
    httplib::Result SaveForm(Operator& op, const std::string& site, std::string form) {
        auto page = SitePage(op, site);
        std::smatch csrf;
        std::string body = page ? page->body : "";
        if (std::regex_search(body, csrf, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")))
            op.csrf = csrf[1];
        httplib::Client http("127.0.0.1", port_);
        return http.Post("/site?key=" + site, {{"Cookie", op.cookie}},
                         "csrf=" + op.csrf + "&" + form, "application/x-www-form-urlencoded");
    }

    TempDir dir_;
    int port_ = 0;
    std::string base_;
    pid_t server_ = -1;
};

// A key is exactly 10 characters, each an upper-case letter or a digit.
bool IsKey(const std::string& key) {
    return key.size() == 10 &&
           key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
}

TEST_F(PortalServerTest, RegistrationsGiveUniqueKeys) {
    std::set<std::string> keys;
    std::string site = RegisterSite();
    keys.insert(site);
    for (int i = 0; i < 30; i++)
        keys.insert(RegisterClient(site, "198.18.0." + std::to_string(10 + i)));
    // Thirty clients plus the site make 31 keys, and a set of size 31 means none was repeated.
    EXPECT_EQ(keys.size(), 31u);
    for (const std::string& key : keys)
        EXPECT_TRUE(IsKey(key)) << key;

    // An unknown concentrator gets no key: the worker logs a bad answer.
    std::optional<std::string> refused = PortalRegisterClient(base_, "198.18.0.9", "DESCONHECI");
    ASSERT_TRUE(refused);
    // The request itself succeeds, so there is an answer, but it is not a JSON string and so gives
    // no key.
    EXPECT_FALSE(ReadKeyAnswer(*refused));
}

TEST_F(PortalServerTest, PolicyFromTheFormReachesThePolicyAnswer) {
    std::string site = RegisterSite();
    std::string first = RegisterClient(site, "198.18.0.2");
    std::string second = RegisterClient(site, "198.18.0.3");
    Operator op = LogIn();
    ASSERT_FALSE(op.cookie.empty());

    // The first client gets listed_, a delay of 3, runscript and a script. The second has no
    // listed_ field, so it is left out of ListaCliente. The %2F sequences arrive as '/' in
    // CaminhoScript, and the autonomy checkbox becomes "Autonomia":true.
    auto saved = SaveForm(op, site,
                          "autonomy=on&autonomy_limit=12&delay=7&script=%2Fopt%2Fsite%2Ffim.sh"
                          "&listed_" +
                              first + "=on&delay_" + first + "=3&runscript_" + first +
                              "=on&script_" + first +
                              "=%2Fopt%2Fantes.sh"
                              "&delay_" +
                              second + "=9&script_" + second + "=");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
    EXPECT_NE(saved->body.find("Politica salva."), std::string::npos);

    std::string policy = Policy(site);
    EXPECT_EQ(policy, R"({"Autonomia":true,"ValorAutonomia":12,"TempoEspera":7,)"
                      R"("CaminhoScript":"/opt/site/fim.sh","ListaCliente":[{"IpComputador":)"
                      R"("198.18.0.2","TempoEspera":3,"ExecutarScript":true,"CaminhoScript":)"
                      R"("/opt/antes.sh"}]})")
        << "the second client was unlisted";
    JsonPtr parsed(cJSON_Parse(policy.c_str()));
    EXPECT_TRUE(IsUsablePolicy(parsed.get())) << "the fetcher stores it";

    // Invalid values are refused with their reasons and change nothing.
    auto refused =
        SaveForm(op, site,
                 "autonomy_limit=doze&delay=7&script=&delay_" + first + "=-1&runscript_" + second +
                     "=on&delay_" + second + "=1&script_" + second + "=");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("Limite de autonomia: informe um numero inteiro"),
              std::string::npos);
    EXPECT_NE(refused->body.find("Cliente " + second + ": informe o script a executar."),
              std::string::npos);
    EXPECT_EQ(Policy(site), policy);

    // Without the form's token nothing is saved either.
    op.csrf = "0";
    httplib::Client http("127.0.0.1", port_);
    // This post goes out directly with csrf=0 rather than through SaveForm, which would fetch the
    // real token. The 403 and the unchanged policy show that the token is checked.
    auto forged =
        http.Post("/site?key=" + site, {{"Cookie", op.cookie}},
                  "csrf=0&autonomy_limit=1&delay=1&script=", "application/x-www-form-urlencoded");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 403);
    EXPECT_EQ(Policy(site), policy);
}

TEST_F(PortalServerTest, PresenceAddressesAndRemovals) {
    std::string site = RegisterSite();
    std::string heard = RegisterClient(site, "198.18.0.2");
    std::string silent = RegisterClient(site, "198.18.0.3");
    // A presence report naming an unknown client key still returns 0, and an empty list is
    // accepted; only an unknown concentrator makes it -1.
    EXPECT_EQ(PortalInformPresence(base_, {heard, "NAOEXISTE1"}, site), 0);
    EXPECT_EQ(PortalInformPresence(base_, {}, site), 0);
    EXPECT_EQ(PortalInformPresence(base_, {heard}, "DESCONHECI"), -1);

    Operator op = LogIn();
    auto page = SitePage(op, site);
    ASSERT_TRUE(page);
    // Cuts the page from the client's row id up to the next </tr>, so each presence word is
    // checked within the right client's row.
    auto row = [&](const std::string& key) {
        size_t at = page->body.find("id=\"cliente-" + key + "\"");
        return page->body.substr(at, page->body.find("</tr>", at) - at);
    };
    EXPECT_NE(row(heard).find("presente"), std::string::npos);
    EXPECT_NE(row(silent).find("ausente"), std::string::npos);

    // A new address for a client shows up in its site's policy, while an unknown key is refused.
    EXPECT_EQ(PortalInformClientIp(base_, silent, "198.18.0.33"), 0);
    EXPECT_EQ(PortalInformClientIp(base_, "DESCONHECI", "198.18.0.34"), -1);
    EXPECT_NE(Policy(site).find("198.18.0.33"), std::string::npos);

    // Malformed bodies are refused and change nothing.
    EXPECT_EQ(PostCurl(base_ + "informClientIp", "nao e json"), -1);
    // A numeric chave and a non-array chaves are refused like a body that is not JSON at all, and
    // the earlier address is still in the policy afterwards.
    EXPECT_EQ(PostCurl(base_ + "informClientIp", R"({"chave":5,"ip":"1.2.3.4"})"), -1);
    EXPECT_EQ(PostCurl(base_ + "informQuorvelComunication", R"({"chaves":"x"})"), -1);
    EXPECT_NE(Policy(site).find("198.18.0.33"), std::string::npos);

    // After removal the client's address leaves the policy, the site's policy no longer passes
    // IsUsablePolicy, and no new client key is handed out under it.
    EXPECT_TRUE(PortalRemoveClient(base_, silent));
    EXPECT_EQ(Policy(site).find("198.18.0.33"), std::string::npos);
    EXPECT_TRUE(PortalRemoveConcentrator(base_, site));
    JsonPtr gone(cJSON_Parse(Policy(site).c_str()));
    EXPECT_FALSE(IsUsablePolicy(gone.get())) << "a removed site has no policy";
    EXPECT_FALSE(ReadKeyAnswer(PortalRegisterClient(base_, "198.18.0.4", site).value_or("")));
}

TEST_F(PortalServerTest, AcknowledgedChangesSurviveAKill) {
    std::string site = RegisterSite();
    std::vector<std::string> clients;
    for (int i = 0; i < 10; i++)
        clients.push_back(RegisterClient(site, "198.18.1." + std::to_string(i)));
    Operator op = LogIn();
    std::string form = "autonomy_limit=4&delay=2&script=";
    for (const std::string& client : clients)
        form += "&listed_" + client + "=on&delay_" + client + "=1";
    auto saved = SaveForm(op, site, form);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200);
    std::string policy = Policy(site);

    // A negative pid sends SIGKILL to the whole process group, so the server cannot finish any
    // work on the way out. The restart on the same portal.db must serve the identical policy, so
    // the save acknowledged by the 200 must already have been stored.
    kill(-server_, SIGKILL);
    WaitExit(server_);
    Start();
    EXPECT_EQ(Policy(site), policy);
    // Eleven '{' means one object for the site and one for each of the ten listed clients.
    EXPECT_EQ(std::count(policy.begin(), policy.end(), '{'), 11) << "the site and ten clients";
}

// A wrong password gets 401 and no cookie, and a missing or made-up session cookie gets 303 on /.
// The failed attempt must appear in Portal.log, which is read only after the correct login.
TEST_F(PortalServerTest, LoginNeedsTheOperatorsPassword) {
    httplib::Client http("127.0.0.1", port_);
    auto wrong = http.Post("/login", "senha=errada", "application/x-www-form-urlencoded");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_NE(wrong->body.find("Senha incorreta."), std::string::npos);
    EXPECT_EQ(wrong->get_header_value("Set-Cookie"), "");
    auto anonymous = http.Get("/");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 303);
    auto forged = http.Get("/", {{"Cookie", "quorvel_session=0123"}});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 303);

    Operator op = LogIn();
    EXPECT_FALSE(op.cookie.empty());
    EXPECT_NE(ReadFile("Portal.log").find("Tentativa de acesso com senha incorreta."),
              std::string::npos);
}

} // namespace

/*
 * Checks the portal client functions against TestPortal, a local scripted HTTP server that records
 * each request it receives. Each action is called once, and its method, path, query string and
 * body are compared as the server saw them. Other tests script the answers to show how GET bodies,
 * the POST success mark, timeouts and refused connections reach the caller. The last tests cover
 * the helpers around those calls: choosing the base address from the configuration, reading a key
 * answer and appending received data to a ResponseBuffer.
 */
#include "curlhelper.h"
#include "portal.h"

#include "config.h"
#include "test_portal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace {

constexpr const char* kPath = "/PortalVelkor/portal.php";
constexpr const char* kFormType = "application/x-www-form-urlencoded";

class PortalTest : public testing::Test {
  protected:
    TestPortal portal_;
    // base_ is initialized from portal_, so portal_ must stay declared first, because members are
    // built in declaration order.
    std::string base_ = portal_.BaseAddress();
};

// One request per action, checked as the portal receives it.
struct ActionCase {
    const char* name;
    // The expected queries show each call adding Action= and the action name, then its own
    // parameters, with Version=3.0.0 on every GET.
    std::function<void(const std::string& base)> call;
    const char* method;
    std::string query;
    std::string body;
};

class PortalActionTest : public PortalTest, public testing::WithParamInterface<ActionCase> {};

TEST_P(PortalActionTest, BuildsTheRequest) {
    const ActionCase& c = GetParam();
    c.call(base_);
    std::vector<RecordedRequest> requests = portal_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, kPath);
    EXPECT_EQ(requests[0].query, c.query);
    EXPECT_EQ(requests[0].body, c.body);
    // POST bodies are JSON, yet they are expected to arrive with the form Content-Type.
    if (std::string(c.method) == "POST") {
        EXPECT_EQ(requests[0].Header("Content-Type"), kFormType);
    }
}

// In the escaping case values are percent-encoded, so "AB 12&Version=9" becomes
// AB%2012%26Version%3D9 and cannot add a Version parameter of its own. With no keys, the presence
// body still carries an empty "chaves" array.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortalActionTest,
    testing::Values(
        ActionCase{
            "RegisterConcentrator",
            [](const std::string& b) { PortalRegisterConcentrator(b, "192.0.2.10", "SN-1"); },
            "GET",
            "Action=getShutdownRegisterConcentrator&IpConcentrator=192.0.2.10&SerialNum=SN-1"
            "&Version=3.0.0&Concentrator=1",
            ""},
        ActionCase{
            "RegisterClient",
            [](const std::string& b) { PortalRegisterClient(b, "198.18.0.5", "CONC123456"); },
            "GET",
            "Action=getShutdownRegisterClient&IpClient=198.18.0.5&KeyConcentrator=CONC123456"
            "&Version=3.0.0",
            ""},
        ActionCase{
            "InformClientIp",
            [](const std::string& b) { PortalInformClientIp(b, "CLIE123456", "198.18.0.5"); },
            "POST", "Action=informClientIp", R"({"chave":"CLIE123456","ip":"198.18.0.5"})"},
        ActionCase{"RemoveClient",
                   [](const std::string& b) { PortalRemoveClient(b, "CLIE123456"); }, "GET",
                   "Action=removeShutdownClient&Key=CLIE123456&Version=3.0.0", ""},
        ActionCase{"InformPresence",
                   [](const std::string& b) {
                       PortalInformPresence(b, {"AAAAAAAAAA", "BBBBBBBBBB"}, "CONC123456");
                   },
                   "POST", "Action=informQuorvelComunication",
                   R"({"chaves":["AAAAAAAAAA","BBBBBBBBBB"],"versao":"3.0.0",)"
                   R"("chaveConcentrador":"CONC123456"})"},
        ActionCase{"InformPresenceWithNoKeys",
                   [](const std::string& b) { PortalInformPresence(b, {}, "CONC123456"); }, "POST",
                   "Action=informQuorvelComunication",
                   R"({"chaves":[],"versao":"3.0.0","chaveConcentrador":"CONC123456"})"},
        ActionCase{"RemoveConcentrator",
                   [](const std::string& b) { PortalRemoveConcentrator(b, "CONC123456"); }, "GET",
                   "Action=removeShutdownConcentrator&Key=CONC123456&Version=3.0.0", ""},
        ActionCase{"GetPolicy", [](const std::string& b) { PortalGetPolicy(b, "CONC123456"); },
                   "GET", "Action=getShutdownConfigConcentrator&Key=CONC123456&Version=3.0.0", ""},
        ActionCase{"ValuesAreEscaped",
                   [](const std::string& b) {
                       PortalRegisterConcentrator(b, "192.0.2.10", "AB 12&Version=9");
                   },
                   "GET",
                   "Action=getShutdownRegisterConcentrator&IpConcentrator=192.0.2.10"
                   "&SerialNum=AB%2012%26Version%3D9&Version=3.0.0&Concentrator=1",
                   ""}),
    CaseName());

// PortalGetPolicy hands back whatever body arrives, for 404 and 500 as well, and an empty body is
// still a present value, not nullopt.
TEST_F(PortalTest, GetReturnsAnyBodyWhateverTheStatus) {
    struct Case {
        ScriptedAnswer answer;
        std::string expected;
    } cases[] = {
        {{200, "\"ABCDEFGHIJ\""}, "\"ABCDEFGHIJ\""},
        {{404, "<html>Not Found</html>"}, "<html>Not Found</html>"},
        {{500, "<html>Erro</html>"}, "<html>Erro</html>"},
        {{200, ""}, ""},
        {{302, "moved", "text/html", {}, "http://127.0.0.1:1/elsewhere"}, "moved"},
    };
    // The 302 answer points to another address; getting its own body "moved" back shows that the
    // client does not go there.
    for (const Case& c : cases) {
        portal_.Script("getShutdownConfigConcentrator", c.answer);
        std::optional<std::string> body = PortalGetPolicy(base_, "CONC123456");
        ASSERT_TRUE(body) << "status " << c.answer.status;
        EXPECT_EQ(*body, c.expected);
    }
    EXPECT_EQ(portal_.Requests().size(), std::size(cases)) << "the redirect is not followed";
}

// A POST counts as done only when the body contains the text Response: "OK", even inside <pre>.
// The JSON form {"Response": "OK"} fails because a quote sits between Response and the colon.
TEST_F(PortalTest, PostSucceedsOnlyWithTheResponseMark) {
    struct Case {
        std::string body;
        int result;
    } cases[] = {
        {"Response: \"OK\"", 0},
        {"<pre>inserido\nResponse: \"OK\"</pre>", 0},
        {R"({"Response": "OK"})", -1},
        {"Response: \"ERRO\"", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        portal_.Script("informClientIp", {200, c.body});
        EXPECT_EQ(PortalInformClientIp(base_, "CLIE123456", "198.18.0.5"), c.result) << c.body;
    }
}

// Both answers are delayed 8 seconds, and each call gives up after about 5. Because the two calls
// run at once, the total stays near 5 seconds rather than 10, which the 4.9 to 6.5 second bounds
// check.
TEST_F(PortalTest, SlowPortalGivesNoAnswerWithinFiveSeconds) {
    ScriptedAnswer slow{200, "Response: \"OK\""};
    slow.delay = std::chrono::seconds(8);
    portal_.Script("getShutdownConfigConcentrator", slow);
    portal_.Script("informQuorvelComunication", slow);

    auto start = std::chrono::steady_clock::now();
    // Both at once, as the concentrator's threads may do.
    auto get = std::async(std::launch::async, [&] { return PortalGetPolicy(base_, "K"); });
    auto post =
        std::async(std::launch::async, [&] { return PortalInformPresence(base_, {}, "K"); });
    EXPECT_FALSE(get.get());
    EXPECT_EQ(post.get(), -1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(6500));
}

// The port from FreeTcpPort is expected to refuse the connection, and then the GET yields no value
// and the POST yields -1.
TEST(PortalClientTest, RefusedConnectionGivesNoAnswer) {
    std::string base =
        "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/PortalVelkor/portal.php?Action=";
    EXPECT_FALSE(PortalRemoveClient(base, "CLIE123456"));
    EXPECT_EQ(PortalInformClientIp(base, "CLIE123456", "198.18.0.5"), -1);
}

// The built-in address is used unless url_portal is a non-empty string. A missing key, an empty
// string and a number all fall back to it, and a null configuration is allowed.
TEST(PortalClientTest, BaseAddressIsBuiltInUnlessUrlPortalIsSet) {
    const std::string builtIn = "http://" QUORVEL_PORTAL_HOST "/PortalVelkor/portal.php?Action=";
    struct Case {
        const char* config;
        std::string expected;
    } cases[] = {
        {nullptr, builtIn},
        {R"({"chave_acesso":"x"})", builtIn},
        {R"({"url_portal":""})", builtIn},
        {R"({"url_portal":5})", builtIn},
        {R"({"url_portal":"http://127.0.0.1:8080/PortalVelkor/portal.php?Action="})",
         "http://127.0.0.1:8080/PortalVelkor/portal.php?Action="},
    };
    for (const Case& c : cases) {
        // JsonPtr owns the parsed tree, and a null pointer stands for having no configuration at
        // all.
        JsonPtr config(c.config ? cJSON_Parse(c.config) : nullptr);
        EXPECT_EQ(GetPortalBaseAddress(config.get()), c.expected) << (c.config ? c.config : "");
    }
}

// Only a JSON string counts as a key answer; surrounding whitespace and an empty string are
// accepted, while HTML, objects, numbers and empty input give no value.
TEST(PortalClientTest, KeyAnswerMustBeAJsonString) {
    EXPECT_EQ(ReadKeyAnswer("\"ABCDEFGHIJ\""), "ABCDEFGHIJ");
    EXPECT_EQ(ReadKeyAnswer(" \"\" "), "");
    EXPECT_FALSE(ReadKeyAnswer("<html>Not Found</html>"));
    EXPECT_FALSE(ReadKeyAnswer(R"({"chave":"ABCDEFGHIJ"})"));
    EXPECT_FALSE(ReadKeyAnswer("12345"));
    EXPECT_FALSE(ReadKeyAnswer(""));
}

// WriteCallback appends size × nmemb bytes and returns that count: 1 × 3 and 3 × 1 here, so both
// calls report 3 and the buffer holds both parts in order.
TEST(PortalClientTest, WriteCallbackAppends) {
    ResponseBuffer buffer;
    char part[] = "abcdef";
    EXPECT_EQ(WriteCallback(part, 1, 3, &buffer), 3u);
    EXPECT_EQ(WriteCallback(part + 3, 3, 1, &buffer), 3u);
    EXPECT_EQ(buffer.data, "abcdef");
}

} // namespace

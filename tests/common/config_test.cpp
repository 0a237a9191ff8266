/*
 * Tests the configuration helpers: defaults written byte for byte with mode 0600, a policy file
 * that is never created, read failures, whole-file replacement that keeps the mode and survives
 * being killed, typed accessors with their clamping, accessors that end the process, and compact
 * rewriting of a stored member. Each test runs in its own temporary directory. Log lines go to
 * that directory's Test.log, which several tests search for messages.
 */
#include "config.h"
#include "log.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class ConfigTest : public testing::Test {
  protected:
    // The constructor body runs after dir_ is constructed, so the relative log name refers to this
    // test's directory.
    ConfigTest() { initLog("Test.log", false); }
    TempDir dir_;
};

// Returns 0 when stat fails; the mask keeps the setuid, setgid and sticky bits as well as the
// permissions.
mode_t ModeOf(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(ConfigTest, MissingFilesWithDefaultsAreCreatedByteForByte) {
    const std::string concentratorDefault =
        R"({"chave_acesso": "","ip_computador": "","porta_concentrator": 0,"ip_zpka": "",)"
        R"("comunidade_snmp_agente": "gondrak","comunidade_snmp_trap": "tervix",)"
        R"("porta_snmp_agente": 161,"porta_snmp_trap": 162,"usuario_snmp":"","senha_snmp":"",)"
        R"("mac_address":"","snmp_configurado": false,"numero_serie":""})";
    const std::string clientDefault =
        R"({"chave_acesso": "","ip_concentrator": "", "porta_concentrator": 0})";
    // The file is written on first read, so the returned text, the bytes on disk and the mode are
    // all checked.
    for (auto [file, text] : {std::pair{kConcentratorConfigFile, concentratorDefault},
                              std::pair{kClientConfigFile, clientDefault}}) {
        std::optional<std::string> read = GetStringFile(file);
        ASSERT_TRUE(read) << file;
        EXPECT_EQ(*read, text);
        EXPECT_EQ(ReadFile(file), text);
        EXPECT_EQ(ModeOf(file), 0600u);
    }
    // Because nothing is logged, the log file is not even created.
    EXPECT_FALSE(FileExists("Test.log")) << "creating a default logs nothing";
}

// The policy file has no default: a missing file yields nullopt and an error line tagged ERRO.
TEST_F(ConfigTest, PolicyFileIsNeverCreated) {
    EXPECT_FALSE(GetStringFile(kPolicyFile));
    EXPECT_FALSE(FileExists(kPolicyFile));
    EXPECT_NE(ReadFile("Test.log").find(" ERRO: "), std::string::npos);
    EXPECT_NE(ReadFile("Test.log").find("] Falha ao abrir o arquivo ConfigQuorvel.json.\n"),
              std::string::npos);
}

TEST_F(ConfigTest, ReadsExistingAndEmptyFiles) {
    WriteFile(kClientConfigFile, "{\"a\":1}\n");
    EXPECT_EQ(GetStringFile(kClientConfigFile), "{\"a\":1}\n");
    WriteFile(kPolicyFile, "");
    EXPECT_EQ(GetStringFile(kPolicyFile), "");
}

// The directory is made writable and the child gives up its privileges, so the read fails only
// because of the file's mode 0000 while a replacement could still be written; the content check
// then shows that none was.
TEST_F(ConfigTest, UnreadableFileIsNotReplacedByTheDefault) {
    WriteFile(kConcentratorConfigFile, "{\"porta_concentrator\": 5000}");
    chmod(kConcentratorConfigFile, 0000);
    chmod(".", 0777);
    ChildResult child = RunInChild([] { _exit(GetStringFile(kConcentratorConfigFile) ? 1 : 0); },
                                   /*unprivileged=*/true);
    // Status 0 means that the child saw nullopt.
    EXPECT_EQ(child.status, 0) << "the read must fail";
    EXPECT_EQ(ReadFile(kConcentratorConfigFile), "{\"porta_concentrator\": 5000}");
}

// A directory gets past the open but fails at the read, so the message is the read failure rather
// than the open failure.
TEST_F(ConfigTest, DirectoryInsteadOfFileIsAReadFailure) {
    mkdir(kPolicyFile, 0700);
    EXPECT_FALSE(GetStringFile(kPolicyFile));
    EXPECT_NE(ReadFile("Test.log").find("Falha ao ler o arquivo ConfigQuorvel.json."),
              std::string::npos);
}

// A new file gets mode 0600, and replacing it keeps whatever mode it has, here 0640.
TEST_F(ConfigTest, InsertReplacesWholeTextAndKeepsMode) {
    ASSERT_TRUE(InsertStringFile("novo.json", "{\"a\":1}"));
    EXPECT_EQ(ReadFile("novo.json"), "{\"a\":1}");
    EXPECT_EQ(ModeOf("novo.json"), 0600u);

    chmod("novo.json", 0640);
    ASSERT_TRUE(InsertStringFile("novo.json", "{}"));
    EXPECT_EQ(ReadFile("novo.json"), "{}");
    EXPECT_EQ(ModeOf("novo.json"), 0640u);
}

// A path whose directory is missing fails at the open, and the message names the path.
TEST_F(ConfigTest, InsertIntoMissingDirectoryFails) {
    EXPECT_FALSE(InsertStringFile("nao/existe.json", "{}"));
    EXPECT_NE(ReadFile("Test.log").find("Falha ao abrir o arquivo nao/existe.json."),
              std::string::npos);
}

// A writer killed at any moment leaves either the old text or the new one,
// whole, and never a half-written file.
TEST_F(ConfigTest, InsertSurvivesBeingKilledAtAnyMoment) {
    // The 1 MiB texts make each write take long enough to be hit in the middle; the fixed seed
    // repeats the same kill delays, up to 20 ms, on every run.
    const std::string oldText(1 << 20, 'a');
    const std::string newText(1 << 20, 'b');
    ASSERT_TRUE(InsertStringFile(kPolicyFile, oldText));
    std::mt19937 random(12345);
    for (int round = 0; round < 40; round++) {
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        // The child never leaves this loop, so it never returns into the test framework; only the
        // SIGKILL ends it.
        if (writer == 0) {
            for (;;)
                (void)InsertStringFile(kPolicyFile, newText);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(writer, SIGKILL);
        // The writer is reaped before the read, so it can no longer touch the file.
        waitpid(writer, nullptr, 0);
        std::string text = ReadFile(kPolicyFile);
        ASSERT_TRUE(text == oldText || text == newText)
            << "round " << round << ", size " << text.size();
    }
}

// 161.5 truncates to 161, and 1e12 and -1e12 clamp to INT32_MAX and INT32_MIN; an empty string
// comes back as "".
TEST_F(ConfigTest, AccessorsReturnTypedValues) {
    JsonPtr root(cJSON_Parse(
        R"({"texto":"","porta":161.5,"grande":1e12,"negativo":-1e12,"ligado":false,"sim":true})"));
    ASSERT_TRUE(root);
    EXPECT_STREQ(GetItemJsonString("texto", root.get()), "");
    EXPECT_EQ(GetItemJsonInteger("porta", root.get()), 161);
    EXPECT_EQ(GetItemJsonInteger("grande", root.get()), INT32_MAX);
    EXPECT_EQ(GetItemJsonInteger("negativo", root.get()), INT32_MIN);
    EXPECT_FALSE(GetItemJsonBoolean("ligado", root.get()));
    EXPECT_TRUE(GetItemJsonBoolean("sim", root.get()));
}

// Each wrong member ends the process with status 255 after the message.
struct AccessorFailure {
    const char* name;
    // When this is null, the accessor receives a null root.
    const char* json; // null: no object at all
    char accessor;    // 's'tring, 'i'nteger, 'b'oolean
    const char* member;
};

class AccessorFailureTest : public ConfigTest,
                            public testing::WithParamInterface<AccessorFailure> {};

// Runs inside the death-test child; the call is expected to end the process, so the missing breaks
// after it do not matter.
void CallAccessor(const AccessorFailure& c) {
    JsonPtr root(c.json ? cJSON_Parse(c.json) : nullptr);
    switch (c.accessor) {
    case 's':
        GetItemJsonString(c.member, root.get());
        break;
    case 'i':
        GetItemJsonInteger(c.member, root.get());
        break;
    default:
        GetItemJsonBoolean(c.member, root.get());
    }
}

TEST_P(AccessorFailureTest, EndsTheProcess) {
    const AccessorFailure& c = GetParam();
    // The empty pattern accepts any standard error output; only the exit code 255 is checked here.
    EXPECT_EXIT(CallAccessor(c), testing::ExitedWithCode(255), "");
    std::string expected =
        std::string("] parametro ") + c.member + " formatado de forma incorreta.\n";
    // The child wrote to the same file before exiting; in a fresh directory its error line is the
    // first one, so the log begins with the ERRO tag.
    std::string log = ReadFile("Test.log");
    EXPECT_EQ(log.substr(0, 7), " ERRO: ");
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

// A digit text is not an integer, a boolean is not an integer, 1 and null are not booleans, member
// names match case-sensitively, and a null root counts as wrong as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessorFailureTest,
    testing::Values(
        AccessorFailure{"IntegerAsDigitText", R"({"porta_concentrator":"161"})", 'i',
                        "porta_concentrator"},
        AccessorFailure{"IntegerMissing", R"({"outra":1})", 'i', "porta_concentrator"},
        AccessorFailure{"IntegerAsBoolean", R"({"TempoEspera":true})", 'i', "TempoEspera"},
        AccessorFailure{"BooleanAsNumber", R"({"Autonomia":1})", 'b', "Autonomia"},
        AccessorFailure{"BooleanAsText", R"({"Autonomia":"true"})", 'b', "Autonomia"},
        AccessorFailure{"BooleanAsNull", R"({"Autonomia":null})", 'b', "Autonomia"},
        AccessorFailure{"StringAsNumber", R"({"chave_acesso":5})", 's', "chave_acesso"},
        AccessorFailure{"StringCaseDiffers", R"({"Chave_Acesso":"x"})", 's', "chave_acesso"},
        AccessorFailure{"NoObject", nullptr, 's', "chave_acesso"}),
    CaseName());

// The stored file is the default created by the first read; rewriting it drops every space and
// keeps the members in their order.
TEST_F(ConfigTest, StoredMemberKeepsOrderOnOneLine) {
    std::optional<std::string> text = GetStringFile(kClientConfigFile);
    ASSERT_TRUE(text);
    JsonPtr root(cJSON_Parse(text->c_str()));
    ASSERT_EQ(StoreJsonMember(kClientConfigFile, root.get(), "chave_acesso",
                              cJSON_CreateString("ABCDEFGHIJ")),
              0);
    EXPECT_EQ(ReadFile(kClientConfigFile),
              R"({"chave_acesso":"ABCDEFGHIJ","ip_concentrator":"","porta_concentrator":0})");
}

} // namespace

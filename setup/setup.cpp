/*
 * Runs one setup action chosen by the first argument: registering at the portal and storing the
 * returned key, checking SNMP by a get and then waiting for a trap, or restarting the service when
 * the mains return. SetupMain validates the argument before the log is set up, then parses the
 * concentrator configuration once and hands that object to the action. Actions write changes back
 * through StoreConfigMember, which ends the process on a write failure. Flag files in the working
 * directory carry state between programs: Verify polls and removes the trap flag, and PowerReturn
 * removes the shutdown flag.
 */
#include "setup.h"

#include "config.h"
#include "curlhelper.h"
#include "log.h"
#include "platform.h"
#include "portal.h"
#include "snmpget.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Only Verify looks at this file: it must exist and open for reading, and it is removed once a
// check succeeds.
constexpr const char* kTrapFlag = "TRAP";
// PowerReturn removes this file between stopping and starting the service.
constexpr const char* kShutdownFlag = "SHUTDOWN";
// upsIdentName.0 (UPS-MIB): any answer shows that the agent speaks to us.
constexpr const char* kIdentNameOid = "1.3.6.1.2.1.33.1.1.5.0";
// Directory handed to RunSnmpGet for the MIB lookup of the check.
constexpr const char* kCheckMibDirectory = "mibs";
// With a 6-second sleep after each miss, 30 looks wait at most 180 seconds.
constexpr int kTrapLooks = 30;
constexpr auto kTrapLookPeriod = std::chrono::seconds(6);

// Flushing after every line makes each prompt appear before the long waits that follow.
void PrintLine(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Flushing all output streams first keeps buffered operator text from being lost; a status of -1
// reaches the shell as 255.
[[noreturn]] void Exit(int status) {
    std::fflush(nullptr);
    std::exit(status);
}

// Stores `value` as member `name` of the configuration; ends the process
// with -1 when the file cannot be written.
void StoreConfigMember(cJSON* config, const char* name, cJSON* value) {
    if (StoreJsonMember(kConcentratorConfigFile, config, name, value) != 0) {
        logger(2, "Erro ao escrever no arquivo de configuracao");
        Exit(-1);
    }
}

// Returns -1 when the portal gives no answer or no key; returns 0 only after the key is stored. A
// missing or mistyped member ends the process with status 255 inside the accessor, as the accessor
// tests show.
int Register(cJSON* config) {
    logger(0, "Iniciou o programa de registro do Quorvel.");
    std::string ip = GetItemJsonString("ip_computador", config);
    std::string serial = GetItemJsonString("numero_serie", config);
    std::optional<std::string> answer =
        PortalRegisterConcentrator(GetPortalBaseAddress(config), ip, serial);
    if (!answer) {
        logger(2, "Falha ao comunicar com o servidor Velkor.");
        return -1;
    }
    // Only a JSON string is a key; any other answer leaves the file alone.
    std::optional<std::string> key = ReadKeyAnswer(*answer);
    if (!key) {
        logger(2, "Erro ao registrar Concentrador no servidor da Velkor.");
        return -1;
    }
    StoreConfigMember(config, "chave_acesso", cJSON_CreateString(key->c_str()));
    logger(0, "Quorvel registrado com sucesso.");
    return 0;
}

// Every path returns 0; the only sign of success is snmp_configurado set to true in the
// configuration.
int Verify(cJSON* config) {
    PrintLine("Verificando a comunicacao com o ZPKA...");
    SnmpAgent agent;
    agent.address = GetItemJsonString("ip_zpka", config);
    agent.community = GetItemJsonString("comunidade_snmp_agente", config);
    agent.port = GetItemJsonInteger("porta_snmp_agente", config);
    agent.user = GetItemJsonString("usuario_snmp", config);
    agent.passphrase = GetItemJsonString("senha_snmp", config);

    std::string output;
    if (RunSnmpGet(agent, kCheckMibDirectory, {}, kIdentNameOid, output) != 0) {
        logger(2, "Erro ao realizar o snmpget no ZPKA.");
        return 0;
    }
    // An empty last piece of the output means that the agent returned no value for the OID.
    if (LastLinePiece(output).empty()) {
        logger(2, "Erro ao conectar com o ZPKA. Verifique a conexao.");
        PrintLine("Comunicacao falho, verifique as configuracoes.");
        return 0;
    }
    PrintLine("Comunicacao realizada com sucesso.");
    PrintLine("Verificando o recebimento de Traps...");
    PrintLine("Reinicie o ZPKA para gerar uma Trap. Voce tem ate 2 minutos.");

    // The launcher and its trap daemon run in a process group of their own,
    // ended together afterwards; no other trap daemon of the host is touched.
    pid_t launcher = StartProgramGroup({GetExecutableDirectory() + "/QuorvelBuscaTrap"});
    // The loop stops at the first look that finds the flag, so a trap that arrives early cuts the
    // wait short.
    bool seen = false;
    for (int look = 0; look < kTrapLooks && !seen; look++) {
        if (FILE* flag = std::fopen(kTrapFlag, "r")) {
            std::fclose(flag);
            seen = true;
        } else {
            std::this_thread::sleep_for(kTrapLookPeriod);
        }
    }
    if (!seen) {
        PrintLine("A Trap nao foi indentificada, tente novamente.");
        EndProgramGroup(launcher);
        return 0;
    }
    // The group is ended on both paths; the flag is removed afterwards so that the next check does
    // not count this trap.
    EndProgramGroup(launcher);
    std::remove(kTrapFlag);
    PrintLine("Comunicacao SNMP verificada.");
    StoreConfigMember(config, "snmp_configurado", cJSON_CreateBool(true));
    return 0;
}

// Reads the policy file and not the configuration, although SetupMain has already required a
// parseable concentrator configuration before it gets here.
int PowerReturn() {
    logger(0, "Trap de volta de energia indentificada");
    std::optional<std::string> text = GetStringFile(kPolicyFile);
    // The pointer holds null when the file is missing or its text does not parse; both cases lead
    // to the same error.
    JsonPtr policy(text ? cJSON_Parse(text->c_str()) : nullptr);
    if (policy == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON. %s", kPolicyFile);
        return -1;
    }
    // Autonomia must be a JSON boolean; any other type ends the process with status 255.
    if (GetItemJsonBoolean("Autonomia", policy.get())) {
        // Stopping the service ends a pending autonomy wait; without the flag
        // the restarted concentrator does not start the sequence again.
        RunShellCommand("./stop_quorvel.sh");
        std::remove(kShutdownFlag);
        RunShellCommand("./start_quorvel.sh");
    }
    logger(0, "Busca pela autonomia encerrada");
    return 0;
}

} // namespace

// Long options are rewritten as digit strings, so "-v" becomes "2" and returns 2; only the exact
// texts "1" to "5" pass, so "6" or "12" are rejected.
int VerifyOptions(int argc, const char* const* argv) {
    if (argc < 2) {
        std::printf("Uso: Quorvel [OPCAO]\n"
                    "Executa acoes relacionadas ao programa Quorvel.\n"
                    " \n"
                    "Argumentos obrigatorios para a utilizacao do programa.\n"
                    "         -v, -verificar       verifica o recebimento de traps do computador.\n"
                    " ");
        Exit(0);
    }
    const char* argument = argv[1];
    if (std::strcmp(argument, "-r") == 0 || std::strcmp(argument, "-registrar") == 0)
        argument = "1";
    else if (std::strcmp(argument, "-v") == 0 || std::strcmp(argument, "-verificar") == 0)
        argument = "2";
    for (const char* accepted : {"1", "2", "3", "4", "5"}) {
        if (std::strcmp(argument, accepted) == 0)
            return argument[0] - '0';
    }
    PrintLine("Argumento invalido!");
    Exit(0);
}

// Options are checked before initLog, so the usage and invalid-argument exits happen before the
// log is set up.
int SetupMain(int argc, const char* const* argv) {
    int action = VerifyOptions(argc, argv);
    initLog(kSetupLog, false);
    InitCurlLibrary();
    logger(0, "Iniciou Quorvel.");

    // A missing configuration is created with its default text, so only an unreadable or
    // unparsable file leads to -1.
    std::optional<std::string> text = GetStringFile(kConcentratorConfigFile);
    JsonPtr config(text ? cJSON_Parse(text->c_str()) : nullptr);
    if (config == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON. %s", kConcentratorConfigFile);
        return -1;
    }
    switch (action) {
    case 1:
        return Register(config.get());
    case 2:
        return Verify(config.get());
    case 3:
        return PowerReturn();
    // Actions 4 and 5 only parse the configuration and return 0.
    default:
        return 0;
    }
}

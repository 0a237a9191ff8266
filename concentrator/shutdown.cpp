/*
 * Handles a power failure signalled by a SHUTDOWN file in the working directory. RunShutdownCheck
 * finds the file and lets CheckAutonomy wait on the UPS reading when the policy asks for it. It
 * then has DoShutdown send each listed client its order frame, removes the file, and runs the
 * concentrator's own script and shutdown command from the same policy. The policy file is parsed
 * anew at each step. SNMP output is reduced to minutes by LastLinePiece, FormatResponseSnmpGet and
 * ReadAutonomyMinutes.
 */
#include "concentrator.h"

#include "config.h"
#include "connections.h"
#include "log.h"
#include "platform.h"
#include "snmpget.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr auto kWatchPeriod = std::chrono::seconds(10);
constexpr auto kReadingPeriod = std::chrono::seconds(60);
constexpr const char* kShutdownFlag = "SHUTDOWN";
// upsEstimatedMinutesRemaining.0 (UPS-MIB, RFC 1628)
constexpr const char* kMinutesRemainingOid = "1.3.6.1.2.1.33.1.2.3.0";
constexpr const char* kMibDirectory = "/usr/share/snmp/mibs";

// The policy file parsed, or null after "Erro ao realizar o parse do JSON."
JsonPtr ReadPolicy() {
    std::optional<std::string> text = GetStringFile(kPolicyFile);
    JsonPtr root(text ? cJSON_Parse(text->c_str()) : nullptr);
    if (root == nullptr)
        logger(2, "Erro ao realizar o parse do JSON. %s", kPolicyFile);
    return root;
}

// The orders' three objects for one client entry, or false to skip it.
bool BuildOrder(const cJSON* client, PavixObject (&order)[3], in_addr& address, const char*& ip) {
    order[0] = PavixMakeObject(MSG_SHUT);
    order[1] = PavixMakeObject(TAG_WAIT_MINUTES);
    // Kind 0 in the third object means no script; it becomes a script path only when a script is
    // asked for and its path fits.
    order[2] = PavixMakeObject(0);
    ip = GetItemJsonString("IpComputador", client);
    PavixSetIntValue(order[1].value, GetItemJsonInteger("TempoEspera", client));
    if (GetItemJsonBoolean("ExecutarScript", client)) {
        const char* script = GetItemJsonString("CaminhoScript", client);
        // Strictly less than the value size leaves room for the terminating zero.
        if (std::strlen(script) < PAVIX_VALUE_SIZE) {
            order[2].kind = TAG_SCRIPT_PATH;
            PavixSetStringValue(order[2].value, script);
        } else {
            // A cut path would run something else: the computer still shuts
            // down, without its script.
            logger(2,
                   "Caminho do script do client %s maior que %d caracteres, shutdown enviado "
                   "sem script.",
                   ip, static_cast<int>(PAVIX_VALUE_SIZE - 1));
        }
    }
    // The order is built first, but an entry whose address is not dotted IPv4 is skipped whole.
    return inet_pton(AF_INET, ip, &address) == 1;
}

} // namespace

std::string FormatResponseSnmpGet(const std::string& text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '"')
            cleaned += c;
    }
    return cleaned;
}

int ReadAutonomyMinutes(const std::string& output) {
    std::string cleaned = FormatResponseSnmpGet(LastLinePiece(output));
    logger(3, "Valor da autonomia String : %s", cleaned.c_str());
    errno = 0;
    // strtol skips leading blanks and stops at the first non-digit: "42min" gives 42, and an empty
    // string gives 0. Results outside int are clamped.
    long value = std::strtol(cleaned.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

void CheckAutonomy() {
    std::optional<std::string> policyText = GetStringFile(kPolicyFile);
    // An unreadable policy file returns without a log; a malformed one is logged.
    if (!policyText)
        return;
    JsonPtr policy(cJSON_Parse(policyText->c_str()));
    if (policy == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON. %s", kPolicyFile);
        return;
    }
    if (!GetItemJsonBoolean("Autonomia", policy.get()))
        return;
    logger(0, "Busca pela autonomia iniciada");
    int limit = GetItemJsonInteger("ValorAutonomia", policy.get());

    std::optional<std::string> configText = GetStringFile(kConcentratorConfigFile);
    JsonPtr config(configText ? cJSON_Parse(configText->c_str()) : nullptr);
    if (config == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON. %s", kConcentratorConfigFile);
        return;
    }
    SnmpAgent agent;
    agent.address = GetItemJsonString("ip_zpka", config.get());
    agent.community = GetItemJsonString("comunidade_snmp_agente", config.get());
    agent.port = GetItemJsonInteger("porta_snmp_agente", config.get());
    agent.user = GetItemJsonString("usuario_snmp", config.get());
    agent.passphrase = GetItemJsonString("senha_snmp", config.get());

    // Example: limit 10 and readings 25, 15, 8 return after the third reading, about two minutes
    // later.
    for (;;) {
        std::string output;
        if (RunSnmpGet(agent, kMibDirectory, {"-Oqv"}, kMinutesRemainingOid, output) != 0) {
            logger(2, "Erro ao realizar o snmpget no ZPKA.");
            return;
        }
        // An empty last line piece is taken as no connection to the agent.
        if (LastLinePiece(output).empty()) {
            logger(2, "Erro ao conectar com o ZPKA. Verifique a conexao.");
            return;
        }
        int minutes = ReadAutonomyMinutes(output);
        logger(0, "Valor da autonomia : %d", minutes);
        logger(3, "Valor da autonomia Limite : %d", limit);
        // Any reading at or below the limit ends the wait, including the 0 given by output without
        // leading digits.
        if (minutes <= limit) {
            logger(0, "Valor da autonomia alcancado");
            return;
        }
        std::this_thread::sleep_for(kReadingPeriod);
    }
}

void DoShutdown() {
    logger(0, "Envio dos comandos de shutdown para os clientes iniciado.");
    JsonPtr policy = ReadPolicy();
    if (policy == nullptr)
        return;
    const cJSON* clients = cJSON_GetObjectItemCaseSensitive(policy.get(), "ListaCliente");
    const cJSON* client = nullptr;
    cJSON_ArrayForEach(client, clients) {
        PavixObject order[3];
        in_addr wanted;
        const char* ip = nullptr;
        if (!BuildOrder(client, order, wanted, ip))
            continue;
        // The first connection from the address gets the order; one whose
        // peer cannot be looked up must not keep it from a client behind it.
        ConnectionPtr target = FindConnectionByAddress(wanted, /*last=*/false);
        if (target == nullptr)
            logger(2, "Client com IP %s nao conectado.", ip);
        else if (SendFrame(target, order) == 0)
            logger(0, "Shutdown enviado para o client. IP: %s", ip);
        else
            logger(2, "Falha em enviar shutdown para o client IP: %s", ip);
    }
}

bool RunShutdownCheck() {
    FILE* flag = std::fopen(kShutdownFlag, "r");
    if (flag == nullptr)
        return false;
    logger(0, "Trap de falta de energia recebida.");
    std::fclose(flag);

    CheckAutonomy();
    // Orders go out only after the wait has ended or failed.
    DoShutdown();
    // Only now is the power failure handled: a concentrator stopped during
    // the wait finds the flag again when it starts.
    std::remove(kShutdownFlag);

    logger(0, "Iniciando o shutdown no concentrador.");
    JsonPtr policy = ReadPolicy();
    // When the policy cannot be read here, the flag is already gone and the concentrator itself is
    // not shut down.
    if (policy == nullptr)
        return true;
    int minutes = GetItemJsonInteger("TempoEspera", policy.get());
    const char* script = GetItemJsonString("CaminhoScript", policy.get());
    // The command is built from the policy's TempoEspera; the script, when set, runs first and the
    // shutdown command last.
    std::string command = ShutdownCommandLine(minutes);
    if (script[0] != '\0') {
        RunShellCommand(script);
        logger(0, "Script \"%s\" executado.", script);
    }
    logger(0, "Executando comando Shutdown.");
    logger(3, "Comando: %s.", command.c_str());
    RunShellCommand(command);
    return true;
}

void LoopShutdown() {
    for (;;) {
        std::this_thread::sleep_for(kWatchPeriod);
        RunShutdownCheck();
    }
}

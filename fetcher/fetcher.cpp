/*
 * Fetches the shutdown policy from the portal and writes it to the policy file only after checking
 * every member the concentrator reads. FetcherMain reads the concentrator configuration once and
 * builds the request address from the portal base address and the access key. It keeps that
 * address in a FetcherState, then loops forever, calling RunFetchCycle and sleeping 60 seconds
 * between cycles. Each cycle requests, parses, validates and stores the policy. Any failure leaves
 * the previous file in place until the next cycle.
 */
#include "fetcher.h"

#include "config.h"
#include "curlhelper.h"
#include "log.h"
#include "portal.h"

#include <chrono>
#include <thread>

namespace {

constexpr auto kFetchPeriod = std::chrono::seconds(60);

bool HasString(const cJSON* object, const char* name) {
    return cJSON_IsString(cJSON_GetObjectItemCaseSensitive(object, name));
}

bool HasNumber(const cJSON* object, const char* name) {
    return cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(object, name));
}

bool HasBool(const cJSON* object, const char* name) {
    return cJSON_IsBool(cJSON_GetObjectItemCaseSensitive(object, name));
}

// A client entry passes only when its three always-required members have the right types.
// CaminhoScript is demanded only when ExecutarScript is true, so a client with ExecutarScript
// false and no path is accepted.
bool IsUsableClient(const cJSON* client) {
    if (!cJSON_IsObject(client) || !HasString(client, "IpComputador") ||
        !HasNumber(client, "TempoEspera") || !HasBool(client, "ExecutarScript"))
        return false;
    return !cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(client, "ExecutarScript")) ||
           HasString(client, "CaminhoScript");
}

} // namespace

bool IsUsablePolicy(const cJSON* policy) {
    if (!cJSON_IsObject(policy) || !HasBool(policy, "Autonomia") ||
        !HasNumber(policy, "TempoEspera") || !HasString(policy, "CaminhoScript"))
        return false;
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(policy, "Autonomia")) &&
        !HasNumber(policy, "ValorAutonomia"))
        return false;
    // An absent ListaCliente is accepted and a present non-array is refused. An empty array passes
    // because the loop body never runs, while a single bad client rejects the whole policy.
    const cJSON* clients = cJSON_GetObjectItemCaseSensitive(policy, "ListaCliente");
    if (clients == nullptr)
        return true;
    if (!cJSON_IsArray(clients))
        return false;
    const cJSON* client = nullptr;
    cJSON_ArrayForEach(client, clients) {
        if (!IsUsableClient(client))
            return false;
    }
    return true;
}

void RunFetchCycle(FetcherState& state) {
    std::optional<std::string> answer = GetCurl(state.address);
    if (!answer) {
        logger(2, "Falha ao comunicar com o servidor Velkor.");
        return;
    }
    JsonPtr policy(cJSON_Parse(answer->c_str()));
    if (policy == nullptr || !IsUsablePolicy(policy.get())) {
        logger(2, "Resposta do servidor invalida");
        return;
    }
    // started is set only after a validated answer, so the start message is logged once per run,
    // on the first usable answer rather than at launch.
    if (!state.started) {
        logger(0, "Busca pelas configuracoes foi iniciada.");
        state.started = true;
    }
    // The stored text is printed again from the parsed tree rather than taken from the raw answer,
    // so the file holds one line. The buffer is released with cJSON_free because cJSON allocated
    // it.
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(policy.get()),
                                                         &cJSON_free);
    // A failed write is logged by InsertStringFile; the old policy stays.
    if (printed != nullptr)
        (void)InsertStringFile(kPolicyFile, printed.get());
}

int FetcherMain() {
    initLog(kFetcherLog, false);
    InitCurlLibrary();
    logger(0, "Iniciou o programa de busca de configuracao.");
    std::optional<std::string> text = GetStringFile(kConcentratorConfigFile);
    if (!text)
        return -1;
    JsonPtr config(cJSON_Parse(text->c_str()));
    if (config == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON. %s", kConcentratorConfigFile);
        return -1;
    }
    const char* key = GetItemJsonString("chave_acesso", config.get());
    if (key[0] == '\0') {
        logger(2, "Chave de acesso nao encontrada.");
        return -1;
    }
    FetcherState state;
    // The address is computed once and reused by every cycle, so a change to the configuration
    // file takes effect only after a restart.
    state.address = PortalPolicyAddress(GetPortalBaseAddress(config.get()), key);
    for (;;) {
        RunFetchCycle(state);
        std::this_thread::sleep_for(kFetchPeriod);
    }
}

/*
 * Runs the two periodic presence loops. Each ping pass rereads the policy file and pings every
 * listed client that is connected. Each report hands the portal the keys collected from ping
 * answers.
 */
#include "concentrator.h"

#include "config.h"
#include "connections.h"
#include "jobs.h"
#include "log.h"
#include "portal.h"

#include <arpa/inet.h>
#include <chrono>
#include <thread>

namespace {

constexpr auto kPingPeriod = std::chrono::seconds(20);
constexpr auto kReportPeriod = std::chrono::seconds(60);

} // namespace

void LoopPing() {
    for (;;) {
        // Sleeping first means the first pass comes a full period after the thread starts.
        std::this_thread::sleep_for(kPingPeriod);
        DoPing();
    }
}

int DoPing() {
    const PavixObject ping = PavixMakeObject(MSG_PING);
    std::optional<std::string> text = GetStringFile(kPolicyFile);
    JsonPtr root(text ? cJSON_Parse(text->c_str()) : nullptr);
    if (root == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON. %s", kPolicyFile);
        return -1;
    }
    const cJSON* clients = cJSON_GetObjectItemCaseSensitive(root.get(), "ListaCliente");
    const cJSON* client = nullptr;
    // cJSON_ArrayForEach over a missing ListaCliente does nothing.
    cJSON_ArrayForEach(client, clients) {
        const char* ip = GetItemJsonString("IpComputador", client);
        in_addr wanted;
        // Entries whose IpComputador is not a dotted IPv4 address are passed over without a log.
        if (inet_pton(AF_INET, ip, &wanted) != 1)
            continue;
        // Of several connections from one address, the last one is pinged.
        ConnectionPtr target = FindConnectionByAddress(wanted, /*last=*/true);
        if (target == nullptr)
            logger(3, "Client com IP %s nao conectado.", ip);
        else if (SendFrame(target, {&ping, 1}) == 0)
            logger(3, "DoPing->Ping enviado para o socket: %i", target->sock);
        else
            logger(3, "Falha em enviar ping para o ip: %s", ip);
    }
    return 0;
}

void LoopPostConnectedClients() {
    for (;;) {
        std::this_thread::sleep_for(kReportPeriod);
        DoPostConnectedClients();
    }
}

int DoPostConnectedClients() {
    static char keys[kConnectedClientsMax][kClientKeySize + 1];
    // Only the presence reporter reports: `keys` is its own.
    int count = PavixGetClient(keys);
    // Each row becomes a string up to its zero, at most 10 characters.
    std::vector<std::string> heard(keys, keys + count);
    if (PortalInformPresence(portalBase, heard, keyConcentrator) == -1)
        logger(2, "Falha Post informQuorvelComunication.");
    else
        logger(3, "Sucesso post informQuorvelComunication.");
    // Returns 0 whether or not the portal accepted the report.
    return 0;
}

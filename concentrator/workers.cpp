#include "concentrator.h"

#include "config.h"
#include "connections.h"
#include "jobs.h"
#include "log.h"
#include "portal.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// A one-object reply of `kind` whose value is `value` (256 bytes, or zero).
PavixObject MakeReply(uint8_t kind, const uint8_t* value) {
    PavixObject reply = PavixMakeObject(kind);
    if (value != nullptr)
        std::memcpy(reply.value, value, PAVIX_VALUE_SIZE);
    return reply;
}

// The client's dotted address, or false after "Falha ao obter ip do socket"
// (also when the connection has ended).
bool GetClientAddress(const ConnectionPtr& connection, char (&address)[NET_ADDR_TEXT_SIZE]) {
    if (connection == nullptr ||
        NetGetAddress(connection->sock, address, NET_ADDR_TEXT_SIZE, NET_ADDR_TEXT) != 0) {
        logger(2, "Falha ao obter ip do socket");
        return false;
    }
    return true;
}

int ExecReg(const ConnectionPtr& connection) {
    std::optional<std::string> text = GetStringFile(kConcentratorConfigFile);
    JsonPtr root(text ? cJSON_Parse(text->c_str()) : nullptr);
    logger(0, "Executando registro do cliente");
    if (root == nullptr) {
        if (text)
            logger(2, "Erro ao realizar o parse do JSON.");
        return -1;
    }
    char address[NET_ADDR_TEXT_SIZE];
    if (!GetClientAddress(connection, address))
        return -1;
    std::optional<std::string> answer = PortalRegisterClient(portalBase, address, keyConcentrator);
    if (!answer) {
        logger(2, "Falha ao comunicar com o servidor velkor.");
        return -1;
    }
    std::optional<std::string> key = ReadKeyAnswer(*answer);
    if (!key) {
        logger(2, "Erro na resposta do servidor.");
        return -1;
    }
    PavixObject reply = PavixMakeObject(MSG_ID);
    PavixSetStringValue(reply.value, key->c_str());
    int result = 0;
    if (SendFrame(connection, {&reply, 1}) != 0) {
        logger(2, "Falha ao enviar chave de acesso para o client.");
        result = -1;
    }
    // The portal has registered the client whether or not the reply went out.
    logger(0, "Sucesso ao registrar Cliente - ip (%s), id (%s).", address, key->c_str());
    return result;
}

int ExecUpdateIp(const char* key, const uint8_t* value, const ConnectionPtr& connection) {
    char address[NET_ADDR_TEXT_SIZE];
    if (!GetClientAddress(connection, address))
        return -1;
    if (PortalInformClientIp(portalBase, key, address) != 0)
        return -1;
    // The client gets its own key back exactly as it sent it.
    PavixObject reply = MakeReply(MSG_ID, value);
    if (SendFrame(connection, {&reply, 1}) != 0) {
        logger(2, "Falha ao retornar chave de acesso para o client.");
        return -1;
    }
    return 0;
}

void ExecUnin(const ConnectionPtr& connection, const char* key) {
    if (!PortalRemoveClient(portalBase, key)) {
        logger(2, "Falha ao informar desinstalacao do cliente (%s).", key);
        return;
    }
    PavixObject reply = MakeReply(MSG_UNIN, nullptr);
    if (SendFrame(connection, {&reply, 1}) != 0)
        logger(2, "Falha ao enviar mensagem de desinstalacao para o client.");
    else
        logger(0, "Requisicao para a desinstalacao do cliente enviada para o servidor.");
}

} // namespace

void DoWork() {
    for (;;) {
        if (!RunOneJob())
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

bool RunOneJob() {
    Job* job = PavixGetJob();
    if (job == nullptr)
        return false;

    // The value as text: up to its first zero, never beyond its 256 bytes.
    char value[PAVIX_VALUE_SIZE + 1] = {};
    PavixGetStringValue(job->message.value, value, PAVIX_VALUE_SIZE);
    // Holding the record keeps its descriptor from being reused meanwhile;
    // null when the connection has ended or its number now belongs to
    // another connection.
    ConnectionPtr connection = FindConnection(job->socket, job->connection);

    switch (job->message.kind) {
    case MSG_REG:
        if (value[0] == '\0') {
            if (ExecReg(connection) == -1)
                logger(2, "Falha ao registrar cliente.");
        } else {
            logger(0, "Atualizando o ip do client %s.", value);
            if (ExecUpdateIp(value, job->message.value, connection) == -1)
                logger(2, "Falha ao atualizar ip do cliente.");
            else
                logger(0, "Ip do cliente registrado com sucesso.");
        }
        break;
    case MSG_PING:
        logger(3, "Ping recebido do socket %i", job->socket);
        (void)PavixAddConnectedClient(job->message.value);
        break;
    case MSG_UNIN:
        logger(0, "MSG_UNIN recebido");
        ExecUnin(connection, value);
        break;
    default:
        break;
    }
    if (PavixFinishJob(job) == -1)
        logger(2, "Falha em finalizar o job.");
    return true;
}

/*
 * Brings the concentrator up and keeps its main thread alive. InitConcentrator reads the
 * configuration, fills keyConcentrator and portalBase, and opens the listening socket, then sets
 * up the poll set and the job tables. It must succeed before DoUninstall or RunThreads runs, since
 * both read that state. RunThreads starts the loops detached and then blocks on the shutdown
 * watcher, so ConcentratorMain returns only when start-up or a thread start fails.
 */
#include "concentrator.h"

#include "config.h"
#include "connections.h"
#include "curlhelper.h"
#include "jobs.h"
#include "log.h"
#include "options.h"
#include "portal.h"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <unistd.h>

// Ten key characters plus the terminating zero that snprintf always writes.
char keyConcentrator[11];
std::string portalBase;

int InitConcentrator() {
    std::optional<std::string> text = GetStringFile(kConcentratorConfigFile);
    JsonPtr root(text ? cJSON_Parse(text->c_str()) : nullptr);
    if (root == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON: %s.", kConcentratorConfigFile);
        return -1;
    }
    int port = GetItemJsonInteger("porta_concentrator", root.get());
    // A port read as 0 is refused before any socket is opened.
    if (port == 0) {
        logger(2, "Erro ao recuperar a informacao da porta no json: %s.", kConcentratorConfigFile);
        return -1;
    }
    const char* key = GetItemJsonString("chave_acesso", root.get());
    if (key[0] == '\0') {
        logger(2, "Concentrador nao registrado.");
        return -1;
    }
    // Keeps at most the first 10 characters: a 14-character key is stored as its first 10, and a
    // shorter key is copied whole.
    std::snprintf(keyConcentrator, sizeof keyConcentrator, "%.10s", key);
    portalBase = GetPortalBaseAddress(root.get());

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (NetInitStreamSocket(&listener, address, NET_LISTEN, 0) != 0) {
        logger(2, "Falha ao inicializar recursos de rede, verifique se a porta esta sendo usada.");
        return -1;
    }
    // The poll set is set up only after the listener exists, because InitConnections puts the
    // listener in entry 0.
    InitConnections(kPollTimeoutMs);
    initJobs();
    return 0;
}

void DoUninstall() {
    logger(0, "Iniciando desinstalacao do Concentrator");
    if (!PortalRemoveConcentrator(portalBase, keyConcentrator)) {
        // _exit skips stdio's flushing at exit, so every open stream is flushed first.
        std::fflush(nullptr);
        _exit(255);
    }
    logger(0, "Requisicao de desinstalacao enviada com sucesso.");
    std::fflush(nullptr);
    _exit(0);
}

namespace {

// Starts `body` on a new thread; false after logging `failure` when the
// thread cannot be created (no message when `failure` is null).
bool StartThread(std::thread& thread, void (*body)(), const char* failure) {
    try {
        thread = std::thread(body);
        return true;
    } catch (const std::system_error&) {
        if (failure != nullptr)
            logger(2, "%s", failure);
        return false;
    }
}

int RunThreads() {
    struct Start {
        void (*body)();
        const char* failure;
    } starts[] = {
        {DoPoll, "Falha ao criar a thread do concentrator."},
        {LoopPing, "Falha ao criar a thread de ping."},
        {DoWork, nullptr},
        {DoWork, nullptr},
        {DoWork, nullptr},
        {LoopPostConnectedClients, "Falha ao criar a thread de ping."},
    };
    // Each thread is detached once started; a failed start returns -1 at once, without starting
    // the rest.
    for (const Start& start : starts) {
        std::thread thread;
        if (!StartThread(thread, start.body, start.failure))
            return -1;
        thread.detach();
    }
    std::thread watcher;
    if (!StartThread(watcher, LoopShutdown, "Falha ao criar a thread do concentrator."))
        return -1;
    try {
        // LoopShutdown never returns, so this join holds the main thread for the life of the
        // process.
        watcher.join();
    } catch (const std::system_error&) {
        logger(2, "Falha ao executar join na thread do concentrator.");
        return -1;
    }
    return 0;
}

} // namespace

int ConcentratorMain(int argc, const char* const* argv) {
    ProgramOptions options = ParseOptions(argc, argv);
    initLog(kConcentratorLog, options.printLog);
    InitCurlLibrary();
    logger(0, "=======> Inicializando Concentrator.");

    int status;
    if (InitConcentrator() != 0) {
        logger(2, "Nao foi possivel inicializar o concentrador.");
        status = -1;
    } else {
        // Uninstalling needs the key and portal address that InitConcentrator has just read;
        // DoUninstall ends the process, so RunThreads is not reached.
        if (options.uninstall)
            DoUninstall();
        status = RunThreads();
    }
    logger(2, "Fechando concentrator");
    return status;
}

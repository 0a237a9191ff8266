/*
 * Runs the client agent as a state machine over the global identity. InitClient fills it from the
 * configuration file; then DoMainLoop or DoUnistall repeatedly dispatch on identity.state. Each
 * step function (ConnectConcentrator, execReg, execPing, execWait) does one network action and may
 * set the next state itself: a failed send or receive sets STATE_CONNECT, and ProcessMessage sets
 * states from the frames that arrive. Received bytes pass from execWait through the carry buffer,
 * which joins frames split across reads, into ProcessMessage. ProcessMessage hands keys to execId
 * and shutdown orders to execShut. InitClient must run before either loop.
 */
#include "client.h"

#include "config.h"
#include "log.h"
#include "options.h"
#include "platform.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

// Zeroed by InitClient, so the key starts empty and keyReceived at 0. Every function here reads
// and writes it without a lock.
Identity identity;

namespace {

// Pause after a connection attempt that fails outright; that failure is logged only once per
// ConnectConcentrator call.
constexpr auto kRetryWait = std::chrono::seconds(10);
// Shorter pause used while NetConnectSocket reports NET_IN_PROGRESS; these retries are not logged.
constexpr auto kInProgressWait = std::chrono::seconds(1);

// Filled once by InitClient and reused unchanged by every reconnect.
sockaddr_in servaddr;
NetSocket netsocket;
NetPoll netpoll;
JsonPtr jsonConfig; // kept for the run so that the key can be written back
// The start of a frame that the last read held only in part; it is put in
// front of the next read, so a frame cut by the end of a read is not lost.
uint8_t carry[PAVIX_BUFFER_SIZE];
// Number of valid bytes in carry; reset to zero on each reconnect.
size_t carryLength = 0;

// The string value is identity.key as it is at call time, so a key taken by execId is used by the
// next send.
PavixObject KeyObject(uint8_t kind) {
    PavixObject object = PavixMakeObject(kind);
    PavixSetStringValue(object.value, identity.key);
    return object;
}

} // namespace

// Returns -1 only when the file cannot be read or parsed. A missing or mistyped member ends the
// process inside the accessor instead. The precision limits fit the fields: at most 15 characters
// of address into ip[16] and 10 of key into key[11].
int InitClient() {
    std::memset(&identity, 0, sizeof identity);
    identity.state = STATE_INIT;

    std::optional<std::string> text = GetStringFile(kClientConfigFile);
    if (!text)
        return -1;
    jsonConfig.reset(cJSON_Parse(text->c_str()));
    if (jsonConfig == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON. %s", kClientConfigFile);
        return -1;
    }
    std::snprintf(identity.ip, sizeof identity.ip, "%.15s",
                  GetItemJsonString("ip_concentrator", jsonConfig.get()));
    identity.port = GetItemJsonInteger("porta_concentrator", jsonConfig.get());
    std::snprintf(identity.key, sizeof identity.key, "%.10s",
                  GetItemJsonString("chave_acesso", jsonConfig.get()));

    // No host names: text that is not a dotted address reaches nobody.
    std::memset(&servaddr, 0, sizeof servaddr);
    servaddr.sin_family = AF_INET;
    servaddr.sin_addr.s_addr = inet_addr(identity.ip);
    // The port is cut to 16 bits without a range check: 70000 becomes 4464.
    servaddr.sin_port = htons(static_cast<uint16_t>(identity.port));
    return 0;
}

// Returns only once connected, or after the socket itself cannot be created; in that case the
// state becomes STATE_STOP and the caller's loop ends. The previous socket is closed first, so
// repeated reconnects do not accumulate descriptors.
void ConnectConcentrator() {
    if (netsocket.ready)
        close(netsocket.sock);
    carryLength = 0; // the rest of a cut frame never comes on a new connection
    if (NetInitStreamSocket(&netsocket, servaddr, NET_CONNECT, 0) != 0) {
        logger(2, "Falha ao iniciar o socket para conexao com o concentrador.");
        identity.state = STATE_STOP;
        return;
    }
    // The poll is set up on the new socket before connecting; execWait waits on it.
    NetInitPoll(&netsocket, &netpoll, kClientPollTimeoutMs);
    bool failed = false;
    for (;;) {
        int result = NetConnectSocket(&netsocket);
        if (result == 0)
            break;
        if (result == NET_IN_PROGRESS) {
            std::this_thread::sleep_for(kInProgressWait);
            continue;
        }
        if (!failed)
            logger(2, "Falha ao conectar com o concentrator, tentando novamente...");
        failed = true;
        std::this_thread::sleep_for(kRetryWait);
    }
    logger(0, "Cliente concentado com o concentrator");
}

namespace {

// Sends one object of `kind` carrying the key; a failed send leads to a new
// connection.
bool SendKeyObject(uint8_t kind) {
    PavixObject object = KeyObject(kind);
    if (PavixSend({&object, 1}, netsocket.sock) == 0)
        return true;
    // STATE_CONNECT here overrides whatever state the caller set before the send. That is why the
    // loops set their next state first.
    identity.state = STATE_CONNECT;
    return false;
}

} // namespace

void execReg() {
    if (SendKeyObject(MSG_REG))
        logger(0, "Solicitacao de registro enviado para o concentrator.");
    else
        logger(2, "Falha ao enviar registro para o concentrator.");
}

void execPing() {
    if (!SendKeyObject(MSG_PING))
        logger(2, "Falha ao enviar ping para o concentrator.");
}

// One poll of up to kClientPollTimeoutMs. A timeout or a poll failure returns with the state
// unchanged, so the loops read an unchanged STATE_WAIT as nothing having arrived.
void execWait() {
    if (NetRunPoll(&netpoll) != 0) {
        logger(2, "Falha ao esperar por novas mensagens do concentrator.");
        return;
    }
    if (netpoll.fds[0].revents == 0)
        return;
    uint8_t buffer[PAVIX_BUFFER_SIZE];
    int stored = 0;
    // New bytes land after the room kept for carried bytes, so the read stays inside the buffer.
    // With 5 carried bytes, at most sizeof buffer - 5 bytes are read.
    int received = NetRecvSocket(netpoll.fds[0].fd, reinterpret_cast<char*>(buffer) + carryLength,
                                 static_cast<int>(sizeof buffer - carryLength), 0, &stored);
    // Both -1 and -2 are treated as a lost connection; any other result goes on with the count in
    // stored.
    if (received == -1 || received == -2) {
        logger(2, "Falha ao receber resposta do concentrator. Tentando Reconectar...");
        identity.state = STATE_CONNECT;
        return;
    }
    // A ping read together with a shutdown order can hold only the order's
    // start: keep that start for the next read instead of losing the order.
    std::memcpy(buffer, carry, carryLength);
    // Example: 5 carried bytes plus 40 new ones give length 45. If the complete frames end at cut
    // 38, the last 7 bytes become the new carry.
    size_t length = carryLength + static_cast<size_t>(stored);
    size_t cut = PavixFindCutFrame(buffer, length);
    carryLength = length - cut;
    std::memcpy(carry, buffer + cut, carryLength);
    // Zeroing past the cut leaves only complete frames followed by zeros, so the carried partial
    // frame is not handed to ProcessMessage.
    std::memset(buffer + cut, 0, sizeof buffer - cut);
    ProcessMessage(buffer);
}

// Calls PavixGetObject until it stops returning 1 and acts on the kind of objects[0] each time;
// for MSG_SHUT the following entries hold its tags. A later frame can override a state set by an
// earlier one: a ping followed by MSG_UNIN ends with STATE_STOP.
void ProcessMessage(uint8_t (&buffer)[PAVIX_BUFFER_SIZE]) {
    PavixObject objects[kClientObjects] = {};
    char text[PAVIX_VALUE_SIZE + 1] = {};
    while (PavixGetObject(buffer, objects) == 1) {
        switch (objects[0].kind) {
        case MSG_ID:
            logger(0, "MSG_ID recebida.");
            // Once a key was taken in this run, further MSG_ID frames are ignored; a MSG_ID with
            // an empty value is ignored too.
            if (identity.keyReceived == 1)
                break;
            PavixGetStringValue(objects[0].value, text, PAVIX_VALUE_SIZE);
            if (text[0] != '\0')
                execId(text);
            break;
        case MSG_PING:
            logger(3, "MSG_PING recebida.");
            identity.state = STATE_PING;
            break;
        case MSG_SHUT:
            logger(0, "MSG_SHUT recebida.");
            execShut(objects);
            // After carrying out the order the client goes back to waiting instead of stopping.
            identity.state = STATE_WAIT;
            break;
        case MSG_UNIN:
            logger(0, "MSG_UNIN recebida.");
            // STATE_STOP makes either loop return.
            identity.state = STATE_STOP;
            break;
        default:
            logger(2, "Mensagem inesperada do concentrator.");
            break;
        }
    }
}

// keyReceived is set before the file write, so a failed write still keeps the key for this run.
// StoreJsonMember takes the new cJSON string, also when it fails.
void execId(const char* text) {
    std::snprintf(identity.key, sizeof identity.key, "%.10s", text);
    identity.keyReceived = 1;
    logger(0, "Sucesso ao recuperar chave de acesso do concentrator.");
    int stored = StoreJsonMember(kClientConfigFile, jsonConfig.get(), "chave_acesso",
                                 cJSON_CreateString(identity.key));
    if (stored == -1)
        logger(2, "Falha ao salvar chave de acesso no objeto json.");
    else if (stored == -2)
        logger(2, "Falha ao escrever no arquivo json. %s", kClientConfigFile);
}

// objects[0] is the MSG_SHUT frame itself. Its tags follow from index 1 up to the first zero kind
// or the 20th entry. Any unknown tag aborts the whole order before anything runs. A repeated tag
// replaces the earlier value, except that an empty script value keeps the earlier script.
void execShut(const PavixObject* objects) {
    int32_t minutes = 0;
    char script[PAVIX_VALUE_SIZE] = {};
    logger(0, "Executando Processo de Shutdown.");
    for (int i = 1; i < kClientObjects && objects[i].kind != 0; i++) {
        switch (objects[i].kind) {
        case TAG_WAIT_MINUTES:
            // The whole 32-bit value: 300 minutes are 300 minutes.
            PavixGetIntValue(objects[i].value, &minutes);
            break;
        case TAG_SCRIPT_PATH:
            if (objects[i].value[0] != 0) {
                // At most 255 characters, so the text always ends inside.
                PavixGetStringValue(objects[i].value, script, PAVIX_VALUE_SIZE - 1);
                script[PAVIX_VALUE_SIZE - 1] = '\0';
            }
            break;
        default:
            logger(2, "Mensagem Shutdown enviada pelo concentrator esta corrompida, abortando "
                      "shutdown.");
            return;
        }
    }
    // A negative wait is treated as zero minutes.
    std::string command = ShutdownCommandLine(minutes < 0 ? 0 : minutes);
    // The script, when given, runs before the shutdown command, and its result is not checked.
    if (script[0] != '\0') {
        RunShellCommand(script);
        logger(0, "Script \"%s\" executado.", script);
    }
    logger(0, "Executando comando Shutdown.");
    RunShellCommand(command);
}

// Returns on STATE_STOP, STATE_SEND_UNIN or any unknown state. Each case that sends sets the next
// state first, so that a failed send's STATE_CONNECT wins.
void DoMainLoop() {
    for (;;) {
        switch (identity.state) {
        case STATE_INIT:
            identity.state = STATE_CONNECT;
            break;
        case STATE_CONNECT:
            ConnectConcentrator();
            if (identity.state != STATE_STOP)
                identity.state = identity.keyReceived == 1 ? STATE_WAIT : STATE_REGISTER;
            break;
        case STATE_REGISTER:
            identity.state = STATE_WAIT;
            execReg();
            break;
        case STATE_WAIT:
            execWait();
            // Without a key, every wait that leaves the state at STATE_WAIT sends MSG_REG again,
            // so registration repeats after each poll timeout until MSG_ID arrives.
            if (identity.state == STATE_WAIT && identity.keyReceived == 0)
                identity.state = STATE_REGISTER;
            break;
        case STATE_PING:
            identity.state = STATE_WAIT;
            execPing();
            break;
        default: // STATE_SEND_UNIN, STATE_STOP or unknown
            return;
        }
    }
}

// Sends MSG_UNIN and waits. A wait that leaves STATE_WAIT unchanged sends it again, until the
// concentrator's MSG_UNIN sets STATE_STOP. Received pings set STATE_PING, which the default case
// turns back into waiting without a reply.
void DoUnistall() {
    logger(0, "Iniciando desinstalacao do Client");
    for (;;) {
        switch (identity.state) {
        case STATE_INIT:
            identity.state = STATE_CONNECT;
            break;
        case STATE_CONNECT:
            ConnectConcentrator();
            if (identity.state != STATE_STOP)
                identity.state = STATE_SEND_UNIN;
            break;
        case STATE_SEND_UNIN:
            logger(0, "Informando a desinstalacao para o concentrator");
            identity.state = STATE_WAIT;
            if (!SendKeyObject(MSG_UNIN))
                logger(2, "Falha ao informar desinstalacao para o concentrator.");
            break;
        case STATE_WAIT:
            execWait();
            if (identity.state == STATE_WAIT) {
                logger(0, "Nenhuma mensagem de resposta do concentrador");
                identity.state = STATE_SEND_UNIN;
            }
            break;
        case STATE_STOP:
            return;
        default: // pings are not answered while uninstalling
            identity.state = STATE_WAIT;
            break;
        }
    }
}

// initLog runs first so that every later message, including those of InitClient, is written.
int ClientMain(int argc, const char* const* argv) {
    ProgramOptions options = ParseOptions(argc, argv);
    initLog(kClientLog, options.printLog);
    logger(0, "=======> Inicializando Client.");
    if (InitClient() != 0) {
        logger(2, "Nao foi possivel inicializar o client.");
        return -1;
    }
    if (options.uninstall)
        DoUnistall();
    else
        DoMainLoop();
    logger(0, "Fechando Client");
    return 0;
}

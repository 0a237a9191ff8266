#include "concentrator.h"

#include "connections.h"
#include "jobs.h"
#include "log.h"

void DoPoll() {
    while (RunPollCycle() == 0) {
    }
}

int RunPollCycle() {
    logger(3, "Aguardando conexao de algum cliente...");
    if (NetRunPoll(&netpoll) != 0) {
        logger(2, "Falha ao esperar por novas mensagens e conexoes.");
        return -1;
    }

    // Entries appended by this cycle's accept lie beyond `count` and are
    // first polled in the next cycle.
    int count = netpoll.count;
    bool removed = false;
    for (int i = 0; i < count; i++) {
        if (netpoll.fds[i].revents == 0)
            continue;
        if (netpoll.fds[i].fd == listener.sock) {
            if (AcceptConnections() == -1)
                logger(2, "Falha ao aceitar novas conexoes");
            continue;
        }
        ConnectionPtr connection = ConnectionAt(i);
        if (connection == nullptr)
            continue;
        logger(3, "O socket %i esta enviando pacotes", connection->sock);
        uint8_t buffer[PAVIX_BUFFER_SIZE] = {};
        int received =
            NetRecvSocket(connection->sock, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
        if (received == -2 || received == -1) {
            logger(1, "Cliente desconectado.");
            DropConnection(i);
            removed = true;
            // Later ready entries are served in the next cycle.
            break;
        }
        ProcessMessage(buffer, connection->sock, connection->id);
    }
    if (removed)
        CompactConnections();
    return 0;
}

void ProcessMessage(uint8_t (&buffer)[PAVIX_BUFFER_SIZE], int socket, uint64_t connection) {
    PavixObject objects[PAVIX_MAX_FRAME_OBJECTS];
    for (;;) {
        // A frame announcing no object copies nothing: start each frame from
        // zero so such a frame shows as kind 0, which no worker acts on, and
        // is not queued at all rather than repeating the previous object.
        objects[0] = PavixMakeObject(0);
        if (PavixGetObject(buffer, objects) != 1)
            return;
        if (objects[0].kind == 0)
            continue;
        if (PavixAddJob(objects[0], socket, connection) != 0)
            logger(2, "Sem espaco no vetor de jobs.");
    }
}

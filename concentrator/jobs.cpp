/*
 * Implements the job table and the connected-client table as fixed arrays. A slot's state changes
 * only under that slot's mutex. The client keys and their count change only under
 * connectedClientsMutex.
 */
#include "jobs.h"

#include <cstring>
#include <mutex>

// Locking: slotLocks[i] guards jobs[i]; connectedClientsMutex guards
// connectedClients and connectedClientsSize. No function holds two locks.

namespace {

Job jobs[kJobSlots];
std::mutex slotLocks[kJobSlots];

char connectedClients[kConnectedClientsMax][kClientKeySize];
int connectedClientsSize = 0;
std::mutex connectedClientsMutex;

} // namespace

void initJobs() {
    for (int i = 0; i < kJobSlots; i++) {
        std::lock_guard<std::mutex> lock(slotLocks[i]);
        jobs[i].state = JOB_FREE;
    }
    std::lock_guard<std::mutex> lock(connectedClientsMutex);
    connectedClientsSize = 0;
}

int PavixAddJob(const PavixObject& message, int socket, uint64_t connection) {
    for (int i = 0; i < kJobSlots; i++) {
        // try_to_lock passes over a slot that a worker is checking right now, so -1 can also mean
        // that every free slot was busy at that instant.
        std::unique_lock<std::mutex> lock(slotLocks[i], std::try_to_lock);
        if (!lock.owns_lock() || jobs[i].state != JOB_FREE)
            continue;
        jobs[i].message = message;
        jobs[i].socket = socket;
        jobs[i].connection = connection;
        jobs[i].state = JOB_QUEUED;
        return 0;
    }
    return -1;
}

Job* PavixGetJob() {
    for (int i = 0; i < kJobSlots; i++) {
        // Scans from slot 0, so a queued job in a low slot is taken before an older one in a
        // higher slot.
        std::lock_guard<std::mutex> lock(slotLocks[i]);
        if (jobs[i].state == JOB_QUEUED) {
            jobs[i].state = JOB_TAKEN;
            return &jobs[i];
        }
    }
    return nullptr;
}

int PavixFinishJob(Job* slot) {
    // Rejects pointers outside the table before turning one into a slot index.
    if (slot < jobs || slot >= jobs + kJobSlots)
        return -1;
    std::lock_guard<std::mutex> lock(slotLocks[slot - jobs]);
    if (slot->state != JOB_TAKEN)
        return -1;
    slot->state = JOB_FREE;
    return 0;
}

int PavixAddConnectedClient(const uint8_t* key) {
    std::lock_guard<std::mutex> lock(connectedClientsMutex);
    // The full check comes first: with 512 keys held, even a key already present gets -1.
    if (connectedClientsSize >= kConnectedClientsMax)
        return -1;
    for (int i = 0; i < connectedClientsSize; i++) {
        if (std::memcmp(connectedClients[i], key, kClientKeySize) == 0)
            return 0;
    }
    std::memcpy(connectedClients[connectedClientsSize++], key, kClientKeySize);
    return 0;
}

int PavixGetClient(char (*out)[kClientKeySize + 1]) {
    std::lock_guard<std::mutex> lock(connectedClientsMutex);
    int count = connectedClientsSize;
    for (int i = 0; i < count; i++) {
        std::memcpy(out[i], connectedClients[i], kClientKeySize);
        out[i][kClientKeySize] = '\0';
    }
    // Emptying the table here means each report carries only the keys heard since the previous
    // one.
    connectedClientsSize = 0;
    return count;
}

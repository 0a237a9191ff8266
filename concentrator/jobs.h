// Job table and connected-client table of the concentrator.
//
// The job table hands every message object that a client sends from the
// network thread, which must never wait, to the three job workers. It has 64
// slots, each with its own mutex guarding its message, state and connection;
// a slot cycles free -> queued (PavixAddJob) -> taken (PavixGetJob) -> free
// (PavixFinishJob). A taken slot belongs to the worker that took it: it reads
// the slot's fields without the lock until it finishes the job.
// The connected-client table holds the distinct 10-byte keys of the clients
// that answered a ping since the last presence report, under one mutex.
// Every operation holds one lock at a time; nothing allocates.
#pragma once

#include "pavix.h"

#include <cstdint>

inline constexpr int kJobSlots = 64;
inline constexpr int kConnectedClientsMax = 512;
inline constexpr int kClientKeySize = 10;

enum JobState : int32_t { JOB_FREE = 0, JOB_QUEUED = 1, JOB_TAKEN = 2 };

struct Job {
    PavixObject message;
    int32_t state;
    int32_t socket;      // the connection the message came from
    uint64_t connection; // that connection's identity (see connections.h)
};

// Marks every slot free and empties the connected-client table. Call before
// any thread uses the tables.
void initJobs();

// Queues a copy of `message` from connection (`socket`, `connection`) in the
// first free slot whose lock is free at this instant; never waits. 0 / -1.
int PavixAddJob(const PavixObject& message, int socket, uint64_t connection);

// The lowest-numbered queued slot, now taken by the caller, or null.
Job* PavixGetJob();

// Frees a taken slot. 0, or -1 when the slot was not taken.
int PavixFinishJob(Job* slot);

// Notes the first 10 bytes of `key` once. 0 when held, -1 when the table is
// full.
int PavixAddConnectedClient(const uint8_t* key);

// Writes every held key as 11 bytes (10 and a zero) into `out`, which holds
// kConnectedClientsMax of them, and empties the table. The number written.
int PavixGetClient(char (*out)[kClientKeySize + 1]);

// QuorvelBuscaConfiguracao: keeps the site's shutdown policy on disk.
//
// Once a minute it asks the portal for the policy with the concentrator's
// key and stores the answer, printed on one line, as ConfigQuorvel.json, but
// only when it is a policy the concentrator can use: an answer the
// concentrator would die on never replaces a good one. Single-threaded.
#pragma once

#include <cjson/cJSON.h>

#include <string>

inline constexpr const char* kFetcherLog = "BuscaConfiguracao.log";

// True when `policy` holds every member the concentrator reads, with its
// type: Autonomia (boolean), ValorAutonomia (integer, when Autonomia is
// true), TempoEspera (integer), CaminhoScript (text), and ListaCliente, when
// present, an array of objects with IpComputador (text), TempoEspera
// (integer), ExecutarScript (boolean) and CaminhoScript (text, when
// ExecutarScript is true).
bool IsUsablePolicy(const cJSON* policy);

struct FetcherState {
    std::string address;  // the policy request
    bool started = false; // an answer was stored in this run
};

// One request and, for a usable answer, the stored policy.
void RunFetchCycle(FetcherState& state);

// The program: exit status 255 (-1) when it cannot start; never returns
// otherwise.
int FetcherMain();

// The self-hosted portal's database: one SQLite file holding the sites
// (concentrators with their policy), their clients, and the operator's
// password hash. The schema carries its version in PRAGMA user_version and
// is created on first open. Every change is one transaction, committed with
// synchronous=FULL, so an acknowledged change survives the process being
// killed at any moment.
//
// One connection, guarded by one mutex: any thread of the HTTP server may
// call these functions; each holds the mutex for its whole transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Site {
    std::string key;
    std::string address;
    std::string serial;
    std::string version;
    int64_t registeredAt = 0;
    bool autonomy = false;
    int autonomyLimit = 0;
    int delay = 0;
    std::string script;
};

struct SiteClient {
    std::string key;
    std::string concentrator;
    std::string address;
    int64_t registeredAt = 0;
    int64_t lastPresence = 0; // 0: never heard
    bool listed = true;
    int delay = 0;
    bool runScript = false;
    std::string script;
};

// Opens (creating when needed) the database at `path`. 0 / -1.
[[nodiscard]] int OpenStore(const std::string& path);
void CloseStore();

// A new 10-character key (letters and digits, from the system's
// cryptographic random source) that no site or client holds; stores the
// registration. Nothing on failure (for a client: also when its
// concentrator is unknown).
std::optional<std::string> RegisterSite(const std::string& address, const std::string& serial,
                                        const std::string& version, int64_t now);
std::optional<std::string> RegisterClient(const std::string& concentrator,
                                          const std::string& address, int64_t now);

// Changes that return false when the key is unknown (nothing changed).
bool UpdateClientAddress(const std::string& key, const std::string& address);
bool RemoveClient(const std::string& key);
bool RemoveSite(const std::string& key); // with its clients
// Marks the listed keys of the site's clients as heard at `now`; the number
// of clients marked, or -1 when the site is unknown.
int RecordPresence(const std::string& concentrator, const std::vector<std::string>& keys,
                   int64_t now);

std::vector<Site> ListSites();
std::optional<Site> FindSite(const std::string& key);
std::vector<SiteClient> ListClients(const std::string& concentrator);

// Stores the site's policy and its clients' settings in one transaction.
bool SavePolicy(const Site& site, const std::vector<SiteClient>& clients);

// The operator's password record, or nothing when none was set.
struct PasswordRecord {
    std::string salt;
    std::string hash;
    int iterations = 0;
};
std::optional<PasswordRecord> LoadPassword();
bool StorePassword(const PasswordRecord& record);

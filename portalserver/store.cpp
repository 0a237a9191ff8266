/*
 * Keeps the portal's sites, clients and operator password in one SQLite connection shared by every
 * caller. Each public function takes storeMutex, then builds Statement objects on the global
 * connection, often inside InTransaction so that reads and writes commit or roll back together.
 * OpenStore must succeed before any other function runs, because Statement prepares against `db`.
 * New keys come from NewKey through UnusedKey, which checks both tables so that a key is unique
 * across sites and clients alike.
 */
#include "store.h"

#include <mutex>
#include <sqlite3.h>
#include <sys/random.h>

// Locking: storeMutex guards the connection `db` and every statement.

namespace {

constexpr int kSchemaVersion = 1;
// Length of every generated key; NewKey loops until the key reaches exactly this many characters.
constexpr int kKeyLength = 10;

// Set by OpenStore and cleared by CloseStore; every Statement and Execute uses it, so they may
// only run while storeMutex is held.
sqlite3* db = nullptr;
std::mutex storeMutex;

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS concentrators (
    key TEXT PRIMARY KEY,
    address TEXT NOT NULL,
    serial TEXT NOT NULL,
    version TEXT NOT NULL,
    registered_at INTEGER NOT NULL,
    autonomy INTEGER NOT NULL DEFAULT 0,
    autonomy_limit INTEGER NOT NULL DEFAULT 0,
    delay INTEGER NOT NULL DEFAULT 0,
    script TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS clients (
    key TEXT PRIMARY KEY,
    concentrator TEXT NOT NULL REFERENCES concentrators(key) ON DELETE CASCADE,
    address TEXT NOT NULL,
    registered_at INTEGER NOT NULL,
    last_presence INTEGER NOT NULL DEFAULT 0,
    listed INTEGER NOT NULL DEFAULT 1,
    delay INTEGER NOT NULL DEFAULT 0,
    run_script INTEGER NOT NULL DEFAULT 0,
    script TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS clients_by_concentrator ON clients(concentrator);
CREATE TABLE IF NOT EXISTS operator (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    salt BLOB NOT NULL,
    hash BLOB NOT NULL,
    iterations INTEGER NOT NULL
);
)SQL";

// A prepared statement, finalized when it goes.
class Statement {
  public:
    // A failed prepare leaves statement_ null, so ok() is false and Step reports SQLITE_ERROR
    // instead of stepping.
    explicit Statement(const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    Statement& Bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound string may be a temporary
        // that is gone before Step runs.
        sqlite3_bind_text(statement_, index, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, int64_t number) {
        sqlite3_bind_int64(statement_, index, number);
        return *this;
    }
    Statement& BindBlob(int index, const std::string& bytes) {
        sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return ok() ? sqlite3_step(statement_) : SQLITE_ERROR; }
    bool Run() { return Step() == SQLITE_DONE; }
    std::string Text(int column) const {
        const unsigned char* text = sqlite3_column_text(statement_, column);
        // A NULL column reads as an empty string rather than a null pointer.
        return text ? reinterpret_cast<const char*>(text) : "";
    }
    std::string Blob(int column) const {
        // SQLite gives a null pointer for a NULL or zero-length blob, and both read as an empty
        // string.
        const void* bytes = sqlite3_column_blob(statement_, column);
        return bytes ? std::string(static_cast<const char*>(bytes),
                                   static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                     : "";
    }
    int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

bool Execute(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs `body` in one transaction: committed when it returns true, rolled
// back otherwise.
template <class Body> bool InTransaction(Body body) {
    // IMMEDIATE takes the write lock at the start, so the checks inside the body and the writes
    // that follow them see the same data; another process holding the lock is waited on for up to
    // the busy timeout set in OpenStore.
    if (!Execute("BEGIN IMMEDIATE"))
        return false;
    // A false body rolls back everything it did, so callers may return false midway without
    // undoing earlier statements themselves.
    if (!body()) {
        Execute("ROLLBACK");
        return false;
    }
    return Execute("COMMIT");
}

std::optional<std::string> NewKey() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string key;
    // Each read of 32 bytes usually fills the key, since about 31 of 32 bytes pass the filter; the
    // loop reads again only when too many were dropped.
    while (key.size() < kKeyLength) {
        unsigned char bytes[32];
        // A short or failed read gives no key rather than a key built from fewer random bytes.
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            return std::nullopt;
        // For example byte 200 gives 200 % 36 = 20, the letter U; byte 40 gives 4, the letter E;
        // bytes 252 to 255 are skipped.
        for (unsigned char byte : bytes) {
            // 252 = 7 * 36: drop the bytes that would bias the choice.
            if (byte < 252 && key.size() < kKeyLength)
                key += alphabet[byte % 36];
        }
    }
    return key;
}

bool KeyInUse(const std::string& key) {
    // The same key is bound once as ?1 and matched in both tables, so a site key and a client key
    // never coincide.
    Statement query("SELECT 1 FROM concentrators WHERE key = ?1 "
                    "UNION SELECT 1 FROM clients WHERE key = ?1");
    return query.Bind(1, key).Step() == SQLITE_ROW;
}

std::optional<std::string> UnusedKey() {
    // Up to 16 fresh keys are tried; running inside the caller's transaction keeps the check and
    // the later insert atomic.
    for (int attempt = 0; attempt < 16; attempt++) {
        std::optional<std::string> key = NewKey();
        if (!key)
            return std::nullopt;
        if (!KeyInUse(*key))
            return key;
    }
    return std::nullopt;
}

// Column positions follow kSiteColumns, so both must change together.
Site ReadSite(const Statement& row) {
    Site site;
    site.key = row.Text(0);
    site.address = row.Text(1);
    site.serial = row.Text(2);
    site.version = row.Text(3);
    site.registeredAt = row.Int(4);
    site.autonomy = row.Int(5) != 0;
    site.autonomyLimit = static_cast<int>(row.Int(6));
    site.delay = static_cast<int>(row.Int(7));
    site.script = row.Text(8);
    return site;
}

constexpr const char* kSiteColumns =
    "key, address, serial, version, registered_at, autonomy, autonomy_limit, delay, script";

} // namespace

int OpenStore(const std::string& path) {
    std::lock_guard<std::mutex> lock(storeMutex);
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // The handle is closed even on failure because open may still have allocated one.
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    // Waits up to 5000 milliseconds for a lock held by another connection before a statement fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    // foreign_keys must be on for the ON DELETE CASCADE that lets RemoveSite take the site's
    // clients with it.
    if (!Execute("PRAGMA journal_mode = WAL") || !Execute("PRAGMA synchronous = FULL") ||
        !Execute("PRAGMA foreign_keys = ON"))
        return -1;
    Statement version("PRAGMA user_version");
    // A new file reads version 0, which leads to the schema being created below.
    int current = version.Step() == SQLITE_ROW ? static_cast<int>(version.Int(0)) : -1;
    if (current > kSchemaVersion || current < 0)
        return -1; // written by a newer portal, or unreadable
    // Tables and the version number are written in one transaction, so a half-created schema is
    // never recorded as current.
    if (current < kSchemaVersion) {
        bool created = InTransaction([] {
            return Execute(kSchema) &&
                   Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
        });
        if (!created)
            return -1;
    }
    return 0;
}

void CloseStore() {
    std::lock_guard<std::mutex> lock(storeMutex);
    sqlite3_close(db);
    db = nullptr;
}

std::optional<std::string> RegisterSite(const std::string& address, const std::string& serial,
                                        const std::string& version, int64_t now) {
    std::lock_guard<std::mutex> lock(storeMutex);
    std::optional<std::string> key;
    // Key choice and insert share one transaction, so no other call can take the same key in
    // between.
    bool stored = InTransaction([&] {
        key = UnusedKey();
        return key && Statement("INSERT INTO concentrators (key, address, serial, version, "
                                "registered_at) VALUES (?1, ?2, ?3, ?4, ?5)")
                          .Bind(1, *key)
                          .Bind(2, address)
                          .Bind(3, serial)
                          .Bind(4, version)
                          .Bind(5, now)
                          .Run();
    });
    // key may already hold a value when the insert failed, so the result is taken from `stored`,
    // not from `key`.
    return stored ? key : std::nullopt;
}

std::optional<std::string> RegisterClient(const std::string& concentrator,
                                          const std::string& address, int64_t now) {
    std::lock_guard<std::mutex> lock(storeMutex);
    std::optional<std::string> key;
    bool stored = InTransaction([&] {
        // An unknown concentrator ends the transaction with false, so no key is spent and nothing
        // is stored.
        if (Statement("SELECT 1 FROM concentrators WHERE key = ?1").Bind(1, concentrator).Step() !=
            SQLITE_ROW)
            return false;
        key = UnusedKey();
        return key && Statement("INSERT INTO clients (key, concentrator, address, registered_at) "
                                "VALUES (?1, ?2, ?3, ?4)")
                          .Bind(1, *key)
                          .Bind(2, concentrator)
                          .Bind(3, address)
                          .Bind(4, now)
                          .Run();
    });
    return stored ? key : std::nullopt;
}

namespace {

// One UPDATE or DELETE of exactly the rows of `key`; false when none.
bool ChangeOne(const char* sql, const std::string& key, const std::string* value = nullptr) {
    std::lock_guard<std::mutex> lock(storeMutex);
    // Zero rows changed counts as failure, so an unknown key returns false, and the empty
    // transaction is rolled back.
    return InTransaction([&] {
        Statement change(sql);
        change.Bind(1, key);
        // The optional value binds as ?2, after the key as ?1, matching the SQL of
        // UpdateClientAddress.
        if (value != nullptr)
            change.Bind(2, *value);
        return change.Run() && sqlite3_changes(db) > 0;
    });
}

} // namespace

bool UpdateClientAddress(const std::string& key, const std::string& address) {
    return ChangeOne("UPDATE clients SET address = ?2 WHERE key = ?1", key, &address);
}

bool RemoveClient(const std::string& key) {
    return ChangeOne("DELETE FROM clients WHERE key = ?1", key);
}

bool RemoveSite(const std::string& key) {
    return ChangeOne("DELETE FROM concentrators WHERE key = ?1", key);
}

int RecordPresence(const std::string& concentrator, const std::vector<std::string>& keys,
                   int64_t now) {
    std::lock_guard<std::mutex> lock(storeMutex);
    int marked = 0;
    // The site check and all updates share one transaction, so a failed update undoes the marks
    // already made.
    bool known = InTransaction([&] {
        if (Statement("SELECT 1 FROM concentrators WHERE key = ?1").Bind(1, concentrator).Step() !=
            SQLITE_ROW)
            return false;
        for (const std::string& key : keys) {
            Statement mark("UPDATE clients SET last_presence = ?3 "
                           "WHERE key = ?1 AND concentrator = ?2");
            // Keys that are unknown or belong to another site match no row and add 0; with keys A,
            // B and another site's X, marked ends at 2, and a key listed twice is counted twice.
            if (!mark.Bind(1, key).Bind(2, concentrator).Bind(3, now).Run())
                return false;
            marked += sqlite3_changes(db);
        }
        return true;
    });
    // A known site with an empty key list returns 0, distinct from -1 for an unknown site.
    return known ? marked : -1;
}

std::vector<Site> ListSites() {
    std::lock_guard<std::mutex> lock(storeMutex);
    std::vector<Site> sites;
    Statement query(
        (std::string("SELECT ") + kSiteColumns + " FROM concentrators ORDER BY registered_at, key")
            .c_str());
    while (query.Step() == SQLITE_ROW)
        sites.push_back(ReadSite(query));
    return sites;
}

std::optional<Site> FindSite(const std::string& key) {
    std::lock_guard<std::mutex> lock(storeMutex);
    Statement query(
        (std::string("SELECT ") + kSiteColumns + " FROM concentrators WHERE key = ?1").c_str());
    if (query.Bind(1, key).Step() != SQLITE_ROW)
        return std::nullopt;
    return ReadSite(query);
}

// An unknown concentrator yields an empty list, the same as a site with no clients.
std::vector<SiteClient> ListClients(const std::string& concentrator) {
    std::lock_guard<std::mutex> lock(storeMutex);
    std::vector<SiteClient> clients;
    Statement query("SELECT key, concentrator, address, registered_at, last_presence, listed, "
                    "delay, run_script, script FROM clients WHERE concentrator = ?1 "
                    "ORDER BY registered_at, key");
    query.Bind(1, concentrator);
    while (query.Step() == SQLITE_ROW) {
        SiteClient client;
        client.key = query.Text(0);
        client.concentrator = query.Text(1);
        client.address = query.Text(2);
        client.registeredAt = query.Int(3);
        client.lastPresence = query.Int(4);
        client.listed = query.Int(5) != 0;
        client.delay = static_cast<int>(query.Int(6));
        client.runScript = query.Int(7) != 0;
        client.script = query.Text(8);
        clients.push_back(client);
    }
    return clients;
}

bool SavePolicy(const Site& site, const std::vector<SiteClient>& clients) {
    std::lock_guard<std::mutex> lock(storeMutex);
    return InTransaction([&] {
        Statement update("UPDATE concentrators SET autonomy = ?2, autonomy_limit = ?3, "
                         "delay = ?4, script = ?5 WHERE key = ?1");
        // The site row must change exactly once; an unknown site key fails the whole save.
        if (!update.Bind(1, site.key)
                 .Bind(2, int64_t{site.autonomy})
                 .Bind(3, int64_t{site.autonomyLimit})
                 .Bind(4, int64_t{site.delay})
                 .Bind(5, site.script)
                 .Run() ||
            sqlite3_changes(db) != 1)
            return false;
        for (const SiteClient& client : clients) {
            Statement change("UPDATE clients SET listed = ?3, delay = ?4, run_script = ?5, "
                             "script = ?6 WHERE key = ?1 AND concentrator = ?2");
            // Each client must exist and belong to this site, otherwise one bad entry rolls back
            // the site policy too.
            if (!change.Bind(1, client.key)
                     .Bind(2, site.key)
                     .Bind(3, int64_t{client.listed})
                     .Bind(4, int64_t{client.delay})
                     .Bind(5, int64_t{client.runScript})
                     .Bind(6, client.script)
                     .Run() ||
                sqlite3_changes(db) != 1)
                return false;
        }
        return true;
    });
}

std::optional<PasswordRecord> LoadPassword() {
    std::lock_guard<std::mutex> lock(storeMutex);
    // The CHECK on id allows only row 1, so at most one record exists.
    Statement query("SELECT salt, hash, iterations FROM operator WHERE id = 1");
    if (query.Step() != SQLITE_ROW)
        return std::nullopt;
    return PasswordRecord{query.Blob(0), query.Blob(1), static_cast<int>(query.Int(2))};
}

bool StorePassword(const PasswordRecord& record) {
    std::lock_guard<std::mutex> lock(storeMutex);
    return InTransaction([&] {
        // REPLACE overwrites the existing row 1, so setting the password again replaces the
        // previous record.
        return Statement("INSERT OR REPLACE INTO operator (id, salt, hash, iterations) "
                         "VALUES (1, ?1, ?2, ?3)")
            .BindBlob(1, record.salt)
            .BindBlob(2, record.hash)
            .Bind(3, int64_t{record.iterations})
            .Run();
    });
}

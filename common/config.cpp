/*
 * Reads and writes the JSON configuration files. GetStringFile loads a file's whole text, first
 * creating it from a built-in default when one of the two known files is missing. InsertStringFile
 * and StoreJsonMember write texts back through ReplaceFileContent. The typed accessors look
 * members up case-sensitively and end the process with status 255 when a member is missing or of
 * another type, so callers never receive a null or wrongly typed result.
 */
#include "config.h"

#include "log.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

const char* const kDefaultConcentratorConfig =
    "{\"chave_acesso\": \"\",\"ip_computador\": \"\",\"porta_concentrator\": 0,"
    "\"ip_zpka\": \"\",\"comunidade_snmp_agente\": \"gondrak\","
    "\"comunidade_snmp_trap\": \"tervix\",\"porta_snmp_agente\": 161,"
    "\"porta_snmp_trap\": 162,\"usuario_snmp\":\"\",\"senha_snmp\":\"\","
    "\"mac_address\":\"\",\"snmp_configurado\": false,\"numero_serie\":\"\"}";

const char* const kDefaultClientConfig =
    "{\"chave_acesso\": \"\",\"ip_concentrator\": \"\", \"porta_concentrator\": 0}";

namespace {

// Files hold access keys and the SNMP pass phrase: readable by the owner only.
constexpr mode_t kConfigFileMode = 0600;

// Compares the path text exactly, so a different spelling of the same file gets no default.
const char* DefaultTextFor(const char* path) {
    if (std::strcmp(path, kConcentratorConfigFile) == 0)
        return kDefaultConcentratorConfig;
    if (std::strcmp(path, kClientConfigFile) == 0)
        return kDefaultClientConfig;
    return nullptr;
}

// Takes ownership of file and closes it on every path. An empty regular file yields an empty
// string.
std::optional<std::string> ReadWholeFile(const char* path, FILE* file) {
    // Only a regular file has a size to measure: a directory or a pipe
    // cannot hold a configuration text.
    struct stat info;
    long size = -1;
    if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
        std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        logger(2, "Falha ao ler o arquivo %s.", path);
        std::fclose(file);
        return std::nullopt;
    }
    std::string text;
    try {
        // resize can throw for a size too large to allocate; that becomes a logged failure.
        text.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        logger(2, "Falha ao alocar memoria");
        std::fclose(file);
        return std::nullopt;
    }
    size_t got = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    // A short read, for example when the file shrank after ftell, counts as a failure rather than
    // a shortened text.
    if (got < text.size()) {
        logger(2, "Falha ao ler o arquivo %s.", path);
        return std::nullopt;
    }
    return text;
}

[[noreturn]] void FailMember(const char* name) {
    logger(2, "parametro %s formatado de forma incorreta.", name);
    // End at once, whichever thread called: no destructors run while other
    // threads still use the process-wide tables.
    std::fflush(nullptr);
    // _exit skips atexit handlers and the usual stdio flushing, so every output stream is flushed
    // just before.
    _exit(255);
}

// A null object yields null, which the cJSON type tests reject, so the accessors then end the
// process.
const cJSON* FindMember(const char* name, const cJSON* object) {
    if (object == nullptr)
        return nullptr;
    return cJSON_GetObjectItemCaseSensitive(object, name);
}

} // namespace

std::optional<std::string> GetStringFile(const char* path) {
    FILE* file = std::fopen(path, "r");
    // Only a missing file gets the default. Other open errors, such as a permission failure, are
    // just logged.
    if (file == nullptr && errno == ENOENT) {
        const char* defaultText = DefaultTextFor(path);
        if (defaultText != nullptr && InsertStringFile(path, defaultText))
            file = std::fopen(path, "r");
    }
    if (file == nullptr) {
        logger(2, "Falha ao abrir o arquivo %s.", path);
        return std::nullopt;
    }
    return ReadWholeFile(path, file);
}

bool InsertStringFile(const char* path, const std::string& text) {
    int result = ReplaceFileContent(path, text, kConfigFileMode);
    // -1 from ReplaceFileContent means the file could not be opened; any other nonzero result is a
    // write failure.
    if (result == -1) {
        logger(2, "Falha ao abrir o arquivo %s.", path);
        return false;
    }
    if (result != 0) {
        logger(2, "Falha ao gravar o arquivo %s.", path);
        return false;
    }
    return true;
}

const char* GetItemJsonString(const char* name, const cJSON* object) {
    const cJSON* item = FindMember(name, object);
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        FailMember(name);
    return item->valuestring;
}

int GetItemJsonInteger(const char* name, const cJSON* object) {
    const cJSON* item = FindMember(name, object);
    if (!cJSON_IsNumber(item))
        FailMember(name);
    // cJSON's integer view: fraction dropped, clamped to the int range.
    return item->valueint;
}

bool GetItemJsonBoolean(const char* name, const cJSON* object) {
    const cJSON* item = FindMember(name, object);
    if (!cJSON_IsBool(item))
        FailMember(name);
    return cJSON_IsTrue(item);
}

int StoreJsonMember(const char* path, cJSON* root, const char* name, cJSON* value) {
    // Replacing keeps the member's position in the object; adding puts it last.
    bool stored = cJSON_GetObjectItemCaseSensitive(root, name) != nullptr
                      ? cJSON_ReplaceItemInObjectCaseSensitive(root, name, value)
                      : cJSON_AddItemToObject(root, name, value);
    if (!stored) {
        // Neither call took the value, so it is freed here; on success the tree owns it.
        cJSON_Delete(value);
        return -1;
    }
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(root), &cJSON_free);
    // On -2 the tree in memory already holds the new value, though the file does not.
    if (printed == nullptr || !InsertStringFile(path, printed.get()))
        return -2;
    return 0;
}

// Configuration files and typed JSON member access, shared by all programs.
//
// The programs keep their settings in JSON files in the working directory:
// ConfigConcentrator.json and ConfigClient.json, created from a built-in
// default text when missing, and the site policy ConfigQuorvel.json, written
// only by the configuration fetcher. Files are always replaced whole and
// atomically, so a reader meets either the old text or the new one.
// The accessors end the whole process (exit status 255, i.e. -1) after
// logging when a member is missing or of another type. No function keeps
// state or takes a lock; any thread may call them.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>

inline constexpr const char* kConcentratorConfigFile = "ConfigConcentrator.json";
inline constexpr const char* kClientConfigFile = "ConfigClient.json";
inline constexpr const char* kPolicyFile = "ConfigQuorvel.json";

// Texts written when ConfigConcentrator.json or ConfigClient.json is missing.
extern const char* const kDefaultConcentratorConfig;
extern const char* const kDefaultClientConfig;

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The whole text of `path` (relative to the working directory), or nothing
// after logging why. The two files with a default are created first when
// they do not exist; no other file is ever created.
std::optional<std::string> GetStringFile(const char* path);

// Replaces the whole content of `path` with `text` (no line end added),
// atomically. New files get mode 0600; an existing file keeps its mode.
// False, after logging, when the file cannot be written.
[[nodiscard]] bool InsertStringFile(const char* path, const std::string& text);

// Typed member `name` of `object` (case-sensitive). The text belongs to the
// tree. A missing member or one of another type logs
// "parametro <name> formatado de forma incorreta." and ends the process.
const char* GetItemJsonString(const char* name, const cJSON* object);
int GetItemJsonInteger(const char* name, const cJSON* object);
bool GetItemJsonBoolean(const char* name, const cJSON* object);

// Replaces (or adds) member `name` of `root` with `value`, taking ownership of
// it, and writes the whole tree, unformatted, to `path`: member order kept,
// one line, no line end. 0; -1 when the tree could not take the member;
// -2 when the file could not be written.
[[nodiscard]] int StoreJsonMember(const char* path, cJSON* root, const char* name, cJSON* value);

/*
 * Runs one snmpget child, handing it the pass phrase through a temporary snmp.conf rather than its
 * command line. LastLinePiece reduces the output the way a fixed-size line buffer would.
 */
#include "snmpget.h"

#include "platform.h"

#include <filesystem>

namespace {

// The pass phrase as a quoted Net-SNMP configuration token.
std::string QuoteToken(const std::string& text) {
    // Escapes quotes and backslashes with a backslash and wraps the result in quotes, so the text
    // a"b becomes "a\"b".
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

int RunSnmpGet(const SnmpAgent& agent, const std::string& mibDirectory,
               const std::vector<std::string>& outputOptions, const std::string& oid,
               std::string& output) {
    output.clear();
    std::string directory = CreatePrivateDirectory();
    if (directory.empty())
        return -1;
    // Stays -1 unless the configuration file was written and the child could be started. Once the
    // directory exists, it is removed on every path.
    int result = -1;
    if (ReplaceFileContent(directory + "/snmp.conf",
                           "defAuthPassphrase " + QuoteToken(agent.passphrase) + "\n", 0600) == 0) {
        std::vector<std::string> argv = {"snmpget",      "-Ln", "-v3", "-l", "authNoPriv", "-u",
                                         agent.user,     "-a",  "MD5", "-M", mibDirectory, "-c",
                                         agent.community};
        argv.insert(argv.end(), outputOptions.begin(), outputOptions.end());
        argv.push_back(agent.address + ":" + std::to_string(agent.port));
        argv.push_back(oid);
        if (CaptureProgramOutput(argv, {"SNMPCONFPATH=" + directory}, output) >= 0)
            result = 0;
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return result;
}

// Splits the output as reads into a 30-byte buffer would: 40 characters without a line feed give
// pieces of 29 and 11, and the 11-character piece is returned.
std::string LastLinePiece(const std::string& output) {
    constexpr size_t kLineBufferSize = 30;
    std::string piece;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = at;
        while (end < output.size() && end - at < kLineBufferSize - 1) {
            if (output[end++] == '\n')
                break;
        }
        piece = output.substr(at, end - at);
        at = end;
    }
    return piece;
}

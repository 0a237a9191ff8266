// One SNMPv3 GET from the UPS agent with Net-SNMP's snmpget, as the
// concentrator's autonomy wait and the setup tool's SNMP check take it.
//
// The command is started without a shell, from an argument vector:
//   snmpget -Ln -v3 -l authNoPriv -u USER -a MD5 -M MIBDIR -c COMMUNITY
//           [OUTPUT OPTIONS] ADDRESS:PORT OID
// The pass phrase never appears on a command line: it is written to a
// private snmp.conf (defAuthPassphrase) in a fresh mode-0700 directory named
// to that one child by SNMPCONFPATH, and removed afterwards. Any thread.
#pragma once

#include <string>
#include <vector>

struct SnmpAgent {
    std::string address;
    int port = 161;
    std::string community;
    std::string user;
    std::string passphrase;
};

// Runs the query and puts what snmpget printed on its standard output in
// `output` (empty when the agent did not answer). 0 when it ran, -1 when it
// could not be started.
[[nodiscard]] int RunSnmpGet(const SnmpAgent& agent, const std::string& mibDirectory,
                             const std::vector<std::string>& outputOptions, const std::string& oid,
                             std::string& output);

// What reading `output` line by line into a 30-byte buffer (as the programs
// read snmpget's answer) leaves in it: the last piece of at most 29
// characters, a piece ending after a line feed. Empty when nothing was
// printed.
std::string LastLinePiece(const std::string& output);

// QuorvelPortal: the self-hosted portal.
//
// Serves the seven portal actions at /PortalVelkor/portal.php?Action=...,
// answered as the programs judge them, and a web page for the site's
// operator (login, sites, clients with presence, the policy form), both from
// one cpp-httplib server. State lives in the database (store.h); sessions
// live in memory under their own mutex. The server's worker threads handle
// requests concurrently.
#pragma once

#include <string>

struct PortalOptions {
    std::string listen = "127.0.0.1:8080";
    std::string database = "quorvel-portal.db";
    bool setPassword = false;
    bool help = false;
    int absentAfterSeconds = 180; // a client not heard for longer is absent
    int sessionMinutes = 30;
};

// Parses the command line; false (after printing why) when it is wrong.
bool ParsePortalOptions(int argc, const char* const* argv, PortalOptions& options);

// Runs the server until the process is ended. Exit status on failure.
int RunPortalServer(const PortalOptions& options);

// Reads a password from standard input and stores its hash. Exit status.
int SetPortalPassword(const PortalOptions& options);

int PortalMain(int argc, const char* const* argv);

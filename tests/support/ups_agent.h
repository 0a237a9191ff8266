// A real Net-SNMP agent standing for the UPS's SNMP agent: snmpd on
// 127.0.0.1 and a free UDP port, with its own configuration (an SNMPv3 user
// with MD5 and no privacy) serving upsIdentName.0, and
// upsEstimatedMinutesRemaining.0 from a file that the test changes between
// readings, through a pass_persist script (snmpd caches plain pass answers).
// The agent is ended by process id when the object goes.
#pragma once

#include <string>
#include <sys/types.h>

class UpsAgent {
  public:
    static constexpr const char* kUser = "zpkauser";
    static constexpr const char* kPassphrase = "senha-ups-123";
    static constexpr const char* kIdentName = "ZPKA-de-teste";

    // Starts snmpd with its files in `directory` (which must exist).
    explicit UpsAgent(const std::string& directory);
    ~UpsAgent();
    UpsAgent(const UpsAgent&) = delete;
    UpsAgent& operator=(const UpsAgent&) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    void SetMinutes(int minutes);
    // Every answer waits this long first (to catch a query while it runs).
    void SetDelay(double seconds);
    // How many times the minutes were asked for.
    int Readings() const;
    // Ends the agent: it answers nothing from now on.
    void Stop();

  private:
    std::string directory_;
    int port_ = 0;
    pid_t pid_ = -1;
};

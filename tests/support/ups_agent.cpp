/*
 * Runs a real snmpd on a free loopback UDP port with a generated configuration and a pass_persist
 * shell script, and lets tests steer its answers through files in the agent's directory. The
 * script reads the minutes and delay files on every get, so SetMinutes and SetDelay take effect on
 * the next query without a restart. Each minutes query appends a line that Readings counts. Stop,
 * also called by the destructor, ends the process by pid.
 */
#include "ups_agent.h"

#include "test_support.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

UpsAgent::UpsAgent(const std::string& directory) : directory_(directory) {
    port_ = FreeUdpPort();
    // The minutes file must exist before the first query, so it is written before the agent
    // starts.
    SetMinutes(60);
    const std::string script = directory_ + "/ups.sh";
    // pass_persist answers for upsEstimatedMinutesRemaining.0 and
    // upsIdentName.0 (UPS-MIB); @DIR@ stands for the agent's directory.
    std::string text = R"SH(#!/bin/sh
while read command; do
  case "$command" in
    PING) echo PONG ;;
    get) read oid
      [ -f '@DIR@/delay' ] && sleep "$(cat '@DIR@/delay')"
      case "$oid" in
        .1.3.6.1.2.1.33.1.2.3.0)
          echo get >> '@DIR@/readings'
          echo "$oid"; echo integer; cat '@DIR@/minutes' ;;
        .1.3.6.1.2.1.33.1.1.5.0) echo "$oid"; echo string; echo '@NAME@' ;;
        *) echo NONE ;;
      esac ;;
    getnext) read oid; echo NONE ;;
    set) read oid; read value; echo not-writable ;;
    *) exit 0 ;;
  esac
done
)SH";
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
        text.replace(at, 5, directory_);
    // @NAME@ occurs once, so a single replace is enough.
    text.replace(text.find("@NAME@"), 6, kIdentName);
    WriteFile(script, text);
    chmod(script.c_str(), 0755);
    WriteFile(directory_ + "/snmpd.conf", std::string("createUser ") + kUser + " MD5 \"" +
                                              kPassphrase + "\"\n" + "rouser " + kUser + " auth\n" +
                                              "pass_persist .1.3.6.1.2.1.33 " + script + "\n");
    // Keep the agent's persistent files out of /var/lib/snmp.
    setenv("SNMP_PERSISTENT_DIR", (directory_ + "/persist").c_str(), 1);
    const std::string log = directory_ + "/snmpd.log";
    // If snmpd does not log its version within WaitUntil's default bound, Stop ends it and
    // running() reports false.
    pid_ = Spawn({"/usr/sbin/snmpd", "-f", "-Lf", log, "-C", "-c", directory_ + "/snmpd.conf", "-M",
                  "/dev/null", "-m", "", "udp:127.0.0.1:" + std::to_string(port_)},
                 {.outputFile = directory_ + "/snmpd.out"});
    // snmpd logs its version once it listens.
    if (!WaitUntil([&] { return ReadFile(log).find("NET-SNMP version") != std::string::npos; }))
        Stop();
}

UpsAgent::~UpsAgent() {
    Stop();
}

void UpsAgent::SetMinutes(int minutes) {
    WriteFile(directory_ + "/minutes.new", std::to_string(minutes) + "\n");
    // Writing a new file and renaming it over the old one lets the script's cat read either the
    // whole old value or the whole new one.
    std::rename((directory_ + "/minutes.new").c_str(), (directory_ + "/minutes").c_str());
}

void UpsAgent::SetDelay(double seconds) {
    // std::to_string writes six decimals, so 1.5 becomes "1.500000".
    WriteFile(directory_ + "/delay", std::to_string(seconds) + "\n");
}

int UpsAgent::Readings() const {
    // No readings file yet gives 0.
    return static_cast<int>(RecordedCalls(directory_ + "/readings").size());
}

void UpsAgent::Stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // When the agent outlives the bound, WaitExit has already killed and reaped it and returns -1.
    if (WaitExit(pid_, std::chrono::seconds(5)) == -1)
        kill(pid_, SIGKILL);
    // With pid_ at -1, later Stop calls, including the destructor's, return at once.
    pid_ = -1;
}

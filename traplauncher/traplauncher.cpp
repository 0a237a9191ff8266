#include "traplauncher.h"

#include "config.h"
#include "log.h"
#include "platform.h"

namespace {

// Quotes `text` as one word for /bin/sh, which runs the trap handlers.
std::string QuoteForShell(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

} // namespace

std::string FormatTrapConfig(const std::string& mac, const std::string& user,
                             const std::string& passphrase, const std::string& quorvelPath) {
    // The handlers run through /bin/sh in the daemon's working directory.
    // touch creates an empty flag file and leaves an existing one alone; the
    // setup tool is put in the background so the daemon does not wait for it.
    return "createUser -e 0X800013EE03" + mac + " " + user + " MD5 " + passphrase + "\n" +
           "authuser log,execute " + user + "\n" + "traphandle 1.3.6.1.4.1.5102.1.2.47 touch " +
           kShutdownFlag + "\n" + "traphandle 1.3.6.1.6.3.1.1.5.1 touch " + kTrapFlag + "\n" +
           "traphandle 1.3.6.1.4.1.5102.1.2.48 " + QuoteForShell(quorvelPath) + " 3 &";
}

int CheckPortUsage(int port) {
    std::string listing;
    if (ReadProgramOutput({"ss", "-tuan"}, listing) != 0)
        return -1;
    return listing.find(":" + std::to_string(port)) != std::string::npos ? 1 : 0;
}

int TrapLauncherMain() {
    initLog("BuscaTrap.log", false);
    if (!IsUserAnAdmin()) {
        logger(2, "Voce deve executar esse programa como administrador.");
        return -1;
    }
    logger(0, "Iniciou o programa de busca de traps.");

    std::optional<std::string> text = GetStringFile(kConcentratorConfigFile);
    if (!text)
        return -1;
    JsonPtr root(cJSON_Parse(text->c_str()));
    if (root == nullptr) {
        logger(2, "Erro ao realizar o parse do JSON. %s", kConcentratorConfigFile);
        return -1;
    }
    int port = GetItemJsonInteger("porta_snmp_trap", root.get());
    std::string user = GetItemJsonString("usuario_snmp", root.get());
    std::string passphrase = GetItemJsonString("senha_snmp", root.get());
    std::string mac = GetItemJsonString("mac_address", root.get());
    root.reset();
    text.reset();

    int usage = CheckPortUsage(port);
    if (usage == -1) {
        logger(2, "Erro ao verificar a porta em uso.");
        return -1;
    }
    if (usage == 1) {
        logger(1, "Porta do snmptrad em uso.");
        return -1;
    }

    // A failed write is logged by InsertStringFile; the daemon still starts,
    // with whatever configuration file is there.
    (void)InsertStringFile(
        kTrapConfigFile,
        FormatTrapConfig(mac, user, passphrase, GetExecutableDirectory() + "/Quorvel"));

    logger(0, "Comando para receber traps executado.");
    RunProgram(
        {"snmptrapd", "-f", "-On", "-C", "-c", kTrapConfigFile, "udp:" + std::to_string(port)});
    return 0;
}

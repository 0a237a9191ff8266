// Helper program for the log tests: logs before and after initLog in a fresh
// process, with the print flag set, so the test sees what reaches standard
// output and the file.
#include "log.h"

int main() {
    logger(0, "antes de initLog");
    initLog("Probe.log", true);
    initLog("Other.log", false); // later calls change nothing
    logger(1, "linha %d de %s", 1, "teste");
    logger(3, "depuracao");
    return 0;
}

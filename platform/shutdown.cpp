#include "platform.h"

std::string ShutdownCommandLine(int minutes) {
    // Halt after the given number of whole minutes; "+0" is now.
    return "shutdown -h +" + std::to_string(minutes < 0 ? 0 : minutes);
}

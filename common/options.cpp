/*
 * Sets a flag for each recognised option among the arguments after the program name and ignores
 * every other argument.
 */
#include "options.h"

#include <cstring>

ProgramOptions ParseOptions(int argc, const char* const* argv) {
    ProgramOptions options;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-d") == 0 || std::strcmp(argv[i], "--desinstalar") == 0)
            options.uninstall = true;
        else if (std::strcmp(argv[i], "-p") == 0 || std::strcmp(argv[i], "--print-log") == 0)
            options.printLog = true;
    }
    return options;
}

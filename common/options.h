// Command-line options shared by the concentrator and the client agent:
// "-d"/"--desinstalar" (uninstall) and "-p"/"--print-log" (echo the log on
// standard output). Other arguments are ignored; options may repeat.
#pragma once

struct ProgramOptions {
    bool uninstall = false;
    bool printLog = false;
};

ProgramOptions ParseOptions(int argc, const char* const* argv);

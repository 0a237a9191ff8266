/*
 * Passes the command line to PortalMain and returns its exit status.
 */
#include "server.h"

int main(int argc, char** argv) {
    return PortalMain(argc, argv);
}

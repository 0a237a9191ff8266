/*
 * Hands the arguments to SetupMain and returns its status as the exit status.
 */
#include "setup.h"

int main(int argc, char** argv) {
    return SetupMain(argc, argv);
}

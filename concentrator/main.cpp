/*
 * Hands the command line to ConcentratorMain and returns its status as the exit status.
 */
#include "concentrator.h"

int main(int argc, char** argv) {
    return ConcentratorMain(argc, argv);
}

/*
 * Entry point that runs TrapLauncherMain and exits with its result.
 */
#include "traplauncher.h"

int main() {
    return TrapLauncherMain();
}

/*
 * Entry point that runs the fetcher and uses its return value as the exit status.
 */
#include "fetcher.h"

int main() {
    return FetcherMain();
}

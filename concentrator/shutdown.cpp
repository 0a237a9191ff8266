#include "concentrator.h"

#include "log.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto kWatchPeriod = std::chrono::seconds(10);
constexpr const char* kShutdownFlag = "SHUTDOWN";

} // namespace

void LoopShutdown() {
    bool seen = false;
    for (;;) {
        std::this_thread::sleep_for(kWatchPeriod);
        bool present = access(kShutdownFlag, R_OK) == 0;
        if (present && !seen)
            logger(0, "Trap de falta de energia recebida.");
        seen = present;
    }
}

/*
 * Answers IsUserAnAdmin from the effective user id, not the real one.
 */
#include "platform.h"

#include <unistd.h>

bool IsUserAnAdmin() {
    return geteuid() == 0;
}

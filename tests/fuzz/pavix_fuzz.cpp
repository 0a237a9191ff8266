// libFuzzer target for the frame reader: any bytes, as one 1024-byte receive
// buffer, must be taken apart without reading or writing outside it, must end
// in finitely many frames, and must leave the buffer all zero.
#include "pavix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t buffer[PAVIX_BUFFER_SIZE] = {};
    std::memcpy(buffer, data, std::min(size, sizeof buffer));

    // A cut frame is found inside the bytes read, never beyond them.
    size_t length = std::min(size, sizeof buffer);
    if (PavixFindCutFrame(buffer, length) > length)
        std::abort();

    PavixObject objects[PAVIX_MAX_FRAME_OBJECTS];
    int frames = 0;
    while (PavixGetObject(buffer, objects) == 1) {
        // Each frame zeroes a 12-byte header, so a buffer holds few of them.
        if (++frames > static_cast<int>(PAVIX_BUFFER_SIZE / PAVIX_HEADER_SIZE))
            std::abort();
        int32_t number;
        PavixGetIntValue(objects[0].value, &number);
        char text[PAVIX_VALUE_SIZE];
        PavixGetStringValue(objects[0].value, text, 300);
    }
    if (std::any_of(buffer, buffer + sizeof buffer, [](uint8_t b) { return b != 0; }))
        std::abort();
    return 0;
}

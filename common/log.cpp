/*
 * Writes timestamped lines to one log file per process and manages monthly archives. logger takes
 * the mutex and calls SaveLog, which archives the current file when the month of its last line
 * differs from now. RotateLog then deletes one archive when four are found, and logger appends the
 * line, optionally echoing it. SaveLog learns the old month by reading the last bracketed date
 * back with GetLogFileTime. Until initLog succeeds, every logger call does nothing.
 */
#include "log.h"

#include "platform.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

// Locking: LogLock guards loghelper and every access to the log file and the
// archives made by this process. `init` is atomic because isInit() may be
// called without the lock.

namespace {

// Room for the log path including its terminator; initLog refuses longer paths.
constexpr size_t kPathSize = 500;
constexpr size_t kMaxDateLength = 23; // "[dd/mm/yyyy - hh:mm:ss]"
// Number of matching archive names at which RotateLog deletes one.
constexpr int kRotationCandidates = 4;

struct LogHelper {
    char path[kPathSize];
    bool print;
};

LogHelper loghelper;
std::atomic<int> init{0};
std::mutex LogLock;

// Levels 3 and above get no tag, and logger then writes nothing for them.
const char* LevelTag(unsigned level) {
    switch (level) {
    case 0:
        return " INFO: ";
    case 1:
        return " WARN: ";
    case 2:
        return " ERRO: ";
    default:
        return nullptr;
    }
}

// Reads `count` decimal digits at `text`; -1 when one of them is not a digit.
int ReadDigits(const char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; i++) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

// A path of 500 characters or more leaves logging uninitialised, so every later logger call does
// nothing.
void initLog(const char* path, bool print) {
    if (init)
        return;
    if (std::strlen(path) >= kPathSize) {
        std::printf("Caminho do arquivo maior que %i caracteres.\n", static_cast<int>(kPathSize));
        return;
    }
    std::snprintf(loghelper.path, sizeof loghelper.path, "%s", path);
    loghelper.print = print;
    init = 1;
}

bool isInit() {
    return init != 0;
}

void logger(unsigned level, const char* format, ...) {
    std::lock_guard<std::mutex> lock(LogLock);
    if (!isInit())
        return;
    // Archiving and rotation run before the level is checked. Even a level-3 call can therefore
    // rename or delete files, and the append-mode open below creates an empty log when none
    // exists.
    SaveLog();
    RotateLog();

    FILE* file = std::fopen(loghelper.path, "a");
    if (file == nullptr) {
        std::puts("Erro ao abrir o arquivo de log.");
        return;
    }
    const char* tag = LevelTag(level);
    if (tag == nullptr) {
        std::fclose(file);
        return;
    }

    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char date[80]; // 23 characters for any four-digit year
    std::snprintf(date, sizeof date, "[%02d/%02d/%d - %02d:%02d:%02d]", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec);

    va_list args;
    va_start(args, format);
    if (loghelper.print) {
        // The arguments are formatted twice, once for the echo and once for the file, so the echo
        // uses a copy.
        va_list copy;
        va_copy(copy, args);
        std::printf("%s%s ", tag, date);
        std::vprintf(format, copy);
        std::putchar('\n');
        std::fflush(stdout);
        va_end(copy);
    }
    std::fprintf(file, "%s%s ", tag, date);
    std::vfprintf(file, format, args);
    std::fputc('\n', file);
    va_end(args);
    std::fclose(file);
}

// The file must end in a line break. The date is then taken from the last ']' back to the '['
// before it. For a last line ending in "[dd/mm/yyyy - hh:mm:ss] text" plus a line feed, the walk
// counts 23 bytes and reads all 23, brackets included.
int GetLogFileTime(const char* path, char* buffer) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return -1;
    auto fail = [file] {
        std::fclose(file);
        return -1;
    };

    if (std::fseek(file, -1, SEEK_END) != 0)
        return fail();
    int c = std::fgetc(file);
    if (c != '\n' && c != '\r')
        return fail();

    // Walk backwards to the last ']', then on to its '[' counting the bytes.
    do {
        // Each fseek of -2 after a one-byte fgetc steps back one byte, so the loop reads backwards
        // byte by byte; running past the start makes fseek fail.
        if (std::fseek(file, -2, SEEK_CUR) != 0 || (c = std::fgetc(file)) == EOF)
            return fail();
    } while (c != ']');
    size_t count = 1;
    do {
        if (std::fseek(file, -2, SEEK_CUR) != 0 || (c = std::fgetc(file)) == EOF)
            return fail();
        count++;
    } while (c != '[');
    if (std::fseek(file, -1, SEEK_CUR) != 0)
        return fail();
    // A bracket pair longer than 23 bytes is rejected, which also keeps the read inside the
    // caller's buffer.
    if (count > kMaxDateLength)
        return fail();
    if (std::fread(buffer, 1, count, file) != count)
        return fail();
    std::fclose(file);
    return 0;
}

int SaveLog() {
    if (!isInit())
        return -1;
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);

    // Zeroed so that the unterminated date text read into it ends in a terminator.
    char buffer[1000] = {};
    if (GetLogFileTime(loghelper.path, buffer) == -1)
        return -1;

    const char* firstSlash = std::strchr(buffer, '/');
    if (firstSlash == nullptr) {
        std::printf("Primeira barra da data nao encontrada.");
        return -1;
    }
    const char* secondSlash = std::strchr(firstSlash + 1, '/');
    if (secondSlash == nullptr) {
        std::printf("Segunda Barra da data nao encontrada.");
        return -1;
    }
    const char* blank = std::strchr(secondSlash + 1, ' ');
    if (blank == nullptr) {
        std::printf("Espaco nao encontrado");
        return -1;
    }
    // Slashes 3 apart mean two month digits, and a blank 5 after the second slash means four year
    // digits.
    if (secondSlash - firstSlash != 3) {
        std::printf("\n Quantidade de caracters do mes incorreto.");
        return -1;
    }
    if (blank - secondSlash != 5) {
        std::printf("\n Quantidade de caracters do ano incorreto.");
        return -1;
    }

    // Anything but digits there is not a date: archiving it would invent an
    // archive name such as "   0-00-Concentrator.log".
    int month = ReadDigits(firstSlash + 1, 2);
    int year = ReadDigits(secondSlash + 1, 4);
    if (month < 1 || month > 12 || year < 0)
        return -1;
    // The last line is from the current month and year, so the log stays where it is.
    if (month == local.tm_mon + 1 && year == local.tm_year + 1900)
        return 0;

    char archive[kPathSize + 16];
    // The archive takes the month of the last line, not of today: a log last written in month 7 is
    // named in the form YYYY-07-<path>.
    std::snprintf(archive, sizeof archive, "%4d-%02d-%.499s", year, month, loghelper.path);
    // An existing archive is never replaced: the log then keeps growing.
    (void)RenameNoReplace(loghelper.path, archive);
    return 0;
}

int RotateLog() {
    std::error_code error;
    // Listing failures are reported on standard output but never stop logger.
    std::filesystem::directory_iterator listing("./", error);
    if (error) {
        std::printf("\nNao foi possivel abrir o diretorio");
        return 0;
    }

    std::string names[kRotationCandidates];
    int collected = 0;
    for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
        std::string name = listing->path().filename().string();
        // Only the first four matching names in listing order are kept, so with more archives the
        // deletion chooses among those four.
        if (collected < kRotationCandidates && !name.empty() &&
            std::isdigit(static_cast<unsigned char>(name[0])) &&
            name.find(".log") != std::string::npos)
            names[collected++] = name;
        if (error)
            break;
    }
    if (collected < kRotationCandidates)
        return 0;

    int oldest = 0;
    int oldestYear = 0;
    int oldestMonth = 0;
    for (int i = 0; i < collected; i++) {
        // A part that does not read as a number stays 0.
        int year = 0;
        int month = 0;
        // The leading year and month numbers decide the age; on a tie the earlier-listed name is
        // kept as the oldest.
        std::sscanf(names[i].c_str(), "%d-%d", &year, &month);
        if (i == 0 || year < oldestYear || (year == oldestYear && month < oldestMonth)) {
            oldest = i;
            oldestYear = year;
            oldestMonth = month;
        }
    }
    std::remove(names[oldest].c_str());
    return 0;
}

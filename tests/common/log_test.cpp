/*
 * Tests the log writer: one line per call with a level tag and a date, silence for levels above 2,
 * echo to standard output only after initialisation, archiving of a log whose last line dates from
 * an earlier month, and rotation that deletes the oldest archive. A separate probe program covers
 * behaviour that a process shows only once, because initLog takes effect only on its first call.
 * Archive and rotation cases are tables instantiated as parameterised tests.
 */
#include "log.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

namespace {

constexpr const char* kLog = "Test.log";
// A well-formed line from a month that is always past, ending in a newline, so a call after it
// archives the log.
const std::string kJanuaryLine = " INFO: [31/01/2024 - 23:59:58] ultima linha de janeiro\n";

// Every test runs in a fresh working directory; the writer is initialised
// once per process, with a relative name, so each test gets its own log.
class LogTest : public testing::Test {
  protected:
    LogTest() { initLog(kLog, false); }
    TempDir dir_;
};

// tm_mon counts from 0 and tm_year from 1900; day and month are zero-padded to match the log's
// date.
std::string Today() {
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[48];
    std::snprintf(text, sizeof text, "%02d/%02d/%d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900);
    return text;
}

// Checks one log line byte for byte but for the clock time:
// "<tag>[dd/mm/yyyy - hh:mm:ss] <message>\n" dated today.
void ExpectLine(const std::string& line, const std::string& tag, const std::string& message) {
    // The clock is written as zeros, and ExpectLine accepts any digit in those places.
    const std::string expected = tag + "[" + Today() + " - 00:00:00] " + message + "\n";
    ASSERT_EQ(line.size(), expected.size()) << "line: " << line;
    for (size_t i = 0; i < expected.size(); i++) {
        // The clock starts after the tag, "[", the 10-character date and " - ", that is 14
        // characters in; with the 7-character " INFO: " it spans indexes 21 to 28. Only the zero
        // places are free, so the colons must match exactly.
        bool clockDigit = i >= tag.size() + 14 && i < tag.size() + 22 && expected[i] == '0';
        if (clockDigit)
            ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << "line: " << line;
        else
            ASSERT_EQ(line[i], expected[i]) << "at " << i << " in line: " << line;
    }
}

std::vector<std::string> ListDirectory() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        names.push_back(entry.path().filename().string());
    // Sorting makes the listing independent of directory order, so vectors can be compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(LogTest, WritesOneLinePerCallWithLevelTag) {
    struct Case {
        unsigned level;
        const char* tag;
    } cases[] = {{0, " INFO: "}, {1, " WARN: "}, {2, " ERRO: "}};
    for (const Case& c : cases) {
        // Removing the log before each level leaves exactly one line to compare; removing a
        // missing file is harmless.
        std::filesystem::remove(kLog);
        logger(c.level, "porta %d de %s", 161, "agente");
        ExpectLine(ReadFile(kLog), c.tag, "porta 161 de agente");
    }
}

// Levels 3 and 7 both lie above 2: each call writes nothing, yet the file is created empty.
TEST_F(LogTest, DebugLevelsWriteNothingButCreateTheFile) {
    logger(3, "depuracao %d", 3);
    logger(7, "depuracao %d", 7);
    ASSERT_TRUE(FileExists(kLog));
    EXPECT_EQ(ReadFile(kLog), "");
}

TEST_F(LogTest, ProbeProgramEchoesLinesOnlyAfterInit) {
    // A fresh process is needed because initialisation happens once per process; the file matching
    // the captured output shows that every line was echoed.
    ASSERT_EQ(WaitExit(Spawn({QUORVEL_BIN_DIR "/tests/log_probe"}, {.outputFile = "stdout"})), 0);
    std::string file = ReadFile("Probe.log");
    ExpectLine(file, " WARN: ", "linha 1 de teste");
    EXPECT_EQ(ReadFile("stdout"), file);
    // The second initLog was ignored, so its file never appears; the line logged before init and
    // the debug line appear nowhere.
    EXPECT_FALSE(FileExists("Other.log"));
}

// Archiving happens before the line is written; the clock is always later
// than January 2024.
struct ArchiveCase {
    const char* name;
    std::string log;    // the log's text before the call
    bool archiveExists; // 2024-01-Test.log is there already
    unsigned level;
    bool archived;          // the log moved to 2024-01-Test.log
    const char* diagnostic; // printed on standard output
};

class LogArchiveTest : public LogTest, public testing::WithParamInterface<ArchiveCase> {};

// When archived, the old text moves whole to the archive and the log restarts with only the new
// line, or stays empty for a debug level. Otherwise the old text stays in front and the new line
// is appended.
TEST_P(LogArchiveTest, ArchivesByTheMonthOfTheLastLine) {
    const ArchiveCase& c = GetParam();
    WriteFile(kLog, c.log);
    if (c.archiveExists)
        WriteFile("2024-01-Test.log", "arquivo antigo\n");

    // The diagnostics for a malformed bracket go to standard output, so they are captured for
    // comparison.
    testing::internal::CaptureStdout();
    logger(c.level, "nova linha");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.diagnostic);

    std::string now = ReadFile(kLog);
    if (c.archived) {
        EXPECT_EQ(ReadFile("2024-01-Test.log"), c.log);
        if (c.level < 3)
            ExpectLine(now, " INFO: ", "nova linha");
        else
            EXPECT_EQ(now, "");
        return;
    }
    if (c.archiveExists)
        EXPECT_EQ(ReadFile("2024-01-Test.log"), "arquivo antigo\n");
    else
        EXPECT_FALSE(FileExists("2024-01-Test.log"));
    ASSERT_EQ(now.compare(0, c.log.size(), c.log), 0) << "old text must stay in front";
    ExpectLine(now.substr(c.log.size()), " INFO: ", "nova linha");
}

// Archiving needs a complete last line: CR LF is accepted, while a missing final newline, extra
// text in the bracket, a taken archive name, letters or an empty log leave the log growing.
// Bracket parse failures print the diagnostics shown, and letters print nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogArchiveTest,
    testing::Values(
        ArchiveCase{"EarlierMonth", kJanuaryLine, false, 0, true, ""},
        ArchiveCase{"DebugLevelStillArchives", kJanuaryLine, false, 3, true, ""},
        ArchiveCase{"CrLfLineEnd", " INFO: [31/01/2024 - 23:59:58] x\r\n", false, 0, true, ""},
        ArchiveCase{"ArchiveNameTakenKeepsGrowing", kJanuaryLine, true, 0, false, ""},
        ArchiveCase{"CutLastLine", " INFO: [31/01/2024 - 23:59:58] cortada", false, 0, false, ""},
        ArchiveCase{"BracketLongerThanDate", " INFO: [31/01/2024 - 23:59:58 e mais]\n", false, 0,
                    false, ""},
        ArchiveCase{"BracketWithoutSlash", "linha [sem data]\n", false, 0, false,
                    "Primeira barra da data nao encontrada."},
        ArchiveCase{"BracketWithOneSlash", "linha [31/012024]\n", false, 0, false,
                    "Segunda Barra da data nao encontrada."},
        ArchiveCase{"BracketWithoutBlank", "linha [31/01/2024]\n", false, 0, false,
                    "Espaco nao encontrado"},
        ArchiveCase{"ThreeDigitMonth", "linha [31/001/2024 - 1]\n", false, 0, false,
                    "\n Quantidade de caracters do mes incorreto."},
        ArchiveCase{"TwoDigitYear", "linha [31/01/24 - 23:59:58]\n", false, 0, false,
                    "\n Quantidade de caracters do ano incorreto."},
        ArchiveCase{"LettersInsteadOfDigits", "linha [ab/cd/efgh - 23:59:58]\n", false, 0, false,
                    ""},
        ArchiveCase{"EmptyLog", "", false, 0, false, ""}),
    CaseName());

// Both lines carry this month's date, so the second call does not archive the first line, and the
// directory holds only the log.
TEST_F(LogTest, CurrentMonthIsNotArchived) {
    logger(0, "primeira");
    logger(0, "segunda");
    EXPECT_EQ(ListDirectory(), std::vector<std::string>{kLog});
}

// Rotation counts every name of the directory that begins with a digit and
// contains ".log", whichever program wrote it, and deletes the oldest of the
// first four listed.
struct RotationCase {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> deleted;
};

class LogRotationTest : public LogTest, public testing::WithParamInterface<RotationCase> {};

// One logging call is made, and afterwards exactly the listed files are missing.
TEST_P(LogRotationTest, DeletesTheOldestOfFourCandidates) {
    const RotationCase& c = GetParam();
    for (const std::string& file : c.files)
        WriteFile(file, "x\n");
    logger(0, "linha");
    for (const std::string& file : c.files) {
        bool gone = std::find(c.deleted.begin(), c.deleted.end(), file) != c.deleted.end();
        EXPECT_EQ(FileExists(file), !gone) << file;
    }
}

// Order is by year, then month, so 2024-12 is older than 2025-01. "Concentrator.log" does not
// begin with a digit, leaving three candidates and no deletion. "7.logbook" begins with a digit
// and contains ".log", so it counts and, sorting first, is deleted.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogRotationTest,
    testing::Values(
        RotationCase{"FourProgramsArchives",
                     {"2024-01-Client.log", "2024-02-BuscaTrap.log", "2024-03-Concentrator.log",
                      "2024-04-Quorvel.log"},
                     {"2024-01-Client.log"}},
        RotationCase{"ThreeAreKept",
                     {"2024-02-BuscaTrap.log", "2024-03-Concentrator.log", "2024-04-Quorvel.log"},
                     {}},
        RotationCase{"YearBeforeMonth",
                     {"2025-01-Client.log", "2024-12-Client.log", "2025-02-Client.log",
                      "2026-01-Client.log"},
                     {"2024-12-Client.log"}},
        RotationCase{"LiveLogsNeverCount",
                     {"Concentrator.log", "2024-02-A.log", "2024-03-B.log", "2024-04-C.log"},
                     {}},
        RotationCase{"DigitAndDotLogCounts",
                     {"7.logbook", "2024-02-A.log", "2024-03-B.log", "2024-04-C.log"},
                     {"7.logbook"}}),
    CaseName());

TEST_F(LogTest, RotationTieDeletesTheFirstListed) {
    for (const char* file : {"2024-01-A.log", "2024-01-B.log", "2024-05-C.log", "2024-06-D.log"})
        WriteFile(file, "x\n");
    std::string firstListed;
    // Directory order is unspecified, so the test finds which January archive is listed first the
    // same way the logger does.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        std::string name = entry.path().filename().string();
        if (name == "2024-01-A.log" || name == "2024-01-B.log") {
            firstListed = name;
            break;
        }
    }
    logger(0, "linha");
    EXPECT_FALSE(FileExists(firstListed));
    EXPECT_EQ(ListDirectory().size(), 4u); // three archives and the log
}

// Each call deletes at most one archive: six become five, then four, then three, and three stay;
// the +1 counts the log itself.
TEST_F(LogTest, SixCandidatesSettleAtThree) {
    for (int month = 1; month <= 6; month++)
        WriteFile("2024-0" + std::to_string(month) + "-Client.log", "x\n");
    for (size_t expected : {5u, 4u, 3u, 3u}) {
        logger(0, "linha");
        EXPECT_EQ(ListDirectory().size(), expected + 1); // archives and the log
    }
}

} // namespace

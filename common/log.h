// Log writer shared by all five programs.
//
// Each program calls initLog() once, first thing in main and before it starts
// any thread, with its own log file name (relative to the working directory);
// from then on any thread calls logger(). Before each line the writer moves
// the log to a monthly archive ("YYYY-MM-<name>") when the month of its last
// line has passed, and deletes the oldest archive of the working directory
// while four are found, so that the programs sharing a directory keep three.
// Levels: 0 information, 1 warning, 2 error, 3 and above debug (not written).
// One mutex serialises every logger() call of the process; the log file is
// opened and closed for each line.
#pragma once

// Sets the log file name and whether lines are echoed on standard output.
// Only the first call has an effect. Not thread-safe: call before any thread.
void initLog(const char* path, bool print);

// True once initLog() has run. Any thread.
bool isInit();

// Writes one line "<tag>[dd/mm/yyyy - hh:mm:ss] <message>\n" at `level`.
// Writes nothing before initLog(). Any thread.
void logger(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Monthly archiving. 0 when nothing had to be done or the rename was tried,
// -1 when not initialised or the last line's date cannot be read. Called by
// logger() under its lock.
int SaveLog();

// Copies the last bracketed date text of the file `path` (at most 23
// characters, not terminated) into `buffer`, which the caller has zeroed and
// which holds at least 24 bytes. 0 on success, -1 otherwise.
int GetLogFileTime(const char* path, char* buffer);

// Deletes the oldest archive when four names that begin with a digit and
// contain ".log" are found in the working directory. Always 0. Called by
// logger() under its lock.
int RotateLog();

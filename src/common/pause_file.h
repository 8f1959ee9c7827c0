// pause_file.h - what the user asks of a running daemon through its
// configuration folder: a pause of synchronisation and a look for changes
// now. The web back end writes both files as the user; the daemon reads
// them in its control loop (at most once a second) and removes what it has
// taken.
//
//   pause.json  {"until": T}: synchronisation is paused until T (seconds
//               since the epoch), or until the file is removed when T is 0.
//               A file whose time has passed means nothing any more.
//   check_now   present: walk the synchronised folder and the whole drive
//               now (content unused).
//
// Threads: every call is reentrant and keeps no state.
// Results: 0 or a negated errno.
#ifndef CIRRAD_PAUSE_FILE_H_
#define CIRRAD_PAUSE_FILE_H_

#include <cstdint>
#include <string>

// Longest pause the page may ask for, seconds (a week). Longer ones are
// "until resumed".
constexpr int64_t kLongestTimedPause = 7 * 24 * 3600;

// The text of a pause file for tUntil (0: until resumed).
[[nodiscard]] std::string Pause_File_Text(int64_t tUntil);

// Reads the pause file at strPath: 0 and *ptUntil (0 = until resumed) when
// it asks for a pause; -ENOENT when there is none. A file that cannot be
// read as a pause (damaged, another content) is taken as a pause until
// resumed: the user asked for a pause, and resuming removes the file.
[[nodiscard]] int Read_Pause_File(const std::string& strPath, int64_t* ptUntil);

// True while a pause until tUntil (as read above) holds at tNow.
[[nodiscard]] bool Pause_Holds(int64_t tUntil, int64_t tNow);

#endif  // CIRRAD_PAUSE_FILE_H_

// daemon_main.h - the spine of the daemon cirradd: process set-up, the
// start-up sequence, the settings watcher, the control loop and the end.
//
// One daemon runs per user, under that user's identity, with HOME, USER and
// an optional log file path as its only inputs. Its working directory is the
// configuration folder $HOME/.cirrad/ for its whole life.
//
// Threads (all started by DaemonMain): the main thread runs the control
// loop; the signal thread waits for SIGTERM/SIGINT; Status_Repeater serves
// the board; Config_Mointer re-reads the bandwidth caps; the two index
// updaters; the pools of the passes. SIGTERM and SIGINT are blocked in every
// thread and taken by the signal thread, which closes the file tables (after
// any open transaction) and ends the process with status 0.
// Results: 0 or a negative number; DaemonMain returns the exit status.
#ifndef CIRRAD_DAEMON_MAIN_H_
#define CIRRAD_DAEMON_MAIN_H_

#include <cstddef>

class LiveAPI;

// Descriptor of the open "lock" file, -1 before Init.
extern int g_iLockFD;
// "$HOME/.cirrad/test.db", set by Init.
extern char pszSqlitePath[4096];
// The account, created by DaemonMain.
extern LiveAPI* g_pLiveAPI;

// Waits of the daemon, in seconds (shortened in test builds).
#ifdef CIRRAD_TEST_TIMING
constexpr int kLoginPause = 2;
constexpr int kCycleSpacing = 2;
#else
constexpr int kLoginPause = 20;
constexpr int kCycleSpacing = 19;
#endif
// Longest sleep of the idle control loop, in milliseconds: it wakes at once
// for work and at least this often to notice a lost login.
constexpr int kIdleWakeMs = 1000;
// Attempts at the single-instance lock, 100 ms apart.
constexpr int kLockAttempts = 100;

// Process set-up: configuration folder as working directory, single-instance
// lock, settings file (defaults written when unusable), log file, pid file,
// HTTP and TLS set-up, signal handling. 0 or negative.
[[nodiscard]] int Init(const char* pszLogPath);

// NAS volume number of a path ("/volumeN/..." after resolving it; below
// CIRRAD_VOLUME_ROOT when that is set), or -1.
[[nodiscard]] int GetVolumeID(const char* pszPath);

// Thread entry: watches the settings file and applies new bandwidth caps.
// Returns null after StopConfigMointer.
void* Config_Mointer(void* pArg);
void StopConfigMointer();

// The whole daemon; the process exit status.
int DaemonMain(int argc, char** argv);

#endif  // CIRRAD_DAEMON_MAIN_H_

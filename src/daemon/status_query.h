// status_query.h - the daemon's structured answers for the web page, served
// over a second Unix stream socket beside the board's: "query_socket" in
// the configuration folder ("$HOME/.cirrad/query_socket"). The board's
// socket "local_socket" stays as it is (its clients send nothing).
//
// Protocol:
// 1. Access as the board's socket: mode 0600 inside the closed configuration
//    folder, and a peer that is not the daemon's user or root (SO_PEERCRED)
//    is closed without an answer.
// 2. The client connects and writes one request line ending in "\n" (end of
//    stream also ends it; at most 255 bytes). A client that sends nothing
//    for 2 seconds gets {"ok":false,"error":"no request"}.
// 3. The server writes one JSON object (UTF-8, no terminator) and closes the
//    connection. Every answer has "ok" (true, or false with "error", a short
//    text: "unknown request", "no request", "no such conflict", "bad
//    request"). Connections are served one after the other.
// Requests:
// - "summary": "state" ("idle", "synchronising", or "error" while nothing
//   is synchronised because the synchronised folder is missing or another
//   folder is in its place), "indexing" (true until both sides were indexed
//   once), "indexed" {"nas","drive"}, "paused" (the user paused
//   synchronisation) and "paused_until" (its end; 0: until resumed),
//   "uploads_enabled", "downloads_enabled", "to_upload" and
//   "to_download" {"files","bytes"} (what the next cycles will carry:
//   neither held paths nor paths below a file that is a folder on the other
//   side; null until first counted; counted at most once per cycle, see
//   "counted_at"), "counted_at", "transfers"
//   [{"path","kind" ("upload", "download", "update", "verify"),"done",
//   "total","percent","speed" (bytes/s),"started"}], "last_sync" (end of the
//   last cycle that found both sides in agreement; 0: none since the start),
//   "next_drive_look" (0: not known), "held_count", "open_conflicts",
//   "errors" [{"kind","text","detail"} plus, for kind "held_path", "path",
//   "side" ("nas" or "drive": where the step failed), "retry" (0: waits for
//   a change of the file) and "waits_for_change"]; the other kinds are
//   "folder", "deletions_held", "drive_unreachable" (the last look at the
//   drive failed; with "since" and "retry", the next look), "signed_out"
//   (the drive refused the sign-in) and "drive_full" (uploads refused for
//   want of space on the drive; with "count"). "text" is plain words for
//   the user, "detail" the technical detail. Times are seconds since the
//   epoch.
// - "journal" or "journal N": {"ok":true,"entries":[...]} with the newest N
//   (default 100, at most 500) entries of the journal, newest first, each as
//   journal.h describes them.
// - "conflicts": {"ok":true,"conflicts":[...]} the open conflicts, newest
//   first (journal.h).
// - "dismiss ID": forgets the open conflict ID: {"ok":true}, or "no such
//   conflict".
// - "left_out": what is left alone on purpose and what is held back:
//   "groups" [{"reason","text","todo","count","paths" (the first 5, by
//   path)}] in a fixed order, only groups with items; the reasons are
//   "name_not_allowed", "name_unusable_here", "too_large",
//   "over_size_limit", "excluded_by_settings", "unreadable",
//   "link_not_followed", "never_synchronised", "app_folder" (counted at
//   most once per cycle, as the summary's counts); "held_count" and "held"
//   [{"path","side","text","todo","detail","retry","waits_for_change"}]
//   (the first 20 held paths, by path, as they are now).
// - "retry": every held path falls due now and a cycle is asked for:
//   {"ok":true,"released":N}.
//
// Threads: one thread (Status_Query_Server) serves; it reads the journal,
// the activity registry and the backoff (each under its own leaf lock) and
// runs short statements under the file-table lock; the counts are one
// statement over the file tables, run at most once per cycle (and at most
// every few seconds), on request.
// Results: 0 or a negated errno.
#ifndef CIRRAD_STATUS_QUERY_H_
#define CIRRAD_STATUS_QUERY_H_

#include <string>

// The answer to one request line (without its "\n"), as JSON text. Any
// thread; the request thread in the daemon.
[[nodiscard]] std::string Status_Query_Answer(const std::string& strRequest);

// Serves requests on the listening descriptor (made by Status_Listen), one
// connection after the other, until accept fails for good (after shutdown
// of the descriptor): 0 or the negated error number. Closes the descriptor.
int Status_Query_Serve(int iListenFd);

// Thread entry: serves the user's query socket. Returns null when the
// socket cannot be set up or after Status_Query_Stop.
void* Status_Query_Server(void* pArg);
// Makes a running Status_Query_Server return.
void Status_Query_Stop();

#endif  // CIRRAD_STATUS_QUERY_H_

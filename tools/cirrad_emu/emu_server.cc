// emu_server.cc - see emu_server.h.
#include "emu_server.h"

#include "emu_consent.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <memory>

namespace emu {

// Emulates a cloud drive's web service: OAuth login, REST calls on files and folders, transfers
// through issued links, and control requests under /_emu/ that arm faults and read counters.
// Register wires the routes. A REST handler starts with RestPrelude, which supplies the Store to
// work on, and CutIfArmed may shorten its answer at the end. DownloadLink and UploadLink issue
// links that TransferGet and TransferPut redeem, and slow deletions and moves run in background
// threads whose outcome Operation reports. Requests and those threads share the links, codes,
// tokens, operations and faults, which mtx guards.
void Emulator::CutIfArmed(const char* kind, httplib::Response& res) {
  Fault f;
  if (!FireKind("cut", kind, &f)) return;
  // The provider runs after this method has returned, so the body moves into a shared_ptr that the
  // lambda holds until the answer is sent. res.body is empty from here on; whoever needs its size
  // must read it before this call.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  // With a 200-byte body and a value of 50, 200 bytes are declared, 50 are written and the
  // connection breaks. A value of 200 or more is held to 200, and the answer then ends normally.
  const size_t keep = static_cast<size_t>(
      std::min<int64_t>(f.value, static_cast<int64_t>(body->size())));
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/json; charset=utf-8";
  // The declared length is the whole body; returning false after the kept
  // part makes the server close the connection mid-answer.
  res.set_content_provider(
      body->size(), type.c_str(),
      [body, keep](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < keep && !sink.write(body->data() + offset, keep - offset)) {
          return false;
        }
        return keep == body->size();
      });
}

// Accepts 1 to 64 letters, digits, "-" and "_". Dots and slashes are refused, so a name can't form
// a path. Control treats an empty account as "none given" and skips this check for it.
bool ValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
      return false;
  }
  return true;
}

void Emulator::Disk(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "disk", &drive)) return;
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "total_space",
                         json_object_new_int64(QuotaTotal()));
  // Disk information is asked for rarely: recounted, so that files a test
  // put on the drive directly are in it.
  json_object_object_add(j.get(), "used_space",
                         json_object_new_int64(QuotaUsed(drive, true)));
  json_object_object_add(j.get(), "trash_size", json_object_new_int64(0));
  json_object_object_add(j.get(), "max_file_size", json_object_new_int64(1LL << 40));
  std::string uid, login;
  {
    // Both values are copied under one lock because Control's "account" request changes them
    // together; otherwise the answer could pair the old uid with the new login.
    std::lock_guard<std::mutex> g(mtx);
    uid = accountUid;
    login = accountLogin;
  }
  if (drive != &store) {
    // A named account is an account of its own, with its name as uid and
    // login.
    uid = login = drive->Name();
  }
  JsonPtr user(json_object_new_object());
  json_object_object_add(user.get(), "uid", json_object_new_string(uid.c_str()));
  json_object_object_add(user.get(), "login", json_object_new_string(login.c_str()));
  json_object_object_add(user.get(), "display_name",
                         json_object_new_string("Test User"));
  // release() hands the object to its new parent, which then frees it. Keeping ownership in the
  // JsonPtr as well would free it twice.
  json_object_object_add(j.get(), "user", user.release());
  SendJson(res, 200, j.get());
}

void Emulator::GetResource(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "list", &drive)) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  int64_t limit = 0;
  int64_t offset = 0;
  if (!IntParam(req, "limit", kDefaultListLimit, &limit) ||
      !IntParam(req, "offset", 0, &offset)) {
    SendError(res, 400, "BadRequest", "Invalid limit or offset.");
    return;
  }
  limit = std::min<int64_t>(limit, 100000);
  // A request with limit 0 asks for the item itself and none of its entries, so list_fail neither
  // fires on it nor is used up by it.
  if (limit > 0 && Fire("list_fail", &path, &offset, nullptr)) {
    SendError(res, 500, "InternalError", "Injected listing failure.");
    return;
  }
  JsonPtr j = drive->Describe(path);
  if (!j) {
    SendError(res, 404, "NotFound", "Resource not found.");
    return;
  }
  struct stat st;
  if (drive->Stat(path, &st) && S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    drive->ListNames(path, &names);
    std::vector<std::string> raw;
    {
      // The raw entries are copied out so that mtx isn't held while the items are described, which
      // reads the file system.
      std::lock_guard<std::mutex> g(mtx);
      auto it = rawEntries.find(path);
      if (it != rawEntries.end()) raw = it->second;
    }
    int64_t total = static_cast<int64_t>(names.size() + raw.size());
    JsonPtr items(json_object_new_array());
    // Real names come first and raw entries follow as if they were further children. With 3 names,
    // 2 raw entries, offset 2 and limit 2, the page holds names[2] and raw[0], and total is 5.
    for (int64_t i = offset; i < total && i < offset + limit; i++) {
      if (i < static_cast<int64_t>(names.size())) {
        std::string child = (path == "/" ? "" : path) + "/" + names[i];
        JsonPtr item = drive->Describe(child);
        // An item that vanished after ListNames has no description and is left out. total still
        // counts it, so a page can hold fewer items than the numbers suggest.
        if (item) json_object_array_add(items.get(), item.release());
      } else {
        json_object* item = json_tokener_parse(raw[i - names.size()].c_str());
        if (item != nullptr) json_object_array_add(items.get(), item);
      }
    }
    JsonPtr emb(json_object_new_object());
    json_object_object_add(emb.get(), "items", items.release());
    json_object_object_add(emb.get(), "limit", json_object_new_int64(limit));
    json_object_object_add(emb.get(), "offset", json_object_new_int64(offset));
    json_object_object_add(emb.get(), "total", json_object_new_int64(total));
    json_object_object_add(emb.get(), "path",
                           json_object_new_string(("disk:" + path).c_str()));
    json_object_object_add(emb.get(), "sort", json_object_new_string("name"));
    json_object_object_add(j.get(), "_embedded", emb.release());
  }
  SendJson(res, 200, j.get());
}

void Emulator::MakeFolder(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "mkdir", &drive)) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  struct stat st;
  if (path == "/" || drive->Stat(path, &st)) {
    SendError(res, 409, "Conflict", "Resource already exists.");
    return;
  }
  // The parent is what stands before the last slash. For "/a/b" that is "/a"; for "/a" the cut
  // leaves an empty string, which stands for the root. CheckMove and UploadLink derive it the same
  // way.
  std::string parent = path.substr(0, path.rfind('/'));
  if (parent.empty()) parent = "/";
  if (!drive->Stat(parent, &st) || !S_ISDIR(st.st_mode)) {
    SendError(res, 409, "Conflict", "Parent folder does not exist.");
    return;
  }
  if (mkdir(drive->HostPath(path).c_str(), 0755) != 0) {
    // The earlier Stat found nothing, but another request may have created the item since. mkdir
    // decides, and its EEXIST gets the same answer as the early check.
    if (errno == EEXIST) {
      SendError(res, 409, "Conflict", "Resource already exists.");
    } else {
      SendError(res, 500, "InternalError", strerror(errno));
    }
    return;
  }
  FolderTimesAfterChange(drive, path);
  SendLink(res, 201,
           Base(req) + "/v1/disk/resources?path=" + UrlEncode("disk:" + path), "GET",
           "");
}

// Sets the modification time of each folder above drivePath up to the root: for "/a/b/c" it
// touches "/a/b", "/a" and "/". This happens only in the "ancestors" mode; otherwise the times are
// what the file system itself leaves. drivePath must start with "/", because each round shortens
// it at its last slash and the loop ends at the root.
void Emulator::FolderTimesAfterChange(Store* drive, const std::string& drivePath) {
  if (!bAncestorTimes) return;
  std::string p = drivePath;
  while (p != "/" && !p.empty()) {
    size_t slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
    // The first entry is the access time, which is left alone; the second is the modification
    // time, set to the current time. AT_SYMLINK_NOFOLLOW keeps the change from reaching the target
    // of a link.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    utimensat(AT_FDCWD, drive->HostPath(p).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
}

void Emulator::Delete(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "delete", &drive)) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  if (KindFault("delete_status", path, res)) return;
  if (path == "/") {
    SendError(res, 403, "Forbidden", "The drive root cannot be deleted.");
    return;
  }
  struct stat st;
  if (!drive->Stat(path, &st)) {
    SendError(res, 404, "NotFound", "Resource not found.");
    return;
  }
  std::string host = drive->HostPath(path);
  // -1 means that no delay was given, and StartOperation then uses its default.
  int64_t delayMs = -1;
  bool async = Fire("delete_202", &path, nullptr, &delayMs);
  // A folder with exactly kAsyncDeleteEntries entries is still deleted within the request; one
  // more sends it to the background. The entries aren't counted when delete_202 has already
  // decided, nor for a plain file.
  if (!async && S_ISDIR(st.st_mode) &&
      drive->CountEntries(host, kAsyncDeleteEntries) > kAsyncDeleteEntries) {
    async = true;
  }
  if (!async) {
    int64_t removed = 0;
    int rc = RemoveTree(host, &removed);
    // The used space is lowered before the result is looked at, because a removal that failed
    // halfway has still freed what it reported in removed.
    drive->AddUsed(-removed);
    // -ENOENT means the item was already gone, which is what the caller wanted, so it counts as
    // deleted.
    if (rc != 0 && rc != -ENOENT) {
      SendError(res, 500, "InternalError", strerror(-rc));
      return;
    }
    FolderTimesAfterChange(drive, path);
    res.status = 204;
    return;
  }
  // The lambda takes copies of the pointer and the strings, since it runs after this request has
  // ended; req and res must not be used in it. The space is accounted when the work is done, so
  // until then the quota still includes the item.
  StartOperation(req, res, delayMs, [this, drive, host, path]() {
    int64_t removed = 0;
    RemoveTree(host, &removed);
    drive->AddUsed(-removed);
    FolderTimesAfterChange(drive, path);
    return 0;
  });
}

// Answers 202 with a link to poll and runs work in a thread of its own after delayMs. work returns
// 0 for success; other values turn the operation to "failed". The status remains "in-progress" for
// at least the delay, so a client that polls at once sees an unfinished operation.
void Emulator::StartOperation(const httplib::Request& req, httplib::Response& res,
                              int64_t delayMs, std::function<int()> work) {
  if (delayMs < 0) delayMs = 300;
  std::string id = RandomHex(16);
  {
    std::lock_guard<std::mutex> g(mtx);
    // The entry has to exist before the link is sent, or a quick poll would get 404 for an
    // operation just announced.
    operations[id] = "in-progress";
  }
  // Raised here and not in the thread, so there is no moment at which the work is scheduled but
  // not counted. The thread lowers it as its last step, after its final use of mtx and operations.
  iBackground++;
  // The thread is detached and uses this, so the emulator must live until iBackground is back at
  // 0.
  std::thread([this, id, delayMs, work]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const int rc = work();
    {
      std::lock_guard<std::mutex> g(mtx);
      operations[id] = rc == 0 ? "success" : "failed";
    }
    iBackground--;
  }).detach();
  SendLink(res, 202, Base(req) + "/v1/disk/operations/" + id, "GET", "");
}

// Decides whether a move is allowed and changes nothing. Returns 0, or the HTTP status with its
// text in *why. Both Move and Control's "move" call it ahead of DoMove, which repeats none of
// these checks.
int Emulator::CheckMove(Store* drive, const std::string& from, const std::string& to,
                        bool overwrite, std::string* why) {
  // True when p lies inside dir. The added slash keeps siblings apart: for dir "/a", "/a/b" begins
  // with "/a/" and matches, while "/ab" does not.
  const auto below = [](const std::string& p, const std::string& dir) {
    return dir == "/" || p.compare(0, dir.size() + 1, dir + "/") == 0;
  };
  if (from == "/") {
    *why = "The drive root cannot be moved.";
    return 403;
  }
  struct stat st;
  if (!drive->Stat(from, &st)) {
    *why = "Resource not found.";
    return 404;
  }
  // The last condition guards the source: DoMove deletes an existing target first, so moving
  // "/a/b" onto "/a" with overwrite would delete "/a/b" along with it.
  if (to == from || below(to, from) || (overwrite && below(from, to))) {
    *why = "A folder cannot be moved into itself or onto a folder above it.";
    return 409;
  }
  std::string parent = to.substr(0, to.rfind('/'));
  if (parent.empty()) parent = "/";
  if (!drive->Stat(parent, &st) || !S_ISDIR(st.st_mode)) {
    *why = "Parent folder does not exist.";
    return 409;
  }
  // The root can't be a target. With overwrite it was already refused above, since the root lies
  // above each source; without overwrite it is refused here.
  if (to == "/" || (drive->Stat(to, &st) && !overwrite)) {
    *why = "Resource already exists.";
    return 409;
  }
  return 0;
}

// Expects a pair that CheckMove has accepted. With overwrite, the target is removed first and the
// source then moved, so the two steps are not atomic: if the move fails, the old target is already
// gone. Returns 0 or a negative errno.
int Emulator::DoMove(Store* drive, const std::string& from, const std::string& to,
                     bool overwrite) {
  struct stat st;
  if (overwrite && drive->Stat(to, &st)) {
    int64_t removed = 0;
    int rc = RemoveTree(drive->HostPath(to), &removed);
    drive->AddUsed(-removed);
    // If the old target can't be removed, the source stays where it is. A target that disappeared
    // in the meantime is no obstacle.
    if (rc != 0 && rc != -ENOENT) return rc;
  }
  int rc = drive->Move(from, to);
  if (rc != 0) return rc;
  // Both ends change: one folder loses an entry and the other gains one, so the folders above each
  // get a new time.
  FolderTimesAfterChange(drive, from);
  FolderTimesAfterChange(drive, to);
  return 0;
}

// A move keeps the item what it was (id, digest, size, times); as for a
// deletion, a large folder, or one armed with move_202, moves in the
// background, and move_fail makes that background move fail untouched.
void Emulator::Move(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "move", &drive)) return;
  std::string from;
  std::string to;
  if (!PathParam(req, res, &from, "from") || !PathParam(req, res, &to)) return;
  if (KindFault("move_status", from, res)) return;
  const bool overwrite = req.get_param_value("overwrite") == "true";
  std::string why;
  int status = CheckMove(drive, from, to, overwrite, &why);
  if (status != 0) {
    SendError(res, status, ErrorCodeFor(status), why);
    return;
  }
  int64_t delayMs = -1;
  // move_fail is asked first, and when it fires the || below skips move_202. A single move
  // therefore doesn't use up both faults. Either one may set delayMs.
  const bool fail = Fire("move_fail", &from, nullptr, &delayMs);
  bool async = fail || Fire("move_202", &from, nullptr, &delayMs);
  struct stat st;
  if (!async && drive->Stat(from, &st) && S_ISDIR(st.st_mode) &&
      drive->CountEntries(drive->HostPath(from), kAsyncDeleteEntries) >
          kAsyncDeleteEntries) {
    async = true;
  }
  if (async) {
    // CheckMove ran before the delay, and the drive may have changed by the time DoMove runs. An
    // error found then can't reach this answer; it shows as "failed" when the operation is polled.
    StartOperation(req, res, delayMs, [this, drive, from, to, overwrite, fail]() {
      return fail ? -EIO : DoMove(drive, from, to, overwrite);
    });
    return;
  }
  int rc = DoMove(drive, from, to, overwrite);
  if (rc != 0) {
    status = rc == -ENOENT ? 404 : rc == -EEXIST ? 409 : 500;
    SendError(res, status, ErrorCodeFor(status), strerror(-rc));
    return;
  }
  SendLink(res, 201,
           Base(req) + "/v1/disk/resources?path=" + UrlEncode("disk:" + to), "GET",
           "");
}

void Emulator::Operation(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "operation", &drive)) return;
  std::string id = req.matches[1];
  bool found = false;
  std::string status;
  {
    // The background thread rewrites this entry when it finishes, so the text is copied under the
    // lock and the answer is built from the copy.
    std::lock_guard<std::mutex> g(mtx);
    auto it = operations.find(id);
    found = it != operations.end();
    if (found) status = it->second;
  }
  if (!found) {
    SendError(res, 404, "NotFound", "Operation not found.");
    return;
  }
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "status", json_object_new_string(status.c_str()));
  SendJson(res, 200, j.get());
}

void Emulator::DownloadLink(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "download_link", &drive)) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  if (KindFault("download_link_status", path, res)) return;
  struct stat st;
  if (!drive->Stat(path, &st)) {
    SendError(res, 404, "NotFound", "Resource not found.");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    SendError(res, 409, "Conflict", "Folders cannot be downloaded.");
    return;
  }
  // The false marks the link as a download link; OpenDownload looks it up with the same flag, as
  // CheckUpload does with true for uploads. The empty last argument leaves operation_id out of the
  // answer.
  SendLink(res, 200, TransferBase(req) + "/transfer/" + NewLink(drive, path, false),
           "GET", "");
}

void Emulator::UploadLink(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "upload_link", &drive)) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  if (KindFault("upload_link_status", path, res)) return;
  // The size of the upload isn't known yet, so just a drive that is already full is refused here:
  // used 100 of 100 gives 507, 99 of 100 passes. CheckUpload repeats the test with the declared
  // length.
  if (Fire("upload_507", &path, nullptr, nullptr) ||
      QuotaUsed(drive) >= QuotaTotal()) {
    SendError(res, 507, "InsufficientStorage", "Not enough free space.");
    return;
  }
  struct stat st;
  std::string parent = path.substr(0, path.rfind('/'));
  if (parent.empty()) parent = "/";
  if (path == "/" || !drive->Stat(parent, &st) || !S_ISDIR(st.st_mode)) {
    SendError(res, 409, "Conflict", "Parent folder does not exist.");
    return;
  }
  bool overwrite = req.get_param_value("overwrite") == "true";
  // overwrite lets an upload replace a file but not a folder, which gets 409 either way.
  if (drive->Stat(path, &st) && (S_ISDIR(st.st_mode) || !overwrite)) {
    SendError(res, 409, "Conflict", "Resource already exists.");
    return;
  }
  std::string id = NewLink(drive, path, true);
  SendLink(res, 200, TransferBase(req) + "/transfer/" + id, "PUT", id);
}

void Emulator::LastUploaded(const httplib::Request& req, httplib::Response& res) {
  Store* drive = nullptr;
  if (!RestPrelude(req, res, "last_uploaded", &drive)) return;
  int64_t limit = 0;
  if (!IntParam(req, "limit", kDefaultListLimit, &limit)) {
    SendError(res, 400, "BadRequest", "Invalid limit.");
    return;
  }
  std::vector<std::pair<int64_t, std::string>> files;
  drive->AllFiles(&files);
  // The newest first. Only the first `limit` that pass the path check are
  // answered, so just those (and a few spare) are put in order; the rest
  // is ordered only if too many of them failed it.
  auto newer = [](const std::pair<int64_t, std::string>& a,
                  const std::pair<int64_t, std::string>& b) {
    // Equal times are ordered by path, so the same files give the same answer each time.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  // With 1000 files and limit 20, head is 36: the 36 newest are sorted and the other 964 stay
  // unordered. The minimum keeps head within the list when there are fewer files, and a negative
  // limit gives 0.
  const size_t head = static_cast<size_t>(std::min<int64_t>(
      static_cast<int64_t>(files.size()), limit < 0 ? 0 : limit + 16));
  std::partial_sort(files.begin(), files.begin() + static_cast<ptrdiff_t>(head),
                    files.end(), newer);
  JsonPtr items(json_object_new_array());
  for (size_t i = 0;
       i < files.size() &&
       static_cast<int64_t>(json_object_array_length(items.get())) < limit;
       i++) {
    // Reached only when the sorted head didn't fill the answer; in the example that takes at least
    // 17 skipped files among the first 36. partial_sort left nothing newer behind it, so sorting
    // the tail alone completes the order.
    if (i == head) {
      std::sort(files.begin() + static_cast<ptrdiff_t>(head), files.end(), newer);
    }
    std::string path;
    if (!NormalizeDrivePath(files[i].second, &path)) continue;
    JsonPtr item = drive->Describe(path);
    if (item) json_object_array_add(items.get(), item.release());
  }
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "items", items.release());
  json_object_object_add(j.get(), "limit", json_object_new_int64(limit));
  SendJson(res, 200, j.get());
}

// Looks up the link, opens its file and fills state for TransferGet. Returns 0, or a status with
// *why set. The descriptor is stored in state even when a later check fails, and it isn't closed
// here.
int Emulator::OpenDownload(const std::string& id, DownloadState* state,
                           std::string* why) {
  Count("transfer_get");
  Link link;
  if (!FindLink(id, false, &link)) {
    *why = "Link not found or expired.";
    return 404;
  }
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The type is
  // then checked on the open descriptor, so the check and the later reads concern the same file
  // even if the name is replaced.
  state->fd = open(link.drive->HostPath(link.path).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (state->fd < 0 || fstat(state->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "Resource not found.";
    return 404;
  }
  state->size = st.st_size;
  int64_t breakAfter = -1;
  if (Fire("download_break", &link.path, nullptr, &breakAfter)) {
    // A negative value becomes 0, a cut before the first byte, because TransferGet reads a
    // negative breakAfter as "no cut".
    state->breakAfter = breakAfter < 0 ? 0 : breakAfter;
  }
  return 0;
}

// Streams the file in pieces of at most kIoChunk bytes. The state is shared with the provider
// lambda, which runs after this method returns and needs the descriptor and buffer until the last
// piece is sent.
void Emulator::TransferGet(const httplib::Request& req, httplib::Response& res) {
  auto state = std::make_shared<DownloadState>();
  std::string why;
  int status = OpenDownload(req.matches[1], state.get(), &why);
  if (status != 0) {
    SendError(res, status, ErrorCodeFor(status), why);
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  // An empty file has nothing to stream and is answered directly. An armed download_break
  // therefore cuts nothing here.
  if (state->size == 0) {
    res.set_content("", 0, "application/octet-stream");
    return;
  }
  state->buf.resize(kIoChunk);
  res.set_content_provider(
      static_cast<size_t>(state->size), "application/octet-stream",
      [this, state](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t want = std::min(length, state->buf.size());
        // sent counts the bytes of this answer, not the position in the file. With breakAfter 10,
        // the first piece is held to 10 bytes and the next call returns false, which ends the
        // connection short of the declared length.
        if (state->breakAfter >= 0) {
          if (state->sent >= state->breakAfter) return false;
          want = std::min<size_t>(
              want, static_cast<size_t>(state->breakAfter - state->sent));
        }
        ssize_t n;
        do {
          // pread takes the position from the library's offset, so an answer to a range request
          // needs no seek and no file position is kept between calls.
          n = pread(state->fd, state->buf.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // file shrank or failed: cut the body
        state->sent += n;
        CountTransferBytes(false, n);
        return sink.write(state->buf.data(), static_cast<size_t>(n));
      });
}

// Checks an upload before its body is stored and fills *link for the caller. Returns 0, or a
// status with *why set. TransferPut passes length 0 when the client declared none, and the quota
// test then covers the present use alone.
int Emulator::CheckUpload(const std::string& id, int64_t length, Link* link,
                          std::string* why) {
  Count("transfer_put");
  if (!FindLink(id, true, link)) {
    *why = "Link not found or expired.";
    return 404;
  }
  struct stat st;
  int64_t existing = 0;
  if (link->drive->Stat(link->path, &st) && S_ISREG(st.st_mode)) {
    existing = st.st_size;
  }
  // The file being replaced gives its space back. With total 100, used 90, an existing file of 20
  // and a length of 30, the sum is exactly 100 and passes; a length of 31 gives 507.
  if (QuotaUsed(link->drive) - existing + length > QuotaTotal()) {
    *why = "Not enough free space.";
    return 507;
  }
  return 0;
}

// Retires the link of a finished upload. It is called after a successful commit alone, so a failed
// upload leaves the link usable for another try. If the link is already gone, nothing is done.
void Emulator::UploadDone(const std::string& id) {
  std::string path;
  Store* drive = nullptr;
  {
    std::lock_guard<std::mutex> g(mtx);
    auto it = links.find(id);
    if (it == links.end()) return;
    // Path and drive are copied before erase, which destroys the entry. The folder times are set
    // after the lock is released, so other requests don't wait for the file system.
    path = it->second.path;
    drive = it->second.drive;
    links.erase(it);
  }
  FolderTimesAfterChange(drive, path);
}

void Emulator::TransferPut(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  const std::string id = req.matches[1];
  // Reads and drops the body. Answering while the client is still sending could break the
  // connection before it sees the error.
  auto drain = [&reader]() { reader([](const char*, size_t) { return true; }); };
  bool hasLength = req.has_header("Content-Length");
  int64_t length = 0;
  if (hasLength) ParseInt(req.get_header_value("Content-Length"), &length);
  Link link;
  std::string why;
  int status = CheckUpload(id, length, &link, &why);
  if (status != 0) {
    drain();
    SendError(res, status, ErrorCodeFor(status), why);
    return;
  }
  UploadSink sink(*link.drive);
  bool ok = sink.Open();
  // Once opening or writing fails, ok stays false and the remaining data is counted but not
  // written. Commit is called in that case too, and the answer's status comes from it.
  bool received = reader([&](const char* data, size_t len) {
    CountTransferBytes(true, static_cast<int64_t>(len));
    if (ok) ok = sink.Write(data, len);
    return true;  // keep reading so that the answer can be sent
  });
  // The body ended early, so nothing is committed and the link remains valid.
  if (!received) {
    SendError(res, 400, "BadRequest", "Upload body incomplete.");
    return;
  }
  status = sink.Commit(link.path, hasLength, length, &why);
  if (status != 201) {
    SendError(res, status, ErrorCodeFor(status), why);
    return;
  }
  UploadDone(id);
  res.status = 201;
}

// The authorisation address shows a consent page; the page's buttons post
// the decision back here and the browser is sent on to the app's redirect
// address, with a fresh one-time code or with error=access_denied.
void Emulator::Authorize(const httplib::Request& req, httplib::Response& res) {
  Count("authorize");
  std::map<std::string, std::string> form;
  if (req.method == "POST") form = ParseForm(req.body);
  // For a POST, form[name] adds an empty entry when the name is missing. hasState is therefore
  // worked out before the first call of param; afterwards, count("state") could report a state the
  // request never carried.
  auto param = [&](const char* name) {
    return req.method == "POST" ? form[name] : req.get_param_value(name);
  };
  bool hasState =
      req.method == "POST" ? form.count("state") > 0 : req.has_param("state");
  if (param("response_type") != "code") {
    SendOAuthError(res, "unsupported_response_type",
                   "Only response_type=code is supported");
    return;
  }
  if (param("client_id") != opt.clientId) {
    SendOAuthError(res, "invalid_client", "Client not found");
    return;
  }
  // A GET shows the page and changes nothing; a code is issued only for a posted decision. The
  // checks above apply to both, so the form has to send response_type and client_id again.
  if (req.method != "POST") {
    res.set_header("Cache-Control", "no-store");
    res.set_content(ConsentPage(opt.clientId, hasState, param("state")),
                    "text/html; charset=utf-8");
    return;
  }
  // Stays empty on "deny", which ConsentRedirect turns into error=access_denied. Any decision
  // other than "allow" or "deny" gets an error and no redirect.
  std::string code;
  if (param("decision") == "allow") {
    code = RandomHex(8);
    std::lock_guard<std::mutex> g(mtx);
    codes[code] = Code{Now() + kCodeLifetimeSec, ""};
  } else if (param("decision") != "deny") {
    SendOAuthError(res, "invalid_request", "No decision");
    return;
  }
  // 303: the browser follows with a GET, as after any form post.
  res.set_redirect(ConsentRedirect(opt.redirectUrl, code, hasState, param("state")),
                   303);
}

// Trades a code for an access token. The grant type, client id and secret are checked first, so a
// request with a wrong secret doesn't use up the code.
void Emulator::Token(const httplib::Request& req, httplib::Response& res) {
  Count("token");
  std::map<std::string, std::string> form = ParseForm(req.body);
  if (form["grant_type"] != "authorization_code") {
    SendOAuthError(res, "unsupported_grant_type", "Unsupported grant type");
    return;
  }
  if (form["client_id"] != opt.clientId) {
    SendOAuthError(res, "invalid_client", "Client not found");
    return;
  }
  if (form["client_secret"] != opt.clientSecret) {
    SendOAuthError(res, "invalid_client", "Wrong client secret");
    return;
  }
  std::string token = RandomHex(24);
  {
    // One lock covers finding the code, erasing it and storing the token. Two requests with the
    // same code can't both succeed: the second finds it gone.
    std::lock_guard<std::mutex> g(mtx);
    auto it = codes.find(form["code"]);
    if (form["code"].empty() || it == codes.end()) {
      SendOAuthError(res, "invalid_grant", "Invalid code");
      return;
    }
    // A code is still good in the second it expires. With expires at 1000 it works while Now() is
    // 1000 and is refused from 1001.
    bool expired = it->second.expires < Now();
    // Copied before erase invalidates the iterator. The token inherits the account the code was
    // issued for.
    const std::string account = it->second.account;
    codes.erase(it);  // one use only, valid or not
    if (expired) {
      SendOAuthError(res, "invalid_grant", "Code has expired");
      return;
    }
    tokens[token] = account;
  }
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "token_type", json_object_new_string("bearer"));
  json_object_object_add(j.get(), "access_token",
                         json_object_new_string(token.c_str()));
  json_object_object_add(j.get(), "expires_in", json_object_new_int64(31536000));
  json_object_object_add(j.get(), "refresh_token",
                         json_object_new_string(RandomHex(24).c_str()));
  SendJson(res, 200, j.get());
}

// Carries out one control request, named by what. Parameters come from the query, and body matters
// to raw_entry alone. Each branch checks its input before it changes anything, so a refused
// request leaves the emulator as it was.
void Emulator::Control(const httplib::Request& req, httplib::Response& res,
                       const std::string& what, const std::string& body) {
  auto ok = [&res]() {
    JsonPtr j(json_object_new_object());
    json_object_object_add(j.get(), "ok", json_object_new_boolean(1));
    SendJson(res, 200, j.get());
  };
  auto bad = [&res](const char* why) { SendError(res, 400, "BadRequest", why); };
  // False when the parameter is missing or isn't a strict number. *out then keeps the value it
  // had.
  auto num = [&req](const char* name, int64_t* out) {
    return req.has_param(name) && ParseInt(req.get_param_value(name), out);
  };
  if (what == "counters") {
    JsonPtr j(json_object_new_object());
    // The counters are read one after another, so requests running at the same time can make the
    // figures differ slightly in age.
    for (size_t i = 0; i < kCounterCount; i++) {
      json_object_object_add(j.get(), kCounterNames[i],
                             json_object_new_int64(counters[i].load()));
    }
    SendJson(res, 200, j.get());
  } else if (what == "reset_counters") {
    for (auto& c : counters) c = 0;
    ok();
  } else if (what == "quota") {
    int64_t total = 0;
    // -1 stands for "not given". It is stored as such, and the drives are then recounted below; a
    // given value has to be 0 or more.
    int64_t used = -1;
    if (!num("total", &total) || total < 0 ||
        (req.has_param("used") && (!num("used", &used) || used < 0))) {
      return bad("total (and used) must be numbers");
    }
    {
      std::lock_guard<std::mutex> g(mtx);
      quotaTotal = total;
      quotaUsed = used;
    }
    // A test that sets the quota may have put files on the drives directly.
    if (used < 0) {
      // mtx is held just long enough to copy the pointers, not during the recount. The default
      // store is listed separately because it isn't in drives.
      std::vector<Store*> all = {&store};
      {
        std::lock_guard<std::mutex> g(mtx);
        for (auto& kv : drives) all.push_back(kv.second.get());
      }
      for (Store* d : all) d->RecountUsed();
    }
    ok();
  } else if (what == "account") {
    // Another account behind the same tokens (the drive's content stays
    // what the data folder holds).
    std::string uid = req.get_param_value("uid");
    if (uid.empty() || uid.size() > 64) return bad("uid missing or too long");
    std::lock_guard<std::mutex> g(mtx);
    accountUid = uid;
    // Without a login one is made from the uid: uid "42" gives "user-42".
    accountLogin =
        req.has_param("login") ? req.get_param_value("login") : "user-" + uid;
    ok();
  } else if (what == "fault") {
    static const std::set<std::string> kNames = {"download_break",
                                                 "list_fail",
                                                 "slow",
                                                 "delete_202",
                                                 "upload_507",
                                                 "status",
                                                 "download_link_status",
                                                 "upload_link_status",
                                                 "delete_status",
                                                 "burst",
                                                 "cut",
                                                 "move_202",
                                                 "move_fail",
                                                 "move_status"};
    static const std::set<std::string> kRestKinds = {
        "disk",        "list",          "mkdir",     "delete", "download_link",
        "upload_link", "last_uploaded", "operation", "move"};
    Fault f;
    f.name = req.get_param_value("name");
    if (kNames.count(f.name) == 0) return bad("unknown fault name");
    if (req.has_param("value")) {
      if (!num("value", &f.value)) return bad("value must be a number");
      f.hasValue = true;
    }
    if (req.has_param("path") &&
        !NormalizeDrivePath(req.get_param_value("path"), &f.path)) {
      return bad("invalid path");
    }
    if (req.has_param("count") && (!num("count", &f.count) || f.count <= 0)) {
      return bad("count must be a positive number");
    }
    // A kind must name one of the REST calls, spelled as Register passes it to rest and bodiless.
    // A name added there has to be added to kRestKinds as well.
    if (req.has_param("kind")) {
      f.kind = req.get_param_value("kind");
      if (kRestKinds.count(f.kind) == 0) return bad("unknown request kind");
      if (f.name != "burst" && f.name != "cut" && f.name != "slow") {
        return bad("only burst, cut and slow take a kind");
      }
    }
    if (req.has_param("retry_after") &&
        (f.name != "burst" || !num("retry_after", &f.retryAfter) ||
         f.retryAfter < 0)) {
      return bad("retry_after is a number of seconds of a burst");
    }
    if (f.name == "burst" && (!f.hasValue || f.value < 400 || f.value > 599)) {
      return bad("a burst needs an error status as its value");
    }
    if (f.name == "cut" && f.hasValue && f.value < 0) {
      return bad("cut keeps a number of body bytes");
    }
    const bool bKindStatus = f.name == "download_link_status" ||
                             f.name == "upload_link_status" ||
                             f.name == "delete_status" || f.name == "move_status";
    // These faults are refused without a path. burst, cut, slow, download_break and upload_507 may
    // be armed without one.
    if ((f.name == "list_fail" || f.name == "delete_202" || f.name == "move_202" ||
         f.name == "move_fail" || f.name == "status" || bKindStatus) &&
        f.path.empty()) {
      return bad("this fault needs a path");
    }
    if ((f.name == "status" || f.name == "slow" || f.name == "cut" ||
         f.name == "download_break" || bKindStatus) &&
        !f.hasValue) {
      return bad("this fault needs a value");
    }
    std::lock_guard<std::mutex> g(mtx);
    // Stored once all checks have passed. A fault is added to those already armed, so sending the
    // same request twice arms two of them.
    faults.push_back(f);
    ok();
  } else if (what == "delay") {
    int64_t ms = 0;
    if (!num("ms", &ms) || ms < 0 || ms > kMaxDelayMs) {
      return bad("ms must be a number of milliseconds up to 60000");
    }
    iDelayMs = ms;
    ok();
  } else if (what == "folder_times") {
    const std::string mode = req.get_param_value("mode");
    if (mode != "parent" && mode != "ancestors") {
      return bad("mode must be parent or ancestors");
    }
    // Read by FolderTimesAfterChange: "ancestors" makes a change touch each folder up to the root,
    // "parent" leaves the times to the file system.
    bAncestorTimes = mode == "ancestors";
    ok();
  } else if (what == "move") {
    // What a user does in the service's own web interface: the item moves
    // at once and stays what it was.
    std::string from;
    std::string to;
    if (!NormalizeDrivePath(req.get_param_value("from"), &from) ||
        !NormalizeDrivePath(req.get_param_value("to"), &to)) {
      return bad("from and to must be drive paths");
    }
    const std::string account = req.get_param_value("account");
    if (!account.empty() && !ValidAccountName(account))
      return bad("bad account name");
    Store* drive = DriveOf(account);
    if (drive == nullptr) {
      return SendError(res, 500, "InternalError", "The account's drive is missing.");
    }
    std::string why;
    int status = CheckMove(drive, from, to, false, &why);
    if (status == 0) {
      // Runs within the request, with no fault consulted and no background step. overwrite is
      // false in both calls, so an item already at the target is refused and not deleted.
      const int rc = DoMove(drive, from, to, false);
      if (rc != 0) {
        status = rc == -ENOENT ? 404 : rc == -EEXIST ? 409 : 500;
        why = strerror(-rc);
      }
    }
    if (status != 0) return SendError(res, status, ErrorCodeFor(status), why);
    ok();
  } else if (what == "clear_faults") {
    std::lock_guard<std::mutex> g(mtx);
    faults.clear();
    ok();
  } else if (what == "clear_fault") {
    // Disarms the faults of one name (and path, when given) only.
    const std::string name = req.get_param_value("name");
    std::string path;
    if (name.empty()) return bad("name missing");
    if (req.has_param("path") &&
        !NormalizeDrivePath(req.get_param_value("path"), &path)) {
      return bad("invalid path");
    }
    std::lock_guard<std::mutex> g(mtx);
    for (auto it = faults.begin(); it != faults.end();) {
      // With a path, just the faults armed for exactly that path go; those for other paths, and
      // those armed without one, stay. Without a path, all faults of the name go.
      bool match = it->name == name && (path.empty() || it->path == path);
      // erase returns the iterator after the removed element, so the loop must not advance again
      // in that case.
      it = match ? faults.erase(it) : std::next(it);
    }
    ok();
  } else if (what == "raw_entry") {
    std::string parent;
    if (!NormalizeDrivePath(req.get_param_value("parent"), &parent)) {
      return bad("invalid parent");
    }
    // Parsed only as a check; the text itself is stored. GetResource parses it anew for each
    // listing, so each answer gets an object of its own. The parent folder doesn't have to exist.
    JsonPtr item(json_tokener_parse(body.c_str()));
    if (!item || !json_object_is_type(item.get(), json_type_object)) {
      return bad("body must be one JSON object");
    }
    std::lock_guard<std::mutex> g(mtx);
    rawEntries[parent].push_back(body);
    ok();
  } else if (what == "clear_raw_entries") {
    std::lock_guard<std::mutex> g(mtx);
    rawEntries.clear();
    ok();
  } else if (what == "code") {
    std::string code = req.get_param_value("code");
    if (code.empty()) return bad("code missing");
    const std::string account = req.get_param_value("account");
    if (!account.empty() && !ValidAccountName(account))
      return bad("bad account name");
    std::lock_guard<std::mutex> g(mtx);
    // Sets a code chosen by the caller, with the same lifetime as one from the consent page.
    // Sending it again renews the lifetime and replaces the account.
    codes[code] = Code{Now() + kCodeLifetimeSec, account};
    ok();
  } else if (what == "token") {
    std::string token = req.get_param_value("token");
    if (token.empty()) return bad("token missing");
    const std::string account = req.get_param_value("account");
    if (!account.empty() && !ValidAccountName(account))
      return bad("bad account name");
    std::lock_guard<std::mutex> g(mtx);
    tokens[token] = account;
    // A token that was revoked earlier becomes valid again; without this it would stand in both
    // tokens and revoked.
    revoked.erase(token);
    ok();
  } else if (what == "revoke") {
    std::string token = req.get_param_value("token");
    if (token.empty()) return bad("token missing");
    std::lock_guard<std::mutex> g(mtx);
    tokens.erase(token);
    // The token is remembered as revoked even if it was never issued.
    revoked.insert(token);
    ok();
  } else {
    SendError(res, 404, "NotFound", "Unknown control request.");
  }
}

void Emulator::Register(httplib::Server& svr) {
  using httplib::Request;
  using httplib::Response;
  svr.set_pre_routing_handler([this](const Request& req, Response&) {
    // Control requests are neither counted nor delayed, so reading the counters doesn't change
    // them and a long delay can still be switched off quickly. Other requests count towards
    // "total" even if no route matches them.
    if (req.path.compare(0, 6, "/_emu/") != 0) {
      Count("total");
      DelayAnswer();
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // REST routes: the handler, then a connection cut when one is armed.
  auto rest = [this](const char* kind,
                     void (Emulator::*fn)(const Request&, Response&)) {
    return [this, kind, fn](const Request& q, Response& r) {
      (this->*fn)(q, r);
      // Has to come before CutIfArmed, which empties the body. The count is thus the size of the
      // full answer, even when it is cut.
      Count("answer_bytes", static_cast<int64_t>(r.body.size()));
      CutIfArmed(kind, r);
    };
  };
  svr.Get("/v1/disk/?", rest("disk", &Emulator::Disk));
  svr.Get("/v1/disk/resources/?", rest("list", &Emulator::GetResource));
  // Folder creation (a PUT) and moves (a POST) usually have no body and
  // often no Content-Length either; the library would refuse such a
  // request before routing it, so the body (if any) is read and dropped.
  auto bodiless = [this](const char* kind,
                         void (Emulator::*fn)(const Request&, Response&)) {
    return [this, kind, fn](const Request& q, Response& r,
                            const httplib::ContentReader& c) {
      if (q.has_header("Content-Length") || q.has_header("Transfer-Encoding")) {
        c([](const char*, size_t) { return true; });
      }
      (this->*fn)(q, r);
      Count("answer_bytes", static_cast<int64_t>(r.body.size()));
      CutIfArmed(kind, r);
    };
  };
  svr.Put("/v1/disk/resources/?", bodiless("mkdir", &Emulator::MakeFolder));
  svr.Post("/v1/disk/resources/move/?", bodiless("move", &Emulator::Move));
  svr.Delete("/v1/disk/resources/?", rest("delete", &Emulator::Delete));
  svr.Get("/v1/disk/resources/download/?",
          rest("download_link", &Emulator::DownloadLink));
  svr.Get("/v1/disk/resources/upload/?", rest("upload_link", &Emulator::UploadLink));
  svr.Get("/v1/disk/resources/last-uploaded/?",
          rest("last_uploaded", &Emulator::LastUploaded));
  svr.Get("/v1/disk/operations/([0-9a-f]+)",
          rest("operation", &Emulator::Operation));
  svr.Get("/transfer/([0-9a-f]+)",
          [this](const Request& q, Response& r) { TransferGet(q, r); });
  svr.Put("/transfer/([0-9a-f]+)",
          [this](const Request& q, Response& r, const httplib::ContentReader& c) {
            TransferPut(q, r, c);
          });
  svr.Get("/authorize", [this](const Request& q, Response& r) { Authorize(q, r); });
  svr.Post("/authorize", [this](const Request& q, Response& r) { Authorize(q, r); });
  svr.Post("/token", [this](const Request& q, Response& r) { Token(q, r); });
  svr.Get("/_emu/counters",
          [this](const Request& q, Response& r) { Control(q, r, "counters"); });
  // Control requests are often sent without any body headers, which the
  // library refuses unless the handler reads the body itself.
  svr.Post("/_emu/([a-z_]+)", [this](const Request& q, Response& r,
                                     const httplib::ContentReader& c) {
    std::string body;
    if (q.has_header("Content-Length") || q.has_header("Transfer-Encoding")) {
      // Returning false stops the reading once the body has reached 1 << 20 = 1048576 bytes, which
      // bounds the memory one request can take.
      c([&body](const char* d, size_t n) {
        body.append(d, n);
        return body.size() < (1 << 20);
      });
    }
    Control(q, r, q.matches[1], body);
  });
  auto notFound = [](const Request&, Response& r) {
    SendError(r, 404, "NotFound", "No such endpoint.");
  };
  // The library takes the first route that matches, in the order of registration, so these
  // catch-all patterns must stay last. A route added below them would not be reached.
  svr.Get(".*", notFound);
  svr.Post(".*", notFound);
  svr.Put(".*", notFound);
  svr.Delete(".*", notFound);
}

}  // namespace emu

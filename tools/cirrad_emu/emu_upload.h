// emu_upload.h - storing one upload: the body's bytes are hashed (MD5)
// and written on a thread of their own while the next bytes arrive, into a
// temporary file in DIR/tmp that is renamed over the target when complete.
// Threads: one UploadSink is used by one thread; it owns its writer thread.
#ifndef CIRRAD_EMU_UPLOAD_H_
#define CIRRAD_EMU_UPLOAD_H_

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu_store.h"

namespace emu {

const size_t kIoChunk = 1 << 20;

// Hashes and writes an upload's bytes on a thread of its own, so that
// receiving the body and digesting it overlap. The receiving thread hands
// over buffers of about kIoChunk bytes; at most kQueued wait at a time.
class HashingWriter {
 public:
  explicit HashingWriter(int fd) : iFd(fd) {}
  ~HashingWriter() {
    std::string ignored;
    Finish(&ignored);
  }

  bool Start() {
    pCtx = EVP_MD_CTX_new();
    if (pCtx == nullptr || EVP_DigestInit_ex(pCtx, EVP_md5(), nullptr) != 1) {
      return false;
    }
    tWorker = std::thread([this]() { Run(); });
    return true;
  }

  // false once writing failed.
  bool Push(std::vector<char>&& data) {
    std::unique_lock<std::mutex> g(mtx);
    cvSpace.wait(g, [this] { return queue.size() < kQueued || bFailed; });
    if (bFailed) return false;
    queue.push_back(std::move(data));
    cvData.notify_one();
    return true;
  }

  // Waits for every byte to be written; the digest as hex text.
  bool Finish(std::string* hex) {
    if (tWorker.joinable()) {
      {
        std::lock_guard<std::mutex> g(mtx);
        bDone = true;
        cvData.notify_one();
      }
      tWorker.join();
    }
    if (pCtx == nullptr) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    bool ok = !bFailed && EVP_DigestFinal_ex(pCtx, md, &mdLen) == 1;
    EVP_MD_CTX_free(pCtx);
    pCtx = nullptr;
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    for (unsigned int i = 0; i < mdLen; i++) {
      *hex += kHex[md[i] >> 4];
      *hex += kHex[md[i] & 15];
    }
    return ok;
  }

 private:
  static const size_t kQueued = 4;

  void Run() {
    for (;;) {
      std::vector<char> data;
      {
        std::unique_lock<std::mutex> g(mtx);
        cvData.wait(g, [this] { return !queue.empty() || bDone; });
        if (queue.empty()) return;
        data = std::move(queue.front());
        queue.pop_front();
        cvSpace.notify_one();
      }
      bool ok = EVP_DigestUpdate(pCtx, data.data(), data.size()) == 1;
      size_t done = 0;
      while (ok && done < data.size()) {
        ssize_t n = write(iFd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        if (n > 0) done += static_cast<size_t>(n);
      }
      if (!ok) {
        std::lock_guard<std::mutex> g(mtx);
        bFailed = true;
        queue.clear();
        cvSpace.notify_all();
        return;
      }
    }
  }

  int iFd;
  EVP_MD_CTX* pCtx = nullptr;  // used by the worker while it runs
  std::thread tWorker;
  std::mutex mtx;
  std::condition_variable cvData;
  std::condition_variable cvSpace;
  // guarded by mtx:
  std::deque<std::vector<char>> queue;
  bool bDone = false;
  bool bFailed = false;
};

// One upload through a link: the body goes to a temporary file in
// DIR/tmp while it is hashed, and is renamed over the target when complete.
class UploadSink {
 public:
  UploadSink(Store& s) : store(s) {}
  ~UploadSink() { Abort(); }

  bool Open() {
    strTmp = store.TmpDir() + "/up-" + RandomHex(8);
    iFd = open(strTmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (iFd < 0) return false;
    pWriter.reset(new HashingWriter(iFd));
    bOk = pWriter->Start();
    buf.reserve(kIoChunk);
    return bOk;
  }

  // Takes the next bytes of the body; false once storing failed.
  bool Write(const char* data, size_t len) {
    if (!bOk) return false;
    buf.insert(buf.end(), data, data + len);
    if (buf.size() >= kIoChunk) {
      bOk = pWriter->Push(std::move(buf));
      buf = std::vector<char>();
      buf.reserve(kIoChunk);
    }
    return bOk;
  }

  // The body is complete: checks its length, puts the file in place.
  // Returns the HTTP status of the answer (201 when stored).
  int Commit(const std::string& drivePath, bool hasLength, int64_t length,
             std::string* why) {
    if (!pWriter) {
      *why = "Storing the upload failed.";
      return 500;
    }
    if (bOk && !buf.empty()) bOk = pWriter->Push(std::move(buf));
    std::string hex;
    bOk = pWriter->Finish(&hex) && bOk;
    struct stat tst;
    if (bOk && fstat(iFd, &tst) != 0) bOk = false;
    close(iFd);
    iFd = -1;
    if (!bOk) {
      *why = "Storing the upload failed.";
      return 500;
    }
    if (hasLength && tst.st_size != length) {
      *why = "Upload body incomplete.";
      return 400;
    }
    struct stat st;
    std::string parent = drivePath.substr(0, drivePath.rfind('/'));
    if (parent.empty()) parent = "/";
    if (!store.Stat(parent, &st) || !S_ISDIR(st.st_mode) ||
        (store.Stat(drivePath, &st) && S_ISDIR(st.st_mode))) {
      *why = "Target changed during the upload.";
      return 409;
    }
    std::string host = store.HostPath(drivePath);
    int64_t replaced = 0;
    if (lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) replaced = st.st_size;
    if (rename(strTmp.c_str(), host.c_str()) != 0) {
      *why = strerror(errno);
      return 500;
    }
    strTmp.clear();
    store.AddUsed(tst.st_size - replaced);
    if (lstat(host.c_str(), &st) == 0 && st.st_ino == tst.st_ino) {
      store.RememberMd5(host, st, hex);
    }
    return 201;
  }

  void Abort() {
    if (pWriter) {
      std::string ignored;
      pWriter->Finish(&ignored);
    }
    if (iFd >= 0) {
      close(iFd);
      iFd = -1;
    }
    if (!strTmp.empty()) {
      unlink(strTmp.c_str());
      strTmp.clear();
    }
  }

 private:
  Store& store;
  std::string strTmp;
  int iFd = -1;
  std::unique_ptr<HashingWriter> pWriter;
  std::vector<char> buf;
  bool bOk = false;
};

}  // namespace emu

#endif  // CIRRAD_EMU_UPLOAD_H_

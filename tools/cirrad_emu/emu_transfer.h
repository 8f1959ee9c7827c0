// emu_transfer.h - plain-HTTP server for the transfer links only.
//
// Plain-HTTP server for the transfer links only. The HTTP library reads
// request bodies 4 KiB at a time with a poll before each read, which caps
// uploads well below what loopback and the digest allow; this server reads
// bodies in 1 MiB pieces and sends files with sendfile, so that a transfer
// benchmark measures the client and not the emulator. One thread per
// connection, HTTP/1.1 with keep-alive, single byte ranges, Expect:
// 100-continue. The main server keeps serving the same links too (and is
// the only one in HTTPS mode).
#ifndef CIRRAD_EMU_TRANSFER_H_
#define CIRRAD_EMU_TRANSFER_H_

#include <memory>

namespace emu {

class Emulator;

class RawTransferServer {
 public:
  explicit RawTransferServer(Emulator& e);
  ~RawTransferServer();
  // Listens on 127.0.0.1 at a free port; the port, or -errno.
  int Start();
  // Ends the listener and every connection; waits for their threads.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> p;
};

}  // namespace emu

#endif  // CIRRAD_EMU_TRANSFER_H_

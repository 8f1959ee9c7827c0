// run_program.h - runs a program for a test from an argument vector (never
// through a shell), with optional input, captured output and changes to its
// environment; or starts one in the background with an environment of the
// test's making. Everything a child needs is made before the fork, so any
// thread may call these.
#ifndef CIRRAD_TESTS_RUN_PROGRAM_H_
#define CIRRAD_TESTS_RUN_PROGRAM_H_

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// In a child before exec: only the standard descriptors stay open, so the
// program never holds on to a test's files, sockets or pipes.
inline void CloseInheritedFds() {
  if (close_range(3, ~0U, 0) == 0) return;
  for (int fd = 3; fd < 4096; fd++) close(fd);
}

// This process's environment with CHANGES applied: "NAME=value" sets NAME,
// a bare "NAME" removes it. "NAME=value" strings, sorted by name.
inline std::vector<std::string> EnvironmentWith(
    const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv;
  }
  for (const std::string& kv : changes) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      vars.erase(kv);
    } else {
      vars[kv.substr(0, eq)] = kv;
    }
  }
  std::vector<std::string> out;
  for (const auto& kv : vars) out.push_back(kv.second);
  return out;
}

// The same with the variables of OVER set.
inline std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::string>& over) {
  std::vector<std::string> changes;
  for (const auto& kv : over) changes.push_back(kv.first + "=" + kv.second);
  return EnvironmentWith(changes);
}

namespace run_program_detail {
inline std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Writes all of TEXT to FD and closes it. SIGPIPE, raised when the program
// ends without reading everything, is blocked in the calling thread and
// taken back, so it never ends the test.
inline void WriteAllAndClose(int fd, const std::string& text) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  size_t done = 0;
  bool broken = false;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (broken) {
    struct timespec now = {0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
}  // namespace run_program_detail

// Runs ARGS[0] (looked up on PATH) with INPUT on its standard input and
// VARS applied to its environment (see EnvironmentWith). Standard output
// goes to *OUT when given (otherwise it is dropped); standard error is
// dropped, or added to the output with STDERR_TO_OUT. The program inherits
// no descriptor above 2. Returns the exit status, or -1 when the program did
// not exit normally.
inline int RunProgram(const std::vector<std::string>& args,
                      std::string* out = nullptr, const std::string& input = "",
                      const std::vector<std::string>& vars = {},
                      bool stderrToOut = false) {
  const std::vector<std::string> env = EnvironmentWith(vars);
  std::vector<char*> av = run_program_detail::Pointers(args);
  std::vector<char*> ev = run_program_detail::Pointers(env);
  int in[2], outPipe[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  fflush(stdout);  // or the child's copy of the buffer is written again
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(outPipe[1], 1);
    if (stderrToOut) {
      dup2(outPipe[1], 2);
    } else {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
    }
    CloseInheritedFds();
    execvpe(av[0], av.data(), ev.data());
    _exit(127);
  }
  close(in[0]);
  close(outPipe[1]);
  // The input goes in beside the reading of the output, so that a program
  // that answers before it has read everything never blocks both sides.
  std::thread writer;
  if (pid > 0 && !input.empty()) {
    writer =
        std::thread(run_program_detail::WriteAllAndClose, in[1], std::cref(input));
  } else {
    close(in[1]);
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(outPipe[0], buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(outPipe[0]);
  if (writer.joinable()) writer.join();
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) return -1;
  }
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts PROGRAM (a path) with ARGS after its name and exactly the
// environment ENV, and does not wait for it. Its standard error goes to a
// new file ERR_PATH when one is given (exit status 126 when that cannot be
// made). The child's pid, or -1 when no process could be made.
inline pid_t StartProgram(const std::string& program,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env,
                          const std::string& errPath = "") {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = run_program_detail::Pointers(all);
  std::vector<char*> envp = run_program_detail::Pointers(env);
  fflush(stdout);  // or the child's copy of the buffer is written again
  pid_t pid = fork();
  if (pid == 0) {
    if (!errPath.empty()) {
      int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Ends a program started with StartProgram: SIGTERM, up to five seconds for
// it to end, then SIGKILL; the child is reaped either way.
inline void StopProgram(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(50 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Stops its program when it goes out of scope, on every path out of a test.
class RunningProgram {
 public:
  explicit RunningProgram(pid_t p) : pid(p) {}
  ~RunningProgram() { StopProgram(pid); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  const pid_t pid;
};

#endif  // CIRRAD_TESTS_RUN_PROGRAM_H_

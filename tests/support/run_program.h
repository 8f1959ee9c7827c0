// run_program.h - runs a program for a test from an argument vector (never
// through a shell), with optional input, captured output and extra
// environment variables; or starts one in the background with an
// environment of the test's making.
#ifndef CIRRAD_TESTS_RUN_PROGRAM_H_
#define CIRRAD_TESTS_RUN_PROGRAM_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Runs ARGS[0] (looked up on PATH) with INPUT on its standard input and
// VARS ("NAME=value") added to its environment. Standard output goes to
// *OUT when given (otherwise it is dropped), standard error is dropped.
// Returns the exit status, or -1 when the program did not exit normally.
inline int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr,
                      const std::string& input = "",
                      const std::vector<std::string>& vars = {}) {
  int in[2], outPipe[2];
  if (pipe(in) != 0) return -1;
  if (pipe(outPipe) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(outPipe[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(in[1]);
    close(outPipe[0]);
    for (const auto& v : vars) putenv(const_cast<char*>(v.c_str()));
    std::vector<char*> av;
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  close(in[0]);
  close(outPipe[1]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(outPipe[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(outPipe[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

extern char** environ;

// This process's environment with OVER put on top: "NAME=value" strings,
// sorted by name.
inline std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::string>& over) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : over) vars[kv.first] = kv.second;
  std::vector<std::string> out;
  for (const auto& kv : vars) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// Starts PROGRAM (a path) with ARGS after its name and exactly the
// environment ENV, and does not wait for it. Its standard error goes to a
// new file ERR_PATH when one is given (exit status 126 when that cannot be
// made). Everything the child needs is made before the fork, so threads may
// call this. The child's pid, or -1 when no process could be made.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env,
                          const std::string& errPath = "") {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  fflush(stdout);  // or the child's buffer holds our output again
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

#endif  // CIRRAD_TESTS_RUN_PROGRAM_H_

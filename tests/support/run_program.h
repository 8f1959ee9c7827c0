// run_program.h - runs a program for a test from an argument vector (never
// through a shell), with optional input, captured output and extra
// environment variables.
#ifndef CIRRAD_TESTS_RUN_PROGRAM_H_
#define CIRRAD_TESTS_RUN_PROGRAM_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

#endif  // CIRRAD_TESTS_RUN_PROGRAM_H_

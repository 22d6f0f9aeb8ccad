// Starts the private test Dovecot (tests/fixtures/dovecot/dovecot_fixture.py) for one test binary
// and stops it when destroyed: the script runs until its standard input closes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace qo::test {

class DovecotProcess {
 public:
  explicit DovecotProcess(const std::string& script) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", script.c_str(), "run", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.empty()) throw std::runtime_error("the Dovecot fixture did not start");
    info = nlohmann::json::parse(line);
  }
  ~DovecotProcess() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  DovecotProcess(const DovecotProcess&) = delete;
  DovecotProcess& operator=(const DovecotProcess&) = delete;

  nlohmann::json info;  // dir, config, host, imap_port, imaps_port, ca_file, users, tokens

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace qo::test

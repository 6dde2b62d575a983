/*
 * Spawns the python3 test server script with pipes on its standard input and output, then blocks
 * until the script prints a line of ports and the CA path. That line is parsed once into the
 * object's fields, from which the URL helpers build their results. The write end of the input pipe
 * stays open as long as the server should run, and closing it is the first step of shutdown.
 */
#include "support/platform/HttpTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/platform/Deadline.h"
#include "support/platform/Prerequisites.h"

extern char** environ;

namespace Quarn::Testing {

namespace {

// Reads one line from `fd`, waiting at most `timeoutMillis` in all.
bool readLine(int fd, int timeoutMillis, std::string& line) {
  line.clear();
  int waited = 0;
  while (waited < timeoutMillis) {
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      waited += 100;
      continue;
    }
    // One byte at a time, so that nothing after the newline is taken from the descriptor.
    char c = 0;
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

// Finds the first word of the form key=value, or returns an empty string. The "=" is part of the
// match, so in "READY http=8080 https=8443" the key "http" gives 8080 and cannot match
// "https=8443".
std::string valueOf(const std::string& line, const std::string& key) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
  }
  return std::string();
}

}  // namespace

std::string HttpTestServer::scriptPath() {
  return std::string(TACHYMARK_SOURCE_DIR) + "/tests/support/http_test_server.py";
}

bool HttpTestServer::canStart() {
  return missingPrerequisite(Prerequisite::kPython3).empty() &&
         missingPrerequisite(Prerequisite::kOpenssl).empty();
}

HttpTestServer::HttpTestServer(const std::vector<std::string>& extraArguments) {
  int input[2];
  int output[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, it would never see end of input. The copies made by dup2 below lose the
  // flag and so survive the exec.
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    throw std::runtime_error("pipe failed");
  }

  std::vector<std::string> arguments = {"python3", scriptPath()};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  // These pointers refer to the strings in `arguments`, which must not change or go away before
  // the spawn.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies by now. Keeping output[1] open here would stop readLine from
  // seeing end of file when the child exits early.
  close(input[0]);
  close(output[1]);
  stdinWrite_ = input[1];
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) {
    close(output[0]);
    close(stdinWrite_);
    throw std::runtime_error(std::string("cannot run python3: ") + std::strerror(spawned));
  }

  std::string line;
  bool ready = readLine(output[0], 30000, line);
  close(output[0]);
  if (ready && line.compare(0, 6, "READY ") == 0) {
    httpPort_ = static_cast<uint16_t>(std::stoi(valueOf(line, "http")));
    httpsPort_ = static_cast<uint16_t>(std::stoi(valueOf(line, "https")));
    wrongNamePort_ = static_cast<uint16_t>(std::stoi(valueOf(line, "https-wrong-name")));
    caPath_ = valueOf(line, "ca");
    return;
  }
  // The destructor does not run when a constructor throws, so the child and the pipe are released
  // here.
  stop();
  throw std::runtime_error("HTTP test server did not start: " + line);
}

HttpTestServer::~HttpTestServer() { stop(); }

// Both members go back to -1 once released, so a repeated call does nothing.
void HttpTestServer::stop() {
  if (stdinWrite_ >= 0) {
    close(stdinWrite_);  // end of input tells the server to stop
    stdinWrite_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A server that does not stop in time is killed: teardown never hangs.
    reapChild(pid_, Millis(10000));
    pid_ = -1;
  }
}

std::string HttpTestServer::httpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string HttpTestServer::httpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

}  // namespace Quarn::Testing

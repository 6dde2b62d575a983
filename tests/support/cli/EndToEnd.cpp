/*
 * Runs the command-line program as a child process inside a private user and network namespace and
 * collects its output, exit status, time-out state and peak memory. The constructor enters the
 * namespace once per process and marks the object ready. The run methods then prepare pipes or a
 * terminal, let spawn fork and execute the program in the temporary directory, poll the outputs
 * until they end or the deadline passes, and leave the child to reapRun. One deadline covers both
 * the polling and the wait for the exit. When setup fails before a child exists, a run method
 * returns its ProgramRun as first made.
 */
#include "support/cli/EndToEnd.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/platform/Deadline.h"
#include "support/platform/Prerequisites.h"

extern char** environ;

namespace Quarn::Testing {

namespace {

using Clock = std::chrono::steady_clock;

// The stream buffers, so only the flush shows whether the kernel took the text. That matters for
// the /proc files, which reject a bad mapping at the write.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream stream(path);
  stream << text;
  return static_cast<bool>(stream.flush());
}

std::string systemError(const std::string& what) { return what + ": " + strerror(errno); }

bool bringLoopbackUp(std::string& why) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = systemError("socket for the loopback interface");
    return false;
  }
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // Adds to the flags just read, because SIOCSIFFLAGS sets the whole set and would clear what is
    // left out.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // Taken before close, which may change errno.
  if (!ok) why = systemError("bringing the loopback interface up");
  close(fd);
  return ok;
}

// Must run while the process has a single thread, since unshare refuses a new user namespace
// otherwise. The ids are read first because getuid no longer gives the outer id until a map
// exists. The order of the writes counts too: an unprivileged process may write gid_map only after
// "deny" went to setgroups. For user 1000 the map is "0 1000 1", one id that appears as root.
bool enterNamespaces(std::string& why) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    why = systemError("unshare of a user and network namespace");
    return false;
  }
  // Root inside, as "unshare -r" maps it: the servers a test starts may then
  // take ports below 1024 (the HTTP fallback test downloads from port 80).
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    why = "cannot map the user and group ids into the namespace";
    return false;
  }
  return bringLoopbackUp(why);
}

// A program that ends before it reads its input must not take the test with it.
void writeAll(int fd, const std::string& text) {
  // Goes on after partial writes and interruptions. Any other failure drops the rest without a
  // report; a closed reader shows as EPIPE only because the constructor ignores SIGPIPE.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Reads what is there; false once the descriptor has nothing more to give.
bool drain(int fd, std::string& sink) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    sink.append(buffer, static_cast<size_t>(got));
    return true;
  }
  // End of file and real errors both mean the end; an interrupted or empty read only means to poll
  // again.
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// A child that closed its outputs may still be running: it gets what is left
// of the run's time, then it is killed and counts as timed out.
void reapRun(pid_t child, Clock::time_point deadline, ProgramRun& result) {
  // If the outputs close 4 seconds into a 10-second run, about 6 seconds remain for the exit. A
  // run that already timed out gets none.
  const auto left =
      result.timedOut
          ? Millis(0)
          : std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
  bool killed = false;
  rusage usage{};
  result.status = reapChild(child, left, &killed, &usage);
  result.timedOut = result.timedOut || killed;
  // Linux reports ru_maxrss in KiB, so no conversion is needed.
  result.peakMemoryKiB = usage.ru_maxrss;
}

// Searches on from one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". Without the check for an empty part, it would match at every position.
size_t countOf(const std::string& text, const std::string& part) {
  if (part.empty()) return 0;
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

// A process can do this only once usefully, so the outcome and its reason are kept, and later
// calls repeat them even after a failure.
bool enterPrivateNetwork(std::string* why) {
  static std::once_flag once;
  static bool entered = false;
  static std::string reason;
  std::call_once(once, [] { entered = enterNamespaces(reason); });
  if (why) *why = reason;
  return entered;
}

// Texts are inserted without JSON escaping, so names and addresses must not hold quotes or
// backslashes. The app object is a complete JSON value, while the global members come without a
// leading comma.
std::string configurationDocument(const std::vector<ConfiguredServer>& servers,
                                  const std::string& appObject, int seconds,
                                  const std::string& globalMembers) {
  const std::string duration = std::to_string(seconds);
  std::ostringstream text;
  text << "{\n";
  if (!appObject.empty()) text << "  \"app\": " << appObject << ",\n";
  text << "  \"suite\": {\n"
       << "    \"global\": {\"engine\": {\"testDurationSeconds\": " << duration
       << ", \"minTestDurationSeconds\": 1, \"threadCount\": 2}"
       << (globalMembers.empty() ? "" : ", " + globalMembers) << "},\n"
       << "    \"testStage\": {\n"
       << "      \"latency\": {\"pingCount\": 5, \"testDurationSeconds\": " << duration << "},\n"
       << "      \"download\": {\"threadCount\": 2, \"testDurationSeconds\": " << duration << "},\n"
       << "      \"upload\": {\"threadCount\": 2, \"testDurationSeconds\": " << duration << "}\n"
       << "    }\n"
       << "  },\n"
       << "  \"servers\": [";
  // The comma goes before every entry but the first, so an empty list still gives valid JSON.
  for (size_t i = 0; i < servers.size(); ++i) {
    const ConfiguredServer& s = servers[i];
    text << (i == 0 ? "\n" : ",\n") << "    {\"id\": " << s.id << ", \"host\": \"" << s.host << ":"
         << s.port << "\", \"name\": \"" << s.name << "\", \"sponsor\": \"" << s.sponsor
         << "\", \"country\": \"" << s.country << "\", \"url\": \"" << s.url << "\"}";
  }
  text << "\n  ]\n}\n";
  return text.str();
}

EndToEnd::EndToEnd() {
  // Holds for the whole process; without it, writing to a program that has already ended would
  // kill the test.
  signal(SIGPIPE, SIG_IGN);
  // Probed before this process enters its namespace, so that the tests'
  // prerequisite check sees what the machine allows, not what a nested
  // namespace does.
  missingPrerequisite(Prerequisite::kUserNamespace);
  if (!enterPrivateNetwork(&error_)) return;
  if (directory_.path().empty()) {
    error_ = "cannot make a temporary directory";
    return;
  }
  ready_ = true;
}

// Lies below the directory that childEnvironment hands to the program as HOME.
std::string EndToEnd::settingsFilePath() const {
  return directory_.path() + "/.config/quarn/tachymark-cli.json";
}

bool EndToEnd::writeConfiguration(const std::string& document) const {
  if (!directory_.write("settings.json", document)) return false;
  return chmod(directory_.file("settings.json").c_str(), 0600) == 0;
}

std::vector<std::string> EndToEnd::childEnvironment() const {
  // Each prefix includes the "=", so a variable whose name merely begins with HOME is kept. Proxy
  // settings are dropped because the private network has no way out to a proxy.
  static const char* const kDropped[] = {
      "HOME=",      "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=",
      "ALL_PROXY=", "all_proxy=",  "no_proxy=",    "NO_PROXY="};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool dropped = false;
    for (const char* prefix : kDropped) dropped = dropped || text.rfind(prefix, 0) == 0;
    if (!dropped) environment.push_back(text);
  }
  environment.push_back("HOME=" + directory_.path());
  return environment;
}

// Everything that allocates is done before the fork, because the child may call only
// async-signal-safe functions. The parent gets the child's pid, or -1 if the fork failed. In the
// child, 126 means that the setup failed and 127 that the program could not be executed.
pid_t EndToEnd::spawn(const std::vector<std::string>& arguments, int in, int out, int err,
                      bool newSession) const {
  std::vector<std::string> words{"tachymark"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once the list is complete, as growing it would move the strings. The
  // same holds for the environment.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string directory = directory_.path();

  const pid_t child = fork();
  if (child != 0) return child;
  // Only async-signal-safe calls from here on. The program starts with SIGPIPE
  // as a shell leaves it, not ignored as this process has it.
  signal(SIGPIPE, SIG_DFL);
  // setsid comes first, since only a session leader can take a controlling terminal.
  if (newSession && (setsid() < 0 || ioctl(in, TIOCSCTTY, 0) != 0)) _exit(126);
  // dup2 copies do not inherit close-on-exec, so these standard descriptors survive execve while
  // the originals close.
  if (dup2(in, STDIN_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
  // A negative descriptor asks for a program started with its standard output closed.
  if (out < 0 ? close(STDOUT_FILENO) != 0 : dup2(out, STDOUT_FILENO) < 0) _exit(126);
  if (chdir(directory.c_str()) != 0) _exit(126);
  execve(TACHYMARK_BINARY_PATH, argv.data(), envp.data());
  _exit(127);
}

ProgramRun EndToEnd::run(const std::vector<std::string>& arguments, const std::string& input,
                         int timeoutSeconds) const {
  ProgramRun result;
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
  const pid_t child = spawn(arguments, inPipe[0], outPipe[1], errPipe[1], false);
  // The parent must give up its copies of the child's ends; while it held a write end, the outputs
  // would never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (child < 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  // The input is small: the pipe holds it all, and closing ends the program's input.
  writeAll(inPipe[1], input);
  close(inPipe[1]);

  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  // Both outputs are polled together, so the program cannot block on a full error pipe while the
  // test waits for its standard output.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!drain(fds[i].fd, *sinks[i])) {
        close(fds[i].fd);
        // poll skips negative descriptors, which takes this one out of the remaining rounds.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  reapRun(child, deadline, result);
  return result;
}

ProgramRun EndToEnd::runWithOutput(const std::vector<std::string>& arguments, Output output,
                                   int timeoutSeconds) const {
  ProgramRun result;
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = -1;
  int outPipe[2] = {-1, -1};
  // Writes to /dev/full fail with ENOSPC, as on a full disk.
  if (output == Output::kFullDevice) out = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (output == Output::kBrokenPipe && pipe2(outPipe, O_CLOEXEC) == 0) {
    close(outPipe[0]);  // the reader goes before the program writes anything
    out = outPipe[1];
  }
  int errPipe[2];
  // For kClosed a negative out is the wanted state and goes on to spawn; for the other kinds it
  // means that the setup failed.
  if (in < 0 || (output != Output::kClosed && out < 0) || pipe2(errPipe, O_CLOEXEC) != 0) {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return result;
  }
  const pid_t child = spawn(arguments, in, out, errPipe[1], false);
  close(in);
  if (out >= 0) close(out);
  close(errPipe[1]);
  if (child < 0) {
    close(errPipe[0]);
    return result;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fd = {errPipe[0], POLLIN, 0};
  // Only the error output is read, and its end, not the program's exit, stops the loop.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    if (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (fd.revents != 0 && !drain(fd.fd, result.err)) break;
  }
  close(errPipe[0]);
  reapRun(child, deadline, result);
  return result;
}

ProgramRun EndToEnd::runOnTerminal(const std::vector<std::string>& arguments,
                                   const std::string& prompt,
                                   const std::vector<std::string>& answers,
                                   int timeoutSeconds) const {
  ProgramRun result;
  // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal; the child
  // claims it in its new session.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return result;
  // Otherwise the program would inherit the master side of its own terminal.
  setCloseOnExec(master);
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return result;
  }
  const char* slaveName = ptsname(master);
  const int slave = slaveName ? open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  int errPipe[2];
  if (slave < 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    if (slave >= 0) close(slave);
    close(master);
    return result;
  }
  const pid_t child = spawn(arguments, slave, slave, errPipe[1], true);
  // While the parent held the slave side open, the master would not report that the program had
  // closed it.
  close(slave);
  close(errPipe[1]);
  if (child < 0) {
    close(master);
    close(errPipe[0]);
    return result;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{master, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  size_t answered = 0;
  bool inputEnded = false;
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A terminal whose other side has closed reads as an error (EIO): the end.
      if (!drain(fds[i].fd, *sinks[i])) {
        // Only the pipe is closed here. Closing the master would hang up the terminal under a
        // program that may still be running, so that waits until the child is reaped.
        if (i == 1) close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    // Answer each prompt that appeared since the last answer.
    if (!inputEnded && countOf(result.out, prompt) > answered) {
      // With the single answer "yes", the first prompt gets "yes" and the second gets the end of
      // input. One prompt is answered per round, so a second one that arrived in the same read
      // waits for the next round.
      if (answered < answers.size()) {
        writeAll(master, answers[answered] + "\n");
      } else {
        writeAll(master, std::string(1, '\x04'));  // ^D at the start of a line: end of input
        inputEnded = true;
      }
      ++answered;
    }
  }
  if (fds[1].fd >= 0) close(fds[1].fd);
  reapRun(child, deadline, result);
  close(master);
  return result;
}

}  // namespace Quarn::Testing

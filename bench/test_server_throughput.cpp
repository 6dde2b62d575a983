// How fast the test server moves data on loopback, and how closely its pacing
// holds a rate: the server must never be what limits a measurement.
//
//   bench_test_server_throughput [path/to/tachymark-test-server] [seconds]
//
// Without a path it looks for ../tests/tachymark-test-server beside this program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/SystemClock.h"

extern char** environ;

namespace {

Quarn::Posix::SystemClock clockSource;

double seconds() { return static_cast<double>(clockSource.monotonicNow()) / 1e6; }

struct Server {
  pid_t pid = -1;
  int port = 0;
  int input = -1;
};

Server startServer(const std::string& path, std::vector<std::string> arguments) {
  Server server;
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return server;
  std::vector<std::string> argv = {path, "--exit-on-eof", "--time-limit", "600"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (posix_spawn(&server.pid, path.c_str(), &actions, nullptr, pointers.data(), environ) != 0) {
    server.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  server.input = in[1];
  char text[16] = {0};
  size_t length = 0;
  pollfd watch{out[0], POLLIN, 0};
  while (length + 1 < sizeof text && poll(&watch, 1, 10000) > 0) {
    if (read(out[0], text + length, 1) != 1 || text[length] == '\n') break;
    ++length;
  }
  server.port = std::atoi(text);
  return server;
}

void stopServer(Server& server) {
  if (server.input >= 0) close(server.input);
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
  }
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  char reply[256];
  if (write(fd, "HI\n", 3) != 3 || read(fd, reply, sizeof reply) <= 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Bytes moved on one connection in `duration` seconds.
uint64_t transfer(int port, bool upload, double duration) {
  int fd = connectTo(port);
  if (fd < 0) return 0;
  std::vector<char> buffer(1 << 20, 'x');
  const char* command = upload ? "UPLOAD 1000000000000000 1 1\n" : "DOWNLOAD 1000000000000000\n";
  uint64_t moved = 0;
  if (write(fd, command, std::strlen(command)) > 0) {
    double end = seconds() + duration;
    while (seconds() < end) {
      ssize_t n =
          upload ? write(fd, buffer.data(), buffer.size()) : read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      moved += static_cast<uint64_t>(n);
    }
  }
  close(fd);
  return moved;
}

double gigabits(const Server& server, bool upload, int connections, double duration) {
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  double start = seconds();
  for (int i = 0; i < connections; ++i) {
    workers.emplace_back([&] { total += transfer(server.port, upload, duration); });
  }
  for (auto& worker : workers) worker.join();
  return static_cast<double>(total.load()) * 8 / (seconds() - start) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string path;
  if (argc > 1) {
    path = argv[1];
  } else {
    char self[4096] = {0};
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string directory = length > 0 ? std::string(self, static_cast<size_t>(length)) : ".";
    path = directory.substr(0, directory.rfind('/')) + "/../tests/tachymark-test-server";
  }
  double duration = argc > 2 ? std::atof(argv[2]) : 2.0;

  Server server = startServer(path, {});
  if (server.port <= 0) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return 1;
  }
  std::printf("%-34s %10s\n", "case", "Gbit/s");
  for (int connections : {1, 4}) {
    std::printf("download, %d connection%-10s %10.2f\n", connections, connections > 1 ? "s" : "",
                gigabits(server, false, connections, duration));
    std::printf("upload, %d connection%-12s %10.2f\n", connections, connections > 1 ? "s" : "",
                gigabits(server, true, connections, duration));
  }
  stopServer(server);

  // Pacing: the rate reached against the rate asked, one connection each way.
  for (const char* rate : {"100M", "1G"}) {
    Server paced = startServer(path, {"--pacing-rate", rate});
    double asked = std::atof(rate) * (rate[std::strlen(rate) - 1] == 'G' ? 1.0 : 1e-3);
    double down = gigabits(paced, false, 1, duration);
    double up = gigabits(paced, true, 1, duration);
    std::printf("paced %-5s download %6.3f (%+5.1f%%), upload %6.3f (%+5.1f%%)\n", rate, down,
                (down / asked - 1) * 100, up, (up / asked - 1) * 100);
    stopServer(paced);
  }
  return 0;
}

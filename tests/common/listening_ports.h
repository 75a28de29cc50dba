// The TCP ports a child process listens on, read from its socket
// descriptors and the kernel's socket tables: how a test finds the port a
// program bound when its configuration asked for port 0.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace test_support {

// Every TCP port `pid` listens on.
inline std::set<int> AllListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Those the child opened itself: a socket of the simulated peers that the
// child inherited from this process does not count.
inline std::set<int> ListeningPorts(pid_t pid) {
  const std::set<int> ours = AllListeningPorts(::getpid());
  std::set<int> out;
  for (int port : AllListeningPorts(pid)) {
    if (ours.count(port) == 0) out.insert(port);
  }
  return out;
}

}  // namespace test_support

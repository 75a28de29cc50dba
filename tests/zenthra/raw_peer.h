// A scripted TCP peer for byte-level tests: it accepts one connection,
// records every byte that arrives, and after each expected number of bytes
// answers with crafted bytes (or closes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zenthra_test {

// Big-endian building blocks of Thrift binary messages.
inline std::string I8(int v) { return std::string(1, static_cast<char>(v)); }
inline std::string I16(int v) {
  return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}
// Unsigned, so values with the top bit set shift cleanly: 0x80010001 becomes 80 01 00 01.
inline std::string I32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}
inline std::string I64(uint64_t v) {
  return I32(static_cast<uint32_t>(v >> 32)) + I32(static_cast<uint32_t>(v));
}
// A four-byte length and then the bytes: Str("b") is 00 00 00 01 62.
inline std::string Str(const std::string& s) { return I32(static_cast<uint32_t>(s.size())) + s; }
// Iterating as unsigned char keeps bytes of 0x80 and above from becoming negative indexes into
// digits.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// Spaces may stand between pairs but not inside one. A single digit left at the end is ignored.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

class RawPeer {
 public:
  struct Step {
    // Counted from the start of the connection, not from the previous step.
    std::size_t expect_total;  // answer once this many bytes have arrived
    std::string reply;         // bytes to send then
    bool close = false;        // close the connection after replying
  };

  // The port stays 0, so the system picks a free one and getsockname reads it back. Listening
  // begins before the thread starts, so a client can connect as soon as the constructor returns.
  explicit RawPeer(std::vector<Step> script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Run(); });
  }

  ~RawPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    // Both descriptors are closed only after the join, so their numbers cannot be reused while the
    // thread still works with them.
    thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Returns a copy, since the thread may be appending at the same time.
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Run() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conn_fd_ = fd;
    }
    char buf[4096];
    std::size_t step = 0;
    while (true) {
      // Checked before each read, so one read can satisfy several steps. Once the script is used
      // up, the loop goes on recording until the connection ends.
      while (step < script_.size() && Received().size() >= script_[step].expect_total) {
        const auto& s = script_[step++];
        if (!s.reply.empty()) {
          ::send(fd, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
        }
        // Only shut down here; the destructor closes the descriptor.
        if (s.close) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // Released at the end of each pass, because Received() takes the same non-recursive mutex at
      // the top of the next one.
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::vector<Step> script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;  // guards received_ and conn_fd_
  std::string received_;
  int conn_fd_ = -1;
  std::jthread thread_;
};

}  // namespace zenthra_test

// One HTTP/1.1 request to a port on loopback, over a plain TCP connection
// that the server is asked to close: for tests of the program's small HTTP
// servers (the acknowledge endpoint, the observability endpoint).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

struct HttpAnswer {
  int status = -1;      // -1: the connection closed without an answer
  std::string headers;  // the status line and the header lines
  std::string body;
};

// Sends `method path`; with `json_body`, as an application/json body with
// its length. Waits at most 20 s for the answer.
inline HttpAnswer HttpExchange(std::uint16_t port, const std::string& method,
                               const std::string& path,
                               const std::optional<std::string>& json_body = std::nullopt) {
  HttpAnswer out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (json_body) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(json_body->size()) +
        "\r\n";
  }
  request += "Connection: close\r\n\r\n";
  if (json_body) request += *json_body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  const auto split = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return out;
  out.status = std::stoi(answer.substr(9, 3));
  out.headers = answer.substr(0, split);
  out.body = answer.substr(split + 4);
  return out;
}

}  // namespace test_support

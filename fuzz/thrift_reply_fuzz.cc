// Replies of the Thrift services: the input is what the peer answers to one
// call, read by the ELog client ("submitAction") or the helper client
// ("getPresentExternalIDs") as chosen by the input's first byte.
//
// The clients read from a real connection, so the reply travels over a
// loopback TCP connection made for each input: the peer's end writes the
// reply and shuts its sending side, the client sends its call and reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zenthra/thrift_wire.h"
#include "zenthra/timings.h"

namespace {

// A listening socket on 127.0.0.1 for the whole run.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  int fd() const { return fd_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Writes the whole reply; the peer's socket buffer holds far more than any
// input the fuzzer makes.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener listener;
  if (size < 1) return 0;
  const bool helper = (data[0] & 1) != 0;

  zenthra::Timings timings;
  timings.thrift_connect_timeout = std::chrono::seconds(5);
  timings.thrift_reply_timeout = std::chrono::seconds(5);
  auto socket = zenthra::OpenThriftSocket(listener.Address(), timings, "Zenthra's ELog");
  if (!socket) std::abort();
  const int peer = accept(listener.fd(), nullptr, nullptr);
  if (peer < 0) std::abort();
  WriteAll(peer, data + 1, size - 1);
  shutdown(peer, SHUT_WR);

  auto transport = std::make_shared<zenthra::WireTransport>(*socket);
  if (helper) {
    zenthra::QORVLenelHelperClient client(transport);
    qorv_lenel_helper::ExternalIDsList ids;
    ids.ids = {"005/002/000019/0001559894400"};
    (void)client.GetPresentExternalIDs(1559894400000, ids);
  } else {
    zenthra::ELogClient client(transport);
    fw::Action action;
    (void)client.SubmitAction(action);
  }
  close(peer);
  return 0;
}

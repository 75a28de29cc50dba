/*
 * Accepts Thrift connections and runs a message loop for each on its own thread, with a socket
 * transport that buffers both ways. Start binds and listens, AcceptLoop adds a Connection for each
 * peer, and Serve reads message headers and passes each message to the handler. Stop ends the
 * accept thread first and the connections after it, so none can be added while they are being
 * joined. All connections share the one handler, which may therefore be called from several
 * threads at once.
 */
#include "zenthra/thrift_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>
#include <thrift/transport/TTransportException.h>

namespace sim {

using apache::thrift::transport::TTransportException;

FdTransport::FdTransport(int fd) : fd_(fd), read_buffer_(64 * 1024) { write_buffer_.reserve(4096); }

// May return fewer bytes than asked. After a receive of 100 bytes, a read of 4 returns 4 and a
// read of 200 then returns the other 96; the socket is read again only once the buffer is empty. A
// return of 0 makes Thrift's readAll throw, which ends the loop in Serve.
uint32_t FdTransport::read(uint8_t* buf, uint32_t len) {
  if (read_pos_ == read_end_) {
    ssize_t got;
    do {
      got = ::recv(fd_, read_buffer_.data(), read_buffer_.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return 0;  // end of stream or a shut-down connection
    read_pos_ = 0;
    read_end_ = static_cast<uint32_t>(got);
  }
  const uint32_t n = std::min(len, read_end_ - read_pos_);
  std::memcpy(buf, read_buffer_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

// Only gathers bytes: nothing reaches the peer until flush().
void FdTransport::write(const uint8_t* buf, uint32_t len) {
  write_buffer_.insert(write_buffer_.end(), buf, buf + len);
}

// send() may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would end the process. The buffer is emptied
// on failure too, so a broken reply is not sent again.
void FdTransport::flush() {
  std::size_t sent = 0;
  while (sent < write_buffer_.size()) {
    ssize_t n = ::send(fd_, write_buffer_.data() + sent, write_buffer_.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_buffer_.clear();
      throw TTransportException(TTransportException::UNKNOWN, "send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  write_buffer_.clear();
}

namespace {

// inet_pton takes only dotted numbers and looks up no names, so "localhost" fails here.
base::Result<sockaddr_in> LoopbackAddress(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Fail(fmt::format("sim: {} is not an IPv4 address", host));
  }
  return addr;
}

// Returns a socket that is bound but not yet listening; the caller must close it.
base::Result<int> BoundSocket(const std::string& host, uint16_t port) {
  auto addr = LoopbackAddress(host, port);
  if (!addr) return base::Fail(addr.error());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("sim: socket: {}", strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved first, since close() may change errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("sim: bind {}:{}: {}", host, port, strerror(err)));
  }
  return fd;
}

// Asks the kernel for the port, which is the only way to learn it after binding to port 0.
uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

base::Result<uint16_t> UnusedPort(const std::string& host) {
  auto fd = BoundSocket(host, 0);
  if (!fd) return base::Fail(fd.error());
  const uint16_t port = PortOf(*fd);
  ::close(*fd);
  return port;
}

// Nothing notifies the condition variable and the predicate stays false, so only the stop request
// or the timeout ends the wait, not a spurious wake-up.
void SleepFor(std::stop_token stop, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait_for(lock, stop, delay, [] { return false; });
}

// Polls every millisecond. The count covers all connections accepted so far and does not drop when
// one closes.
bool ThriftService::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (connection_count_.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

base::Result<uint16_t> ThriftService::Start(const std::string& host, uint16_t port, bool listens) {
  // No socket stays open and no thread starts in this case; a port other than 0 is returned
  // unchanged.
  if (!listens) return port != 0 ? base::Result<uint16_t>(port) : UnusedPort(host);
  auto fd = BoundSocket(host, port);
  if (!fd) return base::Fail(fd.error());
  if (::listen(*fd, 64) != 0) {
    const int err = errno;
    ::close(*fd);
    return base::Fail(fmt::format("sim: listen: {}", strerror(err)));
  }
  // Must be set before the thread starts, because AcceptLoop reads it.
  listen_fd_ = *fd;
  accept_thread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  return PortOf(listen_fd_);
}

void ThriftService::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    // Sends small replies at once instead of letting the kernel hold them back to join them with
    // later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Connections are numbered from 1 in the order they are accepted.
    const int number = ++connection_count_;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->thread =
        std::jthread([this, fd, number](std::stop_token s) { Serve(s, fd, number); });
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.push_back(std::move(connection));
  }
}

// Both protocols share one transport, and so its buffers. The handler must read all arguments of a
// message, or the next readMessageBegin would start in the middle of them.
void ThriftService::Serve(std::stop_token stop, int fd, int number) {
  auto transport = std::make_shared<FdTransport>(fd);
  SimProtocol in(transport);
  SimProtocol out(transport);
  while (!stop.stop_requested()) {
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid = 0;
    try {
      in.readMessageBegin(name, type, seqid);
      if (!handler_->OnMessage(stop, number, in, out, *transport, name, type, seqid)) {
        break;
      }
    } catch (const std::exception&) {
      break;  // the peer went away or sent what we cannot read
    }
  }
  // The descriptor stays open until Stop() joins this thread, so nobody
  // ever shuts down a reused descriptor.
  ::shutdown(fd, SHUT_RDWR);
}

// May be called again, as the destructor does: the listener is then -1 and the list empty. It must
// not be called from a handler, whose thread would then wait for itself.
void ThriftService::Stop() {
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The stop request alone does not wake a blocked accept4; the shutdown before it does. The
    // descriptor is closed only after the join, when the thread no longer uses it.
    accept_thread_.request_stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // Taken out under the lock, so the joins below run without holding it.
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    // The request comes before the shutdown, so a handler waiting in SleepFor with this token
    // wakes up, and a thread blocked in recv is then released by the shutdown.
    c->thread.request_stop();
    ::shutdown(c->fd, SHUT_RDWR);
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

}  // namespace sim

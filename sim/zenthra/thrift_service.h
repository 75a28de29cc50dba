// A small threaded Thrift server for the simulated services: one accept
// thread and one thread per connection, binary protocol, unframed. Each
// message is handed to a MessageHandler, which reads the arguments and
// writes (or withholds) the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TVirtualTransport.h>

#include "base/error.h"

namespace sim {

// Buffered reads and writes over one connected descriptor. Kept simple and
// without the library's message-size accounting, so a long benchmark
// connection never trips it.
class FdTransport final : public apache::thrift::transport::TVirtualTransport<FdTransport> {
 public:
  explicit FdTransport(int fd);

  bool isOpen() const override { return true; }
  uint32_t read(uint8_t* buf, uint32_t len);
  void write(const uint8_t* buf, uint32_t len);
  void flush() override;

 private:
  int fd_;
  std::vector<uint8_t> read_buffer_;
  uint32_t read_pos_ = 0;
  uint32_t read_end_ = 0;
  std::vector<uint8_t> write_buffer_;
};

using SimProtocol = apache::thrift::protocol::TBinaryProtocolT<FdTransport>;

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Handles one message whose header has been read: reads its arguments
  // from `in` and writes any reply to `out` (then flushes `transport`).
  // Returns false to close the connection.
  virtual bool OnMessage(std::stop_token stop, int connection, SimProtocol& in, SimProtocol& out,
                         FdTransport& transport, const std::string& name,
                         apache::thrift::protocol::TMessageType type, int32_t seqid) = 0;
};

// Reserves a free port on `host` and releases it again, so that nothing
// listens there.
base::Result<uint16_t> UnusedPort(const std::string& host);

// Sleeps for `delay` or until `stop` is requested.
void SleepFor(std::stop_token stop, std::chrono::milliseconds delay);

class ThriftService {
 public:
  explicit ThriftService(MessageHandler* handler) : handler_(handler) {}
  ~ThriftService() { Stop(); }

  // Listens on host:port (0: any free port) and returns the port. With
  // `listens` false only a free port is returned.
  base::Result<uint16_t> Start(const std::string& host, uint16_t port, bool listens);
  void Stop();
  int ConnectionCount() const { return connection_count_.load(); }
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    int fd = -1;
    std::jthread thread;
  };

  void AcceptLoop(std::stop_token stop);
  void Serve(std::stop_token stop, int fd, int number);

  MessageHandler* handler_;
  int listen_fd_ = -1;
  std::jthread accept_thread_;
  std::atomic<int> connection_count_{0};
  std::mutex connections_mutex_;  // guards connections_
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace sim

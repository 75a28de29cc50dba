// The Thrift call layer that ZenthraClient and QorvLenelHelper talk through.
//
// The generated structs write and read the records; the call itself (message
// header, sequence number, reply checks, application exceptions) is ours, so
// that every byte and every error text is what the platform and our callers
// expect: binary protocol with strict writing and lenient reading, unframed,
// no service-name prefix, one connection per client, each message sent with
// one write once it is complete.
//
// Nothing here throws: every Thrift exception is caught at this edge and
// returned as a base::Error with the library's (or our) text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TVirtualTransport.h>

#include "base/error.h"
#include "fw_types.h"
#include "qorv_lenel_helper_types.h"
#include "zenthra/timings.h"

namespace zenthra {

// Splits "HOST:PORT" (the host may be a bracketed IPv6 literal; an empty host
// means this machine). The port must be a decimal number 0..65535. The
// program's one address reader, base::ParseHostPort, does the work.
base::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

// A TCP socket whose close() may run while another thread is inside read()
// or write(). close() only shuts the connection down and marks it closed,
// which wakes a blocked call; the descriptor itself is released with the
// object, so a concurrent call can never reach a reused descriptor. Every
// read or write on a closed socket fails with "Connection not open".
class ClosableSocket final : public apache::thrift::transport::TSocket {
 public:
  ClosableSocket(const std::string& host, int port);

  bool isOpen() const override;
  void close() override;
  uint32_t read(uint8_t* buf, uint32_t len) override;
  void write(const uint8_t* buf, uint32_t len) override;
  // Like write(), telling the kernel that more messages follow at once, so
  // that a run of one-way messages shares packets; the run's last message
  // goes out with write() and pushes them all.
  void WriteMore(const uint8_t* buf, uint32_t len);
  // Sends at once what WriteMore left waiting in the kernel (a run whose
  // last message was written with WriteMore too). Does nothing on a closed
  // socket.
  void Push();
  // Bytes written and not yet sent (held back, or waiting for the peer's
  // window); -1 when the kernel does not say. For tests and diagnostics.
  int UnsentBytes() const;

 private:
  [[noreturn]] void ThrowNotOpen() const;

  std::atomic<bool> closed_{false};
};

// Opens a ClosableSocket to "HOST:PORT": the connect is bounded by
// timings.thrift_connect_timeout, every later send and receive by
// timings.thrift_reply_timeout, and TCP keep-alive is on, so a half-open
// connection ends in a transport error instead of stalling for ever. A
// connect that fails names `peer` and the address after the library's text,
// "socket open() error: Connection refused (Zenthra's ELog at HOST:PORT)",
// since the ELog and the helper fail with the same words.
base::Result<std::shared_ptr<ClosableSocket>> OpenThriftSocket(const std::string& address,
                                                               const Timings& timings,
                                                               std::string_view peer);

// The transport of one client connection: reads come from a buffer that is
// refilled from the socket, writes collect in a buffer that flush() sends in
// one piece. Bytes are exactly those of an unbuffered socket.
class WireTransport final : public apache::thrift::transport::TVirtualTransport<WireTransport> {
 public:
  explicit WireTransport(std::shared_ptr<ClosableSocket> socket);

  bool isOpen() const override { return socket_->isOpen(); }
  void open() override {}
  void close() override { socket_->close(); }
  uint32_t read(uint8_t* buf, uint32_t len);
  void write(const uint8_t* buf, uint32_t len);
  void flush() override;
  // While set, flush() hands the message to the kernel saying that more
  // follow at once (one-way runs).
  void SetMoreFollows(bool more) { more_follows_ = more; }
  // Drops a message that could not be completed, so that none of it
  // reaches the connection with the next one.
  void DiscardWrite() { write_buffer_.clear(); }
  // Reads ahead until at least `n` bytes (at most kMaxReadAhead) wait in
  // the buffer, so that a reader sizes nothing for bytes that never came.
  // Throws as read() does, or "No more data to read." at the end.
  void Prefetch(uint32_t n);

  static constexpr uint32_t kMaxReadAhead = 16u << 20;

 private:
  std::shared_ptr<ClosableSocket> socket_;
  std::vector<uint8_t> read_buffer_;
  uint32_t read_pos_ = 0;
  uint32_t read_end_ = 0;
  std::vector<uint8_t> write_buffer_;
  bool more_follows_ = false;
};

// The binary protocol (strict writing, lenient reading) with our reading
// rules on top, so that no reply, however hostile, costs memory it does not
// deliver:
//  - a negative string, list, set or map length is "Invalid data length";
//  - a string is at most kMaxStringLength bytes, read in pieces of at most
//    32768 bytes;
//  - a list, set or map holds at most kMaxContainerSize elements, and the
//    bytes that the elements of a list need at the least must have arrived
//    before its length is handed on (the generated readers size a list
//    before its first element; maps and sets grow as elements come);
//  - every type code (of a field, an element, a key or a value) must be a
//    known one, and each element is read as the type its container
//    declared;
// and the field being read is tracked so that a failure can say which
// record and field it met.
class WireProtocol final
    : public apache::thrift::protocol::TVirtualProtocol<
          WireProtocol,
          apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>> {
  using Binary = apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>;
  using TType = apache::thrift::protocol::TType;

 public:
  static constexpr int32_t kMaxStringLength = 16 << 20;
  static constexpr int32_t kMaxContainerSize = 1 << 20;

  explicit WireProtocol(std::shared_ptr<WireTransport> transport)
      : TVirtualProtocol(transport), wire_(transport.get()) {}

  uint32_t readString(std::string& str);
  uint32_t readBinary(std::string& str) { return readString(str); }
  // Reads `size` bytes (a length already read) into `str`.
  uint32_t ReadStringBody(std::string& str, int32_t size);

  uint32_t readStructBegin(std::string& name);
  uint32_t readStructEnd();
  uint32_t readFieldBegin(std::string& name, TType& type, int16_t& id);
  uint32_t readMapBegin(TType& key_type, TType& value_type, uint32_t& size);
  uint32_t readMapEnd();
  uint32_t readListBegin(TType& elem_type, uint32_t& size);
  uint32_t readListEnd();
  uint32_t readSetBegin(TType& elem_type, uint32_t& size);
  uint32_t readSetEnd();
  uint32_t readBool(bool& value);
  uint32_t readBool(std::vector<bool>::reference value);
  uint32_t readByte(int8_t& byte);
  uint32_t readI16(int16_t& i16);
  uint32_t readI32(int32_t& i32);
  uint32_t readI64(int64_t& i64);
  uint32_t readDouble(double& dub);

  // Field ids being read, outermost record first (-1: between fields).
  const std::vector<int16_t>& FieldPath() const { return field_path_; }
  // Forgets what an earlier (possibly failed) read left behind.
  void ResetReadState() {
    field_path_.clear();
    frames_.clear();
  }

 private:
  // A value being read: a struct, or a container with its declared element
  // types (key and value alternate in a map).
  struct Frame {
    bool container = false;
    TType types[2] = {};
    uint8_t kinds = 1;  // 1, or 2 for a map
    uint32_t read = 0;  // elements (keys and values) read so far
  };

  // The next value of the innermost container must be of type `type`.
  void Expect(TType type);
  // Checks a container's header; `sized_early`: reads ahead the bytes its
  // elements need at the least.
  void CheckContainer(int32_t size, int8_t first, int8_t second, bool map, bool sized_early);

  WireTransport* wire_;  // the transport, typed
  std::vector<int16_t> field_path_;
  std::vector<Frame> frames_;
};

// The text of a platform exception as our callers see it.
std::string FwExceptionText(const fw::FwException& ex);
std::string QORVExceptionText(const qorv_lenel_helper::QORVException& ex);
// The text of an application exception: its message, or the default text of
// its type when the message is empty.
std::string ApplicationExceptionText(int32_t type, const std::string& message);

// What every Thrift client of ours shares: the transport, the two protocol
// objects over it and the sequence counter. One call at a time; callers hold
// their own lock around every call.
class ThriftClientBase {
 protected:
  explicit ThriftClientBase(std::shared_ptr<WireTransport> transport);

  // Writes the CALL header of `method` with the next sequence number, the
  // arguments, and sends the message. Returns the sequence number used.
  base::Result<int32_t> Send(const char* method,
                             const std::function<void(WireProtocol*)>& write_args);

  // Reads the reply header of `method` called with `seqid` and checks it.
  // On success the reply record follows on the input protocol.
  base::Status ReadReplyHeader(const std::string& method, int32_t seqid);

  // Reads a reply record with `read` (a generated presult's read), naming
  // the record and its two fields in any error.
  base::Status ReadReplyRecord(const char* record, const char* field0, const char* field1,
                               const std::function<void(WireProtocol*)>& read);

  // False for good once a call failed in a way that may leave the byte
  // stream out of step (a transport or protocol error: a message partly
  // written, a reply not read or read only in part). A platform's
  // exception, read whole, leaves it in step.
  bool InStep() const { return in_step_; }

  std::shared_ptr<WireTransport> transport_;
  std::shared_ptr<WireProtocol> iprot_;
  std::shared_ptr<WireProtocol> oprot_;

 private:
  base::Error RecordError(const char* record, const char* field0, const char* field1,
                          const std::exception& e);

  uint32_t seqid_ = 0;  // wraps like a signed 32-bit counter
  bool in_step_ = true;
};

// The client of the ELog service.
class ELogClient : private ThriftClientBase {
 public:
  explicit ELogClient(std::shared_ptr<WireTransport> transport)
      : ThriftClientBase(std::move(transport)) {}

  // "submitAction": sends the action and waits for the reply. A reply that
  // sets neither result nor exception gives an empty response.
  base::Result<fw::ActionResponse> SubmitAction(const fw::Action& action);
  // "submitActionA": one-way; done once the message is handed to the
  // connection. `more_follows`: another one-way message follows at once.
  base::Status SubmitActionA(const fw::Action& action, bool more_follows = false);

  using ThriftClientBase::InStep;
};

// The client of the de-duplication helper service.
class QORVLenelHelperClient : private ThriftClientBase {
 public:
  explicit QORVLenelHelperClient(std::shared_ptr<WireTransport> transport)
      : ThriftClientBase(std::move(transport)) {}

  // "getPresentExternalIDs". A reply that sets neither the result nor the
  // exception is an error ("getPresentExternalIDs failed: unknown result").
  base::Result<qorv_lenel_helper::ExternalIDsList> GetPresentExternalIDs(
      int64_t from_ms, const qorv_lenel_helper::ExternalIDsList& ids_list);

  using ThriftClientBase::InStep;
};

// Both clients are made over one transport; each makes its two protocol
// objects (output and input) over it.
std::shared_ptr<ELogClient> NewELogClientFactory(std::shared_ptr<WireTransport> transport);
std::shared_ptr<QORVLenelHelperClient> NewQORVLenelHelperClientFactory(
    std::shared_ptr<WireTransport> transport);

}  // namespace zenthra

/*
 * Carries the Thrift calls of the ELog and helper clients over TCP in the binary protocol. A
 * client writes a call through WireProtocol into WireTransport's buffer, and a flush hands it to
 * ClosableSocket in one go; a reply comes back the same way, header first and then the record.
 * WireProtocol checks sizes and type codes as it reads, before memory is set aside for them. A
 * failure that leaves the byte stream in doubt clears in_step_, which tells the owner of the
 * connection that later replies can no longer be matched to calls.
 */
#include "zenthra/thrift_wire.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <thrift/TApplicationException.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "ELog.h"
#include "QORVLenelHelper.h"
#include "base/address.h"

namespace zenthra {

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_BYTE;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_DOUBLE;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_I16;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_MAP;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_SET;
using apache::thrift::protocol::T_STOP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

constexpr const char* kNotOpen = "Connection not open";
constexpr const char* kInvalidDataLength = "Invalid data length";
// Strings arrive in pieces of at most this many bytes.
constexpr int32_t kStringPiece = 32768;
constexpr std::size_t kReadBufferSize = 64 * 1024;
// Keep-alive probes on an idle connection: the first after 30 s, then every
// 10 s; three unanswered probes end the connection.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;

// Zero and negative limits become 0, which TSocket takes as no time limit; anything above
// 2147483647 ms is cut to that, because the setters take an int.
int ClampMillis(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(d.count(), 0x7fffffff));
}

// The text of a library exception as our callers see it.
std::string ExceptionText(const std::exception& e) {
  // A negative length gets one fixed text whether this code or the Thrift library noticed it.
  if (auto* pe = dynamic_cast<const TProtocolException*>(&e)) {
    if (pe->getType() == TProtocolException::NEGATIVE_SIZE) {
      return kInvalidDataLength;
    }
  }
  return e.what();
}

}  // namespace

base::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  auto host_port = base::ParseHostPort(address);
  if (!host_port) return base::Fail(host_port.error());
  return std::make_pair(std::move(host_port->host), static_cast<int>(host_port->port));
}

// ClosableSocket

ClosableSocket::ClosableSocket(const std::string& host, int port) : TSocket(host, port) {}

bool ClosableSocket::isOpen() const {
  // close() leaves the descriptor in place, so TSocket alone would go on reporting an open socket;
  // closed_ has to be asked as well.
  return !closed_.load(std::memory_order_acquire) && TSocket::isOpen();
}

void ClosableSocket::close() {
  // The exchange lets one caller through, however many threads close at once. Shutting down,
  // instead of closing the descriptor, wakes a thread blocked in a read or write and keeps the
  // descriptor number from being reused under it.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // socket_ is set once by open() before the socket is shared and cleared
  // only by the destructor, so reading it here races with nothing.
  if (socket_ != THRIFT_INVALID_SOCKET) ::shutdown(socket_, SHUT_RDWR);
}

void ClosableSocket::ThrowNotOpen() const {
  throw TTransportException(TTransportException::NOT_OPEN, kNotOpen);
}

uint32_t ClosableSocket::read(uint8_t* buf, uint32_t len) {
  if (closed_.load(std::memory_order_acquire)) ThrowNotOpen();
  uint32_t got = 0;
  try {
    got = TSocket::read(buf, len);
  } catch (const TTransportException&) {
    // A close from another thread can surface as some unrelated socket error. Looking at closed_
    // again turns it into the same "not open" failure that a call made after the close gets.
    if (closed_.load(std::memory_order_acquire)) ThrowNotOpen();
    throw;
  }
  // After a shutdown recv returns 0, which would otherwise look like the peer ending the stream.
  if (got == 0 && closed_.load(std::memory_order_acquire)) ThrowNotOpen();
  return got;
}

void ClosableSocket::write(const uint8_t* buf, uint32_t len) {
  if (closed_.load(std::memory_order_acquire)) ThrowNotOpen();
  try {
    TSocket::write(buf, len);
  } catch (const TTransportException&) {
    if (closed_.load(std::memory_order_acquire)) ThrowNotOpen();
    throw;
  }
}

// Sends the bytes while telling the kernel that more will follow, so a partly filled frame is held
// back and small messages share packets. The kernel may take fewer bytes than offered; the loop
// goes on from `sent` until all are taken. The last partial frame then waits for a plain write or
// Push().
void ClosableSocket::WriteMore(const uint8_t* buf, uint32_t len) {
  uint32_t sent = 0;
  while (sent < len) {
    if (closed_.load(std::memory_order_acquire)) ThrowNotOpen();
    // MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(socket_, buf + sent, len - sent, MSG_NOSIGNAL | MSG_MORE);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    // Saved at once, since a later call could overwrite errno.
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (closed_.load(std::memory_order_acquire)) ThrowNotOpen();
    // The socket blocks, so EAGAIN here means that the send timeout ran out.
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      throw TTransportException(TTransportException::TIMED_OUT, "send timeout expired");
    }
    throw TTransportException(TTransportException::UNKNOWN,
                              std::string("write() send(): ") + strerror(err));
  }
}

void ClosableSocket::Push() {
  if (closed_.load(std::memory_order_acquire)) return;
  // Setting TCP_NODELAY (on already: TSocket's default) sends the frames
  // held back at once (tcp(7)). A failure leaves them to the next write,
  // which pushes them too.
  int on = 1;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Counts the bytes that the kernel has accepted but not yet sent; those sent and awaiting
// acknowledgement are not included. -1 means that the count could not be had, which is different
// from 0, an empty queue.
int ClosableSocket::UnsentBytes() const {
  int n = 0;
  if (socket_ == THRIFT_INVALID_SOCKET || ::ioctl(socket_, SIOCOUTQNSD, &n) != 0) return -1;
  return n;
}

// Gives back a connected socket, or an error text that names the peer and its address. The
// timeouts are set before open() because the connect itself must obey one of them. The reply
// timeout also bounds sends, so a peer that stops reading cannot hold a writer for longer than a
// silent one holds a reader.
base::Result<std::shared_ptr<ClosableSocket>> OpenThriftSocket(const std::string& address,
                                                               const Timings& timings,
                                                               std::string_view peer) {
  // The library would print its own diagnostics on standard error, outside
  // our log's line form; every failure reaches the caller as an error.
  static std::once_flag quiet;
  std::call_once(quiet, [] { apache::thrift::GlobalOutput.setOutputFunction([](const char*) {}); });
  auto host_port = SplitHostPort(address);
  if (!host_port) return base::Fail(host_port.error());
  auto& [host, port] = *host_port;
  // An address without a host, such as ":9090", means this machine.
  auto socket = std::make_shared<ClosableSocket>(host.empty() ? "localhost" : host, port);
  socket->setConnTimeout(ClampMillis(timings.thrift_connect_timeout));
  socket->setRecvTimeout(ClampMillis(timings.thrift_reply_timeout));
  socket->setSendTimeout(ClampMillis(timings.thrift_reply_timeout));
  socket->setKeepAlive(true);
  // A plain close: events already handed to the connection (one-way calls)
  // are still delivered, never reset away.
  socket->setLinger(false, 0);
  try {
    socket->open();
  } catch (const TException& e) {
    return base::Fail(fmt::format("{} ({} at {})", ExceptionText(e), peer, address));
  }
  // The descriptor exists only once open() has succeeded, so the probe timings cannot be set
  // earlier. Their results are not checked: a refusal leaves the system's own timings in force.
  const int fd = socket->getSocketFD();
  int idle = kKeepIdleSeconds, interval = kKeepIntervalSeconds, count = kKeepCount;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return socket;
}

// WireTransport

WireTransport::WireTransport(std::shared_ptr<ClosableSocket> socket)
    : socket_(std::move(socket)), read_buffer_(kReadBufferSize) {
  write_buffer_.reserve(4096);
}

// Serves small reads from the buffer, so that a reply's many short fields cost few system calls.
// It may return fewer bytes than asked: with 10 left in the buffer, a request for 16 gets 10, and
// the caller has to ask again. 0 means that the peer ended the stream.
uint32_t WireTransport::read(uint8_t* buf, uint32_t len) {
  if (read_pos_ == read_end_) {
    // A read-ahead for a large reply does not keep its memory.
    if (read_buffer_.size() > kReadBufferSize) {
      read_buffer_.resize(kReadBufferSize);
      read_buffer_.shrink_to_fit();
    }
    // With nothing buffered, a read at least as large as the buffer goes straight to the caller's
    // memory and saves a copy.
    if (len >= read_buffer_.size()) return socket_->read(buf, len);
    read_pos_ = read_end_ = 0;
    read_end_ = socket_->read(read_buffer_.data(), static_cast<uint32_t>(read_buffer_.size()));
    if (read_end_ == 0) return 0;
  }
  const uint32_t n = std::min(len, read_end_ - read_pos_);
  std::memcpy(buf, read_buffer_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

// Makes at least `n` bytes, capped at kMaxReadAhead, wait in the buffer, or throws. With read_pos_
// 10, read_end_ 30 and `n` 100, the 20 unread bytes move to the front and reading goes on until
// read_end_ is 100 or more.
void WireTransport::Prefetch(uint32_t n) {
  n = std::min(n, kMaxReadAhead);
  if (read_end_ - read_pos_ >= n) return;
  // Move what is left to the front, then grow the buffer for the rest.
  if (read_pos_ > 0) {
    std::memmove(read_buffer_.data(), read_buffer_.data() + read_pos_, read_end_ - read_pos_);
    read_end_ -= read_pos_;
    read_pos_ = 0;
  }
  if (read_buffer_.size() < n) read_buffer_.resize(n);
  while (read_end_ < n) {
    // Asks for as much as the buffer has room for, so bytes beyond `n` may arrive too; they stay
    // buffered for later reads.
    const uint32_t got = socket_->read(read_buffer_.data() + read_end_,
                                       static_cast<uint32_t>(read_buffer_.size()) - read_end_);
    if (got == 0) {
      throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
    }
    read_end_ += got;
  }
}

// Nothing reaches the socket before flush(), so a message that fails while being written can still
// be dropped whole.
void WireTransport::write(const uint8_t* buf, uint32_t len) {
  write_buffer_.insert(write_buffer_.end(), buf, buf + len);
}

void WireTransport::flush() {
  if (write_buffer_.empty()) return;
  try {
    if (more_follows_) {
      socket_->WriteMore(write_buffer_.data(), static_cast<uint32_t>(write_buffer_.size()));
    } else {
      socket_->write(write_buffer_.data(), static_cast<uint32_t>(write_buffer_.size()));
    }
  } catch (...) {
    // Part of the message may be out already. Left in the buffer, its bytes would go out again
    // ahead of the next message.
    write_buffer_.clear();
    throw;
  }
  write_buffer_.clear();
}

// WireProtocol

namespace {

// The fewest bytes a value of type `code` takes in the binary protocol; 0
// for a code that names no type. Takes the code as read, before it is
// trusted to be a TType.
uint32_t MinSize(int code) {
  switch (code) {
    case T_BOOL:
    case T_BYTE:
    case T_STRUCT:  // its STOP
      return 1;
    case T_I16: return 2;
    case T_I32:
    case T_STRING:  // its length
      return 4;
    case T_I64:
    case T_DOUBLE: return 8;
    // Two type bytes and a four-byte count; a set or list has one type byte and the count.
    case T_MAP: return 6;
    case T_SET:
    case T_LIST: return 5;
    default: return 0;
  }
}

[[noreturn]] void ThrowInvalidType(int type) {
  throw TProtocolException(TProtocolException::INVALID_DATA,
                           fmt::format("Invalid type code {}", type));
}

}  // namespace

uint32_t WireProtocol::readString(std::string& str) {
  Expect(T_STRING);
  int32_t size = 0;
  uint32_t result = Binary::readI32(size);
  return result + ReadStringBody(str, size);
}

// Takes the length as an argument because the older message header has already read it as its
// first word. Both bounds are checked before the string is touched.
uint32_t WireProtocol::ReadStringBody(std::string& str, int32_t size) {
  if (size < 0) {
    throw TProtocolException(TProtocolException::NEGATIVE_SIZE, kInvalidDataLength);
  }
  if (size > kMaxStringLength) {
    throw TProtocolException(
        TProtocolException::SIZE_LIMIT,
        fmt::format("String of {} bytes is over the limit of {}", size, kMaxStringLength));
  }
  str.clear();
  int32_t left = size;
  while (left > 0) {
    // The string grows by one piece at a time as bytes arrive, so a length that the peer claims
    // but never sends costs at most one piece beyond what came. A string of 70000 bytes is read as
    // 32768, 32768 and 4464.
    const int32_t piece = std::min(left, kStringPiece);
    const std::size_t at = str.size();
    str.resize(at + piece);
    trans_->readAll(reinterpret_cast<uint8_t*>(str.data() + at), static_cast<uint32_t>(piece));
    left -= piece;
  }
  return static_cast<uint32_t>(size);
}

// Holds each value read directly inside a container to the element type its header declared. A map
// alternates between two types: reads 0, 2, 4 must match the key type and reads 1, 3, 5 the value
// type. Outside a container, and for the fields of a struct, there is nothing to compare.
void WireProtocol::Expect(TType type) {
  if (frames_.empty() || !frames_.back().container) return;
  Frame& f = frames_.back();
  const TType declared = f.types[f.read % f.kinds];
  f.read += 1;
  if (declared != type) {
    throw TProtocolException(TProtocolException::INVALID_DATA,
                             fmt::format("Element of type {} where the container holds type {}",
                                         static_cast<int>(type), static_cast<int>(declared)));
  }
}

// Vets a container header before the reader acts on its count, then pushes the frame that Expect()
// consults for the elements. The type codes are checked first, because the size sum below relies
// on MinSize() being above 0 for each of them.
void WireProtocol::CheckContainer(int32_t size, int8_t first, int8_t second, bool map,
                                  bool sized_early) {
  if (MinSize(first) == 0) ThrowInvalidType(first);
  if (map && MinSize(second) == 0) ThrowInvalidType(second);
  if (size < 0) {
    throw TProtocolException(TProtocolException::NEGATIVE_SIZE, kInvalidDataLength);
  }
  if (size > kMaxContainerSize) {
    throw TProtocolException(
        TProtocolException::SIZE_LIMIT,
        fmt::format("Container of {} elements is over the limit of {}", size, kMaxContainerSize));
  }
  // The least the elements can occupy: 10 map entries from string to string need 10 * (4 + 4) = 80
  // bytes. The 64-bit product keeps a large count from wrapping round to a small one.
  const uint64_t least =
      static_cast<uint64_t>(size) * (MinSize(first) + (map ? MinSize(second) : 0));
  if (least > WireTransport::kMaxReadAhead) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
                             fmt::format("Container of {} elements needs {} bytes, over the limit "
                                         "of {}",
                                         size, least, WireTransport::kMaxReadAhead));
  }
  // Waiting until the smallest possible content has arrived means that a count with no data behind
  // it fails here, before the caller sizes a list from it.
  if (sized_early) wire_->Prefetch(static_cast<uint32_t>(least));
  Frame frame;
  frame.container = true;
  frame.types[0] = static_cast<TType>(first);
  frame.types[1] = static_cast<TType>(second);
  frame.kinds = map ? 2 : 1;
  frames_.push_back(frame);
}

uint32_t WireProtocol::readMapBegin(TType& key_type, TType& value_type, uint32_t& size) {
  // Checked against the enclosing container, if there is one, so it must come before
  // CheckContainer pushes this map's own frame. The other container readers keep the same order.
  Expect(T_MAP);
  int8_t k = 0, v = 0;
  int32_t n = 0;
  uint32_t result = Binary::readByte(k);
  result += Binary::readByte(v);
  result += Binary::readI32(n);
  // Entries are inserted one by one as they are read, so a map's count sets no memory aside and
  // needs no read-ahead.
  CheckContainer(n, k, v, /*map=*/true, /*sized_early=*/false);
  key_type = static_cast<TType>(k);
  value_type = static_cast<TType>(v);
  size = static_cast<uint32_t>(n);
  return result;
}

uint32_t WireProtocol::readListBegin(TType& elem_type, uint32_t& size) {
  Expect(T_LIST);
  int8_t e = 0;
  int32_t n = 0;
  uint32_t result = Binary::readByte(e);
  result += Binary::readI32(n);
  // The generated readers size a list before its first element.
  CheckContainer(n, e, e, /*map=*/false, /*sized_early=*/true);
  elem_type = static_cast<TType>(e);
  size = static_cast<uint32_t>(n);
  return result;
}

uint32_t WireProtocol::readSetBegin(TType& elem_type, uint32_t& size) {
  Expect(T_SET);
  int8_t e = 0;
  int32_t n = 0;
  uint32_t result = Binary::readByte(e);
  result += Binary::readI32(n);
  CheckContainer(n, e, e, /*map=*/false, /*sized_early=*/false);
  elem_type = static_cast<TType>(e);
  size = static_cast<uint32_t>(n);
  return result;
}

uint32_t WireProtocol::readMapEnd() {
  // Returns to the enclosing frame, so that the next sibling is checked against the right
  // container.
  if (!frames_.empty()) frames_.pop_back();
  return 0;
}
uint32_t WireProtocol::readListEnd() { return readMapEnd(); }
uint32_t WireProtocol::readSetEnd() { return readMapEnd(); }

uint32_t WireProtocol::readBool(bool& value) {
  Expect(T_BOOL);
  return Binary::readBool(value);
}
uint32_t WireProtocol::readBool(std::vector<bool>::reference value) {
  Expect(T_BOOL);
  return Binary::readBool(value);
}
uint32_t WireProtocol::readByte(int8_t& byte) {
  Expect(T_BYTE);
  return Binary::readByte(byte);
}
uint32_t WireProtocol::readI16(int16_t& i16) {
  Expect(T_I16);
  return Binary::readI16(i16);
}
uint32_t WireProtocol::readI32(int32_t& i32) {
  Expect(T_I32);
  return Binary::readI32(i32);
}
uint32_t WireProtocol::readI64(int64_t& i64) {
  Expect(T_I64);
  return Binary::readI64(i64);
}
uint32_t WireProtocol::readDouble(double& dub) {
  Expect(T_DOUBLE);
  return Binary::readDouble(dub);
}

uint32_t WireProtocol::readStructBegin(std::string& name) {
  Expect(T_STRUCT);
  // -1 stands for "no field yet", which RecordError leaves out of its text.
  field_path_.push_back(-1);
  // A frame that is no container shields the struct's fields from the type check of a list or map
  // around the struct.
  frames_.push_back(Frame{});
  return Binary::readStructBegin(name);
}

uint32_t WireProtocol::readStructEnd() {
  if (!field_path_.empty()) field_path_.pop_back();
  if (!frames_.empty()) frames_.pop_back();
  return Binary::readStructEnd();
}

uint32_t WireProtocol::readFieldBegin(std::string& name, TType& type, int16_t& id) {
  // Cleared first, so that a failure in the header of this field is not blamed on the one before
  // it.
  if (!field_path_.empty()) field_path_.back() = -1;
  int8_t code = 0;
  uint32_t result = Binary::readByte(code);
  id = 0;
  // STOP ends the struct and carries no field id, so nothing more may be read here.
  if (code == T_STOP) {
    type = T_STOP;
    return result;
  }
  // A field's type code is checked before anything is read by it.
  if (MinSize(code) == 0) ThrowInvalidType(code);
  type = static_cast<TType>(code);
  result += Binary::readI16(id);
  if (!field_path_.empty()) field_path_.back() = id;
  (void)name;
  return result;
}

// Texts

std::string FwExceptionText(const fw::FwException& ex) {
  return fmt::format("FwException({{What:{} ErrorId:{}}})", ex.what_, ex.errorId);
}

std::string QORVExceptionText(const qorv_lenel_helper::QORVException& ex) {
  return fmt::format("QORVException({{Message:{}}})", ex.message);
}

std::string ApplicationExceptionText(int32_t type, const std::string& message) {
  // The peer's own message wins; the numbered texts stand in when it sent none.
  if (!message.empty()) return message;
  switch (type) {
    case 1: return "unknown method";
    case 2: return "invalid message type";
    case 3: return "wrong method name";
    case 4: return "bad sequence ID";
    case 5: return "missing result";
    case 6: return "unknown internal error";
    case 7: return "unknown protocol error";
    default: return "unknown application exception";
  }
}

// ThriftClientBase

ThriftClientBase::ThriftClientBase(std::shared_ptr<WireTransport> transport)
    : transport_(std::move(transport)),
      iprot_(std::make_shared<WireProtocol>(transport_)),
      oprot_(std::make_shared<WireProtocol>(transport_)) {}

// Builds the whole call in the transport's buffer, flushes it and returns the number that its
// reply must carry. The counter, the buffer and in_step_ belong to the client and are not locked
// here, so calls on one client must be serialised by its owner.
base::Result<int32_t> ThriftClientBase::Send(const char* method,
                                             const std::function<void(WireProtocol*)>& write_args) {
  // A one-way call consumes a number like any other; the counter wraps.
  seqid_ += 1;
  const auto seqid = static_cast<int32_t>(seqid_);
  try {
    oprot_->writeMessageBegin(method, T_CALL, seqid);
    write_args(oprot_.get());
    oprot_->writeMessageEnd();
    transport_->writeEnd();
    transport_->flush();
  } catch (const std::exception& e) {
    // Drops a half-written message so that it cannot be sent in front of the next one.
    transport_->DiscardWrite();
    in_step_ = false;
    return base::Fail(ExceptionText(e));
  }
  return seqid;
}

// Reads a reply up to its record and checks that it answers this call. On Ok the record is still
// unread, and ReadReplyRecord must follow before another call is made. An application exception is
// read to its end here and returned as an error, after which the connection can go on being used.
base::Status ThriftClientBase::ReadReplyHeader(const std::string& method, int32_t seqid) {
  // Every failure below leaves (part of) a reply unread, except an
  // application exception that is read whole.
  bool read_whole = false;
  // The destructor runs on each return below, so an early exit need not remember to clear
  // in_step_.
  struct MarkOutOfStep {
    const bool& read_whole;
    bool& in_step;
    ~MarkOutOfStep() {
      if (!read_whole) in_step = false;
    }
  } mark{read_whole, in_step_};
  std::string name;
  int32_t type = 0;
  int32_t reply_seqid = 0;
  try {
    int32_t word = 0;
    iprot_->ResetReadState();
    iprot_->readI32(word);
    // The versioned form sets the top bit, which makes the word negative. Its upper half is the
    // version and its low byte the message type: 0x80010002 is version 1 with type 2, a reply.
    if (word < 0) {
      if ((static_cast<uint32_t>(word) & 0xFFFF0000u) != 0x80010000u) {
        return base::Fail("Bad version in ReadMessageBegin");
      }
      type = word & 0xFF;
      iprot_->readString(name);
    } else {
      // The older form: the word is the length of the method name.
      iprot_->ReadStringBody(name, word);
      int8_t byte = 0;
      iprot_->readByte(byte);
      type = byte;
    }
    iprot_->readI32(reply_seqid);
  } catch (const std::exception& e) {
    return base::Fail(ExceptionText(e));
  }
  if (name != method) return base::Fail(method + ": wrong method name");
  // A reply left over from an earlier call has the right method name but another number, so the
  // name alone does not settle it.
  if (reply_seqid != seqid) {
    return base::Fail(method + ": out of order sequence response");
  }
  if (type == T_EXCEPTION) {
    std::string message;
    int32_t ex_type = 0;
    iprot_->ResetReadState();
    try {
      std::string unused;
      TType ftype;
      int16_t fid = 0;
      iprot_->readStructBegin(unused);
      while (true) {
        iprot_->readFieldBegin(unused, ftype, fid);
        if (ftype == T_STOP) break;
        // Type and id must both match; a field that is unknown or has another type is skipped, so
        // additions by the peer do not break the reading.
        if (fid == 1 && ftype == T_STRING) {
          iprot_->readString(message);
        } else if (fid == 2 && ftype == T_I32) {
          iprot_->readI32(ex_type);
        } else {
          iprot_->skip(ftype);
        }
        iprot_->readFieldEnd();
      }
      iprot_->readStructEnd();
      iprot_->readMessageEnd();
    } catch (const std::exception& e) {
      return base::Fail(RecordError("TApplicationException", nullptr, nullptr, e));
    }
    // Nothing of this reply is left on the connection, so in_step_ keeps its value.
    read_whole = true;
    return base::Fail(ApplicationExceptionText(ex_type, message));
  }
  if (type != T_REPLY) return base::Fail(method + ": invalid message type");
  read_whole = true;
  return base::Ok();
}

// Reads the result record once its header has been accepted. `field0` and `field1` name the
// records held in fields 0 and 1 of the result and serve only the error text.
base::Status ThriftClientBase::ReadReplyRecord(const char* record, const char* field0,
                                               const char* field1,
                                               const std::function<void(WireProtocol*)>& read) {
  iprot_->ResetReadState();
  try {
    read(iprot_.get());
    iprot_->readMessageEnd();
    transport_->readEnd();
  } catch (const std::exception& e) {
    in_step_ = false;
    return base::Fail(RecordError(record, field0, field1, e));
  }
  return base::Ok();
}

// Names the deepest record we know in the text of a reading failure:
// "<record> field <id> read error: <text>".
base::Error ThriftClientBase::RecordError(const char* record, const char* field0,
                                          const char* field1, const std::exception& e) {
  const std::string text = ExceptionText(e);
  // An exception skips readStructEnd, so the path still shows where reading stopped. For
  // submitAction, {0, 3} gives "ActionResponse field 3 read error", {0, -1} gives "ActionResponse
  // read error", and {0} alone gives "submitAction_result field 0 read error".
  const auto& path = iprot_->FieldPath();
  if (path.size() >= 2) {
    const char* inner = path[0] == 0 ? field0 : path[0] == 1 ? field1 : nullptr;
    if (inner != nullptr && path[1] >= 0) {
      return base::Error(fmt::format("{} field {} read error: {}", inner, path[1], text));
    }
    if (inner != nullptr) {
      return base::Error(fmt::format("{} read error: {}", inner, text));
    }
  }
  if (!path.empty() && path[0] >= 0) {
    return base::Error(fmt::format("{} field {} read error: {}", record, path[0], text));
  }
  return base::Error(fmt::format("{} read error: {}", record, text));
}

// ELogClient

base::Result<fw::ActionResponse> ELogClient::SubmitAction(const fw::Action& action) {
  static const std::string kMethod = "submitAction";
  auto seqid = Send("submitAction", [&](WireProtocol* out) {
    elog::ELog_submitAction_pargs args;
    args.action = &action;
    args.write(out);
  });
  if (!seqid) return base::Fail(seqid.error());
  if (auto st = ReadReplyHeader(kMethod, *seqid); !st) {
    return base::Fail(st.error());
  }
  fw::ActionResponse response;
  elog::ELog_submitAction_presult result;
  // The generated reader fills `response` in place through this pointer, so it must be set before
  // the read and outlive it.
  result.success = &response;
  auto st = ReadReplyRecord("submitAction_result", "ActionResponse", "FwException",
                            [&](WireProtocol* in) { result.read(in); });
  if (!st) return base::Fail(st.error());
  // An exception declared by the service arrives in a complete reply, so it fails this call and
  // leaves the connection in step.
  if (result.__isset.ex) return base::Fail(FwExceptionText(result.ex));
  return response;
}

// Sends without waiting for a reply: Ok means that the socket took the bytes, not that the service
// handled the action. With `more_follows` the last partial frame may be held back, so a batch
// should pass false for its final action or be followed by a push.
base::Status ELogClient::SubmitActionA(const fw::Action& action, bool more_follows) {
  transport_->SetMoreFollows(more_follows);
  auto seqid = Send("submitActionA", [&](WireProtocol* out) {
    elog::ELog_submitActionA_pargs args;
    args.action = &action;
    args.write(out);
  });
  // Send reports failures by its return value, so this is reached either way and the setting
  // cannot leak into the next call.
  transport_->SetMoreFollows(false);
  if (!seqid) return base::Fail(seqid.error());
  return base::Ok();
}

// QORVLenelHelperClient

base::Result<qorv_lenel_helper::ExternalIDsList> QORVLenelHelperClient::GetPresentExternalIDs(
    int64_t from_ms, const qorv_lenel_helper::ExternalIDsList& ids_list) {
  static const std::string kMethod = "getPresentExternalIDs";
  auto seqid = Send("getPresentExternalIDs", [&](WireProtocol* out) {
    qorv_lenel_helper::QORVLenelHelper_getPresentExternalIDs_pargs args;
    args.fromMS = &from_ms;
    args.idsList = &ids_list;
    args.write(out);
  });
  if (!seqid) return base::Fail(seqid.error());
  if (auto st = ReadReplyHeader(kMethod, *seqid); !st) {
    return base::Fail(st.error());
  }
  qorv_lenel_helper::ExternalIDsList answer;
  qorv_lenel_helper::QORVLenelHelper_getPresentExternalIDs_presult result;
  result.success = &answer;
  auto st = ReadReplyRecord("getPresentExternalIDs_result", "ExternalIDsList", "QORVException",
                            [&](WireProtocol* in) { result.read(in); });
  if (!st) return base::Fail(st.error());
  if (result.__isset.e) return base::Fail(QORVExceptionText(result.e));
  // A result with neither an answer nor an exception is well formed on the wire; without this
  // check it would pass for an empty list, as if the platform held none of the ids.
  if (!result.__isset.success) {
    return base::Fail("getPresentExternalIDs failed: unknown result");
  }
  return answer;
}

std::shared_ptr<ELogClient> NewELogClientFactory(std::shared_ptr<WireTransport> transport) {
  return std::make_shared<ELogClient>(std::move(transport));
}

std::shared_ptr<QORVLenelHelperClient> NewQORVLenelHelperClientFactory(
    std::shared_ptr<WireTransport> transport) {
  return std::make_shared<QORVLenelHelperClient>(std::move(transport));
}

}  // namespace zenthra

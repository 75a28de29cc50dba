// Simulated Zenthra platform: the ELog and helper Thrift services and the
// LenelGateway gRPC service on loopback, for tests, benchmarks and the sim
// program. Each records every call and its parameters in arrival order and
// offers switches for the failures a bridge must survive: an exception on
// call N, the connection closed on call N, a delay before each reply, a
// gRPC error status, not listening at all.
//
//   sim::ZenthraSim sim;                  // ports 0: the system picks
//   auto ports = sim.Start();             // ports->elog, helper, gateway
//   ... "thrift:127.0.0.1:" + std::to_string(ports->elog) ...
//   sim.Elog().Calls();                   // what arrived
//   sim.Stop();                           // also done by the destructor
//
// The helper answers, by default, with those of the asked ids that ELog has
// received as "externalid"; SetFixedAnswer makes it answer a fixed list.
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "fw_types.h"
#include "lenel-gateway.pb.h"

namespace sim {

// What a Thrift service does with one call instead of answering normally.
struct ThriftFault {
  enum class Kind {
    kPlatformException,     // FwException (ELog) / QORVException (helper)
    kApplicationException,  // an application exception of `app_type`
    kCloseConnection,       // close the connection without answering
    kNoResult,              // a reply that sets neither result nor exception
    kLose,                  // ELog: read, forgotten and the connection closed
                            // unanswered (a call lost with its connection)
  };
  Kind kind = Kind::kPlatformException;
  std::string message;   // what / message of the exception
  std::string error_id;  // FwException's errorId
  int32_t app_type = 0;
};

struct ElogCall {
  std::string method;  // "submitAction" or "submitActionA"
  int32_t seqid = 0;
  fw::Action action;
  int connection = 0;  // 1 for the first connection accepted, and so on
};

struct HelperCall {
  int32_t seqid = 0;
  int64_t fromMS = 0;  // the argument, under its schema name
  std::vector<std::string> ids;
  int connection = 0;
};

class ThriftService;

// The ELog service.
class ElogSim {
 public:
  ElogSim();
  ~ElogSim();

  // Call n (1-based, counting every message that arrives, one-way ones too)
  // gets `fault` instead of its normal answer.
  void FailCall(int n, ThriftFault fault);
  // Every call from now on (but those FailCall names) is refused with an
  // FwException of this message, and its action is not stored: its external
  // id is neither kept nor reported by the helper. Nothing: calls are
  // answered again. A platform that fails every publish for a while.
  void RefuseAll(std::optional<std::string> message);
  // Wait this long before answering (or, for one-way calls, before taking
  // the next message).
  void SetDelay(std::chrono::milliseconds delay);
  // Answer "submitActionA" as if it were "submitAction" (a misbehaving
  // platform): the answer is read by the client's next call.
  void SetReplyToOneway(bool on);
  // Off: Calls() records nothing; only the count and the external ids are
  // kept (benchmarks). On by default.
  void SetRecordActions(bool on);

  std::vector<ElogCall> Calls() const;
  // The calls recorded since the last TakeCalls, forgotten here (a live
  // feed of a long run); the count and the external ids stay.
  std::vector<ElogCall> TakeCalls();
  std::size_t CallCount() const;
  // Waits until at least n calls have arrived; false on time-out.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;
  // Every "externalid" received, in arrival order.
  std::vector<std::string> ExternalIds() const;
  bool HasExternalId(const std::string& id) const;
  // Connections accepted so far.
  int ConnectionCount() const;
  // Waits until at least n connections have been accepted.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  friend class ZenthraSim;
  friend class HelperSim;
  class Handler;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<ThriftService> service_;
};

// The de-duplication helper service.
class HelperSim {
 public:
  explicit HelperSim(const ElogSim* elog);
  ~HelperSim();

  void FailCall(int n, ThriftFault fault);
  void SetDelay(std::chrono::milliseconds delay);
  // Answer this list, whatever is asked; nullopt: answer from ELog.
  void SetFixedAnswer(std::optional<std::vector<std::string>> ids);

  std::vector<HelperCall> Calls() const;
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;
  int ConnectionCount() const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  friend class ZenthraSim;
  class Handler;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<ThriftService> service_;
};

// The LenelGateway gRPC service.
class GatewaySim {
 public:
  GatewaySim();
  ~GatewaySim();

  // Call n (1-based) ends with this status instead of OK.
  void FailCall(int n, int grpc_code, std::string message);
  // Every call from now on ends with this status; code 0 switches it off.
  void FailAll(int grpc_code, std::string message);
  void SetDelay(std::chrono::milliseconds delay);
  // On: every call is taken (and counted) but never answered, until the
  // client gives it up (deadline, cancel) or the sim stops.
  void SetNeverAnswer(bool on);
  void SetRecordBlocks(bool on);  // off: count events only (benchmarks)

  std::vector<lenelGateway::EventBlock> Blocks() const;
  // The received messages as serialised bytes, in order.
  std::vector<std::string> RawBlocks() const;
  std::size_t CallCount() const;
  std::size_t EventCount() const;
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  friend class ZenthraSim;
  class Service;
  std::unique_ptr<Service> service_;
};

class ZenthraSim {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t elog_port = 0;  // 0: the system picks a free port
    uint16_t helper_port = 0;
    uint16_t gateway_port = 0;
    // false: the port is reserved and released again, so nothing listens
    // there and connecting is refused.
    bool elog_listens = true;
    bool helper_listens = true;
    bool gateway_listens = true;
  };
  struct Ports {
    uint16_t elog = 0;
    uint16_t helper = 0;
    uint16_t gateway = 0;
  };

  ZenthraSim();
  explicit ZenthraSim(Options options);
  ~ZenthraSim();
  ZenthraSim(const ZenthraSim&) = delete;
  ZenthraSim& operator=(const ZenthraSim&) = delete;

  base::Result<Ports> Start();
  // Stops the three services and joins every thread. Idempotent.
  void Stop();
  // Stops the helper service (its connections end) and starts it again on
  // the same port, as a restarted platform would. Connections are counted
  // on from before.
  base::Status RestartHelper();

  ElogSim& Elog() { return elog_; }
  HelperSim& Helper() { return helper_; }
  GatewaySim& Gateway() { return gateway_; }

  // "thrift:HOST:PORT", "HOST:PORT" and "grpc:HOST:PORT" of the running
  // services.
  std::string ElogUrl() const;
  std::string HelperAddress() const;
  std::string GatewayUrl() const;

 private:
  Options options_;
  Ports ports_;
  ElogSim elog_;
  HelperSim helper_;
  GatewaySim gateway_;
};

}  // namespace sim

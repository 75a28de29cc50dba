// EtcdCluster: a real etcd cluster (Debian's etcd-server) of 1 or 3 members
// on 127.0.0.1 for the tests of cluster mode: free client and peer ports,
// short raft timings (--heartbeat-interval=50 --election-timeout=500), data
// in a temporary directory, optionally serving its clients over TLS with
// client certificates (a CA and certificates made with openssl at start).
//
// A test kills (SIGKILL), freezes (SIGSTOP) and thaws (SIGCONT) members,
// starts them again with their data, stops and starts the whole cluster,
// finds the leader and runs etcdctl against it. Every member is killed and
// reaped when the object goes, and also when the test program itself dies
// (each member runs under setpriv --pdeathsig KILL): no test leaves an etcd
// behind. Members are started from the thread that made the object, which
// must outlive them (the death signal follows that thread).
//
// The constructor waits until every member answers a linearizable read
// (etcdctl endpoint health); `ok()` says whether it did.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_binary.h"
#include "common/temp_dir.h"
#include "common/wait.h"

namespace test_support {

inline constexpr const char* kEtcdProgram = "/usr/bin/etcd";
inline constexpr const char* kEtcdctlProgram = "/usr/bin/etcdctl";

class EtcdCluster {
 public:
  struct Options {
    int members = 1;
    // Clients over TLS: members with --cert-file/--key-file/--trusted-ca-file
    // and --client-cert-auth; ca_file(), client_cert() and client_key() are
    // what a client needs.
    bool tls = false;
    // Auth tokens as signed JWTs (an RSA key made at start) instead of
    // etcd's simple tokens; a JWT carries the revision of etcd's users and
    // roles it was made at, so a change to them makes it stale.
    bool jwt = false;
    // More flags for every member (e.g. "--auth-token-ttl=1").
    std::vector<std::string> extra_args = {};
  };

  struct Member {
    std::string name;
    std::uint16_t client_port = 0, peer_port = 0;
    std::string data_dir;
    std::unique_ptr<BinaryProcess> process;  // null: not running
    bool stopped = false;                    // SIGSTOP sent, no SIGCONT yet
  };

  EtcdCluster() : EtcdCluster(Options{}) {}
  explicit EtcdCluster(Options options) : options_(std::move(options)) {
    if (options_.tls && !MakeCertificates()) return;
    if (options_.jwt && !MakeJwtKey()) return;
    // A port found free may be taken before etcd binds it: then the
    // cluster is made again on other ports.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
      MakeMembers(attempt);
      for (int i = 0; i < size(); ++i) Launch(i);
      ok_ = WaitAllHealthy();
      if (!ok_) KillAll();
    }
    EXPECT_TRUE(ok_) << "the etcd cluster did not become healthy:\n" << Logs();
  }
  ~EtcdCluster() { KillAll(); }
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  bool ok() const { return ok_; }
  int size() const { return static_cast<int>(members_.size()); }
  const Member& member(int i) const { return members_.at(static_cast<std::size_t>(i)); }
  bool running(int i) const { return member(i).process != nullptr; }

  // "127.0.0.1:port", with "https://" in front for a TLS cluster.
  std::string Endpoint(int i) const {
    return std::string(options_.tls ? "https://" : "") +
           "127.0.0.1:" + std::to_string(member(i).client_port);
  }
  std::vector<std::string> Endpoints() const {
    std::vector<std::string> all;
    for (int i = 0; i < size(); ++i) all.push_back(Endpoint(i));
    return all;
  }
  // TLS clusters: the CA of the members' certificates, a client certificate
  // it signed, and a CA that signed nothing of this cluster.
  std::string ca_file() const { return dir_.path() + "/ca.crt"; }
  std::string client_cert() const { return dir_.path() + "/client.crt"; }
  std::string client_key() const { return dir_.path() + "/client.key"; }
  std::string other_ca_file() const { return dir_.path() + "/other-ca.crt"; }

  // The member's log so far (standard error).
  std::string Log(int i) const { return running(i) ? member(i).process->Err() : std::string(); }
  std::string Logs() const {
    std::string all;
    for (int i = 0; i < size(); ++i) all += "--- " + member(i).name + ":\n" + Tail(Log(i));
    return all;
  }

  // SIGKILL, then reaped.
  void Kill(int i) {
    Member& m = members_.at(static_cast<std::size_t>(i));
    if (m.process == nullptr) return;
    m.process->Stop(SIGKILL);
    m.process.reset();
    m.stopped = false;
  }
  void KillAll() {
    for (int i = 0; i < size(); ++i) Kill(i);
  }
  // SIGSTOP and SIGCONT: a member that is there and does not answer.
  void Freeze(int i) {
    Member& m = members_.at(static_cast<std::size_t>(i));
    ASSERT_NE(m.process, nullptr) << m.name << " is not running";
    ASSERT_EQ(kill(m.process->pid(), SIGSTOP), 0);
    m.stopped = true;
  }
  void Thaw(int i) {
    Member& m = members_.at(static_cast<std::size_t>(i));
    ASSERT_NE(m.process, nullptr) << m.name << " is not running";
    ASSERT_EQ(kill(m.process->pid(), SIGCONT), 0);
    m.stopped = false;
  }

  // Starts a member that was killed again, with its data; waits until it
  // answers (which needs a quorum of members running).
  bool Restart(int i) {
    if (!running(i)) Launch(i);
    return WaitHealthy(i);
  }
  // Starts every member that is not running, then waits until all answer.
  bool StartAll() {
    for (int i = 0; i < size(); ++i) {
      if (!running(i)) Launch(i);
    }
    return WaitAllHealthy();
  }

  // The member that is the raft leader now, as every running member that
  // answers sees it; nullopt when there is none (or they disagree).
  std::optional<int> Leader() {
    std::optional<std::uint64_t> leader_id;
    std::optional<int> leader;
    for (int i = 0; i < size(); ++i) {
      if (!running(i) || member(i).stopped) continue;
      RunResult r = Ctl(i, {"endpoint", "status", "-w", "json"});
      if (r.status != 0) continue;
      const auto status = nlohmann::json::parse(r.out, nullptr, false);
      if (!status.is_array() || status.empty()) continue;
      const auto& s = status[0]["Status"];
      if (!s.is_object() || !s["leader"].is_number() || !s["header"].is_object() ||
          !s["header"]["member_id"].is_number()) {
        continue;
      }
      const std::uint64_t id = s["header"]["member_id"].get<std::uint64_t>();
      const std::uint64_t lead = s["leader"].get<std::uint64_t>();
      if (lead == 0) return std::nullopt;
      if (leader_id && *leader_id != lead) return std::nullopt;
      leader_id = lead;
      if (id == lead) leader = i;
    }
    return leader;
  }
  // Waits until a leader is elected and known to every running member.
  std::optional<int> WaitLeader() {
    std::optional<int> leader;
    WaitUntil([&] { return (leader = Leader()).has_value(); });
    return leader;
  }

  // etcdctl against member `i` (-1: every member), with the cluster's TLS
  // files; `args` after the connection flags.
  RunResult Ctl(int i, const std::vector<std::string>& args) const {
    std::string endpoints;
    if (i >= 0) {
      endpoints = Endpoint(i);
    } else {
      for (int j = 0; j < size(); ++j) endpoints += (j > 0 ? "," : "") + Endpoint(j);
    }
    std::vector<std::string> all{"--endpoints=" + endpoints, "--dial-timeout=1s",
                                 "--command-timeout=2s"};
    if (options_.tls) {
      all.insert(all.end(),
                 {"--cacert=" + ca_file(), "--cert=" + client_cert(), "--key=" + client_key()});
    }
    all.insert(all.end(), args.begin(), args.end());
    RunOptions run;
    run.program = kEtcdctlProgram;
    run.env = {{"ETCDCTL_API", "3"}};
    run.limit = std::chrono::seconds(20);
    return BinaryProcess(all, run).Wait();
  }

  // Waits until member `i` answers a linearizable read. The member's own
  // process must still be running: one that could not bind its port (taken
  // by another test's etcd after FreePorts) has exited, and the etcd that
  // holds the port would answer the health check in its place.
  bool WaitHealthy(int i) {
    return WaitUntil([&] {
      return Alive(i) && Ctl(i, {"endpoint", "health"}).status == 0 && Alive(i);
    });
  }
  bool WaitAllHealthy() {
    for (int i = 0; i < size(); ++i) {
      if (!WaitHealthy(i)) return false;
    }
    for (int i = 0; i < size(); ++i) {
      if (!Alive(i)) return false;
    }
    return true;
  }
  // Whether member `i`'s process is running: started and not yet exited
  // (looked at without reaping it).
  bool Alive(int i) const {
    if (!running(i)) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(member(i).process->pid()), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
      return false;
    }
    return info.si_pid == 0;
  }

 private:
  static std::string Tail(const std::string& log) {
    constexpr std::size_t kTail = 3000;
    return log.size() > kTail ? log.substr(log.size() - kTail) : log;
  }

  // Free ports on 127.0.0.1, all different: held together, then let go.
  static std::vector<std::uint16_t> FreePorts(int n) {
    std::vector<int> fds;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < n; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
      fds.push_back(fd);
      ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) close(fd);
    return ports;
  }

  void MakeMembers(int attempt) {
    const int n = options_.members;
    const std::vector<std::uint16_t> ports = FreePorts(2 * n);
    members_.clear();
    members_.resize(static_cast<std::size_t>(n));
    initial_cluster_.clear();
    for (int i = 0; i < n; ++i) {
      Member& m = members_[static_cast<std::size_t>(i)];
      m.name = "m" + std::to_string(i);
      m.client_port = ports[static_cast<std::size_t>(2 * i)];
      m.peer_port = ports[static_cast<std::size_t>(2 * i + 1)];
      m.data_dir = dir_.path() + "/" + std::to_string(attempt) + "/" + m.name;
      initial_cluster_ += (i > 0 ? "," : "") + m.name + "=" + PeerUrl(m);
    }
    std::random_device seed;
    token_ = "ogb-test-" + std::to_string(seed());
  }

  static std::string PeerUrl(const Member& m) {
    return "http://127.0.0.1:" + std::to_string(m.peer_port);
  }

  void Launch(int i) {
    Member& m = members_.at(static_cast<std::size_t>(i));
    const std::string client_url = std::string(options_.tls ? "https" : "http") +
                                   "://127.0.0.1:" + std::to_string(m.client_port);
    std::vector<std::string> args{"--pdeathsig",
                                  "KILL",
                                  "--",
                                  kEtcdProgram,
                                  "--name=" + m.name,
                                  "--data-dir=" + m.data_dir,
                                  "--listen-client-urls=" + client_url,
                                  "--advertise-client-urls=" + client_url,
                                  "--listen-peer-urls=" + PeerUrl(m),
                                  "--initial-advertise-peer-urls=" + PeerUrl(m),
                                  "--initial-cluster=" + initial_cluster_,
                                  "--initial-cluster-state=new",
                                  "--initial-cluster-token=" + token_,
                                  "--heartbeat-interval=50",
                                  "--election-timeout=500",
                                  "--logger=zap",
                                  "--log-level=warn"};
    if (options_.tls) {
      args.insert(args.end(), {"--cert-file=" + dir_.path() + "/server.crt",
                               "--key-file=" + dir_.path() + "/server.key",
                               "--trusted-ca-file=" + ca_file(), "--client-cert-auth"});
    }
    if (options_.jwt) {
      args.push_back("--auth-token=jwt,pub-key=" + dir_.path() +
                     "/jwt.pub,priv-key=" + dir_.path() + "/jwt.key,sign-method=RS256");
    }
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    RunOptions run;
    run.program = "/usr/bin/setpriv";
    m.process = std::make_unique<BinaryProcess>(args, run);
    m.stopped = false;
  }

  bool OpenSsl(const std::vector<std::string>& args) {
    RunOptions run;
    run.program = "/usr/bin/openssl";
    RunResult r = BinaryProcess(args, run).Wait();
    EXPECT_EQ(r.status, 0) << "openssl " << args.at(0) << ": " << r.err;
    return r.status == 0;
  }

  bool MakeJwtKey() {
    const std::string d = dir_.path() + "/";
    return OpenSsl({"genrsa", "-out", d + "jwt.key", "2048"}) &&
           OpenSsl({"rsa", "-in", d + "jwt.key", "-pubout", "-out", d + "jwt.pub"});
  }

  // A CA, a server certificate for 127.0.0.1 and a client certificate
  // signed by it; and another CA.
  bool MakeCertificates() {
    const std::string d = dir_.path() + "/";
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};
    auto ca = [&](const std::string& name) {
      std::vector<std::string> a{"req", "-x509"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), {"-keyout", d + name + ".key", "-out", d + name + ".crt", "-days", "2",
                         "-subj", "/CN=" + name});
      return OpenSsl(a);
    };
    auto leaf = [&](const std::string& name, const std::string& extensions) {
      const std::string ext = dir_.Write(name + ".ext", extensions);
      std::vector<std::string> a{"req"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(),
               {"-keyout", d + name + ".key", "-out", d + name + ".csr", "-subj", "/CN=" + name});
      return OpenSsl(a) && OpenSsl({"x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.crt",
                                    "-CAkey", d + "ca.key", "-CAcreateserial", "-out",
                                    d + name + ".crt", "-days", "2", "-extfile", ext});
    };
    // The server's certificate is also the client certificate of etcd's
    // own HTTP gateway, which calls the member's gRPC port.
    return ca("ca") && ca("other-ca") &&
           leaf("server",
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth,clientAuth\n") &&
           leaf("client", "extendedKeyUsage=clientAuth\n");
  }

  const Options options_;
  // etcd syncs each write to disk before it answers; on a machine busy
  // writing (builds beside the tests) one sync can outlast a test's lease of
  // 2 s, and hosts lose leases they kept alive. Nothing of the members' data
  // outlives the test, so it lives in memory (tmpfs) where there is one.
  static std::filesystem::path DataRoot() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) {
      return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
  }
  TempDir dir_{DataRoot()};  // certificates and the members' data
  std::vector<Member> members_;
  std::string initial_cluster_, token_;
  bool ok_ = false;
};

}  // namespace test_support

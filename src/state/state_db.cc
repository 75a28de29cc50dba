#include "state/state_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include "base/nesting.h"

namespace state {
namespace {

constexpr char kSessionKey[] = "SESSID";
constexpr char kSubscriptionKey[] = "SUBID";
constexpr char kTimestampKey[] = "MSGTS";
constexpr char kAlarmPrefix[] = "ALARM:";
constexpr size_t kAlarmPrefixSize = sizeof(kAlarmPrefix) - 1;
constexpr size_t kScanCapacity = 1000;
// A record is one map of scalars; anything nested deeper than this is
// refused before it is read (a record holding a nested map or array at all
// is refused after reading, with the member named).
constexpr int kMaxRecordDepth = 64;

std::string Int64Bytes(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return out;
}

std::int64_t Int64FromBytes(const std::string& b) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) {
    u |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  }
  return static_cast<std::int64_t>(u);
}

base::Error StoreError(const leveldb::Status& s) {
  return base::Error(s.ToString(),
                     s.IsNotFound() ? base::ErrorKind::kNotFound : base::ErrorKind::kPlain);
}

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

// Makes `path` a file of mode 0600 (created empty when absent) before LevelDB
// opens it: LevelDB's own Env creates its files 0644 less the umask, and an
// existing file keeps the mode it has. The mode is set with fchmod, so the
// umask takes nothing away.
leveldb::Status PrepareFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return leveldb::Status::IOError(path, std::strerror(errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  if (rc == 0 && (st.st_mode & 0777) != kFileMode) rc = ::fchmod(fd, kFileMode);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return leveldb::Status::IOError(path, std::strerror(err));
  return leveldb::Status::OK();
}

// The Env every store is opened with: the default one, except that each file
// it creates or opens for writing (tables, write-ahead logs, manifests, the
// CURRENT file's temporary, LOG, LOCK) is 0600 first.
class PrivateFileEnv : public leveldb::EnvWrapper {
 public:
  PrivateFileEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (auto s = PrepareFile(f); !s.ok()) return s;
    return target()->NewWritableFile(f, r);
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (auto s = PrepareFile(f); !s.ok()) return s;
    return target()->NewAppendableFile(f, r);
  }
  leveldb::Status NewLogger(const std::string& f, leveldb::Logger** r) override {
    if (auto s = PrepareFile(f); !s.ok()) return s;
    return target()->NewLogger(f, r);
  }
  leveldb::Status LockFile(const std::string& f, leveldb::FileLock** l) override {
    if (auto s = PrepareFile(f); !s.ok()) return s;
    return target()->LockFile(f, l);
  }
};

// Process-wide like Env::Default(), which it wraps: every open store uses it.
leveldb::Env* PrivateEnv() {
  static PrivateFileEnv* env = new PrivateFileEnv();  // never destroyed
  return env;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// mkdir -p, the last element 0700: the store holds a session token. Parents
// get the usual mode. An existing directory that group or others may enter
// is tightened to 0700 with one log line.
base::Status MakeStateDirectory(const std::string& path, base::Logger& log) {
  std::filesystem::path dir(path);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    if (dir.has_parent_path() && !dir.parent_path().empty()) {
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) {
        return base::Fail(fmt::format("mkdir {}: {}", dir.parent_path().string(), ec.message()));
      }
    }
    if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
    }
    // mkdir's mode is less the umask; the directory wants exactly 0700.
    if (::chmod(path.c_str(), kDirectoryMode) != 0) {
      return base::Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
    }
    return base::Ok();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  if ((st.st_mode & 0077) != 0) {
    if (::chmod(path.c_str(), kDirectoryMode) != 0) {
      return base::Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
    }
    log.Info("State directory {} was open to group or others (mode {:04o}): now 0700", path,
             st.st_mode & 07777);
  }
  return base::Ok();
}

// The store's files that an earlier run left with a wider mode (written
// under another umask) become 0600 before the store reads them.
void TightenStoreFiles(const std::string& path) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsStoreFileName(it->path().filename().string())) continue;
    struct stat st {};
    const std::string file = it->path().string();
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0777) != kFileMode) {
      ::chmod(file.c_str(), kFileMode);
    }
  }
}

// Integers that MessagePack wrote as positive numbers come back as unsigned;
// they were signed when saved, so give them their kind back.
void RestoreSigned(AlarmRecord& record) {
  for (auto& [key, value] : record.items()) {
    (void)key;
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      value = static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
  }
}

base::Status CheckScalars(const AlarmRecord& alarm, const char* what) {
  if (!alarm.is_object()) {
    return base::Fail(
        fmt::format("{}: an alarm record must be a map, not {}", what, alarm.type_name()));
  }
  for (const auto& [key, value] : alarm.items()) {
    if (value.is_structured() || value.is_binary()) {
      return base::Fail(
          fmt::format("{}: value of \"{}\" is {}; an alarm record holds only text, "
                      "numbers, booleans and null",
                      what, key, value.type_name()));
    }
  }
  return base::Ok();
}

}  // namespace

bool IsStoreFileName(const std::string& name) {
  static constexpr std::string_view kFixed[] = {"CURRENT", "LOCK", "LOG", "LOG.old"};
  static constexpr std::string_view kNumbered[] = {".log", ".ldb", ".sst", ".dbtmp"};
  const std::string_view n = name;
  if (std::find(std::begin(kFixed), std::end(kFixed), n) != std::end(kFixed)) return true;
  if (n.starts_with("MANIFEST-")) return AllDigits(n.substr(9));
  for (std::string_view suffix : kNumbered) {
    if (n.ends_with(suffix)) return AllDigits(n.substr(0, n.size() - suffix.size()));
  }
  return false;
}

base::Result<std::string> EncodeAlarm(const AlarmRecord& alarm) {
  auto ok = CheckScalars(alarm, "encode alarm");
  if (!ok) return base::Fail(ok.error());
  try {
    std::vector<std::uint8_t> bytes = nlohmann::json::to_msgpack(alarm);
    return std::string(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<AlarmRecord> DecodeAlarm(const std::string& bytes) {
  // The reader recurses once per level: bound the nesting before building.
  if (auto st = base::CheckNesting(bytes, base::DocumentFormat::kMessagePack, kMaxRecordDepth);
      !st) {
    return base::Fail("decode alarm: record " + st.error().message());
  }
  AlarmRecord record;
  try {
    record = nlohmann::json::from_msgpack(bytes);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  auto ok = CheckScalars(record, "decode alarm");
  if (!ok) return base::Fail(ok.error());
  RestoreSigned(record);
  return record;
}

base::Result<std::shared_ptr<StateDB>> NewStateDB(const std::string& path,
                                                  std::shared_ptr<base::Logger> log) {
  if (!log) log = base::MainLogger();
  auto dir = MakeStateDirectory(path, *log);
  if (!dir) return base::Fail(dir.error());
  TightenStoreFiles(path);
  leveldb::Options options;
  options.create_if_missing = true;
  options.env = PrivateEnv();
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) return base::Fail(StoreError(s));
  return std::shared_ptr<StateDB>(
      new StateDB(path, std::move(log), std::unique_ptr<leveldb::DB>(raw)));
}

StateDB::StateDB(std::string filename, std::shared_ptr<base::Logger> log,
                 std::unique_ptr<leveldb::DB> db)
    : filename_(std::move(filename)), log_(std::move(log)), db_(std::move(db)) {}

StateDB::~StateDB() { Destroy(); }

base::Status StateDB::PutDaemonState(const DaemonState& state) {
  base::MutexLock lock(&mu_);
  if (!db_) return base::Fail(kClosedText);
  leveldb::WriteBatch batch;
  batch.Put(kSessionKey, state.ApiSessionID);
  batch.Put(kSubscriptionKey, Int64Bytes(state.ApiSubscriptionID));
  batch.Put(kTimestampKey, Int64Bytes(state.LastMessageTimestamp));
  leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return base::Fail(StoreError(s));
  return base::Ok();
}

base::Result<std::string> StateDB::GetStringOrDefault(const std::string& key,
                                                      const std::string& def) {
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), key, &value);
  if (s.IsNotFound()) return def;
  if (!s.ok()) return base::Fail(StoreError(s));
  return value;
}

base::Result<std::int64_t> StateDB::GetInt64OrDefault(const std::string& key, std::int64_t def) {
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), key, &value);
  if (s.IsNotFound()) return def;
  if (!s.ok()) return base::Fail(StoreError(s));
  if (value.size() < 8) {
    return base::Fail(
        fmt::format("state store: value of {} is {} bytes long, want 8", key, value.size()));
  }
  return Int64FromBytes(value);
}

base::Result<DaemonState> StateDB::GetDaemonState() {
  base::MutexLock lock(&mu_);
  if (!db_) return base::Fail(kClosedText);
  DaemonState state;
  auto session = GetStringOrDefault(kSessionKey, "");
  if (!session) return base::Fail(session.error());
  state.ApiSessionID = std::move(*session);
  auto sub = GetInt64OrDefault(kSubscriptionKey, 0);
  if (!sub) return base::Fail(sub.error());
  state.ApiSubscriptionID = *sub;
  auto ts = GetInt64OrDefault(kTimestampKey, 0);
  if (!ts) return base::Fail(ts.error());
  state.LastMessageTimestamp = *ts;
  return state;
}

base::Status StateDB::PutLnlAlarm(const std::string& id, const AlarmRecord& alarm) {
  base::MutexLock lock(&mu_);
  if (!db_) return base::Fail(kClosedText);
  auto bytes = EncodeAlarm(alarm);
  if (!bytes) return base::Fail(bytes.error());
  leveldb::Status s = db_->Put(leveldb::WriteOptions(), kAlarmPrefix + id, *bytes);
  if (!s.ok()) return base::Fail(StoreError(s));
  return base::Ok();
}

base::Result<AlarmRecord> StateDB::GetLnlAlarm(const std::string& id) {
  base::MutexLock lock(&mu_);
  if (!db_) return base::Fail(kClosedText);
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), kAlarmPrefix + id, &value);
  if (!s.ok()) return base::Fail(StoreError(s));
  return DecodeAlarm(value);
}

base::Result<std::vector<StrLnlAlarm>> StateDB::ScanLnlAlarms(std::ostream& trace) {
  base::MutexLock lock(&mu_);
  if (!db_) return base::Fail(kClosedText);
  std::vector<StrLnlAlarm> alarms;
  alarms.reserve(kScanCapacity);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  const leveldb::Slice prefix(kAlarmPrefix, kAlarmPrefixSize);
  trace << "SCANNING ALARMS!\n";
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    auto record = DecodeAlarm(it->value().ToString());
    if (!record) return base::Fail(record.error());
    leveldb::Slice key = it->key();
    key.remove_prefix(kAlarmPrefixSize);
    alarms.push_back(StrLnlAlarm{key.ToString(), std::move(*record)});
    trace << "SCANNED " << alarms.size() << " ALARMS!\n";
  }
  leveldb::Status s = it->status();
  it.reset();
  trace << "SCANNING ALARMS OK!\n";
  trace.flush();
  // An iterator fault drops the partial list: the caller gets the error.
  if (!s.ok()) return base::Fail(StoreError(s));
  return alarms;
}

base::Status StateDB::DeleteLnlAlarms(const std::vector<std::string>& ids) {
  base::MutexLock lock(&mu_);
  if (!db_) return base::Fail(kClosedText);
  leveldb::WriteBatch batch;
  for (const std::string& id : ids) batch.Delete(kAlarmPrefix + id);
  leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return base::Fail(StoreError(s));
  return base::Ok();
}

void StateDB::Destroy() {
  base::MutexLock lock(&mu_);
  db_.reset();
}

void StateDB::Deprovision() {
  base::MutexLock lock(&mu_);
  db_.reset();
  // Only what the store wrote: the directory may be a folder that holds
  // other things too (a StateUrl naming a shared folder).
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(filename_, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  std::vector<std::string> others;  // what stays, a file that would not go included
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code sec;
    if (IsStoreFileName(name) &&
        entry.symlink_status(sec).type() == std::filesystem::file_type::regular) {
      std::filesystem::remove(entry.path(), sec);
      if (!sec) continue;
    }
    others.push_back(name);
  }
  if (others.empty()) {
    ::rmdir(filename_.c_str());  // a directory already gone is no fault
    return;
  }
  std::sort(others.begin(), others.end());
  log_->Info("State directory {} kept: it holds what the state store did not write: {}", filename_,
             fmt::join(others, ", "));
}

}  // namespace state

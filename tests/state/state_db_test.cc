#include "state/state_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "common/temp_dir.h"

namespace state {
namespace {

class StateDBTest : public testing::Test {
 protected:
  std::shared_ptr<StateDB> Open() {
    auto db = NewStateDB(path_);
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  // Reads the raw bytes of `key` with LevelDB itself (the store closed).
  std::optional<std::string> Raw(const std::string& key) {
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(leveldb::Options(), path_, &raw);
    EXPECT_TRUE(s.ok()) << s.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    std::string value;
    s = db->Get(leveldb::ReadOptions(), key, &value);
    if (s.IsNotFound()) return std::nullopt;
    EXPECT_TRUE(s.ok()) << s.ToString();
    return value;
  }
  void PutRaw(const std::string& key, const std::string& value) {
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), path_, &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
  }

  TempDir root_;
  // Below two directories that do not exist yet.
  std::string path_ = root_.path() + "/a/b/state";
};

TEST_F(StateDBTest, NewDirectoryIsCreatedPrivateWithDefaults) {
  auto db = Open();
  ASSERT_TRUE(db);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto s = db->GetDaemonState();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ApiSessionID, "");
  EXPECT_EQ(s->ApiSubscriptionID, 0);
  EXPECT_EQ(s->LastMessageTimestamp, 0);
}

TEST_F(StateDBTest, DaemonStateBytesAndRoundTrip) {
  auto db = Open();
  ASSERT_TRUE(db->PutDaemonState({"sess-\x01tok", 1, -2}));
  auto s = db->GetDaemonState();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ApiSessionID, "sess-\x01tok");
  EXPECT_EQ(s->ApiSubscriptionID, 1);
  EXPECT_EQ(s->LastMessageTimestamp, -2);

  ASSERT_TRUE(
      db->PutDaemonState({"", std::numeric_limits<std::int64_t>::min(), 0x0102030405060708}));
  db->Destroy();
  EXPECT_EQ(Raw("SESSID"), std::string());
  EXPECT_EQ(Raw("SUBID"), std::string("\0\0\0\0\0\0\0\x80", 8));
  EXPECT_EQ(Raw("MSGTS"), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));

  auto again = Open();
  ASSERT_TRUE(again->PutDaemonState({"abc", 1, 1700000000}));
  again->Destroy();
  EXPECT_EQ(Raw("SESSID"), "abc");
  EXPECT_EQ(Raw("SUBID"), std::string("\x01\0\0\0\0\0\0\0", 8));
  auto reopened = Open();
  auto s2 = reopened->GetDaemonState();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->ApiSessionID, "abc");
  EXPECT_EQ(s2->LastMessageTimestamp, 1700000000);
}

TEST_F(StateDBTest, NumberValuesLongerOrShorterThanEightBytes) {
  Open()->Destroy();
  PutRaw("SUBID", std::string("\x05\0\0\0\0\0\0\0\xff\xff", 10));
  {
    auto db = Open();
    auto s = db->GetDaemonState();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ApiSubscriptionID, 5);
  }
  PutRaw("MSGTS", std::string("\x05\0\0", 3));
  auto db = Open();
  auto s = db->GetDaemonState();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("MSGTS"), std::string::npos);
}

TEST_F(StateDBTest, SecondOpenFailsWithTheLockError) {
  auto db = Open();
  auto second = NewStateDB(path_);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("lock"), std::string::npos) << second.error().message();
  db->Destroy();
  EXPECT_TRUE(NewStateDB(path_));  // released on close
}

TEST_F(StateDBTest, AlarmValuesKeepTheirKinds) {
  auto db = Open();
  AlarmRecord alarm = {{"text", "Door 1"},
                       {"float", 2.0},
                       {"neg", -7},
                       {"int", std::int64_t{42}},
                       {"big", std::numeric_limits<std::int64_t>::max()},
                       {"yes", true},
                       {"none", nullptr},
                       {"empty", ""}};
  ASSERT_TRUE(db->PutLnlAlarm("a1", alarm));
  auto got = db->GetLnlAlarm("a1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, alarm);
  EXPECT_TRUE((*got)["float"].is_number_float());
  EXPECT_TRUE((*got)["int"].is_number_integer());
  EXPECT_FALSE((*got)["int"].is_number_unsigned());
  EXPECT_TRUE((*got)["yes"].is_boolean());
  EXPECT_TRUE((*got)["none"].is_null());
  EXPECT_TRUE((*got)["text"].is_string());
}

TEST_F(StateDBTest, NestedValuesAreRefusedAndNothingStored) {
  auto db = Open();
  for (const AlarmRecord& bad :
       {AlarmRecord{{"x", 1}, {"m", {{"a", 1}}}}, AlarmRecord{{"l", AlarmRecord::array({1, 2})}},
        AlarmRecord("text"), AlarmRecord::array({1})}) {
    EXPECT_FALSE(db->PutLnlAlarm("bad", bad)) << bad.dump();
    EXPECT_FALSE(db->GetLnlAlarm("bad"));
  }
  auto scan_out = std::ostringstream();
  auto list = db->ScanLnlAlarms(scan_out);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(StateDBTest, ScanIsInKeyOrderWithinThePrefix) {
  auto db = Open();
  std::ostringstream out;
  auto empty = db->ScanLnlAlarms(out);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(out.str(), "SCANNING ALARMS!\nSCANNING ALARMS OK!\n");

  ASSERT_TRUE(db->PutLnlAlarm("b", {{"n", 2}}));
  ASSERT_TRUE(db->PutLnlAlarm("a:x:y", {{"n", 1}}));
  ASSERT_TRUE(db->PutLnlAlarm("B", {{"n", 0}}));
  ASSERT_TRUE(db->PutDaemonState({"s", 1, 1}));
  db->Destroy();
  PutRaw("ALARM", "not an alarm");
  PutRaw("ALARMS", "not an alarm");
  PutRaw("ALARM;", "not an alarm");
  PutRaw("AAAAA", "x");

  db = Open();
  std::ostringstream out2;
  auto list = db->ScanLnlAlarms(out2);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Id, "B");
  EXPECT_EQ((*list)[1].Id, "a:x:y");
  EXPECT_EQ((*list)[2].Id, "b");
  EXPECT_EQ((*list)[2].Alarm, AlarmRecord({{"n", 2}}));
  EXPECT_EQ(out2.str(),
            "SCANNING ALARMS!\nSCANNED 1 ALARMS!\nSCANNED 2 ALARMS!\n"
            "SCANNED 3 ALARMS!\nSCANNING ALARMS OK!\n");
}

TEST_F(StateDBTest, ScanStopsAtARecordThatDoesNotDecode) {
  Open()->Destroy();
  PutRaw("ALARM:a", std::string(1, '\x81'));  // a map that ends too soon
  auto db = Open();
  std::ostringstream out;
  EXPECT_FALSE(db->ScanLnlAlarms(out));
  EXPECT_EQ(out.str(), "SCANNING ALARMS!\n");
}

// Someone who can write the state directory could store a record nested
// tens of thousands of levels deep (about 70 KB): it is refused with an
// error instead of overflowing the reader's stack. A record just inside the
// bound is read and refused for its nested member as before.
TEST_F(StateDBTest, DeeplyNestedRecordIsRefusedWithoutReadingIt) {
  auto nested = [](int levels, bool arrays) {
    std::string bytes;
    for (int i = 0; i < levels; ++i) bytes += arrays ? "\x91" : "\x81\xa1k";
    return bytes + "\xc0";  // nil at the bottom
  };
  Open()->Destroy();
  PutRaw("ALARM:maps", nested(23000, false));
  PutRaw("ALARM:arrays", nested(70000, true));
  PutRaw("ALARM:shallow", "\x81\xa1x" + nested(63, false));
  auto db = Open();
  for (const char* id : {"maps", "arrays"}) {
    auto got = db->GetLnlAlarm(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().message(), "decode alarm: record nested deeper than 64 levels");
  }
  auto shallow = db->GetLnlAlarm("shallow");
  ASSERT_FALSE(shallow);
  EXPECT_NE(shallow.error().message().find("value of \"x\" is object"), std::string::npos)
      << shallow.error().message();
  std::ostringstream out;
  auto scan = db->ScanLnlAlarms(out);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "decode alarm: record nested deeper than 64 levels");
}

TEST_F(StateDBTest, GetAndDeleteAlarms) {
  auto db = Open();
  auto missing = db->GetLnlAlarm("never");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("NotFound"), std::string::npos);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  ASSERT_TRUE(db->PutLnlAlarm("1", {{"v", 1}}));
  ASSERT_TRUE(db->PutLnlAlarm("2", {{"v", 2}}));
  EXPECT_TRUE(db->DeleteLnlAlarms({}));
  EXPECT_TRUE(db->DeleteLnlAlarms({"1", "never"}));
  EXPECT_FALSE(db->GetLnlAlarm("1"));
  EXPECT_TRUE(db->GetLnlAlarm("2"));
}

TEST_F(StateDBTest, ClosedStoreRefusesEverything) {
  auto db = Open();
  db->Destroy();
  db->Destroy();
  std::ostringstream out;
  for (const base::Error& e :
       {db->PutDaemonState({}).error(), db->GetDaemonState().error(),
        db->PutLnlAlarm("a", {{"x", 1}}).error(), db->GetLnlAlarm("a").error(),
        db->ScanLnlAlarms(out).error(), db->DeleteLnlAlarms({"a"}).error()}) {
    EXPECT_EQ(e.message(), kClosedText);
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(StateDBTest, DeprovisionRemovesTheDirectory) {
  auto db = Open();
  ASSERT_TRUE(db->PutDaemonState({"s", 9, 9}));
  db->Deprovision();
  EXPECT_FALSE(std::filesystem::exists(path_));
  db->Deprovision();
  db->Destroy();
  EXPECT_EQ(db->GetDaemonState().error().message(), kClosedText);
  auto fresh = Open();
  auto s = fresh->GetDaemonState();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ApiSessionID, "");
  EXPECT_EQ(s->ApiSubscriptionID, 0);
}

// A StateUrl may name a folder that holds more than this store: another
// site's state folder, an operator's notes. Deprovisioning deletes the
// store's own files and leaves the rest, naming it in one log line; the
// folder stays because it is not empty.
TEST_F(StateDBTest, DeprovisionDeletesOnlyTheStoresOwnFiles) {
  Open()->PutDaemonState({"s", 9, 9});
  const std::string other = path_ + "/site-2";
  {
    auto neighbour = NewStateDB(other);
    ASSERT_TRUE(neighbour);
    ASSERT_TRUE((*neighbour)->PutDaemonState({"theirs", 7, 77}));
  }
  std::ofstream(path_ + "/notes.txt") << "kept";
  std::filesystem::create_directory(path_ + "/000009.log");  // a folder, though named like a log

  std::ostringstream log_text;
  auto db = NewStateDB(path_, base::Logger::ToStream("main", log_text));
  ASSERT_TRUE(db);
  (*db)->Deprovision();

  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"000009.log", "notes.txt", "site-2"}));
  EXPECT_NE(log_text.str().find("State directory " + path_ +
                                " kept: it holds what the state store did not write: "
                                "000009.log, notes.txt, site-2\n"),
            std::string::npos)
      << log_text.str();
  auto neighbour = NewStateDB(other);
  ASSERT_TRUE(neighbour);
  auto theirs = (*neighbour)->GetDaemonState();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->ApiSessionID, "theirs");
  EXPECT_EQ(theirs->LastMessageTimestamp, 77);
  (*neighbour)->Destroy();

  // Emptied of the foreign entries, the next store's deprovisioning takes
  // the folder too, and logs nothing.
  std::filesystem::remove_all(other);
  std::filesystem::remove(path_ + "/notes.txt");
  std::filesystem::remove(path_ + "/000009.log");
  std::ostringstream quiet;
  auto again = NewStateDB(path_, base::Logger::ToStream("main", quiet));
  ASSERT_TRUE(again);
  (*again)->Deprovision();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(quiet.str(), "");
}

TEST(StoreFileName, LevelDBsOwnNames) {
  for (const char* own : {"CURRENT", "LOCK", "LOG", "LOG.old", "MANIFEST-000001", "000003.log",
                          "000005.ldb", "000007.sst", "000002.dbtmp", "123456789.log"}) {
    EXPECT_TRUE(IsStoreFileName(own)) << own;
  }
  for (const char* other : {"", "CURRENT.bak", "LOG.older", "MANIFEST-", "MANIFEST-1x", ".log",
                            "a.log", "site.json", "000003.log.gz", "current", "LOCKED"}) {
    EXPECT_FALSE(IsStoreFileName(other)) << other;
  }
}

// The process's umask for the length of a test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

std::map<std::string, mode_t> Modes(const std::string& dir) {
  std::map<std::string, mode_t> modes;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
    modes[e.path().filename().string()] = st.st_mode & 07777;
  }
  return modes;
}

// The store holds the session token: under a umask of 0 the folder is 0700
// and every file the store writes is 0600, those written later too (tables
// of a memtable flush and of the compaction after it, the new log and
// manifest and LOG.old of a reopening).
TEST_F(StateDBTest, FilesArePrivateWhateverTheUmask) {
  ScopedUmask open_umask(0);
  auto db = Open();
  ASSERT_TRUE(db->PutDaemonState({"token", 1, 2}));
  // More than a memtable (4 MiB): a table file is written.
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(db->PutLnlAlarm(std::to_string(i), {{"text", big}}));
  }
  db->Destroy();  // waits for the background flush
  db = Open();
  ASSERT_TRUE(db->PutDaemonState({"token", 1, 3}));
  db->Destroy();

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto modes = Modes(path_);
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode, 0600u) << name;
  // Each kind of file the store writes was there to be looked at.
  auto has = [&](const std::string& part) {
    return std::any_of(modes.begin(), modes.end(),
                       [&](const auto& m) { return m.first.find(part) != std::string::npos; });
  };
  for (const char* kind : {"CURRENT", "LOCK", "LOG.old", "MANIFEST-", ".ldb", ".log"}) {
    EXPECT_TRUE(has(kind)) << kind;
  }
}

// A directory an earlier run (or an operator) left open to others is
// tightened once, with one log line, and the store's files in it with it.
TEST_F(StateDBTest, AnOpenDirectoryIsTightenedWithOneLine) {
  ScopedUmask open_umask(0);
  std::filesystem::create_directories(path_);
  ASSERT_EQ(chmod(path_.c_str(), 0755), 0);
  std::ofstream(path_ + "/LOG") << "an earlier run's log\n";
  ASSERT_EQ(chmod((path_ + "/LOG").c_str(), 0644), 0);
  std::ofstream(path_ + "/notes.txt") << "not the store's";
  ASSERT_EQ(chmod((path_ + "/notes.txt").c_str(), 0644), 0);

  std::ostringstream log_text;
  auto log = base::Logger::ToStream("main", log_text);
  for (int run = 0; run < 2; ++run) {
    auto db = NewStateDB(path_, log);
    ASSERT_TRUE(db) << db.error().message();
    (*db)->Destroy();
  }
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto modes = Modes(path_);
  EXPECT_EQ(modes.at("LOG.old"), 0600u);  // the earlier run's, renamed by LevelDB
  EXPECT_EQ(modes.at("notes.txt"), 0644u);
  const std::string line =
      "State directory " + path_ + " was open to group or others (mode 0755): now 0700\n";
  const std::string text = log_text.str();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace state

/*
 * Checks what a logger puts out for a stream, for standard error and for the journal. The first
 * two are read back as text and compared behind the time prefix. The journal tests replace the
 * function that sends an entry with CaptureEntry, which stores a copy of each entry in a shared
 * list, and Sent() hands that list to the test. How standard error is recognized as the journal is
 * checked separately, with the device and inode of a temporary file.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "common/temp_dir.h"

namespace base {
namespace {

TEST(LoggerTest, LineFormHasDateTimeAndExactlyOneLineBreak) {
  std::ostringstream out;
  auto log = Logger::ToStream("main", out);
  log->Info("Loading Config from '{}'\n", "");
  log->Error("{}", "plain");
  log->Debug("two\nlines");
  // Ten characters of date, a space, eight of time and a space make 20, hence the substr(20)
  // below.
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string text = out.str();
  std::istringstream lines(text);
  std::string l1, l2, l3, l4;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  EXPECT_TRUE(std::regex_search(l1, stamp));
  EXPECT_EQ(l1.substr(20), "Loading Config from ''");
  EXPECT_EQ(l2.substr(20), "plain");
  EXPECT_EQ(l3.substr(20), "two");
  EXPECT_EQ(l4, "lines");  // later lines unprefixed
  EXPECT_EQ(text.back(), '\n');
  // The first message brings its own line break: a second one added to it would show here as an
  // empty line.
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

// A batch's lines reach the log when it is flushed (or goes), each with its
// own prefix, in order, and before whatever is logged after the flush.
TEST(LoggerTest, BatchedLinesKeepTheirFormAndPlace) {
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  auto lines_of = [&](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(std::regex_search(l, stamp)) << l;
      // A failed EXPECT does not end the test, and substr(20) throws on a shorter line, so such a
      // line is kept whole.
      out.push_back(l.size() >= 20 ? l.substr(20) : l);
    }
    return out;
  };
  const std::vector<std::string> want = {"before",
                                         "Got 1 events. 0 of them are already saved",
                                         "Alarm #a - saved",
                                         "Alarm #a - unsaved",
                                         "after",
                                         "last"};
  // The same steps run against each kind of logger; the callback is called while the three batched
  // lines are still held back.
  auto run = [](Logger& log, const std::function<void()>& check_nothing_yet) {
    log.Info("before");
    {
      LogBatch batch(log);
      batch.Info("Got {} events. {} of them are already saved", 1, 0);
      batch.Info("Alarm #{} - saved\n", "a");  // one line break, as Log
      batch.Info("Alarm #{} - unsaved", "a");
      check_nothing_yet();
      batch.Flush();
      log.Info("after");
      batch.Info("last");
    }  // the batch goes: its line is written
  };
  {
    std::ostringstream out;
    auto log = Logger::ToStream("main", out);
    run(*log, [&] { EXPECT_EQ(lines_of(out.str()), std::vector<std::string>{"before"}); });
    EXPECT_EQ(lines_of(out.str()), want);
  }
  {
    auto log = Logger::Stderr("main");
    testing::internal::CaptureStderr();
    // Reading the captured text also ends the capture, so nothing can be checked midway here.
    run(*log, [] {});
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()), want);
  }
}

TEST(LoggerTest, DiscardingLoggerWritesNothing) {
  auto log = Logger::Discard("oaapi");
  log->Info("nothing {}", 1);  // must not crash or write
  EXPECT_EQ(log->name(), "oaapi");
}

TEST(JournalStream, NamesStandardErrorOnlyByItsDeviceAndInode) {
  TempDir dir;
  const std::string path = dir.Write("stream", "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Both files exist at the same time, so they cannot share an inode on one device.
  const std::string other = dir.Write("other", "");
  struct stat mine {
  }, theirs{};
  ASSERT_EQ(::fstat(fd, &mine), 0);
  ASSERT_EQ(::stat(other.c_str(), &theirs), 0);
  const std::string dev = std::to_string(mine.st_dev);
  const std::string ino = std::to_string(mine.st_ino);
  // A value without content is passed on as a null pointer. With device 5 and inode 12, only
  // "5:12" names the open file; "5:13", "512", "5:12x", "a:12" and "-5:12" must all be turned
  // down.
  const struct {
    const char* what;
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"this file", dev + ":" + ino, true},
      {"another file", std::to_string(theirs.st_dev) + ":" + std::to_string(theirs.st_ino), false},
      {"same device, other inode", dev + ":" + std::to_string(mine.st_ino + 1), false},
      {"no colon", dev + ino, false},
      {"trailing text", dev + ":" + ino + "x", false},
      {"not a number", "a:" + ino, false},
      {"negative", "-" + dev + ":" + ino, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJournalStream(c.value ? c.value->c_str() : nullptr, fd), c.journal) << c.what;
  }
  ::close(fd);
}

// The entries a Journal logger sent, each as its NAME=value fields.
base::Mutex sent_mu;
// Global because CaptureEntry is a plain function with no object to write to. It outlives a test,
// so SetUp empties it.
std::vector<std::vector<std::string>> sent GUARDED_BY(sent_mu);

// Copies each field by its given length, as an iovec promises no terminating zero. Returning 0
// reports the entry as accepted; a negative errno would send the line to standard error instead.
int CaptureEntry(const struct iovec* fields, int count) {
  std::vector<std::string> entry;
  for (int i = 0; i < count; ++i) {
    entry.emplace_back(static_cast<const char*>(fields[i].iov_base), fields[i].iov_len);
  }
  base::MutexLock lock(&sent_mu);
  sent.push_back(std::move(entry));
  return 0;
}

class JournalLogger : public testing::Test {
 protected:
  void SetUp() override {
    base::MutexLock lock(&sent_mu);
    sent.clear();
    SetJournalSendForTesting(&CaptureEntry);
  }
  // Without this, later tests in the same process would still send to CaptureEntry.
  void TearDown() override { SetJournalSendForTesting(nullptr); }

  // Returns a copy made under the lock, so the caller compares without holding it.
  static std::vector<std::vector<std::string>> Sent() {
    base::MutexLock lock(&sent_mu);
    return sent;
  }
};

TEST_F(JournalLogger, SendsTheMessageWithLevelIdentifierAndFields) {
  auto log = Logger::Journal("main", {{"ONGUARD_BRIDGE_CONF", "/etc/onguard-bridge/site1.json"}});
  log->Info("Getting missed Events since {}\n", 17);
  log->Debug("State = {}", "StateIdle");
  log->Error("Connection not open");
  log->Info("two\nlines");
  const std::string conf = "ONGUARD_BRIDGE_CONF=/etc/onguard-bridge/site1.json";
  const std::string ident = "SYSLOG_IDENTIFIER=onguard-bridge";
  using Entry = std::vector<std::string>;
  // The priorities are syslog's: 6 for info, 7 for debug, 3 for error. The break that ends the
  // first message is dropped, while the one inside the last stays, since a single entry can hold
  // several lines.
  EXPECT_EQ(Sent(), (std::vector<Entry>{
                        {"MESSAGE=Getting missed Events since 17", "PRIORITY=6", ident, conf},
                        {"MESSAGE=State = StateIdle", "PRIORITY=7", ident, conf},
                        {"MESSAGE=Connection not open", "PRIORITY=3", ident, conf},
                        {"MESSAGE=two\nlines", "PRIORITY=6", ident, conf},
                    }));
}

// Equality here means that the very logger passed in came back.
TEST_F(JournalLogger, OnlyAStandardErrorLoggerChangesAndOnlyWhenThatIsTheJournal) {
  std::ostringstream out;
  auto to_stream = Logger::ToStream("main", out);
  const std::vector<JournalField> fields = {{"ONGUARD_BRIDGE_CONF", "/c.json"}};
  EXPECT_EQ(Logger::WithJournalFields(to_stream, fields), to_stream);
  auto discard = Logger::Discard("oaapi");
  EXPECT_EQ(Logger::WithJournalFields(discard, fields), discard);
  // The test's own standard error is the journal only if JOURNAL_STREAM
  // says so; either way the answer follows the detection.
  auto to_stderr = Logger::Stderr("main");
  auto with = Logger::WithJournalFields(to_stderr, fields);
  if (StderrIsJournal()) {
    EXPECT_NE(with, to_stderr);
  } else {
    EXPECT_EQ(with, to_stderr);
  }
  // Nothing was logged, so attaching fields must not send an entry by itself.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(JournalLogger, ALineTheJournalRefusesGoesToStandardError) {
  // Takes the place of the sender that SetUp installed, and TearDown removes it as well.
  SetJournalSendForTesting([](const struct iovec*, int) { return -EIO; });
  auto log = Logger::Journal("main", {{"ONGUARD_BRIDGE_CONF", "/c.json"}});
  testing::internal::CaptureStderr();
  log->Error("Invalid Session");
  const std::string err = testing::internal::GetCapturedStderr();
  // regex_match has to cover the whole output: one stamped line and nothing else, such as a note
  // about the failed send.
  EXPECT_TRUE(
      std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Invalid Session\n)")))
      << err;
}

}  // namespace
}  // namespace base

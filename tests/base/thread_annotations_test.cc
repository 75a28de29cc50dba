// The thread rules as the Clang build (`make tsa`) enforces them: small
// programs built against the real base/mutex.h by the same compiler with
// -Wthread-safety -Werror. A broken rule must stop the build with the
// analysis' own message on its line, and the forms the code base uses must
// build clean; so the annotations are known to be switched on and to say
// what the headers promise.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_binary.h"
#include "common/temp_dir.h"

namespace {

using test_support::RunBinary;
using test_support::RunOptions;

constexpr const char* kPrelude = R"(#include "base/mutex.h"
struct Account {
  void Deposit(int n) EXCLUDES(mu_);
  void DepositLocked(int n) REQUIRES(mu_);
  base::Mutex mu_;
  base::CondVar changed_;
  int balance_ GUARDED_BY(mu_) = 0;
};
)";

struct Case {
  const char* function;  // one line
  const char* refusal;   // the analysis' message; empty: builds clean
};

const Case kCases[] = {
    {"void A(Account& a) { a.balance_ += 1; }",
     "writing variable 'balance_' requires holding mutex 'a.mu_' exclusively"},
    {"int B(Account& a) { return a.balance_; }",
     "reading variable 'balance_' requires holding mutex 'a.mu_'"},
    {"void C(Account& a) { a.DepositLocked(1); }",
     "calling function 'DepositLocked' requires holding mutex 'a.mu_' exclusively"},
    {"void D(Account& a) { base::MutexLock l(&a.mu_); a.Deposit(1); }",
     "cannot call function 'Deposit' while mutex 'a.mu_' is held"},
    {"void E(Account& a) { a.changed_.Wait(&a.mu_); }",
     "calling function 'Wait' requires holding mutex 'a.mu_' exclusively"},
    {"void F(Account& a) { a.mu_.Lock(); }", "mutex 'a.mu_' is still held at the end of function"},
    {"void G(Account& a) { base::MutexLock l(&a.mu_); a.balance_ += 1; a.DepositLocked(1); }", ""},
    {"void H(Account& a) { base::MutexLock l(&a.mu_); while (a.balance_ == 0) "
     "a.changed_.Wait(&a.mu_); }",
     ""},
    {"bool I(Account& a, std::stop_token s) { base::MutexLock l(&a.mu_); "
     "return a.changed_.WaitFor(&a.mu_, s, std::chrono::milliseconds(1)) && a.balance_ > 0; }",
     ""},
    {"void J(Account& a) { a.mu_.Lock(); a.balance_ = 0; a.mu_.Unlock(); a.Deposit(1); }", ""},
};

// Builds `source` (syntax and analysis only) and gives the compiler's
// result.
test_support::RunResult Analyse(const TempDir& dir, const std::string& name,
                                const std::string& source) {
  const std::string path = dir.Write(name, source);
  RunOptions options;
  options.program = OGB_CLANGXX;
  options.inherit_env = true;
  return RunBinary(
      {"-std=c++20", "-fsyntax-only", "-Wthread-safety", "-Werror", "-I" OGB_SOURCE_DIR, path},
      options);
}

TEST(ThreadAnnotationsTest, BrokenRulesStopTheBuildAndKeptOnesBuild) {
  if (!std::filesystem::exists(OGB_CLANGXX)) GTEST_SKIP() << "no clang++-14 (test list)";
  TempDir dir;
  // The refused cases go into one file, each on a line of its own, and the
  // clean ones into another: two runs of the compiler in all.
  std::string refused = kPrelude, clean = kPrelude;
  int line = static_cast<int>(std::count(refused.begin(), refused.end(), '\n'));
  std::vector<std::pair<std::string, const Case*>> expected;  // "refused.cc:LINE:"
  for (const Case& c : kCases) {
    if (*c.refusal == '\0') {
      clean += std::string(c.function) + "\n";
    } else {
      refused += std::string(c.function) + "\n";
      expected.emplace_back("refused.cc:" + std::to_string(++line) + ":", &c);
    }
  }

  const auto bad = Analyse(dir, "refused.cc", refused);
  EXPECT_NE(bad.status, 0);
  std::vector<std::string> lines;
  std::istringstream err(bad.err);
  for (std::string l; std::getline(err, l);) lines.push_back(l);
  for (const auto& [where, c] : expected) {
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(where) != std::string::npos && l.find(c->refusal) != std::string::npos;
    });
    EXPECT_TRUE(found) << c->function << "\nwants: " << c->refusal << "\ngot:\n" << bad.err;
  }

  const auto good = Analyse(dir, "clean.cc", clean);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.err, "");
}

}  // namespace

// The status page in a real browser: the program runs two sites in
// directory mode against the simulated peers of this process, one of them
// is cut off (its OnGuard simulator stopped), and headless Chromium opens
// /status. The test reads the rows of the page as the browser built them
// (--dump-dom) and keeps a screenshot in the build's test-output folder.
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http_exchange.h"
#include "common/run_binary.h"
#include "common/sim_site.h"
#include "common/temp_dir.h"
#include "common/wait.h"

namespace {

using namespace std::chrono_literals;
using test_support::BinaryProcess;
using test_support::WaitUntil;

constexpr const char* kChromium = "/usr/bin/chromium";

// Text of an element's inside as a reader sees it: tags dropped, the
// serializer's character references resolved, spaces folded.
std::string TextOf(const std::string& html) {
  std::string text = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  const std::pair<const char*, const char*> refs[] = {
      {"&lt;", "<"},  {"&gt;", ">"},   {"&quot;", "\""},
      {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};  // last: it would make the others
  for (const auto& [ref, c] : refs) {
    for (std::size_t at = text.find(ref); at != std::string::npos; at = text.find(ref, at + 1)) {
      text.replace(at, std::strlen(ref), c);
    }
  }
  text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A row of the rendered table: its class and its cells by class.
struct Row {
  std::string kind;  // "ok" or "problem"
  std::map<std::string, std::string> cells;
};

std::vector<Row> RowsOf(const std::string& dom) {
  std::vector<Row> rows;
  const auto body = dom.find("<tbody>");
  if (body == std::string::npos) return rows;
  static const std::regex tr(R"re(<tr class="([a-z]+)">([\s\S]*?)</tr>)re");
  static const std::regex td(R"re(<td class="([a-z ]+)">([\s\S]*?)</td>)re");
  const std::string rest = dom.substr(body);
  for (std::sregex_iterator r(rest.begin(), rest.end(), tr), end; r != end; ++r) {
    Row row;
    row.kind = (*r)[1];
    const std::string inside = (*r)[2];
    for (std::sregex_iterator d(inside.begin(), inside.end(), td); d != end; ++d) {
      std::string name = (*d)[1];
      name = name.substr(name.rfind(' ') + 1);  // "count minute" -> "minute"
      row.cells[name] = TextOf((*d)[2]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

class StatusBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kChromium))
        << kChromium << " is missing: scripts/install-deps test installs it";
    ASSERT_TRUE(site_.Start(/*grpc=*/false, "sites/a.json"));
    // The second site: its own OnGuard, the same Zenthra. Its file name
    // holds markup, which the page must show as text.
    ASSERT_TRUE(cut_.Start());
    cut_.AddUser("bridge", "", "");
    nlohmann::json conf = nlohmann::json::parse(test_support::ReadFile(site_.conf_path));
    conf["LnlUrl"] = cut_.BaseUrl();
    conf["StateUrl"] = "file:" + site_.dir.path() + "/state-b";
    cut_path_ = site_.dir.Write("sites/b<i>&cut.json", conf.dump());
    site_.run.env["ONGUARD_BRIDGE_METRICS_ADDR"] = "127.0.0.1:0";
  }

  std::uint16_t EndpointPort(BinaryProcess& p) {
    static const std::regex line(R"(Observability endpoint listening on port (\d+): )");
    if (!p.WaitForErr("Observability endpoint listening on port ", 30s)) return 0;
    std::smatch m;
    const std::string err = p.Err();
    if (!std::regex_search(err, m, line)) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  // The row of /status.json for `conf`; null when there is none.
  nlohmann::json JsonRow(std::uint16_t port, const std::string& conf) {
    auto doc = nlohmann::json::parse(test_support::HttpExchange(port, "GET", "/status.json").body,
                                     nullptr, false);
    if (doc.is_discarded()) return nullptr;
    for (const auto& row : doc["sites"]) {
      if (row["conf"] == conf) return row;
    }
    return nullptr;
  }

  // Chromium, headless, with a profile of its own in a temporary folder.
  test_support::RunResult Chromium(const std::vector<std::string>& args) {
    test_support::RunOptions run;
    run.program = kChromium;
    run.env = {{"HOME", profile_.path()}, {"PATH", "/usr/bin:/bin"}};
    run.limit = 60s;
    std::vector<std::string> all = {"--headless",
                                    "--no-sandbox",
                                    "--disable-gpu",
                                    "--no-first-run",
                                    "--user-data-dir=" + profile_.path() + "/profile",
                                    "--window-size=1800,500"};
    all.insert(all.end(), args.begin(), args.end());
    BinaryProcess chromium(all, run);
    return chromium.Wait();
  }

  test_support::SimSite site_;
  sim::OnGuardSim cut_;
  std::string cut_path_;
  TempDir profile_;
};

TEST_F(StatusBrowserTest, TheCutOffSiteComesFirstWithItsStateAndCause) {
  BinaryProcess p({"-cmd", "daemon", "-confdir", site_.dir.path() + "/sites"}, site_.run);
  ASSERT_TRUE(p.started());
  const std::uint16_t port = EndpointPort(p);
  ASSERT_NE(port, 0) << p.Err();
  // Both subscribed (their acknowledge endpoints start once the
  // subscription is made), then the second one's OnGuard goes away.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto a = JsonRow(port, site_.conf_path);
        const auto b = JsonRow(port, cut_path_);
        return !a.is_null() && !b.is_null() && a["subscribed"] == true && b["subscribed"] == true &&
               a["ack_listening"] == true && b["ack_listening"] == true;
      },
      60s))
      << p.Err();
  cut_.Stop();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto b = JsonRow(port, cut_path_);
        return !b.is_null() && b["subscribed"] == false && b["reconnections"] >= 1 &&
               b["last_error"].is_string();
      },
      30s))
      << JsonRow(port, cut_path_).dump() << "\n"
      << p.Err();

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  const test_support::RunResult dump = Chromium({"--dump-dom", url});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const std::string& dom = dump.out;
  EXPECT_NE(dom.find(R"(<meta http-equiv="refresh" content="5">)"), std::string::npos) << dom;
  // The file name's markup stayed text: the browser made no element of it.
  EXPECT_EQ(dom.find("<i>"), std::string::npos) << dom;

  const std::vector<Row> rows = RowsOf(dom);
  ASSERT_EQ(rows.size(), 2u) << dom;
  const Row& cut = rows[0];
  EXPECT_EQ(cut.kind, "problem");
  EXPECT_EQ(cut.cells.at("conf"), cut_path_);
  EXPECT_EQ(cut.cells.at("state").rfind("StateConnecting", 0), 0u) << cut.cells.at("state");
  EXPECT_NE(cut.cells.at("state").find("not subscribed"), std::string::npos);
  EXPECT_EQ(cut.cells.at("cause"), "subscription_error") << p.Err();
  EXPECT_GE(std::stoi(cut.cells.at("reconnections")), 1);
  EXPECT_NE(cut.cells.at("error"), "");
  EXPECT_EQ(cut.cells.at("since"), "not subscribed");
  EXPECT_EQ(cut.cells.at("ack"), "127.0.0.1:0");

  const Row& ok = rows[1];
  EXPECT_EQ(ok.kind, "ok");
  EXPECT_EQ(ok.cells.at("conf"), site_.conf_path);
  EXPECT_TRUE(ok.cells.at("state") == "StateRecieving" || ok.cells.at("state") == "StateRecievingA")
      << ok.cells.at("state");
  EXPECT_NE(ok.cells.at("since"), "not subscribed");
  EXPECT_NE(ok.cells.at("since").find(" ago)"), std::string::npos) << ok.cells.at("since");
  EXPECT_EQ(ok.cells.at("reconnections"), "0");
  EXPECT_EQ(ok.cells.at("cause"), "");
  EXPECT_EQ(ok.cells.at("listening"),
            "yes, port " + std::to_string(JsonRow(port, site_.conf_path)["ack_port"].get<int>()));
  EXPECT_EQ(ok.cells.at("minute"), "0 / 0");
  EXPECT_EQ(ok.cells.count("owner"), 0u);  // not a cluster

  // The screenshot, kept for a person to look at.
  const std::string out_dir = test_support::BinaryDir() + "/test-output";
  std::filesystem::create_directories(out_dir);
  const std::string shot = out_dir + "/status_page.png";
  std::filesystem::remove(shot);
  const test_support::RunResult s = Chromium({"--screenshot=" + shot, url});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string png = test_support::ReadFile(shot);
  ASSERT_GT(png.size(), 8u) << shot;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace

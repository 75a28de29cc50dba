// The observability endpoint: five read-only pages on the program's HTTP
// server.
#include "metrics/endpoint.h"

#include <utility>

#include <fmt/format.h>

#include "base/rate_limit.h"
#include "httpserver/server.h"
#include "metrics/exposition.h"
#include "metrics/status_page.h"

namespace metrics {

namespace {

// Scrapers send a handful of short headers and no body.
constexpr std::uint32_t kMaxHeader = 8 * 1024;
constexpr std::uint64_t kMaxBody = 8 * 1024;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Every reply goes through here, errors included, so each carries "no-store" and a probe or
// browser gets the state of the moment, not a cached one.
httpserver::Response Page(int status, std::string_view content_type, std::string body) {
  httpserver::Response response;
  response.status = status;
  response.content_type = std::string(content_type);
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(body);
  return response;
}

// The status page runs no script and loads nothing: a browser that is
// asked to is told no. Neither is it shown inside another site's frame.
httpserver::Response HtmlPage(std::string body) {
  httpserver::Response response = Page(200, kHtmlContentType, std::move(body));
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; "
                                "frame-ancestors 'none'");
  // Keeps the browser to the declared content type, not one guessed from the body.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

// Turns a request into a page. One const object serves all connections, whose strands may call it
// at the same time; its own fields are set once in the constructor, so they need no lock.
class Endpoint::Pages {
 public:
  Pages(std::shared_ptr<Registry> registry, const Options& options)
      : registry_(std::move(registry)),
        alive_limit_(options.alive_limit),
        status_refresh_(options.status_refresh),
        single_conf_(options.single_conf) {}

  httpserver::Response Answer(const httpserver::Request& request) const {
    const std::string& path = request.path;
    // The path must match exactly, but the query is already cut off: "/status?x=1" is served,
    // "/status/" gets 404. The path is tested before the method, so a POST to an unknown path gets
    // 404 and one to "/metrics" gets 405. A new page needs its name here and a branch below;
    // without the branch it would fall through to the exposition at the end.
    if (path != "/healthz" && path != "/readyz" && path != "/metrics" && path != "/status" &&
        path != "/status.json") {
      return Page(404, kPlainText, "404 page not found\n");
    }
    if (request.method != "GET" && request.method != "HEAD") {
      httpserver::Response reply = Page(405, kPlainText, "method not allowed\n");
      reply.headers.emplace_back("Allow", "GET, HEAD");
      return reply;
    }
    if (path == "/healthz") {
      const auto since = registry_->SinceBeat();
      // The limit itself still counts as alive. With a limit of 60 s, 60 s gives 200, while 90.7 s
      // gives 503 and the text says 90 s, as the cast drops the fraction.
      if (since <= alive_limit_) return Page(200, kPlainText, "ok\n");
      return Page(503, kPlainText,
                  fmt::format("no loop has shown it is alive for {} s\n",
                              std::chrono::duration_cast<std::chrono::seconds>(since).count()));
    }
    if (path == "/readyz") {
      Registry::Readiness readiness = registry_->Ready();
      return Page(readiness.ready ? 200 : 503, kPlainText, std::move(readiness.text));
    }
    if (path == "/status") return HtmlPage(StatusHtml(Status(), status_refresh_));
    if (path == "/status.json") {
      httpserver::Response reply = Page(200, kJsonContentType, StatusJson(Status()));
      reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
      return reply;
    }
    // Only "/metrics" is left here.
    return Page(200, kExpositionContentType, registry_->Exposition());
  }

 private:
  const std::shared_ptr<Registry> registry_;
  const std::chrono::milliseconds alive_limit_;
  const std::chrono::seconds status_refresh_;
  const std::string single_conf_;

  StatusReport Status() const {
    StatusReport report = registry_->Status();
    if (!single_conf_.empty()) {
      for (SiteStatus& site : report.sites) {
        // Fills gaps only: a site that names its own conf keeps it. Just the local report is
        // changed.
        if (site.conf.empty()) site.conf = single_conf_;
      }
    }
    return report;
  }
};

Endpoint::Endpoint(std::shared_ptr<Registry> registry, Options options, base::Executor& executor)
    : registry_(std::move(registry)), options_(std::move(options)), executor_(executor) {}

Endpoint::~Endpoint() { Close(); }

base::Status Endpoint::Start(const std::string& address) {
  base::MutexLock lock(&mu_);
  // server_ stays set after a failed Start and after Close, so an Endpoint gets one attempt;
  // another needs a new object.
  if (server_) return base::Fail("the endpoint was started before");
  httpserver::Options server_options;
  server_options.address = address;
  server_options.bind_policy = httpserver::BindPolicy::kFailAtStart;
  server_options.request_limit = options_.request_limit;
  server_options.max_header = kMaxHeader;
  server_options.max_body = kMaxBody;
  server_options.max_connections = options_.max_connections;
  server_options.max_connections_per_source = options_.max_connections_per_source;

  auto pages = std::make_shared<const Pages>(registry_, options_);
  // Captures the pages, not this, so answering a request never takes mu_. The pages are built from
  // memory and returned at once, as a handler on a connection's strand must be quick.
  httpserver::Handler handler = [pages](const httpserver::Request& request) {
    return httpserver::Answer::Now(pages->Answer(request));
  };
  httpserver::Events events;
  auto limiter = std::make_shared<base::PerKeyLimiter>(std::chrono::seconds(1));
  // allow_from and tls are left at their defaults, so a connection limit is the only reason for
  // refusal that can arrive and the Refusal argument is ignored.
  events.on_refused = [registry = registry_, log = options_.log, limiter](httpserver::Refusal,
                                                                          const std::string& peer) {
    // Counted before the log checks, so refusals count even without a log or when their line is
    // held back.
    registry->ObservabilityRefused();
    if (!log) return;
    // One fixed key puts all peers under a single limit, so a flood from many addresses can't fill
    // the log. The line names only the peer that got through; the count stands for the others and
    // is left out when zero.
    if (auto held = limiter->Allow("connection_limit")) {
      log->Info("Observability endpoint refused a connection from {}: too many connections{}", peer,
                *held ? fmt::format(" ({} more since the last line)", *held) : "");
    }
  };
  server_ = std::make_unique<httpserver::Server>(std::move(server_options), std::move(handler),
                                                 std::move(events), executor_);
  return server_->Start();
}

void Endpoint::Close() {
  base::MutexLock lock(&mu_);
  // server_ is kept, not reset: a repeated Close is harmless because Server::Close is idempotent,
  // and Port stays callable.
  if (server_) server_->Close();
}

std::uint16_t Endpoint::Port() const {
  base::MutexLock lock(&mu_);
  return server_ ? server_->Port() : 0;
}

}  // namespace metrics

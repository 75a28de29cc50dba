#include "oaapi/http/http_client.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>

#include <curl/curl.h>

namespace oaapi::http {
namespace {

// curl_global_init is not thread-safe; run it once before the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where an answer's body goes, with the bound on its size.
struct BodySink {
  std::string* body;
  std::size_t max_bytes;
  bool too_large = false;
};

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (size * n > sink->max_bytes - std::min(sink->max_bytes, sink->body->size())) {
    sink->too_large = true;
    return 0;  // anything but size * n makes curl end the transfer
  }
  sink->body->append(data, size * n);
  return size * n;
}

// Keeps the value of the Date header of the final answer (curl hands
// every header line of every answer, interim ones included, to this).
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* date = static_cast<std::string*>(user);
  const std::string_view line(data, size * n);
  constexpr std::string_view kName = "date:";
  if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    date->assign(value);
  }
  return size * n;
}

long Millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

class Client::Impl {
 public:
  Impl(const Timings& timings, bool insecure, Canceller::Ticket ticket)
      : timings_(timings), insecure_(insecure), ticket_(ticket) {
    GlobalInit();
    curl_ = curl_easy_init();
    if (curl_ != nullptr) Configure();
  }
  ~Impl() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }

  base::Result<Response> Do(const std::string& method, const std::string& url,
                            const Headers& headers, const std::optional<std::string>& body);
  std::vector<Cookie> Cookies() const;
  void SetMaxAnswerBytes(std::size_t bytes) { max_answer_bytes_ = bytes; }

 private:
  // The options every request of this client shares.
  void Configure();
  // Progress callback: ends a cancelled request, and a TLS handshake that
  // takes longer than its limit (curl's own connect time-out covers TCP and
  // TLS together). The socket callback tells which socket this request
  // opened.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose);

  const Timings timings_;
  const bool insecure_;
  const Canceller::Ticket ticket_;
  CURL* curl_ = nullptr;  // one handle: its pool and cookie store
  // Per request: the socket it opened (none when a pooled connection is
  // reused), whether it speaks TLS, when the handshake began.
  curl_socket_t new_socket_ = CURL_SOCKET_BAD;
  bool tls_ = false;
  std::optional<std::chrono::steady_clock::time_point> tls_started_;
  bool tls_timed_out_ = false;
  bool cancelled_ = false;
  std::size_t max_answer_bytes_ = Client::kMaxAnswerBytes;
};

int Client::Impl::OnSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Impl*>(user)->new_socket_ = fd;
  return CURL_SOCKOPT_OK;
}

int Client::Impl::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<Impl*>(user);
  if (self->ticket_.Cancelled()) {
    self->cancelled_ = true;
    return 1;  // abort the transfer
  }
  if (self->new_socket_ == CURL_SOCKET_BAD || !self->tls_) return 0;
  curl_off_t appconnect_us = 0;
  curl_easy_getinfo(self->curl_, CURLINFO_APPCONNECT_TIME_T, &appconnect_us);
  if (appconnect_us > 0) return 0;  // handshake done
  // The TCP connection of a new socket is up once it has a peer; from then
  // on the handshake runs against its own limit.
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (getpeername(self->new_socket_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!self->tls_started_) self->tls_started_ = now;
  if (now - *self->tls_started_ > self->timings_.http_tls_timeout) {
    self->tls_timed_out_ = true;
    return 1;  // abort the transfer
  }
  return 0;
}

void Client::Impl::Configure() {
  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "onguard-bridge");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty cookie file switches on the in-memory cookie store.
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");

  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(timings_.http_timeout));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   Millis(timings_.http_connect_timeout + timings_.http_tls_timeout));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &Impl::OnSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);

  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, insecure_ ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, insecure_ ? 0L : 2L);
}

base::Result<Response> Client::Impl::Do(const std::string& method, const std::string& url,
                                        const Headers& headers,
                                        const std::optional<std::string>& body) {
  if (curl_ == nullptr) return base::Fail("HTTP client could not be made");
  if (ticket_.Cancelled()) return base::Fail(method + " " + url + ": request cancelled");
  CURL* c = curl_;

  // Only what differs between requests is set here; the handle keeps the
  // rest (see Configure), its connection pool and its cookie store.
  Response response;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HTTPGET clears a body and method of an earlier request.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  }
  if (method != "GET" && !(method == "POST" && body)) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" of curl's own for larger bodies: OnGuard is
  // sent the body at once, as with every other request.
  if (body) list = curl_slist_append(list, "Expect:");
  if (!body && method != "GET") {
    // no body: make sure curl sends none and no Content-Type of its own
    list = curl_slist_append(list, "Content-Type:");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  BodySink sink{&response.body, max_answer_bytes_};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.date);

  new_socket_ = CURL_SOCKET_BAD;
  tls_ = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
  tls_started_.reset();
  tls_timed_out_ = false;
  cancelled_ = false;
  const CURLcode rc = curl_easy_perform(c);
  response.received = std::chrono::steady_clock::now();
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_slist_free_all(list);

  if (rc != CURLE_OK) {
    if (cancelled_) return base::Fail(method + " " + url + ": request cancelled");
    if (tls_timed_out_) return base::Fail(method + " " + url + ": TLS handshake timeout");
    if (sink.too_large) {
      return base::Fail(method + " " + url + ": answer larger than " +
                        std::to_string(max_answer_bytes_) + " bytes");
    }
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return base::Fail(method + " " + url + ": " + text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::vector<Cookie> Client::Impl::Cookies() const {
  std::vector<Cookie> out;
  if (curl_ == nullptr) return out;
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) {
    return out;
  }
  // Netscape form: domain, subdomains, path, secure, expiry, name, value.
  for (curl_slist* it = cookies; it != nullptr; it = it->next) {
    std::vector<std::string> parts;
    std::string line = it->data;
    size_t start = 0;
    for (int i = 0; i < 6; ++i) {
      size_t tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      parts.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (parts.size() != 6) continue;
    Cookie cookie;
    cookie.domain = parts[0];
    if (cookie.domain.rfind("#HttpOnly_", 0) == 0) cookie.domain.erase(0, 10);
    cookie.path = parts[2];
    cookie.secure = parts[3] == "TRUE";
    cookie.name = parts[5];
    cookie.value = line.substr(start);
    out.push_back(std::move(cookie));
  }
  curl_slist_free_all(cookies);
  return out;
}

Client::Client(const Timings& timings, bool insecure, Canceller::Ticket ticket)
    : impl_(std::make_unique<Impl>(timings, insecure, ticket)) {}
Client::~Client() = default;

void Client::SetMaxAnswerBytes(std::size_t bytes) { impl_->SetMaxAnswerBytes(bytes); }

base::Result<Response> Client::Do(const std::string& method, const std::string& url,
                                  const Headers& headers, const std::optional<std::string>& body) {
  return impl_->Do(method, url, headers, body);
}

std::vector<Cookie> Client::Cookies() const { return impl_->Cookies(); }

std::string Client::CookieHeader() const {
  std::string out;
  for (const Cookie& c : Cookies()) {
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

base::Result<Response> Request(const Timings& timings, bool insecure, const std::string& method,
                               const std::string& url, const Headers& headers,
                               const std::optional<std::string>& body, Canceller::Ticket ticket) {
  Client client(timings, insecure, ticket);
  return client.Do(method, url, headers, body);
}

std::optional<std::string> UrlHostPort(const std::string& url) {
  // The URL starts at the first "http", any number of "s" and "://", found
  // anywhere in the text (as the pattern https*://([^/]+) finds it); curl
  // reads the authority from there.
  std::size_t authority = std::string::npos;
  for (std::size_t at = url.find("http"); at != std::string::npos; at = url.find("http", at + 1)) {
    std::size_t end = at + 4;
    while (end < url.size() && url[end] == 's') ++end;
    // As [^/]+ wants: at least one character before the next "/".
    if (url.compare(end, 3, "://") == 0 && end + 3 < url.size() && url[end + 3] != '/') {
      authority = end + 3;
      break;
    }
  }
  if (authority == std::string::npos) return std::nullopt;

  GlobalInit();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* host = nullptr;
  char* port = nullptr;
  const std::string normal = "https://" + url.substr(authority);
  if (curl_url_set(parsed, CURLUPART_URL, normal.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
    out = host;
    // Only a port written in the URL: the default one stays implicit.
    if (curl_url_get(parsed, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
      *out += ':';
      *out += port;
    }
  }
  curl_free(port);
  curl_free(host);
  curl_url_cleanup(parsed);
  return out;
}

}  // namespace oaapi::http

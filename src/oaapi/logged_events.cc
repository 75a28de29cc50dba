// Logged-event retrieval: FetchEvents reads OnGuard's event log of a time
// window page by page in a task of its own and hands the alarms over one
// block at a time; GetEvents turns the alarms saved in the state store into
// one block.
//
// Pages are read member by member in the order of their text (simdjson
// on-demand), because a text member is kept exactly as written, escapes
// included, and the walk of an event stops at its first unreadable id.
#include "oaapi/logged_events.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <date/date.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "base/mutex.h"
#include "base/nesting.h"
#include "base/thread_annotations.h"
#include "oaapi/eventbridge/message.h"
#include "state/state_store.h"

namespace oaapi {

namespace ondemand = simdjson::ondemand;

namespace {

constexpr int kPageSize = 100;

std::string UtcText(std::int64_t t) {
  return date::format("%FT%T", date::sys_seconds{std::chrono::seconds{t}});
}

// Errors of reading one member's value that leave the document readable:
// the walk of the event ends there (or the member is left out), and the page
// goes on. Any other error is the page's: the on-demand reader has given up
// on the document, and nothing more may be read from it.
bool IsValueError(simdjson::error_code error) {
  switch (error) {
    case simdjson::INCORRECT_TYPE:
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
    case simdjson::STRING_ERROR: return true;
    default: return false;
  }
}

// Keeps the first error that is not a value error in `fatal`; true when
// `error` is one (the caller stops reading).
bool IsFatal(simdjson::error_code error, simdjson::error_code& fatal) {
  if (error == simdjson::SUCCESS || IsValueError(error)) return false;
  if (fatal == simdjson::SUCCESS) fatal = error;
  return true;
}

// An integer written as a JSON number or as a text of digits.
std::optional<std::int64_t> ReadLoggedInt(ondemand::value& value, simdjson::error_code& fatal) {
  ondemand::json_type type;
  if (auto error = value.type().get(type)) {
    IsFatal(error, fatal);
    return std::nullopt;
  }
  if (type == ondemand::json_type::number) {
    std::int64_t n = 0;
    if (auto error = value.get_int64().get(n)) {
      IsFatal(error, fatal);
      return std::nullopt;
    }
    return n;
  }
  if (type == ondemand::json_type::string) {
    std::string_view text;
    if (auto error = value.get_string().get(text)) {
      IsFatal(error, fatal);
      return std::nullopt;
    }
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// The raw text of a string token without its quotes, escapes unresolved.
std::string RawStringText(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    token = token.substr(1, token.size() - 2);
  }
  return std::string(token);
}

// Converts one element of "item_list". The numbers the walk could not read
// stay 0. An error that leaves the document unreadable goes to `fatal` and
// ends the walk; the alarm is then of no use.
types::LnlAlarm ConvertLogged(ondemand::value& item, std::int64_t& page_last_time,
                              simdjson::error_code& fatal) {
  types::LnlAlarm alarm;
  std::int64_t controller = 0, device = 0, subdevice = 0, type = 0, subtype = 0;
  types::ParamMap& params = *alarm.Parameters;
  ondemand::object object;
  if (auto error = item.get_object().get(object)) {
    IsFatal(error, fatal);  // an element that is not an object reads as empty
  } else {
    for (auto field_result : object) {
      ondemand::field field;
      if (auto error = std::move(field_result).get(field)) {
        IsFatal(error, fatal);
        break;
      }
      std::string_view key_view;
      if (auto error = field.unescaped_key().get(key_view)) {
        IsFatal(error, fatal);
        break;
      }
      const std::string key(key_view);
      ondemand::value value = field.value();
      if (key == "device_id" || key == "subdevice_id" || key == "event_subtype" ||
          key == "controller_id" || key == "event_type") {
        auto n = ReadLoggedInt(value, fatal);
        if (fatal) break;
        std::int64_t& target = key == "device_id"       ? device
                               : key == "subdevice_id"  ? subdevice
                               : key == "event_subtype" ? subtype
                               : key == "controller_id" ? controller
                                                        : type;
        const bool is_param = key == "controller_id" || key == "event_type";
        if (!n) {
          if (is_param) {
            target = 0;
            params[key] = "0";
          }
          break;  // the walk ends at an unreadable id
        }
        target = *n;
        if (is_param) params[key] = std::to_string(*n);
      } else if (key == "timestamp") {
        std::string_view text;
        if (auto error = value.get_string().get(text)) {
          IsFatal(error, fatal);
          break;
        }
        auto t = ParseRfc3339(text);
        if (!t) break;
        alarm.Timestamp = *t;
        page_last_time = *t;
      } else {
        ondemand::json_type kind;
        if (auto error = value.type().get(kind)) {
          IsFatal(error, fatal);
          break;
        }
        switch (kind) {
          case ondemand::json_type::string:
            params[key] = RawStringText(value.raw_json_token());
            break;
          case ondemand::json_type::number: {
            ondemand::number_type nt;
            if (auto error = value.get_number_type().get(nt)) {
              IsFatal(error, fatal);
              break;
            }
            if (nt == ondemand::number_type::signed_integer) {
              std::int64_t n = 0;
              if (auto error = value.get_int64().get(n))
                IsFatal(error, fatal);
              else
                params[key] = std::to_string(n);
            } else if (nt == ondemand::number_type::unsigned_integer) {
              std::uint64_t n = 0;
              if (auto error = value.get_uint64().get(n))
                IsFatal(error, fatal);
              else
                params[key] = std::to_string(n);
            }  // other numbers are left out
            break;
          }
          case ondemand::json_type::boolean: {
            bool b = false;
            if (auto error = value.get_bool().get(b))
              IsFatal(error, fatal);
            else
              params[key] = b ? "true" : "false";
            break;
          }
          default:  // null, arrays and objects are left out
            break;
        }
        if (fatal) break;
      }
    }
  }
  alarm.Sourceid = types::DeviceId(controller, device, subdevice);
  alarm.Typeid = types::EventTypeId(type, subtype);
  alarm.InternalID = types::MakeInternalID(alarm.Sourceid, alarm.Typeid, alarm.Timestamp);
  return alarm;
}

types::LnlAlarmBlock ErrorBlock(std::string text) {
  types::LnlAlarmBlock block;
  block.Err = base::Error(std::move(text));
  return block;
}

// Asks for one page at a time on a thread of its own, so that the next page
// is on its way while the reader takes the rest of the current one. One per
// fetch, joined when it goes (after the request in flight has ended).
class PageAsker {
 public:
  using Ask = std::function<base::Result<http::Response>(std::int64_t page)>;

  explicit PageAsker(Ask ask) : ask_(std::move(ask)) {}
  ~PageAsker() EXCLUDES(mu_) {
    {
      base::MutexLock lock(&mu_);
      ending_ = true;
      changed_.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }
  PageAsker(const PageAsker&) = delete;
  PageAsker& operator=(const PageAsker&) = delete;

  // Starts the request for `page`; one at a time, each taken before the next.
  // The first start comes from the fetch task, which makes the thread; a
  // later one may come from the reader's thread, which continues a page's
  // run while the fetch task waits.
  void Start(std::int64_t page) EXCLUDES(mu_) {
    {
      base::MutexLock lock(&mu_);
      started_ = page;
      asked_ = page;
      changed_.SignalAll();
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { Serve(); });
  }
  // Whether `page` is the page started and not yet taken.
  bool Started(std::int64_t page) const EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return started_ == page;
  }
  // Waits for the answer of the page started.
  base::Result<http::Response> Take() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    while (!answer_) changed_.Wait(&mu_);
    base::Result<http::Response> answer = std::move(*answer_);
    answer_.reset();
    started_ = 0;
    return answer;
  }

 private:
  void Serve() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    for (;;) {
      while (asked_ == 0 && !ending_) changed_.Wait(&mu_);
      if (asked_ == 0) return;  // ending, nothing asked
      const std::int64_t page = asked_;
      asked_ = 0;
      mu_.Unlock();
      base::Result<http::Response> answer = ask_(page);
      mu_.Lock();
      answer_ = std::move(answer);
      changed_.SignalAll();
    }
  }

  // Set at construction.
  const Ask ask_;

  mutable base::Mutex mu_;
  base::CondVar changed_;                     // a page asked for, answered, or the end
  std::int64_t started_ GUARDED_BY(mu_) = 0;  // started and not taken; 0: none
  std::int64_t asked_ GUARDED_BY(mu_) = 0;    // started and not yet picked up by the thread
  std::optional<base::Result<http::Response>> answer_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started with the first request
};

}  // namespace

namespace {

// The number written by the `width` digits at `at`, or -1.
int Digits(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return -1;
  int n = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

}  // namespace

// Read by hand: full-date "T" full-time, as RFC 3339 writes them. A
// fraction may have any number of digits (.NET writes seven) and is
// dropped; "T" and "Z" may be lower case, as RFC 3339 allows.
std::optional<std::int64_t> ParseRfc3339(std::string_view text) {
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{year}, date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // Second 60 is a leap second.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t digits = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return std::nullopt;
  }
  std::int64_t offset = 0;  // seconds east of UTC
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    // UTC
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const int off_hour = Digits(text, at + 1, 2), off_minute = Digits(text, at + 4, 2);
    if (off_hour < 0 || off_minute < 0 || off_hour > 23 || off_minute > 59) return std::nullopt;
    offset = (off_hour * 60 + off_minute) * 60;
    if (text[at] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

LoggedPage ReadLoggedPage(std::string_view body) {
  LoggedPage page;
  auto fail = [&](std::string text) {
    page.error = base::Error(std::move(text));
    return std::move(page);
  };
  // The on-demand reader trusts the structure of the text it walks (a
  // broken one can make it read past its end), so a page is first checked
  // whole: nothing of a malformed or too deeply nested page is read.
  if (auto st = base::CheckNesting(body, base::DocumentFormat::kJson, kMaxAnswerDepth); !st) {
    return fail(st.error().message());
  }
  simdjson::padded_string text(body);
  ondemand::parser parser;
  ondemand::document doc;
  ondemand::object object;
  ondemand::array items;
  if (auto error = parser.iterate(text).get(doc)) return fail(simdjson::error_message(error));
  if (auto error = doc.get_object().get(object)) return fail(simdjson::error_message(error));
  if (auto error = object.find_field_unordered("item_list").get_array().get(items)) {
    return fail(simdjson::error_message(error));
  }
  std::int64_t page_last_time = 0;
  for (auto item_result : items) {
    ondemand::value item;
    if (auto error = item_result.get(item)) return fail(simdjson::error_message(error));
    simdjson::error_code fatal = simdjson::SUCCESS;
    types::LnlAlarm alarm = ConvertLogged(item, page_last_time, fatal);
    // The item's error is the page's, and nothing after it is read.
    if (fatal) return fail(simdjson::error_message(fatal));
    page.items.push_back({std::move(alarm), page_last_time});
  }
  if (auto error = object.find_field_unordered("total_items").get_int64().get(page.total)) {
    return fail(simdjson::error_message(error));
  }
  return page;
}

std::string LoggedEventsFilter(std::int64_t from, std::int64_t to) {
  return fmt::format("timestamp >= \"{}+00:00\" AND timestamp <= \"{}+00:00\"", UtcText(from),
                     UtcText(to));
}

EventLog::EventLog(Session& session, EventCounters& counters,
                   std::shared_ptr<state::StateStore> state_db)
    : session_(session), counters_(counters), state_db_(std::move(state_db)) {}

EventLog::~EventLog() { StopAll(); }

void EventLog::StopAll() { fetch_tasks_.JoinAll(); }

base::Result<std::shared_ptr<AlarmQueue>> EventLog::Fetch(
    const std::vector<types::LnlObj>& devices, const std::vector<types::LnlEventType>& event_types,
    std::int64_t from, std::int64_t to) {
  auto ticket = session_.Begin();
  if (!ticket) return base::Fail(ticket.error());
  session_.ReloadAppID();

  // The reader's handle owns a stop source: when the reader lets go of the
  // queue before its end, the fetch task's waiting hand-over gives up and
  // the task ends. The task itself holds the queue, never the handle.
  struct ReaderHandle {
    std::shared_ptr<AlarmQueue> queue = std::make_shared<AlarmQueue>(0);
    std::stop_source reader_gone;
    ~ReaderHandle() { reader_gone.request_stop(); }
  };
  auto handle = std::make_shared<ReaderHandle>();
  std::shared_ptr<AlarmQueue> queue = handle->queue;
  std::stop_source reader_gone = handle->reader_gone;

  IdSet device_set, type_set;
  for (const types::LnlObj& d : devices) device_set.insert(d.Id);
  for (const types::LnlEventType& t : event_types) type_set.insert(t.Id);
  const bool started = fetch_tasks_.Spawn(
      [this, ticket = *ticket, queue, reader_gone, device_set = std::move(device_set),
       type_set = std::move(type_set), from, to](std::stop_token owner_stop) mutable {
        // The client's own end stops the fetch as well.
        std::stop_callback on_owner_stop(owner_stop, [&] { reader_gone.request_stop(); });
        FetchPages(ticket, queue, std::move(device_set), std::move(type_set), from, to,
                   reader_gone.get_token());
      });
  if (!started) return base::Fail(kDestroyedText);
  return std::shared_ptr<AlarmQueue>(handle, handle->queue.get());
}

void EventLog::FetchPages(http::Canceller::Ticket ticket, std::shared_ptr<AlarmQueue> queue,
                          IdSet devices, IdSet event_types, std::int64_t from, std::int64_t to,
                          std::stop_token stop) {
  http::Client client(session_.Timings(), session_.Insecure(), ticket);
  const std::string filter = eventbridge::QueryEscape(LoggedEventsFilter(from, to));
  const http::Headers headers = session_.Headers(true, true, false);
  // Hands one block over; false when the reader is gone.
  auto deliver = [&](types::LnlAlarmBlock block) {
    return !stop.stop_requested() && queue->Send(std::move(block), stop);
  };
  auto fail = [&](std::string text) { deliver(ErrorBlock(std::move(text))); };

  // The next page is asked for once the reader has taken half of this one:
  // it is then mostly read when the reader comes to its end, and a reader
  // that stops after a few events has still cost one request.
  PageAsker asker([&](std::int64_t n) {
    const std::string url = fmt::format(
        "{}/api/access/onguard/openaccess/logged_events?version={}&filter={}"
        "&order_by=timestamp&page_size={}&page_number={}",
        session_.LnlUrl(), session_.Version(), filter, kPageSize, n);
    return client.Do("GET", url, headers);
  });

  std::int64_t page = 0;
  std::int64_t total = 1;
  while (static_cast<std::int64_t>(kPageSize) * page < total && !stop.stop_requested()) {
    ++page;
    if (!asker.Started(page)) asker.Start(page);
    auto response = asker.Take();
    if (response) session_.NoteAnswer(*response);
    if (!response) {
      fail(response.error().message());
      break;
    }
    if (response->status != 200) {
      fail(fmt::format("logged_events request failer [Code: {}] {}", response->status,
                       response->body));
      break;
    }

    LoggedPage read = ReadLoggedPage(response->body);
    // A page that ends in an error is the last, as is the page at the total.
    const bool more = !read.error && static_cast<std::int64_t>(kPageSize) * page < read.total;
    const std::size_t half = read.items.size() / 2;
    // The page's next block: the events before it are counted (and the next
    // page asked for at half the page) as each block is taken, on the
    // reader's thread while this one waits for the whole page, so that the
    // hand-over of one event wakes no thread.
    std::size_t i = 0;
    auto next_block = [&]() -> std::optional<types::LnlAlarmBlock> {
      for (; i < read.items.size(); ++i) {
        if (more && i == half) asker.Start(page + 1);
        types::LnlAlarm& alarm = read.items[i].alarm;
        const bool wanted = devices.contains(alarm.Sourceid) && event_types.contains(alarm.Typeid);
        counters_.CountLogged(wanted);
        if (!wanted) continue;
        types::LnlAlarmBlock block;
        block.LastTimestamp = read.items[i].page_last_time;
        block.Alarms.push_back(std::make_shared<types::LnlAlarm>(std::move(alarm)));
        ++i;
        return block;
      }
      return std::nullopt;
    };
    if (auto first = next_block()) {
      if (stop.stop_requested() || !queue->SendRun(std::move(*first), next_block, stop)) break;
    }
    if (read.error) {
      fail(read.error->message());
      break;
    }
    total = read.total;
  }
  queue->Close();
}

base::Result<types::LnlAlarmBlock> EventLog::SavedAlarms(std::ostream& out) {
  if (!state_db_) return base::Fail("StateDB is nil");
  auto saved = state_db_->ScanLnlAlarms(out);
  if (!saved) return base::Fail(saved.error());
  types::LnlAlarmBlock block;
  block.Alarms.reserve(1000);
  for (const state::StrLnlAlarm& s : *saved) {
    types::LnlAlarm alarm = MapToAlarm(RawEventFromJson(s.Alarm));
    alarm.InternalID = s.Id;
    block.LastTimestamp = std::max(block.LastTimestamp, alarm.Timestamp);
    block.Alarms.push_back(std::make_shared<types::LnlAlarm>(std::move(alarm)));
  }
  return block;
}

RawEvent RawEventFromJson(const nlohmann::json& record) {
  RawEvent event;
  if (!record.is_object()) return event;
  for (auto it = record.begin(); it != record.end(); ++it) {
    eventbridge::Value v;
    const nlohmann::json& x = it.value();
    if (x.is_boolean())
      v.v = x.get<bool>();
    else if (x.is_number())
      v.v = x.get<double>();
    else if (x.is_string())
      v.v = x.get<std::string>();
    else if (x.is_array())
      v.v = eventbridge::Array{};
    else if (x.is_object())
      v.v = eventbridge::Object{};
    event.emplace_back(it.key(), std::move(v));
  }
  return event;
}

std::string AlarmText(const types::LnlAlarm& alarm) {
  std::string params;
  for (const auto& [k, v] : *alarm.Parameters) {
    if (!params.empty()) params += ' ';
    params += k + ":" + v;
  }
  return fmt::format("&{{{} {} {} {} {} map[{}] {}}}", alarm.InternalID, alarm.Typeid,
                     alarm.Typename, alarm.Sourceid, alarm.Sourcename, params, alarm.Timestamp);
}

}  // namespace oaapi

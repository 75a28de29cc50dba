/*
 * Turns file locations into checked settings and mapping lists. LoadConfig is the main path:
 * GetContent reads the text, ParseConfig parses it and fills a Config through a table of Field
 * entries, CheckAckSettings tests the ack settings, and the two secrets are then replaced by their
 * clear text. LoadDevices and LoadEvents share LoadMapping, which feeds a tab-separated file
 * through ReadTsv. A failure travels back as a base::Result, and the first one ends the work.
 * ConfigKeys takes its names from the same tables that do the filling, so a new key is entered in
 * one place.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/address.h"
#include "base/text.h"
#include "config/json_fault.h"
#include "config/tsv.h"

namespace config {
namespace {

// "open PATH: No such file or directory"; a path that does not exist is a
// not-found error, so directory mode can tell a deleted file from a broken one.
base::Error FsFault(const char* op, const std::string& path, int err) {
  // The error number comes in as an argument because errno may have been changed by a close since
  // the failed call.
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
                     err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kPlain);
}

// Opens `path` for reading and refuses a directory, so that both readers
// report the file system's own reason.
base::Result<int> OpenRegular(const std::string& path) {
  // On success the caller owns the descriptor and must close it. O_CLOEXEC keeps it from passing
  // to a program started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(FsFault("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(FsFault("stat", path, err));
  }
  // Opening a directory read-only succeeds, so it has to be caught here; EISDIR is the reason a
  // read of it would give.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::Fail(FsFault("read", path, EISDIR));
  }
  return fd;
}

using Json = nlohmann::ordered_json;

// One field of a record read from JSON: its name and how to fill it.
struct Field {
  const char* name;
  // The fill functions made below hold a reference to their target, so a Field must not outlive
  // the record it was built for.
  std::function<base::Status(const Json&)> fill;
};

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    // Parsed JSON has no other kind left at this point, so the default stands for null.
    default: return "null";
  }
}

base::Status WrongKind(const std::string& record, const char* field, const Json& v,
                       const char* want) {
  // The text names the kinds and the field but not the value, which keeps a mistyped secret out of
  // it. A number given for AckToken reads "json: cannot read number into Config.AckToken of type
  // string".
  return base::Fail(
      fmt::format("json: cannot read {} into {}.{} of type {}", KindOf(v), record, field, want));
}

Field TextField(const std::string& record, const char* name, std::string& target) {
  return Field{name, [&target, record, name](const Json& v) -> base::Status {
                 // Null counts as absent: the target keeps the default or the value an earlier key
                 // gave it.
                 if (v.is_null()) return base::Ok();
                 if (!v.is_string()) return WrongKind(record, name, v, "string");
                 target = v.get<std::string>();
                 return base::Ok();
               }};
}

Field BoolField(const std::string& record, const char* name, bool& target) {
  return Field{name, [&target, record, name](const Json& v) -> base::Status {
                 if (v.is_null()) return base::Ok();
                 if (!v.is_boolean()) return WrongKind(record, name, v, "boolean");
                 target = v.get<bool>();
                 return base::Ok();
               }};
}

Field IntField(const std::string& record, const char* name, std::int64_t& target) {
  return Field{name, [&target, record, name](const Json& v) -> base::Status {
                 if (v.is_null()) return base::Ok();
                 // The parser stores integers without a minus sign as unsigned, so the upper range
                 // needs its own test: 9223372036854775807 passes and 9223372036854775808 is
                 // refused instead of wrapping to a negative number. A number written 5.0 is a
                 // float and fails in the other branch.
                 if (v.is_number_unsigned()) {
                   if (v.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
                     return WrongKind(record, name, v, "int64");
                   }
                 } else if (!v.is_number_integer()) {
                   return WrongKind(record, name, v, "int64");
                 }
                 target = v.get<std::int64_t>();
                 return base::Ok();
               }};
}

Field UintField(const std::string& record, const char* name, std::uint64_t& target) {
  return Field{name, [&target, record, name](const Json& v) -> base::Status {
                 if (v.is_null()) return base::Ok();
                 // A negative integer is stored as signed, so -1 is refused here and cannot wrap
                 // to a huge value.
                 if (!v.is_number_unsigned()) return WrongKind(record, name, v, "uint64");
                 target = v.get<std::uint64_t>();
                 return base::Ok();
               }};
}

Field TextListField(const std::string& record, const char* name, std::vector<std::string>& target) {
  return Field{name, [&target, record, name](const Json& v) -> base::Status {
                 // Null empties the list, unlike in the scalar fields, where it leaves the target
                 // alone.
                 if (v.is_null()) {
                   target.clear();
                   return base::Ok();
                 }
                 if (!v.is_array()) return WrongKind(record, name, v, "[]string");
                 // Built aside and moved in at the end, so a wrong item leaves the target as it
                 // was.
                 std::vector<std::string> out;
                 for (const Json& item : v) {
                   if (!item.is_string()) return WrongKind(record, name, item, "string");
                   out.push_back(item.get<std::string>());
                 }
                 target = std::move(out);
                 return base::Ok();
               }};
}

// Fills `fields` from the members of `object` in document order: a key
// matches the field of the same name, or else the field whose name equals
// it without regard to case; keys matching no field are ignored.
base::Status FillRecord(const std::string& record, const Json& object,
                        const std::vector<Field>& fields) {
  if (!object.is_object()) {
    return base::Fail(
        fmt::format("json: cannot read {} into {} (an object)", KindOf(object), record));
  }
  // Kept in the order of `fields`, because the index MatchKey returns is used on both lists.
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const Field& f : fields) names.emplace_back(f.name);
  for (const auto& [key, value] : object.items()) {
    const std::optional<std::size_t> match = MatchKey(key, names);
    if (!match) continue;
    // Keys that differ only in case, such as "version" and "Version", reach the same field, and
    // for a text field the later one in the document wins. On a failure the fields already filled
    // stay filled.
    auto status = fields[*match].fill(value);
    if (!status) return status;
  }
  return base::Ok();
}

// The fields of Credentials, read into `c`.
std::vector<Field> CredentialFields(LnlCredentials& c) {
  const std::string r = "LnlCredentials";
  return {TextField(r, "Name", c.Name), TextField(r, "Password", c.Password),
          TextField(r, "Oidc", c.Oidc), TextField(r, "Directory_id", c.Directory_id)};
}

// The fields of a configuration, read into `cfg`: the one table of the keys
// the loader knows (ConfigKeys lists it).
std::vector<Field> ConfigFields(Config& cfg) {
  return {
      Field{"Credentials",
            [&cfg](const Json& v) -> base::Status {
              if (v.is_null()) {
                // Null drops the record, including what an earlier spelling of the key filled;
                // LoadConfig puts an empty one in its place afterwards.
                cfg.Credentials.reset();
                return base::Ok();
              }
              if (!v.is_object()) {
                return WrongKind("Config", "Credentials", v, "object");
              }
              // A repeated key fills the same record again, like any field.
              if (!cfg.Credentials) {
                cfg.Credentials = std::make_shared<LnlCredentials>();
              }
              return FillRecord("LnlCredentials", v, CredentialFields(*cfg.Credentials));
            }},
      TextField("Config", "Version", cfg.Version),
      TextField("Config", "LnlUrl", cfg.LnlUrl),
      TextField("Config", "ZenthraUrl", cfg.ZenthraUrl),
      TextField("Config", "DevicesUrl", cfg.DevicesUrl),
      TextField("Config", "AlarmsUrl", cfg.AlarmsUrl),
      TextField("Config", "StateUrl", cfg.StateUrl),
      BoolField("Config", "LnlInsecure", cfg.LnlInsecure),
      TextField("Config", "ApplicationId", cfg.ApplicationId),
      // Optional: absent, null or empty keeps kDefaultAckAddress.
      Field{"AckAddress",
            [&cfg](const Json& v) -> base::Status {
              if (v.is_null()) return base::Ok();
              if (!v.is_string()) {
                return WrongKind("Config", "AckAddress", v, "string");
              }
              const std::string& address = v.get_ref<const std::string&>();
              cfg.AckAddress = address.empty() ? kDefaultAckAddress : address;
              return base::Ok();
            }},
      TextListField("Config", "AckAllowFrom", cfg.AckAllowFrom),
      TextField("Config", "AckToken", cfg.AckToken),
      TextField("Config", "AckTlsCertFile", cfg.AckTlsCertFile),
      TextField("Config", "AckTlsKeyFile", cfg.AckTlsKeyFile),
      TextField("Config", "AckTlsClientCaFile", cfg.AckTlsClientCaFile),
      IntField("Config", "AckMaxConnections", cfg.AckMaxConnections),
      IntField("Config", "AckMaxConnectionsPerSource", cfg.AckMaxConnectionsPerSource),
      // Optional: absent, null or 0 keeps the default bound.
      UintField("Config", "LiveEventsBound", cfg.LiveEventsBound),
  };
}

base::Result<Config> ParseConfig(const std::string& text) {
  Json doc;
  // Only the parse needs the try: the fill functions test a value's type before they take it out,
  // so they raise no type errors. The original text goes along to JsonReadFault, which makes the
  // message from it and the exception.
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(JsonReadFault(text, e));
  }
  Config cfg;
  auto status = FillRecord("Config", doc, ConfigFields(cfg));
  if (!status) return base::Fail(status.error());
  return cfg;
}

// Reads the records of a mapping file and makes one T per row of three or
// more fields; the header row is skipped.
template <typename T>
base::Result<std::vector<T>> LoadMapping(const std::string& location,
                                         const std::shared_ptr<base::Logger>& log,
                                         const std::function<T(const TsvRecord&)>& make) {
  // The file is read whole before any row is turned into a T, so a fault in reading gives an error
  // and not a partial list.
  auto in = GetContentReader(location);
  if (!in) return base::Fail(in.error());
  auto records = ReadTsv(**in);
  if (!records) return base::Fail(records.error());
  std::vector<T> out;
  int incorrect = 0;
  // Starting at 1 skips the header. An empty file has no record at all, the loop does not run and
  // the result is an empty list, not an error.
  for (size_t i = 1; i < records->size(); ++i) {
    const TsvRecord& r = (*records)[i];
    // `make` reads r[0] to r[2] without checks and relies on this test. A header and four rows,
    // one of them with two fields, give three entries and a count of 1; columns past the third are
    // not refused.
    if (r.size() < 3) {
      ++incorrect;
      continue;
    }
    out.push_back(make(r));
  }
  // One line with the total is logged for the whole file, and a null logger simply means no line.
  if (incorrect > 0 && log) {
    // "defices" stays misspelt on purpose: operators' log watches match the
    // line exactly as the bridge has always written it.
    log->Info(
        "System detected {} incorrect TSV lines in the defices file. Each "
        "line should contain three columns divided by tab.",
        incorrect);
  }
  return out;
}

}  // namespace

std::string FileLocation(std::string_view path) {
  std::string location(kFileScheme);
  location += path;
  return location;
}

base::Result<std::string> LocationPath(const std::string& location) {
  // The inverse of FileLocation: what follows the scheme is returned as it stands, and a location
  // with nothing after it gives an empty path.
  if (!location.starts_with(kFileScheme)) return base::Fail("Unsupported path type");
  return location.substr(kFileScheme.size());
}

base::Result<std::string> WatchedPath(std::string_view key, const std::string& location) {
  // Only the length is tested here, not the scheme as in LocationPath. The test is needed because
  // substr throws when its start lies past the end; a location exactly as long as the scheme gives
  // an empty path.
  if (location.size() < kFileScheme.size()) {
    return base::Fail(fmt::format("{} \"{}\" is too short for a file: location", key, location));
  }
  return location.substr(kFileScheme.size());
}

base::Result<std::string> StateDirectory(const std::string& state_url) {
  // "file" and one more character, whatever it is.
  constexpr std::string_view kStateScheme = "file";
  // At least five characters must be there for the cut below to stay in range.
  if (state_url.size() <= kStateScheme.size()) {
    return base::Fail(fmt::format("file source {} is unsupported", state_url));
  }
  if (!state_url.starts_with(kStateScheme)) {
    return base::Fail(
        fmt::format("file source {} is unsupported", state_url.substr(0, kStateScheme.size())));
  }
  // "file:/var/x" gives "/var/x", and "file:" alone gives an empty path.
  return state_url.substr(kStateScheme.size() + 1);
}

std::optional<std::size_t> MatchKey(std::string_view key, std::span<const std::string_view> names) {
  // The exact pass runs over all names before the loose one, so an exact match further down the
  // list beats an earlier name that differs in case. Within a pass the first match wins.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (base::EqualsNoCase(names[i], key)) return i;
  }
  return std::nullopt;
}

base::Result<std::string> GetContent(const std::string& location) {
  auto path = LocationPath(location);
  if (!path) return base::Fail(path.error());
  auto fd = OpenRegular(*path);
  if (!fd) return base::Fail(fd.error());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrives before any data ends the read with EINTR; nothing was lost, so the
      // read is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      return base::Fail(FsFault("read", *path, err));
    }
    // A read may return less than the buffer holds before the end of the file, so only zero ends
    // the loop.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return text;
}

base::Result<std::unique_ptr<std::istream>> GetContentReader(const std::string& location) {
  auto path = LocationPath(location);
  if (!path) return base::Fail(path.error());
  // Opened just for the check and its error text: a stream does not say why it failed and may open
  // a directory without complaint. The descriptor is closed and the stream opens the path anew.
  auto fd = OpenRegular(*path);
  if (!fd) return base::Fail(fd.error());
  ::close(*fd);
  auto in = std::make_unique<std::ifstream>(*path, std::ios::binary);
  // Tested again because the file can disappear between the two opens.
  if (!in->is_open()) return base::Fail(FsFault("open", *path, errno));
  return std::unique_ptr<std::istream>(std::move(in));
}

std::string PasswordKeyMissingText() {
  return fmt::format(
      "the password key is not set, so the configured Password cannot be "
      "deciphered: name a file holding the 16-byte key (or its 32 hexadecimal "
      "digits) in the environment variable {}, or give it as the systemd "
      "credential \"{}\"",
      kPasswordKeyFileEnv, kPasswordKeyCredential);
}

// Needs no key and looks at no secret, so LoadConfig can run it ahead of the deciphering. The
// first setting that fails decides the message.
base::Status CheckAckSettings(const Config& cfg) {
  for (const std::string& entry : cfg.AckAllowFrom) {
    // The parsed prefix is dropped; only whether the entry parses matters here.
    if (auto prefix = base::IpPrefix::Parse(entry); !prefix) {
      return base::Fail(fmt::format("AckAllowFrom: {}", prefix.error().message()));
    }
  }
  // The two tests differ exactly when one file is given without the other; both given or both
  // absent pass.
  if (cfg.AckTlsCertFile.empty() != cfg.AckTlsKeyFile.empty()) {
    return base::Fail("AckTlsCertFile and AckTlsKeyFile must be given together");
  }
  // Testing the certificate alone is enough, as the check above has tied the key file to it.
  if (!cfg.AckTlsClientCaFile.empty() && cfg.AckTlsCertFile.empty()) {
    return base::Fail("AckTlsClientCaFile needs AckTlsCertFile and AckTlsKeyFile");
  }
  // Zero passes both limit checks; only negative numbers are refused.
  if (cfg.AckMaxConnections < 0) return base::Fail("AckMaxConnections must not be negative");
  if (cfg.AckMaxConnectionsPerSource < 0) {
    return base::Fail("AckMaxConnectionsPerSource must not be negative");
  }
  return base::Ok();
}

std::string AckTokenKeyMissingText() {
  return fmt::format(
      "the password key is not set, so the configured AckToken cannot be "
      "deciphered: name a file holding the 16-byte key (or its 32 hexadecimal "
      "digits) in the environment variable {}, or give it as the systemd "
      "credential \"{}\"",
      kPasswordKeyFileEnv, kPasswordKeyCredential);
}

// Tells how each secret was written, never the secret itself, for example "Configuration secrets:
// Password enciphered, AckToken as written". With neither set the result is empty, without the
// heading.
std::string SecretFormsText(const SecretForms& forms) {
  const auto form = [](SecretForm f) {
    return f == SecretForm::kEnciphered ? "enciphered" : "as written";
  };
  std::string parts;
  if (forms.password) parts += fmt::format("Password {}", form(*forms.password));
  if (forms.ack_token) {
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("AckToken {}", form(*forms.ack_token));
  }
  if (parts.empty()) return parts;
  return "Configuration secrets: " + parts;
}

// The key is needed only when a secret is present, so a configuration with neither loads without
// one. The Config returned holds both secrets in clear text and must be treated accordingly by
// whatever prints or stores it.
base::Result<Config> LoadConfig(const std::string& location, const std::optional<PasswordKey>& key,
                                SecretForms* forms) {
  auto text = GetContent(location);
  if (!text) return base::Fail(text.error());
  auto cfg = ParseConfig(*text);
  if (!cfg) return cfg;
  if (auto st = CheckAckSettings(*cfg); !st) return base::Fail(st.error());
  // From here on Credentials is never null, which the password step below and the callers can rely
  // on.
  if (!cfg->Credentials) {
    cfg->Credentials = std::make_shared<LnlCredentials>();
  }
  SecretForms read;
  // The token is enciphered like the password, under the same key. Neither
  // is ever part of an error text.
  if (!cfg->AckToken.empty()) {
    if (!key) return base::Fail(AckTokenKeyMissingText());
    auto token = ReadSecret(cfg->AckToken, *key);
    if (!token) return base::Fail(fmt::format("AckToken: {}", token.error().message()));
    // Measured in bytes on the clear text, since the length of the enciphered form says nothing
    // about the token's own.
    if (token->text.size() < kMinAckTokenBytes) {
      return base::Fail(fmt::format(
          "AckToken is shorter than {} bytes{}: a short token can be guessed; make a longer "
          "one (for instance with openssl rand -hex 24)",
          kMinAckTokenBytes, token->form == SecretForm::kEnciphered ? " once deciphered" : ""));
    }
    cfg->AckToken = std::move(token->text);
    read.ack_token = token->form;
  }
  // A reference into the record that cfg shares, so the assignment below replaces the password in
  // cfg itself.
  std::string& password = cfg->Credentials->Password;
  if (!password.empty()) {
    if (!key) return base::Fail(PasswordKeyMissingText());
    auto clear = ReadSecret(password, *key);
    if (!clear) return base::Fail(clear.error());
    password = std::move(clear->text);
    read.password = clear->form;
  }
  // Written only once everything has succeeded; after a failure the caller's value is unchanged.
  if (forms != nullptr) *forms = read;
  return cfg;
}

base::Result<std::vector<types::DeviceMap>> LoadDevices(const std::string& location,
                                                        const std::shared_ptr<base::Logger>& log) {
  // The first two columns fill the nested object and the third the id it is mapped to. Each row
  // makes its own object, so changing one entry does not touch another.
  return LoadMapping<types::DeviceMap>(location, log, [](const TsvRecord& r) {
    types::DeviceMap m;
    m.ZenthraId = r[2];
    m.LenelObj = std::make_shared<types::LnlObj>();
    m.LenelObj->Id = r[0];
    m.LenelObj->Name = r[1];
    return m;
  });
}

base::Result<std::vector<types::EventMap>> LoadEvents(const std::string& location,
                                                      const std::shared_ptr<base::Logger>& log) {
  // The same column order as in LoadDevices: id, name, then the event type they map to.
  return LoadMapping<types::EventMap>(location, log, [](const TsvRecord& r) {
    types::EventMap m;
    m.ZenthraEventType = r[2];
    m.LnlEvent = std::make_shared<types::LnlEventType>();
    m.LnlEvent->Id = r[0];
    m.LnlEvent->Name = r[1];
    return m;
  });
}

std::vector<std::string> ConfigKeys() {
  // Throwaway records: the tables need something to refer to, but only the names are read and no
  // fill function is called.
  Config cfg;
  LnlCredentials credentials;
  std::vector<std::string> keys;
  for (const Field& f : ConfigFields(cfg)) keys.emplace_back(f.name);
  for (const Field& f : CredentialFields(credentials)) {
    // The prefix sets the nested keys apart from the top-level ones; "Credentials" itself is
    // already listed by the first loop.
    keys.push_back(fmt::format("Credentials.{}", f.name));
  }
  return keys;
}

}  // namespace config

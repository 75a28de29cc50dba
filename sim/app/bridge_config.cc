/*
 * Turns a simulated site and a set of credentials into the files a bridge starts from.
 * WriteBridgeConfig drives it: it derives the paths from the configuration's name, obtains the
 * key, enciphers the password, creates the mapping files, and puts the JSON in place last, so that
 * a new configuration refers to key and mapping files that already exist. Key and mapping files go
 * through an exclusive create that keeps what is there, while the configuration is replaced by a
 * rename. The first error ends the run and is returned, and files finished before it stay.
 */
#include "app/bridge_config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace simapp {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to be called straight after the failing call, before another one can
// change the value.
std::string Errno(const std::string& what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// write may take less than it was offered, so the loop goes on from `done`: if 200 of 300 bytes
// are taken, the next call offers the last 100. The descriptor stays open for the caller to close,
// and an empty text succeeds without a write.
base::Status WriteAllFd(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("cannot write", path));
    done += static_cast<std::size_t>(n);
  }
  return base::Ok();
}

// Writes `text` to `path` through a temporary file in the same folder, so a
// reader never sees half a file; the file gets mode 0600.
base::Status ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary file shares the folder because rename is atomic only within one file system.
  // mkstemp fills in the X's in place, so from then on `tmp` holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return base::Fail(Errno("cannot create", tmp));
  base::Status s = WriteAllFd(fd, text, tmp);
  // close can be the first to report a failed write, so its result counts, but it does not
  // displace an earlier error.
  if (::close(fd) != 0 && s) s = base::Fail(Errno("cannot write", tmp));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = base::Fail(Errno("cannot write", path));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

// Writes a new file; false when it already exists.
base::Result<bool> CreateFileIfAbsent(const std::string& path, const std::string& text,
                                      mode_t mode) {
  // O_EXCL makes the test for existence and the creation one step, so of two processes just one
  // creates the file. The umask can narrow `mode`.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) return base::Fail(Errno("cannot create", path));
  base::Status s = WriteAllFd(fd, text, path);
  if (::close(fd) != 0 && s) s = base::Fail(Errno("cannot write", path));
  // A half-written file must not stay behind: the next run would take it for a finished one and
  // keep it.
  if (!s) {
    ::unlink(path.c_str());
    return tl::unexpected(s.error());
  }
  return true;
}

// The key in `path`, or a new random one written there.
base::Result<config::PasswordKey> KeyFromFile(const std::string& path) {
  std::error_code ec;
  // When the check itself fails, exists returns false; the attempt to create the file then settles
  // whether it is there or reports the error.
  if (!fs::exists(path, ec)) {
    config::PasswordKey key;
    std::size_t got = 0;
    while (got < key.size()) {
      const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(Errno("cannot make a key for", path));
      got += static_cast<std::size_t>(n);
    }
    std::string hex;
    // The two-digit padding matters: byte 10 becomes "0a", so 16 bytes make exactly 32 digits.
    for (std::uint8_t b : key) hex += fmt::format("{:02x}", b);
    auto created = CreateFileIfAbsent(path, hex + "\n", 0600);
    if (!created) return tl::unexpected(created.error());
    if (*created) return key;
    // Someone made it meanwhile: use theirs.
  }
  return config::ReadPasswordKeyFile(path);
}

// Quotes inside a quoted field are doubled: Gate "A" is written as "Gate ""A""". Text without
// special characters is returned as it is.
std::string TsvField(const std::string& text) {
  if (text.find_first_of("\t\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Three bytes form a 24-bit group that is cut into four 6-bit indexes. For the two bytes of "Hi"
  // the group is 0x486900, the indexes are 18, 6 and 36, and the missing third byte becomes
  // padding: "SGk=".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string EncipherPassword(const std::string& clear, const config::PasswordKey& key) {
  std::vector<std::uint8_t> bytes(clear.begin(), clear.end());
  auto rc4 = config::Rc4::Make(key.data(), key.size());  // a 16-byte key is always taken
  // RC4 combines the bytes with a key stream in place, so the length stays the same and applying
  // the same key again restores the password.
  rc4->Apply(bytes.data(), bytes.data(), bytes.size());
  return Base64Encode(bytes);
}

std::string DeviceMappingText(const Site& site) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& d : site.devices) rows.emplace_back(DeviceId(d), d.name);
  // Sorting comes before numbering, so camera-1 belongs to the lowest id whatever order the site
  // lists its devices in. Ids compare as text, and a device added in the middle shifts the numbers
  // after it in a newly written file.
  std::sort(rows.begin(), rows.end());
  std::string out = "ID\tNAME\tZENTHRA CAMERA ID\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += fmt::format("{}\t{}\tcamera-{}\n", TsvField(rows[i].first), TsvField(rows[i].second),
                       i + 1);
  }
  return out;
}

std::string EventMappingText(const Site& site) {
  std::vector<std::tuple<std::string, std::string, bool>> rows;
  for (const auto& t : site.event_types) {
    rows.emplace_back(EventTypeId(t), t.description, t.must_acknowledge);
  }
  std::sort(rows.begin(), rows.end());
  std::string out = "ID\tNAME\tZENTHRA LEVEL\n";
  for (const auto& [id, name, alarm] : rows) {
    out += fmt::format("{}\t{}\t{}\n", TsvField(id), TsvField(name), alarm ? "ALERT" : "INFO");
  }
  return out;
}

base::Result<WrittenBridgeConfig> WriteBridgeConfig(const BridgeConfigRequest& request,
                                                    const Site& site) {
  std::error_code ec;
  // The paths written into the JSON descend from this absolute one, so they hold whatever folder
  // the daemon is started in.
  const fs::path config_path = fs::absolute(request.path, ec);
  // A path ending in a slash, such as "conf/", names no file and is refused here.
  if (ec || config_path.filename().empty()) {
    return base::Fail(fmt::format("cannot write the configuration to \"{}\"", request.path));
  }
  const fs::path folder = config_path.parent_path();
  // Only the last extension is dropped: "site.test.json" leads to "site.test-devices.tsv".
  const std::string stem = config_path.stem().string();
  auto beside = [&](const std::string& suffix) { return (folder / (stem + suffix)).string(); };

  WrittenBridgeConfig out;
  out.config_path = config_path.string();
  out.devices_path = beside("-devices.tsv");
  out.events_path = beside("-events.tsv");
  out.state_path = beside("-state");

  std::string password;
  // With an empty password no key is read or made, `key_path` stays empty and the JSON gets an
  // empty "Password".
  if (!request.user.password.empty()) {
    out.key_path = request.key_file.empty() ? beside("-password-key")
                                            : fs::absolute(request.key_file, ec).string();
    auto key = KeyFromFile(out.key_path);
    if (!key) return tl::unexpected(key.error());
    password = EncipherPassword(request.user.password, *key);
  }

  auto devices = CreateFileIfAbsent(out.devices_path, DeviceMappingText(site), 0644);
  if (!devices) return tl::unexpected(devices.error());
  out.devices_written = *devices;
  auto events = CreateFileIfAbsent(out.events_path, EventMappingText(site), 0644);
  if (!events) return tl::unexpected(events.error());
  out.events_written = *events;

  // ordered_json keeps the members in the order given here, where the plain json type would sort
  // them by name.
  nlohmann::ordered_json conf = {
      {"Credentials",
       {{"Name", request.user.name},
        {"Password", password},
        {"Oidc", ""},
        {"Directory_id", request.user.directory_id}}},
      {"Version", request.version},
      {"LnlUrl", request.lnl_url},
      {"LnlInsecure", true},
      {"ApplicationId", request.application_id},
      {"ZenthraUrl", request.zenthra_url},
      {"DevicesUrl", "file:" + out.devices_path},
      {"AlarmsUrl", "file:" + out.events_path},
      {"StateUrl", "file:" + out.state_path},
  };
  if (auto s = ReplaceFile(out.config_path, conf.dump(2) + "\n"); !s) {
    return tl::unexpected(s.error());
  }
  return out;
}

}  // namespace simapp

#include "config/password.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace config {

base::Result<Rc4> Rc4::Make(const std::uint8_t* key, size_t size) {
  // The bound comes before the key schedule because an empty key would make i % size divide by
  // zero, and bytes after the 256th would never be used.
  if (size < 1 || size > 256) {
    return base::Fail(fmt::format("rc4: invalid key size {}", size));
  }
  Rc4 c;
  for (int i = 0; i < 256; ++i) c.s_[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // The cast keeps the sum modulo 256, so j stays an index into the table; a short key is
    // repeated by i % size.
    j = static_cast<std::uint8_t>(j + c.s_[i] + key[i % size]);
    std::swap(c.s_[i], c.s_[j]);
  }
  return c;
}

// Each call goes on from the state the last one left, so one text may be given in pieces but a
// second text needs a new cipher. in and out may be the same buffer, since a byte is read before
// its place is written.
void Rc4::Apply(const std::uint8_t* in, std::uint8_t* out, size_t size) {
  for (size_t k = 0; k < size; ++k) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    out[k] = in[k] ^ s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
  }
}

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(compact.size() / 4 * 3);
  for (size_t g = 0; g < compact.size(); g += 4) {
    const bool last = g + 4 == compact.size();
    int v[4];
    int data = 0;  // characters before the padding
    while (data < 4 && (v[data] = Base64Value(compact[g + data])) >= 0) ++data;
    // Only the last group may be padded, and only as "xx==" or "xxx=".
    const bool padded = last && ((data == 2 && compact.compare(g + 2, 2, "==") == 0) ||
                                 (data == 3 && compact[g + 3] == '='));
    if (data != 4 && !padded) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4));
    if (data >= 3) out.push_back(static_cast<std::uint8_t>(v[1] << 4 | v[2] >> 2));
    if (data == 4) out.push_back(static_cast<std::uint8_t>(v[2] << 6 | v[3]));
    // The bits after the last byte are zero in what EncodeBase64 writes; a
    // text with others set is not its output.
    if ((data == 2 && (v[1] & 15) != 0) || (data == 3 && (v[2] & 3) != 0)) return std::nullopt;
  }
  return out;
}

base::Result<Secret> ReadSecret(const std::string& written, const PasswordKey& key) {
  std::optional<std::vector<std::uint8_t>> bytes = DecodeBase64(written);
  // The empty text (or one of line breaks alone) is no enciphered secret:
  // keep it, and make no cipher.
  if (!bytes || bytes->empty()) return Secret{written, SecretForm::kAsWritten};
  auto cipher = Rc4::Make(key.data(), key.size());
  if (!cipher) return base::Fail(cipher.error());
  cipher->Apply(bytes->data(), bytes->data(), bytes->size());
  std::string clear(bytes->begin(), bytes->end());
  if (!base::IsValidUtf8(clear)) return Secret{written, SecretForm::kAsWritten};
  return Secret{std::move(clear), SecretForm::kEnciphered};
}

base::Result<std::string> DecipherPassword(const std::string& written, const PasswordKey& key) {
  auto secret = ReadSecret(written, key);
  if (!secret) return base::Fail(secret.error());
  return std::move(secret->text);
}

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    const unsigned v = bytes[k] << 16 | bytes[k + 1] << 8 | bytes[k + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - k;
  if (rest > 0) {
    // Missing bytes count as zero bits and are marked by padding: the single byte 77 gives the
    // values 19 and 16, so "TQ==".
    const unsigned v = bytes[k] << 16 | (rest == 2 ? bytes[k + 1] << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::string> EncipherPassword(const std::string& clear, const PasswordKey& key) {
  if (clear.empty()) {
    return base::Fail(
        "the password is empty: an empty Password needs no enciphering (write \"Password\": \"\")");
  }
  // ReadSecret keeps a text whose deciphered bytes are not UTF-8 as
  // written, so such a password would never come back.
  if (!base::IsValidUtf8(clear)) return base::Fail("the password is not valid UTF-8 text");
  // A new cipher under the same key yields the same stream DecipherPassword will draw, which is
  // what makes the round trip work.
  auto cipher = Rc4::Make(key.data(), key.size());
  if (!cipher) return base::Fail(cipher.error());
  std::vector<std::uint8_t> bytes(clear.begin(), clear.end());
  cipher->Apply(bytes.data(), bytes.data(), bytes.size());
  return EncodeBase64(bytes);
}

// With flags 0 the call waits until the kernel's random source has been initialized.
ssize_t KernelRandom(void* buf, size_t size) { return ::getrandom(buf, size, 0); }

base::Result<PasswordKey> NewPasswordKey(RandomSource source) {
  PasswordKey key{};
  ssize_t n;
  do {
    // The source follows the manner of read: a count, or a negative value with errno set. An
    // interrupted call is repeated for the whole key.
    n = source(key.data(), key.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    return base::Fail(fmt::format("random source: {}", std::strerror(err)));
  }
  // A short count would leave the rest of the key at its initial zeros, so it is refused and not
  // topped up.
  if (static_cast<size_t>(n) != key.size()) {
    return base::Fail(fmt::format("random source gave {} of {} bytes: no key made", n, key.size()));
  }
  return key;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error KeyFileFault(const std::string& path, const std::string& what,
                         base::ErrorKind kind = base::ErrorKind::kPlain) {
  return base::Error(fmt::format("password key file {}: {}", path, what), kind);
}

}  // namespace

base::Status WritePasswordKeyFile(const std::string& path, const PasswordKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : key) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  text += '\n';
  // O_EXCL refuses any existing name, a link included; the mode given to
  // open is cut by the umask, so fchmod sets it exactly.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return base::Fail(KeyFileFault(path, err == EEXIST
                                             ? "exists already; a key file is never overwritten"
                                             : std::string(std::strerror(err))));
  }
  // errno is passed by value, so close and unlink cannot change the reason reported. The file is
  // removed because a partial one would make O_EXCL refuse the next attempt.
  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(KeyFileFault(path, std::strerror(err)));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from what was done.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Success is reported only after the key has been flushed to storage.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Fail(KeyFileFault(path, std::strerror(err)));
  }
  return base::Ok();
}

base::Result<PasswordKey> ReadPasswordKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return base::Fail(
        KeyFileFault(path, std::strerror(err),
                     err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kPlain));
  }
  // Read at most a little more than the longest valid form, so a wrong file
  // (a large one, a device) is refused without reading it all.
  std::string data;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(KeyFileFault(path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The longest valid form is 34 bytes, 32 digits with a carriage return and a line feed, so
    // more than 40 is already wrong.
    if (data.size() > 40) break;
  }
  ::close(fd);

  PasswordKey key{};
  // The length alone tells the forms apart: 16 bytes are taken raw, whatever they hold, and a raw
  // key followed by a line break is refused.
  if (data.size() == 16) {
    std::memcpy(key.data(), data.data(), 16);
    return key;
  }
  std::string_view hex = data;
  // The line feed goes first because it stands last; only then is a carriage return before it at
  // the end.
  if (hex.size() > 0 && hex.back() == '\n') hex.remove_suffix(1);
  if (hex.size() > 0 && hex.back() == '\r') hex.remove_suffix(1);
  bool all_hex = hex.size() == 32;
  for (size_t k = 0; all_hex && k < 16; ++k) {
    int hi = HexValue(hex[2 * k]);
    int lo = HexValue(hex[2 * k + 1]);
    if (hi < 0 || lo < 0) {
      all_hex = false;
    } else {
      // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
      key[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
  }
  if (all_hex) return key;
  return base::Fail(
      KeyFileFault(path,
                   "must hold exactly 16 bytes, or 32 hexadecimal digits with an optional "
                   "line break"));
}

base::Result<std::optional<PasswordKey>> PasswordKeyFromEnvironment() {
  const char* file = std::getenv(kPasswordKeyFileEnv);
  if (file != nullptr && *file != '\0') {
    auto key = ReadPasswordKeyFile(file);
    // A key file named by the variable must be readable; its failure ends the search and the
    // credential is not tried.
    if (!key) return base::Fail(key.error());
    return std::optional<PasswordKey>(*key);
  }
  const char* dir = std::getenv(kCredentialsDirectoryEnv);
  if (dir != nullptr && *dir != '\0') {
    std::string path = std::string(dir) + "/" + kPasswordKeyCredential;
    struct stat st;
    // A credential that cannot be found counts as not given, but one that exists must hold a valid
    // key.
    if (::stat(path.c_str(), &st) == 0) {
      auto key = ReadPasswordKeyFile(path);
      if (!key) return base::Fail(key.error());
      return std::optional<PasswordKey>(*key);
    }
  }
  // No key is a success with an empty value; LoadConfig fails later only if the configuration
  // holds a secret.
  return std::optional<PasswordKey>();
}

}  // namespace config

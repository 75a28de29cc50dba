// The password key and the deciphering of configured passwords.
//
// A configuration's Password may hold the clear password or the clear
// password's UTF-8 bytes enciphered with RC4 under the 16-byte password key
// and written in base64. The key is read once at start-up from a file (see
// PasswordKeyFromEnvironment); there is no built-in key, and the key is
// never logged, printed or written.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

using PasswordKey = std::array<std::uint8_t, 16>;

// Names of the places the key is read from.
inline constexpr const char* kPasswordKeyFileEnv = "ONGUARD_BRIDGE_KEY_FILE";
inline constexpr const char* kCredentialsDirectoryEnv = "CREDENTIALS_DIRECTORY";
inline constexpr const char* kPasswordKeyCredential = "password-key";

// The RC4 stream cipher. Enciphering and deciphering are the same XOR with
// the key stream, which starts from its beginning for a new object.
class Rc4 {
 public:
  // Keys of 1 to 256 bytes; others are refused.
  static base::Result<Rc4> Make(const std::uint8_t* key, size_t size);

  // XORs `size` bytes of `in` with the next key stream bytes into `out`
  // (`in` and `out` may be the same buffer).
  void Apply(const std::uint8_t* in, std::uint8_t* out, size_t size);

 private:
  Rc4() = default;
  std::array<std::uint8_t, 256> s_{};
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

// Decodes standard base64 as EncodeBase64 writes it: the whole text, CR
// and LF aside, in groups of four characters of the standard alphabet, "="
// padding only at the end and no bits left over after the last byte.
// Nothing when any of it is not so.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

// How a secret setting (Password, AckToken) was written in the file.
enum class SecretForm {
  kEnciphered,  // as EncipherPassword writes it; deciphered with the key
  kAsWritten,   // taken as written
};

struct Secret {
  std::string text;  // the clear text
  SecretForm form = SecretForm::kAsWritten;
};

// Reads a secret setting. It is enciphered when the whole text is base64
// (DecodeBase64) and deciphers to valid UTF-8; anything else is the clear
// text as written: a clear token or password is never cut down to the
// base64 it happens to begin with. An empty text stays empty and makes no
// cipher. Fails only when the cipher refuses the key.
base::Result<Secret> ReadSecret(const std::string& written, const PasswordKey& key);

// ReadSecret's clear text.
base::Result<std::string> DecipherPassword(const std::string& written, const PasswordKey& key);

// Writes `bytes` in standard base64 with "=" padding, no line breaks.
std::string EncodeBase64(const std::vector<std::uint8_t>& bytes);

// The inverse of ReadSecret: `clear`'s bytes enciphered with RC4 under
// `key`, in base64. Refuses what ReadSecret would not give back: an
// empty password (it enciphers to the empty text, which is read as a clear
// empty password; write that directly) and text that is not UTF-8.
base::Result<std::string> EncipherPassword(const std::string& clear, const PasswordKey& key);

// Where new keys come from: fills `size` bytes and returns how many it
// filled, or -1 with errno set (getrandom(2)'s contract).
using RandomSource = ssize_t (*)(void* buf, size_t size);
// The kernel's random source, getrandom(2) without flags: it waits until
// the kernel's pool is initialised, and so never gives a weak key.
ssize_t KernelRandom(void* buf, size_t size);

// A new key from `source`. A source that gives fewer than 16 bytes is an
// error; a short key is never padded or used.
base::Result<PasswordKey> NewPasswordKey(RandomSource source = &KernelRandom);

// Writes `key` to a new file at `path` as 32 hexadecimal digits and a line
// feed, the form ReadPasswordKeyFile reads, with mode 0600 whatever the
// umask. An existing file (or link) at `path` is never overwritten: that is
// an error naming the path. A file left partly written is removed.
base::Status WritePasswordKeyFile(const std::string& path, const PasswordKey& key);

// Reads a key file: exactly 16 bytes, or 32 hexadecimal digits with an
// optional line break after them. The error names the file, never its
// contents; a file that does not exist is a kNotFound error.
base::Result<PasswordKey> ReadPasswordKeyFile(const std::string& path);

// The key for this process: from the file named by ONGUARD_BRIDGE_KEY_FILE
// when that is set, else from $CREDENTIALS_DIRECTORY/password-key (a systemd
// credential) when that file exists, else none.
base::Result<std::optional<PasswordKey>> PasswordKeyFromEnvironment();

}  // namespace config

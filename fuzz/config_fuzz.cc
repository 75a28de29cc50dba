// The configuration file and the password key: LoadConfig (JSON, keys in any
// letter case, the password deciphered with the key), the key file reader,
// and the base64 and RC4 steps of the password on their own.
//
// Input: the first 16 bytes are the password key, the rest the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/password.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FuzzFile file;
  config::PasswordKey key{};
  const std::size_t key_size = size < key.size() ? size : key.size();
  for (std::size_t i = 0; i < key_size; ++i) key[i] = data[i];
  const std::uint8_t* text = data + key_size;
  const std::size_t text_size = size - key_size;

  file.Write(text, text_size);
  (void)config::LoadConfig(file.Location(), key);
  (void)config::LoadConfig(file.Location(), std::nullopt);
  (void)config::ReadPasswordKeyFile(file.Path());

  const std::string written(reinterpret_cast<const char*>(text), text_size);
  (void)config::DecodeBase64(written);
  (void)config::DecipherPassword(written, key);
  return 0;
}

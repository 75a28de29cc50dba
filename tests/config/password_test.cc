/*
 * Checks how secrets are read and written, from the bottom up: the RC4 stream, the base64 decoder
 * that decides whether a text can be enciphered at all, then DecipherPassword and ReadSecret,
 * which fall back to the text as written. The second half covers the key, read from a file or
 * found through the environment, and the writing side: EncipherPassword, NewPasswordKey and
 * WritePasswordKeyFile. Both directions are tied to fixed outside values as well as to each other,
 * since a round trip alone would not notice the same mistake on both sides.
 */
#include "config/password.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "config/config.h"

namespace config {
namespace {

// RC4 combines its stream with the input by exclusive or, so applying it to zeros yields the bare
// stream.
std::vector<std::uint8_t> KeyStream(std::vector<std::uint8_t> key, size_t n) {
  auto c = Rc4::Make(key.data(), key.size());
  // An EXPECT, because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(c);
  std::vector<std::uint8_t> zeros(n, 0), out(n);
  c->Apply(zeros.data(), out.data(), n);
  return out;
}

TEST(Rc4, MatchesPublishedKeyStreams) {
  // RFC 6229, 40-bit key 0x0102030405, offset 0.
  EXPECT_EQ(KeyStream({1, 2, 3, 4, 5}, 16),
            (std::vector<std::uint8_t>{0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3,
                                       0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8}));
  // RFC 6229, 128-bit key 0x0102...10, offset 0.
  EXPECT_EQ(KeyStream({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 8),
            (std::vector<std::uint8_t>{0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7}));
}

TEST(Rc4, StreamContinuesAcrossCalls) {
  std::vector<std::uint8_t> key{1, 2, 3, 4, 5};
  auto c = Rc4::Make(key.data(), key.size());
  ASSERT_TRUE(c);
  std::vector<std::uint8_t> a(16, 0);
  // Input and output are the same buffer, which Apply has to allow. The split into 7 and 9 bytes
  // shows that the position carries over: if the second call started afresh, bytes 7 to 15 would
  // repeat the start of the stream.
  c->Apply(a.data(), a.data(), 7);
  c->Apply(a.data() + 7, a.data() + 7, 9);
  EXPECT_EQ(a, KeyStream(key, 16));
}

TEST(Rc4, RefusesEmptyAndLongKeys) {
  // One byte more than the longest key accepted, so each length tried below stays inside the
  // buffer.
  std::vector<std::uint8_t> key(257, 1);
  EXPECT_FALSE(Rc4::Make(key.data(), 0));
  EXPECT_FALSE(Rc4::Make(key.data(), 257));
  EXPECT_TRUE(Rc4::Make(key.data(), 256));
}

struct B64Case {
  const char* text;
  std::optional<std::string> want;  // nothing: not base64 from end to end
};

TEST(DecodeBase64, TakesOnlyWholeTextsAsEncodeBase64WritesThem) {
  // The decoder accepts just what the encoder could have written, apart from line breaks.
  // "QUJDRB==" shows why that matters: "R" and "B" give 010001 000001, whose first eight bits are
  // "D" and whose last four are 0001. The encoder leaves zeros there and writes "RA==", so "RB=="
  // is refused.
  const B64Case cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QUJDREU=", "ABCDE"},
      {"QUJD\r\nREU=", "ABCDE"},  // line breaks skipped
      {"QUJDREU=\n", "ABCDE"},
      {"QUJDRA", std::nullopt},        // incomplete last group
      {"QUJD!UJD", std::nullopt},      // fault in second group
      {"QUJDRA==QUJD", std::nullopt},  // data after padding
      {"QUJDR===", std::nullopt},      // bad padding
      {"QUJD====", std::nullopt},
      {"QU=D", std::nullopt},
      {"QUJDRB==", std::nullopt},  // bits set after the last byte
      {"QUJDREV=", std::nullopt},
      {"QUJD ", std::nullopt},  // a space is no line break
      {"abc", std::nullopt},    // fewer than four characters
      {"p@ssword", std::nullopt},
      {"s3cret-token-0123456789", std::nullopt},  // base64 up to the "-"
      {"Zm9v_2Jh", std::nullopt},                 // base64url is another alphabet
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text);
    // Stops the test when one side has a value and the other has none, so that c.want can be read
    // below whenever `got` holds one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.text;
    }
  }
}

// The same bytes as the hexadecimal text 000102...0f in the key-file tests and in the openssl
// command below.
const PasswordKey kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(DecipherPassword, ReadsWhatOpensslEnciphered) {
  // printf 'Secret pw' | openssl enc -rc4 -K 000102030405060708090a0b0c0d0e0f
  //   -nosalt -provider legacy -provider default | base64
  auto got = DecipherPassword("uvkjiyKWObxx", kKey);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "Secret pw");
}

TEST(DecipherPassword, KeepsClearPasswords) {
  // Not base64 at all, short, or deciphering to bytes that are not UTF-8.
  for (const char* clear : {"abc", "p@ss word", "Spring2024!", "QUJD"}) {
    // "QUJD" is the one sample that is valid base64. It decodes to 41 42 43, which this key turns
    // into a8 de 03; no UTF-8 character begins with a8, so the text is kept.
    auto got = DecipherPassword(clear, kKey);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, clear);
  }
}

TEST(DecipherPassword, RoundTripsUtf8) {
  const std::string clear = "Pässwörd ✓ 12345";
  auto c = Rc4::Make(kKey.data(), kKey.size());
  std::string bytes = clear;
  // Enciphers in place. RC4 is its own inverse, so the same call would also decipher.
  c->Apply(reinterpret_cast<const std::uint8_t*>(bytes.data()),
           reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  // The base64 is made by hand here, so that the test does not lean on EncodeBase64.
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits, the first one highest. With n bytes in the group, n +
    // 1 characters carry data and the rest are "=". A lone "f", 0x66, gives 25 and 32, hence
    // "Zg==".
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    size_t n = std::min<size_t>(3, bytes.size() - i);
    if (n > 1) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    for (size_t k = 0; k < 4; ++k) {
      b64 += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  auto got = DecipherPassword(b64, kKey);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, clear);
}

TEST(ReadSecret, SaysWhichFormItRead) {
  struct Case {
    std::string written, clear;
    SecretForm form;
  };
  // A line break inside the text is skipped, but a trailing space makes it clear text, and the
  // space then stays part of the secret. An empty secret counts as written.
  const Case cases[] = {
      {"uvkjiyKWObxx", "Secret pw", SecretForm::kEnciphered},
      {"uvkjiy\nKWObxx", "Secret pw", SecretForm::kEnciphered},
      {"uvkjiyKWObxx ", "uvkjiyKWObxx ", SecretForm::kAsWritten},
      {"uvkjiyKWObxx-and-more", "uvkjiyKWObxx-and-more", SecretForm::kAsWritten},
      {"", "", SecretForm::kAsWritten},
      {"p@ss word", "p@ss word", SecretForm::kAsWritten},
  };
  for (const Case& c : cases) {
    auto got = ReadSecret(c.written, kKey);
    ASSERT_TRUE(got) << c.written;
    EXPECT_EQ(got->text, c.clear) << c.written;
    EXPECT_EQ(got->form, c.form) << c.written;
  }
}

TEST(PasswordKeyFile, AcceptsRawBytesAndHex) {
  TempDir dir;
  // Built from a pointer and a length, because the first byte is zero and would end a C string at
  // once.
  std::string raw(reinterpret_cast<const char*>(kKey.data()), kKey.size());
  // The raw form also contains the bytes 10 and 13, which must not be taken for line ends. The
  // hexadecimal form may be in either case and may end in one line break.
  for (const std::string& content : {raw, std::string("000102030405060708090a0b0c0d0e0f"),
                                     std::string("000102030405060708090A0B0C0D0E0F\n"),
                                     std::string("000102030405060708090a0b0c0d0e0f\r\n")}) {
    auto key = ReadPasswordKeyFile(dir.Write("key", content));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, kKey);
  }
}

TEST(PasswordKeyFile, RefusesOtherContentNamingTheFile) {
  TempDir dir;
  for (const std::string& content :
       {std::string(15, 'x'), std::string(17, 'x'), std::string(""),
        std::string("000102030405060708090a0b0c0d0e0g\n"),
        std::string("000102030405060708090a0b0c0d0e0f\n\n"), std::string(4096, '0')}) {
    std::string path = dir.Write("key", content);
    // Refused are raw lengths just beside 16, an empty file, a digit outside hexadecimal, a second
    // line break and a file far too long.
    auto key = ReadPasswordKeyFile(path);
    ASSERT_FALSE(key) << content.size();
    EXPECT_NE(key.error().message().find(path), std::string::npos);
  }
  auto missing = ReadPasswordKeyFile(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(dir.path() + "/none"), std::string::npos);
  // A missing file can be told from one with bad content, which the last check below shows to be
  // another kind of error.
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  auto wrong = ReadPasswordKeyFile(dir.Write("key", "short"));
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().Is(base::ErrorKind::kNotFound));
}

TEST(PasswordKeyFromEnvironment, PrefersTheNamedFileThenTheCredential) {
  TempDir dir;
  // Thirty-two "a" digits read as sixteen bytes of 0xaa, and the "b" digits below as 0xbb. The
  // first byte of the key thus tells which file was used.
  std::string named = dir.Write("named", std::string(32, 'a'));
  std::filesystem::create_directory(dir.path() + "/creds");
  dir.Write("creds/password-key", std::string(32, 'b'));

  // Both variables are cleared first, so that the environment the tests run in does not decide the
  // result.
  unsetenv(kPasswordKeyFileEnv);
  unsetenv(kCredentialsDirectoryEnv);
  auto none = PasswordKeyFromEnvironment();
  ASSERT_TRUE(none);
  // The outer result reports faults and the inner optional says whether there is a key. Having
  // none configured is a success.
  EXPECT_FALSE(none->has_value());

  setenv(kCredentialsDirectoryEnv, (dir.path() + "/creds").c_str(), 1);
  auto cred = PasswordKeyFromEnvironment();
  ASSERT_TRUE(cred && cred->has_value());
  EXPECT_EQ((**cred)[0], 0xbb);

  setenv(kPasswordKeyFileEnv, named.c_str(), 1);
  auto file = PasswordKeyFromEnvironment();
  ASSERT_TRUE(file && file->has_value());
  EXPECT_EQ((**file)[0], 0xaa);

  // A credentials directory without the key file means no key.
  unsetenv(kPasswordKeyFileEnv);
  // Points at the parent of "creds", which has no password-key file of its own.
  setenv(kCredentialsDirectoryEnv, dir.path().c_str(), 1);
  auto absent = PasswordKeyFromEnvironment();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // The environment belongs to the process, so the variable is removed for the tests that follow.
  unsetenv(kCredentialsDirectoryEnv);
}

TEST(EncodeBase64, MatchesPublishedVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [clear, written] : cases) {
    EXPECT_EQ(EncodeBase64(std::vector<std::uint8_t>(clear.begin(), clear.end())), written);
  }
  // Every byte value, and back through the daemon's decoder.
  std::vector<std::uint8_t> all(256);
  // The counter is an int because an eight-bit one would wrap before reaching 256. The 256 bytes
  // are 85 groups of three and one byte more, so the padded ending is tried too.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
}

TEST(EncipherPassword, MatchesOpensslAndRoundTrips) {
  auto known = EncipherPassword("Secret pw", kKey);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(*known, "uvkjiyKWObxx");

  TempDir dir;
  const std::string key_path = dir.Write("key", "000102030405060708090a0b0c0d0e0f\n");
  auto key = ReadPasswordKeyFile(key_path);
  ASSERT_TRUE(key);
  // Spaces at either end, tabs, quotes and text outside ASCII must all come back unchanged. The
  // last sample has 1003 bytes, one more than a multiple of three.
  for (const std::string& clear : std::vector<std::string>{
           "x", "Spring2024!", "Pässwörd ✓ 12345", "пароль 密码 🔑", " lead and trail ", "tab\there",
           "quotes \" and ' and \\", std::string(1000, 'z') + "end"}) {
    auto written = EncipherPassword(clear, *key);
    ASSERT_TRUE(written) << clear;
    auto back = DecipherPassword(*written, *key);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, clear);
    // And as the daemon loads it from its configuration file.
    const nlohmann::json conf = {{"Credentials", {{"Name", "n"}, {"Password", *written}}}};
    auto loaded = LoadConfig("file:" + dir.Write("conf.json", conf.dump()), *key);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->Credentials);
    EXPECT_EQ(loaded->Credentials->Password, clear);
  }
}

TEST(EncipherPassword, RefusesWhatWouldNotComeBack) {
  // The empty password enciphers to the empty text, which is a clear empty
  // password; bytes that are not UTF-8 would be kept enciphered.
  for (const std::string& clear :
       {std::string(), std::string("caf\xe9"), std::string("\xff\xfe")}) {
    // In the second sample the byte e9 announces a three-byte character that does not follow.
    EXPECT_FALSE(EncipherPassword(clear, kKey)) << clear;
  }
}

TEST(NewPasswordKey, TakesSixteenBytesOrNone) {
  auto key = NewPasswordKey();
  ASSERT_TRUE(key) << key.error().message();
  auto other = NewPasswordKey();
  ASSERT_TRUE(other);
  // Two keys of 128 random bits are equal with a chance of only one in 2^128, so equality would
  // mean that the source is not random.
  EXPECT_NE(*key, *other);

  // A source that fills less than the key, or fails, makes no key.
  static int interrupted = 0;
  // Fills 15 of the 16 bytes and says so. Accepting that would leave the last byte of the key
  // without randomness.
  const RandomSource shorter = [](void* buf, size_t size) -> ssize_t {
    std::memset(buf, 7, size - 1);
    return static_cast<ssize_t>(size - 1);
  };
  const RandomSource failing = [](void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  // An interrupted call is asked again.
  const RandomSource interrupted_once = [](void* buf, size_t size) -> ssize_t {
    if (interrupted++ == 0) {
      errno = EINTR;
      return -1;
    }
    std::memset(buf, 9, size);
    return static_cast<ssize_t>(size);
  };
  EXPECT_FALSE(NewPasswordKey(shorter));
  EXPECT_FALSE(NewPasswordKey(failing));
  auto again = NewPasswordKey(interrupted_once);
  ASSERT_TRUE(again);
  // The last byte shows that the repeated call filled the whole key.
  EXPECT_EQ((*again)[15], 9);
}

TEST(WritePasswordKeyFile, WritesHexOwnerOnlyAndNeverOverwrites) {
  TempDir dir;
  const std::string path = dir.path() + "/key";
  // With no bits masked, the mode found below is the one the function itself asked for. The old
  // mask is put back before the first ASSERT, which could otherwise leave the whole process with
  // an open one.
  const mode_t old_umask = ::umask(0);  // the most permissive
  const auto written = WritePasswordKeyFile(path, kKey);
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error().message();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "000102030405060708090a0b0c0d0e0f\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 takes in the set-user, set-group and sticky bits as well as the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = ReadPasswordKeyFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kKey);

  // A different key, so that an overwrite would show when the file is read back.
  PasswordKey other{};
  other.fill(0xee);
  auto again = WritePasswordKeyFile(path, other);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find(path), std::string::npos);
  EXPECT_EQ(*ReadPasswordKeyFile(path), kKey);
  // A dangling link is an existing name too: nothing is made at its target.
  ASSERT_EQ(::symlink((dir.path() + "/target").c_str(), (dir.path() + "/link").c_str()), 0);
  // Opening the link in a way that follows it would create "target". access() then confirms that
  // no such file appeared.
  EXPECT_FALSE(WritePasswordKeyFile(dir.path() + "/link", kKey));
  EXPECT_NE(::access((dir.path() + "/target").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace config

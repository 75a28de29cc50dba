// Configuration files that the JSON reader refuses, each with a secret at
// or just before the fault (where the reader's own message would quote it),
// and the line and column where the reader stops.
#pragma once

#include <string>
#include <vector>

namespace test_support {

inline const std::string kMalformedPassword = "Sup3rS3cretPassw0rd";
inline const std::string kMalformedToken = "s3cret-token-0123456789";

struct MalformedJson {
  std::string name;
  std::string text;
  std::string secret;  // no part of it may be shown
  int line;
  int column;
  std::string kind;  // the reader's words for the fault
};

// The whole error: the reader's own, up to the text it read.
inline std::string ExpectedError(const MalformedJson& c) {
  if (c.kind.rfind("syntax error", 0) == 0) {
    return "[json.exception.parse_error.101] parse error at line " + std::to_string(c.line) +
           ", column " + std::to_string(c.column) + ": " + c.kind;
  }
  // The reader names no place for a number out of range: it is added.
  return "[json.exception.out_of_range.406] " + c.kind + " at line " + std::to_string(c.line) +
         ", column " + std::to_string(c.column);
}

// The file with `password` and `token` written in as they stand (no
// escaping: the faults are in them), the password on line 4, the token on
// line 6.
inline std::string MalformedConf(const std::string& password, const std::string& token) {
  return "{\n  \"Credentials\": {\n    \"Name\": \"installer\",\n    \"Password\": " + password +
         "\n  },\n  \"AckToken\": " + token + "\n}\n";
}

inline std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The first part of `secret`, `n` characters long, that `text` shows;
// empty when it shows none (a secret shorter than `n` counts whole).
inline std::string PartShown(const std::string& text, const std::string& secret,
                             std::size_t n = 6) {
  if (secret.size() < n) n = secret.size();
  for (std::size_t i = 0; i + n <= secret.size(); ++i) {
    const std::string part = secret.substr(i, n);
    if (text.find(part) != std::string::npos) return part;
  }
  return "";
}

inline std::vector<MalformedJson> MalformedSecretFiles() {
  const std::string& pw = kMalformedPassword;
  const std::string& token = kMalformedToken;
  // The columns of the opening quotes of the two values (4 spaces,
  // "Password": and a space; 2 spaces, "AckToken": and a space). The reader
  // names the column of the character it stopped at, the k-th of a value
  // being at its quote's column + k; the end of the file counts as the
  // character after the last.
  const int pw_at = 17;
  const int token_at = 15;
  const int pw_size = static_cast<int>(pw.size());
  const int token_size = static_cast<int>(token.size());
  const std::string whole = MalformedConf(Quoted(pw), Quoted(token));
  const std::size_t pw_start = whole.find(pw);
  const std::size_t token_end = whole.find(token) + token.size();
  return {
      {"BadEscapeInPassword", MalformedConf(Quoted(pw + "\\q"), Quoted(token)), pw, 4,
       pw_at + pw_size + 2,
       "syntax error while parsing value - invalid string: forbidden character after backslash"},
      {"TabInPassword", MalformedConf(Quoted("Sup3rS3cret\tPassw0rd"), Quoted(token)), pw, 4,
       pw_at + 12,
       "syntax error while parsing value - invalid string: control character must be escaped"},
      {"LineBreakInPassword", MalformedConf(Quoted("Sup3rS3cret\nPassw0rd"), Quoted(token)), pw, 5,
       0, "syntax error while parsing value - invalid string: control character must be escaped"},
      {"NulInPassword",
       MalformedConf(Quoted(std::string("Sup3rS3cret") + '\0' + "Passw0rd"), Quoted(token)), pw, 4,
       pw_at + 12,
       "syntax error while parsing value - invalid string: control character must be escaped"},
      {"BadUnicodeEscapeInPassword",
       MalformedConf(Quoted("Sup3rS3cret\\u12x4Passw0rd"), Quoted(token)), pw, 4, pw_at + 16,
       "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits"},
      {"BadUtf8InPassword",
       MalformedConf(Quoted("Sup3rS3cret\xff"
                            "Passw0rd"),
                     Quoted(token)),
       pw, 4, pw_at + 12,
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"UnterminatedToken", whole.substr(0, token_end), token, 6, token_at + token_size + 1,
       "syntax error while parsing value - invalid string: missing closing quote"},
      {"TruncatedInPassword", whole.substr(0, pw_start + 13), pw.substr(0, 13), 4, pw_at + 14,
       "syntax error while parsing value - invalid string: missing closing quote"},
      {"TruncatedAfterToken", whole.substr(0, token_end + 1), token, 6, token_at + token_size + 2,
       "syntax error while parsing object - unexpected end of input; expected '}'"},
      {"NumberTooLargeForPassword", MalformedConf("9e99999", Quoted(token)), "9e99999", 4,
       pw_at + 6, "number overflow parsing"},
      // The reader names what it expected after the text it read.
      {"BadEscapeWhereAColonIsDue", "{\"Credentials\": {\"Password\" \"" + pw + "\\q\"}}\n", pw, 1,
       29 + pw_size + 2,
       "syntax error while parsing object separator - invalid string: forbidden character after "
       "backslash; expected ':'"},
  };
}

}  // namespace test_support

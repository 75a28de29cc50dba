// Loading the configuration file and the two mapping files, and the rules
// by which the files and the state directory are named.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/password.h"
#include "config/records.h"
#include "types/records.h"

namespace config {

// ---- Where things are -------------------------------------------------------
//
// Three rules, each written once and side by side here. They differ, and
// each stays as its readers have always applied it: a reader does not take
// another's rule.
//
// A location names a file: the five characters "file:" (compared byte for
// byte) followed by a file-system path, absolute or relative to the working
// directory. The configuration (-conf, and each file of directory mode) and
// the two mapping files (DevicesUrl, AlarmsUrl) are loaded by locations.
inline constexpr std::string_view kFileScheme = "file:";
// The location of the file at `path`.
std::string FileLocation(std::string_view path);
// The path a location names; "Unsupported path type" when it does not begin
// with "file:" (a location shorter than that included).
base::Result<std::string> LocationPath(const std::string& location);

// The path of a mapping file as directory mode watches it: everything after
// the first five characters, which are not looked at (loading the file
// checks the scheme). A value shorter than five characters fails with
// "<key> \"<location>\" is too short for a file: location" rather than be
// read past its end; `key` is the configuration key that holds it.
base::Result<std::string> WatchedPath(std::string_view key, const std::string& location);

// The state directory of StateUrl: it must begin with the four characters
// "file", and the directory is everything after the fifth character (the
// fifth, normally ":", is not looked at). Otherwise "file source <x> is
// unsupported", <x> being the first four characters, or the whole value
// when it is shorter than five.
base::Result<std::string> StateDirectory(const std::string& state_url);

// ---- Keys of the JSON files -------------------------------------------------

// Which of `names` the JSON key `key` stands for: the one equal to it, or
// else the first equal to it but for the case of ASCII letters. Nothing
// when none is. The configuration (each key looked up among the record's
// fields) and the global settings file (each setting looked up among the
// file's keys) match their keys this way.
std::optional<std::size_t> MatchKey(std::string_view key, std::span<const std::string_view> names);

// Every key LoadConfig reads, in the table's order: the top-level keys, then
// the members of Credentials written "Credentials.Name". The configuration
// reference is checked against this list.
std::vector<std::string> ConfigKeys();

// ---- Loading ------------------------------------------------------------------

// The whole file as text, or the file system's error ("open PATH: No such
// file or directory" for a missing file, of kind kNotFound).
base::Result<std::string> GetContent(const std::string& location);

// The file opened for reading, or the file system's error.
base::Result<std::unique_ptr<std::istream>> GetContentReader(const std::string& location);

// The shortest AckToken a configuration may set, in bytes of its clear
// text: a shorter one could be guessed.
inline constexpr std::size_t kMinAckTokenBytes = 16;

// How the secrets of a loaded configuration were written; nothing for one
// that is empty.
struct SecretForms {
  std::optional<SecretForm> password;
  std::optional<SecretForm> ack_token;
};

// The line that says so, never the values: "Configuration secrets:
// Password enciphered, AckToken as written". Empty when neither is set.
std::string SecretFormsText(const SecretForms& forms);

// Reads a configuration. Keys match the record's field names exactly, or else
// without regard to letter case; unknown keys are ignored; a value of the
// wrong JSON kind fails the load (null leaves the field empty). A file the
// JSON reader refuses fails with the reader's error kind and its line and
// column, never the text it read (a secret may be part of it). Absent
// Credentials count as present and empty. A non-empty Password, and a
// non-empty AckToken, is read with `key` by ReadSecret's rule and `forms`,
// when given, says which form each had; without a key such a
// configuration fails to load, and so does an AckToken shorter than
// kMinAckTokenBytes. The acknowledge endpoint's settings are checked: an
// AckAllowFrom entry that is no address or CIDR prefix, TLS files given by
// halves, or negative connection limits fail the load.
base::Result<Config> LoadConfig(const std::string& location, const std::optional<PasswordKey>& key,
                                SecretForms* forms = nullptr);

// Reads the device mapping file: rows of device id, name and Zenthra camera
// id, in file order, after a header row that is skipped. Rows with fewer than
// three fields are skipped and reported in one INFO line on `log`.
base::Result<std::vector<types::DeviceMap>> LoadDevices(
    const std::string& location, const std::shared_ptr<base::Logger>& log = base::MainLogger());

// Reads the event-type mapping file: rows of event type id, name and Zenthra
// level, like LoadDevices.
base::Result<std::vector<types::EventMap>> LoadEvents(
    const std::string& location, const std::shared_ptr<base::Logger>& log = base::MainLogger());

// The error a configuration with a Password gets when no key was given.
std::string PasswordKeyMissingText();
// The same for an AckToken.
std::string AckTokenKeyMissingText();

}  // namespace config

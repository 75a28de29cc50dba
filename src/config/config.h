// Loading the configuration file and the two mapping files.
//
// Files are named by locations: "file:" followed by a file-system path
// (absolute, or relative to the working directory). "file:" is the only
// kind; anything else fails with "Unsupported path type".
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/password.h"
#include "types/records.h"

namespace config {

// The whole file as text, or the file system's error ("open PATH: No such
// file or directory" for a missing file, of kind kNotFound).
base::Result<std::string> GetContent(const std::string& location);

// The file opened for reading, or the file system's error.
base::Result<std::unique_ptr<std::istream>> GetContentReader(const std::string& location);

// Reads a configuration. Keys match the record's field names exactly, or else
// without regard to letter case; unknown keys are ignored; a value of the
// wrong JSON kind fails the load (null leaves the field empty). Absent
// Credentials count as present and empty. A non-empty Password, and a
// non-empty AckToken, is deciphered with `key`; without a key such a
// configuration fails to load. The acknowledge endpoint's settings are
// checked: an AckAllowFrom entry that is no address or CIDR prefix, TLS
// files given by halves, or negative connection limits fail the load.
base::Result<types::Config> LoadConfig(const std::string& location,
                                       const std::optional<PasswordKey>& key);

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

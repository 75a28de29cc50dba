/*
 * Builds the etcd key names of a cluster, turns its records into JSON and back, and hashes a
 * site's configuration. The decoders first require a JSON object and then take each member
 * leniently, so only a text that is no object fails.
 */
#include "cluster/keys.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace cluster {
namespace {

using nlohmann::json;

base::Result<json> ParseObject(const std::string& text, std::string_view what) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(fmt::format("{} record is no JSON object", what));
  }
  return j;
}

// A member of the wrong type reads as empty, like a missing one: {"node":5} gives an empty node.
std::string Text(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t Number(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

Keys::Keys(std::string cluster) : prefix_(Prefix(cluster)) {}

// The rest must not be empty: under "a/", the key "a/b" gives "b", while "a/" itself and "c/b"
// give none.
std::optional<std::string> Keys::Below(std::string_view key, std::string_view under) {
  if (key.size() <= under.size() || key.substr(0, under.size()) != under) return std::nullopt;
  return std::string(key.substr(under.size()));
}

std::string Prefix(const std::string& cluster) { return "/onguard-bridge/" + cluster + "/"; }

std::string Encode(const HostRecord& r) {
  return json{{"node", r.node}, {"since", r.since}, {"version", r.version}}.dump();
}
std::string Encode(const OwnerRecord& r) {
  return json{{"node", r.node}, {"since", r.since}, {"conf_hash", r.conf_hash}}.dump();
}
std::string Encode(const HandoverRecord& r) {
  return json{{"node", r.node}, {"since", r.since}}.dump();
}

base::Result<HostRecord> DecodeHost(const std::string& text) {
  auto j = ParseObject(text, "host");
  if (!j) return base::Fail(j.error());
  return HostRecord{Text(*j, "node"), Number(*j, "since"), Text(*j, "version")};
}
base::Result<OwnerRecord> DecodeOwner(const std::string& text) {
  auto j = ParseObject(text, "owner");
  if (!j) return base::Fail(j.error());
  return OwnerRecord{Text(*j, "node"), Number(*j, "since"), Text(*j, "conf_hash")};
}
base::Result<HandoverRecord> DecodeHandover(const std::string& text) {
  auto j = ParseObject(text, "handover");
  if (!j) return base::Fail(j.error());
  return HandoverRecord{Text(*j, "node"), Number(*j, "since")};
}

// Without lengths, conf "ab" with devices "c" and conf "a" with devices "bc" would both run
// together as "abc"; the lengths 2 and 1 against 1 and 2 set them apart. The order of the parts
// and the newline go into the digest too, so changing either gives unchanged files a new hash.
std::string ConfHash(const std::string& conf, const std::string& devices,
                     const std::string& events) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const std::string* part : {&conf, &devices, &events}) {
    const std::string length = std::to_string(part->size()) + "\n";
    EVP_DigestUpdate(ctx.get(), length.data(), length.size());
    EVP_DigestUpdate(ctx.get(), part->data(), part->size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &n);
  std::string hex;
  // Leading zeros are kept, two digits a byte, so the 32 bytes of SHA-256 give 64 characters.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace cluster

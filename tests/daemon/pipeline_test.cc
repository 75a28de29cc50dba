// The event pipeline's pure parts: conversion of alarms with the two
// mappings, the cardholder suffix, the UTC times of the recovery's log lines
// and the global settings file.
#include <gtest/gtest.h>

#include "common/malformed_json.h"
#include "common/temp_dir.h"
#include "daemon/conversion.h"
#include "daemon/global_settings.h"

namespace {

using daemons::DeviceTable;
using daemons::EventTable;

// The key is the Sourceid that Alarm() sets. Of the pair, "cam-5" is what a converted event
// carries as its Objid.
DeviceTable Devices() {
  DeviceTable t;
  t["005/002/000"] = {"cam-5",
                      std::make_shared<types::LnlObj>(types::LnlObj{"005/002/000", "Gate", ""})};
  return t;
}

// The level goes into the table unchecked, so a test can also pass one that the conversion does
// not know.
EventTable Events(const std::string& level) {
  EventTable t;
  t["019/000"] = {
      level, std::make_shared<types::LnlEventType>(types::LnlEventType{"019/000", "Door held"})};
  return t;
}

// Source and type match the keys of Devices() and Events(), so the alarm converts unless a test
// changes one of them. The parameters are written through the pointer, which relies on a
// default-constructed LnlAlarm already holding a map.
std::shared_ptr<types::LnlAlarm> Alarm(types::ParamMap params) {
  auto a = std::make_shared<types::LnlAlarm>();
  a->Sourceid = "005/002/000";
  a->Typeid = "019/000";
  a->Timestamp = 1000000000;
  // Built from the three fields above, so it has to come after them; a test that changes one later
  // leaves this ID as it was.
  a->InternalID = types::MakeInternalID(a->Sourceid, a->Typeid, a->Timestamp);
  *a->Parameters = std::move(params);
  return a;
}

TEST(ConversionTest, FieldsAndSharedProperties) {
  // Kept in a variable because the last check compares map addresses: an equal copy of the
  // parameters would fail it.
  auto alarm = Alarm({{"controller_id", "5"}});
  auto e = daemons::LnlAlarmToZenthraEvent(*alarm, Devices(), Events("ALERT"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Id, "");
  EXPECT_EQ(e->Msg, "Door held");
  EXPECT_EQ(e->EventType, 1);
  EXPECT_EQ(e->Objid, "cam-5");
  EXPECT_EQ(e->LenelEventType, "019/000");
  EXPECT_EQ(e->LenelObjId, "005/002/000");
  EXPECT_EQ(e->Timestamp, 1000000000);
  // Source, type and timestamp joined without a separator: "005/002/000", "019/000", "1000000000".
  EXPECT_EQ(e->ExternalID, "005/002/000019/0001000000000");
  // The same map: what a publisher adds is seen through the alarm.
  EXPECT_EQ(e->Properties.get(), alarm->Parameters.get());
}

TEST(ConversionTest, Levels) {
  // Levels match exactly, case and trailing space included. An unknown one gives -1 but still
  // yields an event.
  const std::pair<const char*, std::int64_t> cases[] = {{"INFO", 0}, {"ALERT", 1}, {"alert", -1},
                                                        {"", -1},    {"Info", -1}, {"ALERT ", -1}};
  for (auto [level, want] : cases) {
    auto e = daemons::LnlAlarmToZenthraEvent(*Alarm({}), Devices(), Events(level));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->EventType, want) << level;
  }
}

TEST(ConversionTest, CardholderSuffix) {
  struct Case {
    types::ParamMap params;
    const char* msg;
  };
  // One non-empty name is enough for the suffix, and the space between the names stays when the
  // other is missing. A first name of one space counts as non-empty, hence three spaces after the
  // colon: the fixed one, the name and the separator.
  const Case cases[] = {
      {{}, "Door held"},
      {{{"cardholder_first_name", "Ann"}}, "Door held [Cardholder: Ann ]"},
      {{{"cardholder_last_name", "Lee"}}, "Door held [Cardholder:  Lee]"},
      {{{"cardholder_first_name", "Ann"}, {"cardholder_last_name", "Lee"}},
       "Door held [Cardholder: Ann Lee]"},
      {{{"cardholder_first_name", ""}, {"cardholder_last_name", ""}}, "Door held"},
      {{{"cardholder_first_name", " "}}, "Door held [Cardholder:   ]"},
  };
  for (const Case& c : cases) {
    auto e = daemons::LnlAlarmToZenthraEvent(*Alarm(c.params), Devices(), Events("INFO"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Msg, c.msg);
  }
}

TEST(ConversionTest, UnmappedAlarmIsLeftOut) {
  auto alarm = Alarm({});
  alarm->Sourceid = "009/009/009";
  EXPECT_EQ(daemons::LnlAlarmToZenthraEvent(*alarm, Devices(), Events("INFO")), nullptr);
  // A fresh alarm restores the mapped source, so that only the type is unknown here; either
  // missing mapping alone must give null.
  alarm = Alarm({});
  alarm->Typeid = "001/001";
  EXPECT_EQ(daemons::LnlAlarmToZenthraEvent(*alarm, Devices(), Events("INFO")), nullptr);
}

TEST(FormatUtcTest, Rfc3339WithZ) {
  EXPECT_EQ(daemons::FormatUtc(1000), "1970-01-01T00:16:40Z");
  EXPECT_EQ(daemons::FormatUtc(0), "1970-01-01T00:00:00Z");
  // Times before the epoch count backwards: -1 is the last second of 1969.
  EXPECT_EQ(daemons::FormatUtc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(daemons::FormatUtc(1557822600), "2019-05-14T08:30:00Z");
}

TEST(GlobalSettingsTest, Files) {
  TempDir dir;
  struct Case {
    const char* text;  // nullptr: no file
    bool ok;
    bool skip;
  };
  // The key is found whatever its case, but the lower-case duplicate does not override the first.
  // Null counts as absent, whereas a string is an error, and an empty file fails where "{}"
  // passes.
  const Case cases[] = {
      {R"({"SkipMessageSync":true})", true, true},
      {R"({"skipmessagesync":true})", true, true},
      {R"({"SkipMessageSync":false,"skipmessagesync":true})", true, false},
      {R"({"SkipMessageSync":null})", true, false},
      {R"({"Other":1})", true, false},
      {"{}", true, false},
      {R"({"SkipMessageSync":"true"})", false, false},
      {"[true]", false, false},
      {"{", false, false},
      {"", false, false},
      {nullptr, false, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A name for each case: with a shared one, the case without a file would find the file of the
    // case before.
    const std::string path = dir.path() + "/conf-" + std::to_string(i++) + ".json";
    // Write() is given the name relative to the directory, so the prefix and its slash are cut
    // off: "conf-0.json".
    if (c.text) dir.Write(path.substr(dir.path().size() + 1), c.text);
    auto conf = daemons::ReadDaemonConf(path);
    EXPECT_EQ(conf.has_value(), c.ok) << (c.text ? c.text : "(no file)");
    if (conf) {
      EXPECT_EQ(conf->SkipMessageSync, c.skip) << c.text;
    }
    if (!c.text) {
      ASSERT_FALSE(conf);
      // The error names the missing file.
      EXPECT_NE(conf.error().message().find(path), std::string::npos) << conf.error().message();
    }
  }
}

// The global settings file is read as the configuration is: a file the
// JSON reader refuses gives the kind of fault and its place, and nothing of
// the text read (the daemon logs the error at every subscription).
TEST(GlobalSettingsTest, MalformedFilesShowNothingTheyHold) {
  TempDir dir;
  for (const test_support::MalformedJson& c : test_support::MalformedSecretFiles()) {
    auto conf = daemons::ReadDaemonConf(dir.Write("global-conf.json", c.text));
    ASSERT_FALSE(conf) << c.name;
    const std::string& error = conf.error().message();
    EXPECT_EQ(test_support::PartShown(error, c.secret), "") << c.name << ": " << error;
    EXPECT_EQ(error, test_support::ExpectedError(c)) << c.name;
  }
}

}  // namespace

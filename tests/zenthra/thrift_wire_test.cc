// The Thrift call layer against a scripted peer on a real socket: the bytes
// we send, and how each crafted reply is judged.
#include "zenthra/thrift_wire.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "raw_peer.h"

namespace zenthra {
namespace {

using namespace zenthra_test;

// "submitAction", sequence number 1, Action "create" with {"source": "5"}
// and no nested actions.
const std::string kSubmitActionBytes = FromHex(
    "80 01 00 01"
    " 00 00 00 0C 73 75 62 6D 69 74 41 63 74 69 6F 6E"
    " 00 00 00 01"
    " 0C 00 01"
    " 0B 00 01 00 00 00 06 63 72 65 61 74 65"
    " 0D 00 02 0B 0B 00 00 00 01"
    " 00 00 00 06 73 6F 75 72 63 65 00 00 00 01 35"
    " 0F 00 03 0C 00 00 00 00"
    " 00"
    " 00");

// The value that kSubmitActionBytes encodes; a change to either needs the same change in the
// other. The list of nested actions is left unset and still appears in those bytes, as a list of 0
// structs.
fw::Action SourceAction() {
  fw::Action action;
  action.name = "create";
  action.parameters["source"] = "5";
  return action;
}

// The strict message header: the version 0x8001 in the upper half of the first word and the
// message type in the lower, then the name with its length, then the sequence number. Type 2 gives
// 80 01 00 02. In Thrift 1 is a call, 2 a reply, 3 an exception and 4 a one-way call.
std::string Header(uint32_t type, const std::string& name, uint32_t seqid) {
  return I32(0x80010000u | type) + Str(name) + I32(seqid);
}
// The older header has no version word. It starts with the length of the name, and the type is a
// single byte after the name. A reader can tell the two apart by the top bit of the first word:
// set in 0x80010002, clear in a length such as 12.
std::string OldHeader(int type, const std::string& name, uint32_t seqid) {
  return I32(static_cast<uint32_t>(name.size())) + name + I8(type) + I32(seqid);
}
// ActionResponse with an empty parameters map.
const std::string kEmptyResponse = "\x0D" + I16(1) + "\x0B\x0B" + I32(0) + I8(0);
// Field 0 of the result struct is the return value. kEmptyResponse ends with its own stop byte, so
// the I8(0) here closes the result around it. The constant must stay below kEmptyResponse, since
// objects in one source file are initialized in the order they are written.
const std::string kSuccess = "\x0C" + I16(0) + kEmptyResponse + I8(0);
// The body of a type 3 message: the text as field 1 and the type number as field 2. It follows the
// header directly, with no result struct around it.
std::string AppException(const std::string& message, int type) {
  return "\x0B" + I16(1) + Str(message) + "\x08" + I16(2) + I32(type) + I8(0);
}

// Keeps the socket next to the transport built on it, so that a test can close it underneath a
// client.
struct Connected {
  std::shared_ptr<ClosableSocket> socket;
  std::shared_ptr<WireTransport> transport;
};

Connected Connect(const RawPeer& peer) {
  zenthra::Timings timings;
  // Bounds the wait when a peer stays silent, so that a broken case fails instead of hanging.
  timings.thrift_reply_timeout = std::chrono::seconds(5);
  auto socket = OpenThriftSocket(peer.address(), timings, "the peer");
  EXPECT_TRUE(socket.has_value()) << socket.error().message();
  return {*socket, std::make_shared<WireTransport>(*socket)};
}

TEST(ThriftWireTest, SubmitActionBytesAreTheDocumentedLayout) {
  // A step of the script names how many bytes must have come in before its reply goes out. With
  // the full length of the call, the answer cannot overtake the request.
  RawPeer peer({{kSubmitActionBytes.size(), Header(2, "submitAction", 1) + kSuccess}});
  auto c = Connect(peer);
  auto client = NewELogClientFactory(c.transport);
  auto response = client->SubmitAction(SourceAction());
  ASSERT_TRUE(response.has_value()) << response.error().message();
  // Compared as hex so that a mismatch prints as readable bytes.
  EXPECT_EQ(Hex(peer.Received()), Hex(kSubmitActionBytes));
}

TEST(ThriftWireTest, AbsentMapAndListAreWrittenEmptyWithTheirTypes) {
  // An unset name, map and list still go out as fields 1, 2 and 3: an empty string, a map of 0
  // entries from string to string, and a list of 0 structs. The two zero bytes at the end stop the
  // Action and then the argument struct.
  const std::string expected = Header(1, "submitAction", 1) + "\x0C" + I16(1) + "\x0B" + I16(1) +
                               Str("") + "\x0D" + I16(2) + "\x0B\x0B" + I32(0) + "\x0F" + I16(3) +
                               "\x0C" + I32(0) + I8(0) + I8(0);
  RawPeer peer({{expected.size(), Header(2, "submitAction", 1) + kSuccess}});
  auto c = Connect(peer);
  ASSERT_TRUE(NewELogClientFactory(c.transport)->SubmitAction(fw::Action()));
  EXPECT_EQ(Hex(peer.Received()), Hex(expected));
}

TEST(ThriftWireTest, OnewayConsumesASequenceNumberAndItsAnswerFailsTheNextCall) {
  // Dropping the first 4 + 4 + 12 + 4 = 24 bytes removes the version, the name length,
  // "submitAction" and the sequence number. What remains is the argument struct, which both
  // methods share, so only the header has to be built anew.
  const std::string oneway =
      I32(0x80010001u) + Str("submitActionA") + I32(1) + kSubmitActionBytes.substr(4 + 4 + 12 + 4);
  const std::string call =
      I32(0x80010001u) + Str("submitAction") + I32(2) + kSubmitActionBytes.substr(4 + 4 + 12 + 4);
  // A platform that (wrongly) answers the one-way call.
  RawPeer peer({{oneway.size() + call.size(), Header(2, "submitActionA", 1) + kSuccess}});
  auto c = Connect(peer);
  auto client = NewELogClientFactory(c.transport);
  ASSERT_TRUE(client->SubmitActionA(SourceAction()));
  // The one-way call returned without reading, so this call finds the answer meant for it. Both
  // the name and the number (1 instead of 2) are wrong, and the name is reported because it is
  // checked first.
  auto second = client->SubmitAction(SourceAction());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "submitAction: wrong method name");
  // The one-way call goes out as a CALL with its own number.
  EXPECT_EQ(Hex(peer.Received()), Hex(oneway + call));
}

// One crafted reply and the verdict expected for it. `name` becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::string error;  // empty: the call succeeds
  // The byte stream is still in step after the call: the reply was read
  // whole (an answer or an exception), nothing of it is left unread.
  bool in_step = false;
};

class ReplyCheckTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCheckTest, IsJudgedInOrder) {
  const ReplyCase& rc = GetParam();
  // The peer closes after its reply. A reader that wants more bytes than were sent then meets the
  // end of the stream at once rather than waiting for the time limit.
  RawPeer peer({{kSubmitActionBytes.size(), rc.reply, true}});
  auto c = Connect(peer);
  auto client = NewELogClientFactory(c.transport);
  auto response = client->SubmitAction(SourceAction());
  if (rc.error.empty()) {
    EXPECT_TRUE(response.has_value()) << response.error().message();
  } else {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), rc.error);
  }
  // Checked for failures too, because an error does not by itself mean a lost position: an
  // exception read to its end leaves the stream in step, while a reply refused at its header does
  // not.
  EXPECT_EQ(client->InStep(), rc.in_step);
}

// A map of one entry whose key claims a length of 0xFFFFFFFF, which is -1 as a signed 32-bit
// number.
const std::string kNegativeString =
    "\x0C" + I16(0) + "\x0D" + I16(1) + "\x0B\x0B" + I32(1) + I32(0xFFFFFFFFu);
// 0x80000000 is the lowest signed 32-bit number, -2147483648, given here as the number of entries.
const std::string kNegativeMap = "\x0C" + I16(0) + "\x0D" + I16(1) + "\x0B\x0B" + I32(0x80000000u);
// The result struct has no field 2, so this list is passed over rather than stored. Its count,
// 0xFFFFFFFE or -2, must be checked on that path as well.
const std::string kNegativeListInSkippedField = "\x0F" + I16(2) + "\x0B" + I32(0xFFFFFFFEu);

// Some cases carry two errors to pin the order of the checks: name, then sequence number, then
// message type. An exception without a text gets one from its type number, and 99 has none of its
// own. For submitAction a result with neither field set is a success, which is also why skipping
// an unknown field and a field 0 of the wrong type ends well. The limits are 1048576 (2^20)
// elements and 16777216 (2^24) bytes, and type code 99 is the byte 0x63.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyCheckTest,
    ::testing::Values(
        ReplyCase{"StrictReply", Header(2, "submitAction", 1) + kSuccess, "", true},
        ReplyCase{"OldNonStrictHeader", OldHeader(2, "submitAction", 1) + kSuccess, "", true},
        ReplyCase{"NameCheckedBeforeSequence", Header(2, "submitActionA", 9) + kSuccess,
                  "submitAction: wrong method name", false},
        ReplyCase{"OutOfOrder", Header(2, "submitAction", 2) + kSuccess,
                  "submitAction: out of order sequence response", false},
        ReplyCase{"SequenceCheckedBeforeType", Header(3, "submitAction", 2) + AppException("x", 1),
                  "submitAction: out of order sequence response", false},
        ReplyCase{"CallType", Header(1, "submitAction", 1) + kSuccess,
                  "submitAction: invalid message type", false},
        ReplyCase{"OnewayType", Header(4, "submitAction", 1) + kSuccess,
                  "submitAction: invalid message type", false},
        ReplyCase{"BadVersion", I32(0x80020002u) + Str("submitAction") + I32(1),
                  "Bad version in ReadMessageBegin", false},
        ReplyCase{"AppExceptionDefaultText", Header(3, "submitAction", 1) + AppException("", 1),
                  "unknown method", true},
        ReplyCase{"AppExceptionMissingResult",
                  OldHeader(3, "submitAction", 1) + AppException("", 5), "missing result", true},
        ReplyCase{"AppExceptionOwnMessage", Header(3, "submitAction", 1) + AppException("boom", 6),
                  "boom", true},
        ReplyCase{"AppExceptionUnknownType", Header(3, "submitAction", 1) + AppException("", 99),
                  "unknown application exception", true},
        ReplyCase{"FwException",
                  Header(2, "submitAction", 1) + "\x0C" + I16(1) + "\x0B" + I16(1) +
                      Str("no such object") + "\x0B" + I16(2) + Str("17") + I8(0) + I8(0),
                  "FwException({What:no such object ErrorId:17})", true},
        ReplyCase{"UnknownFieldAndWrongTypeAreSkipped",
                  Header(2, "submitAction", 1) + "\x0C" + I16(2) + kEmptyResponse + "\x0B" +
                      I16(0) + Str("not a struct") + I8(0),
                  "", true},
        ReplyCase{"NeitherFieldSet", Header(2, "submitAction", 1) + I8(0), "", true},
        ReplyCase{"LongStringReadInPieces",
                  Header(2, "submitAction", 1) + "\x0C" + I16(0) + "\x0D" + I16(1) + "\x0B\x0B" +
                      I32(1) + Str("k") + Str(std::string(100000, 'v')) + I8(0) + I8(0),
                  "", true},
        ReplyCase{"NegativeStringLength", Header(2, "submitAction", 1) + kNegativeString,
                  "ActionResponse field 1 read error: Invalid data length", false},
        ReplyCase{"NegativeMapSize", Header(2, "submitAction", 1) + kNegativeMap,
                  "ActionResponse field 1 read error: Invalid data length", false},
        ReplyCase{"NegativeListInSkippedField",
                  Header(2, "submitAction", 1) + kNegativeListInSkippedField,
                  "submitAction_result field 2 read error: Invalid data length", false},
        // Hostile lengths and type codes: refused before anything is sized.
        ReplyCase{"MapSizeOverTheLimit",
                  Header(2, "submitAction", 1) + "\x0C" + I16(0) + "\x0D" + I16(1) + "\x0B\x0B" +
                      I32(0x7FFFFFFFu),
                  "ActionResponse field 1 read error: Container of 2147483647 "
                  "elements is over the limit of 1048576",
                  false},
        ReplyCase{"StringOverTheLimit",
                  Header(2, "submitAction", 1) + "\x0C" + I16(0) + "\x0D" + I16(1) + "\x0B\x0B" +
                      I32(1) + I32(0x7FFFFFF0u),
                  "ActionResponse field 1 read error: String of 2147483632 "
                  "bytes is over the limit of 16777216",
                  false},
        ReplyCase{"MapKeysOfAnotherTypeThanDeclared",
                  Header(2, "submitAction", 1) + "\x0C" + I16(0) + "\x0D" + I16(1) + "\x08\x0B" +
                      I32(1) + Str("k") + Str("v") + I8(0) + I8(0),
                  "ActionResponse field 1 read error: Element of type 11 where "
                  "the container holds type 8",
                  false},
        ReplyCase{"FieldTypeCodeUnknown", Header(2, "submitAction", 1) + "\x63" + I16(0) + I8(0),
                  "submitAction_result read error: Invalid type code 99", false},
        ReplyCase{"ListOfStopCodesInSkippedField",
                  Header(2, "submitAction", 1) + "\x0F" + I16(2) + I8(0) + I32(1000000),
                  "submitAction_result field 2 read error: Invalid type code 0", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThriftWireTest, ReplyCutShortIsATransportError) {
  // The reply ends right after announcing field 0 as a struct. The missing byte is the first one
  // of the ActionResponse, so the error names that struct and not the result around it.
  RawPeer peer({{kSubmitActionBytes.size(), Header(2, "submitAction", 1) + "\x0C" + I16(0), true}});
  auto c = Connect(peer);
  auto response = NewELogClientFactory(c.transport)->SubmitAction(SourceAction());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "ActionResponse read error: No more data to read.");
}

TEST(ThriftWireTest, ClosedBySelfIsConnectionNotOpenAndSendsNothing) {
  RawPeer peer({});
  auto c = Connect(peer);
  auto client = NewELogClientFactory(c.transport);
  // Closes the socket directly; the client is not told and finds out when it next tries to send.
  c.socket->close();
  EXPECT_FALSE(c.socket->isOpen());
  auto call = client->SubmitAction(SourceAction());
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().message(), "Connection not open");
  auto oneway = client->SubmitActionA(SourceAction());
  ASSERT_FALSE(oneway.has_value());
  EXPECT_EQ(oneway.error().message(), "Connection not open");
  // The one-way call has no reply to fail on, so its error has to come from the sending side,
  // before a byte leaves.
  EXPECT_EQ(peer.Received(), "");
}

// getPresentExternalIDs: fromMS as field 1 (i64), the ids as field 2.
std::string HelperCall(uint32_t seqid, int64_t from, const std::vector<std::string>& ids) {
  // The inside of an ExternalIDsList: field 1, a list of strings with its count. The stop byte is
  // left to the return statement, where the first I8(0) ends this struct and the second ends the
  // arguments.
  std::string list = "\x0F" + I16(1) + "\x0B" + I32(static_cast<uint32_t>(ids.size()));
  for (const auto& id : ids) list += Str(id);
  return Header(1, "getPresentExternalIDs", seqid) + "\x0A" + I16(1) +
         I64(static_cast<uint64_t>(from)) + "\x0C" + I16(2) + list + I8(0) + I8(0);
}
// The same list as field 0 of a reply. `seqid` has to repeat the number of the call, or the client
// refuses the answer as out of order.
std::string HelperAnswer(uint32_t seqid, const std::vector<std::string>& ids) {
  std::string list = "\x0F" + I16(1) + "\x0B" + I32(static_cast<uint32_t>(ids.size()));
  for (const auto& id : ids) list += Str(id);
  return Header(2, "getPresentExternalIDs", seqid) + "\x0C" + I16(0) + list + I8(0) + I8(0);
}

TEST(ThriftWireTest, GetPresentExternalIDsBytesAndAnswer) {
  const std::vector<std::string> ids = {"005/002/000019/0001000000000", "b"};
  const std::string first = HelperCall(1, 1000000000000, ids);
  // As an unsigned 64-bit number -1 is eight bytes of 0xFF, so the sign has to survive the
  // writing.
  const std::string second = HelperCall(2, -1, {});  // empty list still sent
  // The byte counts run over the whole connection: the second reply waits for the sum of both
  // calls, not for the length of the second alone.
  RawPeer peer({{first.size(), HelperAnswer(1, {"b", "other"})},
                {first.size() + second.size(), HelperAnswer(2, {})}});
  auto c = Connect(peer);
  auto client = NewQORVLenelHelperClientFactory(c.transport);
  qorv_lenel_helper::ExternalIDsList list;
  list.ids = ids;
  // Too large for 32 bits, so a value cut short on the way would show in the bytes compared at the
  // end.
  auto answer = client->GetPresentExternalIDs(1000000000000, list);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->ids, (std::vector<std::string>{"b", "other"}));
  auto empty = client->GetPresentExternalIDs(-1, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->ids.empty());
  EXPECT_EQ(Hex(peer.Received()), Hex(first + second));
}

TEST(ThriftWireTest, HelperReplyErrors) {
  const std::string call = HelperCall(1, 5, {"a"});
  // A declared exception arrives as field 1 of the result. A result with neither field is an error
  // here, unlike for submitAction, because the caller would have no list to use. The last case
  // gives a string a length of 0xFFFFFFF0, which is -16.
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {Header(2, "getPresentExternalIDs", 1) + "\x0C" + I16(1) + "\x0B" + I16(1) + Str("db down") +
           I8(0) + I8(0),
       "QORVException({Message:db down})"},
      {Header(2, "getPresentExternalIDs", 1) + I8(0),
       "getPresentExternalIDs failed: unknown result"},
      {Header(2, "getPresentExternalIDs", 1) + "\x0C" + I16(0) + "\x0F" + I16(1) + "\x0B" + I32(1) +
           I32(0xFFFFFFF0u),
       "ExternalIDsList field 1 read error: Invalid data length"},
  };
  for (const auto& tc : cases) {
    // Each case has a connection and a client of its own, so the sequence number is 1 every time
    // and one prepared `call` fits them all.
    RawPeer peer({{call.size(), tc.reply, true}});
    auto c = Connect(peer);
    qorv_lenel_helper::ExternalIDsList list;
    list.ids = {"a"};
    auto answer = NewQORVLenelHelperClientFactory(c.transport)->GetPresentExternalIDs(5, list);
    ASSERT_FALSE(answer.has_value()) << tc.error;
    EXPECT_EQ(answer.error().message(), tc.error);
  }
}

// The 44-byte reply: a header, field 0, and an ExternalIDsList whose list of
// strings claims `count` elements, none of which follow.
std::string ClaimingHelperAnswer(uint32_t count) {
  // Ends with the count on purpose: neither elements nor stop bytes follow.
  return Header(2, "getPresentExternalIDs", 1) + "\x0C" + I16(0) + "\x0F" + I16(1) + "\x0B" +
         I32(count);
}

// On Linux ru_maxrss is in KiB and is the highest value so far. It does not fall when memory is
// freed, so even a short-lived large allocation shows in a later reading.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ThriftWireTest, HostileHelperListCostsNoMemory) {
  // 33 bytes of header (4 + 4 + 21 for the name + 4), 3 for field 0, 3 for field 1, 1 for the
  // element type and 4 for the count.
  ASSERT_EQ(ClaimingHelperAnswer(1).size(), 44u);
  const std::string call = HelperCall(1, 5, {"a"});
  // With a silent peer the call can only fail with this text if the count alone is judged, since
  // waiting for elements would end at the time limit instead. The third count, 1000000, is below
  // 1048576 and passes that check, so there the closed connection ends the read.
  struct Case {
    uint32_t count;
    bool close;  // the peer closes after the 44 bytes; else it stays silent
    std::string error;
  } cases[] = {
      // 25 million strings would be 800 MB before the first one arrives.
      {25000000, false,
       "ExternalIDsList field 1 read error: Container of 25000000 elements is "
       "over the limit of 1048576"},
      {0x7FFFFFFF, false,
       "ExternalIDsList field 1 read error: Container of 2147483647 elements "
       "is over the limit of 1048576"},
      // Within the limits: the bytes the elements need never come.
      {1000000, true, "ExternalIDsList field 1 read error: No more data to read."},
  };
  // Read before the first case, so that only growth caused by the loop is measured.
  const long before = PeakResidentKiB();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.count);
    RawPeer peer({{call.size(), ClaimingHelperAnswer(tc.count), tc.close}});
    auto c = Connect(peer);
    qorv_lenel_helper::ExternalIDsList list;
    list.ids = {"a"};
    auto client = NewQORVLenelHelperClientFactory(c.transport);
    auto answer = client->GetPresentExternalIDs(5, list);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), tc.error);
    // The rest of a refused reply is not read, so the connection cannot carry another call.
    EXPECT_FALSE(client->InStep());
  }
  // Far below the 800 MB that sizing the first list would have touched
  // (room is left for what sanitizers add to every thread and connection).
  EXPECT_LT(PeakResidentKiB() - before, 64 * 1024);
}

TEST(ThriftWireTest, HelperListElementsMustBeOfTheDeclaredType) {
  const std::string call = HelperCall(1, 5, {"a"});
  // Declared as a list of i32, sent as strings.
  const std::string reply = Header(2, "getPresentExternalIDs", 1) + "\x0C" + I16(0) + "\x0F" +
                            I16(1) + "\x08" + I32(1) + Str("a") + I8(0) + I8(0);
  // The list header says type 8 (i32), while the client reads ids as strings, type 11. The
  // mismatch is refused even though the bytes that follow would form a valid string.
  RawPeer peer({{call.size(), reply, true}});
  auto c = Connect(peer);
  qorv_lenel_helper::ExternalIDsList list;
  list.ids = {"a"};
  auto answer = NewQORVLenelHelperClientFactory(c.transport)->GetPresentExternalIDs(5, list);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(),
            "ExternalIDsList field 1 read error: Element of type 11 where the "
            "container holds type 8");
}

TEST(ThriftWireTest, AddressForms) {
  EXPECT_EQ(*SplitHostPort("127.0.0.1:50056"), std::make_pair(std::string("127.0.0.1"), 50056));
  // The brackets only mark where an IPv6 host ends and are taken off.
  EXPECT_EQ(*SplitHostPort("[::1]:9"), std::make_pair(std::string("::1"), 9));
  // An empty host is accepted, but an empty port, as in "host:" below, is not.
  EXPECT_EQ(*SplitHostPort(":7"), std::make_pair(std::string(), 7));
  EXPECT_FALSE(SplitHostPort("").has_value());
  EXPECT_FALSE(SplitHostPort("host").has_value());
  EXPECT_FALSE(SplitHostPort("host:").has_value());
  // One above the highest port number, 65535.
  EXPECT_FALSE(SplitHostPort("host:65536").has_value());
  // Without brackets it is unclear which colon comes before the port, so the address is refused.
  EXPECT_FALSE(SplitHostPort("::1:80").has_value());
}

}  // namespace
}  // namespace zenthra

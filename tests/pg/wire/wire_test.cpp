// Frontend encoding and backend decoding of protocol 3.0 messages, byte for byte, and the framing
// of a backend byte stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "pg/wire/backend.h"
#include "pg/wire/frontend.h"
#include "pg/wire/message_reader.h"
#include "pg/wire/server_error.h"
#include "support/fake_pg_server.h"
#include "support/status_matchers.h"

namespace pg {
namespace {

using testing_support::HasErrorMessage;

using namespace std::string_literals;
using namespace std::string_view_literals;

using testing_support::Be16;
using testing_support::Be32;

// A backend message with its header.
std::string Msg(char type, const std::string& body) {
  return type + Be32(static_cast<uint32_t>(body.size() + 4)) + body;
}

TEST(FrontendWriterTest, StartupPackets) {
  std::string out;
  FrontendWriter w(out);
  w.SslRequest();
  EXPECT_EQ(out, "\x00\x00\x00\x08\x04\xd2\x16\x2f"s);
  out.clear();
  std::pair<std::string_view, std::string_view> params[] = {{"application_name", "x"},
                                                            {"user", ""}};
  ASSERT_TRUE(w.Startup(params));
  std::string body = "\x00\x03\x00\x00"s + "application_name\0x\0user\0\0\0"s;
  EXPECT_EQ(out, Be32(static_cast<uint32_t>(body.size() + 4)) + body);
  out.clear();
  w.CancelRequest(7, -1);
  EXPECT_EQ(out, Be32(16) + Be32(80877102) + Be32(7) + Be32(0xffffffff));
}

TEST(FrontendWriterTest, AuthenticationMessages) {
  std::string out;
  FrontendWriter w(out);
  ASSERT_TRUE(w.Password("md5abc"));
  EXPECT_EQ(out, "p"s + Be32(11) + "md5abc\0"s);
  out.clear();
  ASSERT_TRUE(w.SaslInitialResponse("SCRAM-SHA-256", "n,,n=,r=x"));
  EXPECT_EQ(out, "p"s + Be32(4 + 14 + 4 + 9) + "SCRAM-SHA-256\0"s + Be32(9) + "n,,n=,r=x");
  out.clear();
  w.SaslResponse("c=biws");
  EXPECT_EQ(out, "p"s + Be32(10) + "c=biws");
}

TEST(FrontendWriterTest, ExtendedQueryMessages) {
  std::string out;
  FrontendWriter w(out);
  uint32_t types[] = {20, 0};
  ASSERT_TRUE(w.Parse("s1", "select $1", types));
  std::string parse_body = "s1\0select $1\0"s + Be16(2) + Be32(20) + Be32(0);
  std::string expected = "P"s + Be32(static_cast<uint32_t>(parse_body.size() + 4)) + parse_body;
  int16_t param_formats[] = {kBinaryFormat, kTextFormat};
  const std::string param_bytes = "\x00\x01"s;  // outlives the Bind call
  BindValue params[] = {std::string_view(param_bytes), std::nullopt};
  int16_t result_formats[] = {kBinaryFormat};
  ASSERT_TRUE(w.Bind("", "s1", param_formats, params, result_formats));
  std::string bind_body = "\0s1\0"s + Be16(2) + Be16(1) + Be16(0) + Be16(2) + Be32(2) +
                          "\x00\x01"s + Be32(0xffffffff) + Be16(1) + Be16(1);
  expected += "B"s + Be32(static_cast<uint32_t>(bind_body.size() + 4)) + bind_body;
  ASSERT_TRUE(w.Describe('S', "s1"));
  expected += "D"s + Be32(8) + "Ss1\0"s;
  ASSERT_TRUE(w.Execute("", 0));
  expected += "E"s + Be32(9) + "\0"s + Be32(0);
  ASSERT_TRUE(w.Close('S', "s1"));
  expected += "C"s + Be32(8) + "Ss1\0"s;
  w.Sync();
  expected += "S"s + Be32(4);
  ASSERT_TRUE(w.Query("begin"));
  expected += "Q"s + Be32(10) + "begin\0"s;
  w.Flush();
  w.Terminate();
  expected += "H"s + Be32(4) + "X"s + Be32(4);
  EXPECT_EQ(out, expected);
}

TEST(FrontendWriterTest, ZeroBytesInTextAreRefusedAndNothingIsAppended) {
  std::string out = "kept";
  FrontendWriter w(out);
  EXPECT_FALSE(w.Query("select 1\0"s));
  EXPECT_FALSE(w.Password("pw\0x"s));
  EXPECT_FALSE(w.Parse("", "a\0b"s, {}));
  std::pair<std::string_view, std::string_view> params[] = {{"user", "a\0b"sv}};
  EXPECT_FALSE(w.Startup(params));
  EXPECT_EQ(out, "kept");
  // Parameter values are length-prefixed and may hold zero bytes.
  BindValue values[] = {"a\0b"sv};
  EXPECT_TRUE(w.Bind("", "", {}, values, {}));
}

TEST(CheckMessageLengthTest, FixedAndBoundedSizes) {
  struct Case {
    char type;
    uint32_t length;
    bool ok;
  };
  const Case cases[] = {
      {'Z', 5, true},
      {'Z', 6, false},
      {'Z', 4, false},
      {'K', 12, true},
      {'K', 13, false},
      {'1', 4, true},
      {'1', 5, false},
      {'n', 4, true},
      {'C', 3, false},
      {'D', 1u << 30, true},
      {'D', (1u << 30) + 5, false},
      {'E', 1u << 20, true},
      {'E', (1u << 20) + 5, false},
      {'R', 0xffffffff, false},
      {'?', 100, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckMessageLength(c.type, c.length).has_value(), c.ok) << c.type << " " << c.length;
  }
  EXPECT_EQ(*CheckMessageLength('Z', 5), 1u);
}

TEST(BackendDecodeTest, Authentication) {
  auto ok = DecodeAuthentication(Be32(0));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, AuthCode::kOk);
  // Decoded views point into the body: keep the bodies alive.
  const std::string md5_body = Be32(5) + "salt";
  auto md5 = DecodeAuthentication(md5_body);
  ASSERT_TRUE(md5);
  EXPECT_EQ(md5->code, AuthCode::kMd5Password);
  EXPECT_EQ(md5->data, "salt");
  const std::string sasl_body = Be32(10) + "SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s;
  auto sasl = DecodeAuthentication(sasl_body);
  ASSERT_TRUE(sasl);
  EXPECT_EQ(sasl->code, AuthCode::kSasl);
  EXPECT_EQ(SaslOffers(sasl->data, "SCRAM-SHA-256"), true);
  EXPECT_EQ(SaslOffers("OTHER\0\0"s, "SCRAM-SHA-256"), false);
  EXPECT_FALSE(SaslOffers("SCRAM-SHA-256"s, "SCRAM-SHA-256"));  // no terminator
  EXPECT_FALSE(SaslOffers("A\0\0B"s, "SCRAM-SHA-256"));         // bytes after the list
  const std::string cont_body = Be32(11) + "r=abc";
  auto cont = DecodeAuthentication(cont_body);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->data, "r=abc");
  EXPECT_FALSE(DecodeAuthentication("\0\0"s));          // short
  EXPECT_FALSE(DecodeAuthentication(Be32(5) + "abc"));  // short salt
  EXPECT_FALSE(DecodeAuthentication(Be32(3) + "x"));    // trailing byte
}

TEST(BackendDecodeTest, SessionMessages) {
  auto key = DecodeBackendKeyData(Be32(1234) + Be32(0x80000000));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->process_id, 1234);
  EXPECT_EQ(key->secret_key, INT32_MIN);
  const std::string status_body = "TimeZone\0UTC\0"s;
  auto status = DecodeParameterStatus(status_body);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "TimeZone");
  EXPECT_EQ(status->value, "UTC");
  EXPECT_FALSE(DecodeParameterStatus("TimeZone\0UTC"s));
  EXPECT_EQ(DecodeReadyForQuery("T"), 'T');
  EXPECT_FALSE(DecodeReadyForQuery("X"));
  EXPECT_EQ(DecodeCommandComplete("INSERT 0 1\0"s), "INSERT 0 1");
  EXPECT_FALSE(DecodeCommandComplete("INSERT"));
  const std::string notification = Be32(9) + "ch\0pay\0"s;
  auto n = DecodeNotification(notification);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->channel, "ch");
  EXPECT_EQ(n->payload, "pay");
  const std::string negotiate = Be32(0) + Be32(1) + "_pq_.x\0"s;
  auto v = DecodeNegotiateProtocolVersion(negotiate);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->unrecognized_options.size(), 1u);
  EXPECT_EQ(v->unrecognized_options[0], "_pq_.x");
  EXPECT_FALSE(DecodeNegotiateProtocolVersion(Be32(0) + Be32(1000000)));
}

TEST(BackendDecodeTest, ErrorFieldsAndJson) {
  std::string body =
      "SERROR\0VERROR\0C23505\0Mduplicate key\0Dkey (id)=(1)\0Huse another\0P12\0p3\0"
      "qselect 1\0Win function\0spublic\0tposts\0cid\0dint8\0nposts_pkey\0Fnbtinsert.c\0"
      "L664\0R_bt_check_unique\0Zfuture field\0\0"s;
  ServerError e;
  ASSERT_TRUE(DecodeErrorFields(body, e));
  EXPECT_EQ(e.Text(), "ERROR: duplicate key (SQLSTATE 23505)");
  std::string json;
  base::JsonWriter w(json, false);
  e.WriteJson(w);
  EXPECT_EQ(
      json,
      R"j({"Severity":"ERROR","Code":"23505","Message":"duplicate key","Detail":"key (id)=(1)",)j"
      R"("Hint":"use another","Position":12,"InternalPosition":3,"InternalQuery":"select 1",)"
      R"("Where":"in function","SchemaName":"public","TableName":"posts","ColumnName":"id",)"
      R"("DataTypeName":"int8","ConstraintName":"posts_pkey","File":"nbtinsert.c",)"
      R"("Line":664,"Routine":"_bt_check_unique"})");

  ServerError sparse;
  ASSERT_TRUE(DecodeErrorFields("SFATAL\0C28P01\0Mno\0Pxyz\0L99999999999\0\0"s, sparse));
  EXPECT_EQ(sparse.position, 0);
  EXPECT_EQ(sparse.line, 0);
  base::Error error = MakeServerError(sparse);
  EXPECT_EQ(error.message(), "FATAL: no (SQLSTATE 28P01)");
  ASSERT_NE(AsServerError(error), nullptr);
  EXPECT_EQ(AsServerError(error)->code, "28P01");
  EXPECT_EQ(AsServerError(base::Error("other")), nullptr);
  std::string sparse_json;
  base::JsonWriter sw(sparse_json, false);
  error.WriteJson(sw);
  EXPECT_EQ(sparse_json,
            R"({"Severity":"FATAL","Code":"28P01","Message":"no","Detail":"","Hint":"",)"
            R"("Position":0,"InternalPosition":0,"InternalQuery":"","Where":"","SchemaName":"",)"
            R"("TableName":"","ColumnName":"","DataTypeName":"","ConstraintName":"","File":"",)"
            R"("Line":0,"Routine":""})");

  ServerError bad;
  EXPECT_FALSE(DecodeErrorFields("SERROR\0"s, bad));  // no final zero
  EXPECT_FALSE(DecodeErrorFields("SERROR"s, bad));    // unterminated value
  EXPECT_FALSE(DecodeErrorFields("\0extra"s, bad));   // bytes after the end
}

TEST(BackendDecodeTest, RowsAndDescriptions) {
  std::vector<uint32_t> oids;
  ASSERT_TRUE(DecodeParameterDescription(Be16(2) + Be32(25) + Be32(1184), oids));
  EXPECT_EQ(oids, (std::vector<uint32_t>{25, 1184}));
  EXPECT_FALSE(DecodeParameterDescription(Be16(3) + Be32(25), oids));  // count beyond the bytes

  std::vector<FieldDescription> fields;
  std::string field =
      "id\0"s + Be32(16384) + Be16(1) + Be32(20) + Be16(8) + Be32(0xffffffff) + Be16(1);
  const std::string description = Be16(1) + field;
  ASSERT_TRUE(DecodeRowDescription(description, fields));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "id");
  EXPECT_EQ(fields[0].table_oid, 16384u);
  EXPECT_EQ(fields[0].column, 1);
  EXPECT_EQ(fields[0].type_oid, 20u);
  EXPECT_EQ(fields[0].type_size, 8);
  EXPECT_EQ(fields[0].type_modifier, -1);
  EXPECT_EQ(fields[0].format, 1);
  EXPECT_FALSE(DecodeRowDescription(Be16(30000) + field, fields));
  EXPECT_FALSE(DecodeRowDescription(Be16(1) + field + "x", fields));

  std::vector<std::optional<std::string_view>> values;
  const std::string row = Be16(3) + Be32(2) + "ab" + Be32(0xffffffff) + Be32(0);
  ASSERT_TRUE(DecodeDataRow(row, values));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "ab");
  EXPECT_EQ(values[1], std::nullopt);
  EXPECT_EQ(values[2], "");
  EXPECT_FALSE(DecodeDataRow(Be16(1) + Be32(100) + "ab", values));  // value past the end
  EXPECT_FALSE(DecodeDataRow(Be16(32767) + Be32(1), values));       // count past the end
  EXPECT_FALSE(DecodeDataRow(Be16(1) + Be32(0xfffffffe), values));  // negative length
  EXPECT_FALSE(DecodeDataRow(Be16(1) + Be32(0) + "x", values));     // trailing bytes
}

// Hands out a byte string in chunks of at most `chunk` bytes; the end is an error.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(char* dst, size_t cap) override {
    if (pos_ == data_.size()) return base::Fail("unexpected EOF");
    size_t n = std::min({cap, chunk_, data_.size() - pos_});
    data_.copy(dst, n, pos_);
    pos_ += n;
    ++reads_;
    return n;
  }
  size_t reads() const { return reads_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

TEST(MessageReaderTest, FramesMessagesAcrossAnyChunking) {
  std::string big(100000, 'x');
  std::string stream =
      Msg('S', "a\0b\0"s) + Msg('D', Be16(1) + Be32(100000) + big) + Msg('Z', "I") + Msg('1', "");
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    ChunkSource source(stream, chunk);
    MessageReader reader;
    auto m1 = reader.Next(source);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->type, 'S');
    EXPECT_EQ(m1->body, "a\0b\0"s);
    auto m2 = reader.Next(source);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->type, 'D');
    EXPECT_EQ(m2->body.size(), 100006u);
    EXPECT_EQ(m2->body.substr(6), big);
    auto m3 = reader.Next(source);
    ASSERT_TRUE(m3);
    EXPECT_EQ(m3->type, 'Z');
    EXPECT_EQ(m3->body, "I");
    auto m4 = reader.Next(source);
    ASSERT_TRUE(m4);
    EXPECT_EQ(m4->type, '1');
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_FALSE(reader.Next(source));
  }
}

TEST(MessageReaderTest, BuffersWhatFollowsAndReadsInFewCalls) {
  std::string stream = Msg('Z', "I") + Msg('Z', "T");
  ChunkSource source(stream, stream.size());
  MessageReader reader;
  ASSERT_TRUE(reader.Next(source));
  EXPECT_EQ(reader.buffered(), 6u);
  auto second = reader.Next(source);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "T");
  EXPECT_EQ(source.reads(), 1u);
}

TEST(MessageReaderTest, AbsurdLengthsFailBeforeAnyAllocation) {
  {
    ChunkSource source("Z"s + Be32(0x7fffffff), 64);
    MessageReader reader;
    auto m = reader.Next(source);
    ASSERT_THAT(m,
                HasErrorMessage("received ReadyForQuery message with invalid length 2147483647"));
  }
  {
    ChunkSource source("E"s + Be32(0x40000000), 64);
    MessageReader reader;
    EXPECT_FALSE(reader.Next(source));
  }
  {
    // A row that claims 1 GiB but whose bytes stop: the buffer grows only with what arrived.
    ChunkSource source("D"s + Be32(1u << 30) + std::string(50000, 'y'), 50000);
    MessageReader reader;
    auto m = reader.Next(source);
    ASSERT_THAT(m, HasErrorMessage("unexpected EOF"));
    EXPECT_LE(reader.capacity(), 128u * 1024);
  }
}

}  // namespace
}  // namespace pg

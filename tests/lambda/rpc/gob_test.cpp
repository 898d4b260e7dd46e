// The gob primitives, framing and decoder against the encoding documented for encoding/gob,
// including input that must be refused.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lambda/rpc/gob_decoder.h"
#include "lambda/rpc/gob_encoder.h"
#include "lambda/rpc/gob_wire.h"
#include "lambda/rpc/rpc_test_support.h"

namespace lambda::gob {
namespace {

using rpc_test::Hex;
using rpc_test::Msg;

TEST(GobWire, IntegersEncodeAsDocumented) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{{0, "00"},
                                         {7, "07"},
                                         {127, "7f"},
                                         {128, "ff80"},
                                         {256, "fe0100"},
                                         {~0ull, "f8ffffffffffffffff"}}) {
    std::string out;
    AppendUint(out, c.value);
    EXPECT_EQ(out, Hex(c.hex)) << c.value;
    Cursor in(out);
    EXPECT_EQ(in.Uint().value(), c.value);
    EXPECT_TRUE(in.empty());
  }
  struct SignedCase {
    std::int64_t value;
    const char* hex;
  };
  for (const SignedCase& c :
       std::vector<SignedCase>{{0, "00"},
                               {1, "02"},
                               {-1, "01"},
                               {-129, "fe0101"},
                               {65, "ff82"},
                               {-65, "ff81"},
                               {std::numeric_limits<std::int64_t>::max(), "f8fffffffffffffffe"},
                               {std::numeric_limits<std::int64_t>::min(), "f8ffffffffffffffff"}}) {
    std::string out;
    AppendInt(out, c.value);
    EXPECT_EQ(out, Hex(c.hex)) << c.value;
    Cursor in(out);
    EXPECT_EQ(in.Int().value(), c.value);
  }
}

TEST(GobWire, CursorRefusesWhatIsNotThere) {
  const char* bad[] = {
      "",      // nothing
      "ff",    // a one-byte integer without its byte
      "f7",    // nine bytes announced: more than any integer has
      "fe01",  // two announced, one present
  };
  for (const char* hex : bad) {
    std::string bytes = Hex(hex);
    Cursor in(bytes);
    auto got = in.Uint();
    ASSERT_FALSE(got) << hex;
    EXPECT_EQ(got.error().kind(), kGobError);
  }
  std::string short_text = Hex("05") + "abc";  // five bytes announced, three present
  EXPECT_FALSE(Cursor(short_text).Bytes());
  std::string pairs = Hex("04") + "abcd";  // four elements of at least two bytes in four bytes
  EXPECT_FALSE(Cursor(pairs).Count(2));
  std::string text = Hex("03") + "abc";
  EXPECT_EQ(Cursor(text).Bytes().value(), "abc");
}

// Records the largest read asked of it, which bounds what the reader allocated ahead.
class ChunkSource : public ByteSource {
 public:
  explicit ChunkSource(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    largest_read = std::max(largest_read, size);
    return inner_.Read(buf, size);
  }
  std::size_t largest_read = 0;

 private:
  std::string data_;
  StringSource inner_{data_};
};

TEST(GobWire, MessageReaderSplitsAndEnds) {
  ChunkSource source(Msg("ab") + Msg(std::string(300, 'x')) + Msg("c"));
  MessageReader reader(source);
  EXPECT_EQ(reader.Next().value(), "ab");
  EXPECT_EQ(reader.Next().value(), std::string(300, 'x'));
  EXPECT_EQ(reader.Next().value(), "c");
  auto end = reader.Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), kEndOfStream);
}

TEST(GobWire, MessageReaderRefusesBadFraming) {
  struct Case {
    std::string input;
    std::string error;
  };
  std::string claims_6mib;
  AppendUint(claims_6mib, 6u << 20);
  std::string claims_7mib;
  AppendUint(claims_7mib, 7u << 20);
  std::string claims_1gib;
  AppendUint(claims_1gib, 1u << 30);
  const Case cases[] = {
      {Hex("f5"), "gob: invalid message length byte 0xf5"},
      {Hex("00"), "gob: empty message"},
      {claims_1gib + "xx", "gob: message of 1073741824 bytes exceeds the limit of 6356992"},
      // Lambda's payloads stop at 6 MB; a message much larger than one is not a request.
      {claims_7mib + "xx", "gob: message of 7340032 bytes exceeds the limit of 6356992"},
      {claims_6mib + "only a few bytes", "gob: unexpected EOF"},
      {Hex("05") + "abc", "gob: unexpected EOF"},
      {Hex("fe01"), "gob: unexpected EOF"},
  };
  for (const Case& c : cases) {
    ChunkSource source(c.input);
    MessageReader reader(source);
    auto got = reader.Next();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    // A 6 MiB claim backed by a few bytes must not make the reader read 6 MiB ahead.
    EXPECT_LE(source.largest_read, std::size_t{1} << 20);
  }
}

TEST(GobWire, MessageReadersShareABudget) {
  // Two connections' readers: while one holds a message, the other gets only what is left, and a
  // message's share comes back when the next one is asked for or the reader goes away.
  MessageBudget budget(100);
  ChunkSource first_source(Msg(std::string(60, 'a')) + Msg("b"));
  ChunkSource second_source(Msg(std::string(50, 'c')) + Msg(std::string(50, 'd')));
  MessageReader first(first_source, kMaxMessageBytes, &budget);
  {
    MessageReader second(second_source, kMaxMessageBytes, &budget);
    EXPECT_EQ(first.Next().value(), std::string(60, 'a'));
    EXPECT_EQ(budget.used(), 60u);
    auto refused = second.Next();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "gob: message of 50 bytes exceeds the memory left for messages in flight (60 of 100 "
              "bytes in use)");
    EXPECT_EQ(budget.used(), 60u);
    EXPECT_EQ(first.Next().value(), "b");
    EXPECT_EQ(budget.used(), 1u);
  }
  ChunkSource third_source(Msg(std::string(99, 'e')));
  MessageReader third(third_source, kMaxMessageBytes, &budget);
  EXPECT_EQ(third.Next().value(), std::string(99, 'e'));
  EXPECT_EQ(budget.used(), 100u);
  EXPECT_EQ(third.Next().error().kind(), kEndOfStream);
  EXPECT_EQ(budget.used(), 1u);
}

// struct { X, Y int } holding {22, 33}, the example of the gob documentation's type and value
// encoding: the type as (-65, wireType{StructT}), then the value as (65, deltas and fields).
const LocalField kPointFields[] = {{"X", LocalKind::kInt}, {"Y", LocalKind::kInt}};
const LocalStruct kPoint{"", kPointFields};
const std::string kPointStream = Msg(Hex("ff81 03 01 02 ff82 00 01 02 01 01") + "X" +
                                     Hex("01 04 00 01 01") + "Y" + Hex("01 04 00 00 00")) +
                                 Msg(Hex("ff82 01 2c 01 42 00"));

struct Point {
  std::int64_t x = 0, y = 0;
};

base::Result<Point> DecodePoint(std::string_view stream) {
  StringSource source(stream);
  MessageReader messages(source);
  Decoder decoder(messages);
  POSTS_TRY_ASSIGN(TypeId type, decoder.NextValue());
  Point p;
  POSTS_TRY(decoder.DecodeStruct(
      type, kPoint, [&](int field, Value& v) { return v.Int(field == 0 ? p.x : p.y); }));
  return p;
}

TEST(GobCodec, DocumentedStructExampleDecodesAndReencodes) {
  // The same bytes as Go's encoding/gob writes for this value.
  ASSERT_EQ(kPointStream,
            Hex("18ff81030102ff82000102010158010400010159010400000007ff82012c014200"));
  Point p = DecodePoint(kPointStream).value();
  EXPECT_EQ(p.x, 22);
  EXPECT_EQ(p.y, 33);

  Encoder encoder;
  std::string out;
  encoder.Encode(
      kPoint,
      [&](StructWriter& w) {
        w.Int(0, p.x);
        w.Int(1, p.y);
      },
      out);
  EXPECT_EQ(out, kPointStream);
  // The type goes out once per stream.
  out.clear();
  encoder.Encode(
      kPoint, [](StructWriter& w) { w.Int(1, -1); }, out);
  EXPECT_EQ(out, Msg(Hex("ff82 02 01 00")));
}

TEST(GobCodec, TypeMismatchIsReportedBeforeReading) {
  const LocalField fields[] = {{"X", LocalKind::kString}};
  const LocalStruct wrong{"Wrong", fields};
  const LocalField other_fields[] = {{"Z", LocalKind::kInt}};
  const LocalStruct disjoint{"Disjoint", other_fields};
  for (const LocalStruct* local : {&wrong, &disjoint}) {
    StringSource source(kPointStream);
    MessageReader messages(source);
    Decoder decoder(messages);
    TypeId type = decoder.NextValue().value();
    auto got = decoder.DecodeStruct(type, *local, [](int, Value&) -> base::Status { return {}; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), kTypeMismatch) << got.error().message();
    // Nothing was consumed: the value can still be skipped and the stream goes on.
    EXPECT_TRUE(decoder.Skip(type));
  }
  StringSource source(kPointStream);
  MessageReader messages(source);
  Decoder decoder(messages);
  TypeId type = decoder.NextValue().value();
  auto got = decoder.DecodeStruct(type, disjoint, [](int, Value&) -> base::Status { return {}; });
  EXPECT_EQ(got.error().message(),
            "gob: type mismatch: no fields matched compiling decoder for Disjoint");
}

TEST(GobCodec, NonStructValueAtTopLevel) {
  // int 7 as documented: type id 2 (as a signed integer, 04), a zero byte, then 7 (0e).
  std::string stream = Msg(Hex("04 00 0e"));
  StringSource source(stream);
  MessageReader messages(source);
  Decoder decoder(messages);
  TypeId type = decoder.NextValue().value();
  EXPECT_EQ(type, kIntId);
  const LocalStruct named{"Point", kPointFields};
  auto got = decoder.DecodeStruct(type, named, [](int, Value&) -> base::Status { return {}; });
  EXPECT_EQ(got.error().message(),
            "gob: type mismatch in decoder: want struct type Point; got non-struct");
  EXPECT_TRUE(decoder.Skip(type));
  EXPECT_EQ(decoder.NextValue().error().kind(), kEndOfStream);
}

}  // namespace
}  // namespace lambda::gob

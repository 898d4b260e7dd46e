/*
 * Turns statement arguments into Bind parameter formats and values. EncodeParams visits each
 * argument with Encoder, which appends big-endian binary or text bytes to the shared storage and
 * returns a Pending record of format, offset and length. Integers go through EncodeInteger for
 * range checks. Only after every argument is encoded does it turn the records into views, because
 * storage may reallocate while it grows. ParamOidFor gives the type declared for a value when no
 * description is at hand.
 */
#include "pg/wire/param_encoding.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "pg/client_error.h"
#include "pg/rows.h"
#include "pg/wire/time_codec.h"

namespace pg {
namespace {

constexpr uint64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Writes the low `size` bytes of v, most significant first: v 0x0102 with size 2 gives bytes 01
// 02.
void AppendBigEndian(std::string& out, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Parameters are encoded into `storage` first and their views made afterwards, because the
// storage may move while it grows.
struct Pending {
  int16_t format;
  int64_t offset;  // into storage; -1 NULL, -2 the argument's own text
  size_t length;
};

std::unexpected<base::Error> OutOfRange(std::string_view value, uint32_t type) {
  return std::unexpected(
      ClientError(fmt::format("{} is out of range for parameter type {}", value, type)));
}

// An integer, signed or unsigned as `is_unsigned` says, for a parameter of `type`.
base::Result<Pending> EncodeInteger(std::string& storage, uint32_t type, bool is_unsigned,
                                    uint64_t bits) {
  // These are the same bits read as signed; for an unsigned value above kMaxInt64 this is
  // negative, so every range check first tests fits_int64.
  int64_t v = static_cast<int64_t>(bits);
  std::string text = is_unsigned ? std::to_string(bits) : std::to_string(v);
  bool fits_int64 = !is_unsigned || bits <= kMaxInt64;
  size_t at = storage.size();
  switch (type) {
    case 0:
    case oid::kInt8:
      if (!fits_int64) return OutOfRange(text, oid::kInt8);
      AppendBigEndian(storage, bits, 8);
      return Pending{kBinaryFormat, static_cast<int64_t>(at), 8};
    // Example: unsigned 3000000000 fits int64 but exceeds the int32 maximum, so it is out of range
    // for int4.
    case oid::kInt4:
      if (!fits_int64 || v < std::numeric_limits<int32_t>::min() ||
          v > std::numeric_limits<int32_t>::max()) {
        return OutOfRange(text, type);
      }
      AppendBigEndian(storage, static_cast<uint32_t>(v), 4);
      return Pending{kBinaryFormat, static_cast<int64_t>(at), 4};
    case oid::kInt2:
      if (!fits_int64 || v < std::numeric_limits<int16_t>::min() ||
          v > std::numeric_limits<int16_t>::max()) {
        return OutOfRange(text, type);
      }
      AppendBigEndian(storage, static_cast<uint16_t>(v), 2);
      return Pending{kBinaryFormat, static_cast<int64_t>(at), 2};
    case oid::kBool:
      return std::unexpected(ClientError("cannot send an integer as a boolean parameter"));
    // Example: -5 for a numeric parameter becomes the text "-5" in text format.
    default:
      // Numeric, text and every other type read the decimal text.
      storage += text;
      return Pending{kTextFormat, static_cast<int64_t>(at), text.size()};
  }
}

// Encodes one argument for a parameter of `type` (0: as the value says).
struct Encoder {
  uint32_t type;
  std::string& storage;

  Pending Text(std::string_view s) {
    size_t at = storage.size();
    storage += s;
    return Pending{kTextFormat, static_cast<int64_t>(at), s.size()};
  }
  Pending Binary(uint64_t bits, int size) {
    size_t at = storage.size();
    AppendBigEndian(storage, bits, size);
    return Pending{kBinaryFormat, static_cast<int64_t>(at), static_cast<size_t>(size)};
  }

  base::Result<Pending> operator()(Null) { return Pending{kTextFormat, -1, 0}; }
  base::Result<Pending> operator()(bool b) {
    if (type == 0 || type == oid::kBool) return Binary(b ? 1 : 0, 1);
    return Text(b ? "true" : "false");
  }
  base::Result<Pending> operator()(int64_t v) {
    return EncodeInteger(storage, type, false, static_cast<uint64_t>(v));
  }
  base::Result<Pending> operator()(uint64_t v) { return EncodeInteger(storage, type, true, v); }
  base::Result<Pending> operator()(double d) {
    if (type == 0 || type == oid::kFloat8) return Binary(std::bit_cast<uint64_t>(d), 8);
    // A float4 parameter gets the value narrowed to float, which may round.
    if (type == oid::kFloat4) return Binary(std::bit_cast<uint32_t>(static_cast<float>(d)), 4);
    // Other types get text: NaN and the infinities spelled out, and finite values in the shortest
    // form std::to_chars gives that reads back as the same double.
    if (std::isnan(d)) return Text("NaN");
    if (std::isinf(d)) return Text(d > 0 ? "Infinity" : "-Infinity");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return Text(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  // Text: the bytes unchanged, in text format, whatever the parameter's type.
  base::Result<Pending> operator()(const std::string& s) {
    // The -2 offset sends the argument's own bytes without copying; EncodeParams makes the view
    // from args.
    return Pending{kTextFormat, -2, s.size()};
  }
  base::Result<Pending> operator()(const Bytes& b) {
    // Bytes go in binary format only for bytea or an undeclared type; otherwise the same bytes are
    // sent as text.
    return Pending{type == 0 || type == oid::kBytea ? kBinaryFormat : kTextFormat, -2,
                   b.data.size()};
  }
  base::Result<Pending> operator()(const base::Instant& t) {
    if (type == 0 || type == oid::kTimestamptz) {
      return Binary(static_cast<uint64_t>(TimestamptzMicros(t)), 8);
    }
    // A timestamp parameter takes the instant's wall clock in its own zone; any other type gets
    // the text form.
    if (type == oid::kTimestamp) return Binary(static_cast<uint64_t>(TimestampMicros(t)), 8);
    return Text(FormatTimestamptz(t));
  }
};

}  // namespace

uint32_t ParamOidFor(const Value& value) {
  if (std::holds_alternative<bool>(value)) return oid::kBool;
  if (std::holds_alternative<int64_t>(value) || std::holds_alternative<uint64_t>(value)) {
    return oid::kInt8;
  }
  if (std::holds_alternative<double>(value)) return oid::kFloat8;
  if (std::holds_alternative<Bytes>(value)) return oid::kBytea;
  if (std::holds_alternative<base::Instant>(value)) return oid::kTimestamptz;
  return 0;  // NULL and text: the server infers the type from the statement
}

base::Status EncodeParams(std::span<const Value> args, std::span<const uint32_t> param_oids,
                          EncodedParams& out) {
  out.Clear();
  std::vector<Pending> pending;
  pending.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments beyond param_oids get 0, so they are encoded as the value says.
    uint32_t type = i < param_oids.size() ? param_oids[i] : 0;
    auto encoded = std::visit(Encoder{type, out.storage}, args[i]);
    // A failure clears out, so nothing from a half-encoded call is left behind.
    if (!encoded) {
      out.Clear();
      return std::unexpected(std::move(encoded).error());
    }
    pending.push_back(*encoded);
  }
  out.formats.reserve(args.size());
  out.values.reserve(args.size());
  // Views are taken only here, because a view taken in the first loop could dangle once a later
  // append reallocated storage.
  for (size_t i = 0; i < args.size(); ++i) {
    const Pending& p = pending[i];
    out.formats.push_back(p.format);
    if (p.offset == -1) {
      out.values.emplace_back(std::nullopt);
    } else if (p.offset == -2) {
      const Value& arg = args[i];
      const auto* text = std::get_if<std::string>(&arg);
      out.values.emplace_back(text != nullptr ? std::string_view(*text)
                                              : std::string_view(std::get<Bytes>(arg).data));
    } else {
      out.values.emplace_back(std::string_view(out.storage.data() + p.offset, p.length));
    }
  }
  return {};
}

}  // namespace pg

/*
 * Decodes one gob stream message by message. NextValue pulls each message from the MessageReader
 * into the cursor `in_`, records every type definition (a negative id) in `types_`, and returns
 * the id of the value that follows. DecodeStruct first checks the transmitted struct against a
 * LocalStruct by field name, then walks its fields, handing each matched one to the caller as a
 * Value and skipping the rest. Skip discards a value the caller does not want. FinishMessage then
 * requires that the value used up its message. Nesting is bounded by kMaxDepth, and total
 * definitions by kMaxTypes and kMaxFields.
 */
#include "lambda/rpc/gob_decoder.h"

#include <fmt/format.h>

#include <limits>

#include "base/function_ref.h"

namespace lambda::gob {
namespace {

constexpr TypeId kLastPredefinedId = 23;  // ids up to here name the built-in and wire types

// Errors of kind kTypeMismatch are the ones Connection::ServeOne answers with an error reply; any
// other GobError ends the connection.
base::Error Mismatch(std::string message) {
  return base::Error("gob: " + std::move(message), kTypeMismatch);
}

// BasicName indexes kNames by the type id itself, so the table's entries must stay in the ids'
// order.
bool IsBasic(TypeId type) { return type >= kBoolId && type <= kInterfaceId; }

std::string_view BasicName(TypeId type) {
  static constexpr std::string_view kNames[] = {"",       "bool",   "int",     "uint",     "float",
                                                "[]byte", "string", "complex", "interface"};
  return IsBasic(type) ? kNames[type] : "";
}

// Linear search by name; -1 means the local struct has no such field, and the first of two equal
// names wins.
int LocalIndex(const LocalStruct& local, std::string_view name) {
  for (std::size_t i = 0; i < local.fields.size(); ++i) {
    if (local.fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Walks the (field delta, value) pairs of a struct with `count` fields up to the terminating zero
// delta, calling `field` with each field number; `field` must read that field's value.
base::Status ForEachField(Cursor& in, std::size_t count,
                          base::FunctionRef<base::Status(std::size_t field)> field) {
  // Starting at SIZE_MAX makes `number + 1` wrap to 0, so the bound below holds from the first
  // delta on.
  std::size_t number = static_cast<std::size_t>(-1);  // the first delta of 1 selects field 0
  for (;;) {
    POSTS_TRY_ASSIGN(std::uint64_t delta, in.Uint());
    if (delta == 0) return {};
    // Written as a subtraction so a huge delta cannot overflow `number`. Field numbers strictly
    // increase, so each field appears at most once. Example with count 3: delta 1 gives field 0,
    // delta 2 gives field 2, and a further delta 1 exceeds 3 - 3 = 0 and fails. With count 0, any
    // nonzero delta fails.
    if (delta > count - (number + 1)) return std::unexpected(GobError("field number out of range"));
    number += delta;
    POSTS_TRY(field(number));
  }
}

// Reads a value that is not kept, or keeps it in `out`.
template <typename T>
base::Status Drop(base::Result<T> read) {
  if (!read) return std::unexpected(std::move(read).error());
  return {};
}
template <typename T, typename U>
base::Status Store(base::Result<T> read, U& out) {
  if (!read) return std::unexpected(std::move(read).error());
  out = *read;
  return {};
}

base::Status TooDeep() {
  return std::unexpected(GobError(fmt::format("values nested deeper than {}", kMaxDepth)));
}

}  // namespace

// ---- Value ----

base::Status Value::String(std::string& out) {
  // Both string and []byte travel as counted bytes. consumed_ is set before reading because the
  // cursor moves on, and ReadStruct or Slice must not skip the value a second time.
  if (type_ != kStringId && type_ != kBytesId) return std::unexpected(Mismatch("want string"));
  consumed_ = true;
  POSTS_TRY_ASSIGN(std::string_view bytes, decoder_.in_.Bytes());
  out.assign(bytes);
  return {};
}

base::Status Value::Int(std::int64_t& out) {
  if (type_ != kIntId) return std::unexpected(Mismatch("want int"));
  consumed_ = true;
  POSTS_TRY_ASSIGN(out, decoder_.in_.Int());
  return {};
}

// Type checking and consumption happen in Int. On a range failure `out` is left untouched. The
// error is a plain GobError, not a mismatch, so it ends the stream.
base::Status Value::Int32(std::int32_t& out) {
  std::int64_t wide = 0;
  POSTS_TRY(Int(wide));
  if (wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(GobError(fmt::format("value {} out of range for int32", wide)));
  }
  out = static_cast<std::int32_t>(wide);
  return {};
}

base::Status Value::Uint(std::uint64_t& out) {
  if (type_ != kUintId) return std::unexpected(Mismatch("want uint"));
  consumed_ = true;
  POSTS_TRY_ASSIGN(out, decoder_.in_.Uint());
  return {};
}

// Compatibility is checked before consumed_ is set, so on a mismatch nothing has been read and the
// caller's loop skips the value. depth_ already counts this value's nesting.
base::Status Value::Struct(const LocalStruct& local, FieldFn on_field) {
  const Decoder::WireType* wire = decoder_.FindKind(type_, Decoder::WireType::Kind::kStruct);
  if (wire == nullptr)
    return std::unexpected(Mismatch("want struct for " + std::string(local.name)));
  POSTS_TRY(decoder_.CheckStruct(*wire, local, depth_));
  consumed_ = true;
  return decoder_.ReadStruct(*wire, local, on_field, depth_);
}

base::Status Value::Slice(base::FunctionRef<base::Status(Value& element)> on_element) {
  const Decoder::WireType* wire = decoder_.FindKind(type_, Decoder::WireType::Kind::kSlice);
  if (wire == nullptr) return std::unexpected(Mismatch("want slice"));
  if (depth_ > kMaxDepth) return TooDeep();
  consumed_ = true;
  // Count(1): each element takes at least one byte.
  POSTS_TRY_ASSIGN(std::uint64_t count, decoder_.in_.Count(1));
  for (std::uint64_t i = 0; i < count; ++i) {
    Value element(decoder_, wire->elem, depth_ + 1);
    POSTS_TRY(on_element(element));
    // An element the callback left unread is skipped so the cursor stays on the next element.
    if (!element.consumed_) POSTS_TRY(decoder_.SkipValue(wire->elem, depth_ + 1));
  }
  return {};
}

// ---- Decoder: the stream and its type definitions ----

base::Result<TypeId> Decoder::NextValue() { return ReadTypeSequence(/*inside_value=*/false); }

// With end_allowed false, a clean end of stream becomes "unexpected EOF", because something was
// already promised. Other errors pass through unchanged.
base::Status Decoder::NextMessage(bool end_allowed) {
  auto message = messages_.Next();
  if (!message) {
    if (message.error().kind() == kEndOfStream && !end_allowed) {
      return std::unexpected(GobError("unexpected EOF"));
    }
    return std::unexpected(std::move(message).error());
  }
  in_ = Cursor(*message);
  return {};
}

// Type definitions, then the id of a value. A value's type may be defined in the middle of the
// value (inside an interface value), and the sender may end a message after such a definition, so
// an empty message cursor here means: read on in the next message.
base::Result<TypeId> Decoder::ReadTypeSequence(bool inside_value) {
  // Once a definition has been read, a value must follow. A stream that ends after a message
  // holding only definitions therefore fails with "unexpected EOF" rather than ending cleanly.
  bool defined_any = false;
  for (;;) {
    if (in_.empty()) POSTS_TRY(NextMessage(!inside_value && !defined_any));
    POSTS_TRY_ASSIGN(std::int64_t id, in_.Int());
    // Zero is never a value's id. A negative id such as -65 defines type 65, and the loop then
    // reads on for the value's id.
    if (id > 0 && id <= std::numeric_limits<TypeId>::max()) return static_cast<TypeId>(id);
    // Bounding the negative side also keeps `-id` within TypeId.
    if (id >= 0 || id < -std::int64_t{std::numeric_limits<TypeId>::max()}) {
      return std::unexpected(GobError(fmt::format("invalid type id {}", id)));
    }
    POSTS_TRY(DefineType(-id));
    defined_any = true;
  }
}

// Unlike value ids, 0 is accepted here: it is what an element, key or field id holds when the
// sender left it unset.
base::Result<TypeId> Decoder::ReadTypeId() {
  POSTS_TRY_ASSIGN(std::int64_t id, in_.Int());
  if (id < 0 || id > std::numeric_limits<TypeId>::max()) {
    return std::unexpected(GobError(fmt::format("invalid type id {}", id)));
  }
  return static_cast<TypeId>(id);
}

base::Status Decoder::DefineType(std::int64_t id) {
  // One message covers both predefined ids and redefinition of an id already seen on this stream.
  if (id <= kLastPredefinedId || types_.contains(static_cast<TypeId>(id))) {
    return std::unexpected(GobError(fmt::format("duplicate type id {}", id)));
  }
  if (types_.size() >= kMaxTypes) {
    return std::unexpected(GobError(fmt::format("more than {} types defined", kMaxTypes)));
  }
  WireType type;
  // The definition is read in full before being stored, so a failed read leaves `types_` without a
  // half-built entry.
  POSTS_TRY(ReadWireType(type));
  types_.emplace(static_cast<TypeId>(id), std::move(type));
  return {};
}

// wireType {ArrayT, SliceT, StructT, MapT, GobEncoderT, BinaryMarshalerT, TextMarshalerT}: one of
// them is set. The names they carry only serve diagnostics, so they are checked and dropped.
base::Status Decoder::ReadWireType(WireType& type) {
  using Kind = WireType::Kind;
  // CommonType field 0 is Name and field 1 is Id. The id is read and dropped; the name is only
  // length-checked.
  auto common = [this](std::size_t field) -> base::Status {  // CommonType {Name, Id}
    if (field == 1) return Drop(in_.Int());
    POSTS_TRY_ASSIGN(std::string_view name, in_.Bytes());
    if (name.size() > kMaxNameBytes) return std::unexpected(GobError("type name too long"));
    return {};
  };
  auto read_common = [&] { return ForEachField(in_, 2, common); };
  bool seen = false;
  // Only one of the seven kinds may be present. A second nonzero delta would select another kind,
  // so `seen` rejects it.
  POSTS_TRY(ForEachField(in_, 7, [&](std::size_t kind) -> base::Status {
    if (seen) return std::unexpected(GobError("type definition with more than one kind"));
    seen = true;
    switch (kind) {
      case 0:  // arrayType {CommonType, Elem, Len}
        type.kind = Kind::kArray;
        return ForEachField(in_, 3, [&](std::size_t f) -> base::Status {
          if (f == 0) return read_common();
          if (f == 1) return Store(ReadTypeId(), type.elem);
          // Negative lengths are refused because SkipValue compares the received count to this
          // length as unsigned.
          POSTS_TRY_ASSIGN(type.length, in_.Int());
          if (type.length < 0) return std::unexpected(GobError("negative array length"));
          return {};
        });
      case 1:  // sliceType {CommonType, Elem}
        type.kind = Kind::kSlice;
        return ForEachField(in_, 2, [&](std::size_t f) -> base::Status {
          if (f == 0) return read_common();
          return Store(ReadTypeId(), type.elem);
        });
      case 2:
        type.kind = Kind::kStruct;
        return ReadStructType(type);
      case 3:  // mapType {CommonType, Key, Elem}
        type.kind = Kind::kMap;
        return ForEachField(in_, 3, [&](std::size_t f) -> base::Status {
          if (f == 0) return read_common();
          return Store(ReadTypeId(), f == 1 ? type.key : type.elem);
        });
      // Kinds 4, 5 and 6 (GobEncoder, BinaryMarshaler, TextMarshaler) are all read the same way.
      default:  // gobEncoderType {CommonType}: the value travels as counted bytes
        type.kind = Kind::kEncoded;
        return ForEachField(in_, 1, [&](std::size_t) { return read_common(); });
    }
  }));
  // ForEachField accepts an immediate zero delta, so a definition with no kind is caught here.
  if (!seen) return std::unexpected(GobError("empty type definition"));
  return {};
}

// structType {CommonType, Field []*fieldType}; fieldType {Name, Id}.
base::Status Decoder::ReadStructType(WireType& type) {
  return ForEachField(in_, 2, [&](std::size_t f) -> base::Status {
    if (f == 0) {
      return ForEachField(in_, 2, [&](std::size_t c) -> base::Status {
        if (c == 1) return Drop(in_.Int());
        POSTS_TRY_ASSIGN(std::string_view name, in_.Bytes());
        if (name.size() > kMaxNameBytes) return std::unexpected(GobError("type name too long"));
        return {};
      });
    }
    // field_count_ totals fields across every struct type on this stream, not just this one. The
    // subtraction form cannot overflow, since field_count_ never passes kMaxFields.
    POSTS_TRY_ASSIGN(std::uint64_t count, in_.Count(1));
    if (count > kMaxFields - field_count_) {
      return std::unexpected(GobError(fmt::format("more than {} struct fields", kMaxFields)));
    }
    field_count_ += count;
    // Reserved only after the limit check, so the reservation is bounded by kMaxFields.
    type.fields.reserve(type.fields.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
      // The entry is added before its fields are read. A fieldType that omits Name or Id keeps the
      // default empty name or id 0.
      auto& [name, id] = type.fields.emplace_back();
      POSTS_TRY(ForEachField(in_, 2, [&](std::size_t g) -> base::Status {
        if (g == 1) return Store(ReadTypeId(), id);
        POSTS_TRY_ASSIGN(std::string_view text, in_.Bytes());
        if (text.size() > kMaxNameBytes) return std::unexpected(GobError("field name too long"));
        name.assign(text);
        return {};
      }));
    }
    return {};
  });
}

// Returned pointers stay valid as later definitions are added, because unordered_map does not move
// its nodes.
const Decoder::WireType* Decoder::Find(TypeId type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

// Null both for an unknown id and for a known id of another kind.
const Decoder::WireType* Decoder::FindKind(TypeId type, WireType::Kind kind) const {
  const WireType* wire = Find(type);
  return wire != nullptr && wire->kind == kind ? wire : nullptr;
}

// ---- Compatibility of transmitted types with local ones ----

base::Status Decoder::CheckField(TypeId type, const LocalField& local, int depth) const {
  // Basic local kinds need exactly the matching predefined id. Struct kinds are matched against
  // the definition instead, descending one level per step.
  if (depth > kMaxDepth) return TooDeep();
  TypeId want = 0;
  switch (local.kind) {
    case LocalKind::kString:
      want = kStringId;
      break;
    case LocalKind::kBytes:
      want = kBytesId;
      break;
    case LocalKind::kInt:
      want = kIntId;
      break;
    case LocalKind::kUint:
      want = kUintId;
      break;
    case LocalKind::kStruct:
    case LocalKind::kStructSlice:
      break;
  }
  if (want != 0) {
    if (type == want) return {};
  } else if (const WireType* wire = Find(type)) {
    if (local.kind == LocalKind::kStruct && wire->kind == WireType::Kind::kStruct) {
      return CheckStruct(*wire, *local.elem, depth + 1);
    }
    if (local.kind == LocalKind::kStructSlice && wire->kind == WireType::Kind::kSlice) {
      // A slice of structs fits when the slice's element type fits as a single struct field.
      return CheckField(wire->elem, LocalField{local.name, LocalKind::kStruct, local.elem},
                        depth + 1);
    }
  }
  // An id that is neither basic nor defined is a stream error, not a mismatch, so it is not
  // answered as a wrong type. For example, an id 70 never defined gives "unknown type id 70".
  if (!IsBasic(type) && Find(type) == nullptr) {
    return std::unexpected(GobError(fmt::format("unknown type id {}", type)));
  }
  return std::unexpected(
      Mismatch(fmt::format("wrong type ({}) for received field {}",
                           IsBasic(type) ? BasicName(type) : "composite", local.name)));
}

// Only transmitted fields with a local namesake are checked. It fails only when both sides have
// fields and no name is shared, so an empty struct on either side always fits.
base::Status Decoder::CheckStruct(const WireType& type, const LocalStruct& local, int depth) const {
  if (depth > kMaxDepth) return TooDeep();
  bool matched = false;
  for (const auto& [name, id] : type.fields) {
    int index = LocalIndex(local, name);
    if (index < 0) continue;
    matched = true;
    POSTS_TRY(CheckField(id, local.fields[static_cast<std::size_t>(index)], depth));
  }
  if (!matched && !type.fields.empty() && !local.fields.empty()) {
    return std::unexpected(Mismatch(
        fmt::format("type mismatch: no fields matched compiling decoder for {}", local.name)));
  }
  return {};
}

// ---- Values ----

base::Status Decoder::DecodeStruct(TypeId type, const LocalStruct& local, FieldFn on_field) {
  const WireType* wire = FindKind(type, WireType::Kind::kStruct);
  if (wire == nullptr) {
    if (!IsBasic(type) && Find(type) == nullptr) {
      return std::unexpected(GobError(fmt::format("unknown type id {}", type)));
    }
    return std::unexpected(Mismatch(
        fmt::format("type mismatch in decoder: want struct type {}; got non-struct", local.name)));
  }
  // The check reads nothing, so on a mismatch the cursor still sits at the value's start and Skip
  // can follow.
  POSTS_TRY(CheckStruct(*wire, local, 0));
  POSTS_TRY(ReadStruct(*wire, local, on_field, 0));
  // Each top-level value fills its own message, so any bytes left over are an error.
  return FinishMessage();
}

base::Status Decoder::Skip(TypeId type) {
  if (FindKind(type, WireType::Kind::kStruct) == nullptr) {
    // A value that is not a struct travels as a struct's only field: a zero byte comes first.
    POSTS_TRY_ASSIGN(std::uint64_t field, in_.Uint());
    if (field != 0) return std::unexpected(GobError("malformed non-struct value"));
  }
  // Depth starts at 0 here, as in DecodeStruct.
  POSTS_TRY(SkipValue(type, 0));
  return FinishMessage();
}

base::Status Decoder::FinishMessage() {
  if (!in_.empty()) {
    return std::unexpected(
        GobError(fmt::format("{} bytes left over after a value", in_.remaining())));
  }
  return {};
}

base::Status Decoder::ReadStruct(const WireType& type, const LocalStruct& local, FieldFn on_field,
                                 int depth) {
  if (depth > kMaxDepth) return TooDeep();
  return ForEachField(in_, type.fields.size(), [&](std::size_t number) -> base::Status {
    // ForEachField has already bounded `number` by type.fields.size().
    const auto& [name, id] = type.fields[number];
    int index = LocalIndex(local, name);
    if (index < 0) return SkipValue(id, depth + 1);
    Value value(*this, id, depth + 1);
    POSTS_TRY(on_field(index, value));
    // A matched field the callback did not read is skipped to keep the cursor aligned.
    if (!value.consumed_) return SkipValue(id, depth + 1);
    return {};
  });
}

// Every encoded value takes at least one byte, so each count checked against the bytes left
// bounds the work by the size of the input.
base::Status Decoder::SkipValue(TypeId type, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  switch (type) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // Each of these is a single gob unsigned integer on the wire, whatever its meaning.
      return Drop(in_.Uint());
    case kBytesId:
    case kStringId:
      return Drop(in_.Bytes());
    case kComplexId:
      // A complex value is two such integers, real part then imaginary part.
      POSTS_TRY(in_.Uint());
      return Drop(in_.Uint());
    case kInterfaceId:
      return SkipInterface(depth);
    default:
      break;
  }
  const WireType* wire = Find(type);
  if (wire == nullptr) return std::unexpected(GobError(fmt::format("unknown type id {}", type)));
  switch (wire->kind) {
    case WireType::Kind::kArray:
    case WireType::Kind::kSlice: {
      POSTS_TRY_ASSIGN(std::uint64_t count, in_.Count(1));
      if (wire->kind == WireType::Kind::kArray &&
          count != static_cast<std::uint64_t>(wire->length)) {
        return std::unexpected(GobError("array length does not match its type"));
      }
      for (std::uint64_t i = 0; i < count; ++i) POSTS_TRY(SkipValue(wire->elem, depth + 1));
      return {};
    }
    case WireType::Kind::kMap: {
      // Count(2): each entry is a key and a value, at least one byte each.
      POSTS_TRY_ASSIGN(std::uint64_t count, in_.Count(2));
      for (std::uint64_t i = 0; i < count; ++i) {
        POSTS_TRY(SkipValue(wire->key, depth + 1));
        POSTS_TRY(SkipValue(wire->elem, depth + 1));
      }
      return {};
    }
    case WireType::Kind::kStruct:
      return ForEachField(in_, wire->fields.size(), [&](std::size_t number) {
        return SkipValue(wire->fields[number].second, depth + 1);
      });
    case WireType::Kind::kEncoded:
      return Drop(in_.Bytes());
  }
  // Reached only if `kind` holds a value outside the enum.
  return {};
}

// An interface value: the concrete type's registered name (empty for nil), the type definitions
// it still needs and its type id, then the value's byte count and the value. The value is skipped
// by its byte count without being read, so its depth never grows.
base::Status Decoder::SkipInterface(int /*depth*/) {
  POSTS_TRY_ASSIGN(std::string_view name, in_.Bytes());
  // An empty name is a nil interface, and nothing more follows it.
  if (name.empty()) return {};
  if (name.size() > kMaxNameBytes) return std::unexpected(GobError("type name too long"));
  // inside_value is true, so a message ending after definitions means reading on, and end of
  // stream here is an error.
  POSTS_TRY_ASSIGN(TypeId concrete, ReadTypeSequence(/*inside_value=*/true));
  if (!IsBasic(concrete) && Find(concrete) == nullptr) {
    return std::unexpected(GobError(fmt::format("unknown type id {}", concrete)));
  }
  POSTS_TRY_ASSIGN(std::uint64_t length, in_.Uint());
  // The concrete value is passed over by its byte count without being parsed.
  return in_.Skip(length);
}

}  // namespace lambda::gob

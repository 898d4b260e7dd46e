// Decoding side of one gob stream: keeps the types the peer defines, decodes values into our local
// struct types by field name, and skips whatever we have no field for, as gob allows.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "lambda/rpc/gob_types.h"
#include "lambda/rpc/gob_wire.h"

namespace lambda::gob {

class Decoder;

// One transmitted value whose field matched a local field. Read it with the method for the local
// field's kind; a value left unread is skipped. Strings copied out stay valid; nothing else does.
class Value {
 public:
  base::Status String(std::string& out);  // a string or []byte
  base::Status Int(std::int64_t& out);
  base::Status Int32(std::int32_t& out);  // fails when the value does not fit
  base::Status Uint(std::uint64_t& out);
  base::Status Struct(const LocalStruct& local,
                      base::FunctionRef<base::Status(int field, Value& value)> on_field);
  base::Status Slice(base::FunctionRef<base::Status(Value& element)> on_element);

 private:
  friend class Decoder;
  Value(Decoder& decoder, TypeId type, int depth) : decoder_(decoder), type_(type), depth_(depth) {}

  Decoder& decoder_;
  TypeId type_;
  int depth_;
  bool consumed_ = false;
};

using FieldFn = base::FunctionRef<base::Status(int field, Value& value)>;

// Not thread-safe; one per stream. Holds at most kMaxTypes types and kMaxFields fields.
class Decoder {
 public:
  explicit Decoder(MessageReader& messages) : messages_(messages) {}

  // Reads type definitions up to the next value and returns the value's type id. Fails with
  // kEndOfStream when the stream ends cleanly first.
  base::Result<TypeId> NextValue();

  // Decodes the value announced by NextValue as `local`, calling `on_field` with the index of the
  // local field for each transmitted field that has one. When the value's type does not fit
  // `local` (Go's rules: same kinds, and at least one field name in common where both have
  // fields), fails with kTypeMismatch before reading anything, so that Skip can follow.
  base::Status DecodeStruct(TypeId type, const LocalStruct& local, FieldFn on_field);

  // Reads and discards the value announced by NextValue.
  base::Status Skip(TypeId type);

 private:
  friend class Value;

  struct WireType {
    enum class Kind : std::uint8_t { kArray, kSlice, kStruct, kMap, kEncoded };
    Kind kind = Kind::kStruct;
    TypeId elem = 0;
    TypeId key = 0;
    std::int64_t length = 0;
    std::vector<std::pair<std::string, TypeId>> fields;
  };

  base::Status NextMessage(bool end_allowed);
  base::Result<TypeId> ReadTypeSequence(bool inside_value);
  base::Status DefineType(std::int64_t id);
  base::Status ReadWireType(WireType& type);
  base::Status ReadStructType(WireType& type);
  base::Result<TypeId> ReadTypeId();

  const WireType* Find(TypeId type) const;
  const WireType* FindKind(TypeId type, WireType::Kind kind) const;
  base::Status CheckField(TypeId type, const LocalField& local, int depth) const;
  base::Status CheckStruct(const WireType& type, const LocalStruct& local, int depth) const;

  base::Status ReadStruct(const WireType& type, const LocalStruct& local, FieldFn on_field,
                          int depth);
  base::Status SkipValue(TypeId type, int depth);
  base::Status SkipInterface(int depth);
  base::Status FinishMessage();

  MessageReader& messages_;
  Cursor in_;
  std::unordered_map<TypeId, WireType> types_;  // nodes are stable while values are read
  std::size_t field_count_ = 0;
};

}  // namespace lambda::gob

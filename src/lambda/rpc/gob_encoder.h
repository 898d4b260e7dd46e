// Encoding side of one gob stream: announces each local struct type once, then writes values of it
// as counted messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "lambda/rpc/gob_types.h"
#include "lambda/rpc/gob_wire.h"

namespace lambda::gob {

// Writes the fields of one struct value in increasing field order, as (delta, value) pairs.
// Zero values are left out, as gob does; nested structs are always sent.
class StructWriter {
 public:
  explicit StructWriter(std::string& out) : out_(out) {}

  void String(int field, std::string_view value);  // a string or []byte
  void Int(int field, std::int64_t value);
  void Uint(int field, std::uint64_t value);
  // A nested struct: fill the returned writer, then End() it.
  StructWriter Struct(int field);
  // A slice of structs: nothing when `count` is 0; else call Element() `count` times, filling
  // and ending each.
  void Slice(int field, std::size_t count);
  StructWriter Element() { return StructWriter(out_); }
  // The terminating zero delta.
  void End() { out_.push_back('\0'); }

 private:
  void Delta(int field);

  std::string& out_;
  int last_ = -1;
};

// Not thread-safe; one per stream. Type ids are given from 65 up in the order types are first
// needed; a struct's definition precedes those of its fields' types.
class Encoder {
 public:
  // Appends to `out` a message for each type of `type` not yet defined on this stream, then the
  // value message whose fields `write` fills (End() is added here).
  void Encode(const LocalStruct& type, base::FunctionRef<void(StructWriter&)> write,
              std::string& out);

 private:
  struct Entry {
    const LocalStruct* type;
    bool slice;
    TypeId id;
    bool sent;
  };

  Entry* Find(const LocalStruct* type, bool slice);
  TypeId Assign(const LocalStruct& type, bool slice);
  TypeId FieldTypeId(const LocalField& field);
  void Send(const LocalStruct& type, bool slice, std::string& out);
  void Frame(std::string& out);

  std::vector<Entry> entries_;
  TypeId next_id_ = kFirstUserId;
  std::string message_;  // the message being built, before its byte count is known
};

}  // namespace lambda::gob

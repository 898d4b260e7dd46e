/*
 * Encodes values of our struct types as gob messages on one stream. Encoder numbers a type and its
 * nested types on first use, then sends each definition at most once: a struct's own definition
 * goes out before those of its field types. After that it frames the value message. StructWriter
 * writes each field as the difference from the previous field number and leaves out zero values.
 * Nested writers append to the same string, and each one starts counting from -1. Each message is
 * built whole in message_, and Frame then writes its byte count to `out`, followed by the message.
 */
#include "lambda/rpc/gob_encoder.h"

#include "base/function_ref.h"

namespace lambda::gob {

// Fields must come in increasing order. The first field, 0, is written as delta 1 (0 - -1); field
// 3 after field 1 is written as delta 2.
void StructWriter::Delta(int field) {
  AppendUint(out_, static_cast<std::uint64_t>(field - last_));
  last_ = field;
}

void StructWriter::String(int field, std::string_view value) {
  // An empty value writes nothing, so the next field's delta grows to cover the skipped number.
  if (value.empty()) return;
  Delta(field);
  AppendBytes(out_, value);
}

void StructWriter::Int(int field, std::int64_t value) {
  if (value == 0) return;
  Delta(field);
  AppendInt(out_, value);
}

void StructWriter::Uint(int field, std::uint64_t value) {
  if (value == 0) return;
  Delta(field);
  AppendUint(out_, value);
}

// Writes the delta even when every field of the nested struct is zero. The new writer numbers its
// fields from -1, and the caller must End() it.
StructWriter StructWriter::Struct(int field) {
  Delta(field);
  return StructWriter(out_);
}

void StructWriter::Slice(int field, std::size_t count) {
  if (count == 0) return;
  Delta(field);
  AppendUint(out_, count);
}

// A linear search that tells types apart by address and also by whether the slice or the struct
// itself is meant.
Encoder::Entry* Encoder::Find(const LocalStruct* type, bool slice) {
  for (Entry& entry : entries_) {
    if (entry.type == type && entry.slice == slice) return &entry;
  }
  return nullptr;
}

// A struct takes its id before its fields' types; a slice after its element type.
TypeId Encoder::Assign(const LocalStruct& type, bool slice) {
  if (Entry* known = Find(&type, slice)) return known->id;
  if (slice) {
    // The element struct is numbered first. For InvokeResponse this gives InvokeResponse 65, Error
    // 66, StackFrame 67 and []StackFrame 68.
    Assign(type, false);
    entries_.push_back({&type, true, next_id_++, false});
    return entries_.back().id;
  }
  // The entry is pushed before the fields are walked, so a struct that refers to itself finds its
  // own entry instead of recursing without end.
  TypeId id = next_id_++;
  entries_.push_back({&type, false, id, false});
  for (const LocalField& field : type.fields) {
    if (field.kind == LocalKind::kStruct) Assign(*field.elem, false);
    if (field.kind == LocalKind::kStructSlice) Assign(*field.elem, true);
  }
  return id;
}

// Needs Assign to have numbered every nested type already; Encode calls Assign before Send.
TypeId Encoder::FieldTypeId(const LocalField& field) {
  switch (field.kind) {
    case LocalKind::kString:
      return kStringId;
    case LocalKind::kBytes:
      return kBytesId;
    case LocalKind::kInt:
      return kIntId;
    case LocalKind::kUint:
      return kUintId;
    case LocalKind::kStruct:
      return Find(field.elem, false)->id;
    case LocalKind::kStructSlice:
      return Find(field.elem, true)->id;
  }
  return 0;
}

// One message per type: (-id, wireType). wireType, sliceType, structType, CommonType and fieldType
// are structs themselves, written with the same field deltas as values.
void Encoder::Send(const LocalStruct& type, bool slice, std::string& out) {
  Entry* entry = Find(&type, slice);
  if (entry->sent) return;
  entry->sent = true;
  TypeId id = entry->id;

  message_.clear();
  // A negative id marks a type definition; the value message uses the positive id.
  AppendInt(message_, -std::int64_t{id});
  StructWriter wire(message_);
  StructWriter kind = wire.Struct(slice ? 1 : 2);  // SliceT or StructT
  StructWriter common = kind.Struct(0);            // CommonType {Name, Id}
  common.String(0, slice ? type.slice_name : type.name);
  common.Int(1, id);
  common.End();
  if (slice) {
    kind.Int(1, Find(&type, false)->id);  // Elem
  } else {
    kind.Slice(1, type.fields.size());  // Field []*fieldType {Name, Id}
    for (const LocalField& field : type.fields) {
      StructWriter f = kind.Element();
      f.String(0, field.name);
      f.Int(1, FieldTypeId(field));
      f.End();
    }
  }
  kind.End();
  wire.End();
  // The message is framed before the recursive Sends below, because they reuse message_.
  Frame(out);

  if (slice) {
    Send(type, false, out);
    return;
  }
  for (const LocalField& field : type.fields) {
    if (field.kind == LocalKind::kStruct) Send(*field.elem, false, out);
    if (field.kind == LocalKind::kStructSlice) Send(*field.elem, true, out);
  }
}

// A length under 128 takes one byte, so a 3-byte message is preceded by the single byte 3.
void Encoder::Frame(std::string& out) {
  AppendUint(out, message_.size());
  out.append(message_);
}

void Encoder::Encode(const LocalStruct& type, base::FunctionRef<void(StructWriter&)> write,
                     std::string& out) {
  TypeId id = Assign(type, false);
  Send(type, false, out);
  message_.clear();
  AppendInt(message_, id);
  StructWriter value(message_);
  // `write` must fill fields in increasing order and must not End() the writer itself.
  write(value);
  value.End();
  Frame(out);
}

}  // namespace lambda::gob

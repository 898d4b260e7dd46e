// MessagePack bodies with msgpack-cxx's visitor parser: a map fills fields by exact key, an array
// by position in the record's field order. A value fills a field when it is str, bin, nil (empty
// text) or an array of integers 0 to 255 (its bytes); any other value stops decoding with the
// fields filled so far kept. The parser hands out views into the body, so a length the input
// claims never sizes an allocation.
#define MSGPACK_NO_BOOST
#include <algorithm>
#include <msgpack.hpp>
#include <optional>
#include <string>

#include "web/binding/decoder.h"

namespace web::binding {
namespace {

constexpr size_t kMaxDepth = 10000;

class FieldVisitor : public msgpack::null_visitor {
 public:
  FieldVisitor(BindFields fields, size_t body_size) : fields_(fields), body_size_(body_size) {}

  const std::optional<std::string>& error() const { return error_; }

  bool visit_nil() { return Scalar(Kind::kNil, {}); }
  bool visit_boolean(bool) { return Scalar(Kind::kOther, {}); }
  bool visit_positive_integer(uint64_t v) {
    return v <= 255 ? Scalar(Kind::kByte, {}, static_cast<char>(v)) : Scalar(Kind::kOther, {});
  }
  // The parser reports every signed encoding here, non-negative values included.
  bool visit_negative_integer(int64_t v) {
    return v >= 0 && v <= 255 ? Scalar(Kind::kByte, {}, static_cast<char>(v))
                              : Scalar(Kind::kOther, {});
  }
  bool visit_float32(float) { return Scalar(Kind::kOther, {}); }
  bool visit_float64(double) { return Scalar(Kind::kOther, {}); }
  bool visit_str(const char* v, uint32_t size) { return Scalar(Kind::kText, {v, size}); }
  bool visit_bin(const char* v, uint32_t size) { return Scalar(Kind::kText, {v, size}); }
  bool visit_ext(const char*, uint32_t) { return Scalar(Kind::kOther, {}); }

  bool start_array(uint32_t size) { return StartContainer(/*is_map=*/false, size); }
  bool start_map(uint32_t) { return StartContainer(/*is_map=*/true, 0); }
  bool end_array() { return EndContainer(); }
  bool end_map() { return EndContainer(); }

  bool start_array_item() {
    if (depth_ == 1) {
      target_ = array_index_ < fields_.size() ? &fields_[array_index_] : nullptr;
      ++array_index_;
    }
    return true;
  }
  bool end_array_item() {
    if (depth_ == 1) target_ = nullptr;
    return true;
  }
  bool start_map_key() {
    if (depth_ == 1) {
      in_key_ = true;
      key_ = std::nullopt;
    }
    return true;
  }
  bool end_map_key() {
    if (depth_ == 1) in_key_ = false;
    return true;
  }
  bool start_map_value() {
    if (depth_ == 1) {
      target_ = nullptr;
      for (const BindField& f : fields_) {
        if (key_ && f.name == *key_) target_ = &f;
      }
    }
    return true;
  }
  bool end_map_value() {
    if (depth_ == 1) target_ = nullptr;
    return true;
  }

  void parse_error(size_t, size_t) { Fail("msgpack: invalid code"); }
  void insufficient_bytes(size_t, size_t) { Fail("msgpack: unexpected EOF"); }

 private:
  enum class Kind { kNil, kText, kByte, kOther };

  bool Fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  bool Scalar(Kind kind, std::string_view text, char byte = 0) {
    if (depth_ == 0) {
      return kind == Kind::kNil || Fail("msgpack: the top-level value is neither map nor array");
    }
    if (depth_ == 1 && in_key_) {
      if (kind == Kind::kText) key_ = text;
      return true;
    }
    if (depth_ == 1 && target_ != nullptr) {
      if (kind == Kind::kText) {
        target_->value->assign(text);
      } else if (kind == Kind::kNil) {
        target_->value->clear();
      } else {
        return Fail("msgpack: invalid value for field " + std::string(target_->name));
      }
      return true;
    }
    if (depth_ == 2 && collecting_bytes_) {
      if (kind != Kind::kByte) return Fail("msgpack: invalid byte in byte array");
      bytes_.push_back(byte);
    }
    return true;
  }

  bool StartContainer(bool is_map, uint32_t size) {
    if (depth_ >= kMaxDepth) return Fail("msgpack: exceeded max depth");
    if (depth_ == 1 && !in_key_ && target_ != nullptr) {
      if (is_map) return Fail("msgpack: invalid value for field " + std::string(target_->name));
      collecting_bytes_ = true;
      bytes_.clear();
      // Each element takes a byte of the body at least, so the claimed size is believed only as
      // far as the body could hold it; reserving spares the copies of a growing buffer.
      bytes_.reserve(std::min<size_t>(size, body_size_));
    } else if (depth_ == 2 && collecting_bytes_) {
      return Fail("msgpack: invalid byte in byte array");
    }
    ++depth_;
    return true;
  }

  bool EndContainer() {
    --depth_;
    if (depth_ == 1 && collecting_bytes_) {
      collecting_bytes_ = false;
      *target_->value = std::move(bytes_);
      bytes_.clear();
    }
    return true;
  }

  BindFields fields_;
  size_t body_size_;
  size_t depth_ = 0;  // containers open
  // Top-level container state.
  size_t array_index_ = 0;
  bool in_key_ = false;
  std::optional<std::string_view> key_;
  const BindField* target_ = nullptr;  // the field the current top-level item fills
  bool collecting_bytes_ = false;
  std::string bytes_;
  std::optional<std::string> error_;
};

}  // namespace

base::Status DecodeMsgpack(const base::HttpRequest& request, BindFields fields) {
  FieldVisitor visitor(fields, request.body.size());
  bool ok = msgpack::parse(request.body.data(), request.body.size(), visitor);
  if (visitor.error()) return base::Fail(*visitor.error());
  if (!ok) return base::Fail("msgpack: decoding stopped");
  return {};
}

}  // namespace web::binding

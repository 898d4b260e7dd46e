// The per-request object every middleware and handler receives: the request, the response state
// (pending or committed status), path parameters, the position in the handler chain and the error
// list. Objects are reused from request to request; Reset starts a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "web/mode.h"

namespace web {

class RequestContext;

using HandlerFunc = std::function<void(RequestContext&)>;
// The handlers run for one route: the group's middleware followed by the route's handler.
using HandlerChain = std::vector<HandlerFunc>;

// The longest chain a route may have.
inline constexpr std::size_t kMaxChainLength = 62;

// Type bits of an error-list entry. Private entries are printed by the request log; bind entries
// (body binding failures) nowhere.
inline constexpr std::uint64_t kErrorTypePrivate = std::uint64_t{1} << 0;
inline constexpr std::uint64_t kErrorTypeBind = std::uint64_t{1} << 63;

struct ErrorEntry {
  base::Error error;
  std::uint64_t type = kErrorTypePrivate;

  ErrorEntry& SetType(std::uint64_t bits) {
    type = bits;
    return *this;
  }
  bool IsType(std::uint64_t bits) const { return (type & bits) != 0; }
};

// One path parameter; both views stay valid while the request is served (the key points into the
// route table, the value into the request's decoded path).
struct Param {
  std::string_view key;
  std::string_view value;
};

// Path parameters with a capacity fixed when the context is made, so filling them never allocates.
class Params {
 public:
  explicit Params(std::size_t capacity) { items_.reserve(capacity); }

  // False (and nothing stored) when the capacity is exhausted.
  bool Push(Param p) {
    if (items_.size() == items_.capacity()) return false;
    items_.push_back(p);
    return true;
  }
  void Pop() { items_.pop_back(); }
  void Clear() { items_.clear(); }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return items_.capacity(); }
  const Param* begin() const { return items_.data(); }
  const Param* end() const { return items_.data() + items_.size(); }
  // The value of the first parameter named `key`, or "".
  std::string_view Get(std::string_view key) const;

 private:
  std::vector<Param> items_;
};

// Not thread-safe: one request at a time. Created by the router's pool, or directly by tests.
class RequestContext {
 public:
  // `max_params`: the most path parameters any route has. `debug` receives the status-override
  // warning.
  explicit RequestContext(std::size_t max_params = 1, DebugOutput debug = {});
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Starts a request: status 200 pending, nothing committed, no parameters, chain or errors.
  void Reset(base::HttpRequest& request, base::ResponseWriter& writer);

  base::HttpRequest& request() { return *request_; }
  const base::HttpRequest& request() const { return *request_; }

  // --- Chain ---
  void SetChain(const HandlerChain* chain) { chain_ = chain; }
  // Runs the remaining entries in order until the end of the chain or until aborted; returns when
  // the rest has finished.
  void Next();
  // No further entry starts; the running one goes on to its end.
  void Abort();
  bool IsAborted() const;

  // --- Response ---
  // Ignored for code <= 0 or equal to the pending status. After the commit the pending status stays
  // and debug mode warns.
  void SetStatus(int code);
  // The pending status; once committed, the committed one.
  int status() const { return status_; }
  // Sends the pending status to the writer unless already done.
  void CommitHeader();
  bool Committed() const { return size_ >= 0; }
  // -1 before the commit, then the count of body bytes written.
  std::int64_t written_size() const { return size_; }
  // Commits if needed and passes the bytes to the writer.
  void Write(std::string_view bytes);
  // The writer's BodyBudget.
  std::size_t BodyBudget() const { return writer_->BodyBudget(); }
  // Whether the writer takes the body as an embedded JSON text now (nothing written yet).
  bool TakesEmbeddedJson() const { return size_ <= 0 && writer_->TakesEmbeddedJson(); }
  // Write for a JSON text in its embedded form (base::ResponseWriter::WriteEmbeddedJson), `size`
  // bytes unescaped; only when TakesEmbeddedJson().
  void WriteEmbeddedJson(std::string escaped, std::size_t size);
  void AbortWithStatus(int code);
  // The writer's header map; stays writable after the commit (the writer hands headers over only
  // when the response is finished).
  base::HeaderMap& ResponseHeader() { return writer_->Header(); }

  // --- Errors ---
  // Appends an entry typed private and returns it so the caller may retype it. The reference is
  // valid until the next RecordError or Reset.
  ErrorEntry& RecordError(base::Error error);
  const std::vector<ErrorEntry>& errors() const { return errors_; }

  // --- Parameters ---
  // The value of the first path parameter named `name`, or "".
  std::string_view Param(std::string_view name) const { return params_.Get(name); }
  Params& params() { return params_; }
  const Params& params() const { return params_; }

  const DebugOutput& debug() const { return debug_; }

 private:
  static constexpr int kAbortIndex = 63;

  base::HttpRequest* request_ = nullptr;
  base::ResponseWriter* writer_ = nullptr;
  const HandlerChain* chain_ = nullptr;
  int index_ = -1;
  int status_ = 200;
  std::int64_t size_ = -1;
  Params params_;
  std::vector<ErrorEntry> errors_;
  DebugOutput debug_;
};

}  // namespace web

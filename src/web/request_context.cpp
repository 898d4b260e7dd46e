#include "web/request_context.h"

#include <utility>

namespace web {

std::string_view Params::Get(std::string_view key) const {
  for (const auto& p : items_) {
    if (p.key == key) return p.value;
  }
  return {};
}

RequestContext::RequestContext(std::size_t max_params, DebugOutput debug)
    : params_(max_params), debug_(debug) {}

void RequestContext::Reset(base::HttpRequest& request, base::ResponseWriter& writer) {
  request_ = &request;
  writer_ = &writer;
  chain_ = nullptr;
  index_ = -1;
  status_ = 200;
  size_ = -1;
  params_.Clear();
  errors_.clear();
}

void RequestContext::Next() {
  ++index_;
  while (chain_ != nullptr && index_ >= 0 && static_cast<std::size_t>(index_) < chain_->size()) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void RequestContext::Abort() { index_ = kAbortIndex; }

bool RequestContext::IsAborted() const { return index_ >= kAbortIndex; }

void RequestContext::SetStatus(int code) {
  if (code <= 0 || code == status_) return;
  if (Committed()) {
    debug_.Printf(
        "[WARNING] Headers were already written. Wanted to override status code %d with %d",
        status_, code);
    return;
  }
  status_ = code;
}

void RequestContext::CommitHeader() {
  if (Committed()) return;
  size_ = 0;
  writer_->WriteHeader(status_);
}

void RequestContext::Write(std::string_view bytes) {
  CommitHeader();
  std::size_t n = writer_->Write(bytes);
  size_ += static_cast<std::int64_t>(n);
}

void RequestContext::WriteEmbeddedJson(std::string escaped, std::size_t size) {
  CommitHeader();
  std::size_t n = writer_->WriteEmbeddedJson(std::move(escaped), size);
  size_ += static_cast<std::int64_t>(n);
}

void RequestContext::AbortWithStatus(int code) {
  SetStatus(code);
  CommitHeader();
  Abort();
}

ErrorEntry& RequestContext::RecordError(base::Error error) {
  errors_.push_back(ErrorEntry{std::move(error), kErrorTypePrivate});
  return errors_.back();
}

}  // namespace web

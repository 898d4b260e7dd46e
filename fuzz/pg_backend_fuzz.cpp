// Fuzz target for what a PostgreSQL server sends: a stream of backend messages framed and decoded
// message by message, the SCRAM server messages, and SASLprep. Any bytes give values or failure
// values, with no crash, leak, undefined behaviour or allocation beyond the bytes present.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/auth/saslprep.h"
#include "pg/auth/scram.h"
#include "pg/wire/backend.h"
#include "pg/wire/message_reader.h"
#include "pg/wire/server_error.h"

namespace {

class BytesSource : public pg::ByteSource {
 public:
  explicit BytesSource(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* dst, size_t cap) override {
    if (data_.empty()) return base::Fail("unexpected EOF");
    // Small, varying reads exercise the reader's buffering.
    size_t n = std::min({cap, data_.size(), size_t{1} + data_.size() % 61});
    data_.copy(dst, n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void DecodeOne(const pg::BackendMessage& m) {
  std::string_view body = m.body;
  switch (m.type) {
    case pg::backend::kAuthentication:
      if (auto a = pg::DecodeAuthentication(body)) {
        if (!Within(a->data, body)) __builtin_trap();
        if (a->code == pg::AuthCode::kSasl) (void)pg::SaslOffers(a->data, "SCRAM-SHA-256");
      }
      break;
    case pg::backend::kBackendKeyData:
      (void)pg::DecodeBackendKeyData(body);
      break;
    case pg::backend::kParameterStatus:
      if (auto s = pg::DecodeParameterStatus(body)) {
        if (!Within(s->name, body) || !Within(s->value, body)) __builtin_trap();
      }
      break;
    case pg::backend::kReadyForQuery:
      (void)pg::DecodeReadyForQuery(body);
      break;
    case pg::backend::kErrorResponse:
    case pg::backend::kNoticeResponse: {
      pg::ServerError e;
      if (pg::DecodeErrorFields(body, e)) (void)e.Text();
      break;
    }
    case pg::backend::kCommandComplete:
      (void)pg::DecodeCommandComplete(body);
      break;
    case pg::backend::kParameterDescription: {
      std::vector<uint32_t> oids;
      if (pg::DecodeParameterDescription(body, oids) && oids.size() * 4 + 2 != body.size()) {
        __builtin_trap();
      }
      break;
    }
    case pg::backend::kRowDescription: {
      std::vector<pg::FieldDescription> fields;
      if (pg::DecodeRowDescription(body, fields)) {
        for (const auto& f : fields) {
          if (!Within(f.name, body)) __builtin_trap();
        }
      }
      break;
    }
    case pg::backend::kDataRow: {
      std::vector<std::optional<std::string_view>> values;
      if (pg::DecodeDataRow(body, values)) {
        for (const auto& v : values) {
          if (v && !Within(*v, body)) __builtin_trap();
        }
      }
      break;
    }
    case pg::backend::kNotificationResponse:
      (void)pg::DecodeNotification(body);
      break;
    case pg::backend::kNegotiateProtocolVersion:
      (void)pg::DecodeNegotiateProtocolVersion(body);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      BytesSource source(input);
      pg::MessageReader reader;
      for (int i = 0; i < 1000; ++i) {
        auto m = reader.Next(source);
        if (!m) break;
        DecodeOne(*m);
        // Memory follows the bytes present: never much more than the input.
        if (reader.capacity() > 2 * size + 64 * 1024) __builtin_trap();
      }
      break;
    }
    case 1: {
      // Server-first and server-final messages, split at the first line feed.
      size_t cut = input.find('\n');
      std::string_view first = input.substr(0, cut);
      std::string_view final_message =
          cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
      // Key derivation costs what the iteration count says: keep counts small to fuzz quickly.
      if (size_t at = first.find(",i="); at != std::string_view::npos) {
        size_t end = std::min(first.size(), first.find_first_not_of("0123456789", at + 3));
        if (end - (at + 3) > 4) break;
      }
      pg::ScramClient scram("pencil", "fyko+d2lbbFgONRv9qkxdawL");
      if (scram.ClientFinalMessage(first) && scram.VerifyServerFinal(final_message)) {
        if (!scram.server_verified()) __builtin_trap();
      }
      break;
    }
    case 2: {
      // A prepared password prepares to itself.
      if (auto prepared = pg::SaslPrep(input)) {
        if (pg::SaslPrep(*prepared) != prepared) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}

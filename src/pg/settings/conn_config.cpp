// Deriving the connection configuration from the merged settings.
#include "pg/settings/conn_config.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "base/escape.h"
#include "pg/net/tls_config.h"
#include "pg/net/tls_context.h"
#include "pg/settings/connection_settings.h"
#include "pg/settings/passfile.h"

namespace pg {
namespace {

// Decimal integer with an optional sign. The reason quotes the value with any password hidden.
std::expected<int64_t, std::string> ParseDecimal(std::string_view s, int64_t min, int64_t max) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::string quoted = "parsing \"" + base::LogText(HidePassword(s)) + "\": ";
  // An empty string, a lone sign such as "+", or any space or other non-digit character is a
  // syntax error; the range is checked only after this.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(quoted + "invalid syntax");
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Magnitudes up to 2^63 are accepted only with a minus sign: "-9223372036854775808" gives
  // magnitude 2^63, and 0 - magnitude wraps to 2^63 unsigned, which the cast turns into INT64_MIN,
  // while "9223372036854775808" is refused here. from_chars reports an error for anything past the
  // uint64 range.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (ec != std::errc() || magnitude > kLimit || (!negative && magnitude == kLimit)) {
    return std::unexpected(quoted + "value out of range");
  }
  int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < min || value > max) return std::unexpected(quoted + "value out of range");
  return value;
}

// The error users see for a failure of the string or the settings behind it. It ends up in log
// lines, so control characters of the string or of values quoted by the reason are escaped.
std::unexpected<base::Error> ParseError(std::string_view conn_string, const ParseFailure& f) {
  // The failure text comes from the caller, while the connection string is always shown through
  // HidePassword and the whole message is escaped at once.
  std::string message = "cannot parse `" + HidePassword(conn_string) + "`: " + f.failure;
  if (!f.reason.empty()) message += " (" + f.reason + ")";
  return std::unexpected(base::Error(base::LogText(message), "ParseConfigError"));
}

// Never returns an empty vector: "" gives one empty part, "a,,b" gives three parts and a trailing
// comma gives an empty last part, which later fails port parsing as invalid syntax.
std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> parts;
  while (true) {
    size_t comma = s.find(',');
    parts.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

// A socket directory: an absolute path, or a drive-letter path such as "C:\dir".
bool IsSocketDirectory(std::string_view host) {
  // Only an uppercase drive letter counts, so "c:\dir" is treated as a host name and gets network
  // attempts.
  return host.starts_with('/') || (host.size() >= 3 && host[0] >= 'A' && host[0] <= 'Z' &&
                                   host[1] == ':' && host[2] == '\\');
}

// What the names of run-time parameters are made of (custom ones have a "." inside).
constexpr std::string_view kParameterNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.$";

// Keys the client interprets; every other key is a run-time parameter.
bool IsClientKey(std::string_view key) {
  // The transparent comparator lets contains() look up a string_view without building a
  // std::string.
  static const std::set<std::string_view, std::less<>> kKeys = {"host",
                                                                "port",
                                                                "database",
                                                                "user",
                                                                "password",
                                                                "passfile",
                                                                "connect_timeout",
                                                                "sslmode",
                                                                "sslkey",
                                                                "sslcert",
                                                                "sslrootcert",
                                                                "sslpassword",
                                                                "sslsni",
                                                                "krbspn",
                                                                "krbsrvname",
                                                                "target_session_attrs",
                                                                "service",
                                                                "servicefile",
                                                                "statement_cache_capacity",
                                                                "description_cache_capacity",
                                                                "default_query_exec_mode"};
  return kKeys.contains(key);
}

// The raw text after the first "TimeZone=" or "time_zone=", up to "&", a space or the end.
std::optional<std::string> RawTimeZone(std::string_view conn_string) {
  // Whichever of the two keys occurs earliest in the string wins; the value is taken verbatim,
  // without unescaping or percent-decoding, e.g. "host=h TimeZone=UTC user=u" gives "UTC".
  size_t best = std::string_view::npos;
  size_t value_at = 0;
  for (std::string_view key : {"TimeZone=", "time_zone="}) {
    size_t pos = conn_string.find(key);
    if (pos < best) {
      best = pos;
      value_at = pos + key.size();
    }
  }
  if (best == std::string_view::npos) return std::nullopt;
  std::string_view rest = conn_string.substr(value_at);
  return std::string(rest.substr(0, rest.find_first_of("& ")));
}

struct TlsMode {
  bool with_tls_first;  // the attempt with TLS comes before the one without
  bool with_tls;
  bool without_tls;
  bool verify_host;
  bool verify_chain;
};

std::optional<TlsMode> LookupTlsMode(std::string_view mode, bool has_root_cert) {
  if (mode == "disable") return TlsMode{false, false, true, false, false};
  if (mode == "allow") return TlsMode{false, true, true, false, false};
  if (mode == "prefer") return TlsMode{true, true, true, false, false};
  // For "require", the chain is verified only when an sslrootcert was given; the host name is
  // never checked.
  if (mode == "require") return TlsMode{true, true, false, false, has_root_cert};
  if (mode == "verify-ca") return TlsMode{true, true, false, false, true};
  if (mode == "verify-full") return TlsMode{true, true, false, true, true};
  return std::nullopt;
}

std::optional<SessionCheck> LookupSessionCheck(std::string_view value) {
  static const std::map<std::string_view, SessionCheck, std::less<>> kChecks = {
      {"any", SessionCheck::kAny},
      {"read-write", SessionCheck::kReadWrite},
      {"read-only", SessionCheck::kReadOnly},
      {"primary", SessionCheck::kPrimary},
      {"standby", SessionCheck::kStandby},
      {"prefer-standby", SessionCheck::kPreferStandby}};
  auto it = kChecks.find(value);
  if (it == kChecks.end()) return std::nullopt;
  return it->second;
}

std::optional<QueryExecMode> LookupExecMode(std::string_view value) {
  static const std::map<std::string_view, QueryExecMode, std::less<>> kModes = {
      {"cache_statement", QueryExecMode::kCacheStatement},
      {"cache_describe", QueryExecMode::kCacheDescribe},
      {"describe_exec", QueryExecMode::kDescribeExec},
      {"exec", QueryExecMode::kExec},
      {"simple_protocol", QueryExecMode::kSimpleProtocol}};
  auto it = kModes.find(value);
  if (it == kModes.end()) return std::nullopt;
  return it->second;
}

class ConfigBuilder {
 public:
  ConfigBuilder(std::string_view conn_string, const ConnectionSettings& settings)
      : conn_string_(conn_string), settings_(settings) {}

  // ReadAttempts must run before ReadPassfile, which reads attempts.front(); that vector is
  // non-empty because SplitCommas yields at least one host. A password from the settings always
  // wins, and the password file is consulted only when it is empty.
  base::Result<ConnConfig> Build() {
    config_.database = Get("database");
    config_.user = Get("user");
    config_.password = Get("password");
    POSTS_TRY(ReadParameters());
    POSTS_TRY(ReadConnectTimeout());
    POSTS_TRY(ReadAttempts());
    if (config_.password.empty()) ReadPassfile();
    std::string attrs = Get("target_session_attrs");
    auto check = LookupSessionCheck(attrs);
    if (!check) return Fail({"unknown target_session_attrs value: " + HidePassword(attrs), ""});
    config_.target_session_attrs = *check;
    return std::move(config_);
  }

 private:
  // A missing key and an empty value both give the empty string.
  std::string Get(std::string_view key) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
  }

  std::unexpected<base::Error> Fail(const ParseFailure& f) const {
    return ParseError(conn_string_, f);
  }

  // An absent key leaves the default in `out`; the error is not wrapped by ParseError, so it does
  // not quote the connection string.
  base::Status ReadCapacity(std::string_view key, int32_t& out) {
    auto it = settings_.find(key);
    if (it == settings_.end()) return {};
    auto value = ParseDecimal(it->second, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
    if (!value) return base::Fail("cannot parse " + std::string(key) + ": " + value.error());
    out = static_cast<int32_t>(*value);
    return {};
  }

  base::Status ReadParameters() {
    std::map<std::string, std::string> params;
    for (const auto& [key, value] : settings_) {
      if (IsClientKey(key)) continue;
      // A server knows no parameter named otherwise, and would quote the name back in its error:
      // a pair that lost its "=" ("password:SECRET=x") must not travel.
      if (key.find_first_not_of(kParameterNameChars) != std::string::npos) {
        return Fail({"invalid run-time parameter name", ""});
      }
      // The std::map keeps the parameters sorted by name, which is the order runtime_params
      // promises.
      params[key] = value;
    }
    POSTS_TRY(ReadCapacity("statement_cache_capacity", config_.statement_cache_capacity));
    POSTS_TRY(ReadCapacity("description_cache_capacity", config_.description_cache_capacity));
    if (auto it = settings_.find("default_query_exec_mode"); it != settings_.end()) {
      auto mode = LookupExecMode(it->second);
      if (!mode) {
        return base::Fail("invalid default_query_exec_mode: " +
                          base::LogText(HidePassword(it->second)));
      }
      config_.default_query_exec_mode = *mode;
    }
    // The raw time zone replaces whatever "timezone" value came through the settings.
    if (auto zone = RawTimeZone(conn_string_)) params["timezone"] = std::move(*zone);
    config_.runtime_params.assign(params.begin(), params.end());
    return {};
  }

  base::Status ReadConnectTimeout() {
    auto it = settings_.find("connect_timeout");
    if (it == settings_.end()) return {};
    auto seconds = ParseDecimal(it->second, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max());
    if (!seconds) return Fail({"invalid connect_timeout", seconds.error()});
    if (*seconds < 0) return Fail({"invalid connect_timeout", "negative timeout"});
    // Keeps now + timeout representable in nanoseconds.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 / 2;
    config_.connect_timeout = std::chrono::seconds(std::min(*seconds, kMaxSeconds));
    return {};
  }

  // The TLS context is built only once, on the first host that needs TLS, and then shared; every
  // host gets its own TlsClientConfig carrying that host name. SNI is enabled only when sslsni is
  // exactly "1".
  base::Result<std::shared_ptr<const TlsClientConfig>> TlsFor(const std::string& host,
                                                              const TlsMode& mode) {
    if (!tls_context_) {
      TlsFiles files{Get("sslrootcert"), Get("sslcert"), Get("sslkey"), Get("sslpassword")};
      auto ctx = BuildTlsContext(files, mode.verify_chain);
      if (!ctx) return Fail(ctx.error());
      tls_context_ = std::move(*ctx);
    }
    return std::make_shared<const TlsClientConfig>(tls_context_, host, Get("sslsni") == "1",
                                                   mode.verify_chain, mode.verify_host);
  }

  // For hosts "a,b", port "5432" and sslmode "prefer", the order is a with TLS, a without, b with
  // TLS, b without; with "allow" each host tries plain first, then TLS. Ports beyond the number of
  // hosts are ignored.
  base::Status ReadAttempts() {
    auto mode = LookupTlsMode(Get("sslmode"), !Get("sslrootcert").empty());
    if (!mode) return Fail({"failed to configure TLS", "sslmode is invalid"});
    std::vector<uint16_t> ports;
    for (const std::string& text : SplitCommas(Get("port"))) {
      auto port = ParseDecimal(text, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max());
      if (!port) return Fail({"invalid port", port.error()});
      // Every part must parse, so `ports` is non-empty when the host loop reads ports.front().
      if (*port < 1 || *port > 65535) return Fail({"invalid port", "outside range"});
      ports.push_back(static_cast<uint16_t>(*port));
    }
    std::vector<std::string> hosts = SplitCommas(Get("host"));
    for (size_t i = 0; i < hosts.size(); ++i) {
      // A host without a port of its own reuses the first port.
      ConnectAttempt attempt{hosts[i], i < ports.size() ? ports[i] : ports.front(), false, nullptr};
      // A socket directory gets exactly one attempt without TLS, whatever sslmode says, and never
      // causes the TLS context to be built.
      if (IsSocketDirectory(attempt.host)) {
        attempt.unix_socket = true;
        config_.attempts.push_back(std::move(attempt));
        continue;
      }
      std::shared_ptr<const TlsClientConfig> tls;
      if (mode->with_tls) {
        POSTS_TRY_ASSIGN(tls, TlsFor(attempt.host, *mode));
      }
      ConnectAttempt with_tls = attempt;
      with_tls.tls = std::move(tls);
      if (mode->with_tls_first) config_.attempts.push_back(with_tls);
      if (mode->without_tls) config_.attempts.push_back(attempt);
      // The plain attempt goes between the two optional TLS pushes, so with_tls_first decides
      // which one comes first.
      if (mode->with_tls && !mode->with_tls_first) config_.attempts.push_back(with_tls);
    }
    return {};
  }

  // The password file is keyed by the first attempt only; a socket directory is looked up as
  // "localhost". When nothing matches, the password stays empty.
  void ReadPassfile() {
    std::string path = Get("passfile");
    if (path.empty()) return;
    const ConnectAttempt& first = config_.attempts.front();
    std::string port = std::to_string(first.port);
    std::string_view host = first.unix_socket ? std::string_view("localhost") : first.host;
    PassfileKey key{host, port, config_.database, config_.user};
    if (auto password = LookupPassfile(path, key)) config_.password = std::move(*password);
  }

  std::string_view conn_string_;
  const ConnectionSettings& settings_;
  ConnConfig config_;
  // Null until TlsFor first needs it.
  std::shared_ptr<ssl_ctx_st> tls_context_;
};

}  // namespace

// Failures while merging the settings and failures while building from them both surface in the
// "cannot parse `...`" form.
base::Result<ConnConfig> ParseConfig(std::string_view conn_string, const Environ& env) {
  auto settings = BuildSettings(conn_string, env);
  if (!settings) return ParseError(conn_string, settings.error());
  return ConfigBuilder(conn_string, *settings).Build();
}

base::Result<ConnConfig> ParseConfig(std::string_view conn_string) {
  return ParseConfig(conn_string, Environ::FromProcess());
}

}  // namespace pg

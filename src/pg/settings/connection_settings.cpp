// The settings merge: defaults, environment, service file, connection string.
#include "pg/settings/connection_settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "pg/settings/service_file.h"

namespace pg {
namespace {

// Any path that stat succeeds on counts, whether a directory or a file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The host is the first existing socket directory, else "localhost"; user, passfile and
// servicefile are set only when the account is known, and sslcert and sslkey only when both files
// exist.
ConnectionSettings Defaults(const Environ& env) {
  ConnectionSettings s;
  s["host"] = "localhost";
  for (const auto& dir : env.socket_dirs) {
    if (Exists(dir)) {
      s["host"] = dir;
      break;
    }
  }
  s["port"] = "5432";
  s["sslmode"] = "prefer";
  s["sslsni"] = "1";
  s["target_session_attrs"] = "any";
  if (!env.account_name.empty()) s["user"] = env.account_name;
  if (!env.home_dir.empty()) {
    const std::string& home = env.home_dir;
    s["passfile"] = home + "/.pgpass";
    s["servicefile"] = home + "/.pg_service.conf";
    std::string root_cert = home + "/.postgresql/root.crt";
    if (Exists(root_cert)) s["sslrootcert"] = root_cert;
    std::string cert = home + "/.postgresql/postgresql.crt";
    std::string key = home + "/.postgresql/postgresql.key";
    if (Exists(cert) && Exists(key)) {
      s["sslcert"] = cert;
      s["sslkey"] = key;
    }
  }
  return s;
}

void OverlayEnvironment(const Environ& env, ConnectionSettings& s) {
  // An empty variable counts as unset, so PGPORT="" leaves the default port in place.
  static constexpr std::pair<std::string_view, std::string_view> kVariables[] = {
      {"PGHOST", "host"},
      {"PGPORT", "port"},
      {"PGDATABASE", "database"},
      {"PGUSER", "user"},
      {"PGPASSWORD", "password"},
      {"PGPASSFILE", "passfile"},
      {"PGAPPNAME", "application_name"},
      {"PGCONNECT_TIMEOUT", "connect_timeout"},
      {"PGSSLMODE", "sslmode"},
      {"PGSSLKEY", "sslkey"},
      {"PGSSLCERT", "sslcert"},
      {"PGSSLSNI", "sslsni"},
      {"PGSSLROOTCERT", "sslrootcert"},
      {"PGSSLPASSWORD", "sslpassword"},
      {"PGTARGETSESSIONATTRS", "target_session_attrs"},
      {"PGSERVICE", "service"},
      {"PGSERVICEFILE", "servicefile"},
  };
  for (const auto& [variable, key] : kVariables) {
    std::string value = env.getenv(variable);
    if (!value.empty()) s[std::string(key)] = std::move(value);
  }
}

// Keys of `from` replace those in `to`; keys found only in `to` stay.
void Overlay(const ConnectionSettings& from, ConnectionSettings& to) {
  for (const auto& [key, value] : from) to[key] = value;
}

}  // namespace

Environ Environ::FromProcess() {
  Environ env;
  env.getenv = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value == nullptr ? "" : value);
  };
  struct passwd pw;
  struct passwd* found = nullptr;
  // The buffer is of fixed size; if the entry does not fit, getpwuid_r fails and SetAccount falls
  // back to USER and HOME.
  std::string buf(16384, '\0');
  bool have_entry =
      ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
  env.SetAccount(have_entry, have_entry ? pw.pw_name : "", have_entry ? pw.pw_dir : "");
  env.socket_dirs = {"/var/run/postgresql", "/private/tmp", "/tmp"};
  return env;
}

void Environ::SetAccount(bool have_entry, std::string entry_name, std::string entry_home) {
  if (have_entry) {
    account_name = std::move(entry_name);
    home_dir = std::move(entry_home);
    return;
  }
  // Both variables must be non-empty, or neither name nor home is set.
  std::string user = getenv("USER");
  std::string home = getenv("HOME");
  bool known = !user.empty() && !home.empty();
  account_name = known ? std::move(user) : std::string();
  home_dir = known ? std::move(home) : std::string();
}

// The string is parsed first, so a malformed string fails before any file is read. The service
// name may come from the string or PGSERVICE, and the file path from the string, PGSERVICEFILE or
// the home-directory default.
ParseResult<ConnectionSettings> BuildSettings(std::string_view conn_string, const Environ& env) {
  POSTS_TRY_ASSIGN(ConnectionSettings from_string, ParseConnString(conn_string));
  ConnectionSettings settings = Defaults(env);
  OverlayEnvironment(env, settings);
  Overlay(from_string, settings);

  auto service = settings.find("service");
  if (service == settings.end()) return settings;
  auto fail = [](std::string reason) {
    return std::unexpected(ParseFailure{"failed to read service", std::move(reason)});
  };
  // operator[] gives an empty path when no home directory and no override set one.
  auto sections = ReadServiceFile(settings["servicefile"]);
  // The message can quote user-supplied text (path, service name), so it is passed through
  // HidePassword.
  if (!sections) return fail(HidePassword(sections.error().message()));
  auto section = sections->find(service->second);
  if (section == sections->end())
    return fail(HidePassword("unable to find service: " + service->second));

  // Built again rather than layered onto `settings` so service keys rank above the environment but
  // below the string: with PGPORT=5433, a service port of 6000 and no port in the string, the port
  // is 6000.
  ConnectionSettings rebuilt = Defaults(env);
  OverlayEnvironment(env, rebuilt);
  for (const auto& [key, value] : section->second) {
    rebuilt[SettingsKey(key)] = value;
  }
  Overlay(from_string, rebuilt);
  return rebuilt;
}

}  // namespace pg

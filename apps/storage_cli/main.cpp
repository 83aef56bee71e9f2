// drel_storage_cli: runs one storage operation against the storage settings, for debugging a
// store and for the troubleshooting notes. The secret comes from an environment variable, never
// from the command line (which other users can read).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "drel-platform/whole_file.h"
#include "drel-sync-ipc/settings.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/backend_factory.h"
#include "drel-sync/net/official/service_url.h"
#include "drel-utils/json.h"
#include "drel-utils/log.h"

namespace {

using drel::sync::StorageBackend;
using drel::sync::StorageError;
// Object names and error texts come from the server: written as the log writes them, they can
// neither drive the terminal nor forge a line.
using drel::utils::escape_log_text;

constexpr const char* kUsage =
    "usage: drel_storage_cli SETTINGS.json OP [ARG...]\n"
    "  SETTINGS.json  the sync settings as the core sends them (\"backend\", \"skip_cert_verify\")\n"
    "  secret         read from $DREL_STORAGE_SECRET (password, secret access key or token)\n"
    "  vendor service $DREL_SYNC_API when it is https or loopback http, else the built-in URL\n"
    "  OP             list PREFIX | get KEY [OUT_FILE] | put KEY IN_FILE | delete KEY | stat KEY |\n"
    "                 probe | dir-exists | create-dir | quota\n";

const char* kind_name(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Kind::NotFound: return "NotFound";
    case StorageError::Kind::Auth: return "Auth";
    case StorageError::Kind::Transient: return "Transient";
    case StorageError::Kind::Fatal: return "Fatal";
    case StorageError::Kind::Quota: return "Quota";
    case StorageError::Kind::Message: return "Message";
  }
  return "?";
}

int fail(const StorageError& e) {
  std::cerr << "error (" << kind_name(e.kind) << "): " << escape_log_text(drel::sync::log_text(e)) << "\n"
            << "user text: " << escape_log_text(drel::sync::user_text(e)) << "\n";
  return 1;
}

std::string modified_text(const std::optional<std::int64_t>& m) { return m ? std::to_string(*m) : "-"; }

int run(StorageBackend& backend, const std::string& op, const std::vector<std::string>& args) {
  auto need = [&](std::size_t n) {
    if (args.size() < n) {
      std::cerr << kUsage;
      std::exit(2);
    }
  };
  if (op == "list") {
    auto r = backend.list(args.empty() ? "" : args[0]);
    if (!r) return fail(r.error());
    for (const auto& e : *r)
      std::cout << e.size << "\t" << modified_text(e.modified) << "\t" << escape_log_text(e.key) << "\n";
    std::cerr << r->size() << " objects\n";
    return 0;
  }
  if (op == "get") {
    need(1);
    auto r = backend.get(args[0]);
    if (!r) return fail(r.error());
    if (!*r) {
      std::cerr << "absent\n";
      return 3;
    }
    if (args.size() > 1) {
      std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>((*r)->data()), static_cast<std::streamsize>((*r)->size()));
      out.close();
      if (!out) {
        std::cerr << "cannot write " << args[1] << "\n";
        return 1;
      }
    } else {
      std::cout.write(reinterpret_cast<const char*>((*r)->data()), static_cast<std::streamsize>((*r)->size()));
    }
    return 0;
  }
  if (op == "put") {
    need(2);
    // Read once into a buffer of the file's size; a folder fails here (EISDIR) rather than
    // reading as an empty object.
    auto bytes = drel::platform::read_whole_file(args[1]);
    if (!bytes || !*bytes) {
      std::cerr << "cannot read " << args[1] << ": "
                << (bytes ? drel::platform::SysError{ENOENT}.text() : bytes.error().text()) << "\n";
      return 2;
    }
    auto r = backend.put(args[0], **bytes);
    return r ? 0 : fail(r.error());
  }
  if (op == "delete") {
    need(1);
    auto r = backend.remove(args[0]);
    return r ? 0 : fail(r.error());
  }
  if (op == "stat") {
    need(1);
    auto r = backend.stat(args[0]);
    if (!r) return fail(r.error());
    if (!*r) {
      std::cerr << "absent\n";
      return 3;
    }
    std::cout << (*r)->size << "\t" << modified_text((*r)->modified) << "\t" << escape_log_text((*r)->key) << "\n";
    return 0;
  }
  if (op == "probe") {
    auto r = backend.probe();
    if (!r) return fail(r.error());
    std::cout << "probe ok\n";
    return 0;
  }
  if (op == "dir-exists") {
    auto r = backend.storage_dir_exists();
    if (!r) return fail(r.error());
    std::cout << (*r ? "exists" : "missing") << "\n";
    return 0;
  }
  if (op == "create-dir") {
    auto r = backend.create_storage_dir();
    return r ? 0 : fail(r.error());
  }
  if (op == "quota") {
    auto r = backend.quota();
    if (!r) return fail(r.error());
    if (!*r) {
      std::cout << "no quota reported\n";
      return 0;
    }
    std::cout << "used " << (*r)->used << " available "
              << ((*r)->available ? std::to_string(*(*r)->available) : std::string("-")) << "\n";
    return 0;
  }
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << kUsage;
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  std::stringstream text;
  text << file.rdbuf();
  auto value = drel::utils::json::parse_strict(text.str());
  if (!value) {
    std::cerr << "settings are not valid JSON\n";
    return 2;
  }
  auto settings = drel::ipc::read_sync_settings(*value);
  if (!settings) {
    std::cerr << "settings: " << escape_log_text(settings.error()) << "\n";
    return 2;
  }
  const char* secret = std::getenv("DREL_STORAGE_SECRET");
  // The vendor service's URL is found as the sync service finds it ($DREL_SYNC_API or the
  // built-in one); other backends ignore it.
  const std::string service_url =
      settings->backend && settings->backend->is_official() ? drel::sync::service_url_from_environment() : "";
  auto backend = drel::sync::make_backend(*settings, secret ? secret : "", service_url);
  if (!backend) {
    std::cerr << escape_log_text(backend.error()) << "\n";
    return 1;
  }
  return run(**backend, argv[2], std::vector<std::string>(argv + 3, argv + argc));
}

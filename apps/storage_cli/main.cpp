// drel_storage_cli: runs one storage operation against the storage settings, for debugging a
// store and for the troubleshooting notes. The secret comes from an environment variable, never
// from the command line (which other users can read).
#include <algorithm>
#include <array>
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
    case StorageError::Kind::Cancelled: return "Cancelled";
  }
  return "?";
}

int fail(const StorageError& e) {
  std::cerr << "error (" << kind_name(e.kind) << "): " << escape_log_text(drel::sync::log_text(e)) << "\n"
            << "user text: " << escape_log_text(drel::sync::user_text(e)) << "\n";
  return 1;
}

std::string modified_text(const std::optional<std::int64_t>& m) { return m ? std::to_string(*m) : "-"; }

using Args = std::vector<std::string>;

// A missing object is told apart from a failure by the exit status.
int report_absent() {
  std::cerr << "absent\n";
  return 3;
}

void print_entry(const drel::sync::ObjectEntry& entry) {
  std::cout << entry.size << "\t" << modified_text(entry.modified) << "\t" << escape_log_text(entry.key) << "\n";
}

int list_objects(StorageBackend& backend, const Args& args) {
  auto entries = backend.list(args.empty() ? "" : args[0]);
  if (!entries) return fail(entries.error());
  for (const auto& listed : *entries) print_entry(listed);
  std::cerr << entries->size() << " objects\n";
  return 0;
}

// The object goes to OUT_FILE when one is given, else to standard output.
int get_object(StorageBackend& backend, const Args& args) {
  auto object = backend.get(args[0]);
  if (!object) return fail(object.error());
  if (!*object) return report_absent();
  const auto* data = reinterpret_cast<const char*>((*object)->data());
  const auto size = static_cast<std::streamsize>((*object)->size());
  if (args.size() > 1) {
    std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
    out.write(data, size);
    out.close();
    if (!out) {
      std::cerr << "cannot write " << args[1] << "\n";
      return 1;
    }
  } else {
    std::cout.write(data, size);
  }
  return 0;
}

int put_object(StorageBackend& backend, const Args& args) {
  // Read once into a buffer of the file's size; a folder fails here (EISDIR) rather than
  // reading as an empty object.
  auto bytes = drel::platform::read_whole_file(args[1]);
  if (!bytes || !*bytes) {
    std::cerr << "cannot read " << args[1] << ": "
              << (bytes ? drel::platform::SysError{ENOENT}.text() : bytes.error().text()) << "\n";
    return 2;
  }
  auto put = backend.put(args[0], **bytes);
  return put ? 0 : fail(put.error());
}

int delete_object(StorageBackend& backend, const Args& args) {
  auto removed = backend.remove(args[0]);
  return removed ? 0 : fail(removed.error());
}

int stat_object(StorageBackend& backend, const Args& args) {
  auto entry = backend.stat(args[0]);
  if (!entry) return fail(entry.error());
  if (!*entry) return report_absent();
  print_entry(**entry);
  return 0;
}

int probe_store(StorageBackend& backend, const Args&) {
  auto probed = backend.probe();
  if (!probed) return fail(probed.error());
  std::cout << "probe ok\n";
  return 0;
}

int check_dir_exists(StorageBackend& backend, const Args&) {
  auto exists = backend.storage_dir_exists();
  if (!exists) return fail(exists.error());
  std::cout << (*exists ? "exists" : "missing") << "\n";
  return 0;
}

int create_dir(StorageBackend& backend, const Args&) {
  auto created = backend.create_storage_dir();
  return created ? 0 : fail(created.error());
}

int show_quota(StorageBackend& backend, const Args&) {
  auto quota = backend.quota();
  if (!quota) return fail(quota.error());
  if (!*quota) {
    std::cout << "no quota reported\n";
    return 0;
  }
  std::cout << "used " << (*quota)->used << " available "
            << ((*quota)->available ? std::to_string(*(*quota)->available) : std::string("-")) << "\n";
  return 0;
}

// One OP of the command line: its name, the ARGs it needs at least, and what it does.
struct Operation {
  std::string_view name;
  std::size_t min_args;
  int (*run)(StorageBackend&, const Args&);
};

constexpr std::array kOperations{
    Operation{"list", 0, list_objects},
    Operation{"get", 1, get_object},
    Operation{"put", 2, put_object},
    Operation{"delete", 1, delete_object},
    Operation{"stat", 1, stat_object},
    Operation{"probe", 0, probe_store},
    Operation{"dir-exists", 0, check_dir_exists},
    Operation{"create-dir", 0, create_dir},
    Operation{"quota", 0, show_quota},
};

// An unknown OP, or too few ARGs for it, shows the usage.
int run(StorageBackend& backend, const std::string& op, const Args& args) {
  const auto* operation = std::find_if(kOperations.begin(), kOperations.end(),
                                       [&](const Operation& candidate) { return candidate.name == op; });
  if (operation == kOperations.end() || args.size() < operation->min_args) {
    std::cerr << kUsage;
    return 2;
  }
  return operation->run(backend, args);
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

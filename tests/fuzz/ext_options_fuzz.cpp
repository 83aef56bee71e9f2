// An extension's option values: the options its "extension.toml" declares, and the values
// the core sends for them in a "config" (per extension) or "options" frame. Each declared
// option gets exactly one value of its own kind (a listed choice, a boolean, a number within
// its bounds or null), and the "options" frame carrying them to the extension reads back the
// same. Input: the manifest text, a NUL byte, the core's frame body.
#include "extension_host/manifest/manifest_toml.h"
#include "extension_host/manifest/options.h"
#include "extension_host/protocol/core_frame_decoder.h"
#include "extension_host/protocol/msg_codec.h"
#include "extension_host/utf8.h"
#include "fuzz_input.h"

namespace {

namespace ext = drel::ext_host;

void check_resolved(const std::vector<ext::OptionSpec>& specs, const ext::JsonMap& from_core) {
  const ext::JsonMap resolved = ext::resolve_option_values(specs, from_core);
  DREL_FUZZ_CHECK(resolved.size() == specs.size());
  for (const ext::OptionSpec& declared : specs) {
    auto it = resolved.find(declared.key);
    DREL_FUZZ_CHECK(it != resolved.end());
    const ext::JsonValue& value = it->second;
    if (std::holds_alternative<ext::option_kind::Bool>(declared.kind)) {
      DREL_FUZZ_CHECK(value.is_boolean());
    } else if (const auto* choice = std::get_if<ext::option_kind::Choice>(&declared.kind)) {
      DREL_FUZZ_CHECK(value.is_string());
      bool listed = false;
      for (const ext::Choice& c : choice->choices) listed = listed || c.value == value.get_ref<const std::string&>();
      DREL_FUZZ_CHECK(listed);
    } else {
      const auto& number = std::get<ext::option_kind::Number>(declared.kind);
      DREL_FUZZ_CHECK(value.is_null() || value.is_number());
      if (value.is_number()) {
        const double v = value.get<double>();
        DREL_FUZZ_CHECK(number.min <= v && v <= number.max);
      }
    }
  }
  const ext::FrameEnvelope sent{ext::Options{resolved}, 1, 0};
  auto read_back = ext::decode_msg_frame(ext::encode_msg_body(sent));
  DREL_FUZZ_CHECK(read_back && *read_back == sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = drel::fuzz::split_parts(drel::fuzz::as_text(data, size), 2);
  if (parts.size() != 2) return 0;
  std::string_view manifest_text = parts[0];
  // The host reads only manifests that are valid UTF-8, without the byte-order mark.
  if (!ext::is_valid_utf8(manifest_text)) return 0;
  if (manifest_text.starts_with("\xEF\xBB\xBF")) manifest_text.remove_prefix(3);
  auto manifest = ext::parse_manifest_toml(manifest_text);
  if (!manifest || !ext::validate_option_specs(manifest->option)) return 0;

  auto frame = ext::decode_core_frame(parts[1]);
  if (!frame) return 0;
  if (const auto* config = std::get_if<ext::Config>(&frame->msg)) {
    for (const ext::ExtensionGrant& grant : config->extensions) check_resolved(manifest->option, grant.options);
  } else if (const auto* options = std::get_if<ext::Options>(&frame->msg)) {
    check_resolved(manifest->option, options->values);
  }
  return 0;
}

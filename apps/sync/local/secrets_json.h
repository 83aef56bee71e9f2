#pragma once
// The JSON form of the secrets record, read and written without the generic JSON document:
// that copies every text it reads or writes through growing buffers it frees unwiped, so the
// sync key and the storage credential would linger in freed memory. The reader decodes each
// value once, into a text of its exact size; the writer's buffer is wiped when it goes.
#include <expected>
#include <string>
#include <string_view>

#include "drel-platform/secret_buffer.h"

namespace drel::sync_service {

struct Secrets;

// One compact object, present keys in the record's order, every value a string.
platform::SecretText write_secrets_json(const Secrets& secrets);

// Strict JSON (no byte-order mark, nothing after the value, nesting at most 128 deep, no
// repeated key in any object); keys in any order, null as absent, unknown keys ignored. Errors
// are those of the project's JSON reader and never quote the input.
std::expected<Secrets, std::string> read_secrets_json(std::string_view text);

}  // namespace drel::sync_service

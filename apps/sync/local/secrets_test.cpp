/*
 * Checks the secrets record from both ends: the exact JSON that reaches the store, and what comes
 * back from good, odd and damaged content. The tests run against an in-memory store whose blob,
 * failure texts, delete count and set-aside copies can be set or inspected directly. Parser cases
 * go straight to parse_secrets, while cases about the user texts pass through load_secrets and
 * save_secrets, which add the Chinese prefix.
 */
#include "sync/local/secrets.h"

#include <gtest/gtest.h>

#include "drel-platform/testing/memory_secret_store.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-utils/testing/expected.h"
#include "drel-utils/text.h"

namespace drel::sync_service {
namespace {

using platform::MemorySecretStore;
using platform::OldBlob;

std::string stored_text(const MemorySecretStore& store) {
  return store.stored ? std::string(utils::as_text(*store.stored)) : std::string("<none>");
}

TEST(SecretsRecord, WritesPresentKeysInOrderAndReadsThemBack) {
  MemorySecretStore store;
  Secrets full{"a2V5", "pw", "webdav\nhttps://h\nu", "webdav\nhttps://h\nu"};
  ASSERT_HAS_VALUE(save_secrets(full, store));
  // The raw literal holds a backslash and an "n" where the ids hold a real line break, so this
  // also pins the escaping inside the ids.
  EXPECT_EQ(
      stored_text(store),
      R"({"dek":"a2V5","password":"pw","backend_id":"webdav\nhttps://h\nu","dek_backend_id":"webdav\nhttps://h\nu"})");
  auto loaded = load_secrets(store);
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.secrets, full);

  // The second save carries the key alone; the other three members must vanish from the blob,
  // since a save replaces the record instead of merging into it.
  ASSERT_HAS_VALUE(save_secrets(Secrets{.dek = "a2V5"}, store));
  EXPECT_EQ(stored_text(store), R"({"dek":"a2V5"})");
}

TEST(SecretsRecord, WithoutKeyAndCredentialTheBlobIsDeleted) {
  // Each identity alone, then nothing at all: an identity does not keep the blob alive, only a key
  // or a credential does.
  for (Secrets only_ids : {Secrets{.backend_id = "s3\nx"}, Secrets{.dek_backend_id = "s3\nx"}, Secrets{}}) {
    MemorySecretStore store;
    // An older blob has to be there first, otherwise its absence afterwards would prove nothing
    // about the delete.
    store.stored = utils::to_bytes(R"({"dek":"old"})");
    ASSERT_HAS_VALUE(save_secrets(only_ids, store));
    EXPECT_FALSE(store.stored);
    EXPECT_EQ(store.deletes, 1);
    EXPECT_EQ(load_secrets(store).secrets, Secrets{});
  }
}

TEST(SecretsRecord, ReaderTakesAnyOrderNullsAndUnknownKeys) {
  // The null password must end up absent, not as an empty string, and the number under "extra"
  // must not trip the type check, which looks at the record's own keys only.
  auto parsed = parse_secrets(R"({"extra":1,"password":null,"dek_backend_id":"L","dek":"K"})");
  ASSERT_HAS_VALUE(parsed);
  EXPECT_EQ(*parsed, (Secrets{.dek = "K", .dek_backend_id = "L"}));
}

TEST(SecretsRecord, UnreadableContentGivesTheDamagedText) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The cases cover a repeated key, a wrong value type, a wrong outer type and a text cut off
  // inside a string. The last one carries a recognisable value for the check that messages do not
  // quote the content.
  for (const Case& c : std::vector<Case>{
           {R"({"dek":"a","dek":"b"})", "机密存储内容损坏: duplicate field `dek`"},
           {R"({"dek":5})", "机密存储内容损坏: invalid type: integer, expected a string"},
           {R"(["dek"])", "机密存储内容损坏: invalid type: sequence, expected struct Secrets"},
           {"{\"dek\":\"secret-value", "机密存储内容损坏: syntax error"},
       }) {
    MemorySecretStore store;
    store.stored = utils::to_bytes(c.content);
    auto loaded = load_secrets(store);
    ASSERT_TRUE(loaded.error) << c.content;
    // Only the beginning is compared, because a syntax error goes on with its position.
    EXPECT_EQ(loaded.error->substr(0, c.error.size()), c.error) << c.content;
    EXPECT_EQ(loaded.secrets, Secrets{});
    // The message never quotes the content.
    EXPECT_EQ(loaded.error->find("secret-value"), std::string::npos);
  }
}

TEST(SecretsRecord, ReaderIsStrictJson) {
  struct Case {
    std::string content;
    std::optional<Secrets> want;  // none: refused with `error`
    std::string error = {};
  };
  // With the object around them, 127 nested sequences reach the 128 levels allowed.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  for (const Case& c : std::vector<Case>{
           {R"( {"dek" : "K\u00e9\ud83d\ude00\n\/", "x":{"a":[1,-2.5e3,true,false,null,{}]}} )",
            Secrets{.dek = "K\u00e9\U0001F600\n/"}},
           {R"({"password":"中文"})", Secrets{.password = "中文"}},
           {R"({})", Secrets{}},
           {"{\"x\":" + deep + "}", Secrets{}},
           {"{\"x\":[" + deep + "]}", std::nullopt, "recursion limit exceeded"},
           {"\xEF\xBB\xBF{}", std::nullopt, "byte-order mark before the value"},
           {R"({"x":{"a":1,"a":2}})", std::nullopt, "duplicate field `a`"},
           {R"({"dek":"K"} x)", std::nullopt, "syntax error at line 1 column 12"},
           {"{\n\"dek\":\"a\u0001\"}", std::nullopt, "syntax error at line 2 column 8"},
           {R"({"dek":"\ud800"})", std::nullopt, "syntax error"},
           {R"({"dek":"\x"})", std::nullopt, "syntax error"},
           {"{\"dek\":\"\xC0\xAF\"}", std::nullopt, "syntax error"},
           {R"({"dek":01})", std::nullopt, "syntax error"},
           {R"({"dek":[1,]})", std::nullopt, "syntax error"},
           {R"({"dek":"K",})", std::nullopt, "syntax error"},
           {R"({"dek":1.5})", std::nullopt, "invalid type: floating point, expected a string"},
           {R"({"password":{},"dek":true})", std::nullopt, "invalid type: boolean, expected a string"},
           {R"("dek")", std::nullopt, "invalid type: string, expected struct Secrets"},
           {"", std::nullopt, "syntax error at line 1 column 0"},
       }) {
    auto parsed = parse_secrets(c.content);
    if (c.want) {
      ASSERT_TRUE(parsed) << c.content << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.want) << c.content;
    } else {
      ASSERT_FALSE(parsed) << c.content;
      // A prefix is enough, so cases that give no position accept whichever one the reader
      // reports.
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << c.content << ": " << parsed.error();
    }
  }
}

TEST(SecretsRecord, WriterEscapesWhatJsonNeeds) {
  MemorySecretStore store;
  // The explicit length counts bytes: seven single-byte characters, three for the Chinese one and
  // the lone 0xFF make 11.
  Secrets odd{.password = std::string("q\"b\\\x01\x7f\t中\xFF", 11)};
  ASSERT_TRUE(save_secrets(odd, store));
  EXPECT_EQ(stored_text(store), "{\"password\":\"q\\\"b\\\\\\u0001\x7f\\t中\xEF\xBF\xBD\"}");
  // A password that is not valid UTF-8 therefore does not survive the round trip unchanged.
  EXPECT_EQ(load_secrets(store).secrets.password, std::string("q\"b\\\x01\x7f\t中\xEF\xBF\xBD"));
}

TEST(SecretsRecord, StoreFailuresGiveTheirTexts) {
  MemorySecretStore store;
  store.load_error = "DPAPI 解密失败（换了用户或机器？）: 密文校验失败";
  auto loaded = load_secrets(store);
  EXPECT_EQ(loaded.error, "读取机密存储失败: DPAPI 解密失败（换了用户或机器？）: 密文校验失败");

  store.save_error = "Permission denied (os error 13)";
  EXPECT_EQ(save_secrets(Secrets{.password = "p"}, store).error(), "写机密存储失败: Permission denied (os error 13)");
  store.delete_error = "Permission denied (os error 13)";
  // The empty record takes the delete path: save_error is still set from the step before, yet the
  // text about clearing comes back.
  EXPECT_EQ(save_secrets(Secrets{}, store).error(), "清除机密存储失败: Permission denied (os error 13)");
}

TEST(SecretsRecord, SetAsideReachesTheStoreForSavesAndDeletes) {
  MemorySecretStore store;
  store.stored = utils::to_bytes("unreadable");
  ASSERT_HAS_VALUE(save_secrets(Secrets{.dek = "K"}, store, OldBlob::SetAside));
  // The delete has to set aside as well: the blob written one line earlier becomes the second
  // copy, after the unreadable original.
  ASSERT_HAS_VALUE(save_secrets(Secrets{}, store, OldBlob::SetAside));
  ASSERT_EQ(store.set_aside.size(), 2u);
  EXPECT_EQ(utils::as_text(store.set_aside[0]), "unreadable");
  EXPECT_EQ(utils::as_text(store.set_aside[1]), R"({"dek":"K"})");
}

// Bytes 0xF5-0xFF never begin a UTF-8 sequence: the reader refuses them and the writer never
// copies them, whatever follows.
TEST(SecretsRecord, LeadBytesF5ToFfAreNeverText) {
  // The samples differ in what follows the lead byte: too few continuation bytes, a complete
  // four-byte form, a complete five-byte form, and nothing at all.
  for (const std::string bad : {"\xF5\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80", "\xFF\xBF\xBF", "\xFE"}) {
    auto parsed = parse_secrets("{\"dek\":\"" + bad + "\"}");
    ASSERT_FALSE(parsed) << bad.size();
    EXPECT_TRUE(parsed.error().starts_with("syntax error")) << parsed.error();

    MemorySecretStore store;
    ASSERT_TRUE(save_secrets(Secrets{.password = "a" + bad}, store));
    const std::string replaced = stored_text(store);
    EXPECT_TRUE(utils::is_valid_utf8(replaced)) << replaced;
    // Looking for the lead byte is enough here, since the check above already requires the whole
    // text to be valid UTF-8.
    EXPECT_EQ(replaced.find(bad[0]), std::string::npos);
  }
}

}  // namespace
}  // namespace drel::sync_service

/*
 * Checks the record's JSON form, its defaults and refusals, and its way through an in-memory
 * store. The text tests call the converters directly; the store tests write and read sealed
 * records, or plant bytes with poke to reach a particular failure. Sealing uses kRecord, a subkey
 * derived from kKey, and another subkey of the same key serves as the wrong key.
 */
#include "drel-sync/devices/device_info.h"

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/testing/expected.h"

namespace drel::sync {
namespace {

using test::MemoryBackend;
using test::StorageOp;

const SecretKey kKey = SecretKey::from(utils::Bytes(32, 7)).value();
const SecretKey kRecord = derive_subkey(kKey, SubkeyPurpose::DeviceRecord);

// Every field differs from its default, so a member lost in either direction shows up in the round
// trip.
DeviceInfo sample() {
  return DeviceInfo{"书房", "windows", "0.136.0", {"files"}, 1'700'000'123, "pc", "家里", 1'700'000'000, 2};
}

TEST(DeviceInfo, WritesNineMembersCompactInTheirOrder) {
  // The two raw strings join into one text without a break; the comparison is byte for byte, so it
  // fixes member order and spacing.
  EXPECT_EQ(device_info_to_text(sample()),
            R"({"name":"书房","platform":"windows","app_version":"0.136.0","caps":["files"],"last_seen":1700000123,)"
            R"("group":"pc","group_name":"家里","group_name_at":1700000000,"level":2})");
  EXPECT_EQ(device_info_from_text(device_info_to_text(sample())), sample());
}

TEST(DeviceInfo, MissingOptionalMembersTakeTheirDefaults) {
  // The four optional members are left out, and the unknown "x" must be ignored.
  auto info =
      device_info_from_text(R"({"name":"n","platform":"android","app_version":"1","caps":[],"last_seen":5,"x":1})");
  ASSERT_HAS_VALUE(info);
  EXPECT_EQ(*info, (DeviceInfo{"n", "android", "1", {}, 5, "", "", 0, 1}));
  EXPECT_EQ(device_kind_of(*info), DeviceKind::Mobile);
  // The missing level became 1, which is below the current format level, while the sample's level
  // 2 is not.
  EXPECT_TRUE(is_outdated(*info));
  EXPECT_EQ(device_kind_of(sample()), DeviceKind::Desktop);
  EXPECT_FALSE(is_outdated(sample()));
}

TEST(DeviceInfo, RefusesMissingRequiredRepeatedAndMistypedMembers) {
  const std::string head = R"({"name":"n","platform":"p","app_version":"v",)";
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty error means that only the refusal is checked, not its wording. 4294967296 is one more
  // than a 32-bit level can hold, and the null group shows that null does not stand for a missing
  // member.
  for (const Case& c : std::vector<Case>{
           {head + R"("last_seen":1})", "missing field `caps`"},
           {head + R"("caps":["files"]})", "missing field `last_seen`"},
           {head + R"("caps":"files","last_seen":1})", "invalid type: string, expected a sequence"},
           {head + R"("caps":[],"last_seen":-1})", ""},
           {head + R"("caps":[],"last_seen":1,"level":4294967296})", ""},
           {head + R"("caps":[],"last_seen":1,"group":null})", ""},
           {head + R"("caps":[],"last_seen":1,"name":"again"})", ""},
           {"[]", "invalid type: sequence, expected struct DeviceInfo"},
       }) {
    auto info = device_info_from_text(c.text);
    ASSERT_FALSE(info.has_value()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(info.error(), c.error);
    }
  }
}

TEST(DeviceInfo, RoundTripsThroughTheStoreSealedAndBoundToItsDevice) {
  MemoryBackend backend;
  ASSERT_HAS_VALUE(write_device_info(backend, kRecord, "pc-1", sample()));
  // A copy of the sealed bytes, planted again below under another id.
  utils::Bytes sealed = *backend.peek(device_info_key("pc-1"));
  EXPECT_EQ(sealed[0], kFormatPlain);  // never deflated
  EXPECT_EQ(read_device_info(backend, kRecord, "pc-1"), sample());

  // Copied into another device's folder, the record no longer opens.
  backend.poke(device_info_key("pc-2"), sealed);
  EXPECT_EQ(read_device_info(backend, kRecord, "pc-2"), std::unexpected(SyncError::from(CryptoError::corrupt())));
  // Nor under another key.
  EXPECT_EQ(read_device_info(backend, derive_subkey(kKey, SubkeyPurpose::Files), "pc-1"),
            std::unexpected(SyncError::from(CryptoError::corrupt())));
}

TEST(DeviceInfo, ReadFailuresKeepTheirKinds) {
  MemoryBackend backend;
  // Nothing has been stored yet, so the read finds no object.
  EXPECT_EQ(read_device_info(backend, kRecord, "pc-1"), std::unexpected(SyncError::local("该设备没有设备信息")));

  std::string text = R"({"name":"n"})";
  // Sealed with the right key and id, so it opens and the failure can only come from parsing. The
  // name is there, which makes `platform` the first missing member.
  backend.poke(device_info_key("pc-1"), seal_object(kRecord, device_record_aad("pc-1"), utils::as_bytes(text), false));
  EXPECT_EQ(read_device_info(backend, kRecord, "pc-1"),
            std::unexpected(SyncError::from(CryptoError::format("设备信息: missing field `platform`"))));

  // The malformed record is still stored, but the failed request must be reported before its
  // content matters.
  backend.fail_next(StorageOp::Get, device_info_key("pc-1"), StorageError::transient("down"));
  EXPECT_EQ(read_device_info(backend, kRecord, "pc-1"),
            std::unexpected(SyncError::from(StorageError::transient("down"))));
}

TEST(DeviceInfo, WriteRefusesABadIdBeforeAnyRequest) {
  MemoryBackend backend;
  // Refused in turn for length, a capital letter, a leading hyphen and being empty.
  for (std::string id : {std::string(25, 'a'), std::string("Pc"), std::string("-pc"), std::string()}) {
    EXPECT_EQ(write_device_info(backend, kRecord, id, sample()),
              std::unexpected(SyncError::local("非法设备号: " + id)));
  }
  EXPECT_TRUE(backend.log().empty());
}

}  // namespace
}  // namespace drel::sync

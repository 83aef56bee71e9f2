// Configuration links: making and opening a sealed link beside one bare Argon2id run at
// the same cost (64 MiB, 3 passes, one lane), which is what both are expected to cost.
// The plain link's encode and decode are shown for scale.
#include <sodium.h>

#include <array>
#include <cstring>

#include <benchmark/benchmark.h>

#include "drel-sync/crypto/key_text.h"
#include "drel-sync/link/link_codec.h"
#include "drel-sync/link/link_seal.h"

namespace {

// Gives the seal, open and plain benchmarks the same input. The key is 32 bytes of 0x5a carried in
// its text form, so the payload is identical from run to run and their times can be compared.
drel::sync::LinkPayload bench_payload() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5a);
  drel::sync::LinkPayload p;
  p.backend.kind = drel::ipc::WebdavBackend{"https://dav.example.com/dav/DrelInput", "someone@example.com"};
  p.secret = "an application password";
  p.key = drel::sync::sync_key_to_text(drel::sync::SecretKey(bytes));
  return p;
}

// Shared by the bare Argon2id run and the sealed links, so a change of its length reaches both
// sides of the comparison.
constexpr const char* kPassphrase = "a passphrase of some length";

void BM_Argon2id_RawLibsodium(benchmark::State& state) {
  // A repeated call returns 1, which is no failure; only a negative result is.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
  std::array<unsigned char, 32> key{};
  for (auto _ : state) {
    // The memory limit is in bytes: 64 << 20 = 67,108,864, or 64 MiB. The 3 before it is the
    // number of passes. These must match the cost the sealed link uses, or this is no longer its
    // baseline. A nonzero result usually means that memory could not be had.
    if (crypto_pwhash(key.data(), key.size(), kPassphrase, std::strlen(kPassphrase), salt.data(), 3,
                      std::size_t{64} << 20, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash");
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2id_RawLibsodium)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Link_SealE1(benchmark::State& state) {
  const auto payload = bench_payload();
  for (auto _ : state) benchmark::DoNotOptimize(drel::sync::encode_link(payload, kPassphrase));
}
BENCHMARK(BM_Link_SealE1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Link_OpenE1(benchmark::State& state) {
  // Sealed once, ahead of the loop, so the timing covers only the opening.
  const std::string link = drel::sync::encode_link(bench_payload(), kPassphrase);
  for (auto _ : state) {
    auto decoded = drel::sync::decode_link(link, kPassphrase);
    if (!decoded) state.SkipWithError("decode");
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_Link_OpenE1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Link_PlainEncode(benchmark::State& state) {
  const auto payload = bench_payload();
  // std::nullopt in place of a passphrase selects the plain link.
  for (auto _ : state) benchmark::DoNotOptimize(drel::sync::encode_link(payload, std::nullopt));
}
BENCHMARK(BM_Link_PlainEncode)->Unit(benchmark::kMicrosecond);

void BM_Link_PlainDecode(benchmark::State& state) {
  const std::string link = drel::sync::encode_link(bench_payload(), std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(drel::sync::decode_link(link, std::nullopt));
}
BENCHMARK(BM_Link_PlainDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

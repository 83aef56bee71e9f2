// Content hashing and sealing throughput: the sync library's wrappers beside the raw
// library calls they stand on, at 4 KiB, 1 MiB and 64 MiB.
//   raw SHA-256:  OpenSSL EVP_Digest
//   raw AEAD:     libsodium crypto_aead_xchacha20poly1305_ietf_* (the reference), and
//                 libsodium HChaCha20 + OpenSSL ChaCha20-Poly1305 (what the wrapper uses)
// The wrappers return a fresh buffer per call, so each raw AEAD baseline is run twice:
// "Reuse" writes into one buffer allocated once, "Alloc" allocates its output per call
// as any caller that keeps the result must.
// Sealing here is with deflate off (manifests, records, lane data, incompressible blobs);
// the deflating seal is measured separately on text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "drel-platform/random.h"
#include "drel-sync/crypto/aead.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/seal.h"
#include "drel-utils/sha256.h"

namespace {

using drel::utils::Bytes;

Bytes noise(std::size_t n) {
  Bytes out(n);
  std::uint32_t s = 12345;
  for (auto& b : out) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return out;
}

Bytes text(std::size_t n) {
  static const char kLine[] = "你好\t世界\tnihao shijie\t1024\n";
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(kLine[i % (sizeof kLine - 1)] + (i / 4099) % 5);
  return out;
}

drel::sync::SecretKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5a);
  return drel::sync::SecretKey(bytes);
}

const std::string kAad = "drelinput-sync/v1|blob|abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz";

void sizes(benchmark::internal::Benchmark* b) { b->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond); }

void BM_Sha256_RawOpenSSL(benchmark::State& state) {
  Bytes data = noise(state.range(0));
  std::array<unsigned char, 32> out{};
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256_RawOpenSSL)->Apply(sizes);

void BM_ContentHash_Ours(benchmark::State& state) {
  Bytes data = noise(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(drel::utils::sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContentHash_Ours)->Apply(sizes);

void BM_Sha256_RawSodium(benchmark::State& state) {
  Bytes data = noise(state.range(0));
  std::array<unsigned char, 32> out{};
  for (auto _ : state) {
    crypto_hash_sha256(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256_RawSodium)->Apply(sizes);

template <bool kAlloc>
void BM_Seal_RawSodium(benchmark::State& state) {
  Bytes plain = noise(state.range(0));
  drel::sync::SecretKey key = bench_key();
  Bytes reused(1 + 24 + plain.size() + 16);
  for (auto _ : state) {
    Bytes fresh(kAlloc ? reused.size() : 0);
    Bytes& out = kAlloc ? fresh : reused;
    out[0] = 1;
    randombytes_buf(out.data() + 1, 24);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &len, plain.data(), plain.size(),
                                               reinterpret_cast<const unsigned char*>(kAad.data()), kAad.size(),
                                               nullptr, out.data() + 1, key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal_RawSodium<false>)->Name("BM_Seal_RawSodium_Reuse")->Apply(sizes);
BENCHMARK(BM_Seal_RawSodium<true>)->Name("BM_Seal_RawSodium_Alloc")->Apply(sizes);

// HChaCha20 subkey and ChaCha20-Poly1305 through EVP, written out inline.
template <bool kAlloc>
void BM_Seal_RawOpenSSL(benchmark::State& state) {
  Bytes plain = noise(state.range(0));
  drel::sync::SecretKey key = bench_key();
  Bytes reused(1 + 24 + plain.size() + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    Bytes fresh(kAlloc ? reused.size() : 0);
    Bytes& out = kAlloc ? fresh : reused;
    out[0] = 1;
    randombytes_buf(out.data() + 1, 24);
    std::array<unsigned char, 32> subkey{};
    std::array<unsigned char, 12> nonce{};
    crypto_core_hchacha20(subkey.data(), out.data() + 1, key.data(), nullptr);
    std::memcpy(nonce.data() + 4, out.data() + 17, 8);
    int outl = 0;
    EVP_CipherInit_ex2(ctx, cipher, subkey.data(), nonce.data(), 1, nullptr);
    EVP_CipherUpdate(ctx, nullptr, &outl, reinterpret_cast<const unsigned char*>(kAad.data()), static_cast<int>(kAad.size()));
    EVP_CipherUpdate(ctx, out.data() + 25, &outl, plain.data(), static_cast<int>(plain.size()));
    EVP_CipherFinal_ex(ctx, out.data() + 25 + plain.size(), &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 25 + plain.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal_RawOpenSSL<false>)->Name("BM_Seal_RawOpenSSL_Reuse")->Apply(sizes);
BENCHMARK(BM_Seal_RawOpenSSL<true>)->Name("BM_Seal_RawOpenSSL_Alloc")->Apply(sizes);

void BM_Seal_Ours(benchmark::State& state) {
  Bytes plain = noise(state.range(0));
  drel::sync::SecretKey key = bench_key();
  for (auto _ : state) benchmark::DoNotOptimize(drel::sync::seal_object(key, kAad, plain, false));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal_Ours)->Apply(sizes);

template <bool kAlloc>
void BM_Open_RawSodium(benchmark::State& state) {
  Bytes plain = noise(state.range(0));
  drel::sync::SecretKey key = bench_key();
  Bytes sealed = drel::sync::seal_object(key, kAad, plain, false);
  Bytes reused(plain.size());
  for (auto _ : state) {
    Bytes fresh(kAlloc ? reused.size() : 0);
    Bytes& out = kAlloc ? fresh : reused;
    unsigned long long len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data() + 25, sealed.size() - 25,
                                                        reinterpret_cast<const unsigned char*>(kAad.data()), kAad.size(),
                                                        sealed.data() + 1, key.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open_RawSodium<false>)->Name("BM_Open_RawSodium_Reuse")->Apply(sizes);
BENCHMARK(BM_Open_RawSodium<true>)->Name("BM_Open_RawSodium_Alloc")->Apply(sizes);

template <bool kAlloc>
void BM_Open_RawOpenSSL(benchmark::State& state) {
  Bytes plain = noise(state.range(0));
  drel::sync::SecretKey key = bench_key();
  Bytes sealed = drel::sync::seal_object(key, kAad, plain, false);
  Bytes reused(plain.size());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    Bytes fresh(kAlloc ? reused.size() : 0);
    Bytes& out = kAlloc ? fresh : reused;
    std::array<unsigned char, 32> subkey{};
    std::array<unsigned char, 12> nonce{};
    crypto_core_hchacha20(subkey.data(), sealed.data() + 1, key.data(), nullptr);
    std::memcpy(nonce.data() + 4, sealed.data() + 17, 8);
    int outl = 0;
    EVP_CipherInit_ex2(ctx, cipher, subkey.data(), nonce.data(), 0, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + sealed.size() - 16);
    EVP_CipherUpdate(ctx, nullptr, &outl, reinterpret_cast<const unsigned char*>(kAad.data()), static_cast<int>(kAad.size()));
    EVP_CipherUpdate(ctx, out.data(), &outl, sealed.data() + 25, static_cast<int>(plain.size()));
    benchmark::DoNotOptimize(EVP_CipherFinal_ex(ctx, out.data() + plain.size(), &outl));
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open_RawOpenSSL<false>)->Name("BM_Open_RawOpenSSL_Reuse")->Apply(sizes);
BENCHMARK(BM_Open_RawOpenSSL<true>)->Name("BM_Open_RawOpenSSL_Alloc")->Apply(sizes);

void BM_Open_Ours(benchmark::State& state) {
  Bytes plain = noise(state.range(0));
  drel::sync::SecretKey key = bench_key();
  Bytes sealed = drel::sync::seal_object(key, kAad, plain, false);
  for (auto _ : state) benchmark::DoNotOptimize(drel::sync::open_object(key, kAad, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open_Ours)->Apply(sizes);

// Deflate on: the seal tries raw deflate first, the open inflates (informative only).
void BM_SealDeflated_Ours(benchmark::State& state) {
  Bytes plain = text(state.range(0));
  drel::sync::SecretKey key = bench_key();
  for (auto _ : state) benchmark::DoNotOptimize(drel::sync::seal_object(key, kAad, plain, true));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealDeflated_Ours)->Apply(sizes);

void BM_OpenDeflated_Ours(benchmark::State& state) {
  Bytes plain = text(state.range(0));
  drel::sync::SecretKey key = bench_key();
  Bytes sealed = drel::sync::seal_object(key, kAad, plain, true);
  for (auto _ : state) benchmark::DoNotOptimize(drel::sync::open_object(key, kAad, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenDeflated_Ours)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

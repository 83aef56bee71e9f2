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
// Last, seal and open at 4 KiB are timed beside the raw AEAD in alternating rounds and
// their ratios printed: the seal's ratio to the faster raw AEAD is the figure it is judged by.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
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
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(kLine[i % (sizeof kLine - 1)] + (i / 4099) % 5);
  return out;
}

drel::sync::SecretKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5a);
  return drel::sync::SecretKey(bytes);
}

const std::string kAad = "drelinput-sync/v1|blob|abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz";

// The raw AEAD, as a caller writing it out inline would: a fresh nonce, drawn from the same
// source as the seal's (the system source with its per-thread pool, so neither side pays a
// system call per nonce that the other does not), then libsodium's XChaCha20-Poly1305, or
// HChaCha20 and OpenSSL's ChaCha20-Poly1305 on one context made once.
void fresh_nonce(std::uint8_t* out) { drel::platform::system_random().fill({out, 24}); }

void raw_sodium_seal(const drel::sync::SecretKey& key, const Bytes& plain, Bytes& out) {
  out[0] = 1;
  fresh_nonce(out.data() + 1);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &len, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(kAad.data()), kAad.size(), nullptr,
                                             out.data() + 1, key.data());
}

int raw_sodium_open(const drel::sync::SecretKey& key, const Bytes& sealed, Bytes& out) {
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data() + 25, sealed.size() - 25,
                                                    reinterpret_cast<const unsigned char*>(kAad.data()), kAad.size(),
                                                    sealed.data() + 1, key.data());
}

class RawOpenSsl {
 public:
  RawOpenSsl() : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {}
  ~RawOpenSsl() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  RawOpenSsl(const RawOpenSsl&) = delete;
  RawOpenSsl& operator=(const RawOpenSsl&) = delete;

  void seal(const drel::sync::SecretKey& key, const Bytes& plain, Bytes& out) {
    out[0] = 1;
    fresh_nonce(out.data() + 1);
    start(key, out.data() + 1, 1);
    int outl = 0;
    EVP_CipherUpdate(ctx_, out.data() + 25, &outl, plain.data(), static_cast<int>(plain.size()));
    EVP_CipherFinal_ex(ctx_, out.data() + 25 + plain.size(), &outl);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 25 + plain.size());
  }

  int open(const drel::sync::SecretKey& key, const Bytes& sealed, Bytes& out) {
    start(key, sealed.data() + 1, 0);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + sealed.size() - 16));
    int outl = 0;
    EVP_CipherUpdate(ctx_, out.data(), &outl, sealed.data() + 25, static_cast<int>(out.size()));
    return EVP_CipherFinal_ex(ctx_, out.data() + out.size(), &outl);
  }

 private:
  void start(const drel::sync::SecretKey& key, const std::uint8_t* xnonce, int encrypt) {
    std::array<unsigned char, 32> subkey{};
    std::array<unsigned char, 12> nonce{};
    crypto_core_hchacha20(subkey.data(), xnonce, key.data(), nullptr);
    std::memcpy(nonce.data() + 4, xnonce + 16, 8);
    EVP_CipherInit_ex2(ctx_, cipher_, subkey.data(), nonce.data(), encrypt, nullptr);
    int outl = 0;
    EVP_CipherUpdate(ctx_, nullptr, &outl, reinterpret_cast<const unsigned char*>(kAad.data()),
                     static_cast<int>(kAad.size()));
  }

  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
};

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
}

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
    raw_sodium_seal(key, plain, out);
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
  RawOpenSsl raw;
  for (auto _ : state) {
    Bytes fresh(kAlloc ? reused.size() : 0);
    Bytes& out = kAlloc ? fresh : reused;
    raw.seal(key, plain, out);
    benchmark::DoNotOptimize(out.data());
  }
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
    benchmark::DoNotOptimize(raw_sodium_open(key, sealed, out));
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
  RawOpenSsl raw;
  for (auto _ : state) {
    Bytes fresh(kAlloc ? reused.size() : 0);
    Bytes& out = kAlloc ? fresh : reused;
    benchmark::DoNotOptimize(raw.open(key, sealed, out));
  }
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

// ---- the figure the seal is judged by ----------------------------------------------------
// Seal and open at 4 KiB beside the raw AEAD, each allocating its output as a caller that
// keeps the result must. The sides are timed in alternating rounds, so a change in the
// machine's load falls on all alike; the ratio is of the medians (above 1: ours is faster).

// The thread's own processor time, kernel time included (a nonce pool's refill), so that
// time spent waiting for a processor on a busy machine counts for neither side.
double thread_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

template <class F>
double ns_per_call(F&& call, int calls) {
  double start = thread_ns();
  for (int i = 0; i < calls; ++i) call();
  return (thread_ns() - start) / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Side {
  const char* name;
  std::function<void()> call;
  std::vector<double> ns;
};

// Prints each side's median time per call and its throughput over the first side's.
void compare(const char* what, std::vector<Side> sides) {
  constexpr int kRounds = 41;
  constexpr int kCalls = 2000;
  for (auto& side : sides) ns_per_call(side.call, kCalls);  // warm-up
  for (int round = 0; round < kRounds; ++round)
    for (auto& side : sides) side.ns.push_back(ns_per_call(side.call, kCalls));
  const double ours = median(sides.front().ns);
  std::printf("%s: %s %.0f ns", what, sides.front().name, ours);
  for (std::size_t i = 1; i < sides.size(); ++i)
    std::printf("  |  %s %.0f ns (ratio x%.2f)", sides[i].name, median(sides[i].ns), median(sides[i].ns) / ours);
  std::printf("\n");
}

void print_ratios() {
  constexpr std::size_t kSize = 4 << 10;
  Bytes plain = noise(kSize);
  drel::sync::SecretKey key = bench_key();
  RawOpenSsl raw;
  Bytes sealed = drel::sync::seal_object(key, kAad, plain, false);
  std::printf("\nseal and open at 4 KiB, ours beside the raw AEAD (median of alternating rounds; load %s)\n",
              drel::bench::load_average().c_str());
  compare("seal", {{"ours", [&] { benchmark::DoNotOptimize(drel::sync::seal_object(key, kAad, plain, false)); }, {}},
                   {"raw OpenSSL",
                    [&] {
                      Bytes out(sealed.size());
                      raw.seal(key, plain, out);
                      benchmark::DoNotOptimize(out.data());
                    },
                    {}},
                   {"raw libsodium",
                    [&] {
                      Bytes out(sealed.size());
                      raw_sodium_seal(key, plain, out);
                      benchmark::DoNotOptimize(out.data());
                    },
                    {}}});
  compare("open", {{"ours", [&] { benchmark::DoNotOptimize(drel::sync::open_object(key, kAad, sealed)); }, {}},
                   {"raw OpenSSL",
                    [&] {
                      Bytes out(plain.size());
                      benchmark::DoNotOptimize(raw.open(key, sealed, out));
                    },
                    {}},
                   {"raw libsodium",
                    [&] {
                      Bytes out(plain.size());
                      benchmark::DoNotOptimize(raw_sodium_open(key, sealed, out));
                    },
                    {}}});
  std::printf(
      "a ratio is the raw AEAD's time over ours: the seal is judged by its ratio to the faster raw AEAD "
      "(goal: at least x0.90)\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}

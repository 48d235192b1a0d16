// Speed of the crypto module beside the floor that each figure is judged by,
// measured in the same run:
//   derive_key        vs 200,000 SHA-256 block computations (also chained one after
//                     the other, and OpenSSL's PBKDF2)
//   seal / open       vs OpenSSL's ChaCha20-Poly1305 on the same 64 MiB
//   Base64 encode     vs EVP_EncodeBlock on 64 MiB
//   Base64 decode     vs EVP_DecodeBlock on the Base64 text of 64 MiB
// After the usual table, a summary prints each ratio beside its target, from the
// median over repetitions when --benchmark_repetitions is given (by real time
// and by CPU time: on a shared machine the CPU time is the steadier of the two).
//
// The floor for key derivation is the SHA-256 block function itself, which
// OpenSSL 3 offers only through its deprecated low-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"

namespace {

// 67,108,864 bytes: small enough for the int lengths that OpenSSL takes, and so is its Base64 text
// of 89,478,488 characters. The size is one more than a multiple of 3, so that text ends in two
// "=" signs.
constexpr std::size_t LARGE = std::size_t{64} << 20;

// Built on the first call and shared by the benchmarks afterwards. The callers ask for it before
// their timed loop, so filling it is not measured.
const std::vector<std::uint8_t>& large_input() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> v(LARGE);
    std::uint32_t x = 0x12345678;
    for (auto& b : v) {
      x = x * 1664525u + 1013904223u;
      // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
      // byte has a period of only 256 steps. The fixed seed gives the same bytes in every run.
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
  }();
  return bytes;
}

// The first call also builds large_input() if no benchmark has done so yet; both then stay in
// memory until the program ends.
const std::string& large_text() {
  static const std::string text = crypto::base64_encode(large_input());
  return text;
}

const std::array<std::uint8_t, 32> KEY = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                          12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                          23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// 24 bytes, as XChaCha20 takes. OpenSSL's ChaCha20-Poly1305 reads only the first 12 of them, so
// the two sides produce different ciphertexts and each open benchmark has to seal its own input.
const std::array<std::uint8_t, 24> NONCE = {9, 8, 7, 6, 5, 4, 3, 2,  1,  0,  1,  2,
                                            3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
const std::array<std::uint8_t, 16> SALT = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr const char* PASSWORD = "Xq3-vT9_kLm2Pz8aRb7cWd6e";

// --- key derivation --------------------------------------------------------

void BM_Sha256Blocks200k_Floor(benchmark::State& state) {
  unsigned char block[64] = {1, 2, 3};
  for (auto _ : state) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    for (int i = 0; i < 200000; ++i) {
      SHA256_Transform(&ctx, block);
    }
    // Makes the final state count as used, so the compiler cannot drop the loop that computed it.
    benchmark::DoNotOptimize(ctx.h);
  }
}

// The same number of blocks, each fed with the digest of the one before, as
// PBKDF2 must: the next block cannot start before the previous one ends.
void BM_Sha256Blocks200kChained(benchmark::State& state) {
  unsigned char block[64] = {};
  // The block is laid out as a 32-byte digest followed by SHA-256 padding: 0x80 ends the message,
  // and the last eight bytes hold its length in bits, big-endian. In HMAC a 64-byte key block
  // comes first, so the length is (64 + 32) * 8 = 768 = 0x0300, which puts 0x03 in byte 62 and 0
  // in byte 63.
  block[32] = 0x80;
  block[62] = 0x03;
  for (auto _ : state) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    const SHA256_CTX start = ctx;
    for (int i = 0; i < 200000; ++i) {
      // Each block starts again from the same saved state, as each HMAC hash restarts from the
      // state left by its key block. The dependence on the previous block then runs through the
      // message alone.
      std::memcpy(ctx.h, start.h, sizeof ctx.h);
      SHA256_Transform(&ctx, block);
      for (int k = 0; k < 8; ++k) {
        // The state words are in host order while a SHA-256 message is read big-endian, so on a
        // little-endian machine each word is swapped before it goes into bytes 0 to 31. The
        // padding from byte 32 on stays untouched.
        const std::uint32_t word = __builtin_bswap32(ctx.h[k]);
        std::memcpy(block + 4 * k, &word, 4);
      }
    }
    benchmark::DoNotOptimize(block);
  }
}

void BM_DeriveKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = crypto::derive_key(PASSWORD, SALT);
    benchmark::DoNotOptimize(key);
  }
}

void BM_OpenSslPbkdf2(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char key[32];
    // 24 is the length of PASSWORD and must change with it. A 32-byte key is a single SHA-256
    // output, so the 100,000 iterations run once, at two blocks each: the 200,000 blocks of the
    // floor.
    PKCS5_PBKDF2_HMAC(PASSWORD, 24, SALT.data(), 16, 100000, EVP_sha256(), 32, key);
    benchmark::DoNotOptimize(key);
  }
}

// --- AEAD ------------------------------------------------------------------

// OpenSSL's ChaCha20-Poly1305 alone: one call over the whole buffer, as its
// users would write it. `piece` > 0 feeds it in pieces of that size instead.
bool openssl_chacha(bool seal, const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                    std::uint8_t* tag, std::size_t piece) {
  // Every later step is guarded by `ok`, so after a failure the rest is skipped and control still
  // reaches the call that frees the context.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, KEY.data(), NONCE.data(),
                              seal ? 1 : 0) == 1;
  if (!seal) {
    // When opening, `tag` is an input and has to be set before the final call, which compares it
    // with the computed one. When sealing it is an output, and can be read only after the final
    // call.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1;
  }
  // With 64 MiB, a piece of 0 gives one update and a piece of 262,144 gives 256. The last piece is
  // cut to what remains.
  const std::size_t step = piece == 0 ? length : piece;
  for (std::size_t done = 0; ok && done < length; done += step) {
    int n = 0;
    const int count = static_cast<int>(std::min(step, length - done));
    // A stream cipher writes as many bytes as it reads, so the same offset serves input and output
    // and `n` need not be added up.
    ok = EVP_CipherUpdate(ctx, out + done, &n, in + done, count) == 1;
  }
  int n = 0;
  // Writes no bytes for this cipher, so passing the start of `out` does not overwrite the result.
  // When opening, this is the step that fails on a wrong tag.
  ok = ok && EVP_CipherFinal_ex(ctx, out, &n) == 1;
  if (seal) {
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void BM_OpenSslChaChaPolySeal64MiB_Floor(benchmark::State& state) {
  const auto& in = large_input();
  // The vector is zero-filled here, so its memory is already touched before timing starts.
  std::vector<std::uint8_t> out(LARGE);
  std::uint8_t tag[16];
  for (auto _ : state) {
    if (!openssl_chacha(true, in.data(), out.data(), LARGE, tag, state.range(0))) {
      state.SkipWithError("seal failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

void BM_Seal64MiB(benchmark::State& state) {
  const auto& in = large_input();
  // The tag goes into the same buffer as the ciphertext, hence the extra room; the OpenSSL floor
  // keeps its tag in a separate array.
  std::vector<std::uint8_t> out(LARGE + crypto::TAG_LENGTH);
  for (auto _ : state) {
    if (!crypto::xchacha20_poly1305_seal(KEY, NONCE, {}, in, out)) {
      state.SkipWithError("seal failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

void BM_OpenSslChaChaPolyOpen64MiB_Floor(benchmark::State& state) {
  std::vector<std::uint8_t> sealed(LARGE);
  std::uint8_t tag[16];
  // Sealing once before the loop supplies the ciphertext and tag, so only opening is timed. A
  // failure returns before any iteration runs.
  if (!openssl_chacha(true, large_input().data(), sealed.data(), LARGE, tag, 0)) {
    state.SkipWithError("seal failed");
    return;
  }
  std::vector<std::uint8_t> out(LARGE);
  for (auto _ : state) {
    if (!openssl_chacha(false, sealed.data(), out.data(), LARGE, tag, state.range(0))) {
      state.SkipWithError("open failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

void BM_Open64MiB(benchmark::State& state) {
  std::vector<std::uint8_t> sealed(LARGE + crypto::TAG_LENGTH);
  if (!crypto::xchacha20_poly1305_seal(KEY, NONCE, {}, large_input(), sealed)) {
    state.SkipWithError("seal failed");
    return;
  }
  std::vector<std::uint8_t> out(LARGE);
  for (auto _ : state) {
    if (!crypto::xchacha20_poly1305_open(KEY, NONCE, {}, sealed, out)) {
      state.SkipWithError("open failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

// --- Base64 ----------------------------------------------------------------

void BM_EvpEncodeBlock64MiB_Floor(benchmark::State& state) {
  const auto& in = large_input();
  // EVP_EncodeBlock ends its output with a NUL byte, which the encoded length does not count.
  std::vector<unsigned char> out(crypto::base64_encoded_length(LARGE) + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(LARGE)));
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

void BM_Base64Encode64MiB(benchmark::State& state) {
  const auto& in = large_input();
  std::vector<char> out(crypto::base64_encoded_length(LARGE));
  for (auto _ : state) {
    crypto::base64_encode_into(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

void BM_EvpDecodeBlock64MiB_Floor(benchmark::State& state) {
  const auto& text = large_text();
  std::vector<unsigned char> out(crypto::base64_decoded_capacity(text.size()));
  for (auto _ : state) {
    // EVP_DecodeBlock writes three bytes for every four characters and counts the padding as zero
    // bytes, so here it produces 67,108,866 bytes, two more than the original input.
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(),
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
  }
  // Counts decoded bytes, not characters of text, so that encode and decode rates are on the same
  // scale.
  state.SetBytesProcessed(state.iterations() * LARGE);
}

void BM_Base64Decode64MiB(benchmark::State& state) {
  const auto& text = large_text();
  std::vector<std::uint8_t> out(crypto::base64_decoded_capacity(text.size()));
  for (auto _ : state) {
    auto decoded = crypto::base64_decode_into(text, out);
    if (!decoded) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

// --- whole operations, for information -----------------------------------

void BM_EncryptContent64MiB(benchmark::State& state) {
  // A view of the shared input, so no second 64 MiB copy is made.
  const std::string_view content(reinterpret_cast<const char*>(large_input().data()), LARGE);
  for (auto _ : state) {
    auto payload = crypto::encrypt_content(content, PASSWORD);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

void BM_DecryptContent64MiB(benchmark::State& state) {
  // ASCII content, so that the UTF-8 check passes.
  const std::string content(LARGE, 'q');
  auto payload = crypto::encrypt_content(content, PASSWORD);
  if (!payload) {
    state.SkipWithError("encrypt failed");
    return;
  }
  // Refers into `payload`, which therefore has to outlive the loop.
  const auto& p = payload.value();
  for (auto _ : state) {
    auto opened = crypto::decrypt_content(p.encrypted_content, p.salt, p.nonce, PASSWORD);
    if (!opened) {
      state.SkipWithError("decrypt failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * LARGE);
}

// The names registered here are the keys that print_summary looks up; renaming a function means
// changing its string there as well.
BENCHMARK(BM_Sha256Blocks200k_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Blocks200kChained)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslPbkdf2)->Unit(benchmark::kMillisecond);
// Argument: the piece size fed to OpenSSL; 0 is one call over the whole buffer.
BENCHMARK(BM_OpenSslChaChaPolySeal64MiB_Floor)->Arg(0)->Arg(1 << 18)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seal64MiB)->Unit(benchmark::kMillisecond);
// Each argument becomes part of the name, giving the "/0" and "/262144" endings used in
// print_summary.
BENCHMARK(BM_OpenSslChaChaPolyOpen64MiB_Floor)->Arg(0)->Arg(1 << 18)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpEncodeBlock64MiB_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpDecodeBlock64MiB_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode64MiB)->Unit(benchmark::kMillisecond);
// These last two have no row in print_summary and show up only in the usual table.
BENCHMARK(BM_EncryptContent64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptContent64MiB)->Unit(benchmark::kMillisecond);

// Console output as usual, and the time per iteration of every run kept for the
// summary: the median aggregate when repetitions report one, else the median of
// the repetitions seen.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  // Prints through the base class first, then files each run under its name, with times converted
  // to seconds per iteration.
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const auto& run : reports) {
      if (run.error_occurred) {
        continue;
      }
      // Put together from function name and arguments because the full benchmark name of an
      // aggregate also ends in "_median"; this way repetitions and their median share one key.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) {
        name += "/" + run.run_name.args;
      }
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The adjusted times are in the run's display unit, so dividing by the multiplier returns
        // to seconds: 25 ms / 1000 = 0.025. Other aggregates, such as the mean, are passed over.
        medians_[name] = {run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const double n = static_cast<double>(run.iterations);
        // The accumulated times are seconds over all iterations: 1.0 s for 40 iterations is stored
        // as 0.025.
        repetitions_[name].push_back({run.real_accumulated_time / n, run.cpu_accumulated_time / n});
      }
    }
  }

  // Median seconds per iteration (real, CPU), or negative values when missing.
  std::pair<double, double> median(const std::string& name) const {
    // The reported median comes first; when only aggregates are reported, the single repetitions
    // never arrive here.
    if (auto it = medians_.find(name); it != medians_.end()) {
      return it->second;
    }
    auto it = repetitions_.find(name);
    if (it == repetitions_.end() || it->second.empty()) {
      return {-1, -1};
    }
    std::vector<double> real;
    std::vector<double> cpu;
    for (const auto& [r, c] : it->second) {
      real.push_back(r);
      cpu.push_back(c);
    }
    // The two medians are taken separately, so they may come from different repetitions.
    return {middle(real), middle(cpu)};
  }

 private:
  // Takes a copy so that sorting leaves the caller's values alone. Needs at least one value, which
  // median() ensures. Three values give the one at index 1; four give the mean of those at 1 and
  // 2.
  static double middle(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

  std::map<std::string, std::pair<double, double>> medians_;
  std::map<std::string, std::vector<std::pair<double, double>>> repetitions_;
};

// `ours` and `floor` are names as ReportRuns builds them, arguments included.
struct Comparison {
  const char* what;
  const char* ours;
  const char* floor;
  bool time_ratio;  // true: ours / floor in time, false: floor / ours (throughput)
  double target;    // upper bound for a time ratio, lower bound for throughput; 0: none
};

void print_summary(const SummaryReporter& reporter) {
  const Comparison comparisons[] = {
      {"derive_key time / 200,000 SHA-256 blocks", "BM_DeriveKey", "BM_Sha256Blocks200k_Floor",
       true, 1.2},
      {"  (blocks chained as PBKDF2 needs them)", "BM_DeriveKey", "BM_Sha256Blocks200kChained",
       true, 0},
      {"derive_key time / OpenSSL PKCS5_PBKDF2_HMAC", "BM_DeriveKey", "BM_OpenSslPbkdf2", true, 0},
      {"seal throughput / OpenSSL ChaCha20-Poly1305", "BM_Seal64MiB",
       "BM_OpenSslChaChaPolySeal64MiB_Floor/0", false, 0.9},
      {"  (OpenSSL fed in 256 KiB pieces)", "BM_Seal64MiB",
       "BM_OpenSslChaChaPolySeal64MiB_Floor/262144", false, 0},
      {"open throughput / OpenSSL ChaCha20-Poly1305", "BM_Open64MiB",
       "BM_OpenSslChaChaPolyOpen64MiB_Floor/0", false, 0.9},
      {"  (OpenSSL fed in 256 KiB pieces)", "BM_Open64MiB",
       "BM_OpenSslChaChaPolyOpen64MiB_Floor/262144", false, 0},
      {"Base64 encode throughput / EVP_EncodeBlock", "BM_Base64Encode64MiB",
       "BM_EvpEncodeBlock64MiB_Floor", false, 1.0},
      {"Base64 decode throughput / EVP_DecodeBlock", "BM_Base64Decode64MiB",
       "BM_EvpDecodeBlock64MiB_Floor", false, 1.0},
  };
  std::printf("\nSummary: ratios of median times per iteration, by real and by CPU time\n");
  std::printf("%-46s  %7s  %7s  %-14s  %s\n", "", "real", "CPU", "target", "ours vs floor (real)");
  for (const auto& c : comparisons) {
    const auto [ours_real, ours_cpu] = reporter.median(c.ours);
    const auto [floor_real, floor_cpu] = reporter.median(c.floor);
    // Catches the -1 of a benchmark that was filtered out or failed; its row then says so and the
    // other rows still print.
    if (ours_real <= 0 || floor_real <= 0) {
      std::printf("%-46s  not measured in this run\n", c.what);
      continue;
    }
    const auto ratio = [&](double ours, double floor) {
      // Both sides handle the same 64 MiB, so throughputs compare as inverted times: 40 ms against
      // a floor of 38 ms is 0.95, which meets a target of 0.9. For key derivation, 22 ms against
      // 20 ms is 1.1, within 1.2.
      return c.time_ratio ? ours / floor : floor / ours;
    };
    const auto met = [&](double r) { return c.time_ratio ? r <= c.target : r >= c.target; };
    const double real = ratio(ours_real, floor_real);
    const double cpu = ratio(ours_cpu, floor_cpu);
    // Stays empty for rows with target 0, which are printed without a verdict. "mixed" means that
    // real and CPU time disagree.
    char target[32] = "";
    if (c.target > 0) {
      std::snprintf(target, sizeof target, "%s %.2f %s", c.time_ratio ? "<=" : ">=", c.target,
                    met(real) && met(cpu) ? "met" : (met(real) || met(cpu) ? "mixed" : "NOT met"));
    }
    std::printf("%-46s  %7.3f  %7.3f  %-14s  %.2f ms vs %.2f ms\n", c.what, real, cpu, target,
                ours_real * 1e3, floor_real * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left is a mistyped or foreign
  // argument.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Colour is used only on a terminal, so redirected output holds no escape codes.
  SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                 : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which fills the reporter with the times read here.
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}

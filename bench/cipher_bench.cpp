// Seal and open one message per iteration: the programs' own gcm_encrypt and
// gcm_decrypt, side by side with a floor that shows what the hardware allows,
// and two steps between them that show where the difference goes.
//
//   seal_open     gcm_encrypt then gcm_decrypt, exactly as the programs run them
//   fetched_once  the same calls, with the cipher fetched once up front instead of
//                 implicitly behind EVP_aes_256_gcm() on every init
//   key_once      a new context per message, the cipher fetched once, and the key
//                 scheduled once per context (IV length set before the key)
//   floor         one context set up once with the key scheduled once; only the IV
//                 is initialised again for each message
//
// After the run a summary prints each row's median time per message and its
// ratio to the floor's median at the same size. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true for
// medians of interleaved repetitions; --benchmark_out=FILE keeps the JSON.
#include "client.h"
#include "client_texts.h"
#include "protocol.h"
#include "server.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

namespace {

// A tag's size, two between, the longest line the client seals (its label
// and line_size characters) and a whole receive of the server.
constexpr int longest_line = static_cast<int>(sizeof client_texts::sender_label - 1 + line_size);
constexpr int largest_size = static_cast<int>(receive_size);
constexpr int sizes[] = {tag_size, 64, 256, longest_line, largest_size};
constexpr char floor_name[] = "floor";

constexpr unsigned char key[key_size] = {0x60, 0x3D, 0xEB, 0x10, 0x15, 0xCA, 0x71, 0xBE, 0x2B, 0x73, 0xAE,
                                         0xF0, 0x85, 0x7D, 0x77, 0x81, 0x1F, 0x35, 0x2C, 0x07, 0x3B, 0x61,
                                         0x08, 0xD7, 0x2D, 0x98, 0x10, 0xA3, 0x09, 0x14, 0xDF, 0xF4};
constexpr unsigned char iv[iv_size] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                                       0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
constexpr char aad_text[] = "sealed-lines benchmark";
const auto* const aad = reinterpret_cast<const unsigned char*>(aad_text);
constexpr int aad_len = sizeof aad_text - 1;

using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using fetched_cipher = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;

// The buffers of one message: a plaintext of the size under test, and room
// for its ciphertext, tag and opened text.
struct message {
    explicit message(int size) : length(size) {
        for (int i = 0; i < largest_size; ++i) plaintext[i] = static_cast<unsigned char>('a' + i % 26);
    }
    int length;
    unsigned char plaintext[largest_size];
    unsigned char ciphertext[largest_size] = {};
    unsigned char tag[tag_size] = {};
    unsigned char opened[largest_size] = {};

    bool round_trip_holds() const { return std::memcmp(plaintext, opened, static_cast<std::size_t>(length)) == 0; }
};

// The part of one sealing or opening that follows the inits: associated
// data, the text, and the tag. Returns false when a step fails.
bool run_message(EVP_CIPHER_CTX* ctx, bool seal, message& m) {
    int n = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &n, aad, aad_len) != 1) return false;
    if (seal) {
        int written = 0;
        if (EVP_CipherUpdate(ctx, m.ciphertext, &written, m.plaintext, m.length) != 1) return false;
        if (EVP_CipherFinal_ex(ctx, m.ciphertext + written, &n) != 1) return false;
        return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tag_size, m.tag) == 1;
    }
    int written = 0;
    if (EVP_CipherUpdate(ctx, m.opened, &written, m.ciphertext, m.length) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tag_size, m.tag) != 1) return false;
    return EVP_CipherFinal_ex(ctx, m.opened + written, &n) == 1;
}

// One sealing or opening with a context of its own, as gcm_encrypt and
// gcm_decrypt make it, but with the cipher given: with key_twice the key is
// given before and after the IV length, as there; otherwise only after it.
bool run_with_new_context(const EVP_CIPHER* cipher, bool key_twice, bool seal, message& m) {
    const cipher_ctx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    const int enc = seal ? 1 : 0;
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_twice ? key : nullptr, key_twice ? iv : nullptr, enc) != 1) {
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) != 1) return false;
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, enc) != 1) return false;
    return run_message(ctx.get(), seal, m);
}

// Times one message per iteration through seal_and_open (true when both
// steps worked), then checks the last round trip and reports the bytes.
template <typename step>
void time_messages(benchmark::State& state, const message& m, step seal_and_open) {
    for (auto _ : state) {
        if (!seal_and_open()) {
            state.SkipWithError("sealing or opening failed");
            break;
        }
        benchmark::DoNotOptimize(m.opened);
        benchmark::ClobberMemory();
    }
    if (!m.round_trip_holds()) state.SkipWithError("opened text differs from the plaintext");
    state.SetBytesProcessed(state.iterations() * m.length);
}

void seal_open(benchmark::State& state) {
    message m{static_cast<int>(state.range(0))};
    time_messages(state, m, [&m] {
        const int sealed = gcm_encrypt(m.plaintext, m.length, aad, aad_len, key, iv, iv_size, m.ciphertext, m.tag);
        return sealed == m.length &&
               gcm_decrypt(m.ciphertext, sealed, aad, aad_len, m.tag, key, iv, iv_size, m.opened) == m.length;
    });
}

void new_context_rows(benchmark::State& state, bool key_twice) {
    message m{static_cast<int>(state.range(0))};
    const fetched_cipher cipher{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), &EVP_CIPHER_free};
    if (!cipher) {
        state.SkipWithError("AES-256-GCM cannot be fetched");
        return;
    }
    time_messages(state, m, [&m, &cipher, key_twice] {
        return run_with_new_context(cipher.get(), key_twice, true, m) &&
               run_with_new_context(cipher.get(), key_twice, false, m);
    });
}

void fetched_once(benchmark::State& state) {
    new_context_rows(state, true);
}
void key_once(benchmark::State& state) {
    new_context_rows(state, false);
}

// The floor: the context, the cipher, the IV length and the key are set up
// once; each message only initialises the IV again, in the direction it needs.
void floor_row(benchmark::State& state) {
    message m{static_cast<int>(state.range(0))};
    const cipher_ctx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nullptr, 1) != 1) {
        state.SkipWithError("context set-up failed");
        return;
    }
    time_messages(state, m, [&m, &ctx] {
        return EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, 1) == 1 && run_message(ctx.get(), true, m) &&
               EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, 0) == 1 && run_message(ctx.get(), false, m);
    });
    // The floor must produce what the programs produce.
    unsigned char ciphertext[largest_size] = {};
    unsigned char tag[tag_size] = {};
    gcm_encrypt(m.plaintext, m.length, aad, aad_len, key, iv, iv_size, ciphertext, tag);
    if (std::memcmp(ciphertext, m.ciphertext, static_cast<std::size_t>(m.length)) != 0 ||
        std::memcmp(tag, m.tag, sizeof tag) != 0) {
        state.SkipWithError("the floor's output differs from gcm_encrypt's");
    }
}

void register_rows() {
    const std::pair<const char*, void (*)(benchmark::State&)> rows[] = {
        {"seal_open", seal_open}, {"fetched_once", fetched_once}, {"key_once", key_once}, {floor_name, floor_row}};
    for (const auto& [name, function] : rows) {
        auto* row = benchmark::RegisterBenchmark(name, function);
        for (const int size : sizes) row->Arg(size);
        row->Unit(benchmark::kNanosecond);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The console report, followed by the summary of ratios to the floor.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that logs and pipes stay plain text.
    summary_reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) == 1 ? OO_ColorTabular : OO_Tabular) {}

    // With repetitions the console shows only their aggregates; each
    // repetition still counts in the summary (and goes to --benchmark_out).
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto& times = times_[run.run_name.function_name][std::stoi(run.run_name.args)];
            times.push_back(run.GetAdjustedRealTime());
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto floor_times = times_.find(floor_name);
        if (floor_times == times_.end()) return;
        std::printf(
            "\nTime per message (seal and open), median [min-max] of the repetitions, and ratio to the floor\n");
        std::printf("%6s  %-13s %10s  %-21s %7s\n", "bytes", "row", "median ns", "range ns", "ratio");
        for (const int size : sizes) {
            const auto floor_size = floor_times->second.find(size);
            if (floor_size == floor_times->second.end()) continue;
            const double floor_median = median(floor_size->second);
            for (const char* name : {"seal_open", "fetched_once", "key_once", floor_name}) {
                const auto row = times_.find(name);
                if (row == times_.end() || row->second.count(size) == 0) continue;
                const std::vector<double>& times = row->second.at(size);
                const auto [low, high] = std::minmax_element(times.begin(), times.end());
                const std::string range = std::to_string(std::lround(*low)) + "-" + std::to_string(std::lround(*high));
                std::printf("%6d  %-13s %10.0f  %-21s %6.2fx\n", size, name, median(times), range.c_str(),
                            median(times) / floor_median);
            }
        }
    }

private:
    std::map<std::string, std::map<int, std::vector<double>>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_rows();
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

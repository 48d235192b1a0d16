// Throughput of reading a 64 MiB NoteResponse body (copied, and in place as
// the program reads it) and of writing a CreateNoteRequest of the same size.
// No environment setting is needed or used. The fresh-copy baseline shows what
// merely placing 64 MiB in newly allocated memory costs on this machine: a
// reader that returns the content as its own string pays that at least once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "models/json.hpp"

namespace {

constexpr std::size_t CONTENT_SIZE = std::size_t{64} << 20;

std::string base64_text(std::size_t size) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, 'A');
  std::uint32_t state = 12345;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = ALPHABET[(state >> 16) % 64];
  }
  return text;
}

// A note body whose content is `content`, already written as JSON string
// characters.
std::string note_body(const std::string& content) {
  return R"({"id":"Zx8kQ2pLmN","encrypted_content":")" + content +
         R"(","salt":"c2FsdHNhbHRzYWx0c2FsdA==","nonce":"bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j",)"
         R"("content_type":"markdown","created_at":1700000000,"expires_at":1700604800,)"
         R"("view_count":0,"max_views":null,"image_token":"aW1hZ2U","image_token_expires":)"
         R"(1700003600,"deletable":true})";
}

void read_note(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto result = models::from_json<models::NoteResponse>(body);
    if (!std::holds_alternative<models::NoteResponse>(result)) {
      state.SkipWithError(std::get<models::ReadError>(result).description.c_str());
      break;
    }
    benchmark::DoNotOptimize(std::get<models::NoteResponse>(result).encrypted_content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadNoteResponse(benchmark::State& state) {
  read_note(state, note_body(base64_text(CONTENT_SIZE)));
}
BENCHMARK(BM_ReadNoteResponse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same content from a writer that escapes every "/" as "\/": the reader
// then has to resolve escapes instead of taking the text as it is.
void BM_ReadNoteResponseEscapedSolidus(benchmark::State& state) {
  std::string content;
  for (char c : base64_text(CONTENT_SIZE)) {
    if (c == '/') {
      content += '\\';
    }
    content += c;
  }
  read_note(state, note_body(content));
}
BENCHMARK(BM_ReadNoteResponseEscapedSolidus)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading in place, as get_note does: the body sits in its reading frame and
// encrypted_content stays in it. A body without escapes is left as it was,
// so the same frame serves every iteration.
std::vector<char> frame_of(const std::string& body) {
  std::vector<char> frame(models::READ_HEAD + body.size() + models::READ_TAIL);
  std::memcpy(frame.data() + models::READ_HEAD, body.data(), body.size());
  return frame;
}

void read_in_place(benchmark::State& state, const std::string& body, bool restore) {
  std::vector<char> frame = frame_of(body);
  for (auto _ : state) {
    if (restore) {
      // Resolving escapes in place rewrote the text: put the body back.
      state.PauseTiming();
      std::memcpy(frame.data() + models::READ_HEAD, body.data(), body.size());
      state.ResumeTiming();
    }
    auto result = models::from_json_in_place<models::NoteResponseInPlace>(frame);
    if (!std::holds_alternative<models::NoteResponseInPlace>(result)) {
      state.SkipWithError(std::get<models::ReadError>(result).description.c_str());
      break;
    }
    benchmark::DoNotOptimize(
        std::get<models::NoteResponseInPlace>(result).encrypted_content.chars.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadNoteResponseInPlace(benchmark::State& state) {
  read_in_place(state, note_body(base64_text(CONTENT_SIZE)), false);
}
BENCHMARK(BM_ReadNoteResponseInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadNoteResponseInPlaceEscapedSolidus(benchmark::State& state) {
  std::string content;
  for (char c : base64_text(CONTENT_SIZE)) {
    if (c == '/') {
      content += '\\';
    }
    content += c;
  }
  read_in_place(state, note_body(content), true);
}
BENCHMARK(BM_ReadNoteResponseInPlaceEscapedSolidus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshCopyBaseline(benchmark::State& state) {
  const std::string body = note_body(base64_text(CONTENT_SIZE));
  for (auto _ : state) {
    std::string copy(body);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FreshCopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteCreateNoteRequest(benchmark::State& state) {
  const models::CreateNoteRequest request{base64_text(CONTENT_SIZE),
                                          "c2FsdHNhbHRzYWx0c2FsdA==",
                                          "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j",
                                          models::ContentType::Markdown,
                                          7u,
                                          std::nullopt};
  std::size_t written = 0;
  for (auto _ : state) {
    const std::string body = models::to_json(request);
    written = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_WriteCreateNoteRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

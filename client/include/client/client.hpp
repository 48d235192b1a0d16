// ApiClient: the one component that talks to the notes service. One operation
// per endpoint; each sends one request (following redirects), waits for the
// whole reply and returns the decoded record or an ErrorChain that says what
// went wrong: "Failed to send request to server" (no reply), "Server error
// (404 Not Found): ..." (an error status), or the operation's "Failed to parse
// ... response" (a success reply that does not decode).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "client/progress.hpp"
#include "client/streamed_text.hpp"
#include "memory/buffer.hpp"
#include "models/records.hpp"
#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace client {

class HttpClient;

// A note as get_note hands it over: its encrypted_content is left in the
// reply's own buffer instead of being copied out of it (a large note's text
// is most of the reply).
struct FetchedNote {
  // The reply's body (in its reading frame); wiped when it is released.
  memory::Buffer reply;
  // The note read from it; its encrypted_content, its JSON escapes resolved,
  // is inside `reply`.
  models::NoteResponseInPlace note;
};

class ApiClient {
 public:
  // Keeps `server` without its trailing "/" characters and creates the HTTP
  // client. Never fails; if the HTTP client cannot be created, every
  // operation returns a fatal ErrorChain. `progress`, when given, is told how
  // the bodies of every request and reply go (see ProgressListener).
  explicit ApiClient(std::string_view server, std::unique_ptr<ProgressListener> progress = nullptr);
  ~ApiClient();
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;

  // POST base_url + "/api/v1/notes".
  asio::awaitable<Result<models::CreateNoteResponse>> create_note(
      models::CreateNoteRequest request);
  // The same, with the encrypted_content text produced slice by slice while
  // the body is sent (request.encrypted_content is not used): the body is
  // never held whole. The text must need no JSON escapes (Base64 text needs
  // none); the bytes sent are then those of the form above.
  asio::awaitable<Result<models::CreateNoteResponse>> create_note(models::CreateNoteRequest request,
                                                                  StreamedText encrypted_content);
  // GET base_url + "/api/v1/notes/" + note_id (the ID inserted as it is).
  asio::awaitable<Result<FetchedNote>> get_note(std::string note_id);
  // DELETE base_url + "/api/v1/notes/" + note_id with the token in the JSON
  // body; a 2xx reply's body is not read.
  asio::awaitable<Status> delete_note(std::string note_id, secret::Text deletion_token);
  // POST base_url + "/api/v1/reports".
  asio::awaitable<Result<models::AbuseReportResponse>> report_abuse(
      models::AbuseReportRequest request);
  // POST base_url + "/api/v1/contact".
  asio::awaitable<Result<models::ContactResponse>> contact(models::ContactRequest request);

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<ProgressListener> progress_;
};

}  // namespace client

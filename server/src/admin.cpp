/*
 * Carries out one operator command per call: it asks the store for data or a removal, turns the
 * result into text and writes that to standard output. Reports and messages become one JSON object
 * per line, built up member by member in a string that starts as "{"; the figures become plain
 * "name: number" lines. A listing is assembled completely before it is printed, so a failed read
 * prints nothing. Store failures come back with a line of context added, and a failed write is an
 * error as well.
 */
#include "admin.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "models/json.hpp"
#include "routes.hpp"

namespace server {
namespace {

// A JSON string whose C1 control characters (U+0080 to U+009F, which some
// terminals obey) are escaped too; the writer escapes the C0 ones.
void append_text(std::string& out, std::string_view text) {
  // The text is escaped into a string of its own first, so that the scan below sees just this text
  // and not what `out` already holds.
  std::string written;
  models::append_json_string(written, text);
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto byte = static_cast<unsigned char>(written[i]);
    // 0 stands in when there is no following byte; it lies outside 0x80 to 0x9F, so a final 0xC2
    // is copied as it is.
    const auto next = i + 1 < written.size() ? static_cast<unsigned char>(written[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\u00";
      out += HEX[next >> 4];
      out += HEX[next & 0xF];
      // Skips the second byte, which the escape already stands for.
      ++i;
    } else {
      out += written[i];
    }
  }
}

void append_member(std::string& out, std::string_view key, std::string_view text) {
  // A size of 1 means that `out` holds just the opening brace, so the first member gets no comma.
  // This works only if `out` starts with this object's "{" and nothing stands before it.
  out += out.size() > 1 ? "," : "";
  append_text(out, key);
  out += ':';
  append_text(out, text);
}

void append_optional_member(std::string& out, std::string_view key,
                            const std::optional<std::string>& text) {
  if (text) {
    append_member(out, key, *text);
    return;
  }
  out += out.size() > 1 ? "," : "";
  append_text(out, key);
  out += ":null";
}

// The comma is unconditional, so another member has to be in the object already. The time is
// written as a bare number.
void append_time(std::string& out, std::int64_t created_at) {
  out += ",\"created_at\":" + std::to_string(created_at);
}

Status print(const std::string& text) {
  // fwrite may merely fill the stream's buffer, so a full disk or closed pipe can show up first in
  // fflush; both are checked. An empty text passes, as 0 of 0 bytes are written.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return ErrorChain("Failed to write to standard output");
  }
  return {};
}

}  // namespace

std::string report_line(const store::Report& report) {
  std::string line = "{";
  append_member(line, "id", report.id);
  // The array is written by hand because append_member handles text values only. Its comma is
  // fixed since the id member always precedes it.
  line += ",\"note_ids\":[";
  for (std::size_t i = 0; i < report.note_ids.size(); ++i) {
    line += i > 0 ? "," : "";
    append_text(line, report.note_ids[i]);
  }
  line += ']';
  append_member(line, "reason", report.reason);
  append_optional_member(line, "description", report.description);
  append_optional_member(line, "reporter_email", report.reporter_email);
  append_time(line, report.created_at);
  line += "}\n";
  return line;
}

std::string message_line(const store::Message& message) {
  std::string line = "{";
  append_member(line, "name", message.name);
  append_member(line, "email", message.email);
  append_member(line, "subject", message.subject);
  append_member(line, "message", message.message);
  append_time(line, message.created_at);
  line += "}\n";
  return line;
}

std::string stats_text(const store::Stats& stats) {
  return "notes: " + std::to_string(stats.notes) + "\n" +
         "tombstones: " + std::to_string(stats.tombstones) + "\n" +
         "reports: " + std::to_string(stats.reports) + "\n" +
         "messages: " + std::to_string(stats.messages) + "\n";
}

Status run_admin(const Settings& settings, store::Store& store) {
  switch (settings.admin) {
    case AdminCommand::reports: {
      Result<std::vector<store::Report>> reports = store.reports();
      if (!reports) {
        return std::move(reports).error().context("Failed to read the reports");
      }
      std::string text;
      for (const store::Report& report : reports.value()) {
        text += report_line(report);
      }
      // A store without reports gives an empty text, hence no output and success.
      return print(text);
    }
    case AdminCommand::messages: {
      Result<std::vector<store::Message>> messages = store.messages();
      if (!messages) {
        return std::move(messages).error().context("Failed to read the messages");
      }
      std::string text;
      for (const store::Message& message : messages.value()) {
        text += message_line(message);
      }
      return print(text);
    }
    case AdminCommand::remove: {
      Result<bool> removed = store.remove_note(settings.remove_id);
      if (!removed) {
        return std::move(removed).error().context("Failed to remove the note");
      }
      // A well-formed request for an unknown ID is not a store failure, but the command still ends
      // in an error so that the operator notices that nothing was removed.
      if (!removed.value()) {
        return ErrorChain("No note has that ID");
      }
      return print("The note has been removed.\n");
    }
    case AdminCommand::stats: {
      // The store is handed the current time in Unix seconds along with the request for its
      // figures.
      Result<store::Stats> stats = store.stats(SystemClock().unix_seconds());
      if (!stats) {
        return std::move(stats).error().context("Failed to read the store's figures");
      }
      return print(stats_text(stats.value()));
    }
    case AdminCommand::none:
      break;
  }
  return {};
}

}  // namespace server

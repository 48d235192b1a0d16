// The clipboard: finding the one this session has, putting a secret text on
// it, and clearing it again after a while.
//
// The desktop's clipboard belongs to its own programs: on Wayland wl-copy and
// wl-paste, on X11 xclip or xsel (and pbcopy and pbpaste where the portable
// build runs on a system that has them). The text reaches them on a pipe,
// never in their arguments or environment, and each of them has a time limit.
// Without a desktop, a terminal takes the text itself through the OSC 52
// escape sequence (over SSH and inside tmux as well), written to the
// controlling terminal.
//
// The clearing is done by a detached process, the program itself started
// with CLEARER_ARGUMENT: it holds the copied text's length and SHA-256 digest,
// never the text, and no descriptor of the command's but the terminal when
// the terminal is the clipboard (its other standard streams are the null
// device), so that a command whose output is read through a pipe ends at
// once. It runs in the root directory and in a session of its own. When the
// time is up it reads the clipboard back and clears it only if it still
// holds the text; the terminal's clipboard cannot be read back, so that one
// is cleared whatever it holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "process.hpp"
#include "support/error_chain.hpp"

namespace clipboard {

enum class Kind { wayland, x11, pasteboard, terminal };

struct Clipboard {
  Kind kind;
  // The program that copies to it ("wl-copy", "xclip", "xsel", "pbcopy");
  // empty for the terminal.
  std::string program;
};

// The first clipboard of: Wayland (WAYLAND_DISPLAY, with wl-copy and wl-paste
// on PATH), X11 (DISPLAY, with xclip or else xsel), the pasteboard programs
// (portable build only), the controlling terminal. A failure says what would
// have given one.
Result<Clipboard> find();

// How the notices name it: "the X11 clipboard (xclip)".
std::string describe(const Clipboard& clipboard);

// A command's --copy: the clipboard, found and checked, and the process that
// clears it later, started, before the command's request, so that a
// clipboard that cannot be used costs no request (nor a view of a note).
class Handover {
 public:
  // `clear_after`: the seconds until the clearing; 0 for none. The check
  // asks the clipboard program for the types that the clipboard's content is
  // offered as, not for the content (an empty clipboard answers too); inside
  // tmux ($TMUX), it asks tmux whether it passes the terminal's clipboard
  // sequence on (set-clipboard on).
  static Result<Handover> prepare(std::uint32_t clear_after);

  // Whether the clipboard takes a text of `length` bytes: the terminal's
  // takes at most 74994 (an OSC 52 sequence of 100000 bytes), the others any.
  // For a check before the request; put checks again.
  Status check_length(std::size_t length) const;

  // Puts `text` on the clipboard and hands its digest to the clearing
  // process. Where it went, for a notice that begins "copied to ": "the X11
  // clipboard (xclip), which will be cleared in 45 seconds unless something
  // else has been copied by then". A text that the clipboard cannot take
  // whole (too long for the terminal's, a NUL byte for xsel) is refused
  // before anything is copied. When the command leads its terminal's
  // session, a warning before the copy says that the terminal's clipboard
  // may not be cleared.
  Result<std::string> put(std::string_view text);

 private:
  Handover(Clipboard clipboard, std::uint32_t clear_after, process::Descriptor terminal,
           process::Descriptor clearing)
      : clipboard_(std::move(clipboard)),
        clear_after_(clear_after),
        terminal_(std::move(terminal)),
        clearing_(std::move(clearing)) {}

  Clipboard clipboard_;
  std::uint32_t clear_after_;
  // The terminal, when it is the clipboard: the one the clearing process got.
  process::Descriptor terminal_;
  // The clearing process's standard input, to which `put` writes the digest.
  // A process that gets none (the command failed before it copied) ends
  // without touching the clipboard when this closes.
  process::Descriptor clearing_;
};

// A command's handover when its --copy (`copy`) asks for one, none otherwise.
Result<std::optional<Handover>> prepare_if_asked(bool copy, std::uint32_t clear_after);

// The clearing process's own work, which main runs when the program was
// started with CLEARER_ARGUMENT; returns its exit status.
inline constexpr std::string_view CLEARER_ARGUMENT = "--internal-clear-clipboard";
int run_clearer();

}  // namespace clipboard

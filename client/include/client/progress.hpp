// How far the bodies of a request and its reply have come, for a program that
// wants to show it. The client itself shows nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace client {

enum class Direction { Sending, Receiving };

// One body on its way: the request's (Sending) or the reply's (Receiving).
struct TransferProgress {
  Direction direction = Direction::Sending;
  // Bytes of the body sent or received so far.
  std::uint64_t done = 0;
  // The body's length when it is known: always for a request body, the
  // Content-Length for a reply body.
  std::optional<std::uint64_t> total;
};

// Told how each exchange goes, on the thread that runs the transfer, one call
// at a time. The calls must not throw.
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;

  // A body is on its way: called whenever bytes have moved and about once a
  // second while none do. The request body is reported until its last byte
  // has been sent, the reply body from the end of the reply's header block
  // on; a listener sees the direction change when the reply starts.
  virtual void progress(const TransferProgress& now) = 0;

  // One exchange (one hop of a redirect chain) is over: its reply is in, it
  // failed, or a redirect follows. Called after every exchange, including one
  // that reported no progress.
  virtual void ended() = 0;
};

}  // namespace client

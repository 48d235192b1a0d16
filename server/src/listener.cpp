/*
 * Runs the HTTP or HTTPS service from opening the port to an orderly stop. One strand accepts
 * connections, handles signals and times the sweeps; each accepted connection is a coroutine on a
 * strand of its own that reads a request, has it answered on a separate thread pool where the
 * store may block, and writes the reply. The stop flag, the connection counters and the
 * mutex-guarded connection table are what these strands share. On a stop signal the acceptor
 * closes, idle connections are cancelled and busy ones finish their current reply, after which the
 * I/O threads run out of work and the call returns.
 */
#include "listener.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "forwarded.hpp"
#include "models/json.hpp"
#include "support/secret.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A request body read into the frame that the record readers read in place
// (models::READ_HEAD free bytes, the body, models::READ_TAIL free bytes), so
// that a note's bytes are held once while they are read. Bodies may hold a
// deletion token or a report's description: the frame is on the wiping
// allocator.
struct FramedBody {
  struct value_type {
    std::vector<char, secret::Allocator<char>> frame;

    std::string_view body() const {
      // A frame that lacks its two margins has no body to show. Testing this first also keeps the
      // unsigned subtraction below from wrapping round.
      return frame.size() < models::READ_HEAD + models::READ_TAIL
                 ? std::string_view()
                 : std::string_view(frame.data() + models::READ_HEAD,
                                    frame.size() - models::READ_HEAD - models::READ_TAIL);
    }
    std::span<char> writable_frame() { return {frame.data(), frame.size()}; }
  };

  // Filled by Beast's parser: init lays down the front margin, put appends each piece of the body,
  // and finish adds the tail margin. body() gives the right range only after finish, because it
  // takes READ_TAIL bytes off the end.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& error) {
      // The parser has checked the length against the body limit.
      const std::size_t known = length ? static_cast<std::size_t>(*length) : 0;
      // With a known length the frame is allocated once at its final size, margins included. A
      // chunked body has no known length and lets the frame grow in put.
      body_.frame.reserve(models::READ_HEAD + known + models::READ_TAIL);
      body_.frame.assign(models::READ_HEAD, '\0');
      error = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& error) {
      const std::size_t size = asio::buffer_size(buffers);
      // Taken before the resize, as this is where the new bytes go; the pointer is formed after
      // it, since growing may move the frame.
      const std::size_t old_size = body_.frame.size();
      body_.frame.resize(old_size + size);
      error = {};
      return asio::buffer_copy(asio::buffer(body_.frame.data() + old_size, size), buffers);
    }

    void finish(error_code& error) {
      body_.frame.resize(body_.frame.size() + models::READ_TAIL, '\0');
      error = {};
    }

   private:
    value_type& body_;
  };
};
using RequestBody = FramedBody;
using ReplyBody = http::span_body<char>;

// Makes an awaited operation return its error code as part of a tuple instead of throwing, so the
// coroutines below can treat timeouts and disconnects as ordinary results.
constexpr auto use_awaitable_nothrow = asio::as_tuple(asio::use_awaitable);

// How long a connection that is being refused or closed after an error is
// read from before it is closed, so that the client gets to read the reply
// (closing with unread bytes would reset the connection instead).
constexpr std::size_t MAX_DRAINED_BYTES = 64 * 1024 * 1024;
// A refused connection (over the cap) is read from for at most this long.
constexpr std::chrono::seconds REFUSAL_LINGER{1};

// IPv6 addresses need brackets in a URL, where a colon separates host and port.
std::string url_host(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// Builds a fresh context and returns it only when both files were read, so a caller that is
// replacing a context can keep the old one on failure. The chosen options leave TLS 1.2 and later.
Result<std::shared_ptr<ssl::context>> load_tls(const std::string& cert, const std::string& key) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code error;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       error);
  if (!error) {
    context->use_certificate_chain_file(cert, error);
  }
  if (error) {
    return ErrorChain("Failed to read the TLS certificate " + cert, {error.message()});
  }
  context->use_private_key_file(key, ssl::context::pem, error);
  if (error) {
    return ErrorChain("Failed to read the TLS key " + key, {error.message()});
  }
  return context;
}

void log_line(const std::string& line) {
  // One write per line, so that lines from several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Holds everything one run of the service shares. The references to settings, routes and store
// must outlive it, and run() blocks the calling thread until a stop has been carried through.
class Server {
 public:
  Server(const ListenSettings& settings, Routes& routes, store::Store& store,
         TrustedProxies trusted)
      : settings_(settings),
        routes_(routes),
        store_(store),
        trusted_(std::move(trusted)),
        io_(static_cast<int>(settings.io_threads)),
        store_pool_(settings.store_threads),
        control_(asio::make_strand(io_)),
        acceptor_(control_),
        signals_(control_, SIGTERM, SIGINT),
        reload_(control_, SIGHUP),
        sweep_timer_(control_) {}

  Status run();

 private:
  struct Connection {
    // Posts a check to the connection's own strand instead of touching the stream from the
    // caller's thread.
    std::function<void()> close_if_idle;
  };

  Status open_acceptor();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> refuse(tcp::socket socket);
  template <typename Stream>
  asio::awaitable<void> serve_connection(Stream& stream, asio::ip::address peer,
                                         std::uint64_t number);
  asio::awaitable<void> serve_plain(tcp::socket socket);
  asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<ssl::context> context);
  template <typename Stream>
  asio::awaitable<bool> write_reply(Stream& stream, Reply& reply, unsigned version,
                                    bool keep_alive);
  template <typename Stream>
  asio::awaitable<void> close_after_error(Stream& stream, beast::flat_buffer& buffer,
                                          unsigned status, std::string_view error,
                                          std::string_view code, std::string_view route,
                                          std::optional<std::chrono::seconds> linger = {});
  // Runs `work` (which may block on the store) on the store's pool, and
  // resumes on the caller's strand with its result.
  template <typename Work>
  asio::awaitable<std::invoke_result_t<Work>> on_store_pool(Work work);
  asio::awaitable<Reply> handle_on_store_pool(const Request& request);
  // Answers a request that could not be read (the reason is `error`) where
  // HTTP lets it be answered, before the connection is closed.
  template <typename Stream>
  asio::awaitable<void> end_after_failed_read(Stream& stream, beast::flat_buffer& buffer,
                                              const error_code& error);
  asio::awaitable<void> sweep_loop();
  void wait_for_signals();
  void wait_for_reload();
  void stop();
  void access_log(std::string_view method, std::string_view route, unsigned status,
                  std::chrono::steady_clock::time_point started, const std::string& problem);

  const ListenSettings& settings_;
  Routes& routes_;
  store::Store& store_;
  TrustedProxies trusted_;
  // Order matters from here on: control_ is built from io_, and the acceptor, signal sets and
  // timer from control_. Members are initialised in the order of declaration and destroyed in
  // reverse, so the context outlives what runs on it.
  asio::io_context io_;
  asio::thread_pool store_pool_;
  // The acceptor, the signals and the sweep's timer are used on this strand
  // only.
  asio::strand<asio::io_context::executor_type> control_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::signal_set reload_;
  asio::steady_timer sweep_timer_;

  // Set once by stop() and read from many strands, hence atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<std::size_t> refusing_{0};
  // Guards connections_ and next_connection_, which are used from the connections' strands and
  // from stop().
  std::mutex connections_mutex_;
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::uint64_t next_connection_ = 0;

  // Guards the swap of tls_ on a reload. Connections hold their own shared_ptr, so an old context
  // lives until its last user is done.
  std::mutex tls_mutex_;
  std::shared_ptr<ssl::context> tls_;
};

Status Server::open_acceptor() {
  error_code error;
  const asio::ip::address address = asio::ip::make_address(settings_.host, error);
  if (error) {
    return ErrorChain("Invalid listen address '" + settings_.host + "'",
                      {"expected an IP address such as 127.0.0.1 or ::1"});
  }
  const tcp::endpoint endpoint(address, settings_.port);
  acceptor_.open(endpoint.protocol(), error);
  if (!error) {
    // Lets a restarted service bind its port while connections of the previous run are still in
    // TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    acceptor_.bind(endpoint, error);
  }
  if (!error) {
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return ErrorChain(
        "Failed to listen on " + url_host(address) + ":" + std::to_string(settings_.port),
        {error.message()});
  }
  return {};
}

Status Server::run() {
  // Either setting turns TLS on. With just one of them given, loading fails and the service does
  // not start, instead of quietly falling back to plain HTTP.
  if (!settings_.tls_cert.empty() || !settings_.tls_key.empty()) {
    Result<std::shared_ptr<ssl::context>> loaded = load_tls(settings_.tls_cert, settings_.tls_key);
    if (!loaded) {
      return std::move(loaded).error();
    }
    tls_ = std::move(loaded).value();
  }
  if (Status opened = open_acceptor(); !opened) {
    return opened;
  }
  // The address is read back from the socket because a configured port of 0 makes the system
  // choose one; the line then shows the real port.
  const tcp::endpoint bound = acceptor_.local_endpoint();
  std::printf("Listening on %s://%s:%u\n", tls_ ? "https" : "http",
              url_host(bound.address()).c_str(), static_cast<unsigned>(bound.port()));
  // Output to a pipe or file is buffered, and a process waiting for this line would otherwise not
  // see it.
  std::fflush(stdout);

  wait_for_signals();
  asio::co_spawn(control_, accept_loop(), asio::detached);
  asio::co_spawn(control_, sweep_loop(), asio::detached);

  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread serves too: 4 configured threads mean 3
  // started here plus this one.
  for (unsigned i = 1; i < settings_.io_threads; ++i) {
    threads.emplace_back([this] { io_.run(); });
  }
  // Returns when no handler or pending operation is left, which is why stop() has to end each
  // lasting wait.
  io_.run();
  for (std::thread& thread : threads) {
    thread.join();
  }
  store_pool_.join();
  return {};
}

void Server::wait_for_signals() {
  signals_.async_wait([this](const error_code& error, int) {
    if (!error) {
      stop();
    }
  });
  wait_for_reload();
}

void Server::wait_for_reload() {
  // Each wait reports one signal, so the handler arms the next wait itself. An error means that
  // the wait was cancelled, and then it is not renewed.
  reload_.async_wait([this](const error_code& error, int) {
    if (error) {
      return;
    }
    // A service started without TLS ignores the signal apart from waiting again. The test needs no
    // lock, because once the threads run tls_ is replaced on this strand only.
    if (tls_) {
      Result<std::shared_ptr<ssl::context>> loaded =
          load_tls(settings_.tls_cert, settings_.tls_key);
      if (loaded) {
        // Locked for the swap alone; the files have been read by now, so new connections are not
        // held up by disk access.
        const std::lock_guard lock(tls_mutex_);
        tls_ = std::move(loaded).value();
        log_line("TLS certificate and key read again\n");
      } else {
        log_line("Keeping the TLS certificate in use: " + render_error_report(loaded.error()));
      }
    }
    wait_for_reload();
  });
}

void Server::stop() {
  // Set before the connections are visited. A connection that registers after the loop below has
  // taken and released the mutex finds the flag set and does not start a request.
  stopping_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  // A wait left pending on the reload signal or the timer would keep io_.run() from returning.
  reload_.cancel(ignored);
  sweep_timer_.cancel();
  const std::lock_guard lock(connections_mutex_);
  for (auto& [number, connection] : connections_) {
    // Merely posts work, so holding the mutex here cannot deadlock with a connection that is
    // removing itself from the table.
    connection.close_if_idle();
  }
}

asio::awaitable<void> Server::sweep_loop() {
  // At most this many expired notes go in one sweep, so that one sweep never
  // holds the store for long; a sweep that had more runs again at once.
  constexpr std::size_t SWEEP_BATCH = 1000;
  SystemClock clock;
  while (!stopping_) {
    sweep_timer_.expires_after(settings_.sweep_interval);
    auto [error] = co_await sweep_timer_.async_wait(use_awaitable_nothrow);
    // The flag is tested too, because a timer that had already expired when stop() cancelled it
    // completes without an error.
    if (error || stopping_) {
      break;
    }
    // With 2500 expired notes the sweeps return 1000, 1000 and 500, and the short count ends the
    // loop. Exactly 1000 costs one more sweep, which returns 0. After a failure the next attempt
    // waits for the normal interval.
    for (;;) {
      Result<std::size_t> swept = co_await on_store_pool(
          [&] { return store_.sweep_expired(clock.unix_seconds(), SWEEP_BATCH); });
      if (!swept) {
        log_line("Sweeping expired notes failed: " + render_error_report(swept.error()));
        break;
      }
      if (swept.value() < SWEEP_BATCH || stopping_) {
        break;
      }
    }
  }
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    auto [error, socket] =
        co_await acceptor_.async_accept(asio::make_strand(io_), use_awaitable_nothrow);
    if (stopping_ || error == asio::error::operation_aborted) {
      break;
    }
    if (error) {
      // Out of descriptors, for one: the connections in hand go on, and the
      // next accept may succeed once one of them has closed.
      log_line("Accepting a connection failed: " + error.message() + "\n");
      // Without a pause, a lasting error would make this loop spin and flood the log.
      asio::steady_timer pause(control_, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_awaitable_nothrow);
      continue;
    }
    const auto executor = socket.get_executor();
    // Only this loop raises the counter, so testing first and adding afterwards cannot overshoot
    // the limit; connections that end meanwhile just lower it. Refused connections are not counted
    // here but in refusing_.
    if (open_connections_ >= settings_.max_connections) {
      asio::co_spawn(executor, refuse(std::move(socket)), asio::detached);
      continue;
    }
    ++open_connections_;
    std::shared_ptr<ssl::context> context;
    {
      const std::lock_guard lock(tls_mutex_);
      context = tls_;
    }
    // Runs when the connection's coroutine ends, normally or by an exception, so the count is
    // given back in both cases. An exception ends that connection and is logged; the service goes
    // on.
    auto done = [this](const std::exception_ptr& failure) {
      --open_connections_;
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& exception) {
          log_line(std::string("A connection failed: ") + exception.what() + "\n");
        }
      }
    };
    if (context) {
      asio::co_spawn(executor, serve_tls(std::move(socket), std::move(context)), done);
    } else {
      asio::co_spawn(executor, serve_plain(std::move(socket)), done);
    }
  }
}

asio::awaitable<void> Server::refuse(tcp::socket socket) {
  // Refusals hold a descriptor too: beyond this many at once, a connection
  // is closed without a reply.
  constexpr std::size_t MAX_REFUSING = 256;
  if (refusing_ >= MAX_REFUSING) {
    // Returning destroys the socket, which closes it.
    co_return;
  }
  ++refusing_;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  co_await close_after_error(stream, buffer, 503, "The service is busy; try again later", "BUSY",
                             "-", REFUSAL_LINGER);
  --refusing_;
}

asio::awaitable<void> Server::serve_plain(tcp::socket socket) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  // The client may have gone between accept and this point; without a peer address the trusted
  // proxy check has nothing to work on.
  if (error) {
    co_return;
  }
  // Turns off Nagle's algorithm, so that a small reply is sent at once and not held back for
  // earlier data to be acknowledged.
  socket.set_option(tcp::no_delay(true), error);
  beast::tcp_stream stream(std::move(socket));
  std::uint64_t number = 0;
  {
    const std::lock_guard lock(connections_mutex_);
    number = next_connection_++;
  }
  co_await serve_connection(stream, peer.address(), number);
}

asio::awaitable<void> Server::serve_tls(tcp::socket socket, std::shared_ptr<ssl::context> context) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) {
    co_return;
  }
  socket.set_option(tcp::no_delay(true), error);
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  // A client that connects and then stalls in the handshake is dropped after the header time
  // limit.
  beast::get_lowest_layer(stream).expires_after(settings_.header_timeout);
  auto [handshake_error] =
      co_await stream.async_handshake(ssl::stream_base::server, use_awaitable_nothrow);
  if (handshake_error) {
    co_return;
  }
  std::uint64_t number = 0;
  {
    const std::lock_guard lock(connections_mutex_);
    number = next_connection_++;
  }
  co_await serve_connection(stream, peer.address(), number);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(use_awaitable_nothrow);
}

template <typename Work>
asio::awaitable<std::invoke_result_t<Work>> Server::on_store_pool(Work work) {
  // Filled on the pool thread and read once the caller has resumed. The optional means the result
  // type needs no default constructor.
  std::optional<std::invoke_result_t<Work>> result;
  co_await asio::co_spawn(
      store_pool_,
      [&]() -> asio::awaitable<void> {
        result.emplace(work());
        co_return;
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

asio::awaitable<Reply> Server::handle_on_store_pool(const Request& request) {
  co_return co_await on_store_pool([&] {
    // Turns a failing handler into a 500 reply, so the connection survives. The exception's text
    // goes into `problem`, which the access log prints and write_reply does not send.
    try {
      return routes_.handle(request);
    } catch (const std::exception& exception) {
      Reply reply = error_reply(500, "The service failed to answer", "INTERNAL");
      reply.problem = exception.what();
      return reply;
    }
  });
}

template <typename Stream>
asio::awaitable<void> Server::serve_connection(Stream& stream, asio::ip::address peer,
                                               std::uint64_t number) {
  // The TCP stream under either kind of connection; timeouts and cancelling belong to it, also
  // when TLS lies on top.
  auto& socket_stream = beast::get_lowest_layer(stream);
  // What a shutdown may look at, on the connection's strand: whether the
  // connection still runs and waits for a request to begin (only then may it
  // be closed).
  struct State {
    bool alive = true;
    bool idle = false;
    beast::tcp_stream* stream;
  };
  // Shared with the closure in the table, because a check that stop() posted may run after this
  // coroutine has ended.
  auto state = std::make_shared<State>(State{.stream = &socket_stream});
  const auto executor = co_await asio::this_coro::executor;
  {
    const std::lock_guard lock(connections_mutex_);
    connections_.emplace(number, Connection{[state, executor] {
                           asio::post(executor, [state] {
                             if (state->alive && state->idle) {
                               state->stream->cancel();
                             }
                           });
                         }});
  }
  // A destructor does the clean-up so that it happens on every way out, exceptions included.
  // Clearing `alive` first keeps a check that is still queued from using the stream pointer once
  // the stream is gone.
  struct Unregister {
    Server& server;
    std::uint64_t number;
    State& state;
    ~Unregister() {
      state.alive = false;
      const std::lock_guard lock(server.connections_mutex_);
      server.connections_.erase(number);
    }
  } unregister{*this, number, *state};

  beast::flat_buffer buffer;
  bool first = true;
  while (!stopping_) {
    // Waits for the first bytes of a request: under the idle time limit
    // between requests; the first request's header time limit runs from the
    // connection's start.
    bool header_deadline_set = false;
    // Bytes left over from the previous read mean that the client has already sent its next
    // request. The wait is then skipped, and the connection does not count as idle.
    if (buffer.size() == 0) {
      state->idle = true;
      // Looked at again after `idle` is set: a check posted by stop() may have run just before,
      // found the connection busy and left it alone. Without this test the read below would last
      // until its timeout.
      if (stopping_) {
        break;
      }
      header_deadline_set = first;
      // For the first request this deadline also covers reading the header, as it is not set anew
      // below; later requests get the header limit from their first bytes on.
      socket_stream.expires_after(first ? settings_.header_timeout : settings_.idle_timeout);
      auto [error, received] =
          co_await stream.async_read_some(buffer.prepare(4096), use_awaitable_nothrow);
      state->idle = false;
      if (error) {
        // Covers a timeout, a client that has left, and the cancel from a shutdown. No request has
        // begun, so no reply is due.
        break;
      }
      buffer.commit(received);
    }
    first = false;
    const auto started = std::chrono::steady_clock::now();

    // A parser serves one message, so a new one is made per request. The buffer outlives it and
    // carries over bytes that belong to the next request.
    http::request_parser<RequestBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings_.max_header_bytes));
    parser.body_limit(settings_.max_request_bytes);
    if (!header_deadline_set) {
      socket_stream.expires_after(settings_.header_timeout);
    }
    auto [header_error, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, use_awaitable_nothrow);
    if (header_error) {
      co_await end_after_failed_read(stream, buffer, header_error);
      break;
    }

    // A client that waits for a go-ahead before it sends its body gets it.
    auto& header = parser.get();
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_ahead{http::status::continue_, header.version()};
      auto [continue_error, continue_bytes] =
          co_await http::async_write(stream, go_ahead, use_awaitable_nothrow);
      if (continue_error) {
        break;
      }
    }
    // Replaces the header's deadline with a separate limit for the whole body.
    socket_stream.expires_after(settings_.body_timeout);
    auto [body_error, body_bytes] =
        co_await http::async_read(stream, buffer, parser, use_awaitable_nothrow);
    if (body_error) {
      co_await end_after_failed_read(stream, buffer, body_error);
      break;
    }

    auto message = parser.release();
    const std::string client = client_address(peer, message["X-Forwarded-For"], trusted_);
    // The request consists largely of views into `message` and `client`. Both stay in this
    // coroutine's frame while the pool works, and `message` must not be moved or cleared before
    // the reply is back.
    const Request request{
        .method = message.method_string(),
        .target = message.target(),
        .body = message.body().body(),
        .client = client,
        .body_frame = message.body().writable_frame(),
    };
    Reply reply = co_await handle_on_store_pool(request);
    // The request body is not needed any more: give it back (wiped) before
    // the reply is written.
    const std::string method(message.method_string());
    // During a stop the reply tells the client that the connection closes, so a busy connection
    // ends after its current request.
    const bool keep_alive = message.keep_alive() && !stopping_;
    const unsigned version = message.version();
    message = {};
    const bool written = co_await write_reply(stream, reply, version, keep_alive);
    access_log(method, reply.route, reply.status, started, reply.problem);
    if (!written || !keep_alive) {
      break;
    }
  }
  error_code ignored;
  socket_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <typename Stream>
asio::awaitable<void> Server::end_after_failed_read(Stream& stream, beast::flat_buffer& buffer,
                                                    const error_code& error) {
  // The two limits set on the parser have replies of their own, 431 and 413. Other parse errors
  // are answered with 400, while timeouts and lost connections get no reply.
  if (error == http::error::header_limit) {
    co_await close_after_error(stream, buffer, 431, "The request header is too large",
                               "HEADER_TOO_LARGE", "-");
  } else if (error == http::error::body_limit) {
    co_await close_after_error(stream, buffer, 413, "The request body is too large",
                               "BODY_TOO_LARGE", "-");
  } else if (error == beast::error::timeout || error == http::error::end_of_stream ||
             error == http::error::partial_message || error == asio::error::eof ||
             error == asio::error::connection_reset || error == asio::error::operation_aborted) {
    // Too slow, gone, or closed by a shutdown: nobody to answer.
  } else {
    co_await close_after_error(stream, buffer, 400, "The request is not valid HTTP", "BAD_REQUEST",
                               "-");
  }
}

template <typename Stream>
asio::awaitable<bool> Server::write_reply(Stream& stream, Reply& reply, unsigned version,
                                          bool keep_alive) {
  http::response<ReplyBody> response{static_cast<http::status>(reply.status), version};
  for (const auto& [name, value] : reply.headers) {
    response.set(name, value);
  }
  // The body is a span over the reply's own bytes, not a copy, so `reply` has to live until the
  // write is complete; the caller's frame sees to that.
  response.body() = ReplyBody::value_type(reply.body.data(), reply.body.size());
  response.keep_alive(keep_alive);
  // Sets Content-Length from the span's size, by which a client on a kept connection finds the end
  // of the reply.
  response.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(settings_.body_timeout);
  auto [error, written] = co_await http::async_write(stream, response, use_awaitable_nothrow);
  co_return !error;
}

template <typename Stream>
asio::awaitable<void> Server::close_after_error(Stream& stream, beast::flat_buffer& buffer,
                                                unsigned status, std::string_view error,
                                                std::string_view code, std::string_view route,
                                                std::optional<std::chrono::seconds> linger) {
  const auto started = std::chrono::steady_clock::now();
  Reply reply = error_reply(status, error, code);
  reply.route = route;
  // 11 is Beast's notation for HTTP/1.1; the request's own version may be unknown at this point.
  // The connection is not kept, because after a failed read the start of the next request cannot
  // be found.
  const bool written = co_await write_reply(stream, reply, 11, false);
  access_log("-", reply.route, reply.status, started, reply.problem);
  if (!written) {
    co_return;
  }
  // The client may still be sending: read and drop what it sends, for a
  // while, so that closing does not reset the connection before the client
  // has read the reply.
  auto& socket_stream = beast::get_lowest_layer(stream);
  error_code ignored;
  socket_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once before the loop, so it limits the draining as a whole; a client that keeps sending
  // slowly does not extend it.
  socket_stream.expires_after(linger.value_or(settings_.header_timeout));
  std::size_t drained = 0;
  // Ends at the client's close, the deadline or the byte limit, whichever comes first. With reads
  // of up to 64 KiB, the 64 MiB limit takes at least 1024 of them. The bytes come from the TCP
  // layer, so under TLS they are dropped without being decrypted.
  while (drained < MAX_DRAINED_BYTES) {
    buffer.clear();
    auto [read_error, received] =
        co_await socket_stream.async_read_some(buffer.prepare(64 * 1024), use_awaitable_nothrow);
    if (read_error) {
      break;
    }
    drained += received;
  }
}

void Server::access_log(std::string_view method, std::string_view route, unsigned status,
                        std::chrono::steady_clock::time_point started, const std::string& problem) {
  if (!settings_.access_log) {
    return;
  }
  // Measured from the moment the request's first bytes were in hand, so waiting between requests
  // is not included; 12.34 ms is printed as 12.3ms.
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1fms", took.count());
  std::string line;
  line.reserve(96 + problem.size());
  line += method;
  line += ' ';
  line += route;
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += duration;
  // The reason in brackets appears only when there is one. A connection refused over the cap gives
  // a line such as "- - 503 0.4ms", as neither method nor route is known.
  if (!problem.empty()) {
    line += " (";
    line += problem;
    line += ')';
  }
  line += '\n';
  log_line(line);
}

}  // namespace

Status serve(const ListenSettings& settings, Routes& routes, store::Store& store) {
  // Parsed before the server object exists, so a bad proxy entry is reported without a port having
  // been opened.
  Result<TrustedProxies> trusted = TrustedProxies::parse(settings.trusted_proxies);
  if (!trusted) {
    return std::move(trusted).error();
  }
  Server server(settings, routes, store, std::move(trusted).value());
  return server.run();
}

}  // namespace server

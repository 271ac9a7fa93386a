/*
 * Runs a Boost.Beast server on one io_context thread, with all of its state in a shared State
 * object. Each accepted TCP connection becomes a Session. A Session reads one HTTP request, then
 * either answers it through the HTTP handler or upgrades it to a WebSocket. Test threads reach the
 * io thread only through run(), which posts work and blocks until that work finishes. Results are
 * kept in counters and vectors guarded by one mutex, and its condition variable wakes the
 * wait_for_ calls. Outgoing frames are queued per session and written one at a time. end() is the
 * idempotent exit of every session. The destructor closes everything on the io thread, drops the
 * work guard and joins the thread.
 */
#include "support/ws_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace qor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Each value is one kind of queued request. flood stays at the front of the queue until its
// session ends, and drop closes the TCP connection without a close frame.
enum class Send { text, text_frame, binary, ping, pong, close, drop, flood };

// The send_ methods build these by position as {what, payload, code, per_millisecond, last}, so
// reordering the fields silently changes what they send. code is read only for close,
// per_millisecond only for flood, and last only for text_frame.
struct Outgoing {
  Send what;
  std::string payload;
  std::uint16_t code = 0;
  std::size_t per_millisecond = 0;  // the pace of a flood; 0: none
  bool last = true;                 // a text frame's: it ends its message
};

}  // namespace

// The runner thread holds its own shared_ptr copy, and so does every pending accept handler, so
// State stays alive until io.run() has returned.
struct WebSocketServer::State : std::enable_shared_from_this<WebSocketServer::State> {
  struct Session;

  explicit State(Reading reads) : reading(reads) {}

  const Reading reading;
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending, for example between stop() and
  // start(). The destructor resets it so that run() ends once the remaining handlers have
  // finished.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::shared_ptr<Session>> sessions;  // touched on the io thread only
  std::thread runner;

  // Guards the fields below it, not sessions. changed is notified each time connections,
  // disconnects or received grows, and the wait_for_ methods depend on that.
  mutable std::mutex lock;
  std::condition_variable changed;
  std::size_t connections = 0;
  std::size_t disconnects = 0;
  std::vector<Handshake> handshakes;
  std::vector<Message> received;
  HttpHandler http_handler;
  std::vector<std::string> http_targets;
  std::size_t flood_pings = 0;
  std::size_t frames_sent = 0;  // asked for one by one, not the flood's

  // Called on the io thread by the read loop and by the control callback. The notify is what wakes
  // wait_for_received.
  void record(Message message) {
    std::lock_guard guard(lock);
    received.push_back(std::move(message));
    changed.notify_all();
  }

  // Each pending handler captures a shared_ptr to its Session, which keeps the Session alive after
  // close_all has cleared the sessions vector.
  struct Session : std::enable_shared_from_this<Session> {
    Session(State& owner, tcp::socket socket) : state(owner), ws(std::move(socket)) {}

    State& state;
    websocket::stream<tcp::socket> ws;
    asio::steady_timer pause{ws.get_executor()};
    std::size_t flood_burst = 0;  // pings of the flood in the current millisecond
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::deque<Outgoing> queue;
    // open is set only when the upgrade is accepted. Writes start only after that, and end()
    // counts a disconnect only for open sessions. Once ended is set, no further sends are queued
    // and the write chain stops.
    bool open = false;
    bool ended = false;
    bool websocket = false;  // an upgrade was asked for
    // Both the control callback and the read loop's closed error can report the same close, so
    // this flag makes sure it is recorded once.
    bool close_recorded = false;

    // Reads one whole HTTP request on the plain socket before the WebSocket layer is involved,
    // which is what lets one port serve both kinds of client. If the peer fails before sending a
    // request, the session ends without counting a disconnect, because open is still false.
    void begin() {
      http::async_read(ws.next_layer(), buffer, request,
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->end();
                         if (!websocket::is_upgrade(self->request)) return self->answer_http();
                         self->websocket = true;
                         self->upgrade();
                       });
    }

    // A plain request, as the control software's query interface gets them: one answer, then
    // the connection ends.
    void answer_http() {
      // This is the answer when no handler is set.
      QueryAnswer answer{404, "not found"};
      {
        // The handler runs while state.lock is held, so it must not call back into the server's
        // getters, which take the same lock. It must not call stop() or start() either, because
        // run() would then wait on the io thread it is running on.
        std::lock_guard guard(state.lock);
        state.http_targets.emplace_back(request.target());
        if (state.http_handler) answer = state.http_handler(std::string(request.target()));
      }
      // 11 is Beast's encoding of HTTP/1.1. The response lives in a shared_ptr that the completion
      // handler captures, so it outlives the asynchronous write.
      auto reply = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(answer.status), 11);
      reply->set(http::field::content_type, "application/json");
      reply->keep_alive(false);
      reply->body() = std::move(answer.body);
      reply->prepare_payload();
      http::async_write(ws.next_layer(), *reply,
                        [self = shared_from_this(), reply](error_code, std::size_t) {
                          error_code ignored;
                          self->ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                          self->end();
                        });
    }

    void upgrade() {
      // Beast returns an empty value for a missing header, so an absent protocol becomes an empty
      // string, and then the decorator adds no protocol header.
      Handshake handshake{std::string(request.target()),
                          std::string(request[http::field::sec_websocket_key]),
                          std::string(request[http::field::sec_websocket_version]),
                          std::string(request[http::field::sec_websocket_protocol])};
      std::string protocol = handshake.protocol;
      {
        std::lock_guard guard(state.lock);
        state.handshakes.push_back(handshake);
      }
      // The requested protocol header is echoed exactly as received. A client that offers "a, b"
      // therefore gets back "a, b", not a single choice.
      ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
        if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
      }));
      // Captures a raw this, which is valid only while a stream operation that holds self is
      // running. Pings and pongs are recorded as messages, and a close is passed to record_close.
      ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) return record_close();
        MessageKind seen =
            kind == websocket::frame_type::ping ? MessageKind::ping : MessageKind::pong;
        state.record(Message{seen, std::string(payload), {}});
      });
      // Accepts with the request already read, so Beast does not read it again. A send can be
      // queued as soon as websocket is set, before this handler runs, so write_next here sends
      // whatever is waiting. The connection is counted and notified before reading or writing
      // starts.
      ws.async_accept(request, [self = shared_from_this()](error_code ec) {
        if (ec) return self->end();
        self->open = true;
        {
          std::lock_guard guard(self->state.lock);
          ++self->state.connections;
          self->state.changed.notify_all();
        }
        if (self->state.reading == Reading::on) self->read();
        self->write_next();
      });
    }

    // The buffer is cleared for each message, so a payload holds only that message. A closed error
    // means the client's close handshake has completed: the close is recorded, then the session
    // ends. Any error ends the loop.
    void read() {
      buffer.clear();
      ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec == websocket::error::closed) self->record_close();
        if (ec) return self->end();
        Message message;
        message.kind = self->ws.got_text() ? MessageKind::text : MessageKind::binary;
        message.payload = beast::buffers_to_string(self->buffer.data());
        self->state.record(std::move(message));
        self->read();
      });
    }

    // A queue size of 1 means no write is in flight, so this call starts the chain. Otherwise the
    // running chain reaches the new entry later. Before open, the accept handler starts the chain
    // instead.
    void send(Outgoing outgoing) {
      if (ended) return;
      queue.push_back(std::move(outgoing));
      if (open && queue.size() == 1) write_next();
    }

    // One frame at a time, so they leave in the order the test asked for them.
    void write_next() {
      if (queue.empty() || ended) return;
      Outgoing& next = queue.front();
      // One handler serves text, binary, frame, ping and pong. The variadic tail accepts both the
      // byte count that writes pass and the nothing that pings pass. Only a success counts, but
      // the front entry is popped and the chain moves on either way.
      auto done = [self = shared_from_this()](error_code ec, auto&&...) {
        if (!ec) {
          std::lock_guard guard(self->state.lock);
          ++self->state.frames_sent;
        }
        if (!self->queue.empty()) self->queue.pop_front();
        self->write_next();
      };
      switch (next.what) {
        case Send::text:
        case Send::binary:
          // text() sets the opcode of the next message. Calling async_write_some with last false
          // leaves that message open, so Beast sends the next text_frame as its continuation.
          ws.text(next.what == Send::text);
          ws.async_write(asio::buffer(next.payload), done);
          break;
        case Send::text_frame:
          ws.text(true);
          ws.async_write_some(next.last, asio::buffer(next.payload), done);
          break;
        case Send::ping:
          ws.async_ping(websocket::ping_data(next.payload), done);
          break;
        case Send::pong:
          ws.async_pong(websocket::ping_data(next.payload), done);
          break;
        case Send::close:
          // After a successful close, ws.reason() holds the close the client sent back, and that
          // is what gets recorded. Anything queued behind the close is discarded.
          ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(next.code), next.payload),
              [self = shared_from_this()](error_code ec) {
                if (!ec) self->record_close();
                self->queue.clear();
                self->end();
              });
          break;
        case Send::flood:
          // Stays at the front of the queue: the next ping follows as soon as one is out.
          ws.async_ping(websocket::ping_data(next.payload),
                        [self = shared_from_this()](error_code ec) {
                          if (ec) return self->end();
                          {
                            std::lock_guard guard(self->state.lock);
                            ++self->state.flood_pings;
                          }
                          // Pacing example with per_millisecond 3: after pings one and two,
                          // flood_burst is 1 and then 2, both below 3, so the next ping goes out
                          // at once. After ping three it reaches 3, resets to 0, and the next ping
                          // waits 1 ms. end() cancels pause and sets ended, so the resumed
                          // write_next stops the flood.
                          std::size_t pace = self->queue.front().per_millisecond;
                          if (pace == 0 || ++self->flood_burst < pace) return self->write_next();
                          self->flood_burst = 0;
                          self->pause.expires_after(std::chrono::milliseconds(1));
                          self->pause.async_wait([self](error_code) { self->write_next(); });
                        });
          break;
        // Shuts down and closes the socket with no close frame. The peer sees the connection end
        // abruptly, and end() still counts the disconnect.
        case Send::drop: {
          error_code ignored;
          ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
          ws.next_layer().close(ignored);
          queue.clear();
          end();
          break;
        }
      }
    }

    // The close the client sent, as Beast read it.
    void record_close() {
      if (close_recorded) return;
      close_recorded = true;
      Message message{MessageKind::close,
                      std::string(ws.reason().reason.data(), ws.reason().reason.size()),
                      {}};
      if (ws.reason().code != websocket::close_code::none) {
        message.close_code = static_cast<std::uint16_t>(ws.reason().code);
      }
      state.record(std::move(message));
    }

    // Every path out of a session passes through here, so the early return keeps a disconnect from
    // being counted twice. pause is cancelled so that a waiting flood wakes up and stops.
    void end() {
      if (ended) return;
      ended = true;
      pause.cancel();
      // Cancelled first: closing alone leaves a write that waits for room waiting on some
      // systems (wine), and the server's end with it.
      error_code ignored;
      ws.next_layer().cancel(ignored);
      ws.next_layer().close(ignored);
      if (!open) return;
      std::lock_guard guard(state.lock);
      ++state.disconnects;
      state.changed.notify_all();
    }
  };

  // Port 0 lets the system pick a free port, which the constructor reads back. reuse_address lets
  // start() bind the same port again after stop().
  void listen(std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor = std::make_unique<tcp::acceptor>(io, endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    // The options are set on the listener before listen() so that accepted sockets start out with
    // them.
    if (reading == Reading::off) small_buffers(*acceptor);
    acceptor->bind(endpoint);
    acceptor->listen();
    accept();
  }

  // A peer that never reads takes few bytes: a small receive buffer, and where the system lets
  // a listener name it, a small segment size, which keeps the client's send buffer small too.
  // Then the replies of a flood fill both sides' buffers with some two hundred frames, fewer
  // than the client's reply channel holds, so that a full channel means a waiting write.
  static void small_buffers(tcp::acceptor& acceptor) {
    acceptor.set_option(asio::socket_base::receive_buffer_size(1024));
#ifdef TCP_MAXSEG
    acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(512));
#endif
  }

  // The raw acceptor pointer identifies this accept loop. After stop() and start(), a late handler
  // from the old acceptor sees a different pointer and does not re-arm, so two accept loops never
  // run at once. On error the loop stops until start().
  void accept() {
    acceptor->async_accept(
        [self = shared_from_this(), open = acceptor.get()](error_code ec, tcp::socket socket) {
          if (ec || self->acceptor.get() != open) return;
          auto session = std::make_shared<Session>(*self, std::move(socket));
          self->sessions.push_back(session);
          session->begin();
          self->accept();
        });
  }

  // Runs on the io thread. Closing the acceptor aborts its pending accept. Handlers still pending
  // keep their sessions alive after the vector is cleared.
  void close_all() {
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
      acceptor.reset();
    }
    for (auto& session : sessions) session->end();
    sessions.clear();
  }

  // Runs the work on the io thread and waits for it.
  template <class Work>
  void run(Work work) {
    std::promise<void> done;
    asio::post(io, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // If no WebSocket session exists, the request is dropped without any error.
  void send(Outgoing outgoing) {
    run([&] {
      // The newest WebSocket connection, not a plain request that came after it.
      for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        if ((*it)->websocket) return (*it)->send(std::move(outgoing));
      }
    });
  }

  // The predicate is checked under the lock. The result is the predicate's value when the bound
  // runs out.
  template <class Ready>
  bool wait(std::chrono::milliseconds bound, Ready ready) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, bound, ready);
  }
};

// listen() runs before the thread starts, so the acceptor and port_ are set without any locking.
// With port 0, port_ holds the port the system chose.
WebSocketServer::WebSocketServer(std::uint16_t port, Reading reading)
    : state_(std::make_shared<State>(reading)) {
  state_->listen(port);
  port_ = state_->acceptor->local_endpoint().port();
  state_->runner = std::thread([state = state_] { state->io.run(); });
}

// close_all must run on the io thread, since sessions and acceptor are touched only there.
WebSocketServer::~WebSocketServer() {
  state_->run([this] { state_->close_all(); });
  // Every operation left ends with the closed sockets; then the run time runs out of work.
  state_->work.reset();
  state_->runner.join();
}

std::string WebSocketServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_);
}

// Counters and recorded messages are not reset, so they keep adding up across stop() and start().
void WebSocketServer::stop() {
  state_->run([this] { state_->close_all(); });
}

// Listens again on port_, the port first bound even when 0 was asked for. Calling it while already
// listening does nothing.
void WebSocketServer::start() {
  state_->run([this] {
    if (!state_->acceptor) state_->listen(port_);
  });
}

void WebSocketServer::answer_http(HttpHandler handler) {
  std::lock_guard guard(state_->lock);
  state_->http_handler = std::move(handler);
}

std::vector<std::string> WebSocketServer::http_targets() const {
  std::lock_guard guard(state_->lock);
  return state_->http_targets;
}

void WebSocketServer::send_text(std::string text) {
  state_->send({Send::text, std::move(text)});
}
void WebSocketServer::send_text_frame(std::string payload, bool last) {
  // The fields are by position: text_frame, payload, code 0, no pace, then last.
  state_->send({Send::text_frame, std::move(payload), 0, 0, last});
}
void WebSocketServer::send_binary(std::string bytes) {
  state_->send({Send::binary, std::move(bytes)});
}
void WebSocketServer::send_ping(std::string payload) {
  state_->send({Send::ping, std::move(payload)});
}
void WebSocketServer::send_pong(std::string payload) {
  state_->send({Send::pong, std::move(payload)});
}
void WebSocketServer::send_close(std::uint16_t code, std::string reason) {
  state_->send({Send::close, std::move(reason), code});
}
void WebSocketServer::flood_pings(std::string payload, std::size_t per_millisecond) {
  // flood_pings uses the code 0 and per_millisecond slots of the positional fields.
  state_->send({Send::flood, std::move(payload), 0, per_millisecond});
}
std::size_t WebSocketServer::frames_sent() const {
  std::lock_guard guard(state_->lock);
  return state_->frames_sent;
}
std::size_t WebSocketServer::flood_pings_sent() const {
  std::lock_guard guard(state_->lock);
  return state_->flood_pings;
}
void WebSocketServer::drop() {
  state_->send({Send::drop, {}});
}

// Counts are cumulative over the server's whole life. After one reconnect, for example, wait for 2
// connections, not 1.
bool WebSocketServer::wait_for_connections(std::size_t count, std::chrono::milliseconds bound) {
  return state_->wait(bound, [&] { return state_->connections >= count; });
}
bool WebSocketServer::wait_for_received(std::size_t count, std::chrono::milliseconds bound) {
  return state_->wait(bound, [&] { return state_->received.size() >= count; });
}
bool WebSocketServer::wait_for_disconnects(std::size_t count, std::chrono::milliseconds bound) {
  return state_->wait(bound, [&] { return state_->disconnects >= count; });
}

std::size_t WebSocketServer::connections() const {
  std::lock_guard guard(state_->lock);
  return state_->connections;
}
std::size_t WebSocketServer::disconnects() const {
  std::lock_guard guard(state_->lock);
  return state_->disconnects;
}
std::vector<Handshake> WebSocketServer::handshakes() const {
  std::lock_guard guard(state_->lock);
  return state_->handshakes;
}
std::vector<Message> WebSocketServer::received() const {
  std::lock_guard guard(state_->lock);
  return state_->received;
}

}  // namespace qor::testing

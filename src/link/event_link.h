// The event link: a WebSocket connection to the control software, opened again and again while
// `running` is set. Each connection has a receive loop, which reads every message and runs the
// contact-end job, and a send loop, which writes the answers the receive loop queues for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "link/websocket.h"

namespace qor {

inline constexpr std::string_view EVENT_LINK_URL = "ws://127.0.0.1:8081";
// The one sub-protocol asked for in every opening handshake.
inline constexpr std::string_view EVENT_LINK_PROTOCOL = "qor-event-link";
inline constexpr std::chrono::seconds RECONNECT_PAUSE{1};
// The most replies that wait for the send loop. Pongs pile up only when the server sends pings
// faster than it reads the answers; past this the connection ends instead of the memory growing.
inline constexpr std::size_t REPLY_CHANNEL_CAPACITY = 1024;

// Runs for each contact end on the receive loop's thread; an error is reported with "error(00): ".
using ContactEndJob = std::function<Status()>;

// The real program uses the defaults; tests point the link at their own server.
struct EventLinkOptions {
  std::string url{EVENT_LINK_URL};
  std::chrono::milliseconds pause = RECONNECT_PAUSE;
  ContactEndJob contact_end;  // empty: run_contact_end
};

namespace reply_detail {
struct Queue;
}

// The sending end of `reply_channel`. Dropping it closes the channel for the receiver once the
// queue is empty.
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) = default;
  ReplySender& operator=(ReplySender&&);
  ~ReplySender();
  // Queues the message; never blocks. Fails once the receiving end is gone, or while
  // REPLY_CHANNEL_CAPACITY messages wait.
  Status send(Message message);

 private:
  friend std::pair<ReplySender, class ReplyReceiver> reply_channel();
  std::shared_ptr<reply_detail::Queue> queue_;
};

// The receiving end of `reply_channel`.
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) = default;
  ReplyReceiver& operator=(ReplyReceiver&&);
  ~ReplyReceiver();
  // Waits for the next message. Fails once the queue is empty and the sending end is gone.
  Result<Message> receive();

 private:
  friend std::pair<ReplySender, ReplyReceiver> reply_channel();
  std::shared_ptr<reply_detail::Queue> queue_;
};

// A first-in-first-out queue of at most REPLY_CHANNEL_CAPACITY messages with one sending and
// one receiving end.
std::pair<ReplySender, ReplyReceiver> reply_channel();

// A JSON object whose "action" is the string "contact_end" and whose "error" is absent or not
// a string.
bool is_contact_end(std::string_view text);

// The connection that clearing `running` ends, as the supervisor's watcher sees it.
class OpenConnection {
 public:
  // The connection is open; one opened after `running` was cleared is shut down at once.
  void opened(WebSocketCloser closer, const std::atomic<bool>& running);
  void closed();
  // Ends both directions of the open connection, if there is one.
  void shut_down();

 private:
  std::mutex lock_;
  std::optional<WebSocketCloser> open_;
};

// The event-link thread: one connection after another until `running` is found cleared, then
// "exiting.". Clearing `running` with stop_event_link also closes the connection that is open.
void event_link_supervisor(std::atomic<bool>& running, const EventLinkOptions& options = {});

// Clears `running` and wakes the event link, so that it closes the open connection at once.
void stop_event_link(std::atomic<bool>& running);

// One connection, from the connect to the end of both loop threads. It is `open` from the
// connect on; the caller lets go of it.
Status event_link_session(const std::atomic<bool>& running, OpenConnection& open,
                          const EventLinkOptions& options = {});

// The two thread bodies of a connection.
void receive_loop(WebSocketReader reader, ReplySender replies, const ContactEndJob& contact_end);
void send_loop(ReplyReceiver replies, WebSocketWriter writer);

}  // namespace qor

#include "link/event_link.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/exception_text.h"
#include "link/contact_end.h"
#include "platform/platform.h"
#include "store/files.h"

namespace qor {

namespace reply_detail {

struct Queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Message> messages;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace reply_detail

namespace {

using reply_detail::Queue;

Message close_message() {
  return Message{MessageKind::close, {}, {}};
}

// A text as a JSON string.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The debug form of a connection error, over several lines.
std::string debug_form(std::string_view kind, const Error& error) {
  return std::string(kind) + " {\n    detail: " + json_quoted(error.message) + ",\n}";
}

// The debug form of a channel error, on one line.
std::string channel_debug_form(std::string_view kind, const Error& error) {
  return std::string(kind) + "(" + json_quoted(error.message) + ")";
}

void run_job(const ContactEndJob& contact_end) {
  Status outcome = contact_end();
  if (!outcome) report_failure("error(00): " + outcome.message());
}

// Nothing leaves a loop's thread: what a loop throws (only a lack of memory can) is printed
// after the loop's tag and ends the loop as its failure does.
void report_fault(std::string_view tag) noexcept {
  try {
    platform::print_err(std::string(tag) +
                        debug_form("Fault", Error{exception_text(std::current_exception())}));
  } catch (...) {
  }
}

}  // namespace

ReplySender& ReplySender::operator=(ReplySender&& other) {
  if (this != &other) {
    ReplySender dropped(std::move(*this));
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (!queue_) return;
  std::lock_guard guard(queue_->lock);
  queue_->sender_alive = false;
  queue_->changed.notify_all();
}

Status ReplySender::send(Message message) {
  if (!queue_) return fail("the sending end was moved away");
  std::lock_guard guard(queue_->lock);
  if (!queue_->receiver_alive) return fail("sending on a closed channel: the send loop has ended");
  if (queue_->messages.size() >= REPLY_CHANNEL_CAPACITY) {
    return fail("sending on a full channel: " + std::to_string(REPLY_CHANNEL_CAPACITY) +
                " replies wait for the send loop");
  }
  queue_->messages.push_back(std::move(message));
  queue_->changed.notify_all();
  return {};
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) {
  if (this != &other) {
    ReplyReceiver dropped(std::move(*this));
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ReplyReceiver::~ReplyReceiver() {
  if (!queue_) return;
  std::lock_guard guard(queue_->lock);
  queue_->receiver_alive = false;
  queue_->messages.clear();
}

Result<Message> ReplyReceiver::receive() {
  if (!queue_) return fail("the receiving end was moved away");
  std::unique_lock guard(queue_->lock);
  queue_->changed.wait(guard, [&] { return !queue_->messages.empty() || !queue_->sender_alive; });
  if (queue_->messages.empty()) {
    return fail("receiving on a closed channel: the receive loop has ended");
  }
  Message next = std::move(queue_->messages.front());
  queue_->messages.pop_front();
  return next;
}

std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto queue = std::make_shared<Queue>();
  ReplySender sender;
  sender.queue_ = queue;
  ReplyReceiver receiver;
  receiver.queue_ = std::move(queue);
  return {std::move(sender), std::move(receiver)};
}

bool is_contact_end(std::string_view text) {
  auto event = nlohmann::json::parse(text, nullptr, false);
  if (!event.is_object()) return false;
  auto action = event.find("action");
  if (action == event.end() || !action->is_string() || *action != "contact_end") return false;
  auto error = event.find("error");
  return error == event.end() || !error->is_string();
}

namespace {

void receive_messages(WebSocketReader& reader, ReplySender& replies,
                      const ContactEndJob& contact_end) {
  for (;;) {
    auto message = reader.read();
    if (!message) {
      platform::print_err("Receive Loop 0: " + debug_form("ReadError", message.error()));
      (void)replies.send(close_message());
      return;
    }
    switch (message->kind) {
      case MessageKind::close:
        // The code and reason are not echoed.
        (void)replies.send(close_message());
        return;
      case MessageKind::ping:
        if (auto queued = replies.send(Message{MessageKind::pong, std::move(message->payload), {}});
            !queued) {
          platform::print_err("Receive Loop 1: " + channel_debug_form("SendError", queued.error()));
          return;
        }
        break;
      case MessageKind::pong:
      case MessageKind::binary:
        break;
      case MessageKind::text:
        // No frame is read while the job runs.
        if (is_contact_end(message->payload)) run_job(contact_end);
        break;
    }
  }
}

void send_messages(ReplyReceiver& replies, WebSocketWriter& writer) {
  for (;;) {
    auto message = replies.receive();
    if (!message) {
      platform::print_err("Send Loop: " + channel_debug_form("RecvError", message.error()));
      return;
    }
    if (message->kind == MessageKind::close) {
      (void)writer.write_close();
      return;
    }
    if (auto written = writer.write(*message); !written) {
      platform::print_err("Send Loop: " + debug_form("WriteError", written.error()));
      (void)writer.write_close();
      return;
    }
  }
}

}  // namespace

void receive_loop(WebSocketReader reader, ReplySender replies, const ContactEndJob& contact_end) {
  try {
    receive_messages(reader, replies, contact_end);
  } catch (...) {
    report_fault("Receive Loop 0: ");
    try {
      (void)replies.send(close_message());
    } catch (...) {
    }
  }
}

void send_loop(ReplyReceiver replies, WebSocketWriter writer) {
  try {
    send_messages(replies, writer);
  } catch (...) {
    report_fault("Send Loop: ");
    (void)writer.write_close();  // catches what it meets itself
  }
}

void OpenConnection::opened(WebSocketCloser closer, const std::atomic<bool>& running) {
  std::lock_guard guard(lock_);
  open_ = std::move(closer);
  // Cleared before this, `running` may have found nothing to close: close it here.
  if (!running.load()) open_->shut_down();
}

void OpenConnection::closed() {
  std::optional<WebSocketCloser> gone;
  std::lock_guard guard(lock_);
  // Dropped outside the lock: the last closer of a connection closes its socket.
  gone.swap(open_);
}

void OpenConnection::shut_down() {
  std::lock_guard guard(lock_);
  if (open_) open_->shut_down();
}

Status event_link_session(const std::atomic<bool>& running, OpenConnection& open,
                          const EventLinkOptions& options) {
  platform::print_out("Connecting to " + options.url);
  auto client = WebSocketClient::connect(options.url, EVENT_LINK_PROTOCOL);
  if (!client) return client.error();
  platform::print_out("Successfully connected");

  open.opened(client->closer(), running);
  auto [reader, writer] = std::move(*client).split();
  auto [sender, receiver] = reply_channel();
  ContactEndJob contact_end = options.contact_end;
  if (!contact_end) contact_end = [] { return run_contact_end(); };

  std::thread send_thread;
  std::thread receive_thread;
  try {
    send_thread = std::thread([replies = std::move(receiver), out = std::move(writer)]() mutable {
      send_loop(std::move(replies), std::move(out));
    });
  } catch (const std::system_error& e) {
    return fail(std::string("the send loop could not start: ") + e.what());
  }
  try {
    receive_thread = std::thread([in = std::move(reader), replies = std::move(sender),
                                  job = std::move(contact_end)]() mutable {
      receive_loop(std::move(in), std::move(replies), job);
    });
  } catch (const std::system_error& e) {
    // The sending end went with the thread that never started, so the send loop ends too.
    send_thread.join();
    return fail(std::string("the receive loop could not start: ") + e.what());
  }
  platform::print_out("Waiting for child threads to exit");
  send_thread.join();
  receive_thread.join();
  return {};
}

void event_link_supervisor(std::atomic<bool>& running, const EventLinkOptions& options) {
  // Clearing `running` ends the open connection at once: the waiting read gives a close, which
  // the loops answer and end on, and a waiting write fails. A contact-end job under way
  // finishes first.
  OpenConnection open;
  std::thread watcher([&running, &open] {
    running.wait(true);
    open.shut_down();
  });
  for (;;) {
    // A failed connection's error is dropped: the next attempt follows the pause. So is what a
    // connection throws (only a lack of memory can).
    try {
      (void)event_link_session(running, open, options);
    } catch (...) {
    }
    const bool stopping = !running.load();
    // The connection is let go, and its socket closed, only once the flag has been read: the
    // peer that sees it close knows the link has chosen between the pause and the end.
    open.closed();
    if (stopping) break;
    std::this_thread::sleep_for(options.pause);
  }
  // Wakes the watcher should it not have been woken yet.
  running.notify_all();
  watcher.join();
  platform::print_out("exiting.");
}

void stop_event_link(std::atomic<bool>& running) {
  running.store(false);
  running.notify_all();
}

}  // namespace qor

// The contact-end handling: after a contact end, the finished job's chip goes to the laser server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/result.h"
#include "link/gather.h"
#include "link/http_client.h"

namespace qor {

inline constexpr std::chrono::seconds CONTACT_END_DELAY{4};

// The chip of the last contact-end job ("N/A" before the first) behind its one lock.
class LastChip {
 public:
  // The lock, held until this is dropped; meanwhile the text may be read and replaced.
  class Held {
   public:
    const std::string& text() const { return chip_.text_; }
    void replace(std::string text) { chip_.text_ = std::move(text); }

   private:
    friend class LastChip;
    explicit Held(LastChip& chip) : chip_(chip), lock_(chip.lock_) {}
    LastChip& chip_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits while another thread holds the lock.
  Held hold() { return Held(*this); }
  // A copy of the text, the lock held only for the copy.
  std::string read() { return hold().text(); }

 private:
  std::mutex lock_;
  std::string text_ = "N/A";
};

// Never destroyed: a test mark may still read it while the process ends.
extern LastChip& LAST_CHIP;

// "http://host:port/yo?name=chip" with nothing escaped, or the URI checker's error when the
// result is no valid URI.
Result<std::string> laser_url(std::string_view laser_host, std::uint16_t laser_port,
                              std::string_view chip);

// Sends the chip to the laser server: the answer with its body still to be read (through the
// same client), or the URI checker's error (nothing sent) or the client's error.
boost::asio::awaitable<Result<HttpAnswer>> laser_notice(HttpClient& client, std::string laser_host,
                                                        std::uint16_t laser_port, std::string chip);

struct ContactEndOptions {
  MachineAddress machine;
  // Shorter only in tests.
  std::chrono::milliseconds delay = CONTACT_END_DELAY;
};

// Waits the delay, gathers the job, stores its chip in LAST_CHIP and notifies the laser server
// of the current settings. The caller reports the error it returns.
boost::asio::awaitable<Status> on_contact_end(ContactEndOptions options = {});

// on_contact_end on a fresh run time, driven to completion on the calling thread.
Status run_contact_end(const ContactEndOptions& options = {});

}  // namespace qor

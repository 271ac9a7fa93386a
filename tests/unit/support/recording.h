// Recording stand-ins for the desktop operations: tests see what would have been shown or
// opened without a desktop.
#pragma once

#include <string>
#include <vector>

namespace qor::testing {

// Every text passed to show_message since the last reset, in order.
std::vector<std::string> shown_messages();
// Every address passed to open_url since the last reset, in order.
std::vector<std::string> opened_urls();
// Makes the next message boxes fail (as without a desktop) or succeed with OK.
void set_message_box_available(bool available);
// Makes open_url fail with this text; an empty text makes it succeed.
void set_open_url_failure(std::string text);
void reset_desktop();

}  // namespace qor::testing

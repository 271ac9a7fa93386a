// The console's two tries of the devices on the line: a test label and a test mark.
#include "console/http.h"
#include "link/contact_end.h"
#include "link/http_client.h"

namespace qor::console {

Result<Response> test_mark(const Request&) {
  // A run time of this request's own, beside any of a contact end or a "Print".
  QOR_TRY(run_to_completion([] { return resend_last_chip(); }));
  return ok_text();
}

}  // namespace qor::console

// The printer and the laser server named by names that no name server answers: each request
// fails at its connect bound, and the console goes on serving.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <string>

#include "harness.h"

namespace qor::system_test {
namespace {

using Clock = std::chrono::steady_clock;

// The resolver's own give-up, far beyond the bounds of 10 s.
constexpr Seconds RESOLVER_TIMEOUT = 60s;
// Sets every field of the job form.
constexpr const char* JOB_FORM =
    "jid=7&job=W-1&part=P&qty=2&start=a&stop=b&checksum=c&chip=d&vendor=e&part_type=f&date=g&"
    "lot=h&user=i&machine=j";

class SilentNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped unless the test has namespaces of its own, because it binds port 53 and mounts over
    // files in /etc.
    if (!own_network()) GTEST_SKIP() << "no namespaces of the test's own here";
    sandbox.write_file(sandbox.root() / "resolv.conf",
                       "nameserver 127.0.0.1\noptions timeout:" +
                           std::to_string(RESOLVER_TIMEOUT.count()) + " attempts:1\n");
    // Lookups consult the hosts file first and then go to DNS.
    sandbox.write_file(sandbox.root() / "nsswitch.conf", "hosts: files dns\n");
    // In the test's own mount namespace, which the program shares.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // Making / private and recursive keeps the bind mounts below from propagating outside this
    // namespace.
    for (const char* file : {"resolv.conf", "nsswitch.conf"}) {
      const std::string target = std::string("/etc/") + file;
      ASSERT_EQ(::mount((sandbox.root() / file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
                0)
          << target;
    }
    // A name server that takes every query and answers none.
    name_server_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A bound UDP socket that is never read: queries wait in its buffer without an answer, so the
    // resolver keeps waiting instead of getting a port-unreachable error.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(name_server_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // The program starts only after the mounts are in place, so its lookups read the replaced
    // files.
    program_.emplace(sandbox);
    ASSERT_TRUE(program_->wait_ready()) << program_->transcript();
    ASSERT_TRUE(wait_for_port(8000)) << program_->transcript();
    // Stores settings that name hosts only the silent server could resolve; 303 confirms they were
    // kept.
    auto stored = http_post_form("/settings",
                                 "printer_host=printer.never-answers&printer_port=9100&"
                                 "laser_host=laser.never-answers&laser_port=4242&machine=");
    ASSERT_TRUE(stored) << program_->transcript();
    ASSERT_EQ(stored->status, 303) << stored->body;
  }

  void TearDown() override {
    if (program_) {
      // The program must still end with status 0 while its lookups are pending.
      program_->choose("Quit");
      EXPECT_EQ(program_->wait_exit(), 0) << program_->transcript();
    }
    if (name_server_ >= 0) ::close(name_server_);
  }

  Sandbox sandbox;
  int name_server_ = -1;
  std::optional<Program> program_;
};

struct Timed {
  std::optional<HttpAnswer> answer;
  Clock::duration took;
};

// Measures the whole request, from connect to answer.
Timed timed(const HttpRequest& request) {
  const auto start = Clock::now();
  auto answer = http(request);
  return {std::move(answer), Clock::now() - start};
}

TEST_F(SilentNames, TestPrintTestMarkAndAJobFailAtTheirConnectBound) {
  HttpRequest job_post;
  job_post.method = "POST";
  job_post.target = "/job";
  job_post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  job_post.body = JOB_FORM;
  HttpRequest test_print_get;
  test_print_get.target = "/test_print";
  HttpRequest test_mark_get;
  test_mark_get.target = "/test_mark";
  // Started together so that their lookups overlap inside the program.
  auto test_print = std::async(std::launch::async, timed, test_print_get);
  auto test_mark = std::async(std::launch::async, timed, test_mark_get);
  auto job = std::async(std::launch::async, timed, job_post);
  const struct {
    const char* route;
    Timed outcome;
    std::string log;
  } cases[] = {
      {"test_print", test_print.get(),
       "route test_print failed: printer printer.never-answers:9100: printer.never-answers was "
       "not resolved within 10 s"},
      {"test_mark", test_mark.get(),
       "route test_mark failed: cannot connect to laser.never-answers:4242: laser.never-answers "
       "was not resolved within 10 s"},
      {"job_post", job.get(),
       "route job_post failed: printer printer.never-answers:9100: printer.never-answers was not "
       "resolved within 10 s"},
  };
  // Each request must get an answer with status 500 and a log line naming the 10 s bound.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.outcome.answer) << c.route << "\n" << program_->transcript();
    EXPECT_EQ(c.outcome.answer->status, 500) << c.route;
    EXPECT_TRUE(program_->out().wait_for(c.log)) << program_->transcript();
    // Well before the resolver itself would give up.
    EXPECT_LT(c.outcome.took, RESOLVER_TIMEOUT / 2) << c.route;
    std::cout << c.route << " answered 500 after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(c.outcome.took).count()
              << " ms\n";
  }
  // Nothing waits for the lookups still running: the console serves on, and "Quit" ends the
  // program at once.
  auto home = http_get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  // The failed job post must have stored no row.
  EXPECT_EQ(db_rows(sandbox, "select count(*) from jobs"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

}  // namespace
}  // namespace qor::system_test

#include "console/request_reader.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bytes_server.h"
#include "support/server_client.h"

namespace qor::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Header or trailer field lines of exactly `bytes` bytes, CRLFs included.
std::string field_lines(std::size_t bytes) {
  std::string lines;
  while (bytes > 0) {
    std::size_t line = std::min<std::size_t>(bytes, 8000);
    if (bytes - line > 0 && bytes - line < 5) line -= 5;
    lines += "X: " + std::string(line - 5, 'a') + "\r\n";
    bytes -= line;
  }
  return lines;
}

// `count` fields of the smallest kind.
std::string tiny_fields(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "a:\r\n";
  return lines;
}

const std::string HOST = "\r\nHost: t\r\n\r\n";  // ends a request line
const std::string GET = "GET / HTTP/1.1\r\nHost: t\r\n";

struct BoundCase {
  std::string name, request;
  int status;
};

// Each bound with the largest request within it and the smallest beyond it.
std::vector<BoundCase> bound_cases() {
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";
  const auto post_job = [&](std::size_t length) {
    return "POST /job HTTP/1.1\r\nHost: t\r\n" + form_type +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'j');
  };
  const auto with_extensions = [](std::size_t length) {
    return CHUNKED_GET + "1;" + std::string(length - 1, 'e') + "\r\na\r\n0\r\n\r\n";
  };
  std::string unending_trailer = CHUNKED_GET + "0\r\n";
  while (unending_trailer.size() < 64 * 1024) unending_trailer += "X: a\r\n";
  return {
      {"request line of 8 KiB", "GET /?" + std::string(8192 - 15, 'q') + " HTTP/1.1" + HOST, 200},
      {"request line over 8 KiB", "GET /?" + std::string(8192 - 14, 'q') + " HTTP/1.1" + HOST, 414},
      {"request line without an end", "GET /" + std::string(20000, 'q'), 414},
      {"header field of 8 KiB", GET + "X: " + std::string(8189, 'a') + "\r\n\r\n", 200},
      {"header field over 8 KiB", GET + "X: " + std::string(8190, 'a') + "\r\n\r\n", 431},
      // Host's line is 9 bytes with its CRLF.
      {"header fields of 32 KiB", GET + field_lines(32768 - 9) + "\r\n", 200},
      {"header fields over 32 KiB", GET + field_lines(32769 - 9) + "\r\n", 431},
      // The count of fields is bounded too: see the wire cases.
      {"a 101st header field begun", GET + tiny_fields(100) + "a", 431},
      {"trailer field of 8 KiB", CHUNKED_GET + "0\r\nX: " + std::string(8189, 'a') + "\r\n\r\n",
       200},
      {"trailer field over 8 KiB", CHUNKED_GET + "0\r\nX: " + std::string(8190, 'a') + "\r\n\r\n",
       431},
      {"trailer field of 64 KiB less two",
       CHUNKED_GET + "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      // The header's fields, Host and "Transfer-Encoding: chunked", are 37 bytes with CRLFs.
      {"header and trailer fields of 32 KiB",
       CHUNKED_GET + "0\r\n" + field_lines(32768 - 37) + "\r\n", 200},
      {"header and trailer fields over 32 KiB",
       CHUNKED_GET + "0\r\n" + field_lines(32769 - 37) + "\r\n", 431},
      {"a trailer without its end", unending_trailer, 431},
      {"chunk extensions of 4 KiB", with_extensions(4096), 200},
      {"chunk extensions over 4 KiB", with_extensions(4097), 400},
      {"chunk line without an end", CHUNKED_GET + "1;" + std::string(20000, 'e'), 400},
      // Within the form limit the body reaches the form check, which refuses this one.
      {"body of the form limit", post_job(32768), 422},
      {"body over the form limit", post_job(32769), 413},
  };
}

TEST(ServerBounds, TheSmallestRequestOverEachBoundIsRefusedAndTheServerGoesOn) {
  Recorder recorder;
  auto server = start(test_routes(recorder));
  ASSERT_NE(server, nullptr);
  for (const BoundCase& c : bound_cases()) {
    SCOPED_TRACE(c.name);
    {
      Client client(server->port());
      client.send_raw(c.request);
      Answer answer = client.read_answer();
      EXPECT_EQ(answer.status, c.status);
      if (c.status != 200 && c.status != 422) {
        EXPECT_FALSE(answer.keep_alive);
        EXPECT_TRUE(client.closed_within(std::chrono::seconds(4)));
      }
    }
    Client next(server->port());
    EXPECT_EQ(next.send("GET", "/ok").body, "Ok");
  }
}

// The same bounds when the request arrives in reads of any size, so that a line or a bound
// falls across reads.
TEST(ServerBounds, HoldWhateverTheSizeOfTheReads) {
  Recorder recorder;
  BytesServer server(test_settings(), test_routes(recorder));
  for (const BoundCase& c : bound_cases()) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.request.size()}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      const std::string answered = server.answer(c.request, piece);
      ASSERT_GE(answered.size(), 12u);
      EXPECT_EQ(answered.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    }
  }
}

TEST(ServerBounds, RefusalsUseTheErrorPage) {
  Recorder recorder;
  auto server = start(test_routes(recorder));
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  client.send_raw("GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(8190, 'a') + "\r\n\r\n");
  Answer answer = client.read_answer();
  EXPECT_EQ(answer.status, 431);
  EXPECT_EQ(answer.reason, "Request Header Fields Too Large");
  EXPECT_EQ(answer.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(answer.body,
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>431 Request "
            "Header Fields Too Large</title></head>\n<body><h1>431 Request Header Fields Too "
            "Large</h1></body>\n</html>\n");
}

TEST(ServerBounds, TrailerFieldsAreReadAndDropped) {
  std::vector<Route> routes = {
      {"echo", "GET", "/", [](const Request& r) -> Result<Response> {
         return html_page(std::string(r.header("X-Late").value_or("none")) + "|" + r.body);
       }}};
  const std::string answered =
      BytesServer(test_settings(), std::move(routes))
          .answer(CHUNKED_GET + "3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Late: yes\r\n\r\n", 3);
  EXPECT_NE(answered.find("\r\n\r\nnone|abcde"), std::string::npos) << answered;
}

struct WireAnswer {
  int status = 0;
  bool keep_alive = false;
  std::string body;
  std::size_t content_length = 0;
};

// The answers in a connection's output, in order; the first has no body when it answers HEAD.
std::vector<WireAnswer> wire_answers(std::string_view output, bool first_to_head) {
  std::vector<WireAnswer> answers;
  while (!output.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    if (answers.empty() && first_to_head) parser.skip(true);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(output.data(), output.size()), ec);
    if (ec || !parser.is_done()) {
      ADD_FAILURE() << "not an HTTP answer: " << output;
      break;
    }
    output.remove_prefix(used);
    const auto& message = parser.get();
    WireAnswer answer{static_cast<int>(message.result_int()), message.keep_alive(), message.body(),
                      0};
    if (auto length = message.find(http::field::content_length); length != message.end())
      answer.content_length = std::stoul(std::string(length->value()));
    answers.push_back(std::move(answer));
  }
  return answers;
}

// A page that shows what its handler was handed.
Route echo_route() {
  return {"echo", "GET", "/echo", [](const Request& r) -> Result<Response> {
            return html_page(std::string(r.header("Host").value_or("none")) + "|" +
                             std::string(r.header("X-Real-IP").value_or("none")) + "|" + r.path +
                             "|" + r.query + "|" + r.body);
          }};
}

// How the server answers requests on the wire where its routes do not decide: the framing, Host,
// HEAD, the interim answer, trailers, the target's forms, empty lines and the count of fields.
// Each case is followed on its connection by a probe, "GET /ok", answered only if the
// connection goes on.
TEST(ServerWire, EachCaseIsAnsweredWithItsStatusAndClosesOrGoesOn) {
  struct Case {
    std::string name, bytes;
    std::vector<int> statuses;  // without the probe's
    bool closes;
    std::string body = {};  // of the first answer, when given
    bool probe = true;
  };
  const std::string post = "POST /job HTTP/1.1\r\nHost: t\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string chunked_form = std::string("3\r\njid\r\n") + "0\r\n\r\n";
  const std::string length = std::to_string(std::strlen(JOB_FORM));
  const std::string sized = "Content-Length: " + length + "\r\n";
  const std::string echo_chunked =
      "GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n";
  const Case cases[] = {
      // Transfer codings: only a final chunked frames a request.
      {"chunked, then another coding",
       post + form + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_form,
       {400},
       true},
      {"gzip alone, beside a length",
       post + form + "Transfer-Encoding: gzip\r\n" + sized + "\r\n" + JOB_FORM,
       {400},
       true},
      {"identity", post + form + "Transfer-Encoding: identity\r\n\r\n", {400}, true},
      {"chunked twice",
       post + form + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked_form,
       {400},
       true},
      {"an unknown coding before chunked",
       post + form + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_form,
       {501},
       true},
      {"an unknown coding in a field of its own",
       post + form + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_form,
       {501},
       true},
      {"chunked and a length",
       post + form + "Transfer-Encoding: chunked\r\n" + sized + "\r\n" + chunked_form,
       {400},
       true},
      {"a length and chunked",
       post + form + sized + "Transfer-Encoding: chunked\r\n\r\n" + chunked_form,
       {400},
       true},
      {"chunked from an HTTP/1.0 client",
       "POST /job HTTP/1.0\r\nConnection: keep-alive\r\n" + form +
           "Transfer-Encoding: chunked\r\n\r\n" + chunked_form,
       {400},
       true},
      {"chunked in any case",
       "GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ChunKed\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {200},
       false,
       "t|none|/echo||ab"},
      // Content-Length: only the same text repeated, as a proxy in front would read it too.
      {"a length twice", post + form + sized + sized + "\r\n" + JOB_FORM, {303}, false},
      {"a length twice in one field",
       post + form + "Content-Length: " + length + ", " + length + "\r\n\r\n" + JOB_FORM,
       {303},
       false},
      {"a length and the same with a leading zero",
       post + form + sized + "Content-Length: 0" + length + "\r\n\r\n" + JOB_FORM,
       {400},
       true},
      {"a length and the same with a leading zero in one field",
       post + form + "Content-Length: " + length + ", 0" + length + "\r\n\r\n" + JOB_FORM,
       {400},
       true},
      // A folded field line (obs-fold): refused rather than unfolded.
      {"a field folded with a blank",
       "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: b\r\n c\r\n\r\n",
       {400},
       true},
      {"a field folded with a tab",
       "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: b\r\n\tc\r\n\r\n",
       {400},
       true},
      {"chunked folded into an empty Transfer-Encoding",
       post + form + "Transfer-Encoding:\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + chunked_form,
       {400},
       true},
      // What a recipient must accept: empty list elements, blanks before an extension's ";".
      {"an empty list element after chunked",
       "GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked,\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {200},
       false,
       "t|none|/echo||ab"},
      {"blanks before a chunk extension",
       "GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2 "
       "\t;x=1\r\nab\r\n0\r\n\r\n",
       {200},
       false,
       "t|none|/echo||ab"},
      // HEAD: the header of the answer alone, no route serving it.
      {"HEAD", "HEAD /ok HTTP/1.1\r\nHost: t\r\n\r\n", {404}, false, ""},
      // Host.
      {"no Host", "GET /ok HTTP/1.1\r\n\r\n", {400}, true},
      {"two Hosts", "GET /ok HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n", {400}, true},
      {"a Host with a space", "GET /ok HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, true},
      {"a Host with user", "GET /ok HTTP/1.1\r\nHost: me@t\r\n\r\n", {400}, true},
      {"a Host with a bad port", "GET /ok HTTP/1.1\r\nHost: t:80x\r\n\r\n", {400}, true},
      {"a Host with an open bracket", "GET /ok HTTP/1.1\r\nHost: [::1\r\n\r\n", {400}, true},
      {"a Host not IPv6 in brackets", "GET /ok HTTP/1.1\r\nHost: [t]\r\n\r\n", {400}, true},
      {"two Hosts from HTTP/1.0", "GET /ok HTTP/1.0\r\nHost: t\r\nHost: u\r\n\r\n", {400}, true},
      {"IPv6 and a port",
       "GET /echo HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n",
       {200},
       false,
       "[::1]:8000|none|/echo||"},
      {"a name, percent-encoded, and an empty port",
       "GET /echo HTTP/1.1\r\nHost: a%2Db.example:\r\n\r\n",
       {200},
       false,
       "a%2Db.example:|none|/echo||"},
      {"an empty Host", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", {200}, false, "|none|/echo||"},
      {"HTTP/1.0 without Host",
       "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200},
       false,
       "none|none|/echo||"},
      // No interim answer to HTTP/1.0, even with the body still to come in small reads.
      {"Expect from HTTP/1.0",
       "POST /job HTTP/1.0\r\nConnection: keep-alive\r\n" + form + "Expect: 100-continue\r\n" +
           sized + "\r\n" + JOB_FORM,
       {303},
       false},
      // Trailer fields are dropped.
      {"X-Real-IP in the trailer",
       echo_chunked + "0\r\nX-Real-IP: 10.9.9.9\r\n\r\n",
       {200},
       false,
       "t|none|/echo||ab"},
      {"Content-Type in the trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n3\r\njid\r\n0\r\n" + form + "\r\n",
       {404},
       false},
      // The absolute form: its authority is the Host.
      {"an absolute target",
       "GET http://127.0.0.1:8000/echo?x=1 HTTP/1.1\r\nHost: t\r\n\r\n",
       {200},
       false,
       "127.0.0.1:8000|none|/echo|x=1|"},
      {"an absolute target without Host",
       "GET HTTPS://Console.Example/echo HTTP/1.1\r\n\r\n",
       {200},
       false,
       "Console.Example|none|/echo||"},
      {"an absolute target without a path",
       "GET http://t?max=3 HTTP/1.1\r\n\r\n",
       {200},
       false,
       "root:max=3"},
      {"an absolute target and two Hosts",
       "GET http://t/echo HTTP/1.1\r\nHost: u\r\nHost: v\r\n\r\n",
       {200},
       false,
       "t|none|/echo||"},
      {"an absolute target without a host",
       "GET http:///ok HTTP/1.1\r\nHost: t\r\n\r\n",
       {400},
       true},
      {"an absolute target with user",
       "GET http://me@t/ok HTTP/1.1\r\nHost: t\r\n\r\n",
       {400},
       true},
      // Empty lines before a request line; a bare LF.
      {"empty lines before the request",
       "\r\n\r\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n",
       {200},
       false,
       "Ok"},
      {"a CRLF after a form", post + form + sized + "\r\n" + JOB_FORM + "\r\n", {303}, false},
      {"a bare LF ends the head", "GET /ok HTTP/1.1\r\nHost: t\r\n\n", {400}, true, {}, false},
      {"a bare LF ends a field", "GET /ok HTTP/1.1\r\nHost: t\n", {400}, true, {}, false},
      {"a bare LF before the request", "\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n", {400}, true},
      // The count of fields.
      {"100 header fields", GET + tiny_fields(99) + "\r\n", {200}, false},
      {"101 header fields", GET + tiny_fields(100) + "\r\n", {431}, true},
      {"100 trailer fields", echo_chunked + "0\r\n" + tiny_fields(100) + "\r\n", {200}, false},
      {"101 trailer fields", echo_chunked + "0\r\n" + tiny_fields(101) + "\r\n", {431}, true},
  };
  const std::string probe = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";
  // One server for every case, as a connection leaves nothing behind for the next.
  Recorder recorder;
  std::vector<Route> routes = test_routes(recorder);
  routes.push_back(echo_route());
  BytesServer server(test_settings(), std::move(routes));
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      recorder.seen.clear();
      const std::string output = server.answer(c.bytes + (c.probe ? probe : ""), piece);
      const bool head = c.bytes.starts_with("HEAD");
      const std::vector<WireAnswer> answers = wire_answers(output, head);
      std::vector<int> statuses;
      for (const WireAnswer& answer : answers) statuses.push_back(answer.status);
      std::vector<int> expected = c.statuses;
      if (!c.closes && c.probe) expected.push_back(200);
      ASSERT_EQ(statuses, expected) << output;
      if (c.closes) {
        EXPECT_FALSE(answers.back().keep_alive);
      }
      if (!c.closes && c.probe) {
        EXPECT_EQ(answers.back().body, "Ok");
      }
      if (head) {
        EXPECT_GT(answers.front().content_length, 0u);
      }
      if (!c.body.empty()) {
        EXPECT_EQ(answers.front().body, c.body);
      }
      // No form was taken where the case refuses it or its type is not a form's.
      if (c.statuses.back() != 303) {
        EXPECT_TRUE(recorder.seen.empty());
      }
    }
  }
}

// A client that sends its pieces, each in a read of its own, and then holds its side open: a read
// past the last piece waits for bytes that never come, so it is recorded and ended at once.
class PiecesStream {
 public:
  using executor_type = asio::any_io_executor;
  PiecesStream(executor_type executor, std::vector<std::string> pieces)
      : executor_(std::move(executor)), pieces_(std::move(pieces)) {}
  executor_type get_executor() const { return executor_; }
  bool waited() const { return waited_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          beast::error_code ec = asio::error::operation_aborted;
          std::size_t n = 0;
          if (next_ < pieces_.size()) {
            // A piece larger than the room goes on in the next read.
            ec = {};
            n = asio::buffer_copy(into, asio::buffer(pieces_[next_]) + at_);
            at_ += n;
            if (at_ == pieces_[next_].size()) {
              ++next_;
              at_ = 0;
            }
          } else {
            waited_ = true;
          }
          asio::post(executor_, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;  // into the next piece
  bool waited_ = false;
};

struct LineRead {
  beast::error_code ec;
  bool waited = false;
  int refusal = 0;
};

// Reads a request's head from pieces cut at `cuts`, as the server reads one.
LineRead read_head(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(bytes.substr(at, cut - at));
    at = cut;
  }
  pieces.push_back(bytes.substr(at));
  asio::io_context io;
  PiecesStream stream(io.get_executor(), std::move(pieces));
  beast::flat_buffer buffer(REQUEST_READ_BUFFER_LIMIT);
  RequestReader reader(32 * 1024);
  LineRead read;
  asio::co_spawn(io, read_request(stream, buffer, reader, true),
                 [&](std::exception_ptr, beast::error_code ec) { read.ec = ec; });
  io.run();
  read.waited = stream.waited();
  read.refusal = reader.refusal();
  return read;
}

// Bad request lines, refused when their CRLF arrives however their bytes were split: the parser
// must not wait for the rest of a head that a client may never send.
TEST(RequestLine, ABadLineIsRefusedWhenItsEndArrivesHoweverItIsSplit) {
  const std::vector<std::string> lines = {
      "GET /home.js\r\n",            // no version
      "GET /home.js \r\n",           // an empty version
      "GET /home.js HTTP/11\r\n",    // not a version
      "GET /home.js HTTP/1.1 \r\n",  // a blank after the version
      "GET\r\n",                     // a method alone
      "\r\n\r\nGET /home.js\r\n",    // after empty lines
  };
  for (const std::string& line : lines) {
    const LineRead whole = read_head(line, {});
    ASSERT_FALSE(whole.waited) << line;
    ASSERT_EQ(whole.ec.category(), http::make_error_code(http::error::bad_target).category())
        << line << whole.ec.message();
    // Two pieces cut anywhere, the three writes of a slow client, and a byte a read.
    std::vector<std::vector<std::size_t>> splits;
    for (std::size_t cut = 1; cut < line.size(); ++cut) splits.push_back({cut});
    splits.push_back({line.size() / 2, line.size() - 2});
    std::vector<std::size_t> bytes;
    for (std::size_t cut = 1; cut < line.size(); ++cut) bytes.push_back(cut);
    splits.push_back(bytes);
    for (const auto& cuts : splits) {
      std::string cut_at;
      for (const std::size_t cut : cuts) cut_at += " " + std::to_string(cut);
      SCOPED_TRACE(line + " cut at" + cut_at);
      const LineRead split = read_head(line, cuts);
      EXPECT_FALSE(split.waited) << "the reader waited for more after the line's end";
      EXPECT_EQ(split.ec, whole.ec) << split.ec.message();
    }
  }
}

// A good line in pieces is read on, its head still to come.
TEST(RequestLine, AGoodLineInPiecesWaitsForItsHead) {
  const std::string line = "GET /home.js HTTP/1.1\r\n";
  for (std::size_t cut = 1; cut < line.size(); ++cut) {
    SCOPED_TRACE(cut);
    const LineRead split = read_head(line, {cut});
    EXPECT_TRUE(split.waited);
    EXPECT_EQ(split.ec, asio::error::operation_aborted);
  }
}

// Whatever its status, a refusal ends the read with the reader's own error, not the parser's.
TEST(RequestRefusal, EndsTheReadWithAnErrorThatNamesIt) {
  const BoundCase cases[] = {
      {"two lengths", GET + "Content-Length: 1\r\nContent-Length: 01\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"a request line over its bound", "GET /" + std::string(REQUEST_LINE_LIMIT, 'q'), 414},
      {"a field over its bound", GET + "X: " + std::string(FIELD_LINE_LIMIT, 'a') + "\r\n", 431},
      {"an unknown coding", GET + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LineRead read = read_head(c.request, {});
    EXPECT_EQ(read.ec, RequestError::refused) << read.ec.message();
    EXPECT_EQ(read.ec.message(), "the request was refused");
    EXPECT_EQ(read.refusal, c.status);
  }
}

// HEAD has no route, so it answers the 404 that GET of an unknown path answers, without its body.
TEST(ServerWire, HeadAnswersTheHeaderThatGetWouldWithoutTheBody) {
  Recorder recorder;
  BytesServer server(test_settings(), test_routes(recorder));
  const std::string got = server.answer("GET /ok/ HTTP/1.1\r\nHost: t\r\n\r\n", 65536);
  const std::string headed = server.answer("HEAD /ok/ HTTP/1.1\r\nHost: t\r\n\r\n", 65536);
  const std::size_t end = got.find("\r\n\r\n") + 4;
  // Each carries the Date of the second it was written in.
  EXPECT_EQ(without_dates(headed), without_dates(got.substr(0, end)));
  EXPECT_NE(got.find("Content-Length: " + std::to_string(got.size() - end)), std::string::npos);
}

}  // namespace
}  // namespace qor::console

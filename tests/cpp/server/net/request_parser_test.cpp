// The request parser fed raw bytes: whole requests, the same bytes in
// small reads, oversize heads, broken chunk framing, smuggling shapes and
// pipelined requests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "tavri/server/net/request_parser.h"

using tavri::server::net::ByteBudget;
using tavri::server::net::RequestParser;
namespace http = boost::beast::http;

namespace {

struct Limits {
    std::size_t header = 1024;
    std::size_t body = 64;
    std::size_t budget = 1024;
};

struct Outcome {
    bool done = false;
    boost::beast::error_code ec;  // need_more is not an error here: !done says it
    unsigned status = 0;          // the parser's own refusal, 0: none
    std::string target;
    std::string body;
    std::size_t consumed = 0;  // bytes of the input the request took
};

// Feeds the input in reads of `step` bytes (0: all at once) the way a
// connection does: unconsumed bytes stay in the buffer for the next read.
Outcome parse(const std::string& input, std::size_t step, Limits limits = {}, ByteBudget* shared = nullptr) {
    ByteBudget own(limits.budget);
    ByteBudget& budget = shared != nullptr ? *shared : own;
    RequestParser p(budget, limits.header, limits.body);
    p.eager(true);
    Outcome out;
    std::string pending;
    std::size_t fed = 0;
    while (!p.is_done() && fed < input.size()) {
        const std::size_t n = step == 0 ? input.size() - fed : std::min(step, input.size() - fed);
        pending.append(input, fed, n);
        fed += n;
        while (!p.is_done() && !pending.empty()) {
            boost::beast::error_code ec;
            const std::size_t used = p.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            out.consumed += used;
            if (ec == http::error::need_more) break;
            if (ec) {
                out.ec = ec;
                out.status = p.rejection().status;
                return out;
            }
            if (used == 0) break;
        }
    }
    out.done = p.is_done();
    if (out.done) {
        out.target = std::string(p.get().target());
        out.body = p.get().body();
    }
    return out;
}

const std::string kGet = "GET /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kPost = "POST /hook HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
const std::string kChunked =
    "POST /hook HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;ext=1\r\nlo\r\n0\r\n\r\n";

}  // namespace

TEST(RequestParser, ReadsWholeRequestsFromAnySplitOfTheBytes) {
    struct Case {
        const char* name;
        std::string input;
        std::string target, body;
    };
    const std::vector<Case> cases = {
        {"get", kGet, "/api/v1/sessions", ""},
        {"content-length body", kPost, "/hook", "hello"},
        {"chunked body", kChunked, "/hook", "hello"},
        {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", "/", ""},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {0, 1, 2, 7}) {
            const Outcome o = parse(c.input, step);
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            EXPECT_TRUE(o.done) << o.ec.message();
            EXPECT_EQ(o.status, 0u);
            EXPECT_EQ(o.target, c.target);
            EXPECT_EQ(o.body, c.body);
            EXPECT_EQ(o.consumed, c.input.size());
        }
    }
}

TEST(RequestParser, RefusesBadFramingWithTheRightStatus) {
    const std::string big(300, 'a');
    struct Case {
        const char* name;
        std::string input;
        // The parser's own refusal (0: the HTTP library refused); none: either
        // may refuse first, the error alone decides the answer (431).
        std::optional<unsigned> status;
        http::error error;
    };
    const std::vector<Case> cases = {
        {"header over the limit", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + big + big + big + "\r\n\r\n", std::nullopt,
         http::error::header_limit},
        {"many small headers over the limit",
         "GET / HTTP/1.1\r\nHost: h\r\n" + [] {
             std::string s;
             for (int i = 0; i < 60; ++i) s += "X-" + std::to_string(i) + ": 0123456789\r\n";
             return s;
         }() + "\r\n",
         std::nullopt, http::error::header_limit},
        {"chunk extension over the header limit",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" + big + big + big + big + "=1\r\na\r\n0\r\n\r\n",
         std::nullopt, http::error::header_limit},
        {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, http::error::bad_field},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, http::error::bad_field},
        {"gzip then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400,
         http::error::bad_transfer_encoding},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         std::nullopt, http::error::bad_transfer_encoding},
        {"chunked on http/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         http::error::bad_transfer_encoding},
        {"unknown expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\na", 417,
         http::error::bad_field},
        {"length over the body limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n", 0,
         http::error::body_limit},
        {"chunk over the body limit",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n",
         0, http::error::body_limit},
        {"chunks adding up over the body limit",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') + "\r\n21\r\n" +
             std::string(33, 'y') + "\r\n0\r\n\r\n",
         0, http::error::body_limit},
        {"chunk size not hex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 0,
         http::error::bad_chunk},
        {"chunk size overflowing",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nab\r\n0\r\n\r\n", 0,
         http::error::bad_chunk},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {0, 3}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const Outcome o = parse(c.input, step);
            EXPECT_FALSE(o.done);
            EXPECT_EQ(o.ec, c.error) << o.ec.message();
            if (c.status) EXPECT_EQ(o.status, *c.status);
        }
    }
}

TEST(RequestParser, BodiesShareOneBudgetAndGiveItBack) {
    ByteBudget budget(8);
    {
        const Outcome o = parse(kPost, 0, {}, &budget);  // 5 of 8 bytes
        EXPECT_TRUE(o.done);
    }
    EXPECT_EQ(budget.used(), 0u) << "a finished parser returns its bytes";

    ASSERT_TRUE(budget.reserve(4));  // another connection holds half
    const Outcome busy = parse(kPost, 0, {}, &budget);  // 5 > 4 left
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(parse(kChunked, 1, {}, &budget).status, 503u) << "chunks reserve as they come: 3, then 2 > 1 left";
    budget.release(1);
    const Outcome chunked = parse(kChunked, 1, {}, &budget);  // 3 + 2 fit in the 5 left
    EXPECT_TRUE(chunked.done);
    EXPECT_EQ(budget.used(), 3u);
}

TEST(RequestParser, PipelinedRequestsAreReadOneAfterAnother) {
    // Each parser takes exactly its request's bytes; what follows is the
    // next request, never part of a body.
    const std::string stream = kPost + kChunked + kGet;
    std::string rest = stream;
    std::vector<std::string> bodies, targets;
    while (!rest.empty()) {
        const Outcome o = parse(rest, 0);
        ASSERT_TRUE(o.done) << o.ec.message();
        targets.push_back(o.target);
        bodies.push_back(o.body);
        rest.erase(0, o.consumed);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/hook", "/hook", "/api/v1/sessions"}));
    EXPECT_EQ(bodies, (std::vector<std::string>{"hello", "hello", ""}));

    // A body framed by both lengths is refused rather than read as the
    // next request (the smuggling shape).
    const Outcome smuggled = parse(
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kGet, 0);
    EXPECT_FALSE(smuggled.done);
    EXPECT_EQ(smuggled.ec, http::error::bad_transfer_encoding);
}

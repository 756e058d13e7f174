// The HTTP request parser of the dashboard server.
//
// A request parser on top of the HTTP library's incremental parser that
// keeps the whole request within the server's limits and refuses framing
// the server cannot read safely:
//   - the request line, the headers and any trailers of a chunked body
//     count against one header limit (431), and no single field can exceed
//     what the header container holds (it would throw);
//   - request bodies reserve their bytes from the budget shared by all
//     connections (503 when it is spent), and the body limit holds for
//     chunked bodies too (413);
//   - any Transfer-Encoding other than exactly "chunked", a body framed by
//     both Content-Length and Transfer-Encoding, a missing or repeated Host
//     on HTTP/1.1 and an Expect other than 100-continue are refused (400,
//     417) so no body can be read as a second request.
// When a callback refuses, rejection() says with which status and reason.
//
// Used by one connection at a time; not thread-safe.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "tavri/server/net/server_core.h"

namespace tavri::server::net {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    using message_type = boost::beast::http::request<boost::beast::http::string_body>;
    struct Rejection {
        unsigned status = 0;  // 0: none
        std::string reason;
    };

    RequestParser(ByteBudget& budget, std::size_t header_limit, std::size_t body_limit)
        : budget_(budget), header_limit_(header_limit), body_limit_(body_limit) {
        this->header_limit(static_cast<std::uint32_t>(header_limit));
        this->body_limit(body_limit);
    }
    ~RequestParser() override { budget_.release(reserved_); }

    message_type& get() { return m_; }
    message_type release() { return std::move(m_); }
    const Rejection& rejection() const { return rejection_; }
    bool expects_continue() const { return expect_continue_; }

private:
    using error_code = boost::beast::error_code;
    using field = boost::beast::http::field;
    using string_view = boost::beast::string_view;

    void refuse(error_code& ec, unsigned status, std::string reason, boost::beast::http::error code) {
        rejection_ = {status, std::move(reason)};
        ec = code;
    }
    bool count_header_bytes(std::size_t n, error_code& ec) {
        header_bytes_ += n;
        if (header_bytes_ <= header_limit_) return true;
        refuse(ec, 431, "request header too large", boost::beast::http::error::header_limit);
        return false;
    }
    bool reserve(std::size_t n, error_code& ec) {
        if (budget_.reserve(n)) {
            reserved_ += n;
            return true;
        }
        refuse(ec, 503, "server busy: too many request bodies in progress", boost::beast::http::error::body_limit);
        return false;
    }

    void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                         error_code& ec) override {
        if (!count_header_bytes(method_str.size() + target.size() + 12, ec)) return;
        try {
            if (method == boost::beast::http::verb::unknown)
                m_.method_string(method_str);
            else
                m_.method(method);
            m_.target(target);
        } catch (const std::exception&) {
            refuse(ec, 414, "request target too long", boost::beast::http::error::bad_target);
            return;
        }
        m_.version(version);
    }
    void on_response_impl(int, string_view, int, error_code& ec) override { ec = boost::beast::http::error::bad_version; }

    void on_field_impl(field name, string_view name_string, string_view value, error_code& ec) override {
        // The field container stores sizes in 16 bits and throws beyond them.
        if (!count_header_bytes(name_string.size() + value.size() + 4, ec)) return;
        if (name_string.size() > 1024 || value.size() > 60000)
            return refuse(ec, 431, "request header too large", boost::beast::http::error::header_limit);
        if (!in_body_) {
            if (name == field::host) ++hosts_;
            if (name == field::transfer_encoding) {
                if (!transfer_encoding_.empty()) transfer_encoding_ += ',';
                transfer_encoding_.append(value.data(), value.size());
            }
            if (name == field::content_length) has_content_length_ = true;
            if (name == field::expect) expect_.assign(value.data(), value.size());
        }
        try {
            m_.insert(name, name_string, value);
        } catch (const std::exception&) {
            refuse(ec, 431, "request header too large", boost::beast::http::error::header_limit);
        }
    }

    void on_header_impl(error_code& ec) override {
        in_body_ = true;
        if (m_.version() >= 11 && hosts_ == 0)
            return refuse(ec, 400, "missing Host header", boost::beast::http::error::bad_field);
        if (hosts_ > 1) return refuse(ec, 400, "more than one Host header", boost::beast::http::error::bad_field);
        if (!transfer_encoding_.empty()) {
            if (!only_chunked(transfer_encoding_))
                return refuse(ec, 400, "unsupported transfer coding", boost::beast::http::error::bad_transfer_encoding);
            if (has_content_length_)
                return refuse(ec, 400, "both Content-Length and Transfer-Encoding",
                              boost::beast::http::error::bad_transfer_encoding);
            if (m_.version() < 11)
                return refuse(ec, 400, "chunked transfer coding needs HTTP/1.1",
                              boost::beast::http::error::bad_transfer_encoding);
        }
        if (!expect_.empty()) {
            if (!iequals(trim(expect_), "100-continue"))
                return refuse(ec, 417, "unsupported expectation", boost::beast::http::error::bad_field);
            expect_continue_ = m_.version() >= 11;
        }
    }

    void on_body_init_impl(boost::optional<std::uint64_t> const& content_length, error_code& ec) override {
        if (!content_length) return;
        if (*content_length > body_limit_) {
            ec = boost::beast::http::error::body_limit;
            return;
        }
        if (!reserve(static_cast<std::size_t>(*content_length), ec)) return;
        m_.body().reserve(static_cast<std::size_t>(*content_length));
    }
    std::size_t on_body_impl(string_view body, error_code& ec) override {
        m_.body().append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override {
        if (!count_header_bytes(extensions.size(), ec)) return;
        if (size > body_limit_ || m_.body().size() + size > body_limit_) {
            ec = boost::beast::http::error::body_limit;
            return;
        }
        reserve(static_cast<std::size_t>(size), ec);
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        m_.body().append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    }
    static bool iequals(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
    // Exactly one coding, "chunked": anything else cannot be decoded here.
    static bool only_chunked(std::string_view te) {
        int count = 0;
        bool chunked = false;
        while (true) {
            std::size_t comma = te.find(',');
            std::string_view item = trim(te.substr(0, comma));
            if (!item.empty()) {
                ++count;
                chunked = iequals(item, "chunked");
            }
            if (comma == std::string_view::npos) break;
            te.remove_prefix(comma + 1);
        }
        return count == 1 && chunked;
    }

    ByteBudget& budget_;
    const std::size_t header_limit_;
    const std::size_t body_limit_;
    message_type m_;
    Rejection rejection_;
    std::size_t header_bytes_ = 0;
    std::size_t reserved_ = 0;
    int hosts_ = 0;
    bool has_content_length_ = false;
    bool in_body_ = false;
    bool expect_continue_ = false;
    std::string transfer_encoding_;
    std::string expect_;
};

}  // namespace tavri::server::net

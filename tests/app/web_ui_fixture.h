// The web UI's request handler, reached through the server's dispatch as a
// request reaches it, answering on one end of a socket pair; settings and
// arguments start empty, and the configuration file may be written.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/web_ui.h"
#include "foundation/config.h"
#include "foundation/http_server.h"
#include "foundation/util.h"
#include "support/command_line.h"
#include "support/root_place.h"
#include "support/test_support.h"

// Every byte of `text` as a "%XX" escape: a query value the server decodes
// back to `text`, whatever it holds.
inline std::string query_value(const std::string& text) { return util::format_bytes(text, "%%%02X"); }

struct WebUiReply {
    int handled = 0;
    std::string bytes;
    std::string head() const { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }
    std::string body() const {
        size_t p = bytes.find("\r\n\r\n");
        return p == std::string::npos ? std::string() : bytes.substr(p + 4);
    }
};

class WebUiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        httpd_config_t c{};
        c.handler = httpd_request_handler;
        server_.configure(c);
        libcommon_impl::ArgsData::instance()->reset();
        reset_settings();
        saved_writable_ = config_writable;
        config_writable = true;
    }
    void TearDown() override {
        config_writable = saved_writable_;
        reset_settings();
        libcommon_impl::ArgsData::instance()->reset();
    }

    // The command line: the test's configuration file and `extra`.
    void args(const std::vector<std::string>& extra) {
        std::vector<std::string> all = {"kestrad", "--config-file=" + dir_.file("k.ini")};
        all.insert(all.end(), extra.begin(), extra.end());
        command_line_.set(std::move(all));
    }

    // The request as the server hands it over to the handler: path, query
    // (none when empty) and the header lines after the request line.
    WebUiReply call(const std::string& path, const std::string& query = std::string(),
                    const std::string& headers = std::string()) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        WebUiReply r;
        // Large pages need a reader while they are written.
        std::string got;
        std::thread reader([&] {
            char b[8192];
            ssize_t n;
            while ((n = ::recv(sv[1], b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
        });
        r.handled = server_.dispatch(sv[0], path.c_str(), query.empty() ? nullptr : query.c_str(), headers.c_str(),
                                     nullptr);
        ::shutdown(sv[0], SHUT_RDWR);
        reader.join();
        ::close(sv[0]);
        ::close(sv[1]);
        r.bytes = got;
        return r;
    }

    cHTTPServer server_;  // never started: only its dispatch is used
    // Root's alone from "/" down where the tests run as root: the guard's
    // tests save names in it that only root may change.
    testing_support::TempDir dir_{testing_support::root_temp_parent()};
    bool saved_writable_ = false;
    testing_support::CommandLine command_line_;
};

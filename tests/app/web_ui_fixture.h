// The web UI's request handler, called as the server calls it, answering on
// one end of a socket pair; settings and arguments start empty, and the
// configuration file may be written.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "app/settings.h"
#include "app/web_ui.h"
#include "foundation/config.h"
#include "foundation/http_request.h"
#include "support/command_line.h"
#include "support/test_support.h"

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

    // The request as the server hands it over: path, and the query cut
    // into decoded parts.
    WebUiReply call(const std::string& path, const std::string& query = std::string()) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        char buf[kHttpQueryMax];
        char* params[kHttpMaxParams + 1] = {nullptr};
        int count = query.empty() ? 0 : http_split_query(query.c_str(), buf, params);
        WebUiReply r;
        // Large pages need a reader while they are written.
        std::string got;
        std::thread reader([&] {
            char b[8192];
            ssize_t n;
            while ((n = ::recv(sv[1], b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
        });
        r.handled = httpd_request_handler(sv[0], path.c_str(), params, count, "", nullptr);
        ::shutdown(sv[0], SHUT_RDWR);
        reader.join();
        ::close(sv[0]);
        ::close(sv[1]);
        r.bytes = got;
        return r;
    }

    testing_support::TempDir dir_;
    bool saved_writable_ = false;
    testing_support::CommandLine command_line_;
};

// Headless chromium driven over its DevTools pipe (descriptors 3 and 4 of
// the browser, NUL-terminated JSON messages): open a page, run script in it
// and wait for a condition of the page with a deadline, where a fixed
// virtual-time budget would either waste time or, on a loaded machine, end
// before the page is ready.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/web_ui.h"
#include "foundation/json_reader.h"
#include "support/test_support.h"

namespace testing_support {

class HeadlessBrowser {
public:
    static constexpr const char* kChromium = "/usr/bin/chromium";

    // Starts the browser with its profile in `profile_dir`; its own output
    // goes to <profile_dir>/browser.log. `names` maps host names of the
    // tests' own to addresses ("MAP station 127.0.0.1, MAP other
    // 127.0.0.1"): a page reached by such a name is a page of the local
    // network to the browser, as the station is to its owner's.
    explicit HeadlessBrowser(const std::string& profile_dir, const std::string& names = std::string()) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0) return;
        if (::pipe2(from, O_CLOEXEC) != 0) {
            ::close(to[0]);
            ::close(to[1]);
            return;
        }
        const std::string log = profile_dir + "/browser.log";
        std::vector<std::string> args = {kChromium,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + profile_dir,
                                         "--disable-quic",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         // The browser's own services would
                                         // look up their hosts: none but the
                                         // page's loopback address resolves.
                                         "--host-resolver-rules=" + (names.empty() ? "" : names + ", ") +
                                             "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                         "about:blank"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Out of the way of 3 and 4 first, then into place (dup2 clears
            // close-on-exec on the copies).
            const int in = ::fcntl(to[0], F_DUPFD, 10), out = ::fcntl(from[1], F_DUPFD, 10);
            if (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) ::_exit(126);
            const int null_in = ::open("/dev/null", O_RDONLY);
            const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null_in >= 0) ::dup2(null_in, 0);
            if (log_fd >= 0) {
                ::dup2(log_fd, 1);
                ::dup2(log_fd, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
        if (pid_ < 0) return;
        cjson reply;
        std::string target;
        if (!command("{\"method\":\"Target.createTarget\",\"params\":{\"url\":\"about:blank\"}}", "", &reply))
            return;
        target = text(reply, "targetId");
        if (!command("{\"method\":\"Target.attachToTarget\",\"params\":{\"targetId\":\"" + target +
                         "\",\"flatten\":true}}",
                     "", &reply))
            return;
        session_ = text(reply, "sessionId");
    }

    ~HeadlessBrowser() {
        if (pid_ > 0) {
            cjson reply;
            if (to_ >= 0) command("{\"method\":\"Browser.close\"}", "", &reply, std::chrono::milliseconds(5000));
            if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // True once the browser runs and a page is attached.
    bool ready() const { return !session_.empty(); }

    // Starts loading `url` in the page.
    bool navigate(const std::string& url) {
        cjson reply;
        return command("{\"method\":\"Page.navigate\",\"params\":{\"url\":\"" + json_escape(url) + "\"}}", session_,
                       &reply);
    }

    // The value of a script expression, as text (a string as it is, true
    // and false as "1" and "0"); empty when it failed or gave nothing.
    std::string eval(const std::string& expression) {
        cjson reply;
        if (!command("{\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"" + json_escape(expression) +
                         "\",\"returnByValue\":true}}",
                     session_, &reply))
            return "";
        cjsonnode* v = reply.node("result")->node("result")->node("value");
        return v->text ? v->text : "";
    }

    // Waits until the expression is true in the page.
    bool wait_for(const std::string& expression,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
        return wait_until([&] { return eval("!!(" + expression + ")") == "1"; }, timeout);
    }

    // The page's document as markup.
    std::string dom() { return eval("document.documentElement.outerHTML"); }

private:
    static std::string text(cjson& reply, const char* member) {
        const char* t = reply.node("result")->node_text(member, 0);
        return t ? t : "";
    }

    // Sends one command (`body` without its id, with the session when one
    // is given) and waits for its answer, skipping events.
    bool command(const std::string& body, const std::string& session, cjson* reply,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
        const int id = ++last_id_;
        std::string msg = "{\"id\":" + std::to_string(id);
        if (!session.empty()) msg += ",\"sessionId\":\"" + session + "\"";
        msg += "," + body.substr(1);
        msg.push_back('\0');
        for (size_t off = 0; off < msg.size();) {
            const ssize_t n = ::write(to_, msg.data() + off, msg.size() - off);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        const auto end = std::chrono::steady_clock::now() + timeout * slow_factor();
        for (;;) {
            for (size_t nul; (nul = pending_.find('\0')) != std::string::npos;) {
                const std::string one = pending_.substr(0, nul);
                pending_.erase(0, nul + 1);
                if (!reply->parse(one.c_str())) continue;
                const char* got = reply->node_text("id", 0);
                if (got && std::to_string(id) == got) return reply->find("error") == nullptr;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            struct pollfd p = {from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return false;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int last_id_ = 0;
    std::string session_;
    std::string pending_;
};

}  // namespace testing_support

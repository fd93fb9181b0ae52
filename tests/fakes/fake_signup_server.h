// A stand-in for the service's self-service page on 127.0.0.1: each
// request's query is recorded, and the answer is chosen by its action
// ("check", "verify", "register", "update"): a success with an info text,
// a sharing key and an airport summary, a refusal with or without an info
// text, an empty body, or a body that is not JSON. An action can be given a
// sequence of answers; its last answer then repeats.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"

class FakeSignupServer {
public:
    enum class Reply { kSuccess, kRefusal, kBareRefusal, kEmpty, kNotJson };

    static constexpr const char* kKey = "9F3A7C21D04E8B65";
    static constexpr const char* kSummary = "John F Kennedy Intl, New York, US";

    FakeSignupServer() : http_([this](const std::string& request) { return respond(request); }) {}

    // "127.0.0.1:<port>", for the signup-host setting.
    std::string host() const { return "127.0.0.1:" + std::to_string(http_.port()); }

    void set(const std::string& action, std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[action] = std::move(replies);
    }
    // The sharing key and info text of a success (control characters and
    // all, as a JSON string body).
    void set_key(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        key_ = key;
    }
    void set_info(const std::string& info) {
        std::lock_guard<std::mutex> lock(mutex_);
        info_ = info;
    }

    // Back to successes with the usual key and info, no query recorded.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.clear();
        used_.clear();
        queries_.clear();
        key_ = kKey;
        info_.clear();
    }

    // The query of every request so far, as sent, in order.
    std::vector<std::string> queries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }
    // The request heads as received.
    std::vector<std::string> requests() const { return http_.requests(); }

private:
    static std::string query_of(const std::string& request) {
        size_t q = request.find('?');
        size_t end = request.find(' ', q == std::string::npos ? 0 : q);
        if (q == std::string::npos || end == std::string::npos) return std::string();
        return request.substr(q + 1, end - q - 1);
    }

    static std::string action_of(const std::string& query) {
        if (query.compare(0, 7, "action=") != 0) return std::string();
        return query.substr(7, query.find('&') - 7);
    }

    static FakeHttpServer::reply_t ok(const std::string& body) {
        return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                true};
    }

    FakeHttpServer::reply_t respond(const std::string& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string query = query_of(request);
        queries_.push_back(query);
        std::string action = action_of(query);
        Reply reply = Reply::kSuccess;
        auto it = replies_.find(action);
        if (it != replies_.end() && !it->second.empty()) {
            size_t& used = used_[action];
            reply = it->second[std::min(used, it->second.size() - 1)];
            ++used;
        }
        switch (reply) {
        case Reply::kSuccess: {
            std::string info = info_.empty() ? action + " accepted" : info_;
            return ok("{\"result\":\"success\",\"info\":\"" + info + "\",\"skey\":\"" + key_ +
                      "\",\"apt\":{\"summary\":\"" + kSummary + "\"}}");
        }
        case Reply::kRefusal:
            return ok("{\"result\":\"error\",\"info\":\"" + action + " refused\"}");
        case Reply::kBareRefusal:
            return ok("{\"result\":\"failed\"}");
        case Reply::kEmpty:
            return ok("");
        case Reply::kNotJson:
            return ok("<html><body>Service unavailable</body></html>");
        }
        return ok("");
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> replies_;
    std::map<std::string, size_t> used_;
    std::vector<std::string> queries_;
    std::string key_ = kKey;
    std::string info_;
    FakeHttpServer http_;  // last: its thread starts once everything above exists
};

// The web UI's request handler, installed in the HTTP server, and the
// publication of the flights JSON it serves.
#pragma once

#include <string>

int httpd_request_handler(int sock, const char* path, char** params, int param_count, const char* headers,
                          const char* host);

// Stores a flights text as "flights.js" and its inner object as
// "flights.json". A text that is not "qorv_callback(...);" stores "{}".
void publish_flights_json(const char* text);

// `text` as a JSON string body: quotes, backslashes and control characters
// escaped, each byte that is not part of UTF-8 text as \ufffd, everything
// else unchanged.
std::string json_escape(const std::string& text);

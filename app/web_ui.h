// The web UI's request handler, installed in the HTTP server.
#pragma once

int httpd_request_handler(int sock, const char* path, char** params, int param_count, const char* headers,
                          const char* host);

// The embedded HTTP server behind the web UI: one listener thread accepts
// connections and reads their requests, all at once with poll, and hands
// each whole request through a queue of capacity 1 to a few worker
// threads; a worker answers it through the installed request handler or
// from the content store (named in-memory contents, and files read once
// from the document root). A connection carries at most two requests.
// A client that sends its request slowly thus ties up none of the few
// workers, only a place among the connections being read.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/csync.h"
#include "foundation/fifo.h"
#include "foundation/http_request.h"

struct http_conn;

// Answers one request on `sock` itself and returns non-zero, or returns 0
// when the request is not its own (the server then serves it from the
// store). `params` holds `param_count` query parts, still encoded (read
// them with http_parse_params), and a null entry; `headers` is the request
// after its first line; `host` the value of the "Host: " header or null.
typedef int (*httpd_handler_t)(int sock, const char* path, char** params, int param_count, const char* headers,
                               const char* host);

struct httpd_config_t {
    uint16_t port;
    char bind_address[24];  // dotted IPv4; "0.0.0.0" is every interface
    int reserved;           // not read by the server
    const char* log_prefix;
    uint8_t quiet;
    uint8_t serve_files;  // names missing from the store may be read from disk
    uint8_t use_store;    // requests the handler leaves are served from the store
    char document_root[513];
    httpd_handler_t handler;
};

// Largest file read into the store, and the size of a disk read.
constexpr size_t kHttpFileMax = 131072;
// What the store keeps of files read from disk, in all. A file read past
// it is still served, from the bytes just read, but not kept.
constexpr size_t kHttpDiskStoreMax = 4u << 20;
// Connections whose requests are being read or wait for a worker, at
// most: each holds a request buffer of kHttpRequestMax bytes.
constexpr size_t kHttpConnectionsMax = 64;

struct http_content_t {
    int mtime = 0;  // of a file read from disk; 0 for set_content
    uint8_t in_memory = 1;
    uint8_t whole = 1;
    int size = 0;
    int capacity = 0;  // the buffer holds capacity + 1 bytes
    int hits = 0;
    std::unique_ptr<char[]> data;
};

// Waits of the server threads; tests shorten them.
struct httpd_timing_t {
    int listen_poll_ms = 3000;       // the listener's wait for a connection
    int queue_wait_s = 5;            // a worker's wait for a request
    int socket_timeout_s = 4;        // per send and receive
    int request_deadline_ms = 5000;  // a request (head and body) must arrive within it
    int reply_deadline_ms = 30000;   // a whole reply from disk must leave within it
};

class cHTTPServer {
public:
    cHTTPServer();
    ~cHTTPServer();
    cHTTPServer(const cHTTPServer&) = delete;
    cHTTPServer& operator=(const cHTTPServer&) = delete;

    int configure(const httpd_config_t& config);
    // Starts the listener and `workers` worker threads: `workers`, or -1.
    int start(int workers);
    // Stops the listener and waits for the workers: 0, or -1 when not running.
    int stop();
    // Stores or replaces a named content; a length of -1 means strlen(data).
    void set_content(const char* name, const char* data, int length);
    void clear_content();

    // Handler, "/json2" or nothing: the handler's result, -1 for "/json2",
    // 0 when the request is left to the store.
    int dispatch(int sock, const char* path, const char* query, const char* headers, const char* host);
    // Serves `path` from the store or from disk.
    void serve_content(int sock, const char* path, const char* query, bool keep_alive, std::vector<char>& buffer);

    void set_timing(const httpd_timing_t& t) { timing_ = t; }
    // The bound on files kept from disk (kHttpDiskStoreMax); tests lower it.
    void set_disk_store_max(size_t bytes) { disk_store_max_ = bytes; }
    // The bound on connections held by the listener (kHttpConnectionsMax);
    // tests lower it. Set before start.
    void set_connections_max(size_t n) { connections_max_ = n; }
    // Connections whose request is still arriving.
    size_t connections_reading() const { return reading_count_.load(); }
    // The port the listener is bound to; 0 until it is (or after a failure).
    uint16_t bound_port() const { return bound_port_.load(); }
    bool running() const { return running_.load() != 0; }
    // A copy of a store entry's bytes; false when absent.
    bool content(const std::string& name, std::string* out, int* hits = nullptr);

    friend void* server_master_thread(void* server);
    friend void* client_handler_thread(void* server);

private:
    void log(bool error, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The listener's loop: accepts on `listen_fd` and reads every
    // connection's request until it is whole, then queues it for a worker.
    void read_connections(int listen_fd);
    // Accepts what has arrived into `reading`, making room by dropping the
    // connection that has been read longest when the bound is reached.
    // `waiting` counts the whole requests that wait for a worker.
    void accept_connections(int listen_fd, std::vector<http_conn*>& reading, size_t waiting);
    // Answers the request `c` brought; true when the connection goes on
    // to a next request (handed back to the listener), false when it ends.
    bool serve_request(http_conn& c, std::vector<char>& response);
    // Sends the file `name` of the document root, or with `log_file` the
    // log file `name` of the working directory.
    void serve_from_disk(int sock, const std::string& name, bool keep_alive, bool log_file);
    // Under the content lock: the entry of `name`, reading it from the
    // document root into the store when it is missing. Null when a reply
    // was sent instead (the lock is then released); a file that the store
    // has no room for is copied into `buffer` with *served_uncached set,
    // lock released.
    http_content_t* find_or_read(int sock, const std::string& name, std::vector<char>& buffer,
                                 bool* served_uncached);
    void worker_exited();
    // A worker's connection, listed so that a stop can end its reads and
    // sends; false (nothing listed) once the server is stopping.
    bool begin_serving(int fd);
    // Takes the connection off the list.
    void end_serving(int fd);
    // A connection whose next request the listener is to read; closed
    // instead once the server is stopping.
    void return_connection(http_conn* c);
    // Wakes the listener: a connection came back, the queue slot is free,
    // or the server stops.
    void wake_listener();

    httpd_config_t config_{};
    httpd_timing_t timing_;
    cfifo queue_{true, 1};
    pthread_t listener_{};
    bool listener_started_ = false;
    std::vector<pthread_t> workers_;
    std::atomic<uint8_t> running_{0};
    std::atomic<uint16_t> bound_port_{0};
    csync content_lock_{""};
    std::map<std::string, http_content_t> store_;
    // Files read from disk, by identity (device, inode), to the name they
    // were stored under: other spellings of a file (links) share its entry.
    std::map<std::pair<uint64_t, uint64_t>, std::string> disk_names_;
    size_t disk_bytes_ = 0;  // bytes read from disk into the store
    size_t disk_store_max_ = kHttpDiskStoreMax;
    csync workers_lock_{""};
    int live_workers_ = 0;
    std::vector<int> serving_;          // under workers_lock_
    std::vector<http_conn*> returned_;  // under workers_lock_: for the listener
    int wake_fd_ = -1;                  // the listener's wake-up (an eventfd)
    size_t connections_max_ = kHttpConnectionsMax;
    std::atomic<size_t> reading_count_{0};
};

void* server_master_thread(void* server);
void* client_handler_thread(void* server);

// The process-wide server. It is never destroyed, so workers still ending
// while the process exits never touch a destroyed object.
cHTTPServer& http_server();

// Replies; each sends everything (or fails) and returns the result of its
// last send: the bytes it sent, or -1.
int http_reply_forbidden(int sock);
// The 403 reply with a reason after its fixed text, for a refusal the
// client's user must be able to understand.
int http_reply_forbidden_because(int sock, const char* reason);
int http_reply_not_found(int sock);
int http_reply_bad_request(int sock);
int http_reply_server_error(int sock);
int http_reply_not_implemented(int sock);
int http_reply_too_large(int sock);
int http_reply_text(int sock, const char* text, int length);
int http_reply_data(int sock, const char* data, int length, const char* content_type);
// As http_reply_data, for a reply that holds a secret (the sharing key): no
// cache may keep it.
int http_reply_private(int sock, const char* data, int length, const char* content_type);
int http_reply_redirect(int sock, const char* location);
// Sends all `len` bytes unless the socket fails or times out: the bytes
// sent, or -1 when nothing was.
int http_send_all(int sock, const char* data, size_t len);

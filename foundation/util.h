// Small helpers shared by every subsystem. Everything here is stateless and
// callable from any thread, except the thread-name registry (serialised on
// its own mutex) and the command runner (a test hook set before threads run).
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace nPP {
class cReader;
}

namespace util {

// Great-circle distance in nautical miles, single precision:
// latitudes in degrees and the longitude difference lon2 - lon1.
float distance_nm(float lat1, float lat2, float dlon);

// "~" (HOME), "./" (the program's directory), other "/" or "." paths made
// canonical when they exist, bare relative paths put beside the program.
std::string expand_path(const std::string& path);

// The decimal pid into the file `path`, emptied first; only a regular file
// is written (see open_regular).
bool write_pid_file(const char* path);

// Fast decimal parsers for trusted, well-formed numbers: an optional sign,
// digits, an optional "." and at most 7 fraction digits (further ones are
// ignored). Nothing is validated: every other character counts as its code
// minus '0'. atof_fast wraps at 32 bits, atod_fast at 64.
float atof_fast(const char* text);
double atod_fast(const char* text);

// A number from text that may come from anywhere: true, with the value in
// *out, only when the whole text is a decimal number whose value is finite
// and fits a float. A plain decimal (an optional sign, digits, an optional
// point and fraction digits) gives atof_fast's float to the bit, so long as
// its digits fit atof_fast's 32 bits (else it is refused as an overflow);
// one with an exponent ("1e2") is read by strtod. Refused: an empty text,
// blanks anywhere, nan, inf and infinity, hexadecimal, trailing characters;
// *out is then left as it was.
bool finite_float(const char* text, float* out);

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(const std::string& bytes);

// Value of an upper-case hexadecimal digit ("0"-"9", "A"-"F"); other
// characters give values outside 0-15 (taken modulo 256).
int hex_value(char c);

// Cuts `text` in place at `delim` into at most `max` parts. parts[] must
// hold max + 1 entries: the entry after the last part is set to NULL. The
// last part keeps any further delimiters. NULL text (or max < 1) gives 0.
int split(char* text, char** parts, char delim, int max);

// strncpy that always terminates (size 0 writes nothing).
char* safe_strncpy(char* dst, const char* src, size_t size);

// The length of the UTF-8 sequence that begins `text` (`left` bytes at
// most are read): 1 to 4, or 0 when the byte there begins none (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate or a
// code point past U+10FFFF).
size_t utf8_sequence(const unsigned char* text, size_t left);
// How many of the last bytes of `text` (`length` bytes) begin a UTF-8
// sequence that is cut short but could still be completed: 1 to 3, or 0
// when the text ends with a whole sequence or with bytes that no
// continuation can make UTF-8.
size_t utf8_unfinished(const unsigned char* text, size_t length);
// `text` with each byte that is not part of UTF-8 text replaced by U+FFFD,
// as a strict reader of the text would take it.
std::string utf8_text(const std::string& text);
// The length of the control character that begins `text` (`left` bytes at
// most are read): 1 for a C0 control (TAB and line ends included) or DEL,
// 2 for a C1 control in its UTF-8 form (C2 80 to C2 9F), 0 for anything
// else. A terminal acts on each of these instead of showing it.
size_t control_sequence(const unsigned char* text, size_t left);
// `text` with each control character (see control_sequence) as one `with`;
// a TAB stays when `keep_tab` is set. Every other byte stays as it is.
std::string replace_controls(const std::string& text, char with, bool keep_tab = false);
// The length of the control character at byte `at` of `text` (0 for none,
// or when `at` is past the end) for a text that may hold bytes that are not
// UTF-8: one of control_sequence's, or a byte 0x80 to 0x9F that is not
// part of a UTF-8 sequence (see utf8_sequence), which a terminal or an
// editor reading 8-bit text takes for a C1 control. Such a byte inside a
// sequence (the 9B of U+00DB, C3 9B) is none, nor is any other byte (a
// Latin-1 letter, say).
size_t byte_control(const std::string& text, size_t at);
// `text` with each control character (see byte_control) as one `with`.
// Every other byte stays as it is.
std::string replace_byte_controls(const std::string& text, char with);
// Text that a peer sent (a server's reply, a child's output, a device's
// answer), fit to be printed inside one line of the log or the status file:
// each control character (see control_sequence) and each byte that is not
// part of UTF-8 text (see utf8_sequence) becomes "?", so that the text can
// neither start a line of its own nor drive the terminal of whoever reads
// the log. UTF-8 text without controls stays as it is; the result is never
// longer than `text`. NULL gives the empty text. With `keep_tab`, a TAB
// stays (for a whole line that may line up its columns).
std::string printable_text(const std::string& text, bool keep_tab = false);
std::string printable_text(const char* text);
// Each byte outside printable ASCII (0x20 to 0x7E) as "?": for a value
// that must stay ASCII, byte for character.
std::string printable_ascii(const std::string& text);

// Runs `command` through "/bin/bash -c" in a child whose standard input and
// output are pipes; the parent's ends go to *to_child / *from_child (closed
// when the pointer is NULL). Standard error is inherited. The child's pid,
// or a negative value when nothing was started.
pid_t spawn_shell(const char* command, int* to_child, int* from_child, const char* workdir);

// A command line cut into words at blanks (spaces and tabs). No other
// character is special: quotes, ";", "|", "$" and ">" are kept as text.
std::vector<std::string> split_words(const char* text);
// Starts the program words[0] (a path: nothing searches PATH) with the
// arguments `words`, directly through execv: no shell ever sees them.
// Pipes, working directory and result as spawn_shell; a program that
// cannot be executed prints "execv: <reason>" and exits with status 1.
pid_t spawn_program(const std::vector<std::string>& words, int* to_child, int* from_child, const char* workdir);

// SIGKILL, reap, and the exit-code byte of the wait status.
int kill_process(pid_t pid);

// What `command` prints on standard output, trailing white space removed;
// *status gets the wait status (0: exited with 0) or -1 when no child could
// be started. Goes through the command runner below.
std::string shell_output(const char* command, int* status);

// The command runner behind shell_output. Tests install a fake to answer
// commands (ping, ps, ...) without running them; an empty function restores
// the real shell. Install it before other threads call shell_output.
using command_runner_t = std::function<std::string(const char* command, int* status)>;
void set_command_runner(command_runner_t runner);
// The real shell, for fakes that pass some commands through.
std::string run_shell(const char* command, int* status);

// GET of a small document at an "http://host/path" URL: the body, or the
// empty text on any failure (the reader prints why). No port is parsed from
// the URL; `port` is there for tests.
struct http_get_options {
    int connect_timeout_s = 0;  // 0: a blocking connect (still within the deadline)
    // A body longer than this is a failed fetch: documents from any host
    // must not grow the program without bound.
    size_t max_body = 64u << 20;
    // The whole fetch, connect to the last body byte, ends this long after
    // it began: a host that trickles its reply fails the fetch instead of
    // holding the caller.
    int deadline_ms = 30000;
    // Asked between reads: true fails the fetch at once, so a caller that
    // is told to stop is not held by a fetch.
    std::function<bool()> stop;
};
std::string http_get(const std::string& url, int port = 80, const http_get_options& options = http_get_options());

// Registers the calling thread's name (cut to 15 characters) and hands it to
// the kernel, where ps and /proc show it.
void set_thread_name(const char* name);
// The name registered for the calling thread, or "???".
std::string get_thread_name();
// Joins `thread` if it ends within `seconds`: true when joined, false when
// it still runs (it stays joinable). Waits on the real-time clock, as the
// sanitizers know that join.
bool join_within(pthread_t thread, int seconds);

// ---- Flight numbers, registrations and short texts ----

// The first three characters when the text begins with exactly three
// capitals "A"-"Z" (the character at index 3 is not one), else "".
std::string airline_prefix(const std::string& text);
// Exactly three capitals, then something other than a digit at index 4 or later.
bool has_alpha_suffix(const std::string& text);
// Begins with "WZZ", or has_alpha_suffix.
bool has_known_prefix(const std::string& text);
// The number after the last non-digit without its leading zeros ("BAW0012"
// -> "BAW12"; a number of zeros only keeps one "0"). All digits: unchanged.
// When only the first character is not a digit, the second belongs to the
// designator ("U20123" -> "U2123").
std::string normalize_flight(const std::string& text);
// "BA12" -> "BA" + "12" (digit at index 2); "BAW12" -> "BAW" + "12" (capital
// at 2, digit at 3). False, outputs untouched, for anything else.
bool split_flight(const std::string& text, std::string* airline, std::string* number);
// *dash_free := the registration without "-"; returns the registration, or
// "" when nothing is left without the dashes.
std::string sanitize_reg(const std::string& reg, std::string* dash_free, uint32_t address);
std::string strip_dashes(const std::string& text);
// Without the space characters (only " ") at both ends.
std::string trim_spaces(const std::string& text);
std::string quote(const std::string& text);
// The text between a leading and a trailing single quote, else "".
std::string unquote(const std::string& text);
// A fixed-size character field as text: up to the first NUL, at most n bytes.
std::string from_field(const char* chars, size_t n);
std::string mes_or_kno(const std::string& text);

// ---- Conversions and time ----

// Hexadecimal text (either case) to bytes; a last odd digit is ignored. Any
// other character throws the text "hex_to_bin - illegal hex char".
std::string hex_to_bin(const std::string& text);
// Each byte through the caller's printf format (at most 64 characters each).
std::string format_bytes(const std::string& bytes, const char* format);
// Initial bearing in whole degrees 0-359 from the first position to the
// second (latitudes, lon2 - lon1, degrees), or `def` for coincident
// positions; the great-circle distance in nautical miles when asked.
int bearing(double lat1, double lat2, double dlon, int def, double* distance_nm);
int reverse_heading(int degrees);
// UTC time `t` (0: now) through strftime, at most 64 characters. Throws the
// text "gmtime - gmtime_r failed" or "gmtime - strftime failed".
std::string gmtime(time_t t, const char* format);
// Seconds since 1970 of the UTC time in `text`, when strptime used exactly
// `length` characters of it; else 0.
time_t parse_time(const char* text, const char* format, size_t length);
double gettimeofday();

// ---- Files ----

// Why the file lstat found as `st` under a name the program writes is not
// one it may write there, as an errno; 0 when it is: a regular file of one
// name that belongs to the user the program runs as. ELOOP for a link,
// EISDIR for a directory, EINVAL for anything else that is no regular file,
// EMLINK for a file of several names, EPERM for another user's file.
int own_file_refusal(const struct stat& st);
// open(2) for a file the program writes by a name, configured or fixed,
// where a local user may have put something else under that name. Only a
// new file or a regular file of one name of the program's own user (root,
// on a station) is ever opened or created: a symbolic link (O_NOFOLLOW), a
// directory, a FIFO, a device, a second hard link to some other file and
// another user's file are refused, and opening never blocks. `flags` are
// open's (access mode, O_CREAT, O_EXCL, O_APPEND, O_TRUNC); O_TRUNC empties
// the file only once it is known to be that file. When `seen` holds what
// lstat found under the name earlier, a different file there now is refused
// too. The descriptor (close-on-exec, blocking), or -1 with errno set as
// own_file_refusal says, or ESTALE for a file other than `seen`.
int open_regular(const char* path, int flags, mode_t mode, const struct stat* seen = nullptr);
// The same as a stream, of the mode the flags give ("a", "a+", "r+", "w":
// the stream never empties the file itself). NULL with errno set on failure.
FILE* fopen_regular(const char* path, int flags, mode_t mode, const struct stat* seen = nullptr);
// Why a name is not one that only root can change, or `ok`.
enum class root_name {
    ok,
    relative,        // does not begin with "/"
    too_long,        // longer than PATH_MAX, or a link's target is
    missing,         // a component does not exist
    not_directory,   // something other than the end is no directory
    too_many_links,  // more links than the kernel follows (ELOOP)
    other_owner,     // a directory or link on the way, or the end, is not root's
    open_directory,  // a directory on the way that group or others may write, sticky or not
    process_link,    // a link of a process's own under /proc (its cwd, root, fds)
    user_mount,      // on a file system a user may serve (FUSE)
    unexaminable,    // lstat, readlink or statfs failed otherwise
};
struct root_name_t {
    root_name outcome = root_name::unexaminable;
    std::string at;          // the name, links resolved, where the outcome was found
    std::string resolved;    // the whole name, every link resolved (when ok)
    struct stat end = {};    // the end as lstat found it (when ok): never a link
    struct stat found = {};  // the directory at `at` (open_directory): who may write it
};
// Resolves the absolute `name` from "/" to its end, component by component
// with lstat and readlink (nothing is opened), as root's process would open
// it: ok only when nobody but root can change what it names, now and later.
// Every directory on the way and every link followed is root's; no
// directory on the way is writable by group or others, sticky or not (a
// sticky one keeps root's entry only as long as that entry lasts); nothing
// on the way or at the end lies on a FUSE file system; the end is root's.
// No link of /proc is followed, and at most 40 others. The end's type and
// mode are left to the caller.
root_name_t resolve_root_name(const std::string& name);
// Why, in words: "a relative name", "no such file", ...
const char* root_name_text(root_name outcome);
// root_name_text, with who may change a directory on the way: "a directory
// everyone may change", "a directory the group staff may change".
std::string root_name_reason(const root_name_t& r);
// The name of the group `gid` in `group_file` (as printable text), or its
// number when the file does not name it.
std::string group_name(gid_t gid, const char* group_file = "/etc/group");
// 0 when the file cannot be examined.
time_t mtime(const char* path);
// The whole file, every byte; "" when it cannot be opened.
std::string read_file(const char* path);
// rename, or, across file systems, copy_over (the old file stays).
bool mv(const char* old_path, const char* new_path);
// mv's copy: the old file's bytes and permissions into a temporary file
// beside `new_path`, renamed over it only when whole, so a failed copy
// leaves the target as it was. False (reason printed) on any failure.
bool copy_over(const char* old_path, const char* new_path);
// "<base>[/]<day>/<hh><mm>Z.zlib" for the day number, hour and minute of
// `seconds` since 1970.
std::string archive_name(const std::string& base, bool with_slash, uint64_t seconds);
// The call stack (at most 20 frames) into the file `path`, emptied first;
// only a regular file is written (see open_regular).
bool dump_backtrace(const char* path);
// Inflates one zlib stream read from `reader` into `buffer`; *length gives
// its size and gets the bytes produced. 0 at the stream's end; a zlib error
// (Z_BUF_ERROR: the buffer is full first) or -1 when the input ends, times
// out or fails first.
int inflate_stream(nPP::cReader* reader, unsigned char* buffer, size_t* length);

}  // namespace util

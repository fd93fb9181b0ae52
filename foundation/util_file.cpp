// File helpers of util: modification time, whole-file reads, a move that
// also works across file systems, archive file names, a call-stack dump,
// zlib inflation from a reader and the resolution of a name only root may
// change.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/char_reader.h"
#include "foundation/util.h"

namespace util {

namespace {

constexpr int kBacktraceFrames = 20;
constexpr int kInflateChunk = 16384;

// perror after a printf that may itself have changed errno.
void report_errno(int saved, const char* what) {
    errno = saved;
    std::perror(what);
}

// own_file_refusal, and ESTALE for a file other than `seen`.
int refusal(const struct stat& st, const struct stat* seen) {
    const int why = own_file_refusal(st);
    if (why != 0) return why;
    if (seen != nullptr && (st.st_dev != seen->st_dev || st.st_ino != seen->st_ino)) return ESTALE;
    return 0;
}

// The kernel's own bound on the links one lookup follows.
constexpr int kMaxLinks = 40;

// The non-empty components of `name`, in order, onto the front of `todo`.
void push_components(const std::string& name, std::deque<std::string>* todo) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < name.size();) {
        const size_t slash = name.find('/', at);
        const size_t end = slash == std::string::npos ? name.size() : slash;
        if (end > at) parts.push_back(name.substr(at, end - at));
        at = end + 1;
    }
    todo->insert(todo->begin(), parts.begin(), parts.end());
}

struct resolved_dir {
    std::string name;  // "" for "/"
    struct stat st;
    unsigned long fs_type;  // its file system's, as statfs tells it
};

root_name_t failed(root_name why, const std::string& at) {
    root_name_t r;
    r.outcome = why;
    r.at = at.empty() ? std::string("/") : at;
    return r;
}

// FUSE's, as statfs tells it: what such a file system shows, owners and
// modes included, is whatever the process serving it answers, and any
// user may mount one where fusermount allows it.
constexpr unsigned long kFuseMagic = 0x65735546;

// What the file system of `dir` (reached without a link) allows: ok, with
// its type in dir->fs_type, unless it is one a user may serve or cannot be
// examined.
root_name file_system_refusal(resolved_dir* dir) {
    struct statfs fs;
    if (::statfs(dir->name.empty() ? "/" : dir->name.c_str(), &fs) != 0) return root_name::unexaminable;
    dir->fs_type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
    return dir->fs_type == kFuseMagic ? root_name::user_mount : root_name::ok;
}

root_name lstat_failure(int err) {
    if (err == ENOENT) return root_name::missing;
    if (err == ENOTDIR) return root_name::not_directory;
    if (err == ENAMETOOLONG) return root_name::too_long;
    return root_name::unexaminable;
}

}  // namespace

int own_file_refusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // A second name of another file: writing here would write that file,
    // where the kernel lets anyone link files they cannot write.
    if (st.st_nlink > 1) return EMLINK;
    // Another user's file, made under the name before the program came
    // (in a directory its group may write, or a sticky one where the
    // kernel does not guard such files): writing would hand that user
    // what the program writes, and a file whose bytes they keep changing.
    if (st.st_uid != ::geteuid()) return EPERM;
    return 0;
}

int open_regular(const char* path, int flags, mode_t mode, const struct stat* seen) {
    // Looked at first, so that a device or FIFO is never even opened
    // (opening some devices does something); the descriptor is checked
    // again below, as the name may change in between.
    struct stat st;
    if (::lstat(path, &st) == 0) {
        const int why = refusal(st, seen);
        if (why != 0) {
            errno = why;
            return -1;
        }
    }
    // Non-blocking: a FIFO put under the name must not hold the caller until
    // some reader comes. Not emptied yet: that waits until the descriptor
    // is known to be a regular file of its own.
    const int fd = ::open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    int why = 0;
    if (::fstat(fd, &st) != 0) {
        why = errno;
    } else {
        why = refusal(st, seen);
    }
    if (why == 0) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) why = errno;
    }
    if (why == 0 && (flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) why = errno;
    if (why != 0) {
        ::close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

FILE* fopen_regular(const char* path, int flags, mode_t mode, const struct stat* seen) {
    const int fd = open_regular(path, flags, mode, seen);
    if (fd < 0) return nullptr;
    const bool append = (flags & O_APPEND) != 0;
    const char* how = (flags & O_ACCMODE) == O_RDWR ? (append ? "a+" : "r+") : (append ? "a" : "w");
    FILE* f = ::fdopen(fd, how);
    if (f == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}

time_t mtime(const char* path) {
    struct stat st;
    int r = ::stat(path, &st);
    if (r != 0) {
        int saved = errno;
        std::printf("[e]util::%s() - stat returned %i, errno %i for '%s'\n", "mtime", r, saved, path);
        report_errno(saved, "stat");
        return 0;
    }
    return st.st_mtime;
}

std::string read_file(const char* path) {
    std::string out;
    FILE* f = std::fopen(path, "rbe");
    if (f == nullptr) return out;
    char piece[1024];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) out.append(piece, n);
    std::fclose(f);
    return out;
}

bool copy_over(const char* old_path, const char* new_path) {
    FILE* in = std::fopen(old_path, "rbe");
    if (in == nullptr) {
        std::perror("util::mv() - fopen old file");
        return false;
    }
    // The copy goes to a new name beside the target and replaces it only
    // when whole: a copy that fails part-way must not leave the target
    // empty or torn.
    std::string temp = std::string(new_path) + ".XXXXXX";
    int temp_fd = ::mkostemp(&temp[0], O_CLOEXEC);
    FILE* out = temp_fd < 0 ? nullptr : ::fdopen(temp_fd, "w+b");
    if (out == nullptr) {
        std::perror("util::mv() - fopen new file");
        if (temp_fd >= 0) {
            ::close(temp_fd);
            ::unlink(temp.c_str());
        }
        std::fclose(in);
        return false;
    }
    bool ok = false;
    void* src = MAP_FAILED;
    void* dst = MAP_FAILED;
    size_t size = 0;
    int in_fd = ::fileno(in);
    int out_fd = ::fileno(out);
    struct stat st;
    if (in_fd < 0) {
        std::perror("util::mv() - fileno old file");
    } else if (out_fd < 0) {
        std::perror("util::mv() - fileno new file");
    } else if (::fstat(in_fd, &st) != 0) {
        std::perror("util::mv() - fstat old file");
    } else if (!S_ISREG(st.st_mode)) {
        // A directory or device has no bytes of its own to copy.
        report_errno(EINVAL, "util::mv() - fstat old file");
    } else if (::ftruncate(out_fd, st.st_size) != 0) {
        std::perror("util::mv() - ftruncate new file");
    } else if (st.st_size == 0) {
        ok = true;  // nothing to map: an empty file is copied by creating it
    } else if (static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
        report_errno(EFBIG, "util::mv() - mmap old file");
    } else {
        size = static_cast<size_t>(st.st_size);
        src = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, in_fd, 0);
        if (src == MAP_FAILED) {
            std::perror("util::mv() - mmap old file");
        } else {
            dst = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out_fd, 0);
            if (dst == MAP_FAILED) {
                std::perror("util::mv() - mmap new file");
            } else {
                std::memcpy(dst, src, size);
                ok = true;
            }
        }
    }
    if (dst != MAP_FAILED && ::munmap(dst, size) != 0) ok = false;
    if (src != MAP_FAILED) ::munmap(src, size);
    // The temporary file is private (0600): the copy gets the old file's
    // permissions, as a rename would have kept them.
    if (ok && ::fchmod(out_fd, st.st_mode & 07777) != 0) ok = false;
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), new_path) != 0) {
        std::perror("util::mv() - rename");
        ok = false;
    }
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool mv(const char* old_path, const char* new_path) {
    if (::rename(old_path, new_path) == 0) return true;
    std::perror("util::mv() - rename");
    return copy_over(old_path, new_path);
}

std::string archive_name(const std::string& base, bool with_slash, uint64_t seconds) {
    const uint64_t day = seconds / 86400;
    const unsigned minute_of_day = static_cast<unsigned>(seconds % 86400 / 60);
    char tail[48];
    std::snprintf(tail, sizeof tail, "%llu/%02u%02uZ.zlib", static_cast<unsigned long long>(day),
                  minute_of_day / 60, minute_of_day % 60);
    return base + (with_slash ? "/" : "") + tail;
}

bool dump_backtrace(const char* path) {
    void* frames[kBacktraceFrames];
    int n = ::backtrace(frames, kBacktraceFrames);
    FILE* f = fopen_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (f == nullptr) {
        int saved = errno;
        std::printf("[e]dump_backtrace() - bad fd %i opening %s\n", -1, path);
        report_errno(saved, "fopen");
        return false;
    }
    ::backtrace_symbols_fd(frames, n, ::fileno(f));
    if (std::fclose(f) != 0) {
        int saved = errno;
        std::printf("[e]dump_backtrace() - error closing %s\n", path);
        report_errno(saved, "fclose");
        return false;
    }
    return true;
}

int inflate_stream(nPP::cReader* reader, unsigned char* buffer, size_t* length) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    int ret = ::inflateInit(&zs);
    if (ret != Z_OK) {
        *length = 0;
        return ret;
    }
    const size_t capacity = *length;
    zs.next_out = buffer;
    zs.avail_out = static_cast<uInt>(capacity > UINT32_MAX ? UINT32_MAX : capacity);
    unsigned char in[kInflateChunk];
    ret = -1;
    for (;;) {
        int count = 0;
        int r = reader->read(reinterpret_cast<char*>(in), kInflateChunk, &count);
        zs.next_in = in;
        zs.avail_in = count > 0 ? static_cast<uInt>(count) : 0;
        // inflate answers Z_BUF_ERROR when it can make no progress: with
        // input left that means the caller's buffer is full before the end.
        int z = Z_OK;
        while (zs.avail_in > 0 && z == Z_OK) z = ::inflate(&zs, Z_NO_FLUSH);
        if (z == Z_STREAM_END) {
            ret = 0;
            break;
        }
        if (z != Z_OK) {
            ret = z == Z_NEED_DICT ? Z_DATA_ERROR : z;
            break;
        }
        if (r != nPP::kReadOk) break;  // the input ended, timed out or failed first
    }
    *length = zs.total_out;
    ::inflateEnd(&zs);
    return ret;
}

root_name_t resolve_root_name(const std::string& name) {
    if (name.empty() || name[0] != '/') return failed(root_name::relative, name);
    if (name.size() >= PATH_MAX) return failed(root_name::too_long, name);
    // The directories reached so far, "/" first: ".." goes back to the one
    // before, as the kernel's does once the links on the way are resolved.
    std::vector<resolved_dir> way(1);
    if (::lstat("/", &way[0].st) != 0) return failed(lstat_failure(errno), "/");
    if (way[0].st.st_uid != 0) return failed(root_name::other_owner, "/");
    root_name on_fs = file_system_refusal(&way[0]);
    if (on_fs != root_name::ok) return failed(on_fs, "/");
    std::deque<std::string> todo;
    push_components(name, &todo);
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.front();
        todo.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (way.size() > 1) way.pop_back();
            continue;
        }
        const resolved_dir& dir = way.back();
        // Anyone who may write the directory may put another entry under
        // this name. A sticky directory (/tmp, /dev/shm) guards root's entry
        // only while it lasts: a cleaner, a reboot or a service's private
        // directory going away frees the name for the first who comes.
        if ((dir.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            root_name_t r = failed(root_name::open_directory, dir.name);
            r.found = dir.st;
            return r;
        }
        const std::string here = dir.name + "/" + part;
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0) return failed(lstat_failure(errno), here);
        if (st.st_uid != 0) return failed(root_name::other_owner, here);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return failed(root_name::too_many_links, here);
            // A process's own links (/proc/PID/cwd, /proc/self/fd/N) lead
            // wherever that process goes, whoever they seem to belong to
            // (a process that is not dumpable shows root's).
            if (dir.fs_type == PROC_SUPER_MAGIC) return failed(root_name::process_link, here);
            char target[PATH_MAX];
            const ssize_t n = ::readlink(here.c_str(), target, sizeof target);
            if (n < 0) return failed(lstat_failure(errno), here);
            if (n == 0) return failed(root_name::missing, here);
            if (static_cast<size_t>(n) >= sizeof target) return failed(root_name::too_long, here);
            const std::string to(target, static_cast<size_t>(n));
            if (to[0] == '/') way.resize(1);
            push_components(to, &todo);
            continue;
        }
        if (!todo.empty() && !S_ISDIR(st.st_mode)) return failed(root_name::not_directory, here);
        resolved_dir reached = {here, st, 0};
        on_fs = file_system_refusal(&reached);
        if (on_fs != root_name::ok) return failed(on_fs, here);
        way.push_back(reached);
    }
    root_name_t r;
    r.resolved = way.back().name.empty() ? std::string("/") : way.back().name;
    r.end = way.back().st;
    const struct stat& end = r.end;
    // "name/" asks for a directory, as the kernel's lookup does.
    if (name.back() == '/' && !S_ISDIR(end.st_mode)) return failed(root_name::not_directory, r.resolved);
    r.outcome = root_name::ok;
    r.at = r.resolved;
    return r;
}

const char* root_name_text(root_name outcome) {
    switch (outcome) {
    case root_name::ok: return "only root can change it";
    case root_name::relative: return "a relative name";
    case root_name::too_long: return "a name too long";
    case root_name::missing: return "no such file";
    case root_name::not_directory: return "not a directory";
    case root_name::too_many_links: return "too many symbolic links";
    case root_name::other_owner: return "owned by another user";
    case root_name::open_directory: return "a directory others can change";
    case root_name::user_mount: return "on a file system a user may mount (FUSE)";
    case root_name::process_link: return "a link a process can change";
    case root_name::unexaminable: return "cannot be examined";
    }
    return "cannot be examined";
}

std::string group_name(gid_t gid, const char* group_file) {
    // Read as the file stands rather than through the C library's name
    // services, which a static build cannot load.
    const std::string text = read_file(group_file);
    const std::string number = std::to_string(gid);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // name:password:gid:members
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t one = line.find(':');
        const size_t two = one == std::string::npos ? one : line.find(':', one + 1);
        const size_t three = two == std::string::npos ? two : line.find(':', two + 1);
        if (three == std::string::npos || one == 0) continue;
        if (line.compare(two + 1, three - two - 1, number) == 0) return printable_text(line.substr(0, one));
    }
    return number;
}

std::string root_name_reason(const root_name_t& r) {
    if (r.outcome != root_name::open_directory || r.found.st_mode == 0) return root_name_text(r.outcome);
    if ((r.found.st_mode & S_IWOTH) != 0) return "a directory everyone may change";
    return "a directory the group " + group_name(r.found.st_gid) + " may change";
}

}  // namespace util

/*
 * Parses a writable JSON text in one recursive-descent pass into a tree of cjsonnode.
 * cjson::parse_in_place finds the top-level bracket and hands its content to Parser.
 * Parser::content reads the members and elements, and value sends each one on: a nested container
 * goes back to content one level deeper, a string to cjson_unquote, and a word or number to
 * scalar. Strings are unescaped in the source and then copied into the nodes, so the finished tree
 * does not point into the text. All writers check for the shared missing node and leave it
 * unchanged.
 */
#include "foundation/json_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

char* copy_text(const char* value) { return value != nullptr ? ::strdup(value) : nullptr; }

bool is_blank(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Zero is excluded so that skipping always stops at the terminator; tabs, newlines and other
    // control bytes count as blanks along with the space.
    return u >= 1 && u <= 32;
}

bool starts_scalar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 't' || c == 'f' || c == 'n';
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// One pass over a writable text. Nodes are appended through a tail pointer
// so that long arrays parse in linear time.
class Parser {
public:
    explicit Parser(char* text) : base_(text) {}

    // The content of `container` from `p` (just after its opening bracket).
    bool container(cjsonnode* container, char* p, int depth) {
        p_ = p;
        return content(container, depth);
    }

private:
    // Longest number text kept; buf holds it plus the terminator.
    static constexpr size_t kScalarMax = 29;

    int offset(const char* p) const { return static_cast<int>(p - base_); }

    static void append(cjsonnode* parent, cjsonnode** tail, cjsonnode* child) {
        // A null tail means the container has no child yet, so the child becomes its first.
        if (*tail == nullptr)
            parent->first = child;
        else
            (*tail)->next = child;
        *tail = child;
        ++parent->count;
    }

    // A scalar at p_: true, false, null or a number, stored as text.
    bool scalar(cjsonnode* node) {
        static const struct {
            const char* word;
            const char* value;
        } kWords[] = {{"true", "1"}, {"false", "0"}, {"null", "0"}};
        // A word beginning with t, f or n must be one of the three, so "nul" or "fx" fails here.
        if (*p_ == 't' || *p_ == 'f' || *p_ == 'n') {
            for (const auto& w : kWords) {
                size_t n = std::strlen(w.word);
                if (std::strncmp(p_, w.word, n) == 0) {
                    node->set_text(w.value);
                    p_ += n;
                    return true;
                }
            }
            return false;
        }
        char buf[kScalarMax + 1];
        size_t n = 0;
        bool dot = false, hex = false;
        // Digits, signs and 'e' may appear anywhere, a dot only once, and an 'x' only as the first
        // or second character before any dot: "0x10" is stored as the text "0x10".
        for (;; ++n) {
            char c = p_[n];
            bool part = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e';
            if (c == '.' && !dot && !hex) part = dot = true;
            if (c == 'x' && n < 2 && !hex && !dot) part = hex = true;
            if (!part) break;
            // A 30th character that would belong to the number fails the whole parse.
            if (n == kScalarMax) return false;
            buf[n] = c;
        }
        char end = p_[n];
        // The number must be followed by a delimiter or a blank: "12a" fails, and so does a number
        // at the very end of the text, since the terminator is not a blank.
        if (end != ',' && end != ']' && end != '}' && !is_blank(end)) return false;
        buf[n] = 0;
        node->set_text(buf);
        p_ += n;
        return true;
    }

    // A value starting at p_ (blanks skipped) into `node`.
    bool value(cjsonnode* node, int depth) {
        char c = *p_;
        if (c == '{' || c == '[') {
            // The root's content is read at depth 1 and each nested bracket adds one, so a bracket
            // met at depth kMaxDepth is refused before recursing.
            if (depth >= cjson::kMaxDepth) return false;
            node->type = c == '{' ? cjsonnode::kObject : cjsonnode::kArray;
            ++p_;
            // The offset is counted from the start of the parsed text, not from the node's parent.
            node->start = offset(p_);
            return content(node, depth + 1);
        }
        if (is_quote(c)) {
            char* s = p_;
            // The string's value now starts at s and is terminated there; set_text below copies
            // it.
            p_ = cjson_unquote(s);
            if (p_ == nullptr) return false;
            node->set_text(s);
            return true;
        }
        if (starts_scalar(c)) return scalar(node);
        return false;
    }

    bool content(cjsonnode* container, int depth) {
        const bool object = container->type == cjsonnode::kObject;
        const char close = object ? '}' : ']';
        const char wrong_close = object ? ']' : '}';
        cjsonnode* tail = nullptr;
        bool any = false;
        for (;;) {
            p_ = cjson_skip_blanks(p_);
            // The text ended before this container's closing bracket.
            if (p_ == nullptr) return false;
            char c = *p_;
            if (c == close) {
                container->end = offset(p_);
                ++p_;
                return true;
            }
            // A closing bracket of the other kind, as in "[1}", fails.
            if (c == wrong_close) return false;
            if (c == ',') {
                // A comma before any child fails, as in "[,1]"; later commas are skipped, so
                // "[1,,2]" gives two children and "[1,]" is accepted.
                if (!any) return false;
                ++p_;
                continue;
            }
            cjsonnode* child = new cjsonnode();
            // The child joins the tree at once, so a failure below frees it
            // with the rest.
            append(container, &tail, child);
            any = true;
            if (is_quote(c)) {
                char* s = p_;
                p_ = cjson_unquote(s);
                if (p_ == nullptr) return false;
                char* after = cjson_skip_blanks(p_);
                if (after == nullptr) return false;
                // A quoted text followed by a colon is a named member, in arrays as well as in
                // objects.
                if (*after == ':') {
                    child->name = copy_text(s);
                    p_ = cjson_skip_blanks(after + 1);
                    if (p_ == nullptr || !value(child, depth)) return false;
                } else if ((*after == ',' || *after == close) && !object) {
                    child->set_text(s);
                    p_ = after;
                } else {
                    return false;
                }
            } else if ((c == '{' || c == '[' || starts_scalar(c)) && !object) {
                if (!value(child, depth)) return false;
            } else {
                return false;
            }
        }
    }

    char* base_;
    char* p_ = nullptr;
};

}  // namespace

cjsonnode::cjsonnode(bool missing) : type(missing ? kMissing : kValue) {}

cjsonnode::cjsonnode(const char* value, bool as_name) {
    if (as_name)
        name = copy_text(value);
    else
        text = copy_text(value);
}

cjsonnode::~cjsonnode() { clear(); }

void cjsonnode::clear() {
    // The shared node is never emptied, because every thread's lookups return it.
    if (this == cjson_missing()) return;
    std::free(name);
    std::free(text);
    name = nullptr;
    text = nullptr;
    // Siblings are freed in a loop, not by recursion along the chain: a long
    // array must not need a deep stack.
    cjsonnode* c = first;
    // Each child's own children are freed by its destructor, so recursion only goes as deep as the
    // nesting.
    while (c != nullptr) {
        cjsonnode* following = c->next;
        c->next = nullptr;
        delete c;
        c = following;
    }
    first = nullptr;
    count = 0;
}

cjsonnode* cjsonnode::find(const char* wanted) {
    for (cjsonnode* c = first; c != nullptr; c = c->next)
        if (c->name != nullptr && std::strcmp(c->name, wanted) == 0) return c;
    return nullptr;
}

cjsonnode* cjsonnode::node(const char* wanted) {
    cjsonnode* c = find(wanted);
    return c != nullptr ? c : cjson_missing();
}

const char* cjsonnode::node_text(const char* wanted, int report) {
    cjsonnode* c = find(wanted);
    if (c == nullptr) {
        if (report) std::printf("[d]cjsonnode::node_text() - missing %s\n", wanted);
        // The returned "" is a string literal, so it must not be freed or written to.
        return "";
    }
    return c->text != nullptr ? c->text : "";
}

void cjsonnode::set_text(const char* value) {
    // Every thread's failed lookups share the missing node: a text stored
    // there would turn up as the value of every absent member.
    if (this == cjson_missing()) return;
    char* copy = copy_text(value);
    std::free(text);
    text = copy;
}

void cjsonnode::add_child(cjsonnode* child) {
    if (this == cjson_missing()) {
        delete child;  // handed over, so freed, but never hung on the shared node
        return;
    }
    // Walks the whole chain on every call, so building a long list this way costs time quadratic
    // in its length.
    cjsonnode** link = &first;
    while (*link != nullptr) link = &(*link)->next;
    *link = child;
    ++count;
}

cjsonnode* cjson_missing() {
    // Never destroyed: threads that are not joined may still hold it while
    // the process exits.
    static cjsonnode* const missing = new cjsonnode(true);
    return missing;
}

namespace {
// Built before main runs, as the first lookups may come from any thread.
[[maybe_unused]] cjsonnode* const g_missing_at_start = cjson_missing();
}  // namespace

cjson::cjson() : cjsonnode("root", true) {}

int cjson::parse(const char* source) {
    // A null text empties the document and reports failure.
    if (source == nullptr) {
        parse_in_place(nullptr);
        return 0;
    }
    char* copy = ::strdup(source);
    // When the copy cannot be made, 0 is returned and the existing tree is left as it was.
    if (copy == nullptr) return 0;
    int ok = parse_in_place(copy);
    std::free(copy);
    return ok;
}

int cjson::parse_in_place(char* source) {
    // clear also frees the name, which is why "root" is set again here.
    clear();
    name = copy_text("root");
    type = kValue;
    start = 0;
    end = 0;
    char* p = source != nullptr ? cjson_skip_blanks(source) : nullptr;
    if (p != nullptr && (*p == '{' || *p == '[')) {
        type = *p == '{' ? kObject : kArray;
        // The offset is measured from the text, counting the leading blanks: for "  {" it is 3.
        start = static_cast<int>(p + 1 - source);
        // Text after the matching closing bracket is never read.
        if (Parser(source).container(this, p + 1, 1)) return 1;
    }
    // A partial tree built before the failure is freed here.
    clear();
    name = copy_text("root");
    type = kValue;
    start = 0;
    end = 0;
    return 0;
}

cjsonnode* cjson::index(cjsonnode* node, int n) {
    // When n is zero or less, the loop does not run and the node itself is returned.
    for (int i = 0; i < n; ++i) {
        if (node == nullptr) break;
        node = node->next;
    }
    if (node == nullptr) throw std::runtime_error("cjson::index out of bounds!");
    return node;
}

char* cjson_skip_blanks(char* text) {
    while (is_blank(*text)) ++text;
    return *text != 0 ? text : nullptr;
}

char* cjson_unquote(char* text) {
    // Either quote character opens a string, and only the same character closes it, so the other
    // quote inside is plain text.
    const char quote = *text;
    char* out = text;
    char* in = text + 1;
    for (;;) {
        char c = *in++;
        if (c == 0) return nullptr;
        if (c == quote) {
            *out = 0;
            return in;
        }
        if (c == '\\') {
            c = *in++;
            if (c == 0) return nullptr;
            if (c == 'n') c = '\n';
            else if (c == 'r') c = '\r';
            else if (c == 't') c = '\t';
        }
        *out++ = c;
    }
}

/*
 * Builds a tree of cXMLNode from characters pulled one at a time from an nPP::cReader by the
 * cXMLReader state machine. parse loops get_char into feed, which dispatches on state_ to
 * after_tag, in_tag and in_attributes. An element being read sits on stack_ at depth_ with
 * open_element_ set until finish_start_tag links it under its parent, and end_tag pops it. A
 * failure sets kStateFailed and frees the unlinked element. xml_find, xml_text and xml_attribute
 * look nodes up by slash-separated child names, and xml_print writes a tree back out.
 */
#include "foundation/xml_reader.h"

#include <cstring>
#include <stdexcept>

#include "foundation/char_reader.h"

namespace {

// The numbers printed with "Error parsing node at line" name the step of
// the start tag that failed, so a report tells where a document went wrong.
enum : long {
    kErrElementName = 1,
    kErrAttributeStart = 2,
    kErrAttributeName = 3,
    kErrAfterAttributeName = 4,
    kErrValueQuote = 5,
    kErrEmptyElementEnd = 6,
    kErrCallback = 7,
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_alnum(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
}

// A '.' is not a name character, so "<a.b>" ends the name at '.', and in_attributes then rejects
// the '.'.
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == ':'; }

// A start tag needs a name: these would otherwise become a one-character
// element name and the rest of the document would be read as attributes.
bool can_start_element(char c) {
    return !is_space(c) && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'';
}

void indent(FILE* out, int depth) {
    // Indentation is capped at 60 spaces, so deeper levels print at the same indent.
    int n = depth < 60 ? depth : 60;
    for (int i = 0; i < n; ++i) std::fputc(' ', out);
}

// Children print in list order, which is the reverse of reading order because add_child prepends.
// A node with children has its own text left out, and attribute values are written as stored,
// without escaping.
void print_node(FILE* out, const cXMLNode* node, int depth, int max_depth) {
    indent(out, depth);
    std::fprintf(out, "<%s", node->name.c_str());
    for (const cXMLAttribute& a : node->attributes) std::fprintf(out, " %s=\"%s\"", a.name.c_str(), a.value.c_str());
    if (node->first != nullptr) {
        std::fputs(">\r\n", out);
        // At max_depth the children become "(...)", so a max_depth of 0 prints only the top node's
        // tags.
        if (depth >= max_depth) {
            indent(out, depth + 1);
            std::fputs("(...)\r\n", out);
        } else {
            for (const cXMLNode* c = node->first; c != nullptr; c = c->next) print_node(out, c, depth + 1, max_depth);
        }
        indent(out, depth);
        std::fprintf(out, "</%s>\r\n", node->name.c_str());
    } else if (node->text.empty()) {
        std::fputs("/>\r\n", out);
    } else {
        std::fprintf(out, ">%s</%s>\r\n", node->text.c_str(), node->name.c_str());
    }
}

}  // namespace

// ---- cXMLNode ---------------------------------------------------------------

cXMLNode::~cXMLNode() {
    // Siblings are freed in a loop: a long list of children must not turn
    // into a deep recursion. Depth is bounded by the reader's stack.
    while (first != nullptr) {
        cXMLNode* c = first;
        first = c->next;
        delete c;
    }
}

void cXMLNode::set_text(const char* value) {
    // A null or empty value keeps any earlier text, so an empty later run never clears it.
    if (value == nullptr || *value == '\0') return;
    text = value;
}

void cXMLNode::add_attribute(const char* attr_name, const char* value) {
    // Prepending means attribute() finds the attribute added last when two share a name.
    attributes.push_front(cXMLAttribute{attr_name, value});
}

const char* cXMLNode::attribute(const char* attr_name, const char* def) const {
    for (const cXMLAttribute& a : attributes)
        if (a.name == attr_name) return a.value.c_str();
    return def;
}

// Prepends, so first is the child read last. The child is not unlinked from any earlier parent.
void cXMLNode::add_child(cXMLNode* child) {
    child->parent = this;
    child->next = first;
    first = child;
}

// Only direct children are searched. A match is unlinked and deleted along with its subtree; on
// false nothing is freed.
bool cXMLNode::remove_child(cXMLNode* child) {
    for (cXMLNode** link = &first; *link != nullptr; link = &(*link)->next) {
        if (*link == child) {
            *link = child->next;
            child->next = nullptr;
            delete child;
            return true;
        }
    }
    return false;
}

cXMLNode* xml_find(cXMLNode* node, const char* path) {
    // A null node or path returns node as is, and an empty path returns node itself.
    if (node == nullptr || path == nullptr) return node;
    const char* p = path;
    while (*p != '\0' && node != nullptr) {
        const char* slash = std::strchr(p, '/');
        size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
        cXMLNode* c = node->first;
        while (c != nullptr && !(c->name.size() == len && c->name.compare(0, len, p, len) == 0)) c = c->next;
        node = c;
        if (slash == nullptr) break;
        p = slash + 1;
        if (*p == '\0') node = nullptr;  // "a/" names an empty last step
    }
    return node;
}

const char* xml_text(cXMLNode* node, const char* path, const char* def) {
    cXMLNode* n = xml_find(node, path);
    // A node with empty text counts as missing and yields def.
    return n == nullptr || n->text.empty() ? def : n->text.c_str();
}

const char* xml_attribute(cXMLNode* node, const char* path, const char* attr_name, const char* def) {
    cXMLNode* n = xml_find(node, path);
    // def covers both a missing node and a missing attribute.
    return n == nullptr ? def : n->attribute(attr_name, def);
}

void xml_print(FILE* out, const cXMLNode* node, int max_depth) {
    if (node != nullptr) print_node(out, node, 0, max_depth);
}

// ---- cXMLReader -------------------------------------------------------------

cXMLReader::cXMLReader(nPP::cReader* reader) : reader_(reader) {
    token_[0] = '\0';
    reset();
    // parse calls reader_ without a null check, so a reader is needed before parse.
    if (reader_ != nullptr) reader_->set_timeout(kReaderTimeoutSeconds, 0);
}

cXMLReader::~cXMLReader() {
    // An open element is not yet linked under root_, so deleting root_ alone would not free it.
    free_open_element();
    delete root_;
}

int cXMLReader::set_callback(callback_t callback, void* user) {
    callback_ = callback;
    user_ = user;
    return 0;
}

void cXMLReader::set_limits(int max_nodes, size_t max_bytes) {
    max_nodes_ = max_nodes;
    max_bytes_ = max_bytes;
}

void cXMLReader::reset() {
    // reset throws when a root exists; clear frees the tree first and is the way to start over.
    if (root_ != nullptr) throw std::runtime_error("cXMLReader::reset() assumes no root node was allocated");
    root_ = new cXMLNode("");
    for (cXMLNode*& e : stack_) e = nullptr;
    stack_[0] = root_;
    state_ = kStateAfterTag;
    depth_ = 0;
    step_ = step::none;
    run_ = 0;
    quote_ = 0;
    attribute_name_.clear();
    open_element_ = false;
    nodes_ = 0;
    bytes_ = 0;
    clear_token();
}

void cXMLReader::clear() {
    free_open_element();
    delete root_;
    root_ = nullptr;
    reset();
}

int cXMLReader::parse() {
    // A failed reader stays failed until clear.
    if (state_ == kStateFailed) return -1;
    for (;;) {
        char c;
        int r = reader_->get_char(&c);
        // Returns the reader's own code (end, time-out) with all state kept, so a later parse
        // continues the document where it stopped.
        if (r != nPP::kReadOk) return r;
        if (feed(c) < 0) return -1;
    }
}

// ---- token buffer -------------------------------------------------------------

void cXMLReader::clear_token() {
    token_length_ = 0;
    token_[0] = '\0';
}

bool cXMLReader::push_token(char c) {
    // Holds kTokenSize - 1 characters at most. On false the callers fail the parse.
    if (token_length_ >= kTokenSize - 1) return false;
    token_[token_length_++] = c;
    token_[token_length_] = '\0';
    return true;
}

const char* cXMLReader::token() { return token_; }

void cXMLReader::trim_token() {
    while (token_length_ > 0 && is_space(token_[token_length_ - 1])) --token_length_;
    token_[token_length_] = '\0';
}

// ---- state machine --------------------------------------------------------------

void cXMLReader::free_open_element() {
    // open_element_ means stack_[depth_] is not linked anywhere, so deleting it here cannot free a
    // node the tree still holds.
    if (!open_element_) return;
    delete stack_[depth_];
    stack_[depth_] = nullptr;
    --depth_;
    open_element_ = false;
}

bool cXMLReader::account_node() {
    if (nodes_ >= max_nodes_) {
        std::printf("[e]XML node count exceeds maximum of %d!\n", max_nodes_);
        free_open_element();
        state_ = kStateFailed;
        return false;
    }
    ++nodes_;
    return true;
}

bool cXMLReader::account_bytes(size_t bytes) {
    // Written so the sum cannot wrap: with a maximum of 100, bytes_ at 90 and 11 new bytes, 11 >
    // 10 fails.
    if (bytes_ > max_bytes_ || bytes > max_bytes_ - bytes_) {
        std::printf("[e]XML document exceeds maximum of %lu bytes!\n", static_cast<unsigned long>(max_bytes_));
        free_open_element();
        state_ = kStateFailed;
        return false;
    }
    bytes_ += bytes;
    return true;
}

int cXMLReader::fail_element(long where) {
    std::printf("Error parsing node at line: %ld\n", where);
    free_open_element();
    state_ = kStateFailed;
    return -1;
}

int cXMLReader::feed(char c) {
    switch (state_) {
        case kStateStart:
        case kStateAfterTag:
            return after_tag(c);
        case kStateText:
            if (c == '<') {
                if (!flush_text()) return -1;
                state_ = kStateTag;
                step_ = step::tag_open;
                return 0;
            }
            if (push_token(c)) return 0;
            break;  // token too long
        case kStateTag:
            return in_tag(c);
        case kStateAttributes:
            return in_attributes(c);
        // Covers kStateFailed, so every character after a failure returns -1.
        default:
            return -1;
    }
    free_open_element();
    state_ = kStateFailed;
    return -1;
}

int cXMLReader::after_tag(char c) {
    // Whitespace between tags is skipped, which also drops leading spaces of text.
    if (is_space(c)) return 0;
    if (c == '<') {
        state_ = kStateTag;
        step_ = step::tag_open;
        return 0;
    }
    // In kStateStart, text before the first '<' fails without a message.
    if (state_ == kStateStart) {
        state_ = kStateFailed;
        return -1;
    }
    state_ = kStateText;
    clear_token();
    push_token(c);
    return 0;
}

bool cXMLReader::flush_text() {
    trim_token();
    // The text lands on stack_[depth_], which is the root at depth 0. Text, a child, then more
    // text leaves only the later non-empty run.
    if (token_length_ > 0 && !account_bytes(static_cast<size_t>(token_length_))) return false;
    stack_[depth_]->set_text(token());
    clear_token();
    return true;
}

int cXMLReader::in_tag(char c) {
    switch (step_) {
        case step::tag_open:
            if (c == '!') {
                step_ = step::comment;
                run_ = 0;
            } else if (c == '?') {
                step_ = step::instruction;
                run_ = 0;
            } else if (c == '/') {
                step_ = step::end_tag;
                clear_token();
            } else {
                return start_element(c);
            }
            return 0;
        case step::comment:
            // run_ counts consecutive '-', so "-->" or "--->" ends the comment, while a '>' after
            // fewer dashes stays inside it.
            if (c == '>' && run_ >= 2) {
                state_ = kStateAfterTag;
                step_ = step::none;
            } else {
                run_ = c == '-' ? run_ + 1 : 0;
            }
            return 0;
        case step::instruction:
            // run_ records whether the previous character was '?', so the instruction ends at
            // "?>".
            if (c == '>' && run_ != 0) {
                state_ = kStateAfterTag;
                step_ = step::none;
            } else {
                run_ = c == '?';
            }
            return 0;
        case step::end_tag:
            if (c == '>') return end_tag();
            if (push_token(c)) return 0;
            break;
        case step::element_name:
            if (is_name_char(c)) {
                if (push_token(c)) return 0;
                break;
            } else {
                // The name ends at the first non-name character, which is fed on to in_attributes
                // so that a space, '>' or '/' is handled there. The node and its name bytes are
                // counted before allocation.
                if (!account_node() || !account_bytes(static_cast<size_t>(token_length_))) return -1;
                cXMLNode* node = new cXMLNode(token());
                ++depth_;
                stack_[depth_] = node;
                // On the stack but not yet linked to its parent; open_element_ lets failure paths
                // free it.
                open_element_ = true;
                state_ = kStateAttributes;
                step_ = step::before_attribute;
                return in_attributes(c);
            }
        default:
            break;
    }
    free_open_element();
    state_ = kStateFailed;
    return -1;
}

int cXMLReader::start_element(char c) {
    // Slot 0 holds the root, so STACK_SIZE - 1 nested elements fit. No element is open here, so
    // nothing is freed.
    if (depth_ >= STACK_SIZE - 1) {
        std::printf("[e]XML depth exceeds maximum of STACK_SIZE [%d/%d]!\n", depth_, STACK_SIZE);
        state_ = kStateFailed;
        return -1;
    }
    if (!can_start_element(c)) return fail_element(kErrElementName);
    clear_token();
    push_token(c);
    step_ = step::element_name;
    return 0;
}

int cXMLReader::in_attributes(char c) {
    switch (step_) {
        case step::before_attribute:
            if (is_space(c)) return 0;
            if (c == '>') return finish_start_tag(false);
            if (c == '/') {
                step_ = step::slash;
                return 0;
            }
            // Attribute names must begin with a letter or digit.
            if (!is_alnum(c)) return fail_element(kErrAttributeStart);
            clear_token();
            push_token(c);
            step_ = step::attribute_name;
            return 0;
        case step::attribute_name:
            if (is_name_char(c)) {
                if (push_token(c)) return 0;
                break;
            }
            if (c == '=' || is_space(c)) {
                attribute_name_ = token();
                step_ = c == '=' ? step::before_value : step::after_attribute_name;
                return 0;
            }
            return fail_element(kErrAttributeName);
        case step::after_attribute_name:
            if (is_space(c)) return 0;
            if (c == '=') {
                step_ = step::before_value;
                return 0;
            }
            // Only a following attribute makes a bare one; at the tag's end
            // it is an error.
            if (!is_alnum(c)) return fail_element(kErrAfterAttributeName);
            // A bare attribute gets the value "1", counted as one byte. For example, in <opt
            // verbose debug="2"> verbose becomes "1".
            if (!account_bytes(attribute_name_.size() + 1)) return -1;
            stack_[depth_]->add_attribute(attribute_name_.c_str(), "1");
            clear_token();
            push_token(c);
            step_ = step::attribute_name;
            return 0;
        case step::before_value:
            if (is_space(c)) return 0;
            // Unquoted values fail.
            if (c != '"' && c != '\'') return fail_element(kErrValueQuote);
            quote_ = c;
            clear_token();
            step_ = step::value;
            return 0;
        case step::value:
            // Only the opening quote ends the value, so the other kind may appear inside it. The
            // text is stored as read, and its length is bounded by kTokenSize.
            if (c == quote_) {
                if (!account_bytes(attribute_name_.size() + static_cast<size_t>(token_length_))) return -1;
                stack_[depth_]->add_attribute(attribute_name_.c_str(), token());
                step_ = step::before_attribute;
                return 0;
            }
            if (push_token(c)) return 0;
            break;
        case step::slash:
            if (c == '>') return finish_start_tag(true);
            return fail_element(kErrEmptyElementEnd);
        default:
            break;
    }
    free_open_element();
    state_ = kStateFailed;
    return -1;
}

int cXMLReader::finish_start_tag(bool empty_element) {
    cXMLNode* node = stack_[depth_];
    // The callback sees the node before it is linked. A nonzero return fails the parse and frees
    // the node.
    if (callback_ != nullptr && callback_(kEventElementStart, node, this, user_) != 0)
        return fail_element(kErrCallback);
    stack_[depth_ - 1]->add_child(node);
    open_element_ = false;
    if (empty_element) {
        // An empty element is popped at once, so following content goes to its parent.
        stack_[depth_] = nullptr;
        --depth_;
    }
    state_ = kStateAfterTag;
    step_ = step::none;
    return 0;
}

int cXMLReader::end_tag() {
    trim_token();
    state_ = kStateAfterTag;
    step_ = step::none;
    // Surplus end tags at depth 0 are ignored.
    if (depth_ == 0) return 0;  // nothing open: ignored
    // Compared after trailing spaces are trimmed, so "</a >" matches while "</ a>" does not. The
    // element is already linked, so a mismatch frees nothing.
    if (stack_[depth_]->name != token()) {
        state_ = kStateFailed;
        return -1;
    }
    stack_[depth_] = nullptr;
    --depth_;
    return 0;
}

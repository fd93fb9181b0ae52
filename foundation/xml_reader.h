// Small streaming XML reader over an nPP::cReader. It builds a tree of
// cXMLNode objects and calls a callback as soon as an element's start tag
// (with its attributes) has been read, so a caller can act on records of a
// long document while it still arrives.
//
// Accepted: elements, attributes in single or double quotes, bare
// attributes (value "1", only when another attribute follows), text,
// comments ("<!" up to "-->") and processing instructions ("<?" up to
// "?>"). Not known: entities (kept verbatim), CDATA, encodings.
//
// The parser is a state machine fed one byte at a time and keeps all of its
// state in the object, so a time-out of the reader (parse() returns 1) can be
// followed by another parse() that goes on exactly where the first stopped.
// Nesting is bounded by STACK_SIZE, every token (name, value, text) by the
// token buffer, and the tree by a node count and the bytes of the names,
// texts and attributes it keeps, so a hostile document can exhaust neither
// the stack nor memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <forward_list>
#include <string>

namespace nPP {
class cReader;
}

struct cXMLAttribute {
    std::string name;
    std::string value;
};

class cXMLNode {
public:
    cXMLNode() = default;
    explicit cXMLNode(const char* node_name) : name(node_name) {}
    ~cXMLNode();  // frees the children with their subtrees
    cXMLNode(const cXMLNode&) = delete;
    cXMLNode& operator=(const cXMLNode&) = delete;

    void set_name(const char* value) { name = value; }
    // An empty text is ignored, so an element keeps its last non-empty text.
    void set_text(const char* value);
    // At the front of the list: the list runs in reverse document order.
    void add_attribute(const char* attr_name, const char* value);
    // The value of the first attribute named `attr_name`, or `def`.
    const char* attribute(const char* attr_name, const char* def) const;
    // At the front of the children; this node then owns `child`.
    void add_child(cXMLNode* child);
    // Unlinks and frees `child` with its subtree; false (nothing freed) when
    // it is not a child of this node.
    bool remove_child(cXMLNode* child);

    std::string name;
    std::string text;  // trailing white space removed; empty: no text
    cXMLNode* first = nullptr;   // children, reverse document order
    cXMLNode* parent = nullptr;
    cXMLNode* next = nullptr;
    std::forward_list<cXMLAttribute> attributes;  // reverse document order
};

// Path look-ups: `path` is child names separated by "/" ("a/b/c"); each step
// takes the first child whose name equals the step exactly. An empty path
// is the node itself; a NULL node finds nothing.
cXMLNode* xml_find(cXMLNode* node, const char* path);
// The found node's text; `def` when the node is missing or has no text.
const char* xml_text(cXMLNode* node, const char* path, const char* def);
// The found node's attribute `attr_name`; `def` when either is missing.
const char* xml_attribute(cXMLNode* node, const char* path, const char* attr_name, const char* def);

// Prints the subtree of `node`, each line indented by its depth in blanks
// (at most 60), CRLF line ends. Children of an element at `max_depth` are
// replaced by one "(...)" line.
void xml_print(FILE* out, const cXMLNode* node, int max_depth);

class cXMLReader {
public:
    static constexpr int STACK_SIZE = 64;
    static constexpr int kTokenSize = 16384;  // holds at most kTokenSize - 1 characters
    static constexpr int kReaderTimeoutSeconds = 45;
    // What one document may build: elements, and bytes of names, texts and
    // attribute names and values (a replaced text still counts).
    static constexpr int kMaxNodes = 50000;
    static constexpr size_t kMaxBytes = 8u << 20;

    enum {
        kStateStart = 0,
        kStateAfterTag = 1,
        kStateText = 2,
        kStateTag = 3,
        kStateAttributes = 5,
        kStateFailed = -1,
    };
    // The event passed to the callback: an element's start tag was read.
    static constexpr int kEventElementStart = 0;

    // event, the new element (not yet linked to its parent), the reader,
    // user data. Non-zero stops the parse with an error.
    using callback_t = int (*)(int event, cXMLNode* node, cXMLReader* reader, void* user);

    // Does not own `reader`; sets its time-out to 45 s.
    explicit cXMLReader(nPP::cReader* reader);
    ~cXMLReader();
    cXMLReader(const cXMLReader&) = delete;
    cXMLReader& operator=(const cXMLReader&) = delete;

    int set_callback(callback_t callback, void* user);
    // Lowers (or raises) the two limits above, for the next parse onwards.
    void set_limits(int max_nodes, size_t max_bytes);

    // Reads until the reader reports something other than success and
    // returns that (2 end of data, 1 time-out, -1 error); -1 at once for a
    // malformed document, a token longer than kTokenSize - 1 characters or a
    // stop by the callback. After -1 every further call returns -1.
    // Going past a limit prints a line naming it and fails with -1.
    int parse();

    // State 1, depth 0, a new root. Throws std::runtime_error when a root
    // still exists: use clear() on a reader that has parsed.
    void reset();
    // Frees the tree (and any element still being read), then reset().
    void clear();

    cXMLNode* root() { return root_; }
    int depth() const { return depth_; }
    int state() const { return state_; }

private:
    // The steps inside a tag that the public state does not tell apart.
    enum class step {
        none,
        tag_open,          // the character after "<"
        comment,           // "<!" up to "-->"
        instruction,       // "<?" up to "?>"
        end_tag,           // "</" up to ">"
        element_name,
        before_attribute,  // white space, an attribute name or the tag end
        attribute_name,
        after_attribute_name,
        before_value,      // after "=", waiting for the quote
        value,
        slash,             // "/" read, ">" must follow
    };

    int feed(char c);
    int after_tag(char c);
    int in_tag(char c);
    int in_attributes(char c);
    int start_element(char c);
    int finish_start_tag(bool empty_element);
    int end_tag();
    bool flush_text();
    int fail_element(long where);
    bool push_token(char c);
    void clear_token();
    const char* token();
    void trim_token();
    void free_open_element();
    // Accounts a new element or `bytes` more kept bytes; false (after the
    // message and with the parse failed) when a limit is passed.
    bool account_node();
    bool account_bytes(size_t bytes);

    nPP::cReader* reader_;
    cXMLNode* stack_[STACK_SIZE] = {};
    cXMLNode* root_ = nullptr;
    int state_ = kStateAfterTag;
    int depth_ = 0;
    char token_[kTokenSize];
    int token_length_ = 0;
    callback_t callback_ = nullptr;
    void* user_ = nullptr;

    step step_ = step::none;
    int run_ = 0;           // "-" seen in a row in a comment; "?" just seen in an instruction
    char quote_ = 0;
    std::string attribute_name_;
    bool open_element_ = false;  // stack_[depth_] is a start tag still being read, not yet linked
    int max_nodes_ = kMaxNodes;
    size_t max_bytes_ = kMaxBytes;
    int nodes_ = 0;      // elements built since the last reset
    size_t bytes_ = 0;   // bytes kept since the last reset
};

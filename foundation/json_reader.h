// Lenient JSON reader for the documents the service sends. Callers only
// ever look members up by name and read values as text, so scalars are
// kept as text ("1" for true, "0" for false and null) and a lookup of an
// absent member yields one shared "missing" node instead of NULL, which
// lets lookups be chained and their text tested for NULL.
//
// Accepted beyond strict JSON: single-quoted strings, optional and repeated
// commas, members inside arrays, hexadecimal numbers and text after the
// top-level container. Nesting deeper than cjson::kMaxDepth is refused so
// that a hostile document cannot exhaust the stack.
#pragma once

class cjsonnode {
public:
    enum { kValue = 0, kArray = 1, kObject = 2, kMissing = 3 };

    // An empty node of type kValue, or of type kMissing.
    explicit cjsonnode(bool missing = false);
    // An empty node holding a copy of `value` as its name or its text.
    cjsonnode(const char* value, bool as_name);
    ~cjsonnode();
    cjsonnode(const cjsonnode&) = delete;
    cjsonnode& operator=(const cjsonnode&) = delete;

    // The first direct child named exactly `name`, else the shared missing
    // node; never NULL.
    cjsonnode* node(const char* name);
    // As node(), but NULL when there is no such child.
    cjsonnode* find(const char* name);
    // The text of the first child named `name`; "" when it has none or
    // there is no such child (which, with `report`, is also printed).
    const char* node_text(const char* name, int report);

    // The writers below leave the shared missing node as it is: set_text
    // and clear do nothing to it, and add_child frees the child instead.
    void set_text(const char* value);
    // Appends `child`, which this node then owns.
    void add_child(cjsonnode* child);
    // Frees the name, the text and all children.
    void clear();

    char* name = nullptr;  // NULL for array elements
    char* text = nullptr;  // a scalar's value; NULL for containers and the missing node
    int start = 0;         // containers: offset just after the opening bracket
    int end = 0;           // containers: offset of the closing bracket
    int count = 0;         // number of children
    cjsonnode* first = nullptr;
    cjsonnode* next = nullptr;
    int type = kValue;
};

// The process-wide missing node: no name, no text, no children, type
// kMissing. Its writers refuse to change it, so any thread may read it.
cjsonnode* cjson_missing();

class cjson : public cjsonnode {
public:
    static constexpr int kMaxDepth = 256;

    cjson();  // an empty document named "root"

    // Parses a copy of `text` into this document, replacing its tree. 1 on
    // success; 0 on any syntax error, leaving the document empty.
    int parse(const char* text);
    // As parse(), on the caller's text, which it changes (strings are
    // unescaped in place).
    int parse_in_place(char* text);

    // The node n places further along the sibling chain (n <= 0: the node
    // itself); throws std::runtime_error when the chain ends first.
    static cjsonnode* index(cjsonnode* node, int n);
};

// The first character above 32 (blanks are the bytes 1 to 32), or NULL at
// the end of the text.
char* cjson_skip_blanks(char* text);
// Unescapes in place the string that starts with its quote character at
// `text`: the value then starts at `text`, terminated. Returns the position
// after the closing quote, or NULL when the text ends first.
char* cjson_unquote(char* text);

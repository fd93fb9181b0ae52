// XML comes from a vessel data service over HTTP: whatever the bytes, the
// reader must stay within its token buffer and node stack, build a tree
// whose links agree, parse the same with or without a reader time-out in
// the middle, and keep no more elements and bytes than its limits allow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/xml_reader.h"
#include "tests/fakes/string_reader.h"

namespace {

// The tree as text; traps on a broken link or a depth beyond the stack.
void walk(const cXMLNode* n, int depth, std::string* out) {
    if (depth > cXMLReader::STACK_SIZE - 1) __builtin_trap();
    *out += n->name;
    *out += '(';
    for (const cXMLAttribute& a : n->attributes) *out += a.name + "=" + a.value + ";";
    *out += n->text;
    for (const cXMLNode* c = n->first; c != nullptr; c = c->next) {
        if (c->parent != n) __builtin_trap();
        walk(c, depth + 1, out);
    }
    *out += ')';
}

// Elements and kept bytes (names, texts, attributes) of a tree.
void tally(const cXMLNode* n, int* nodes, size_t* bytes) {
    ++*nodes;
    *bytes += n->name.size() + n->text.size();
    for (const cXMLAttribute& a : n->attributes) *bytes += a.name.size() + a.value.size();
    for (const cXMLNode* c = n->first; c != nullptr; c = c->next) tally(c, nodes, bytes);
}

int count_calls(int, cXMLNode* node, cXMLReader* reader, void* user) {
    if (node->parent != nullptr || reader->depth() < 1) __builtin_trap();
    ++*static_cast<int*>(user);
    return 0;
}

std::string run(const std::string& text, size_t pause, int* result, int* calls) {
    testing_support::StringReader in(text);
    if (pause != SIZE_MAX) in.time_out_before(pause);
    cXMLReader xml(&in);
    xml.set_callback(count_calls, calls);
    *result = xml.parse();
    if (*result == nPP::kReadTimeout) *result = xml.parse();
    if (xml.depth() < 0 || xml.depth() > cXMLReader::STACK_SIZE - 1) __builtin_trap();
    std::string tree;
    walk(xml.root(), 0, &tree);
    return tree + "@" + std::to_string(xml.depth());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: where the reader pauses; the rest is the document.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t pause = text.empty() ? 0 : data[0] % text.size();
    FILE* sink = std::fopen("/dev/null", "we");
    int r1 = 0, r2 = 0, c1 = 0, c2 = 0;
    std::string whole = run(text, SIZE_MAX, &r1, &c1);
    std::string paused = run(text, pause, &r2, &c2);
    if (whole != paused || r1 != r2 || c1 != c2) __builtin_trap();
    if (r1 != nPP::kReadEnd && r1 != -1) __builtin_trap();
    testing_support::StringReader in(text);
    cXMLReader xml(&in);
    xml.parse();
    if (sink != nullptr) {
        xml_print(sink, xml.root(), 8);
        std::fclose(sink);
    }
    xml.clear();

    // Under small limits the tree never holds more than they allow.
    testing_support::StringReader limited_in(text);
    cXMLReader limited(&limited_in);
    const int max_nodes = 1 + data[0] % 16;
    const size_t max_bytes = 1 + static_cast<size_t>(data[0]) * 2;
    limited.set_limits(max_nodes, max_bytes);
    limited.parse();
    int nodes = 0;
    size_t bytes = 0;
    tally(limited.root(), &nodes, &bytes);
    if (nodes - 1 > max_nodes || bytes > max_bytes) __builtin_trap();  // the root is not a parsed element
    return 0;
}

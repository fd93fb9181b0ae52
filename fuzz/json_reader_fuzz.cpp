// Documents come from the service's servers: whatever the bytes, parsing
// must stay within the text and the stack, and an accepted tree must be
// consistent (counts match the chains, offsets lie within the text).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/json_reader.h"

namespace {

void check(const cjsonnode* n, int length) {
    int k = 0;
    for (const cjsonnode* c = n->first; c != nullptr; c = c->next) {
        ++k;
        if (c->type == cjsonnode::kValue && c->text == nullptr) __builtin_trap();
        if (c->type == cjsonnode::kArray || c->type == cjsonnode::kObject) {
            if (c->start <= 0 || c->end < c->start || c->end >= length) __builtin_trap();
            check(c, length);
        } else if (c->first != nullptr) {
            __builtin_trap();
        }
    }
    if (k != n->count) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // cut at the first NUL by the parser
    cjson doc;
    int length = static_cast<int>(std::strlen(text.c_str()));
    const int ok = doc.parse(text.c_str());
    if (ok) {
        check(&doc, length);
        doc.node("a")->node("b");
        doc.node_text("a", 0);
        // A caller writing through a failed lookup.
        doc.node("a")->node("b")->set_text("x");
        doc.node("a")->node("b")->add_child(new cjsonnode("c", true));
    } else if (doc.first != nullptr || doc.count != 0) {
        __builtin_trap();
    }
    // In place, on a private copy: the same verdict.
    std::string copy = text;
    cjson again;
    if (again.parse_in_place(&copy[0]) != ok) __builtin_trap();
    // Whatever was parsed or looked up, the shared missing node stays empty.
    const cjsonnode* missing = cjson_missing();
    if (missing->type != cjsonnode::kMissing || missing->text != nullptr || missing->name != nullptr ||
        missing->first != nullptr || missing->count != 0)
        __builtin_trap();
    return 0;
}

/*
 * Tests a lenient JSON reader that parses text into a tree of cjsonnode objects. The root is
 * always named "root", and its children are chained through first/next with a matching count.
 * Accepted inputs include single quotes, missing or repeated commas and members inside arrays. A
 * rejected input leaves an emptied tree. Lookups that fail return one shared missing node, which
 * no write may change. Further tests cover node_text, index, container offsets, copy versus
 * in-place parsing, the nesting limit, long arrays, building nodes by hand and the two text
 * helpers.
 */
#include "foundation/json_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The children of `n` as "name=text" (or "name:<type>" for containers).
std::vector<std::string> members(const cjsonnode* n) {
    std::vector<std::string> out;
    for (const cjsonnode* c = n->first; c != nullptr; c = c->next) {
        // An unnamed node prints as an empty name, so array elements show as "=x". The separate
        // "(null)" marker keeps a null text apart from an empty one, such as "a=".
        std::string s = c->name ? c->name : "";
        if (c->type == cjsonnode::kValue)
            s += "=" + std::string(c->text ? c->text : "(null)");
        else
            s += c->type == cjsonnode::kObject ? ":{}" : ":[]";
        out.push_back(s);
    }
    return out;
}

// Counts the next chain directly, so the tests can check that the stored count agrees with the
// links.
int chain_length(const cjsonnode* n) {
    int k = 0;
    for (const cjsonnode* c = n->first; c != nullptr; c = c->next) ++k;
    return k;
}

}  // namespace

// Each row gives the input text, the expected root type and the top-level children as printed by
// members. Words become numbers: true gives "1", while null and false give "0". In "[true1]" the
// word ends after its letters and 1 follows as a second element.
TEST(JsonReader, AcceptedDocuments) {
    struct Case {
        const char* legend;
        const char* text;
        int type;
        std::vector<std::string> top;
    };
    const std::vector<Case> cases = {
        {"feed configuration", "{'result':'success','feed':{'interval':5}}", cjsonnode::kObject,
         {"result=success", "feed:{}"}},
        {"double quotes and blanks", " \t\r\n{ \"a\" : \"b\" }", cjsonnode::kObject, {"a=b"}},
        {"no comma between members", "{'a':1 'b':2}", cjsonnode::kObject, {"a=1", "b=2"}},
        {"repeated and trailing commas", "{'a':1,,'b':2,}", cjsonnode::kObject, {"a=1", "b=2"}},
        {"words", "{'a':true,'b':null,'c':false}", cjsonnode::kObject, {"a=1", "b=0", "c=0"}},
        {"words run into the next item", "[true1]", cjsonnode::kArray, {"=1", "=1"}},
        {"mixed array", "['x', 1, [2], {'k':'v'}]", cjsonnode::kArray, {"=x", "=1", ":[]", ":{}"}},
        {"members inside an array", "['a':1, 2]", cjsonnode::kArray, {"a=1", "=2"}},
        {"numbers as written", "[2e5,-0.5,+3,.5,0x1e]", cjsonnode::kArray,
         {"=2e5", "=-0.5", "=+3", "=.5", "=0x1e"}},
        {"number of 29 characters", "[12345678901234567890123456789]", cjsonnode::kArray,
         {"=12345678901234567890123456789"}},
        {"number ended by a blank", "[1\t2\n3]", cjsonnode::kArray, {"=1", "=2", "=3"}},
        {"escapes", R"({'a':'q\'s\"\\\/\n\r\t\x'})", cjsonnode::kObject, {"a=q's\"\\/\n\r\tx"}},
        {"unicode escape keeps u and digits", R"(['\u00e9'])", cjsonnode::kArray, {"=u00e9"}},
        {"other quote inside a string", R"(["it's", 'say "hi"'])", cjsonnode::kArray, {"=it's", "=say \"hi\""}},
        {"bytes above 127 are ordinary", "{'n\xc3\xa9':'\xff'}", cjsonnode::kObject, {"n\xc3\xa9=\xff"}},
        {"empty containers", "[[],{}]", cjsonnode::kArray, {":[]", ":{}"}},
        {"text after the top-level container is ignored", "{'a':1} trailing ]]", cjsonnode::kObject, {"a=1"}},
        {"empty string value", "{'a':''}", cjsonnode::kObject, {"a="}},
    };
    // A fresh cjson per row keeps one row's tree from leaking into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        cjson doc;
        ASSERT_EQ(doc.parse(c.text), 1);
        // The root's name does not come from the text; it is "root" for every document.
        EXPECT_STREQ(doc.name, "root");
        EXPECT_EQ(doc.type, c.type);
        EXPECT_EQ(members(&doc), c.top);
        // Any path that links a child without counting it, or counts one it did not link, fails
        // here.
        EXPECT_EQ(doc.count, chain_length(&doc));
    }
}

// For each bad input, the reader must report failure and leave no part of a tree behind.
TEST(JsonReader, RejectedDocuments) {
    // Thirty '1' characters, one more than the longest number that AcceptedDocuments shows
    // parsing.
    const std::string thirty(30, '1');
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty text", ""},
        {"blanks only", " \n\t"},
        {"top-level scalar", "1"},
        {"top-level string", "'x'"},
        {"anything before the bracket", "x{}"},
        {"non-breaking space is no blank", "\xa0{}"},
        {"string element in an object", "{'x'}"},
        {"number element in an object", "{1}"},
        {"container element in an object", "{[1]}"},
        {"text ends inside a number", "[1"},
        {"text ends after a comma", "[1,"},
        {"unclosed array", "[1,2 "},
        {"comma before the first item", "[,1]"},
        {"30-character number", "[" + thirty + "]"},
        {"upper-case exponent", "[1E5]"},
        {"second point", "[1.2.3]"},
        {"x after a point", "[1.x]"},
        {"x in third place", "[12x]"},
        {"digit letters other than e", "[0x1f]"},
        {"number followed by a letter", "[12a]"},
        {"misspelt word", "[tru]"},
        {"word without value", "{'a':nul}"},
        {"wrong closing bracket", "{'a':1]"},
        {"wrong closing bracket in an array", "[1}"},
        {"unterminated string", "['abc"},
        {"backslash at the end", "['abc\\"},
        {"string followed by nothing", "['a'"},
        {"string followed by garbage", "['a' x]"},
        {"member without value", "{'a':}"},
        {"member value garbage", "{'a':@}"},
        {"member value cut", "{'a':"},
        {"nested failure", "{'a':{'b':[1,}]}}"},
        {"unquoted name", "{a:1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        cjson doc;
        // A good document is parsed first so that the failure must also discard the earlier tree,
        // not just start from empty.
        ASSERT_EQ(doc.parse("{'old':1}"), 1);
        EXPECT_EQ(doc.parse(c.second.c_str()), 0);
        EXPECT_STREQ(doc.name, "root");
        EXPECT_EQ(doc.first, nullptr);
        EXPECT_EQ(doc.count, 0);
        EXPECT_EQ(doc.text, nullptr);
    }
}

// Shows that node() never returns null while find() does, and that name matching is exact and
// stops at the first match.
TEST(JsonReader, LookupsAndTheMissingNode) {
    cjson doc;
    ASSERT_EQ(doc.parse("{'result':'success','feed':{'interval':5},'list':[], 'dup':1, 'dup':2}"), 1);
    EXPECT_STREQ(doc.node("result")->text, "success");
    cjsonnode* feed = doc.node("feed");
    EXPECT_EQ(feed->type, cjsonnode::kObject);
    EXPECT_EQ(feed->text, nullptr);
    EXPECT_STREQ(feed->node("interval")->text, "5");
    EXPECT_STREQ(doc.node("dup")->text, "1");  // the first of that name

    // A failed lookup returns the single shared node from cjson_missing. Looking up any name on
    // that node returns itself, so chains such as node("x")->node("y") need no null checks.
    cjsonnode* missing = doc.node("absent");
    EXPECT_EQ(missing, cjson_missing());
    EXPECT_EQ(missing->type, cjsonnode::kMissing);
    EXPECT_EQ(missing->text, nullptr);
    EXPECT_EQ(missing->name, nullptr);
    EXPECT_EQ(missing->node("x")->node("y"), missing);
    EXPECT_EQ(doc.node("Result"), missing);  // exact bytes
    EXPECT_EQ(doc.find("absent"), nullptr);
    EXPECT_EQ(doc.find("feed"), feed);
}

// Each row writes through one failed lookup. A different failed lookup must still see a missing
// node with no text, name or children, and the parsed document must be untouched.
TEST(JsonReader, TheSharedMissingNodeCannotBeWritten) {
    // A write through one failed lookup must not show in every later one.
    cjson doc;
    ASSERT_EQ(doc.parse("{'a':1}"), 1);
    struct row_t {
        const char* legend;
        void (*write)(cjsonnode*);
    };
    const row_t rows[] = {
        {"set_text", [](cjsonnode* n) { n->set_text("poison"); }},
        {"add_child", [](cjsonnode* n) { n->add_child(new cjsonnode("x", true)); }},
        {"add_child then set_text on the child's lookup",
         [](cjsonnode* n) {
             // Even if the child were kept, a lookup for it must still land on the bare missing
             // node.
             n->add_child(new cjsonnode("x", true));
             n->node("x")->set_text("poison");
         }},
        {"clear", [](cjsonnode* n) { n->clear(); }},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        r.write(doc.node("absent"));
        cjsonnode* missing = doc.node("other");
        EXPECT_EQ(missing, cjson_missing());
        EXPECT_EQ(missing->type, cjsonnode::kMissing);
        EXPECT_EQ(missing->text, nullptr);
        EXPECT_EQ(missing->name, nullptr);
        EXPECT_EQ(missing->first, nullptr);
        EXPECT_EQ(missing->count, 0);
        EXPECT_EQ(missing->node("x"), missing);
        // node_text with a report flag of 0 gives an empty string for an absent name, without
        // printing.
        EXPECT_STREQ(doc.node_text("other", 0), "");
    }
    EXPECT_STREQ(doc.node("a")->text, "1");
}

// find matches names only: the element 'x' has text but no name, so it is not found, while the
// named element 'k' is.
TEST(JsonReader, UnnamedChildrenAreNotFound) {
    cjson doc;
    ASSERT_EQ(doc.parse("['x', 'k':'v']"), 1);
    EXPECT_EQ(doc.find("x"), nullptr);
    EXPECT_STREQ(doc.node("k")->text, "v");
}

// node_text returns an empty string both for a container, which has no text, and for an absent
// name. It prints a "[d]" line to standard output only when report is nonzero.
TEST(JsonReader, NodeText) {
    cjson doc;
    ASSERT_EQ(doc.parse("{'a':'text','obj':{}}"), 1);
    struct Case {
        const char* name;
        int report;
        const char* text;
        const char* printed;
    };
    const Case cases[] = {
        {"a", 1, "text", ""},
        {"obj", 1, "", ""},
        {"gone", 0, "", ""},
        {"gone", 1, "", "[d]cjsonnode::node_text() - missing gone\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.report ? " reported" : ""));
        testing::internal::CaptureStdout();
        std::string got = doc.node_text(c.name, c.report);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(got, c.text);
    }
}

// index walks the chain from the node it is given. Index 0 and index -3 both reach the first of
// three elements. Index 3, past the last element, and a null start both throw runtime_error.
TEST(JsonReader, Index) {
    cjson doc;
    ASSERT_EQ(doc.parse("['a','b','c']"), 1);
    EXPECT_STREQ(cjson::index(doc.first, 0)->text, "a");
    EXPECT_STREQ(cjson::index(doc.first, -3)->text, "a");
    EXPECT_STREQ(cjson::index(doc.first, 2)->text, "c");
    try {
        cjson::index(doc.first, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cjson::index out of bounds!");
    }
    EXPECT_THROW(cjson::index(nullptr, 0), std::runtime_error);
}

// In this text the '{' is at 2, so doc.start is 3, just past it, and the closing '}' is at 20. For
// 'a', the '[' is at 7, giving start 8, and the ']' is at 12. The empty object 'b' has start equal
// to end, both 19. A plain value such as 1 keeps both offsets at 0.
TEST(JsonReader, ContainerOffsets) {
    const char* text = "  {'a':[1, 2],'b':{}}";
    cjson doc;
    ASSERT_EQ(doc.parse(text), 1);
    EXPECT_EQ(doc.start, 3);
    EXPECT_EQ(doc.end, 20);
    cjsonnode* a = doc.node("a");
    EXPECT_EQ(a->start, 8);
    EXPECT_EQ(a->end, 12);
    EXPECT_EQ(text[a->end], ']');
    cjsonnode* b = doc.node("b");
    EXPECT_EQ(b->start, 19);
    EXPECT_EQ(b->end, 19);
    EXPECT_EQ(a->first->start, 0);
    EXPECT_EQ(a->first->end, 0);
}

// parse leaves the caller's string intact and still unescapes \n in the node text. parse_in_place
// rewrites the caller's buffer to produce the same text.
TEST(JsonReader, ParseKeepsTheCallersTextParseInPlaceChangesIt) {
    const std::string original = "{'a':'x\\ny'}";
    std::string text = original;
    cjson doc;
    ASSERT_EQ(doc.parse(text.c_str()), 1);
    EXPECT_EQ(text, original);
    EXPECT_STREQ(doc.node("a")->text, "x\ny");
    ASSERT_EQ(doc.parse_in_place(&text[0]), 1);
    EXPECT_NE(text, original);
    EXPECT_STREQ(doc.node("a")->text, "x\ny");
}

// A second parse replaces the first tree entirely. A null text fails, empties the tree and keeps
// the root name.
TEST(JsonReader, ReparseReplacesTheTree) {
    cjson doc;
    ASSERT_EQ(doc.parse("{'a':1,'b':{'c':2}}"), 1);
    ASSERT_EQ(doc.parse("[3]"), 1);
    EXPECT_EQ(doc.type, cjsonnode::kArray);
    EXPECT_EQ(doc.count, 1);
    EXPECT_EQ(doc.find("a"), nullptr);
    EXPECT_EQ(doc.parse(nullptr), 0);
    EXPECT_EQ(doc.count, 0);
    EXPECT_STREQ(doc.name, "root");
}

// Exactly kMaxDepth levels parse, and one more fails. A million levels must also fail without
// crashing and leave no children.
TEST(JsonReader, NestingDepth) {
    auto nested = [](int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); };
    cjson doc;
    EXPECT_EQ(doc.parse(nested(cjson::kMaxDepth).c_str()), 1);
    // Far deeper than any stack should be asked to carry.
    EXPECT_EQ(doc.parse(nested(cjson::kMaxDepth + 1).c_str()), 0);
    EXPECT_EQ(doc.parse(nested(1000000).c_str()), 0);
    EXPECT_EQ(doc.first, nullptr);
}

// 200000 copies of "1," plus 'last' make 200001 elements, so index 200000 must reach the final
// string.
TEST(JsonReader, LongArray) {
    std::string text = "[";
    for (int i = 0; i < 200000; ++i) text += "1,";
    text += "'last']";
    cjson doc;
    ASSERT_EQ(doc.parse(text.c_str()), 1);
    EXPECT_EQ(doc.count, 200001);
    EXPECT_STREQ(cjson::index(doc.first, 200000)->text, "last");
}

// The bool picks the node's kind. cjsonnode(false) is a value and cjsonnode(true) is missing. With
// a string, true makes it the name, as in "a", and false makes it the text, as in "t". Setting
// text twice keeps the last value. A child whose text was never set prints as "(null)".
TEST(JsonNode, BuildingByHand) {
    cjsonnode root(false);
    EXPECT_EQ(root.type, cjsonnode::kValue);
    EXPECT_EQ(cjsonnode(true).type, cjsonnode::kMissing);
    root.add_child(new cjsonnode("a", true));
    root.add_child(new cjsonnode("b", true));
    root.first->set_text("1");
    root.first->set_text("2");
    cjsonnode text_node("t", false);
    EXPECT_STREQ(text_node.text, "t");
    EXPECT_EQ(text_node.name, nullptr);
    EXPECT_EQ(root.count, 2);
    EXPECT_EQ(members(&root), (std::vector<std::string>{"a=2", "b=(null)"}));
    root.clear();
    EXPECT_EQ(root.count, 0);
    EXPECT_EQ(root.first, nullptr);
}

// cjson_skip_blanks skips 0x01, 0x1f and space but stops at 0x7f, returning null when only blanks
// remain. cjson_unquote unescapes the quoted string in place and terminates it. It returns the
// position after the closing quote, or null when no closing quote exists.
TEST(JsonHelpers, SkipBlanksAndUnquote) {
    char blanks[] = "\x01\x1f \x7f";
    EXPECT_EQ(cjson_skip_blanks(blanks), blanks + 3);
    char only[] = " \t";
    EXPECT_EQ(cjson_skip_blanks(only), nullptr);

    char s[] = "'a\\'b' rest";
    char* after = cjson_unquote(s);
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(s, "a'b");
    EXPECT_STREQ(after, " rest");
    char open[] = "\"abc";
    EXPECT_EQ(cjson_unquote(open), nullptr);
}

/*
 * Checks cXMLReader, which parses text from a StringReader into a cXMLNode tree under an unnamed
 * root, and also the node, path-lookup and printing helpers. parse_text runs one parse with a
 * start-tag callback installed and standard output captured. It then snapshots the result code,
 * state, depth, printed errors, recorded start tags and a dump of the tree. The dump lists
 * attributes and children in stored order, which is reverse document order, so expected trees read
 * backwards. Later tests call the reader again after a time-out, after failure and after clear(),
 * to check what state carries over between parse calls.
 */
#include "foundation/xml_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/string_reader.h"

using testing_support::StringReader;

namespace {

// A node and its subtree as name[attr=value,...]"text"{children}, lists in
// the order they are stored (reverse document order).
std::string dump(const cXMLNode* n) {
    // The root's name is empty, so a whole-document dump starts straight with its children, e.g.
    // "{a{b}}".
    std::string s = n->name;
    if (!n->attributes.empty()) {
        s += "[";
        bool first = true;
        // Attributes come out newest first: <a z x='1' y="2"> dumps as [y=2,x=1,z=1], with the
        // bare z given the value 1.
        for (const cXMLAttribute& a : n->attributes) {
            if (!first) s += ",";
            first = false;
            s += a.name + "=" + a.value;
        }
        s += "]";
    }
    // Only non-empty text is shown, so an element whose text the reader dropped as white space
    // shows no quotes at all.
    if (!n->text.empty()) s += "\"" + n->text + "\"";
    if (n->first != nullptr) {
        s += "{";
        // Children form a singly linked list from first through next, ending at nullptr.
        for (const cXMLNode* c = n->first; c != nullptr; c = c->next) {
            if (c != n->first) s += ",";
            // A child whose parent pointer does not lead back to n adds a marker, so any link
            // inconsistency makes the expected tree string differ.
            if (c->parent != n) s += "(bad parent)";
            s += dump(c);
        }
        s += "}";
    }
    return s;
}

struct Parsed {
    // The value parse() returned, e.g. nPP::kReadEnd, or -1 on failure.
    int result = 0;
    int depth = 0;
    int state = 0;
    std::string tree;
    std::string out;  // standard output during the parse
    // One entry per callback call, filled by record_start through the user pointer.
    std::vector<std::string> started;
};

// Records each reported start tag as name@depth and returns 0 so the parse goes on; a non-zero
// answer stops it, as CallbackStopsTheParse shows.
int record_start(int event, cXMLNode* node, cXMLReader* reader, void* user) {
    auto* names = static_cast<std::vector<std::string>*>(user);
    // The depth seen here is the new element's own level: a top-level element reports 1. A
    // non-zero event adds "?", so any other event kind breaks the expectations.
    names->push_back(node->name + "@" + std::to_string(reader->depth()) + (event == 0 ? "" : "?"));
    return 0;
}

Parsed parse_text(const std::string& text) {
    StringReader in(text);
    cXMLReader xml(&in);
    Parsed p;
    // Installed before parse() so that the first start tag is also recorded.
    xml.set_callback(record_start, &p.started);
    // The reader reports faults on standard output, so capture must cover the whole parse and be
    // read back before the next capture begins.
    testing::internal::CaptureStdout();
    p.result = xml.parse();
    p.out = testing::internal::GetCapturedStdout();
    p.depth = xml.depth();
    p.state = xml.state();
    p.tree = dump(xml.root());
    return p;
}

// nested(2) is "<e><e></e></e>", which reaches depth 2 and closes again.
std::string nested(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "<e>";
    for (int i = 0; i < levels; ++i) s += "</e>";
    return s;
}

}  // namespace

// Every accepted document must end with kReadEnd, state kStateAfterTag, depth 0 and nothing
// printed.
TEST(XmlReader, AcceptedDocuments) {
    struct Case {
        const char* legend;
        std::string text;
        std::string tree;  // of the root, whose name is empty
        std::vector<std::string> started;
    };
    // One byte under kTokenSize is the longest text accepted; the rejected cases show that
    // kTokenSize bytes fail.
    const std::string max_text(cXMLReader::kTokenSize - 1, 'x');
    const std::vector<Case> cases = {
        {"attributes of every kind, child with text", "<a z x='1' y = \"2\"><b>t</b></a>",
         "{a[y=2,x=1,z=1]{b\"t\"}}", {"a@1", "b@2"}},
        {"children in reverse document order", "<r><a/><b/><c/></r>", "{r{c,b,a}}", {"r@1", "a@2", "b@2", "c@2"}},
        {"trailing blanks and line ends removed", "<a>  hello world \r\n\t</a>", "{a\"hello world\"}", {"a@1"}},
        {"white space only keeps no text", "<a> \r\n\t </a>", "{a}", {"a@1"}},
        {"later text replaces earlier text", "<a>x<b/>y</a>", "{a\"y\"{b}}", {"a@1", "b@2"}},
        {"comment with > inside", "<a><!-- x > y -- > z --><b/></a>", "{a{b}}", {"a@1", "b@2"}},
        {"comment ended by more dashes", "<a><!-- x ---><b/></a>", "{a{b}}", {"a@1", "b@2"}},
        {"processing instruction", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", "{a}", {"a@1"}},
        {"instruction with > inside", "<?pi a>b ?><a/>", "{a}", {"a@1"}},
        {"declarations skip to the next -->", "<!DOCTYPE a><a/>--><b/>", "{b}", {"b@1"}},
        {"entities kept verbatim", "<a t=\"&amp;\">x &lt; y</a>", "{a[t=&amp;]\"x &lt; y\"}", {"a@1"}},
        {"the other quote inside a value", "<a x=\"it's\" y='say \"hi\"'/>", "{a[y=say \"hi\",x=it's]}", {"a@1"}},
        {"name characters", "<ns:e-1_x a:b-c_d=\"v\" 9='n'/>", "{ns:e-1_x[9=n,a:b-c_d=v]}", {"ns:e-1_x@1"}},
        {"blanks around the parts", "<a \t x \n = \r '1' />", "{a[x=1]}", {"a@1"}},
        {"no blank between attributes", "<a x='1'y='2'/>", "{a[y=2,x=1]}", {"a@1"}},
        {"empty value", "<a x=''/>", "{a[x=]}", {"a@1"}},
        {"text before the first element belongs to the root", "hi <a/>", "\"hi\"{a}", {"a@1"}},
        {"end tag with nothing open is ignored", "</x><a/>", "{a}", {"a@1"}},
        {"blanks before the end tag's >", "<a></a  >", "{a}", {"a@1"}},
        {"several top-level elements", "<a/><b/>", "{b,a}", {"a@1", "b@1"}},
        {"empty document", "", "", {}},
        {"bytes above 127", "<a v='\xc3\xa9'>\xff\xfe</a>", "{a[v=\xc3\xa9]\"\xff\xfe\"}", {"a@1"}},
        {"text of the largest token", "<a>" + max_text + "</a>", "{a\"" + max_text + "\"}", {"a@1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Parsed p = parse_text(c.text);
        EXPECT_EQ(p.result, nPP::kReadEnd);
        // After a complete document the reader is back between tags.
        EXPECT_EQ(p.state, cXMLReader::kStateAfterTag);
        EXPECT_EQ(p.depth, 0);
        EXPECT_EQ(p.tree, c.tree);
        EXPECT_EQ(p.started, c.started);
        EXPECT_EQ(p.out, "");
    }
}

// Every rejected document gives -1 and kStateFailed. Mismatched end tags and over-long tokens fail
// silently; syntax faults print a message. The tree keeps the elements whose start tags were
// complete before the fault.
TEST(XmlReader, RejectedDocuments) {
    struct Case {
        const char* legend;
        std::string text;
        std::string out;   // printed on standard output
        std::string tree;  // what was complete before the fault
        int depth;
    };
    const std::string too_long(cXMLReader::kTokenSize, 'x');
    const std::vector<Case> cases = {
        {"mismatched end tag", "<a></b>", "", "{a}", 1},
        {"mismatched end tag deeper", "<a><b></a>", "", "{a{b}}", 2},
        {"bare attribute before >", "<a x>", "Error parsing node at line: 3\n", "", 0},
        {"bare attribute before blanks and >", "<a x >", "Error parsing node at line: 4\n", "", 0},
        {"bare attribute directly before />", "<a x/>", "Error parsing node at line: 3\n", "", 0},
        {"value without quotes", "<a x=1>", "Error parsing node at line: 5\n", "", 0},
        {"= without a name", "<a =x>", "Error parsing node at line: 2\n", "", 0},
        {"attribute name starting with _", "<a _x='1'>", "Error parsing node at line: 2\n", "", 0},
        {"quote straight after a name", "<a x\"1\">", "Error parsing node at line: 3\n", "", 0},
        {"/ not followed by >", "<a/ >", "Error parsing node at line: 6\n", "", 0},
        {"dot in an element name", "<a.b/>", "Error parsing node at line: 2\n", "", 0},
        {"blank instead of a name", "< a>", "Error parsing node at line: 1\n", "", 0},
        {"empty tag", "<>", "Error parsing node at line: 1\n", "", 0},
        {"fault after complete siblings", "<r><ok/><bad x></r>", "Error parsing node at line: 3\n", "{r{ok}}", 1},
        {"text longer than the token buffer", "<a>" + too_long + "</a>", "", "{a}", 1},
        {"value longer than the token buffer", "<a v='" + too_long + "'/>", "", "", 0},
        {"name longer than the token buffer", "<" + too_long + "/>", "", "", 0},
        {"end tag longer than the token buffer", "<a></" + too_long + ">", "", "{a}", 1},
        {"nesting one level too deep", nested(cXMLReader::STACK_SIZE),
         "[e]XML depth exceeds maximum of STACK_SIZE [63/64]!\n", "", 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Parsed p = parse_text(c.text);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.state, cXMLReader::kStateFailed);
        EXPECT_EQ(p.out, c.out);
        // In the nesting case the tree, 63 levels deep, is left out of the comparison.
        if (c.depth < 63) {
            EXPECT_EQ(p.tree, c.tree);
        }
        // Depth stays at the level of the fault, e.g. 2 for "<a><b></a>", where the wrong end tag
        // arrives inside b.
        EXPECT_EQ(p.depth, c.depth);
    }
}

// STACK_SIZE - 1 levels (63, as the 66 expected start tags imply) fit. The three extra elements
// after them show the reader goes on normally once it is back at depth 0.
TEST(XmlReader, DeepestNestingIsAccepted) {
    Parsed p = parse_text(nested(cXMLReader::STACK_SIZE - 1) + nested(3));
    EXPECT_EQ(p.result, nPP::kReadEnd);
    EXPECT_EQ(p.depth, 0);
    EXPECT_EQ(p.started.size(), 66u);
    // The 63rd start tag is the deepest one and still reaches the callback at depth 63.
    EXPECT_EQ(p.started[62], "e@63");
}

// The mismatch fails the first parse. A second parse must return -1 at once and must not take any
// more bytes from the reader.
TEST(XmlReader, AFailedParseStaysFailedWithoutReading) {
    StringReader in("<a></b><c/>");
    cXMLReader xml(&in);
    EXPECT_EQ(xml.parse(), -1);
    size_t at = in.position();
    EXPECT_EQ(xml.parse(), -1);
    EXPECT_EQ(in.position(), at);
}

// The StringReader's second argument is what it returns at the end of the data. parse() passes it
// through and keeps the unclosed elements read so far.
TEST(XmlReader, ReturnsTheReadersResultAtTheEnd) {
    for (int end : {nPP::kReadEnd, nPP::kReadTimeout, nPP::kReadError}) {
        SCOPED_TRACE(end);
        StringReader in("<a><b/>", end);
        cXMLReader xml(&in);
        EXPECT_EQ(xml.parse(), end);
        EXPECT_EQ(xml.state(), cXMLReader::kStateAfterTag);
        EXPECT_EQ(dump(xml.root()), "{a{b}}");
    }
}

// Cut anywhere, a document ends the parse with the end of data and leaves
// a consistent partial tree; an element whose start tag was cut is freed
// (the leak checker watches) and never linked.
TEST(XmlReader, TruncatedDocuments) {
    const std::string doc = "<?x?><r a='1' b c='2'><!-- c --><s>text</s><t u=\"v\"/></r>";
    // Every prefix is tried, from the empty one up to the whole document.
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
        SCOPED_TRACE(doc.substr(0, cut));
        StringReader in(doc.substr(0, cut));
        cXMLReader xml(&in);
        EXPECT_EQ(xml.parse(), nPP::kReadEnd);
        EXPECT_GE(xml.depth(), 0);
        EXPECT_LE(xml.depth(), 2);
        // Below the '>' that closes <r ...>, no start tag is complete, so nothing may be linked
        // into the tree.
        if (cut < doc.find("><!--")) {
            EXPECT_EQ(dump(xml.root()), "");
        }
    }
    // Cut just before the "/>" of <t u="v": t's attributes are read but its tag is still open.
    StringReader in(doc.substr(0, doc.find("/>")));
    cXMLReader xml(&in);
    EXPECT_EQ(xml.parse(), nPP::kReadEnd);
    // The bare attribute b gets the value 1, and t is not in the tree.
    EXPECT_EQ(dump(xml.root()), "{r[c=2,b=1,a=1]{s\"text\"}}");
    EXPECT_EQ(xml.depth(), 2);  // <t> is still being read
}

// A time-out anywhere returns 1; the next parse goes on where it stopped
// and builds the same tree as an uninterrupted read.
TEST(XmlReader, ResumesAfterATimeOutAtEveryOffset) {
    const std::string doc =
        "<?xml version='1.0'?><data><!-- rows --><row MMSI=\"211\" n x='y'/>\n"
        "  <row MMSI='212'>ship  </row><e/></data>";
    // The reference tree comes from an uninterrupted parse of the same text.
    const std::string whole = parse_text(doc).tree;
    for (size_t at = 0; at < doc.size(); ++at) {
        SCOPED_TRACE(at);
        StringReader in(doc);
        // The reader returns a time-out before handing out byte at. The next parse() must continue
        // with exactly that byte.
        in.time_out_before(at);
        cXMLReader xml(&in);
        std::vector<std::string> started;
        xml.set_callback(record_start, &started);
        EXPECT_EQ(xml.parse(), nPP::kReadTimeout);
        EXPECT_EQ(xml.parse(), nPP::kReadEnd);
        EXPECT_EQ(dump(xml.root()), whole);
        // data, two rows and e: each start tag is reported once, even when the time-out falls
        // inside it.
        EXPECT_EQ(started.size(), 4u);
    }
}

// The reader and its 200000-long child list are destroyed at the end of the test, which must not
// overflow the stack.
TEST(XmlReader, LongSiblingListsAreFreedWithoutDeepRecursion) {
    std::string doc = "<r>";
    for (int i = 0; i < 200000; ++i) doc += "<a/>";
    doc += "</r>";
    StringReader in(doc);
    cXMLReader xml(&in);
    // The arguments are the node limit and the kept-byte limit. r plus 200000 children is 200001
    // nodes, above the default node limit.
    xml.set_limits(200001, cXMLReader::kMaxBytes);
    EXPECT_EQ(xml.parse(), nPP::kReadEnd);
    EXPECT_EQ(xml.root()->first->name, "r");
}

// siblings(n) builds r plus n - 1 children, so n elements in all.
TEST(XmlReader, NodeCountIsBounded) {
    // Without a bound, many small elements with large attributes took
    // hundreds of megabytes.
    auto siblings = [](int n) {
        std::string doc = "<r>";
        for (int i = 1; i < n; ++i) doc += "<a/>";
        return doc + "</r>";
    };
    struct Case {
        const char* legend;
        int nodes;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"exactly the limit", cXMLReader::kMaxNodes, nPP::kReadEnd, ""},
        {"one element more", cXMLReader::kMaxNodes + 1, -1, "[e]XML node count exceeds maximum of 50000!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Parsed p = parse_text(siblings(c.nodes));
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.out, c.out);
        // On failure the element over the limit never reaches the callback: kMaxNodes are reported
        // for kMaxNodes + 1 elements.
        EXPECT_EQ(p.started.size(), static_cast<size_t>(c.result == -1 ? c.nodes - 1 : c.nodes));
    }
}

// Worked count for the first case: abc (3) + x (1) + 0123456789 (10) + abcdef (6) = 20. The bare y
// and z add 1 + 1 each for the name and the implied value "1", giving 21. The replaced text: 3 + 1
// + 4 + 6 + d (1) + 6 = 21.
TEST(XmlReader, KeptBytesAreBounded) {
    struct Case {
        const char* legend;
        std::string text;
        int result;
    };
    // With a limit of 20 bytes: names, texts, attribute names and values
    // all count; comments and blanks are not kept.
    const std::vector<Case> cases = {
        {"20 bytes of names, attribute and text", "<abc x='0123456789'>abcdef</abc>", nPP::kReadEnd},
        {"one more byte of text", "<abc x='0123456789'>abcdefg</abc>", -1},
        {"one more byte of value", "<abc x='01234567890'>abcdef</abc>", -1},
        {"one more byte of name", "<abcd x='0123456789'>abcdef</abcd>", -1},
        {"bare attributes count name and value", "<abc y z x='0123456'>abcdef</abc>", -1},
        {"replaced texts still count", "<abc x='0123'>abcdef<d/>ghijkl</abc>", -1},
        {"comments and blanks are free", "<abc x='0123456789'> <!-- " + std::string(100, 'c') + " --> abcdef </abc>",
         nPP::kReadEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        StringReader in(c.text);
        cXMLReader xml(&in);
        // Only the byte limit is lowered to 20; the node limit stays at its default.
        xml.set_limits(cXMLReader::kMaxNodes, 20);
        testing::internal::CaptureStdout();
        EXPECT_EQ(xml.parse(), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.result == -1 ? "[e]XML document exceeds maximum of 20 bytes!\n" : "");
    }
}

// Limits of one node and two bytes allow <a>b</a> (a + b) but not a second element in the same
// count.
TEST(XmlReader, ClearStartsTheCountsAgain) {
    // One element of two bytes per document; the stream pauses between two.
    StringReader in("<a>b</a><c>d</c>");
    // "<a>b</a>" is 8 bytes, so the pause falls exactly between the two elements.
    in.time_out_before(8);
    cXMLReader xml(&in);
    xml.set_limits(1, 2);
    EXPECT_EQ(xml.parse(), nPP::kReadTimeout);
    // clear() empties the tree and resets both counts. Without it, <c> would exceed the node
    // limit.
    xml.clear();
    EXPECT_EQ(xml.parse(), nPP::kReadEnd);
    // Only c is left, so a was freed with the first tree.
    EXPECT_EQ(xml.root()->first->name, "c");
}

namespace {
struct CallbackLog {
    // A 0-based call index; -1 never matches, so the parse is never stopped.
    int stop_at = -1;  // index of the call that answers non-zero
    int calls = 0;
    std::vector<std::string> seen;
};

int checking_callback(int event, cXMLNode* node, cXMLReader* reader, void* user) {
    auto* log = static_cast<CallbackLog*>(user);
    // The element is complete with its attributes but not yet linked.
    log->seen.push_back(std::to_string(event) + ":" + node->name + ":" + node->attribute("k", "-") + ":" +
                        std::to_string(reader->depth()) + ":" + (node->parent == nullptr ? "unlinked" : "linked"));
    // calls is incremented on every call, so exactly the call whose index equals stop_at answers
    // 1.
    return log->calls++ == log->stop_at ? 1 : 0;
}
}  // namespace

TEST(XmlReader, CallbackSeesEachStartTagBeforeItIsLinked) {
    StringReader in("<a k='1'><b/><c k='3'></c></a>");
    cXMLReader xml(&in);
    CallbackLog log;
    EXPECT_EQ(xml.set_callback(checking_callback, &log), 0);
    EXPECT_EQ(xml.parse(), nPP::kReadEnd);
    // Depth is already the new element's level, and its k attribute is readable; b has no k, so
    // the default "-" shows.
    EXPECT_EQ(log.seen, (std::vector<std::string>{"0:a:1:1:unlinked", "0:b:-:2:unlinked", "0:c:3:2:unlinked"}));
}

TEST(XmlReader, CallbackStopsTheParse) {
    StringReader in("<a><b/><c/></a>");
    cXMLReader xml(&in);
    CallbackLog log;
    // The second call, for b, answers 1. b is then dropped, a is left open at depth 1, and c is
    // never seen.
    log.stop_at = 1;
    xml.set_callback(checking_callback, &log);
    testing::internal::CaptureStdout();
    EXPECT_EQ(xml.parse(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error parsing node at line: 7\n");
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(xml.depth(), 1);
    EXPECT_EQ(dump(xml.root()), "{a}");
}

TEST(XmlReader, ConstructionSetsTheReadersTimeOut) {
    StringReader in("");
    cXMLReader xml(&in);
    // The constructor sets a 45 s, 0 µs time-out on the given reader.
    EXPECT_EQ(in.timeout_sec, 45);
    EXPECT_EQ(in.timeout_usec, 0);
    EXPECT_EQ(xml.state(), cXMLReader::kStateAfterTag);
    EXPECT_EQ(xml.depth(), 0);
    ASSERT_NE(xml.root(), nullptr);
    EXPECT_EQ(dump(xml.root()), "");
}

TEST(XmlReader, ResetNeedsAFreedTreeAndClearStartsAgain) {
    StringReader in("<a><b k='v'");
    cXMLReader xml(&in);
    EXPECT_EQ(xml.parse(), nPP::kReadEnd);
    // reset() refuses while a tree exists and throws std::runtime_error with the message checked
    // below.
    try {
        xml.reset();
        FAIL() << "reset with a tree must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cXMLReader::reset() assumes no root node was allocated");
    }
    // clear() frees the partial tree and returns to depth 0 and kStateAfterTag with an empty root.
    xml.clear();
    EXPECT_EQ(xml.depth(), 0);
    EXPECT_EQ(xml.state(), cXMLReader::kStateAfterTag);
    EXPECT_EQ(dump(xml.root()), "");

    StringReader again("<z/>");
    cXMLReader second(&again);
    EXPECT_EQ(second.parse(), nPP::kReadEnd);
    // clear() also works after a complete parse.
    second.clear();
    EXPECT_EQ(dump(second.root()), "");
}

TEST(XmlNode, Operations) {
    cXMLNode n("a");
    n.set_text("t");
    // An empty string does not replace existing text, so "t" is kept.
    n.set_text("");
    EXPECT_EQ(n.text, "t");
    n.set_name("b");
    EXPECT_EQ(n.name, "b");

    n.add_attribute("k", "1");
    // Duplicate names are both kept; new attributes go to the front of the list.
    n.add_attribute("k", "2");
    EXPECT_STREQ(n.attribute("k", "d"), "2");  // the first of the list: the last added
    EXPECT_STREQ(n.attribute("x", "d"), "d");
    // With no match, the default is returned as given, even nullptr.
    EXPECT_EQ(n.attribute("x", nullptr), nullptr);

    auto* c1 = new cXMLNode("c1");
    auto* c2 = new cXMLNode("c2");
    c2->add_child(new cXMLNode("g"));
    n.add_child(c1);
    n.add_child(c2);
    // add_child also prepends, so c2 comes before c1, and g moves with c2.
    EXPECT_EQ(dump(&n), "b[k=2,k=1]\"t\"{c2{g},c1}");

    cXMLNode stranger("s");
    // A node that is not a child yields false and leaves the list unchanged.
    EXPECT_FALSE(n.remove_child(&stranger));
    EXPECT_TRUE(n.remove_child(c2));
    EXPECT_EQ(dump(&n), "b[k=2,k=1]\"t\"{c1}");
    EXPECT_TRUE(n.remove_child(c1));
    EXPECT_EQ(n.first, nullptr);
}

// Each '/'-separated step picks the first child in stored order with exactly that name. Since that
// is the last in the document, "a/b" finds the b with k='2'.
TEST(XmlPath, LookUps) {
    StringReader in("<a><b k='1'><c>x</c></b><b k='2'><c/><d>y</d></b></a>");
    cXMLReader xml(&in);
    ASSERT_EQ(xml.parse(), nPP::kReadEnd);
    cXMLNode* root = xml.root();
    struct Case {
        const char* legend;
        const char* path;
        const char* name;  // of the node found, NULL for none
        const char* text;
        const char* k;
    };
    const std::vector<Case> cases = {
        {"first matching child: the last in the document", "a/b", "b", "dflt", "2"},
        {"three steps", "a/b/d", "d", "y", "dflt"},
        {"child without text", "a/b/c", "c", "dflt", "dflt"},
        {"missing step", "a/x/c", nullptr, "dflt", "dflt"},
        {"names match exactly", "a/B", nullptr, "dflt", "dflt"},
        {"prefix of a name does not match", "a/b/dd", nullptr, "dflt", "dflt"},
        {"trailing slash", "a/", nullptr, "dflt", "dflt"},
        {"empty step", "a//b", nullptr, "dflt", "dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        cXMLNode* n = xml_find(root, c.path);
        if (c.name == nullptr) {
            EXPECT_EQ(n, nullptr);
        } else {
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->name, c.name);
        }
        // xml_text gives the default when no node is found or its text is empty; xml_attribute
        // gives it when the node or attribute is missing.
        EXPECT_STREQ(xml_text(root, c.path, "dflt"), c.text);
        EXPECT_STREQ(xml_attribute(root, c.path, "k", "dflt"), c.k);
    }
    // An empty path returns the start node. A null start yields nullptr or the defaults.
    EXPECT_EQ(xml_find(root, ""), root);
    EXPECT_EQ(xml_find(nullptr, "a"), nullptr);
    EXPECT_STREQ(xml_text(nullptr, "a", "d"), "d");
    EXPECT_STREQ(xml_attribute(nullptr, "a", "k", "d"), "d");
}

namespace {
std::string print(const cXMLNode* n, int max_depth) {
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream is POSIX: buf and len are valid only after fclose, and buf must then be
    // released with free.
    FILE* f = open_memstream(&buf, &len);
    xml_print(f, n, max_depth);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}
}  // namespace

// Lines end in \r\n and each level indents one more blank. Children beyond max_depth levels below
// the start are printed as "(...)", and a childless element is written as <d/>.
TEST(XmlPrint, Subtrees) {
    StringReader in("<a x='1' y=\"2\"><b>t</b><c><d/></c></a>");
    cXMLReader xml(&in);
    ASSERT_EQ(xml.parse(), nPP::kReadEnd);
    cXMLNode* a = xml_find(xml.root(), "a");
    struct Case {
        const char* legend;
        int max_depth;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"whole tree", 10,
         "<a y=\"2\" x=\"1\">\r\n <c>\r\n  <d/>\r\n </c>\r\n <b>t</b>\r\n</a>\r\n"},
        {"cut below the first level", 1, "<a y=\"2\" x=\"1\">\r\n <c>\r\n  (...)\r\n </c>\r\n <b>t</b>\r\n</a>\r\n"},
        {"cut at the top", 0, "<a y=\"2\" x=\"1\">\r\n (...)\r\n</a>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(print(a, c.max_depth), c.out);
    }
}

TEST(XmlPrint, IndentationStopsAtSixtyBlanks) {
    cXMLNode top("n");
    cXMLNode* at = &top;
    // 70 levels below top, each new node linked under the previous one.
    for (int i = 0; i < 70; ++i) {
        auto* c = new cXMLNode("n");
        at->add_child(c);
        at = c;
    }
    std::string out = print(&top, 100);
    // The indentation stops at 60 blanks: the deep nodes print with exactly 60, and no line has
    // 61.
    EXPECT_NE(out.find("\r\n" + std::string(60, ' ') + "<n/>\r\n"), std::string::npos);
    EXPECT_EQ(out.find(std::string(61, ' ')), std::string::npos);
}

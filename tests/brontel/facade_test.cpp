/*
 * Checks the built shared library from the outside and the Brontel facade from the inside. One
 * test reads the ELF dynamic symbol table by hand and requires that only Brontel:: members are
 * exported; another runs a host program that loads the library and checks the markers it prints.
 * The fixture tests use FakeMac to point the serial-number lookup at a temporary file and reset
 * the Brontel state before and after each test. Together they show that missing setup ends the
 * process, that a successful init is quiet apart from the serial-number lines, and that frames are
 * ignored unless enable succeeded.
 */
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_mac.h"
#include "log_capture.h"
#include "core/buf.h"
#include "radarcape/lib/brontel.h"
#include "radarcape/lib/facade.h"
#include "radarcape/lib/filter.h"
#include "support/test_support.h"
#include "util/comp.h"
#include "util/serial.h"

namespace {

// Names of the defined global symbols in an ELF file's dynamic symbol
// table, read without outside tools so it works for either word size.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*Bind)(unsigned char)>
std::vector<std::string> dynamic_exports(const std::string& img) {
    // The header gives the section header table, and each SHT_DYNSYM section is walked one symbol
    // entry at a time; names come from the string table the section links to. The template
    // arguments select the 32- or 64-bit structures and the matching bind macro.
    std::vector<std::string> names;
    Ehdr eh;
    memcpy(&eh, img.data(), sizeof eh);
    std::vector<Shdr> sh(eh.e_shnum);
    // The function returns no names when the section header table would extend past the end of the
    // image.
    if (eh.e_shoff + sizeof(Shdr) * eh.e_shnum > img.size()) return names;
    memcpy(sh.data(), img.data() + eh.e_shoff, sizeof(Shdr) * eh.e_shnum);
    for (const Shdr& s : sh) {
        if (s.sh_type != SHT_DYNSYM) continue;
        // sh_link of a dynamic symbol table holds the index of its string table; at() throws if
        // the index is out of range.
        const Shdr& strtab = sh.at(s.sh_link);
        for (size_t off = 0; off + sizeof(Sym) <= s.sh_size; off += sizeof(Sym)) {
            Sym sym;
            memcpy(&sym, img.data() + s.sh_offset + off, sizeof sym);
            unsigned char b = Bind(sym.st_info);
            // Undefined symbols are imports; only defined symbols with global or weak binding
            // count as exports.
            if (sym.st_shndx == SHN_UNDEF || (b != STB_GLOBAL && b != STB_WEAK)) continue;
            // st_name is an offset into the string table; the name is read up to its terminating
            // NUL.
            names.emplace_back(img.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return names;
}
// The bind macros cannot be template arguments, so these functions wrap them.
unsigned char bind32(unsigned char i) { return ELF32_ST_BIND(i); }
unsigned char bind64(unsigned char i) { return ELF64_ST_BIND(i); }

// A name that fails to demangle, such as a plain C symbol, is returned unchanged; __cxa_demangle
// allocates the result with malloc, so it is freed here.
std::string demangle(const std::string& n) {
    int status = 0;
    char* d = abi::__cxa_demangle(n.c_str(), nullptr, nullptr, &status);
    std::string r = status == 0 && d ? d : n;
    free(d);
    return r;
}

TEST(BrontelSharedLibrary, ExportsOnlyTheBrontelClass) {
    std::string img = testing_support::read_file(BRONTEL_SO);
    ASSERT_GT(img.size(), static_cast<size_t>(EI_NIDENT));
    // The magic bytes are checked before any header is parsed, and EI_CLASS then picks the 64- or
    // 32-bit layout.
    ASSERT_EQ(memcmp(img.data(), ELFMAG, SELFMAG), 0);
    std::vector<std::string> names =
        img[EI_CLASS] == ELFCLASS64 ? dynamic_exports<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, bind64>(img)
                                    : dynamic_exports<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, bind32>(img);
    std::vector<std::string> brontel;
    for (const std::string& n : names) {
        std::string d = demangle(n);
        // Sanitizer builds add their runtime's interface hooks.
        if (d.rfind("__asan", 0) == 0 || d.rfind("__ubsan", 0) == 0 || d.rfind("__tsan", 0) == 0 ||
            d.rfind("__sanitizer", 0) == 0)
            continue;
        // rfind with position 0 tests for a prefix. The name is stored without its parameter list,
        // so "Brontel::init()" becomes "Brontel::init".
        EXPECT_EQ(d.rfind("Brontel::", 0), 0u) << "unexpected export " << d;
        brontel.push_back(d.substr(0, d.find('(')));
    }
    // Every one of these eight operations must be among the exports.
    for (const char* op : {"init", "configure", "enable", "disable", "setGpsTimeStatus",
                           "setGpsPosition", "output_message", "setLogStreams"}) {
        SCOPED_TRACE(op);
        EXPECT_NE(std::find(brontel.begin(), brontel.end(), std::string("Brontel::") + op),
                  brontel.end());
    }
}

TEST(BrontelSharedLibrary, HostProgramLoadsAndDrivesIt) {
    // The host answers the hardware-address request with 02:00:5e:10:20:30
    // and fails every name lookup, whatever the machine has.
    testing_support::Child host({BRONTEL_HOST_BIN, BRONTEL_SO, "init"});
    // The host may take up to 120 s; the output is passed to every assertion, so a failure shows
    // what the host printed.
    int status = host.wait_exit(std::chrono::milliseconds(120000));
    std::string out = host.output();
    // symbols=ok is checked before the exit status, so a host that could not resolve the library's
    // symbols is reported as such.
    ASSERT_NE(out.find("symbols=ok"), std::string::npos) << out;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("init=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("configure=3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("enable=1\n"), std::string::npos) << out;
    // The relay looked up the collector (through the host, not the machine);
    // whether it logged the failure before it was stopped is its own affair.
    EXPECT_NE(out.find("lookup=" BRONTEL_DEFAULT_HOST "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("disabled\n"), std::string::npos) << out;
    // The log went to the host's streams, which it prints last, not to the
    // console.
    const size_t streams = out.find("log=");
    ASSERT_NE(streams, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, streams).find("[SERIAL]"), std::string::npos) << out;
    // The expected serial equals the last four MAC bytes read as a big-endian number: 0x5e102030 =
    // 1578115120.
    EXPECT_NE(out.find("[INFO] [SERIAL] MAC address: 02:00:5e:10:20:30 -> Serial number: 1578115120\n", streams),
              std::string::npos)
        << out;
}

// FakeMac is built before SetUp, so the serial lookup reads its file; until write is called, that
// file does not exist.
class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        BRONTEL_resetForTest();
    }
    void TearDown() override {
        BRONTEL_resetForTest();
    }
    FakeMac mac_;
};

using FacadeDeathTest = Facade;

// Each EXPECT_DEATH runs in its own child process, so the first death does not change the state
// the next one sees. enable before any init fails on the feeder; configure and init fail for lack
// of a serial number.
TEST_F(FacadeDeathTest, SetupErrorsEndTheProcess) {
    EXPECT_DEATH(Brontel::enable(), "\\[EMERG\\] \\[Brontel\\] Feeder could not be initialized properly");
    // No MAC address file: no serial number.
    EXPECT_DEATH(Brontel::configure(), "\\[EMERG\\] \\[Brontel\\] No serial number configured");
    EXPECT_DEATH(Brontel::init(), "\\[EMERG\\] \\[Brontel\\] No serial number configured");
}

TEST_F(Facade, InitLooksUpSerialAndIsQuiet) {
    mac_.write("00:1a:2b:3c:4d:5e\n");
    LogCapture cap;
    // init returns 1 and configure returns 3. The socket warning appears because the lookup goes
    // to the file.
    EXPECT_EQ(Brontel::init(), 1);
    EXPECT_EQ(Brontel::configure(), 3);
    EXPECT_EQ(cap.out(),
              "[WARN] [SERIAL] Could not get MAC by Socket API\n"
              "[INFO] [SERIAL] MAC address: 00:1a:2b:3c:4d:5e -> Serial number: 725372254\n");
    EXPECT_FALSE(BRONTEL_enabled());
    // Frames before enable are ignored.
    const unsigned char df17[21] = {0, 0, 0, 0, 0, 0, 0, 0x8d};
    Brontel::setGpsTimeStatus(GPS_TIME_FIX);
    Brontel::output_message(df17, MESSAGE_TYPE_MODE_S_LONG);
    filter_stats_t stats;
    FILTER_getStats(&stats);
    EXPECT_EQ(stats.perType[2], 0u);
    Brontel::disable();  // nothing to stop
    EXPECT_FALSE(BRONTEL_enabled());
}

// An allocator that always fails makes BUF's initialization fail.
void* no_memory(size_t, size_t) { return nullptr; }

TEST_F(Facade, EnableAfterFailedInitKeepsFramesIgnored) {
    mac_.write("00:1a:2b:3c:4d:5e\n");
    BUF_setAllocator(no_memory);
    LogCapture cap;
    // The allocator is restored right after init, so only init sees the failure.
    EXPECT_EQ(Brontel::init(), 0);
    BUF_setAllocator(nullptr);
    COMP_resetStats();
    EXPECT_NE(cap.err().find("[ERROR] [COMP] Failed to initialize BUF\n"), std::string::npos) << cap.err();
    // No component to start: enabling must not report success and then
    // hand frames to pools that were never built.
    EXPECT_EQ(Brontel::enable(), 0);
    EXPECT_FALSE(BRONTEL_enabled());
    Brontel::setGpsTimeStatus(GPS_TIME_FIX);
    const unsigned char df17[21] = {0, 0, 0, 0, 0, 0, 0, 0x8d};
    Brontel::output_message(df17, MESSAGE_TYPE_MODE_S_LONG);
    filter_stats_t stats;
    FILTER_getStats(&stats);
    EXPECT_EQ(stats.perType[2], 0u);
}

}  // namespace

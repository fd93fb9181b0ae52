// Scripted sign-up dialogues against a stand-in self-service page: the
// answers go in through a file, and each dialogue is judged by the queries
// sent, excerpts of what the user saw, the result and the configuration
// file. Nothing outside the process is touched: shell commands are answered
// from a table, marker files from a set, host names from a table, and the
// configuration, device and log paths live in a temporary directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/receiver_selection.h"
#include "app/signup_wizard.h"
#include "fakes/fake_signup_server.h"
#include "foundation/config.h"
#include "foundation/resolver.h"
#include "foundation/util.h"
#include "pipeline/settings.h"
#include "support/command_line.h"
#include "support/test_support.h"

using libcommon_impl::ArgsData;
using testing_support::TempDir;
using Reply = FakeSignupServer::Reply;
using Values = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

namespace {

// The address as typed; the queries below expect it unchanged, while other dialogues show the
// wizard lower-casing mixed-case addresses before sending them.
const char kEmail[] = "jane@example.com";
const char kKey[] = "ABCDEFGH12345678";  // a key the user already has
// The key carried by every success reply unless a dialogue sets server_key; play() hands it to the
// fake server on each run.
const std::string kNewKey = FakeSignupServer::kKey;
// The session's command runner answers exactly these three command lines from the Machine table;
// the dialogue test fails on any other command except a ping of unknown.lan.
const char kPgrepDump1090[] = "/usr/bin/pgrep dump1090";
const char kPgrepFaup1090[] = "/usr/bin/pgrep faup1090";
const char kWhich[] = "which dump1090";
// The text expected at the very end of the output of every run that returns -2; checks use sizeof
// minus one to leave out the terminating NUL.
const char kAborted[] = "\nRegistration aborted on request!\n";

// The file before the run: kept byte for byte by every run that does not
// get to the end; after a save its maintained keys remain, and the lines of
// keys neither key list names, comments included.
const std::string kInitialFile =
    "receiver=\"avr\"\r\nhost=\"10.0.0.1:30002\"\r\n# set by hand\r\nhttpd=\"no\"\r\ngps-ip=\"10.0.0.9\"\r\n"
    "dns-mode=\"ping\"\r\n";
// Keys of kInitialFile that no dialogue's answers cover, expected to survive a save with their
// values; receiver and host appear in it too but are always overwritten by the saved receiver
// settings, and the comment line is checked only by the exact layout test.
const Values kKept = {{"httpd", "no"}, {"dns-mode", "ping"}, {"gps-ip", "10.0.0.9"}};

// What the machine looks like to the wizard.
struct Machine {
    // Output of the dump1090 pgrep; the runner reports status 0 when this is non-empty and 1 when
    // empty, so any text here means a running instance.
    std::string pgrep_dump1090;
    std::string pgrep_faup1090;
    std::string which;
    // Copied into g_sel.piaware by play() before each run.
    int piaware = 0;
    // The selection hook's file_exists reports true only for paths in this set.
    std::set<std::string> files;
};

// One scripted run: the answers fed as input lines and everything the run is expected to produce.
struct Dialogue {
    // Passed to SCOPED_TRACE so a failure names the dialogue.
    const char* legend;
    // One answer per input line; @DIR@ is replaced by the temporary directory before the line is
    // written.
    Lines answers;
    // Expected return of signup_wizard: 0, -1 and -2 all occur in the table.
    int status;
    // Compared exactly, in order, with the queries the fake server received, after @DIR@
    // expansion.
    Lines queries;
    Lines excerpts;  // in this order in the output
    // A pair with an empty value means that key must not be in the saved file unless kKept
    // supplies it, so {"qorvkey", ""} asserts no key was written.
    Values written;  // empty: the file stays as it was
    // Reply queues per action name, handed to the fake server after it is cleared; actions not
    // listed get the fake server's default reply.
    std::map<std::string, std::vector<Reply>> replies = {};
    // The machine the hooks describe during this run; play() points g_machine at this member.
    Machine machine = {};
    // Passed to signup_wizard as 1 when true, 0 otherwise.
    bool reconfigure = false;
    std::string config = "";      // further lines of the initial file
    std::string server_key = "";  // the key a success carries, when not the usual one
};

// Joins the parts in the given order, so fixed answer blocks can be strung together into one
// dialogue.
Lines cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes base by value and lets entries of more override or add; nested calls apply the inner
// overrides first, e.g. with(kKnownValues, {{"logmode", "1"}}) yields logmode 1 with the other
// four keys unchanged.
Values with(Values base, const Values& more) {
    for (const auto& kv : more) base[kv.first] = kv.second;
    return base;
}

// A station that already has a key and stays out of MLAT: no submission.
const Lines kKnown = {kEmail, kKey, "no"};
// The only query a known key causes when MLAT is declined: a check carrying the key and the
// address.
const std::string kCheck = "action=check&skey=ABCDEFGH12345678&email=jane@example.com";
// What a known-key run without MLAT saves besides receiver settings, with the default log answers
// taken.
const Values kKnownValues = {{"qorvkey", kKey}, {"mlat", "no"}, {"mlat-without-gps", "no"},
                             {"logmode", "0"},  {"logpath", "/var/log"}};
// Two empty answers, taking log mode 0 and the path /var/log shown as the default.
const Lines kDefaultLog = {"", ""};
// Receiver 4, connection 1, host, port, then no for the RAW feed and yes for the SBS feed;
// kBeastValues is what these answers save.
const Lines kBeastNetwork = {"4", "1", "127.0.0.1", "30005", "no", "yes"};
const Values kBeastValues = {{"receiver", "beast-tcp"}, {"host", "127.0.0.1:30005"}, {"raw", "no"}, {"bs", "yes"}};
// The same as kKnownValues except that the key is the one the server returned.
const Values kNewByCode = {{"qorvkey", kNewKey}, {"mlat", "no"}, {"mlat-without-gps", "no"},
                           {"logmode", "0"},     {"logpath", "/var/log"}};
// Address, empty key (so a new registration), no MLAT, airport code, then yes at the confirmation
// choice.
const Lines kNewCodeStart = {kEmail, "", "no", "KJFK", "yes"};
// The code goes out upper-cased: the first dialogue types kjfk and still expects this query.
const std::string kVerifyCode = "action=verify&code=KJFK&email=jane@example.com";
// rx carries the number of the chosen receiver, here 4 from kBeastNetwork.
const std::string kRegisterCode4 = "action=register&code=KJFK&email=jane@example.com&rx=4";

// Built once on first call and shared by every test; the layout, failed-save and unwritable tests
// take entry 0, the registration by airport code, so it must stay first.
const std::vector<Dialogue>& dialogues() {
    static const std::vector<Dialogue> table = {
        // ---- registrations ----
        {"new station by airport code",
         cat({{kEmail, "", "no", "kjfk", "yes"}, kBeastNetwork, kDefaultLog}),
         0,
         {kVerifyCode, kRegisterCode4},
         {"Validating email/location information...OK\n\nJohn F Kennedy Intl, New York, US\n",
          "\nEnter your choice (yes/no)$:", "Submitting form data...OK\n\nregister accepted\n",
          "\nTo start sending data now please execute:\nsudo service kestrad start\n",
          "\nSaving settings to @DIR@/k.ini...OK\n"},
         with(kNewByCode, kBeastValues)},
        {"new station by position, with MLAT, DVB-T with the bundled dump1090",
         {kEmail, "", "yes", "51.4700", "-0.4543", "83", "yes", "1", "--gain -10", "yes", "no", "2", "@DIR@"},
         0,
         {"action=verify&latitude=51.4700&longitude=-0.4543&altitude=83&email=jane@example.com",
          "action=register&latitude=51.4700&longitude=-0.4543&altitude=83&email=jane@example.com&rx=1"},
         {"\nIMPORTANT: For MLAT calculations",
          "\nUsing latitude: 51.4700, longitude: -0.4543, altitude: 83ft above sea level\n",
          "Step 4.1 - Receiver selection (in order to run MLAT please use DVB-T stick",
          "Checking for dump1090...FOUND\n", "Step 5.1 - Would you like to enable RAW data feed on port 30002 (yes/no)$:"},
         {{"qorvkey", kNewKey},
          {"receiver", "dvbt"},
          {"path", "/usr/lib/qorv/dump1090"},
          {"procargs", "--gain -10"},
          {"raw", "yes"},
          {"bs", "no"},
          {"mlat", "yes"},
          {"mlat-without-gps", "yes"},
          {"logmode", "2"},
          {"logpath", "@DIR@"}},
         {},
         {"", "", "", 0, {"/usr/lib/qorv/dump1090"}}},
        {"existing key without MLAT: nothing submitted",
         cat({kKnown, {"7", "1", ""}}),
         0,
         {kCheck},
         {"\nVerifying sharing key...OK\n\ncheck accepted\n",
          "Settings saved, please run \"sudo service kestrad restart\" to use new configuration.\n"},
         with(kKnownValues,
              {{"receiver", "basestation"}, {"host", "localhost:30006"}, {"raw", "no"}, {"bs", "no"}, {"logmode", "1"}})},
        {"existing key with MLAT: an update, the key sent back is not taken",
         {kEmail, kKey, "yes", "47.4500", "8.5600", "1416", "2", "2", "@DIR@/ttyUSB0", "3", "no", "yes", "yes", "", ""},
         0,
         {kCheck,
          "action=update&latitude=47.4500&longitude=8.5600&altitude=1416&email=jane@example.com&rx=2&skey="
          "ABCDEFGH12345678"},
         {"Step 5.3 - Would you like to enable SBS/Basestation RAW data feed on port 20072 (yes/no)$:",
          "Submitting form data...OK\n\nupdate accepted\n", "Settings saved"},
         with(kKnownValues, {{"receiver", "sbs1usb"},
                             {"path", "@DIR@/ttyUSB0"},
                             {"baudrate", "921600"},
                             {"raw", "no"},
                             {"bs", "yes"},
                             {"mpx", "yes"},
                             {"mlat", "yes"},
                             {"mlat-without-gps", "yes"}})},
        {"reconfigure keeps the current key although the server sends one",
         {"5", "1", "receiver.lan", "30002", "no", "yes", "1", ""},
         0,
         {"action=register&latitude=0.0000&longitude=0.0000&altitude=0&email=&rx=5"},
         {"Step 4.1 - Receiver selection (in order to run MLAT", "Submitting form data...OK\n", "Settings saved"},
         {{"qorvkey", "0011223344556677"},
          {"receiver", "avr-tcp"},
          {"host", "receiver.lan:30002"},
          {"raw", "no"},
          {"bs", "yes"},
          {"mlat", "yes"},
          {"mlat-without-gps", "yes"},
          {"logmode", "1"},
          {"logpath", "/var/log"}},
         {},
         {},
         true,
         "qorvkey=\"0011223344556677\"\r\nmlat=\"yes\"\r\n"},
        {"reconfigure without a key takes the registered one",
         {"6", "1", "127.0.0.1", "30002", "no", "no", "", ""},
         0,
         {"action=register&latitude=0.0000&longitude=0.0000&altitude=0&email=&rx=6"},
         {"Step 4.1 - Receiver selection:\n\n"},
         with(kNewByCode, {{"receiver", "avr-tcp"}, {"host", "127.0.0.1:30002"}, {"raw", "no"}, {"bs", "no"}}),
         {},
         {},
         true},
        // ---- receiver detection ----
        {"autoconfig over a running dump1090",
         cat({{kEmail, "", "no", "KJFK", "yes", "yes"}, kDefaultLog}),
         0,
         {kVerifyCode, "action=register&code=KJFK&email=jane@example.com&rx=5"},
         {"We have detected that you already have a dump1090 instance running.",
          "\nWould you like to use autoconfig (*yes*/no)$:"},
         with(kNewByCode, {{"receiver", "avr-tcp"}, {"host", "127.0.0.1:30002"}, {"raw", "no"}, {"bs", "no"}}),
         {},
         {"4242\n4243", "", "", 0, {}}},
        {"faup1090 offers autoconfig, \"y\" takes it",
         cat({kKnown, {"y"}, kDefaultLog}),
         0,
         {kCheck},
         {"We have detected that you already have a dump1090 instance running."},
         with(kKnownValues, {{"receiver", "avr-tcp"}, {"host", "127.0.0.1:30002"}, {"raw", "no"}, {"bs", "no"}}),
         {},
         {"", "17", "", 0, {}}},
        {"PiAware offers autoconfig, declined; microADSB over USB",
         cat({kKnown, {"", "no", "6", "2", "@DIR@/ttyUSB9", "@DIR@/ttyUSB0", "6", "2", "no", "no"}, kDefaultLog}),
         0,
         {kCheck},
         {"PiAware application instaled", "\nWould you like to use autoconfig (*yes*/no)$:\nWould",
          "Entered path, @DIR@/ttyUSB9, does not exist in the file system or is inaccessible!\n",
          "Value 6 is incorrect, please try again!\n"},
         with(kKnownValues, {{"receiver", "microadsb"},
                             {"path", "@DIR@/ttyUSB0"},
                             {"baudrate", "115200"},
                             {"raw", "no"},
                             {"bs", "no"}}),
         {},
         {"", "", "", 1, {}}},
        // ---- receiver kinds and connections ----
        {"SBS-3 over the network with every output",
         cat({kKnown, {"3", "1", "127.0.0.1", "10001", "yes", "yes", "yes"}, kDefaultLog}),
         0,
         {kCheck},
         {"on port 30334 (yes/no)$:", "Step 5.3"},
         with(kKnownValues,
              {{"receiver", "sbs3tcp"}, {"host", "127.0.0.1:10001"}, {"raw", "yes"}, {"bs", "yes"}, {"mpx", "yes"}})},
        {"SBS-3 over USB at 3000000",
         cat({kKnown, {"3", "2", "@DIR@/ttyUSB0", "5", "no", "no", "no"}, kDefaultLog}),
         0,
         {kCheck},
         {},
         with(kKnownValues, {{"receiver", "sbs3usb"},
                             {"path", "@DIR@/ttyUSB0"},
                             {"baudrate", "3000000"},
                             {"raw", "no"},
                             {"bs", "no"},
                             {"mpx", "no"}})},
        {"SBS-1 over the network",
         cat({kKnown, {"2", "1", "127.0.0.1", "10001", "no", "no", "no"}, kDefaultLog}),
         0,
         {kCheck},
         {},
         with(kKnownValues,
              {{"receiver", "sbs1tcp"}, {"host", "127.0.0.1:10001"}, {"raw", "no"}, {"bs", "no"}, {"mpx", "no"}})},
        {"Beast over USB, older speed",
         cat({kKnown, {"4", "2", "@DIR@/ttyUSB0", "4", "yes", "no"}, kDefaultLog}),
         0,
         {kCheck},
         {},
         with(kKnownValues, {{"receiver", "beast"},
                             {"path", "@DIR@/ttyUSB0"},
                             {"baudrate", "1000000"},
                             {"raw", "yes"},
                             {"bs", "no"}})},
        {"AVR over USB",
         cat({kKnown, {"5", "2", "@DIR@/ttyUSB0", "1", "no", "yes"}, kDefaultLog}),
         0,
         {kCheck},
         {},
         with(kKnownValues, {{"receiver", "avr"},
                             {"path", "@DIR@/ttyUSB0"},
                             {"baudrate", "57600"},
                             {"raw", "no"},
                             {"bs", "yes"}})},
        {"DVB-T without any dump1090: no path written",
         cat({kKnown, {"1", "", "no", "yes"}, kDefaultLog}),
         0,
         {kCheck},
         {"Checking for dump1090...NOT FOUND\n"},
         with(kKnownValues, {{"receiver", "dvbt"}, {"raw", "no"}, {"bs", "yes"}})},
        {"DVB-T with dump1090 found by which; a quote or a CR in its arguments is refused (neither can be saved)",
         cat({kKnown, {"1", "--net \"x\"", "--net\r--quiet", "--net", "no", "yes"}, kDefaultLog}),
         0,
         {kCheck},
         {"Checking for dump1090...FOUND\n", "arguments or leave empty\n$:\nStep 4.3 - Enter",
          "arguments or leave empty\n$:\nStep 4.3 - Enter"},
         with(kKnownValues, {{"receiver", "dvbt"},
                             {"path", "/opt/radio/bin/dump1090"},
                             {"procargs", "--net"},
                             {"raw", "no"},
                             {"bs", "yes"}}),
         {},
         {"", "", "/opt/radio/bin/dump1090", 0, {"/opt/radio/bin/dump1090"}}},
        {"DVB-T: a found path too long to keep counts as not found",
         cat({kKnown, {"1", "", "no", "no"}, kDefaultLog}),
         0,
         {kCheck},
         {"Checking for dump1090...NOT FOUND\n"},
         with(kKnownValues, {{"receiver", "dvbt"}, {"raw", "no"}, {"bs", "no"}}),
         {},
         {"", "", "/" + std::string(260, 'd'), 0, {"/" + std::string(260, 'd')}}},
        // ---- answers refused ----
        {"e-mail, key and airport code checks",
         {"a@bc", "jane doe@example.com", "Jane.Doe@Example.COM", "ABCDEFGH1234567", "", "maybe", "no", "k-jfk", "lhr",
          "yes", "ab", "no"},
         -2,
         {"action=verify&code=LHR&email=jane.doe@example.com", "action=verify&code=AB&email=jane.doe@example.com"},
         {"Value a@bc is incorrect, please enter correct email address!\n\n",
          "Invalid character jane[ ]doe@example.com, please a enter correct email address.\n",
          "Value ABCDEFGH1234567 is incorrect, please enter correct value!\n\n",
          "(yes/no)$:\nStep 1.3 - Would you like to participate in MLAT calculations? (yes/no)$:",
          "Invalid character K[-]jfk, please enter correct airport code or leave the field empty.\n",
          "Validating email/location information...ERROR\n\nverify refused\n\nWould you like to try again?\n",
          "\nStep 2 - Enter nearest airport code",
          "Entered code  AB doesn't seem valid, please enter correct airport code or leave the field empty.\n",
          kAborted},
         {},
         {{"verify", {Reply::kRefusal}}}},
        {"position checks; after a refusal the position is asked again",
         {kEmail, "", "yes", "0.01", "85", "1O", "-33.9461", "180", "151.1772", "-2001", "-2000", "yes", "45",
          "-179.999", "30000", "yes", "7", "", ""},
         0,
         {"action=verify&latitude=-33.9461&longitude=151.1772&altitude=-2000&email=jane@example.com",
          "action=verify&latitude=45.0000&longitude=-179.9990&altitude=30000&email=jane@example.com",
          "action=register&latitude=45.0000&longitude=-179.9990&altitude=30000&email=jane@example.com&rx=7"},
         {"Value 0.01 is incorrect, please enter correct value!\n\n", "Value 85 is incorrect",
          "Value 1O is incorrect", "Value 180 is incorrect", "Value -2001 is incorrect", "verify refused",
          "\nStep 3.A - Enter antenna's latitude", "Using latitude: 45.0000, longitude: -179.9990, altitude: 30000ft"},
         with(kNewByCode, {{"receiver", "basestation"},
                           {"host", "localhost:30006"},
                           {"raw", "no"},
                           {"bs", "no"},
                           {"mlat", "yes"},
                           {"mlat-without-gps", "yes"}}),
         {{"verify", {Reply::kRefusal, Reply::kSuccess}}}},
        {"receiver, host, port and log checks; an overlong yes/no line is refused whole",
         cat({kKnown,
              {"x", "8", "4", "3", "1", "bad host", "-oProxyCommand=x", "unknown.lan", "127.0.0.1", "70000", "0",
               "30005x", "30005", "no        x", "no", "yes", "3", "x", "2", "@DIR@/missing", "@DIR@"}}),
         0,
         {kCheck},
         {"Value x is incorrect, please choose correct receiver type!\n\n", "Value 8 is incorrect",
          "Value 3 is incorrect, please choose correct connection type!\n\n",
          "Value bad host is incorrect, please enter a correct hostname that resolves to a valid IP!\n",
          "Value -oProxyCommand=x is incorrect", "Value unknown.lan is incorrect",
          "Value 70000 is incorrect, please enter a correct port number 1-65000 !\n", "Value 0 is incorrect",
          "Value 30005x is incorrect", "Value 3 is incorrect, please try again!\n", "Value x is incorrect",
          "Path @DIR@/missing is not accessible, please enter correct log path!\n"},
         with(kKnownValues, with(kBeastValues, {{"logmode", "2"}, {"logpath", "@DIR@"}}))},
        {"\"+\" and \"&\" in an e-mail address are sent encoded",
         {"jane+feeder@example.com", "", "no", "KJFK", "no"},
         -2,
         {"action=verify&code=KJFK&email=jane%2Bfeeder@example.com"},
         {kAborted},
         {}},
        {"an answer cannot add parameters",
         {"a&rx=9#b@example.com", "", "no", "KJFK", "no"},
         -2,
         {"action=verify&code=KJFK&email=a%26rx%3D9%23b@example.com"},
         {kAborted},
         {}},
        // ---- the service's answers ----
        {"key check: empty answer", {kEmail, kKey}, -1, {kCheck},
         {"\nVerifying sharing key...Got no response or empty response from the server :(\n\n"}, {},
         {{"check", {Reply::kEmpty}}}},
        {"key check: not JSON", {kEmail, kKey}, -1, {kCheck},
         {"\nVerifying sharing key...Could not parse server response :(\n\n"}, {}, {{"check", {Reply::kNotJson}}}},
        {"key check: refused", {kEmail, kKey}, -1, {kCheck}, {"\nVerifying sharing key...ERROR\n\ncheck refused\n"},
         {}, {{"check", {Reply::kRefusal}}}},
        {"key check: refused without a reason", {kEmail, kKey}, -1, {kCheck},
         {"\nVerifying sharing key...ERROR\n\nUnknown error occured :(\n"}, {}, {{"check", {Reply::kBareRefusal}}}},
        {"location check: empty answer", {kEmail, "", "no", "KJFK"}, -1, {kVerifyCode},
         {"Validating email/location information...Got no response or empty response from the server :(\n"}, {},
         {{"verify", {Reply::kEmpty}}}},
        {"location check: not JSON", {kEmail, "", "no", "KJFK"}, -1, {kVerifyCode},
         {"Validating email/location information...Could not parse server response :(\n"}, {},
         {{"verify", {Reply::kNotJson}}}},
        {"registration: empty answer", cat({kNewCodeStart, kBeastNetwork, kDefaultLog}), -1,
         {kVerifyCode, kRegisterCode4},
         {"Submitting form data...ERROR\nGot no response or empty response from the server :(\nPlease check your "
          "inbox and try again if you don't receive your key within the next 15 minutes.\n"},
         {}, {{"register", {Reply::kEmpty}}}},
        {"registration: not JSON", cat({kNewCodeStart, kBeastNetwork, kDefaultLog}), -1,
         {kVerifyCode, kRegisterCode4}, {"Submitting form data...Could not parse server response :(\n"}, {},
         {{"register", {Reply::kNotJson}}}},
        {"update: empty answer", {kEmail, kKey, "yes", "47.45", "8.56", "0", "7", "", ""}, -1,
         {kCheck, "action=update&latitude=47.4500&longitude=8.5600&altitude=0&email=jane@example.com&rx=7&skey="
                  "ABCDEFGH12345678"},
         {"Submitting form data...ERROR\nGot no response"}, {}, {{"update", {Reply::kEmpty}}}},
        {"registration refused: the settings are still written", cat({kNewCodeStart, kBeastNetwork, kDefaultLog}), 0,
         {kVerifyCode, kRegisterCode4},
         {"Submitting form data...ERROR\n\nregister refused\n\nWould you like to try again?\n",
          "\nSaving settings to @DIR@/k.ini...OK\n"},
         with(with(kNewByCode, kBeastValues), {{"qorvkey", ""}}), {{"register", {Reply::kRefusal}}}},
        {"reconfigure: no answer, the settings are still written", {"7", "", ""}, 0,
         {"action=register&latitude=0.0000&longitude=0.0000&altitude=0&email=&rx=7"},
         {"Submitting form data...ERROR\nGot no response", "Settings saved"},
         {{"receiver", "basestation"},
          {"host", "localhost:30006"},
          {"raw", "no"},
          {"bs", "no"},
          {"mlat", "no"},
          {"mlat-without-gps", "no"},
          {"logmode", "0"},
          {"logpath", "/var/log"}},
         {{"register", {Reply::kEmpty}}}, {}, true},
        {"a returned key that is not 16 characters is shown, not written",
         cat({kNewCodeStart, kBeastNetwork, kDefaultLog}), 0, {kVerifyCode, kRegisterCode4},
         {"WARNING: the server sent the sharing key \"0123456789ABCDE\", which is not valid; it is not saved.\n"},
         with(with(kNewByCode, kBeastValues), {{"qorvkey", ""}}), {}, {}, false, "", "0123456789ABCDE"},
        // ---- the input ends ----
        {"at the log questions: their empty answers are taken", cat({kKnown, {"7"}}), 0, {kCheck},
         {"Select logfile mode (0-2)$:\nStep 6B", "(/var/log):\n$:\nSaving settings"},
         with(kKnownValues, {{"receiver", "basestation"}, {"host", "localhost:30006"}, {"raw", "no"}, {"bs", "no"}})},
        {"at the dump1090 arguments: taken empty, the next question ends it", cat({kKnown, {"1"}}), -2, {kCheck},
         {"Step 5.1"}, {}},
        // ---- the user ends it ----
        {"no at the choice", {kEmail, "", "no", "KJFK", "no"}, -2, {kVerifyCode},
         {"\nEnter your choice (yes/no)$:\nRegistration aborted on request!\n"}, {}},
        {"an overlong yes at the choice is not yes", {kEmail, "", "no", "KJFK", "yes       x"}, -2, {kVerifyCode},
         {"\nEnter your choice (yes/no)$:\nRegistration aborted on request!\n"}, {}},
    };
    // The reference stays valid for the whole process because the table is a function-local
    // static.
    return table;
}

// The next search starts after the inserted text, so a replacement that contains the searched text
// cannot match again and loop; with an empty replacement it resumes at the same index.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The hooks behind plain function pointers read these.
const Machine* g_machine = nullptr;

// The resolver hook: only receiver.lan resolves, to one address; every other name gives an empty
// list.
std::vector<in_addr_t> lookup_table(const char* name) {
    if (std::string(name) == "receiver.lan") return {inet_addr("192.168.1.170")};
    return {};
}

// What one run left behind: return status, everything written to the output stream, the
// configuration file afterwards, the input not read, and the queries and shell commands issued.
struct Outcome {
    int status = 0;
    std::string output, file, rest;
    Lines queries, commands;
};

// One run of the wizard at a time, everything around it replaced.
class Session {
public:
    // Creates a real empty ttyUSB0 in the temporary directory so answers of @DIR@/ttyUSB0 name an
    // existing device path.
    Session() {
        dir_.write("ttyUSB0", "");
        // Records each command and answers from the current Machine; it dereferences g_machine, so
        // play() must set it before the wizard runs.
        util::set_command_runner([this](const char* command, int* status) {
            commands_.push_back(command);
            std::string out;
            if (command == std::string(kPgrepDump1090)) out = g_machine->pgrep_dump1090;
            if (command == std::string(kPgrepFaup1090)) out = g_machine->pgrep_faup1090;
            if (command == std::string(kWhich)) out = g_machine->which;
            // An empty answer is reported as a failing command, as pgrep and which do when nothing
            // is found.
            if (status) *status = out.empty() ? 1 : 0;
            return out;
        });
        // The lambda cannot capture, as the hook is a plain function pointer, so it reads the
        // machine through the global.
        selection_hooks().file_exists = [](const char* path) { return g_machine->files.count(path) != 0; };
        set_host_lookup(lookup_table);
        // Set to 0 here before any run; the dialogue test allows a ping command only for
        // unknown.lan.
        set_dns_ping_mode(0);
    }
    // Undoes every replacement and resets the shared singletons and settings, so later tests do
    // not inherit this session's hooks, arguments or configuration.
    ~Session() {
        signup_set_streams(nullptr, nullptr);
        util::set_command_runner(nullptr);
        reset_selection_hooks();
        set_host_lookup(nullptr);
        ArgsData::instance()->reset();
        reset_settings();
        g_machine = nullptr;
    }

    const TempDir& dir() const { return dir_; }
    FakeSignupServer& server() { return server_; }
    // Applied to answers, expected queries, excerpts and written values, so tables can refer to
    // the temporary directory.
    std::string expand(const std::string& text) const { return replace_all(text, "@DIR@", dir_.path()); }

    // The first `cut` answers of the dialogue (all of them when larger),
    // with `config` as the configuration file's path.
    Outcome play(const Dialogue& d, size_t cut, std::string config = "") {
        // Without an explicit path the run uses k.ini in the temporary directory.
        if (config.empty()) config = dir_.file("k.ini");
        // Rewritten on every play, so each run starts from kInitialFile plus the dialogue's extra
        // lines whatever an earlier run saved; with a different config path this k.ini is written
        // but the wizard points elsewhere.
        dir_.write("k.ini", kInitialFile + d.config);
        server_.clear();
        // Replies must be queued after clear() or they would be discarded.
        for (const auto& r : d.replies) server_.set(r.first, r.second);
        server_.set_key(d.server_key.empty() ? kNewKey : d.server_key);
        // Points at the dialogue passed in, which must live until the run ends; the destructor
        // sets it back to null.
        g_machine = &d.machine;
        g_sel.piaware = d.machine.piaware;
        commands_.clear();

        // The argument singleton is reset, given a fresh command line naming the configuration
        // file and the fake server's host, then loaded from the file before the wizard starts.
        ArgsData* args = ArgsData::instance();
        args->reset();
        command_line_.set({"kestrad", "--config-file=" + config, "--signup-host=" + server_.host()});
        read_config(args->config, config.c_str());

        std::string input;
        // Only the first cut answers are written, each followed by a newline; a cut of 0 gives
        // empty input, so the first question already meets the end.
        for (size_t i = 0; i < d.answers.size() && i < cut; ++i) input += expand(d.answers[i]) + "\n";
        // A real file rather than a string, so after the run the unread remainder can be read from
        // where the wizard stopped.
        FILE* in = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), in);
        std::rewind(in);
        char* out_text = nullptr;
        size_t out_size = 0;
        // Everything the wizard prints collects in a buffer that open_memstream allocates; it is
        // complete only after fclose and must be released with free.
        FILE* out = open_memstream(&out_text, &out_size);
        signup_set_streams(in, out);

        Outcome o;
        o.status = signup_wizard("kestrad", d.reconfigure ? 1 : 0);
        // The streams are detached before they are closed so the wizard never holds a closed FILE.
        signup_set_streams(nullptr, nullptr);
        std::fclose(out);
        o.output.assign(out_text, out_size);
        std::free(out_text);
        // Whatever the wizard left unread; the dialogue test expects nothing left, the unwritable
        // test expects everything.
        for (int c; (c = std::getc(in)) != EOF;) o.rest += static_cast<char>(c);
        std::fclose(in);
        // Always reads k.ini, even when another configuration path was given; for those runs it
        // still holds the initial contents.
        o.file = testing_support::read_file(dir_.file("k.ini"));
        // The server's queries and the recorded commands are copied out before the next play
        // clears them.
        o.queries = server_.queries();
        o.commands = commands_;
        return o;
    }

private:
    TempDir dir_;
    FakeSignupServer server_;
    testing_support::CommandLine command_line_;
    Lines commands_;
};

// Each excerpt after the one before.
void expect_in_order(const std::string& output, const Lines& excerpts) {
    // Each search starts after the end of the previous match, so repeated identical excerpts need
    // that many separate occurrences, as the DVB-T argument dialogue uses.
    size_t at = 0;
    for (const std::string& e : excerpts) {
        size_t found = output.find(e, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: [" << e << "]\n" << output;
        // A missing excerpt leaves the position where it was, so the later excerpts are still
        // checked and reported.
        if (found != std::string::npos) at = found + e.size();
    }
}

// Parses the saved file with the same read_config the wizard's configuration uses, so the
// comparison covers keys and values only, not order, quoting or comment lines.
Values read_back(const std::string& path) {
    Values v;
    read_config(v, path.c_str());
    return v;
}

TEST(SignupWizard, ScriptedDialogues) {
    Session s;
    for (const Dialogue& d : dialogues()) {
        SCOPED_TRACE(d.legend);
        // Every answer is given; the ending-input test covers the shorter cuts.
        Outcome o = s.play(d, d.answers.size());
        EXPECT_EQ(o.status, d.status) << o.output;
        // An empty remainder means the wizard asked exactly as many questions as the dialogue
        // answers.
        EXPECT_EQ(o.rest, "") << "answers left unread";
        Lines queries;
        for (const std::string& q : d.queries) queries.push_back(s.expand(q));
        EXPECT_EQ(o.queries, queries);
        Lines excerpts;
        for (const std::string& e : d.excerpts) excerpts.push_back(s.expand(e));
        expect_in_order(o.output, excerpts);
        // For an aborted run the last occurrence of kAborted must end the output, so nothing is
        // printed after the abort notice.
        if (d.status == -2) {
            EXPECT_EQ(o.output.size() - o.output.rfind(kAborted), sizeof kAborted - 1);
        }
        // No command but the detection's, the lookup of a plain name or the
        // search for dump1090.
        for (const std::string& c : o.commands) {
            // Only detection by pgrep, the which search and a ping of the one unresolvable name
            // are expected; any other command fails with its text.
            bool known = c == kPgrepDump1090 || c == kPgrepFaup1090 || c == kWhich ||
                         c.rfind("ping -c 1 'unknown.lan'", 0) == 0;
            EXPECT_TRUE(known) << c;
        }

        // No expected values means the file must be byte for byte what play() wrote, extra lines
        // included.
        if (d.written.empty()) {
            EXPECT_EQ(o.file, kInitialFile + d.config);
            continue;
        }
        // The expected map starts from the untouched keys, then each written value overrides;
        // empty values are skipped so the key stays absent, or keeps its kKept value.
        Values want = kKept;
        for (const auto& kv : d.written)
            if (!kv.second.empty()) want[kv.first] = s.expand(kv.second);
        EXPECT_EQ(read_back(s.dir().file("k.ini")), want);
        // A saved file must contain no blank line.
        EXPECT_EQ(o.file.find("\r\n\r\n"), std::string::npos);
        // Once every CR LF pair is removed no newline may remain, so no line ends in a bare LF.
        EXPECT_EQ(replace_all(o.file, "\r\n", "").find('\n'), std::string::npos) << "lines end in CR LF";
    }
}

// Whatever answer the input ends after, the end counts as an empty answer:
// the wizard ends as it does when every further answer is an empty line,
// and where such a line is asked for again (and again) it ends with -2,
// the file as it was.
TEST(SignupWizard, InputEndingCountsAsEmptyAnswers) {
    // For every prefix of every dialogue, the run is compared with one whose input continues with
    // empty lines after the prefix.
    Session s;
    for (const Dialogue& d : dialogues()) {
        for (size_t cut = 0; cut < d.answers.size(); ++cut) {
            SCOPED_TRACE(std::string(d.legend) + ", after " + std::to_string(cut) + " answers");
            Outcome o = s.play(d, cut);
            Dialogue empties = d;
            // Truncating first and then padding with twenty empty answers gives exactly the prefix
            // followed by empty lines; twenty is taken to be enough to reach an end.
            empties.answers.resize(cut);
            empties.answers.resize(cut + 20, "");
            Outcome e = s.play(empties, empties.answers.size());
            EXPECT_EQ(o.status, e.status) << o.output;
            EXPECT_EQ(o.file, e.file);
            EXPECT_EQ(o.queries, e.queries);
            // Runs that end another way are only compared with their padded twins; aborted ones
            // must also leave the file untouched and end with the abort notice.
            if (o.status != -2) continue;
            EXPECT_EQ(o.file, kInitialFile + d.config);
            // Guards the substr below, which would throw if the output were shorter than the
            // notice.
            ASSERT_GE(o.output.size(), sizeof kAborted - 1);
            EXPECT_EQ(o.output.substr(o.output.size() - (sizeof kAborted - 1)), kAborted);
        }
    }
}

TEST(SignupWizard, WrittenFileLayout) {
    Session s;
    // A cut of 100 exceeds the answer count, so every answer of the first dialogue is given.
    Outcome o = s.play(dialogues()[0], 100);
    ASSERT_EQ(o.status, 0) << o.output;
    // The exact bytes after a save: the maintained keys in the order shown, then httpd and
    // dns-mode, then the comment line and gps-ip, all with quoted values and CR LF endings.
    EXPECT_EQ(o.file,
              "receiver=\"beast-tcp\"\r\nqorvkey=\"" + kNewKey +
                  "\"\r\nhost=\"127.0.0.1:30005\"\r\nbs=\"yes\"\r\nraw=\"no\"\r\nlogmode=\"0\"\r\n"
                  "logpath=\"/var/log\"\r\nmlat=\"no\"\r\nmlat-without-gps=\"no\"\r\nhttpd=\"no\"\r\n"
                  "dns-mode=\"ping\"\r\n# set by hand\r\ngps-ip=\"10.0.0.9\"\r\n");
}

// A new station's key exists nowhere but in the answer: when the file
// cannot be saved, the user is told and sees the key.
TEST(SignupWizard, FailedSaveIsNotSuccess) {
    // The configuration path is made a directory, so the save must fail after a successful
    // registration.
    Session s;
    std::string config = s.dir().file("config.d");
    ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
    Outcome o = s.play(dialogues()[0], 100, config);
    // Returns -1 although the registration itself succeeded.
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.output.find("\nSaving settings to " + config +
                            "...ERROR\nSettings could not be saved, you have successfully signed up though...\n"
                            "Your sharing key: " +
                            kNewKey + "\n"),
              std::string::npos)
        << o.output;
    // The directory is checked afterwards to show the failed save did not remove or replace it.
    struct stat st;
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The path lies beneath a regular file, so no configuration file can be created there in either
// mode.
TEST(SignupWizard, UnwritableConfigurationEndsAtOnce) {
    Session s;
    s.dir().write("plain", "");
    for (bool reconfigure : {false, true}) {
        SCOPED_TRACE(reconfigure);
        Dialogue d = dialogues()[0];
        d.reconfigure = reconfigure;
        std::string config = s.dir().file("plain/k.ini");
        Outcome o = s.play(d, 100, config);
        // Ends with -1 before any question: the output is only the error line, nothing is queried,
        // and no input is consumed.
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.output, "ERROR: config file '" + config +
                                "' is not writable. Please check that file permissions are correct!\n");
        EXPECT_TRUE(o.queries.empty());
        // The full input length is each answer plus its newline; every answer here is free of
        // @DIR@, so expansion does not change the count.
        EXPECT_EQ(o.rest.size(), [&] {
            size_t n = 0;
            for (const std::string& a : d.answers) n += a.size() + 1;
            return n;
        }());
    }
}

}  // namespace

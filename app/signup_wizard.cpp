// The sign-up dialogue. Sign-up mode: e-mail, sharing key (checked with the
// service), MLAT, location (checked with the service for a new station),
// receiver detection, then the questions it shares with reconfigure mode:
// receiver, connection, outputs and log. A submission to the service
// follows when MLAT is on or no key was entered, and the configuration file
// is written last.
//
// Each question repeats until its answer is taken. The end of input counts
// as an empty answer, so a script may leave out the answers that may be
// empty; at a question that refuses an empty answer it ends the dialogue
// (-2), so a script or a closed terminal never leaves a question repeating
// for ever.
#include "app/signup_wizard.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>

#include "app/receiver_selection.h"
#include "app/signup_request.h"
#include "foundation/config.h"
#include "foundation/resolver.h"
#include "foundation/util.h"
#include "pipeline/settings.h"
#include "service/service_link.h"

namespace {

// How a part of the dialogue ended.
enum class Flow { kOn, kFail, kAbort };

// What a check makes of an answer: taken, refused (the question's message
// follows), or refused with a message the check printed itself.
enum class Verdict { kTake, kRefuse, kTold };

// Each refusal text is a printf format whose one %s receives the refused answer, because ask
// passes its buffer to say.
const char kValueIncorrect[] = "Value %s is incorrect, please enter correct value!\n\n";
const char kTryAgain[] = "Value %s is incorrect, please try again!\n";
const char kNoResponse[] = "Got no response or empty response from the server :(\n";
const char kNoParse[] = "Could not parse server response :(\n";
const char kUnknownError[] = "Unknown error occured :(";
const char kDump1090Detected[] =
    "\nWe have detected that you already have a dump1090 instance running. We can therefore automatically "
    "configure the QORV feeder to use existing receiver configuration, or you can manually configure all the "
    "parameters.\n";
const char kDefaultDump1090[] = "/usr/lib/qorv/dump1090";
const char kDefaultLogPath[] = "/var/log";
// Indexed by the baud choice minus one: choice 3 selects "921600". save writes a rate only for
// choices 1 to 5.
const char* const kBaudRates[] = {"57600", "115200", "921600", "1000000", "3000000"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the leading number of the command's output is parsed; output with no leading digits gives
// 0, which detect_receiver treats as nothing found. The exit status is ignored.
long pgrep_count(const char* command) {
    int status = 0;
    return std::strtol(util::shell_output(command, &status).c_str(), nullptr, 10);
}

// Keeps every answer in fields. Each step method asks its questions, fills its fields and returns
// a Flow. dialogue runs the steps in order, and save turns the collected fields into configuration
// values.
class Wizard {
public:
    explicit Wizard(bool reconfigure) : reconfigure_(reconfigure) {}
    int run();

private:
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void put(const std::string& text) { say("%s", text.c_str()); }

    template <typename Check>
    bool ask(const std::string& prompt, char* buffer, size_t size, const char* refusal, Check check);
    bool ask_yes_no(const std::string& prompt, std::string* answer);
    bool ask_number(const std::string& prompt, const char* refusal, long min, long max, long* out);

    Flow dialogue();
    Flow email();
    Flow sharing_key();
    Flow mlat();
    Flow location();
    Flow airport_code();
    Flow position();
    Flow detect_receiver();
    Flow receiver();
    Flow dvbt();
    Flow connection();
    Flow outputs();
    Flow log();
    Flow submit();
    int save();
    std::string receiver_key() const;
    bool usable(const signup_reply_t& reply, const char* end);
    void print_refusal(const signup_reply_t& reply);

    const bool reconfigure_;
    // existing_ is set by a verified sharing key or by reconfigure mode. It skips the service's
    // location check and decides between update and register in submit.
    bool existing_ = false, mlat_ = false, autoconfig_ = false;
    std::string email_, key_, code_;
    float lat_ = 0, lon_ = 0;
    long alt_ = 0;
    // type_ follows the receiver menu (1 to 7), connection_ is 1 for network and 2 for USB, and
    // baud_ is the 1-to-5 menu choice.
    long type_ = 0, connection_ = 0, baud_ = 0, port_ = 0, logmode_ = 0;
    std::string host_, device_, dump1090_path_, dump1090_args_, raw_, bs_, mpx_, logpath_;
    // Empty unless submit registered a new station and the reply's key passed signup_key_usable.
    std::string registered_key_;  // the usable skey of a successful registration
};

void Wizard::say(const char* format, ...) {
    FILE* out = signup_out();
    va_list ap;
    va_start(ap, format);
    std::vfprintf(out, format, ap);
    va_end(ap);
    std::fflush(out);
}

template <typename Check>
bool Wizard::ask(const std::string& prompt, char* buffer, size_t size, const char* refusal, Check check) {
    for (;;) {
        put(prompt);
        int rc = read_answer_n(buffer, size, nullptr);
        // read_answer_n reports the end of input only when nothing was read, so the check sees an
        // empty answer. A question that takes an empty answer accepts it; any other question
        // returns false, and its step aborts.
        if (rc == kAnswerEnd) return check(buffer) == Verdict::kTake;
        // An answer that read_answer_n refused, for being too long or holding a quote, NUL or
        // control character, never reaches the check and gets the question's refusal message.
        Verdict v = rc == kAnswerRefused ? Verdict::kRefuse : check(buffer);
        if (v == Verdict::kTake) return true;
        // kTold prints nothing more because the check already explained itself. With no refusal
        // text, only the prompt repeats.
        if (v == Verdict::kRefuse && refusal != nullptr) say(refusal, buffer);
    }
}

bool Wizard::ask_yes_no(const std::string& prompt, std::string* answer) {
    char buf[10];
    // Only the exact lowercase words are taken. The 10-byte buffer makes read_answer_n refuse any
    // answer of 10 or more non-blank characters.
    return ask(prompt, buf, sizeof buf, nullptr, [&](char* t) {
        if (std::strcmp(t, "yes") != 0 && std::strcmp(t, "no") != 0) return Verdict::kRefuse;
        *answer = t;
        return Verdict::kTake;
    });
}

bool Wizard::ask_number(const std::string& prompt, const char* refusal, long min, long max, long* out) {
    char buf[200];
    // signup_parse_integer refuses trailing text and values outside min..max inclusive, so "12ft"
    // or "8" against 1..7 repeats the question.
    return ask(prompt, buf, sizeof buf, refusal,
               [&](char* t) { return signup_parse_integer(t, min, max, out) ? Verdict::kTake : Verdict::kRefuse; });
}

Flow Wizard::email() {
    char buf[200];
    // The check lowercases the buffer in place, so email_ receives the lowercased text.
    bool ok = ask("\nStep 1.1 - Enter your email address (user@example.com)\n$:", buf, sizeof buf,
                  "Value %s is incorrect, please enter correct email address!\n\n", [&](char* t) {
                      // signup_email_valid needs exactly one '@', not in first place, with more
                      // than two characters after it.
                      if (!signup_email_valid(t)) return Verdict::kRefuse;
                      for (size_t i = 0; t[i] != '\0'; ++i) {
                          if (static_cast<unsigned char>(t[i]) <= 32) {
                              say("Invalid character %.*s[%c]%s, please a enter correct email address.\n",
                                  static_cast<int>(i), t, t[i], t + i + 1);
                              return Verdict::kTold;
                          }
                          t[i] = ascii_lower(t[i]);
                      }
                      return Verdict::kTake;
                  });
    if (!ok) return Flow::kAbort;
    email_ = buf;
    return Flow::kOn;
}

// False, after saying so, when nothing usable came back; `end` closes the
// message.
bool Wizard::usable(const signup_reply_t& reply, const char* end) {
    // Both kSuccess and kRefused return true; callers tell them apart afterwards.
    if (reply.kind == signup_reply_t::kEmpty)
        say("%s%s", kNoResponse, end);
    else if (reply.kind == signup_reply_t::kNotJson)
        say("%s%s", kNoParse, end);
    else
        return true;
    return false;
}

void Wizard::print_refusal(const signup_reply_t& reply) {
    say("ERROR\n\n%s\n", reply.info.empty() ? kUnknownError : reply.info.c_str());
}

Flow Wizard::sharing_key() {
    std::string prompt = "\nStep 1.2 - If you used to feed QORV with ADS-B data before enter your sharing key.\n";
    prompt += "If you don't remember your sharing key, pelase use the retrival form:\n";
    prompt += kServiceKeyRetrievalUrl;
    prompt += "\n\nOtherwise leave this field empty and continue.\n$:";
    char buf[200];
    // Only an empty answer or one of exactly 16 characters is taken, and an empty one means a new
    // station.
    bool ok = ask(prompt, buf, sizeof buf, kValueIncorrect, [](char* t) {
        size_t n = std::strlen(t);
        return n == 0 || n == 16 ? Verdict::kTake : Verdict::kRefuse;
    });
    if (!ok) return Flow::kAbort;
    key_ = buf;
    if (key_.empty()) return Flow::kOn;

    say("\nVerifying sharing key...");
    signup_query_t q;
    q.add("action", "check").add("skey", key_).add("email", email_);
    signup_reply_t reply = signup_read_reply(signup_fetch(q.text()));
    // A key the service cannot check or refuses ends the dialogue with kFail, so run returns -1
    // without saving.
    if (!usable(reply, "\n")) return Flow::kFail;
    if (reply.kind != signup_reply_t::kSuccess) {
        print_refusal(reply);
        return Flow::kFail;
    }
    say("OK\n\n%s\n", reply.info.c_str());
    // Marks a known station: location() will return before any verify request, and submit will
    // send "update".
    existing_ = true;
    return Flow::kOn;
}

Flow Wizard::mlat() {
    std::string answer;
    if (!ask_yes_no("\nStep 1.3 - Would you like to participate in MLAT calculations? (yes/no)$:", &answer))
        return Flow::kAbort;
    // This overrides the value run read from the configuration.
    mlat_ = answer == "yes";
    if (mlat_)
        say("\nIMPORTANT: For MLAT calculations the antenna's location should be entered very precise!\n");
    return Flow::kOn;
}

Flow Wizard::airport_code() {
    std::string prompt = "\nStep 2 - Enter nearest airport code (IATA or ICAO)\n";
    prompt +=
        "\nWe need to know your antenna's approximate position to filter bogus traffic as well as to enable "
        "ground position decoding. You can either enter nearest airport code or leave the field empty to provide "
        "exact antenna location. If your antenna is farther than 20 miles from the nearest airport we strongly "
        "recommend providing its true position instead as it may affect decoder's performance. \n";
    prompt += "\nIf you will ever need to change the location, please run the sign-up wizard again.\n";
    prompt += "\nEnter airport code or leave empty$:";
    const char* const invalid = "Entered code  %s doesn't seem valid, please enter correct airport code or leave "
                                "the field empty.\n";
    char buf[10];
    // The check uppercases the buffer in place, so "egll" is stored as "EGLL". Any character other
    // than a letter or digit is reported with its position.
    bool ok = ask(prompt, buf, sizeof buf, invalid, [&](char* t) {
        for (size_t i = 0; t[i] != '\0'; ++i) {
            char c = ascii_upper(t[i]);
            t[i] = c;
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
                say("Invalid character %.*s[%c]%s, please enter correct airport code or leave the field empty.\n",
                    static_cast<int>(i), t, c, t + i + 1);
                return Verdict::kTold;
            }
        }
        size_t n = std::strlen(t);
        if (n != 0 && n != 3 && n != 4) say(invalid, t);
        return Verdict::kTake;
    });
    if (!ok) return Flow::kAbort;
    code_ = buf;
    return Flow::kOn;
}

Flow Wizard::position() {
    char buf[200];
    float lat = 0, lon = 0;
    long alt = 0;
    // The three questions are chained with &&, so the first abort skips the rest. Answers go to
    // locals and reach the fields only after all three are taken.
    bool ok = ask("\nStep 3.A - Enter antenna's latitude (DD.DDDD)\n$:", buf, sizeof buf, kValueIncorrect,
                  [&](char* t) {
                      // The latitude's magnitude must be at least 0.05 and below 80: 0.01 and 85.0
                      // are refused, while -33.8688 is taken.
                      return signup_parse_decimal(t, &lat) && std::fabs(lat) >= 0.05f && std::fabs(lat) < 80.0f
                                 ? Verdict::kTake
                                 : Verdict::kRefuse;
                  }) &&
              ask("\nStep 3.B - Enter antenna's longitude (DDD.DDDD)\n$:", buf, sizeof buf, kValueIncorrect,
                  [&](char* t) {
                      return signup_parse_decimal(t, &lon) && std::fabs(lon) <= 179.999f ? Verdict::kTake
                                                                                        : Verdict::kRefuse;
                  }) &&
              ask_number("\nStep 3.C - Enter antenna's altitude above the sea level (in feet)\n$:", kValueIncorrect,
                         -2000, 30000, &alt);
    if (!ok) return Flow::kAbort;
    lat_ = lat;
    lon_ = lon;
    alt_ = alt;
    say("\nUsing latitude: %.4f, longitude: %.4f, altitude: %ldft above sea level\n", static_cast<double>(lat_),
        static_cast<double>(lon_), alt_);
    return Flow::kOn;
}

// The airport code or the position, checked with the service for a new
// station; after a refusal the user may try again from the question that
// was answered.
Flow Wizard::location() {
    // With MLAT on, the airport question is skipped, because code_ stays empty and the position is
    // asked directly.
    bool from_code = !mlat_;
    for (;;) {
        code_.clear();
        Flow f = from_code ? airport_code() : Flow::kOn;
        if (f == Flow::kOn && code_.empty()) f = position();
        // A known station, or an aborted question, returns here without a verify request.
        if (f != Flow::kOn || existing_) return f;

        say("\nValidating email/location information...");
        signup_query_t q;
        q.add("action", "verify");
        if (!code_.empty())
            q.add("code", code_);
        else
            q.add_degrees("latitude", lat_).add_degrees("longitude", lon_).add("altitude", alt_);
        q.add("email", email_);
        signup_reply_t reply = signup_read_reply(signup_fetch(q.text()));
        if (!usable(reply, "")) return Flow::kFail;
        if (reply.kind == signup_reply_t::kSuccess) {
            say("OK\n\n%s\n", reply.summary.c_str());
        } else {
            print_refusal(reply);
            say("\nWould you like to try again?\n");
        }
        say("\nEnter your choice (yes/no)$:");
        char choice[10];
        // Any answer other than "yes", including an empty line or the end of input, aborts the
        // dialogue after both a success and a refusal.
        if (read_answer(choice, nullptr) != 0 || std::strcmp(choice, "yes") != 0) return Flow::kAbort;
        if (reply.kind == signup_reply_t::kSuccess) return Flow::kOn;
        // A retry repeats the question that was answered: the airport code if one was given,
        // otherwise the position.
        from_code = !code_.empty();
    }
}

Flow Wizard::detect_receiver() {
    bool offer = true;
    // Either a number above zero from pgrep for dump1090 or faup1090, or the PiAware flag in
    // g_sel, leads to the autoconfig offer.
    if (pgrep_count("/usr/bin/pgrep dump1090") > 0 || pgrep_count("/usr/bin/pgrep faup1090") > 0)
        say("%s", kDump1090Detected);
    else if (g_sel.piaware)
        say("\nWe have detected that you already have a PiAware application instaled. We can therefore try to "
            "automatically configure the QORV feeder to use existing receiver configuration, or you can manually "
            "configure all the parameters.\n");
    else
        offer = false;
    if (!offer) return Flow::kOn;
    char buf[10];
    bool ok = ask("\nWould you like to use autoconfig (*yes*/no)$:", buf, sizeof buf, nullptr,
                  [](char* t) { return *t != '\0' ? Verdict::kTake : Verdict::kRefuse; });
    if (!ok) return Flow::kAbort;
    autoconfig_ = std::strcmp(buf, "yes") == 0 || std::strcmp(buf, "y") == 0;
    return Flow::kOn;
}

Flow Wizard::receiver() {
    if (autoconfig_) {
        type_ = 5;
        connection_ = 1;
        host_ = "127.0.0.1";
        port_ = 30002;
        raw_ = bs_ = mpx_ = "no";
        return Flow::kOn;
    }
    std::string prompt = "\nStep 4.1 - Receiver selection";
    if (mlat_) prompt += " (in order to run MLAT please use DVB-T stick with dump1090 utility bundled with kestrad)";
    prompt += ":\n\n";
    prompt += " 1 - DVBT Stick (USB)\n";
    prompt += " -----------------------------------------------------\n";
    prompt += " 2 - SBS1/SBS1er (USB/Network)\n";
    prompt += " 3 - SBS3 (USB/Network)\n";
    prompt += " 4 - ModeS Beast (USB/Network)\n";
    prompt += " 5 - AVR Compatible (DVBT over network, etc)\n";
    prompt += " 6 - microADSB (USB/Network)\n";
    prompt += " 7 - SBSx via Basestation (localhost:30006)\n\n";
    prompt += "\nEnter your receiver type (1-7)$:";
    if (!ask_number(prompt, "Value %s is incorrect, please choose correct receiver type!\n\n", 1, 7, &type_))
        return Flow::kAbort;
    // Basestation uses a fixed local source, and its outputs are not asked.
    if (type_ == 7) {
        host_ = "localhost";
        port_ = 30006;
        raw_ = bs_ = mpx_ = "no";
        return Flow::kOn;
    }
    // Only the DVB-T stick goes through dvbt(); every other type chooses network or USB. Both
    // paths then ask for outputs.
    Flow f = type_ == 1 ? dvbt() : connection();
    return f == Flow::kOn ? outputs() : f;
}

Flow Wizard::dvbt() {
    const selection_hooks_t& hooks = selection_hooks();
    say("Checking for dump1090...");
    std::string path = kDefaultDump1090;
    if (!hooks.file_exists(path.c_str())) {
        int status = 0;
        // When the default path is missing, the output of `which dump1090` is used as the path.
        path = util::shell_output("which dump1090", &status);
    }
    // A longer path would be cut into another one.
    if (!path.empty() && path.size() <= 255 && hooks.file_exists(path.c_str())) {
        say("FOUND\n");
        dump1090_path_ = path;
    } else {
        say("NOT FOUND\n");
        dump1090_path_.clear();
    }
    char buf[1000];
    // Every answer is taken, the empty one included, so these arguments go to the configuration as
    // typed.
    if (!ask("\nStep 4.3 - Enter your additional dump1090 arguments or leave empty\n$:", buf, sizeof buf, nullptr,
             [](char*) { return Verdict::kTake; }))
        return Flow::kAbort;
    dump1090_args_ = buf;
    return Flow::kOn;
}

Flow Wizard::connection() {
    std::string prompt = "\nStep 4.2 - Please select connection type:\n\n";
    prompt += " 1 - Network connection\n";
    prompt += " 2 - USB directly to this computer\n";
    prompt += "\nEnter your connection type (1-2)$:";
    if (!ask_number(prompt, "Value %s is incorrect, please choose correct connection type!\n\n", 1, 2, &connection_))
        return Flow::kAbort;

    if (connection_ == 1) {
        char host[100];
        bool ok = ask("\nStep 4.3A - Please enter your receiver's IP address/hostname\n$:", host, sizeof host,
                      "Value %s is incorrect, please enter a correct hostname that resolves to a valid IP!\n",
                      [](char* t) {
                          // Never handed to the shell or to ping as an option.
                          if (!is_plain_host_name(t)) return Verdict::kRefuse;
                          // resolve_host returning 0 or INADDR_NONE counts as a name that does not
                          // resolve.
                          in_addr_t a = resolve_host(t);
                          return a != 0 && a != INADDR_NONE ? Verdict::kTake : Verdict::kRefuse;
                      });
        char port[100];
        ok = ok && ask("\nStep 4.3B - Please enter your receiver's data port number\n$:", port, sizeof port,
                       "Value %s is incorrect, please enter a correct port number 1-65000 !\n", [&](char* t) {
                           return signup_parse_integer(t, 1, 65535, &port_) ? Verdict::kTake : Verdict::kRefuse;
                       });
        if (!ok) return Flow::kAbort;
        host_ = host;
        return Flow::kOn;
    }

    char device[255];
    bool ok = ask("\nStep 4.3A - Please enter your receiver's COM port number/device path\n$:", device, sizeof device,
                  "Entered path, %s, does not exist in the file system or is inaccessible!\n",
                  [](char* t) { return ::access(t, F_OK) == 0 ? Verdict::kTake : Verdict::kRefuse; });
    if (!ok) return Flow::kAbort;
    device_ = device;
    prompt = "\nStep 4.3B - Please select your receiver's data baudrate:\n";
    prompt += " 1 -   57600 | Generic AVR\n";
    prompt += " 2 -  115200 | microADSB \n";
    prompt += " 3 -  921600 | SBS1,SBS1er\n";
    prompt += " 4 - 1000000 | ModeS Beast - older configuration\n";
    prompt += " 5 - 3000000 | ModeS Beast, SBS3\n";
    prompt += "Select baudrate (1-5)$:";
    char baud[100];
    ok = ask(prompt, baud, sizeof baud, kTryAgain,
             [&](char* t) { return signup_parse_integer(t, 1, 5, &baud_) ? Verdict::kTake : Verdict::kRefuse; });
    return ok ? Flow::kOn : Flow::kAbort;
}

Flow Wizard::outputs() {
    char raw_prompt[96];
    std::snprintf(raw_prompt, sizeof raw_prompt,
                  "\nStep 5.1 - Would you like to enable RAW data feed on port %u (yes/no)$:",
                  type_ == 1 ? 30002u : 30334u);
    bool ok = ask_yes_no(raw_prompt, &raw_) &&
              ask_yes_no("\nStep 5.2 - Would you like to enable Basestation data feed on port 30003 (yes/no)$:", &bs_);
    // The SBS RAW feed is asked only for SBS1 and SBS3, which are also the only types for which
    // save writes "mpx".
    if (ok && (type_ == 2 || type_ == 3))
        ok = ask_yes_no("\nStep 5.3 - Would you like to enable SBS/Basestation RAW data feed on port 20072 (yes/no)$:",
                        &mpx_);
    return ok ? Flow::kOn : Flow::kAbort;
}

Flow Wizard::log() {
    std::string prompt = "\nStep 6A - Please select desired logfile mode:\n";
    prompt += " 0 -  Disabled\n";
    prompt += " 1 -  48 hour, 24h rotation\n";
    prompt += " 2 -  72 hour, 24h rotation\n";
    prompt += "Select logfile mode (0-2)$:";
    char mode[100];
    bool ok = ask(prompt, mode, sizeof mode, kTryAgain, [&](char* t) {
        // logmode_ is reset before each check, so an empty answer, or the end of input, keeps mode
        // 0 (disabled).
        logmode_ = 0;
        return *t == '\0' || signup_parse_integer(t, 0, 2, &logmode_) ? Verdict::kTake : Verdict::kRefuse;
    });
    char path[1024];
    ok = ok && ask(std::string("\nStep 6B - Please enter desired logfile path (") + kDefaultLogPath + "):\n$:", path,
                   sizeof path, "Path %s is not accessible, please enter correct log path!\n", [](char* t) {
                       return *t == '\0' || ::access(t, F_OK) == 0 ? Verdict::kTake : Verdict::kRefuse;
                   });
    if (!ok) return Flow::kAbort;
    // An empty path falls back to /var/log.
    logpath_ = *path != '\0' ? path : kDefaultLogPath;
    return Flow::kOn;
}

Flow Wizard::submit() {
    say("\nSubmitting form data...");
    // Reconfigure mode sets existing_ but still sends "register". Only a key verified in sign-up
    // mode sends "update".
    const bool update = existing_ && !reconfigure_;
    signup_query_t q;
    q.add("action", update ? "update" : "register");
    if (!code_.empty())
        q.add("code", code_);
    else
        q.add_degrees("latitude", lat_).add_degrees("longitude", lon_).add("altitude", alt_);
    q.add("email", email_).add("rx", type_);
    if (!key_.empty()) q.add("skey", key_);
    signup_reply_t reply = signup_read_reply(signup_fetch(q.text()));
    // A reconfiguration changes the receiver whatever the service says.
    const Flow unusable = reconfigure_ ? Flow::kOn : Flow::kFail;
    // An empty reply adds the inbox hint after the no-response message.
    if (reply.kind == signup_reply_t::kEmpty) {
        say("ERROR\n");
        usable(reply, "Please check your inbox and try again if you don't receive your key within the next 15 "
                      "minutes.\n");
        return unusable;
    }
    if (!usable(reply, "")) return unusable;
    // A refusal prints the service's text and returns kOn, so the dialogue goes on to save.
    if (reply.kind != signup_reply_t::kSuccess) {
        print_refusal(reply);
        say("\nWould you like to try again?\n");
        return Flow::kOn;
    }
    say("OK\n\n%s\n", reply.info.c_str());
    say("\nTo start sending data now please execute:\nsudo service kestrad start\n");
    // In an update, the key stays the one the user typed. A new registration keeps the reply's key
    // only when signup_key_usable accepted it.
    if (!update) {
        if (reply.skey_ok)
            registered_key_ = reply.skey;
        else if (!reply.skey.empty())
            say("\nWARNING: the server sent the sharing key \"%s\", which is not valid; it is not saved.\n",
                reply.skey.c_str());
    }
    return Flow::kOn;
}

std::string Wizard::receiver_key() const {
    // The configuration's receiver name depends on both type and connection: microADSB over the
    // network and autoconfig's type 5 on connection 1 both give "avr-tcp".
    const bool network = connection_ == 1;
    switch (type_) {
    case 1: return "dvbt";
    case 2: return network ? "sbs1tcp" : "sbs1usb";
    case 3: return network ? "sbs3tcp" : "sbs3usb";
    case 4: return network ? "beast-tcp" : "beast";
    case 5: return network ? "avr-tcp" : "avr";
    case 6: return network ? "avr-tcp" : "microadsb";
    case 7: return "basestation";
    default: return std::string();
    }
}

int Wizard::save() {
    // The key comes from the first source that has one: in reconfigure mode the configured key,
    // then the key of a new registration, then the typed key, then the configured one. A new
    // sign-up whose registration failed and had no typed key therefore keeps the configured value.
    const std::string current = lc_arg("qorvkey", "");
    std::string key;
    if (reconfigure_ && !current.empty())
        key = current;
    else if (!registered_key_.empty())
        key = registered_key_;
    else if (!key_.empty())
        key = key_;
    else
        key = current;

    std::map<std::string, std::string> values;
    values["qorvkey"] = key;
    values["receiver"] = receiver_key();
    // The DVB-T stick saves its path and arguments, network and Basestation sources save
    // "host:port", and a USB device saves its path and baud rate.
    if (type_ == 1) {
        values["path"] = dump1090_path_;
        values["procargs"] = dump1090_args_;
    } else if (type_ == 7 || connection_ == 1) {
        values["host"] = host_ + ":" + std::to_string(port_);
    } else {
        values["path"] = device_;
        if (baud_ >= 1 && baud_ <= 5) values["baudrate"] = kBaudRates[baud_ - 1];
    }
    if (type_ == 2 || type_ == 3) values["mpx"] = mpx_;
    values["bs"] = bs_;
    values["raw"] = raw_;
    // Both MLAT entries always get the same value.
    values["mlat"] = values["mlat-without-gps"] = mlat_ ? "yes" : "no";
    values["logmode"] = std::to_string(logmode_);
    values["logpath"] = logpath_;

    say("\nSaving settings to %s...", lc_arg("config-file", "/etc/kestrad.ini"));
    // write_config returns 0 on success; any other value reports failure.
    if (write_config(values) == 0) {
        say("OK\n");
        if (existing_) say("Settings saved, please run \"sudo service kestrad restart\" to use new configuration.\n");
        return 0;
    }
    say("ERROR\n");
    if (existing_)
        say("Settings could not be saved!\n");
    else
        say("Settings could not be saved, you have successfully signed up though...\n");
    // A new station's key exists nowhere else.
    if (!key.empty()) say("Your sharing key: %s\n", key.c_str());
    return -1;
}

Flow Wizard::dialogue() {
    Flow f = Flow::kOn;
    if (reconfigure_) {
        existing_ = true;
    } else {
        f = email();
        if (f == Flow::kOn) f = sharing_key();
        if (f == Flow::kOn) f = mlat();
        // A known station without MLAT skips location entirely and keeps no code or position.
        if (f == Flow::kOn && (mlat_ || !existing_)) f = location();
        if (f == Flow::kOn) f = detect_receiver();
    }
    if (f == Flow::kOn) f = receiver();
    if (f == Flow::kOn) f = log();
    // In reconfigure mode key_ is never set, so submit always runs there.
    if (f == Flow::kOn && (mlat_ || key_.empty())) f = submit();
    return f;
}

int Wizard::run() {
    // This value matters only in reconfigure mode, where mlat() is not asked: it decides the saved
    // MLAT values and, with no key entered, submit still runs.
    mlat_ = std::strcmp(lc_arg("mlat", ""), "yes") == 0;
    // The file write_config replaces; a missing one will be created.
    const std::string path = config_file_path();
    // access fails with ENOENT for a missing file, which is allowed because write_config creates
    // it. Any other failure stops before a question is asked.
    if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT) {
        say("ERROR: config file '%s' is not writable. Please check that file permissions are correct!\n",
            path.c_str());
        return -1;
    }
    say("\nWelcome to the QORV Decoder/Feeder sign up wizard!\n\n");
    say("Before you continue please make sure that:\n\n"
        " 1 - Your ADS-B receiver is connected to this computer or is accessible over network\n"
        " 2 - You know your antenna's latitude/longitude up to 4 decimal points and the altitude in feet\n"
        " 3 - You have a working email address that will be used to contact you\n"
        " 4 - kestrad service is stopped. If not, please run: sudo service kestrad stop\n\n");
    say("To terminate - press Ctrl+C at any point\n\n");

    // Returns -2 for an abort and -1 for a failure. Otherwise the result is save's 0 or -1.
    switch (dialogue()) {
    case Flow::kAbort:
        say("\nRegistration aborted on request!\n");
        return -2;
    case Flow::kFail:
        return -1;
    case Flow::kOn:
        break;
    }
    return save();
}

}  // namespace

int signup_wizard(const char* program, int reconfigure) {
    (void)program;
    // Any nonzero reconfigure value selects reconfigure mode.
    Wizard wizard(reconfigure != 0);
    return wizard.run();
}

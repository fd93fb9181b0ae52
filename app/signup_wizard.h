// Console sign-up wizard: the dialogue that "--signup" and "--reconfigure"
// run on the main thread before any worker exists. It registers the station
// with the service's self-service page (or takes an existing sharing key),
// asks for the receiver, the local outputs and the log, and replaces the
// configuration file at the very end, so an aborted or failed run leaves
// the file as it was.
//
// Every answer is one line of standard input (or the stream set with
// signup_set_streams). The user's answers are not trusted: a line longer
// than its buffer, or one holding a double quote (which the configuration
// reader would cut at) or a control character, is refused whole. The end
// of input counts as an empty answer; at a question that refuses an empty
// answer it ends the dialogue instead of asking again for ever.
#pragma once

#include <cstddef>
#include <cstdio>

// 0 after the configuration file was written, -1 for a fatal problem (the
// file is not writable, the service gave no usable answer or rejected the
// key, the file could not be saved), -2 when the user ended the dialogue or
// the input ended at a question that needs an answer. main_body returns it:
// exit statuses 0, 255 and 254.
int signup_wizard(const char* program, int reconfigure);

// The streams the wizard reads and writes; NULL restores standard input or
// output. Main thread only.
void signup_set_streams(FILE* in, FILE* out);
FILE* signup_in();
FILE* signup_out();

// Results of read_answer_n besides 0 (an answer, or the default taken).
enum : int {
    kAnswerEmpty = -1,    // an empty line and no default
    kAnswerEnd = -2,      // the input ended before a line began
    kAnswerRefused = -3,  // longer than the buffer, or holding '"' or a control character
};

// Reads one line into `buffer` (`size` bytes, at least 1): at most size - 1
// characters are kept, and trailing characters with codes up to 32 are
// removed. A line whose kept part ends before further characters above 32
// is read to its end and refused, so its rest never becomes the next answer;
// so is a line holding '"' or, before its trailing ones, a control
// character.
// An empty line takes `def` (cut to the buffer) when there is one.
int read_answer_n(char* buffer, size_t size, const char* def);
// The same with a buffer of 10 bytes (yes/no answers, the airport code).
int read_answer(char* buffer, const char* def);

// 1 when the text has exactly one "@", not at its start, with more than 2
// characters after it; else 0.
int signup_email_valid(const char* text);

// Whole-answer number checks. Leading blanks are skipped; everything else
// must belong to the number.
// Optional sign and decimal digits, with the value from min to max.
bool signup_parse_integer(const char* text, long min, long max, long* out);
// Optional sign, digits with at most one ".", at least one digit, and no
// more than the fast float parser reads without wrapping (its value then
// comes from util::atof_fast).
bool signup_parse_decimal(const char* text, float* out);

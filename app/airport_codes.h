// Airport codes (ICAO to IATA and back, loaded from a file of code pairs)
// and three small text functions of the tracker clients. Nothing in
// kestrad calls them yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Reads lines of "ICAO IATA" (white space between, each code at most 5
// characters): the number of pairs, -1 when the file cannot be opened.
// Reading stops at the first line without two such codes.
int airport_codes_load(const char* path);
// The same from an open file.
int airport_codes_read(FILE* f);
// The IATA code of an ICAO code. An unknown code is reported once and
// answered with itself (without the leading "K" of a US code); the empty
// text for null or empty.
std::string airport_iata(const char* icao);
// The ICAO code of an IATA code, or the empty text.
std::string airport_icao(const char* iata);
bool airport_has_iata(const char* code);
bool airport_has_icao(const char* code);
// Both tables emptied (tests, and a reload from scratch).
void airport_codes_clear();

// The value of the leading decimal digits, reading at most n characters;
// 0 when there are none. Saturates instead of overflowing.
int64_t parse_decimal(const char* text, size_t n);
// Keeps only "A"-"Z" and "0"-"9", in place; returns `text`.
char* keep_upper_alnum(char* text);
// The first CR or LF of the text, or null when the terminator comes first.
const char* find_line_end(const char* text);

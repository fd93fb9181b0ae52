/*
 * Hands the command line to main_body and returns its result.
 */
#include "app/supervision.h"

int main(int argc, char** argv) { return main_body(argc, argv); }

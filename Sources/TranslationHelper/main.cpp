/*
 * Passes the command line on and returns the result as exit status.
 */
#include "TranslationHelper/TranslationHelper.h"

int main(int argc, char** argv) { return sonmark::translation::TranslationHelper::main(argc, argv); }

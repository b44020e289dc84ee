#include "SpeechWorker/SpeechWorker.h"

int main(int argc, char** argv) { return sonmark::worker::runWorker(argc, argv); }

/*
 * Program entry that hands its arguments and exit status to runWorker.
 */
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"
#include "SpeechWorker/SpeechWorker.h"

SONMARK_OPENMP_WAIT_POLICY_AT_START();

int main(int argc, char** argv) { return sonmark::worker::runWorker(argc, argv); }
